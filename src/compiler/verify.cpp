// The code verifier.  Two passes over co_code:
//
// 1. A linear pass decodes every instruction: the opcode must exist, an
//    argument must be complete, constant / name / local indices must be in
//    range, operand counts sane, and every jump target must be the start
//    of an instruction inside the code.  The last instruction must be a
//    return or a jump.  Jump targets and handlers become "leaders".
// 2. An abstract run from offset 0 along every path, keeping for each
//    leader the abstract value stack and block stack.  A path that meets a
//    leader again must agree on the stack depth and the blocks; slot tags
//    are joined.  No instruction may pop below the level of the innermost
//    block (so unwinding always finds the stack at or above each level),
//    blocks never exceed VERIFY_MAX_BLOCKS, and no path runs off the end.
//
// Handler entries do not depend on the instruction that unwinds, only on
// the block: when a block is pushed its handler receives the stack cut to
// the block's level plus what the unwinding pushes: nothing for a loop
// exit, traceback, value and type for an except handler, and for a finally
// handler one GROUP slot.  A GROUP stands for the 1 to 3 values the
// evaluator pushes for the pending unwind reason (None or a reason int,
// with the return value or the exception below it); only FINALLY_END, a
// block pop or an unwind may remove it, and FINALLY_END removes it whole.
// FINALLY_END on other slots pops 1, 2 or 3 values depending on the value,
// so the tags record what constants and handler entries are known to hold.
#include "compiler/verify.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "compiler/code.h"
#include "compiler/opcodes.h"
#include "core/error.h"
#include "objects/classobject.h"
#include "objects/intobject.h"
#include "objects/stringobject.h"
#include "objects/tupleobject.h"

namespace quelm {

namespace {

// What FINALLY_END does with a slot.  See the file comment.
enum Tag : uint8_t {
  T_ANY = 0,      // unknown value: pops 1 to 3, continues after popping 1
  T_CONT1,        // None or int 0: pops 1 and continues
  T_POP1_STOP,    // another int or a value FINALLY_END refuses: pops 1, unwinds
  T_POP2_STOP,    // the return reason: pops it and the value below, returns
  T_POP3_STOP,    // an exception type (string or class): pops 3, re-raises
  T_GROUP,        // the values of a pending unwind, taken as one slot
};

// Unwind reason numbers the evaluator pushes (see eval/ceval.h).
constexpr int32_t REASON_NONE = 0;
constexpr int32_t REASON_RETURN = 3;

// Limits on the abstract run, so damaged code can't make it take long.
constexpr size_t MAX_ABSTRACT_DEPTH = size_t(1) << 20;
constexpr int64_t WORK_PER_BYTE = 256;

struct Block {
  uint8_t kind;
  int32_t handler;
  int32_t level;
  bool operator==(const Block&) const = default;
};

struct State {
  std::vector<uint8_t> stack;
  std::vector<Block> blocks;
};

struct Failure {
  const char* what;
  int offset;
};

Tag tag_of_constant(Object* c) {
  if (c == None) return T_CONT1;
  if (is_int(c)) {
    int32_t v = int_value(c);
    if (v == REASON_NONE) return T_CONT1;
    if (v == REASON_RETURN) return T_POP2_STOP;
    return T_POP1_STOP;
  }
  if (is_string(c) || is_class(c)) return T_POP3_STOP;
  return T_POP1_STOP;
}

bool is_name_op(int op) {
  switch (op) {
    case NAME_STORE:
    case NAME_DEL:
    case ATTR_STORE:
    case ATTR_DEL:
    case GLOBAL_STORE:
    case GLOBAL_DEL:
    case NAME_LOAD:
    case ATTR_LOAD:
    case MODULE_IMPORT:
    case FROM_IMPORT:
    case GLOBAL_LOAD:
      return true;
    default:
      return false;
  }
}

bool is_local_op(int op) { return op == LOCAL_LOAD || op == LOCAL_STORE || op == LOCAL_DEL; }

bool is_relative_jump(int op) {
  switch (op) {
    case JUMP_REL:
    case JUMP_REL_IF_FALSE:
    case JUMP_REL_IF_TRUE:
    case FOR_STEP:
    case BLOCK_LOOP:
    case BLOCK_EXCEPT:
    case BLOCK_FINALLY:
      return true;
    default:
      return false;
  }
}

// Values popped and pushed by the ordinary instructions (everything except
// the control instructions handled in the walk itself).
void stack_effect(int op, int arg, int* pops, int* pushes) {
  *pops = 0;
  *pushes = 0;
  switch (op) {
    case STACK_DROP: *pops = 1; break;
    case STACK_SWAP: *pops = 2; *pushes = 2; break;
    case STACK_ROT3: *pops = 3; *pushes = 3; break;
    case STACK_DUP: *pops = 1; *pushes = 2; break;
    case PREFIX_PLUS: case PREFIX_MINUS: case PREFIX_NOT: case PREFIX_REPR:
    case PREFIX_INVERT:
      *pops = 1; *pushes = 1; break;
    case INFIX_POW: case INFIX_MUL: case INFIX_DIV: case INFIX_MOD: case INFIX_ADD:
    case INFIX_SUB: case ITEM_LOAD: case INFIX_LSHIFT: case INFIX_RSHIFT: case INFIX_AND:
    case INFIX_XOR: case INFIX_OR: case COMPARE:
      *pops = 2; *pushes = 1; break;
    case SLICE_LOAD: *pops = 1; *pushes = 1; break;
    case SLICE_LOAD_LO: case SLICE_LOAD_HI: *pops = 2; *pushes = 1; break;
    case SLICE_LOAD_LOHI: *pops = 3; *pushes = 1; break;
    case SLICE_STORE: *pops = 2; break;
    case SLICE_STORE_LO: case SLICE_STORE_HI: *pops = 3; break;
    case SLICE_STORE_LOHI: *pops = 4; break;
    case SLICE_DEL: *pops = 1; break;
    case SLICE_DEL_LO: case SLICE_DEL_HI: *pops = 2; break;
    case SLICE_DEL_LOHI: *pops = 3; break;
    case ITEM_STORE: *pops = 3; break;
    case ITEM_DEL: *pops = 2; break;
    case ECHO_VALUE: case PRINT_ONE: *pops = 1; break;
    case PRINT_EOL: break;
    case PUSH_LOCALS: *pushes = 1; break;
    case EXEC_CODE: *pops = 3; break;
    case CLASS_MAKE: *pops = 3; *pushes = 1; break;
    case NAME_STORE: case GLOBAL_STORE: case LOCAL_STORE: *pops = 1; break;
    case NAME_DEL: case GLOBAL_DEL: case LOCAL_DEL: case LINE_NUMBER: break;
    case TUPLE_UNPACK: case LIST_UNPACK: *pops = 1; *pushes = arg; break;
    case ATTR_STORE: *pops = 2; break;
    case ATTR_DEL: *pops = 1; break;
    case CONST_LOAD: case NAME_LOAD: case GLOBAL_LOAD: case LOCAL_LOAD: case DICT_NEW:
    case MODULE_IMPORT:
      *pushes = 1; break;
    case TUPLE_BUILD: case LIST_BUILD: *pops = arg; *pushes = 1; break;
    case ATTR_LOAD: case FROM_IMPORT: *pops = 1; *pushes = 1; break;
    case OBJECT_CALL: *pops = 1 + (arg & 255) + 2 * ((arg >> 8) & 255); *pushes = 1; break;
    case FUNCTION_MAKE: *pops = arg + 1; *pushes = 1; break;
    case SLICE_BUILD: *pops = arg; *pushes = 1; break;
    default: break;
  }
}

class Verifier {
 public:
  Verifier(CodeObject* co)
      : co_(co),
        code_(reinterpret_cast<const uint8_t*>(str_chars(co->co_code))),
        len_(str_size(co->co_code)) {}

  // 0, or -1 with `failure_` filled.
  int run() {
    if (linear_pass() != 0) return -1;
    return abstract_run();
  }

  Failure failure_{nullptr, 0};

 private:
  int fail(const char* what, int offset) {
    failure_ = {what, offset};
    return -1;
  }

  int arg_at(int pc) const { return code_[pc + 1] | (code_[pc + 2] << 8); }

  int target_of(int pc, int op, int arg) const {
    return op == JUMP_ABS ? arg : pc + 3 + arg;
  }

  int linear_pass() {
    if (len_ <= 0) return fail("empty instruction string", 0);
    start_.assign(size_t(len_), 0);
    leader_.assign(size_t(len_), 0);
    const int nconsts = tuple_len(co_->co_consts);
    const int nnames = tuple_len(co_->co_names);
    const int nlocals = co_->co_nlocals;
    int last = 0;
    for (int pc = 0; pc < len_;) {
      int op = code_[pc];
      if (!is_valid_opcode(op)) return fail("unknown opcode", pc);
      start_[size_t(pc)] = 1;
      last = pc;
      if (!has_argument(op)) {
        ++pc;
        continue;
      }
      if (pc + 3 > len_) return fail("incomplete instruction", pc);
      int arg = arg_at(pc);
      if (op == CONST_LOAD && arg >= nconsts) return fail("constant index out of range", pc);
      if (is_name_op(op) && arg >= nnames) return fail("name index out of range", pc);
      if (is_local_op(op) && arg >= nlocals) return fail("local index out of range", pc);
      if (op == COMPARE && arg > CMP_EXCEPTION_MATCH) return fail("bad comparison code", pc);
      if (op == RAISE_VARARGS && (arg < 1 || arg > 3)) return fail("bad raise count", pc);
      if (op == SLICE_BUILD && arg != 2 && arg != 3) return fail("bad slice count", pc);
      pc += 3;
    }
    int final_op = code_[last];
    if (final_op != RETURN_TOP && final_op != JUMP_ABS && final_op != JUMP_REL)
      return fail("code does not end with a return or jump", last);
    // Targets, now that the instruction starts are known.
    leader_[0] = 1;
    for (int pc = 0; pc < len_;) {
      int op = code_[pc];
      if (!has_argument(op)) {
        ++pc;
        continue;
      }
      if (op == JUMP_ABS || is_relative_jump(op)) {
        int t = target_of(pc, op, arg_at(pc));
        if (t >= len_) return fail("jump target beyond the code", pc);
        if (!start_[size_t(t)]) return fail("jump into the middle of an instruction", pc);
        leader_[size_t(t)] = 1;
      }
      pc += 3;
    }
    return 0;
  }

  // Merges `s` into the state stored for leader `pc`.
  int merge(int pc, const State& s, int from) {
    auto it = states_.find(pc);
    if (!it) {
      states_.put(pc, s);
      queue_.push_back(pc);
      return 0;
    }
    State& have = *it;
    if (have.stack.size() != s.stack.size()) return fail("stack depth differs between paths", from);
    if (have.blocks != s.blocks) return fail("blocks differ between paths", from);
    bool changed = false;
    for (size_t i = 0; i < s.stack.size(); i++) {
      uint8_t a = have.stack[i], b = s.stack[i];
      if (a == b) continue;
      uint8_t j;
      if ((a == T_GROUP && b == T_CONT1) || (a == T_CONT1 && b == T_GROUP)) j = T_GROUP;
      else if (a == T_GROUP || b == T_GROUP) return fail("finally state differs between paths", from);
      else j = T_ANY;
      if (j != a) {
        have.stack[i] = j;
        changed = true;
      }
    }
    if (changed) queue_.push_back(pc);
    return 0;
  }

  size_t floor_of(const State& s) const {
    return s.blocks.empty() ? 0 : size_t(s.blocks.back().level);
  }

  // Pops n ordinary values: none may be a GROUP, none below the floor.
  int pop(State& s, int n, int pc) {
    if (size_t(n) > s.stack.size() - floor_of(s)) return fail("stack underflow", pc);
    for (int i = 0; i < n; i++) {
      if (s.stack.back() == T_GROUP) return fail("finally state used as a value", pc);
      s.stack.pop_back();
    }
    return 0;
  }

  int push(State& s, uint8_t tag, int pc) {
    if (s.stack.size() >= MAX_ABSTRACT_DEPTH) return fail("stack too deep", pc);
    s.stack.push_back(tag);
    return 0;
  }

  int handler_entry(const State& s, int pc) {
    const Block& b = s.blocks.back();
    State h;
    h.stack.assign(s.stack.begin(), s.stack.begin() + b.level);
    h.blocks.assign(s.blocks.begin(), s.blocks.end() - 1);
    if (b.kind == BLOCK_EXCEPT) {
      h.stack.push_back(T_ANY);
      h.stack.push_back(T_ANY);
      h.stack.push_back(T_POP3_STOP);
    } else if (b.kind == BLOCK_FINALLY) {
      h.stack.push_back(T_GROUP);
    }
    return merge(b.handler, h, pc);
  }

  // Walks from leader `pc` until the path ends or meets another leader.
  int walk(int pc, State s) {
    for (;;) {
      if (++work_ > work_limit_) return fail("code too complex to check", pc);
      int op = code_[pc];
      int arg = has_argument(op) ? arg_at(pc) : 0;
      int next = pc + (has_argument(op) ? 3 : 1);
      switch (op) {
        case RETURN_TOP:
          return pop(s, 1, pc);
        case RAISE_VARARGS:
          return pop(s, arg, pc);
        case LOOP_BREAK:
          return 0;
        case JUMP_ABS:
        case JUMP_REL:
          return merge(target_of(pc, op, arg), s, pc);
        case JUMP_REL_IF_FALSE:
        case JUMP_REL_IF_TRUE: {
          if (pop(s, 1, pc) != 0 || push(s, T_ANY, pc) != 0) return -1;
          if (merge(target_of(pc, op, arg), s, pc) != 0) return -1;
          break;
        }
        case FOR_STEP: {
          if (pop(s, 2, pc) != 0) return -1;
          if (merge(target_of(pc, op, arg), s, pc) != 0) return -1;
          for (int i = 0; i < 3; i++)
            if (push(s, T_ANY, pc) != 0) return -1;
          break;
        }
        case BLOCK_LOOP:
        case BLOCK_EXCEPT:
        case BLOCK_FINALLY: {
          if (s.blocks.size() >= size_t(VERIFY_MAX_BLOCKS)) return fail("too many nested blocks", pc);
          s.blocks.push_back(Block{uint8_t(op), target_of(pc, op, arg), int32_t(s.stack.size())});
          if (handler_entry(s, pc) != 0) return -1;
          break;
        }
        case BLOCK_POP: {
          if (s.blocks.empty()) return fail("block pop without a block", pc);
          size_t level = size_t(s.blocks.back().level);
          s.blocks.pop_back();
          s.stack.resize(level);
          break;
        }
        case FINALLY_END: {
          size_t avail = s.stack.size() - floor_of(s);
          if (avail < 1) return fail("stack underflow", pc);
          uint8_t top = s.stack.back();
          switch (top) {
            case T_GROUP:
            case T_CONT1:
              s.stack.pop_back();
              break;
            case T_POP1_STOP:
              return 0;
            case T_POP2_STOP:
              if (avail < 2) return fail("stack underflow", pc);
              return 0;
            case T_POP3_STOP:
              if (avail < 3) return fail("stack underflow", pc);
              return 0;
            default:
              if (avail < 3) return fail("stack underflow", pc);
              s.stack.pop_back();
              break;
          }
          break;
        }
        case CONST_LOAD: {
          if (push(s, tag_of_constant(tuple_item(co_->co_consts, arg)), pc) != 0) return -1;
          break;
        }
        case STACK_DUP:
        case STACK_SWAP:
        case STACK_ROT3: {
          // Permutations keep the tags of the values they move.
          int n = op == STACK_DUP ? 1 : (op == STACK_SWAP ? 2 : 3);
          if (size_t(n) > s.stack.size() - floor_of(s)) return fail("stack underflow", pc);
          uint8_t* t = s.stack.data() + s.stack.size() - n;
          for (int i = 0; i < n; i++)
            if (t[i] == T_GROUP) return fail("finally state used as a value", pc);
          if (op == STACK_DUP) {
            if (push(s, t[0], pc) != 0) return -1;
          } else if (op == STACK_SWAP) {
            std::swap(t[0], t[1]);
          } else {
            uint8_t top = t[2];  // x y z -> z x y
            t[2] = t[1];
            t[1] = t[0];
            t[0] = top;
          }
          break;
        }
        default: {
          int pops, pushes;
          stack_effect(op, arg, &pops, &pushes);
          if (pop(s, pops, pc) != 0) return -1;
          for (int i = 0; i < pushes; i++)
            if (push(s, T_ANY, pc) != 0) return -1;
          break;
        }
      }
      if (next >= len_) return fail("execution runs off the end of the code", pc);
      if (leader_[size_t(next)]) return merge(next, s, pc);
      pc = next;
    }
  }

  int abstract_run() {
    work_limit_ = int64_t(len_) * WORK_PER_BYTE + 4096;
    State start;
    if (merge(0, start, 0) != 0) return -1;
    while (!queue_.empty()) {
      int pc = queue_.back();
      queue_.pop_back();
      State s = *states_.find(pc);
      if (walk(pc, std::move(s)) != 0) return -1;
    }
    return 0;
  }

  // The states of the leaders: a dense index from offset to slot.
  class StateMap {
   public:
    State* find(int pc) {
      if (size_t(pc) >= index_.size()) return nullptr;
      int32_t i = index_[size_t(pc)];
      return i < 0 ? nullptr : &slots_[size_t(i)];
    }
    void put(int pc, const State& s) {
      if (index_.size() <= size_t(pc)) index_.resize(size_t(pc) + 1, -1);
      index_[size_t(pc)] = int32_t(slots_.size());
      slots_.push_back(s);
    }

   private:
    std::vector<int32_t> index_;
    std::vector<State> slots_;
  };

  CodeObject* co_;
  const uint8_t* code_;
  int len_;
  std::vector<uint8_t> start_;
  std::vector<uint8_t> leader_;
  StateMap states_;
  std::vector<int> queue_;
  int64_t work_ = 0;
  int64_t work_limit_ = 0;
};

int check_one(CodeObject* co) {
  if (!is_string(co->co_code) || !is_tuple(co->co_consts) || !is_tuple(co->co_names) ||
      !is_tuple(co->co_varnames)) {
    error_format(ValueError, "bad code object: bad fields");
    return -1;
  }
  if (co->co_argcount < 0 || co->co_nlocals < 0) {
    error_format(ValueError, "bad code object: negative counts");
    return -1;
  }
  Failure f{nullptr, 0};
  try {
    Verifier v(co);
    if (v.run() == 0) return 0;
    f = v.failure_;
  } catch (const std::bad_alloc&) {
    error_no_memory();
    return -1;
  }
  const char* name = is_string(co->co_name) ? str_chars(co->co_name) : "???";
  error_format(ValueError, "bad code object %.100s: %s at offset %d", name, f.what, f.offset);
  return -1;
}

int verify_deep(CodeObject* co) {
  RecursionGuard guard;
  if (guard.failed()) return -1;
  if (check_one(co) != 0) return -1;
  Object* consts = co->co_consts;
  for (int i = 0; i < tuple_len(consts); i++) {
    Object* c = tuple_item(consts, i);
    if (is_code(c) && verify_deep(static_cast<CodeObject*>(c)) != 0) return -1;
  }
  return 0;
}

}  // namespace

int verify_code(Object* code) {
  if (!code || !is_code(code)) {
    error_set_text(ValueError, "bad code object: not a code object");
    return -1;
  }
  return verify_deep(static_cast<CodeObject*>(code));
}

int verify_code_shallow(Object* code) {
  if (!code || !is_code(code)) {
    error_set_text(ValueError, "bad code object: not a code object");
    return -1;
  }
  return check_one(static_cast<CodeObject*>(code));
}

}  // namespace quelm

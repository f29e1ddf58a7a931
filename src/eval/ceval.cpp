// The instruction loop: argument binding, the dispatch over co_code, the
// unwinding of the block stack for break, return and exceptions, and the
// interpreter-wide current frame and recursion depth.
//
// Dispatch is a computed-goto jump table on GCC and Clang (each handler ends
// with its own copy of the fetch, so the branch predictor sees per-opcode
// history) and a plain switch when QUELM_SWITCH_DISPATCH is defined or the
// compiler lacks labels as values.  The instruction pointer, the stack
// pointer and the frame live in locals; they are written back to the frame
// only where something outside the loop needs them (f_lasti at calls,
// errors and traced lines).
//
// The bytes executed are a private copy of co_code followed by zero
// padding (kept in co_exec_cache), so an argument read at the very end of a
// malformed code string stays in bounds and running off the end meets
// opcode 0, which fails as an unknown opcode.  Jump targets beyond the end
// are clamped to the end for the same reason.  co_code itself never changes.
//
// The loop's own C frame is kept small (slow paths are out-of-line
// functions) so that 10000 nested calls fit comfortably in the stack.
// Most Quelm-to-Quelm calls do not nest it at all: one invocation runs a
// chain of frames (see enter_inline_call and exit_loop), each waiting
// caller keeping the stack depth of the call in call_base and its resume
// point in f_lasti.
#include "eval/ceval.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "compiler/code.h"
#include "compiler/opcodes.h"
#include "core/error.h"
#include "core/memory.h"
#include "eval/call.h"
#include "eval/frame.h"
#include "eval/frame_take.h"
#include "eval/function.h"
#include "eval/namehint.h"
#include "eval/periodic.h"
#include "objects/classobject.h"
#include "objects/dictobject.h"
#include "objects/fileobject.h"
#include "objects/floatobject.h"
#include "objects/intobject.h"
#include "objects/listobject.h"
#include "objects/methodobject.h"
#include "objects/moduleobject.h"
#include "objects/sliceobject.h"
#include "objects/stringobject.h"
#include "objects/tupleobject.h"
#include "runtime/builtins.h"
#include "runtime/run.h"
#include "runtime/sysmodule.h"
#include "runtime/traceback.h"

#if !defined(QUELM_SWITCH_DISPATCH) && (defined(__GNUC__) || defined(__clang__))
#define QUELM_COMPUTED_GOTO 1
#else
#define QUELM_COMPUTED_GOTO 0
#endif

namespace quelm {

namespace {

FrameObject* the_current_frame = nullptr;
int the_recursion_depth = 0;

constexpr int FRAME_STACK_SIZE = 50;
constexpr int FRAME_BLOCK_COUNT = 20;
constexpr int CODE_PADDING = 4;

// The executable copy of co_code.  Built once per code object, it is
// checked so the loop needs no range tests: an instruction whose argument
// indexes past co_consts, co_names or the fast slots, or whose jump lands
// outside the code or inside another instruction, has its opcode replaced
// by BAD_INSTRUCTION, which fails when it is reached.
struct ExecCache {
  int32_t len;
  int32_t nfast;      // frame_fast_count of the code
  int32_t quick_argc;  // co_argcount when a quick call can enter the code, else -1
  uint32_t* hints;    // per name: slot hints in locals, globals, built-ins
  Object** consts;    // the items of co_consts and co_names (null when empty);
  Object** names;     // the code object keeps both tuples alive
  uint8_t code[1];    // len bytes, then CODE_PADDING zero bytes
};

// Code flags of a function the quick call can enter: fast locals in a new
// namespace, no star parameters.
constexpr int QUICK_MASK = CODE_FAST_LOCALS | CODE_NEW_NAMESPACE | CODE_EXTRA_ARGS |
                           CODE_EXTRA_KEYWORDS;
constexpr int QUICK_FLAGS = CODE_FAST_LOCALS | CODE_NEW_NAMESPACE;

// A number no valid instruction uses; it carries an argument, so the
// replaced instruction keeps its length.
constexpr uint8_t BAD_INSTRUCTION = 255;
static_assert(!is_valid_opcode(BAD_INSTRUCTION), "BAD_INSTRUCTION must be unused");

// Replaces the LOCAL_LOAD of the run "LOCAL_LOAD n; CONST_LOAD k;
// INFIX_ADD or INFIX_SUB; LOCAL_STORE n" with an int constant k.  Only the
// first opcode byte changes, so a jump into the run still finds the
// original instructions; when the fast case does not apply the
// instruction behaves exactly as LOCAL_LOAD.
constexpr uint8_t LOCAL_STEP = 254;
static_assert(!is_valid_opcode(LOCAL_STEP), "LOCAL_STEP must be unused");

// More fused runs, marked the same way on their first opcode byte; each
// falls back to its first instruction alone when the fast case does not
// apply.  A run lowers the ticker once per instruction it stands for, so a
// periodic check falling due inside it happens right after it:
//   LOCAL_PAIR     LOCAL_LOAD a; LOCAL_LOAD b        pushes both
//   LOCAL_CONST    LOCAL_LOAD a; CONST_LOAD k        pushes both
//   COMPARE_JUMP   COMPARE op; JUMP_REL_IF_FALSE t; STACK_DROP, where t
//                  also holds a STACK_DROP: two numbers are compared and
//                  control goes on after the drop the outcome reaches.
//   LOCAL_CONST_ITEM  LOCAL_LOAD a; CONST_LOAD k; ITEM_LOAD
//   LOCAL_PAIR_ITEM   LOCAL_LOAD a; LOCAL_LOAD b; ITEM_LOAD
//                  push the item of a list or tuple at an int index in range
//   LINE_PAIR      LINE_NUMBER a; LINE_NUMBER b (the start of every body):
//                  without a trace function only b needs recording
constexpr uint8_t LOCAL_PAIR = 253;
constexpr uint8_t LINE_PAIR = 248;
static_assert(!is_valid_opcode(LINE_PAIR), "fused opcodes must be unused");
constexpr uint8_t LOCAL_CONST_ITEM = 250;
constexpr uint8_t LOCAL_PAIR_ITEM = 249;
static_assert(!is_valid_opcode(LOCAL_CONST_ITEM) && !is_valid_opcode(LOCAL_PAIR_ITEM),
              "fused opcodes must be unused");
constexpr uint8_t LOCAL_CONST = 252;
constexpr uint8_t COMPARE_JUMP = 251;
static_assert(!is_valid_opcode(LOCAL_PAIR) && !is_valid_opcode(LOCAL_CONST) &&
                  !is_valid_opcode(COMPARE_JUMP),
              "fused opcodes must be unused");
//   STORE_LINE     LOCAL_STORE n; LINE_NUMBER k (an assignment statement and
//                  the next statement's line)
//   JUMP_LINE      JUMP_ABS t where t holds a LINE_NUMBER (a loop's head)
//   PAIR_TEST      LOCAL_LOAD a; LOCAL_LOAD b; then the COMPARE_JUMP run
//   CONST_TEST     LOCAL_LOAD a; CONST_LOAD k; then the COMPARE_JUMP run:
//                  two numbers are compared without being pushed
//   FOR_STORE      FOR_STEP d; LOCAL_STORE n: the next item of a list goes
//                  straight into its slot
constexpr uint8_t STORE_LINE = 247;
constexpr uint8_t JUMP_LINE = 246;
constexpr uint8_t PAIR_TEST = 245;
constexpr uint8_t CONST_TEST = 244;
//   LOCAL_PAIR_STORE  LOCAL_LOAD a; LOCAL_LOAD b; ITEM_STORE
//   LOCAL_CONST_STORE LOCAL_LOAD a; CONST_LOAD k; ITEM_STORE
//                  the value on the stack replaces an item of a list
constexpr uint8_t FOR_STORE = 243;
constexpr uint8_t LOCAL_PAIR_STORE = 242;
constexpr uint8_t LOCAL_CONST_STORE = 241;
//   PAIR_ARITH     LOCAL_LOAD a; LOCAL_LOAD b; INFIX_ADD, _SUB or _MUL
//   CONST_ARITH    LOCAL_LOAD a; CONST_LOAD k; INFIX_ADD, _SUB or _MUL
//                  two ints whose result stays an int, or two numbers one
//                  of which is a float: only the result is pushed
//   STORE_JUMP_LINE  LOCAL_STORE n; JUMP_ABS t where t holds a LINE_NUMBER
//                  (the end of a loop body)
constexpr uint8_t PAIR_ARITH = 240;
constexpr uint8_t CONST_ARITH = 239;
constexpr uint8_t STORE_JUMP_LINE = 238;
static_assert(!is_valid_opcode(PAIR_ARITH) && !is_valid_opcode(CONST_ARITH) &&
                  !is_valid_opcode(STORE_JUMP_LINE),
              "fused opcodes must be unused");
static_assert(!is_valid_opcode(STORE_LINE) && !is_valid_opcode(JUMP_LINE) &&
                  !is_valid_opcode(PAIR_TEST) && !is_valid_opcode(CONST_TEST) &&
                  !is_valid_opcode(FOR_STORE) && !is_valid_opcode(LOCAL_PAIR_STORE) &&
                  !is_valid_opcode(LOCAL_CONST_STORE),
              "fused opcodes must be unused");

void free_exec_cache(void* p) {
  mem_free(static_cast<ExecCache*>(p)->hints);
  mem_free(p);
}

// The fused markers take the numbers from STORE_JUMP_LINE to LOCAL_STEP;
// a code object that uses one of them as an opcode gets BAD_INSTRUCTION.
constexpr bool is_fused_marker(int op) { return op >= STORE_JUMP_LINE && op <= LOCAL_STEP; }
static_assert(is_fused_marker(LOCAL_PAIR) && is_fused_marker(LOCAL_CONST) &&
                  is_fused_marker(COMPARE_JUMP) && is_fused_marker(LOCAL_CONST_ITEM) &&
                  is_fused_marker(LOCAL_PAIR_ITEM) && is_fused_marker(LINE_PAIR) &&
                  is_fused_marker(STORE_LINE) && is_fused_marker(JUMP_LINE) &&
                  is_fused_marker(PAIR_TEST) && is_fused_marker(CONST_TEST) &&
                  is_fused_marker(FOR_STORE) && is_fused_marker(LOCAL_PAIR_STORE) &&
                  is_fused_marker(LOCAL_CONST_STORE) && is_fused_marker(PAIR_ARITH) &&
                  is_fused_marker(CONST_ARITH) && !is_fused_marker(BAD_INSTRUCTION),
              "every fused marker lies in the marker range");

bool is_relative_jump(int op) {
  return op == JUMP_REL || op == JUMP_REL_IF_FALSE || op == JUMP_REL_IF_TRUE ||
         op == FOR_STEP || op == BLOCK_LOOP || op == BLOCK_EXCEPT || op == BLOCK_FINALLY;
}

inline bool is_fused_arith(int op) {
  return op == INFIX_ADD || op == INFIX_SUB || op == INFIX_MUL;
}

// True when the instruction at `at` is a LOCAL_LOAD that begins a fused
// arithmetic run (a local or a constant, then +, - or *).
inline bool starts_arith_run(const uint8_t* code, int at, int len) {
  return at + 7 <= len && code[at] == LOCAL_LOAD &&
         (code[at + 3] == LOCAL_LOAD || code[at + 3] == CONST_LOAD) &&
         is_fused_arith(code[at + 6]);
}

[[gnu::noinline]] ExecCache* build_exec_cache(CodeObject* co) {
  Object* s = co->co_code;
  int len = str_size(s);
  auto* c = static_cast<ExecCache*>(
      mem_alloc(offsetof(ExecCache, code) + size_t(len) + CODE_PADDING));
  if (!c) {
    error_no_memory();
    return nullptr;
  }
  c->len = len;
  uint8_t* code = c->code;
  std::memcpy(code, str_chars(s), size_t(len));
  std::memset(code + len, 0, CODE_PADDING);
  // Instruction boundaries (the end counts as one).
  auto* start = static_cast<uint8_t*>(mem_alloc(size_t(len) + 1));
  if (!start) {
    mem_free(c);
    error_no_memory();
    return nullptr;
  }
  std::memset(start, 0, size_t(len) + 1);
  for (int i = 0; i < len; i += has_argument(code[i]) ? 3 : 1) start[i] = 1;
  start[len] = 1;
  const auto* orig = reinterpret_cast<const uint8_t*>(str_chars(s));
  const int nconsts = tuple_len(co->co_consts);
  const int nnames = tuple_len(co->co_names);
  const int nfast = frame_fast_count(co);
  for (int i = 0; i < len;) {
    int op = code[i];
    if (!has_argument(op)) {
      i++;
      continue;
    }
    int arg = code[i + 1] | (code[i + 2] << 8);
    int next = i + 3;
    bool ok = true;
    switch (op) {
      case CONST_LOAD:
        ok = arg < nconsts;
        break;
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
        ok = arg < nnames;
        break;
      case LOCAL_LOAD:
      case LOCAL_STORE:
      case LOCAL_DEL:
        ok = arg < nfast;
        break;
      case JUMP_ABS:
        ok = arg <= len && start[arg];
        break;
      default:
        if (is_relative_jump(op)) {
          int64_t target = int64_t(next) + arg;
          ok = target <= len && start[target];
        }
        break;
    }
    if (!ok || is_fused_marker(op)) {
      code[i] = BAD_INSTRUCTION;
    } else if (op == LOCAL_LOAD && next + 7 <= len && code[next] == CONST_LOAD &&
               (code[next + 3] == INFIX_ADD || code[next + 3] == INFIX_SUB) &&
               code[next + 4] == LOCAL_STORE && code[next + 5] == code[i + 1] &&
               code[next + 6] == code[i + 2]) {
      int k = code[next + 1] | (code[next + 2] << 8);
      if (k < nconsts && is_int(tuple_item(co->co_consts, k))) code[i] = LOCAL_STEP;
    } else if (op == LINE_NUMBER && next + 3 <= len && code[next] == LINE_NUMBER) {
      code[i] = LINE_PAIR;
    } else if (op == LOCAL_STORE && next + 3 <= len && code[next] == LINE_NUMBER) {
      code[i] = STORE_LINE;
    } else if (op == LOCAL_STORE && arg < nfast && next + 3 <= len && code[next] == JUMP_ABS) {
      int target = code[next + 1] | (code[next + 2] << 8);
      if (target + 3 <= len && start[target] && orig[target] == LINE_NUMBER)
        code[i] = STORE_JUMP_LINE;
    } else if (op == JUMP_ABS && arg + 3 <= len && orig[arg] == LINE_NUMBER) {
      code[i] = JUMP_LINE;
    } else if (op == FOR_STEP && next + 3 <= len && code[next] == LOCAL_STORE &&
               (code[next + 1] | (code[next + 2] << 8)) < nfast) {
      code[i] = FOR_STORE;
    } else if (op == LOCAL_LOAD && next + 10 <= len &&
               (code[next] == LOCAL_LOAD || code[next] == CONST_LOAD) &&
               (code[next + 1] | (code[next + 2] << 8)) <
                   (code[next] == LOCAL_LOAD ? nfast : nconsts) &&
               code[next + 3] == COMPARE && (code[next + 4] | (code[next + 5] << 8)) <= CMP_GE &&
               code[next + 6] == JUMP_REL_IF_FALSE && code[next + 9] == STACK_DROP) {
      int64_t target = int64_t(next) + 9 + (code[next + 7] | (code[next + 8] << 8));
      if (target < len && start[target] && orig[target] == STACK_DROP)
        code[i] = code[next] == LOCAL_LOAD ? PAIR_TEST : CONST_TEST;
      else
        code[i] = code[next] == LOCAL_LOAD ? LOCAL_PAIR : LOCAL_CONST;
    } else if (op == LOCAL_LOAD && next + 3 <= len && code[next] == LOCAL_LOAD &&
               (code[next + 1] | (code[next + 2] << 8)) < nfast) {
      code[i] = (next + 4 <= len && code[next + 3] == ITEM_LOAD)    ? LOCAL_PAIR_ITEM
                : (next + 4 <= len && code[next + 3] == ITEM_STORE) ? LOCAL_PAIR_STORE
                : (next + 4 <= len && is_fused_arith(code[next + 3])) ? PAIR_ARITH
                : starts_arith_run(code, next, len)
                    ? static_cast<uint8_t>(LOCAL_LOAD)  // b's arithmetic run goes first
                    : LOCAL_PAIR;
    } else if (op == LOCAL_LOAD && next + 3 <= len && code[next] == CONST_LOAD &&
               (code[next + 1] | (code[next + 2] << 8)) < nconsts) {
      code[i] = (next + 4 <= len && code[next + 3] == ITEM_LOAD)    ? LOCAL_CONST_ITEM
                : (next + 4 <= len && code[next + 3] == ITEM_STORE) ? LOCAL_CONST_STORE
                : (next + 4 <= len && is_fused_arith(code[next + 3])) ? CONST_ARITH
                                                                    : LOCAL_CONST;
    } else if (op == COMPARE && arg <= CMP_GE && next + 4 <= len &&
               code[next] == JUMP_REL_IF_FALSE && code[next + 3] == STACK_DROP) {
      int64_t target = int64_t(next) + 3 + (code[next + 1] | (code[next + 2] << 8));
      if (target < len && start[target] && code[target] == STACK_DROP) code[i] = COMPARE_JUMP;
    }
    i = next;
  }
  mem_free(start);
  c->nfast = nfast;
  c->quick_argc = (co->co_flags & QUICK_MASK) == QUICK_FLAGS ? co->co_argcount : -1;
  c->consts = tuple_len(co->co_consts) ? &tuple_item(co->co_consts, 0) : nullptr;
  c->names = tuple_len(co->co_names) ? &tuple_item(co->co_names, 0) : nullptr;
  c->hints = static_cast<uint32_t*>(mem_alloc(size_t(nnames) * 3 * sizeof(uint32_t) + 1));
  if (!c->hints) {
    mem_free(c);
    error_no_memory();
    return nullptr;
  }
  std::memset(c->hints, 0, size_t(nnames) * 3 * sizeof(uint32_t));
  co->co_exec_cache = c;
  co->co_exec_cache_free = free_exec_cache;
  return c;
}

inline ExecCache* exec_cache(CodeObject* co) {
  if (co->co_exec_cache) [[likely]]
    return static_cast<ExecCache*>(co->co_exec_cache);
  return build_exec_cache(co);
}

// ---------------------------------------------------------------------------
// Argument binding.

inline bool same_name(Object* a, Object* b) {
  if (a == b) return true;
  if (is_string(a) && is_string(b))
    return str_size(a) == str_size(b) &&
           std::memcmp(str_chars(a), str_chars(b), size_t(str_size(a))) == 0;
  return compare_objects(a, b) == 0;
}

inline void store_slot(Object** fast, int i, Object* v) {
  incref(v);
  Object* old = fast[i];
  fast[i] = v;
  xdecref(old);
}

// Binds the call's arguments to the fast slots of f.  0 or -1.
[[gnu::noinline]] int bind_arguments(FrameObject* f, CodeObject* co, Object** args, int n,
                                     Object** kws, int k, Object** defs, int d) {
  int A = co->co_argcount;
  int F = co->co_flags;
  Object** fast = f->fast_slots;
  if (A == 0 && !(F & (CODE_EXTRA_ARGS | CODE_EXTRA_KEYWORDS))) {
    if (n > 0 || k > 0) {
      error_set_text(TypeError, "no arguments expected");
      return -1;
    }
    return 0;
  }
  Ref<> K;
  if (F & CODE_EXTRA_KEYWORDS) {
    K = make_dict();
    if (!K) return -1;
  }
  int npos = n;
  if (n > A) {
    if (!(F & CODE_EXTRA_ARGS)) {
      error_set_text(TypeError, "too many arguments");
      return -1;
    }
    npos = A;
  }
  for (int i = 0; i < npos; i++) store_slot(fast, i, args[i]);
  if (F & CODE_EXTRA_ARGS) {
    int extra = n > A ? n - A : 0;
    Ref<> t = make_tuple(extra);
    if (!t) return -1;
    for (int i = 0; i < extra; i++) {
      Object* x = args[A + i];
      incref(x);
      tuple_item(t, i) = x;
    }
    Object* old = fast[A];
    fast[A] = t.release();
    xdecref(old);
  }
  Object* varnames = co->co_varnames;
  int nvar = tuple_len(varnames);
  for (int i = 0; i < k; i++) {
    Object* key = kws[2 * i];
    Object* value = kws[2 * i + 1];
    int j = 0;
    int limit = A < nvar ? A : nvar;
    for (; j < limit; j++)
      if (same_name(tuple_item(varnames, j), key)) break;
    if (j < limit) {
      if (fast[j]) {
        error_set_text(TypeError, "keyword parameter redefined");
        return -1;
      }
      store_slot(fast, j, value);
    } else if (!K) {
      error_set_value(TypeError, key);
      return -1;
    } else if (dict_set(K, key, value) != 0) {
      return -1;
    }
  }
  if (n < A) {
    int m = A - d;
    for (int i = n; i < m; i++) {
      if (!fast[i]) {
        error_set_text(TypeError, "not enough arguments");
        return -1;
      }
    }
    for (int i = (n - m > 0 ? n - m : 0); i < d; i++) {
      if (m + i >= 0 && !fast[m + i]) store_slot(fast, m + i, defs[i]);
    }
  }
  if (K) {
    int slot = A + ((F & CODE_EXTRA_ARGS) ? 1 : 0);
    Object* old = fast[slot];
    fast[slot] = K.release();
    xdecref(old);
  }
  return 0;
}

// Releases a frame that never ran and makes its caller current again.
[[gnu::noinline]] void abandon_frame(FrameObject* f) {
  the_current_frame = f->f_back;
  decref(f);
}

// Creates the frame, binds the arguments, reports the call to the hooks and
// checks the depth.  Returns the new (owned) frame, now current, or null.
[[gnu::noinline]] FrameObject* enter_frame(Object* code, Object* globals, Object* locals,
                                           Object** args, int argcount, Object** kws,
                                           int kwcount, Object** defs, int defcount,
                                           Object* owner) {
  if (!globals) {
    error_set_text(SystemError, "eval_code2: NULL globals");
    return nullptr;
  }
  if (native_stack_exhausted()) return nullptr;
  FrameObject* f = make_frame(the_current_frame, code, globals, locals, owner, FRAME_STACK_SIZE,
                              FRAME_BLOCK_COUNT)
                       .release();
  if (!f) return nullptr;
  the_current_frame = f;
  if (bind_arguments(f, f->f_code, args, argcount, kws, kwcount, defs, defcount) != 0) {
    abandon_frame(f);
    return nullptr;
  }
  if (trace_function) {
    if (invoke_trace_hook(&trace_function, &f->f_trace, f, "call", nullptr) != 0) {
      abandon_frame(f);
      return nullptr;
    }
  }
  if (profile_function) {
    if (invoke_trace_hook(&profile_function, nullptr, f, "call", nullptr) != 0) {
      abandon_frame(f);
      return nullptr;
    }
  }
  if (++the_recursion_depth > RECURSION_LIMIT) {
    --the_recursion_depth;
    error_set_text(RuntimeError, "Maximum recursion depth exceeded");
    abandon_frame(f);
    return nullptr;
  }
  if (!exec_cache(f->f_code)) {
    --the_recursion_depth;
    abandon_frame(f);
    return nullptr;
  }
  return f;
}

// Leaves a finished frame: the return hooks, then the caller becomes
// current again.  Takes over `retval` (null unless returning).
[[gnu::noinline]] Object* leave_frame(FrameObject* f, int why, Object* retval) {
  if (why != UNWIND_RETURN) {
    xdecref(retval);
    retval = nullptr;
  } else {
    if (f->f_trace) {
      if (invoke_trace_hook(&f->f_trace, &f->f_trace, f, "return", retval) != 0) {
        decref(retval);
        retval = nullptr;
        why = UNWIND_EXCEPTION;
      }
    }
    if (why == UNWIND_RETURN && profile_function) {
      if (invoke_trace_hook(&profile_function, nullptr, f, "return", retval) != 0) {
        decref(retval);
        retval = nullptr;
      }
    }
  }
  the_current_frame = f->f_back;
  decref(f);
  --the_recursion_depth;
  return retval;
}

// ---------------------------------------------------------------------------
// Out-of-line instruction bodies.

[[gnu::noinline]] std::nullptr_t bad_index() {
  error_bad_internal_call();
  return nullptr;
}

[[gnu::noinline]] std::nullptr_t raise_name_error(Object* name) {
  error_set_value(NameError, name);
  return nullptr;
}

[[gnu::noinline]] std::nullptr_t no_locals() {
  error_set_text(SystemError, "no locals");
  return nullptr;
}

// The lookup of NAME_LOAD / GLOBAL_LOAD through the chain locals (may be
// null), globals, built-ins, with the name's slot hints h[0..2].  Borrowed
// result, or null with NameError.
[[gnu::noinline]] Object* load_name_hinted(Object* locals, Object* globals, Object* builtins,
                                           Object* name, uint32_t* h) {
  Object* dicts[3] = {locals, globals, builtins};
  for (int i = 0; i < 3; i++) {
    Object* d = dicts[i];
    if (!d) continue;
    Object* x = dict_hint_get(d, name, h[i]);
    if (!x) x = dict_hint_lookup(d, name, &h[i]);
    if (x) return x;
    if (error_current()) error_clear();
  }
  return raise_name_error(name);
}

// Removes a name from a dictionary; NameError (the name) when absent.
[[gnu::noinline]] int delete_name(Object* d, Object* name) {
  if (!dict_get_string(d, name)) {
    if (error_current()) return -1;
    raise_name_error(name);
    return -1;
  }
  return dict_del(d, name);
}

[[gnu::noinline]] int do_print_item(Object* x) {
  // A missing sys.stdout fails in writeobject ("writeobject with NULL file").
  Ref<> w = newref(sys_get("stdout"));
  if (softspace_swap(w, 1)) {
    if (!w || is_file(w)) {
      writestring(" ", w);
    } else {
      // A failure to write the separator ends the statement like one of
      // the item: a write method that prints would otherwise recurse twice
      // per level (separator, then item) and take exponential time.
      Ref<> space = make_string_from_text(" ");
      if (!space || writeobject(space, w, PRINT_RAW) != 0) return -1;
    }
  }
  if (writeobject(x, w, PRINT_RAW) != 0) return -1;
  if (is_string(x) && str_size(x) > 0) {
    char c = str_chars(x)[str_size(x) - 1];
    if (c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') softspace_swap(w, 0);
  }
  return 0;
}

[[gnu::noinline]] int do_print_newline() {
  Ref<> w = newref(sys_get("stdout"));
  if (!w) {
    error_set_text(RuntimeError, "lost sys.stdout");
    return -1;
  }
  writestring("\n", w);
  softspace_swap(w, 0);
  return 0;
}

[[gnu::noinline]] int do_echo(FrameObject* f, Object* x) {
  if (x == None) return 0;
  if (dict_set_text(f->f_builtins, "_", x) != 0) return -1;
  if (suppress_flag) return 0;
  finish_soft_line();
  Ref<> w = newref(sys_get("stdout"));
  if (writeobject(x, w, 0) != 0) return -1;
  softspace_swap(w, 1);
  finish_soft_line();
  return 0;
}

// MODULE_IMPORT: `next_offset` is the offset of the following instruction.
[[gnu::noinline]] Object* do_import(FrameObject* f, Object* name, int next_offset) {
  Object* imp = dict_get_text(f->f_builtins, "__import__");
  if (!imp) {
    if (!error_current()) error_set_text(ImportError, "__import__ not found");
    return nullptr;
  }
  Ref<> hold = newref(imp);
  Ref<> fromlist;
  if (is_builtin(imp)) {
    fromlist = new_none();
  } else {
    fromlist = collect_import_names(f, next_offset);
    if (!fromlist) return nullptr;
  }
  Ref<> args = make_tuple(4);
  if (!args) return nullptr;
  tuple_item(args, 0) = newref(name).release();
  tuple_item(args, 1) = newref(f->f_globals).release();
  tuple_item(args, 2) = newref(f->f_locals ? f->f_locals : None).release();
  tuple_item(args, 3) = fromlist.release();
  return call_object(imp, args).release();
}

[[gnu::noinline]] int do_from_import(FrameObject* f, Object* module, Object* name) {
  sync_locals_from_slots(f);
  if (!f->f_locals) {
    no_locals();
    return -1;
  }
  int rc = bind_imported_names(f->f_locals, module, name);
  sync_slots_from_locals(f, 0);
  return rc;
}

// RAISE_VARARGS with the popped operands (owned, each may be null).
// Returns the unwind reason; on a malformed raise the TypeError is set and
// the reason is UNWIND_EXCEPTION.
[[gnu::noinline]] int do_raise(Object* exc, Object* value, Object* tb) {
  Ref<> e = steal(exc), v = steal(value), t = steal(tb);
  if (t.get() == None) t = nullptr;
  if (t && !is_traceback(t)) {
    error_set_text(TypeError, "raise 3rd arg must be traceback or None");
    return UNWIND_EXCEPTION;
  }
  if (!v) v = new_none();
  while (is_tuple(e) && tuple_len(e) > 0) e = newref(tuple_item(e, 0));
  if (is_string(e)) {
    // raised unchanged
  } else if (is_class(e)) {
    if (!is_instance(v) || !is_subclass(static_cast<InstanceObject*>(v.get())->in_class, e)) {
      error_set_text(TypeError,
                     "a class exception must have a value that is an instance of the class");
      return UNWIND_EXCEPTION;
    }
  } else if (is_instance(e)) {
    if (v.get() != None) {
      error_set_text(TypeError, "an instance exception may not have a separate value");
      return UNWIND_EXCEPTION;
    }
    v = std::move(e);
    e = newref(static_cast<InstanceObject*>(v.get())->in_class);
  } else {
    error_set_text(TypeError, "exceptions must be strings, classes, or instances");
    return UNWIND_EXCEPTION;
  }
  bool reraise = bool(t);
  error_put_back(std::move(e), std::move(v), std::move(t));
  return reraise ? UNWIND_RERAISE : UNWIND_EXCEPTION;
}

Object* run_frame(FrameObject* f);

// decref for the loop: an int or float is put back on its free list
// directly (their types' destroy does nothing else).
inline void release_ref(Object* o) {
  if (--o->refcount == 0) [[unlikely]] {
    if (o->type == &IntType)
      int_free_inline(o);
    else if (o->type == &FloatType && float_free_count < FLOAT_FREE_LIMIT)
      float_free_inline(o);
    else
      dealloc_object(o);
  }
}
inline void xrelease_ref(Object* o) {
  if (o) release_ref(o);
}

// frame_release for the loop: the same releases, without clearing the
// fields and slots first.  Nothing can reach a frame whose count is zero,
// and every way of taking a frame from the free list sets all of them.
[[gnu::always_inline]] inline void release_left_frame(FrameObject* f) {
  Object* back = f->f_back;
  Object* code = f->f_code;
  Object* builtins = f->f_builtins;
  Object* globals = f->f_globals;
  Object* locals = f->f_locals;
  Object* owner = f->f_owner;
  Object* trace = f->f_trace;
  Object** slots = f->fast_slots;
  for (int32_t i = 0, n = f->nfast; i < n; i++) xrelease_ref(slots[i]);
  f->f_back = frame_pool::free_frames;
  frame_pool::free_frames = f;
  frame_pool::free_frame_count++;
  xdecref(back);
  decref(code);
  decref(builtins);
  decref(globals);
  xdecref(locals);
  xdecref(owner);
  xdecref(trace);
}

// The common call of a function given exactly its positional parameters,
// with no hooks set, done without the general frame set-up when a frame
// with large enough buffers is waiting on the free list and the built-ins
// are found from their hint.  Sets *done and returns the result (or null
// with an exception) when it handled the call; otherwise leaves *done false
// and changes nothing.
inline Object* quick_call(FunctionObject* fn, Object** args, int na, Object* owner, bool* done) {
  if (!is_code(fn->func_code)) return nullptr;  // make_frame reports it
  auto* co = static_cast<CodeObject*>(fn->func_code);
  auto* cache = static_cast<ExecCache*>(co->co_exec_cache);
  if (!cache || cache->quick_argc != na || trace_function || profile_function ||
      the_recursion_depth >= RECURSION_LIMIT || !is_dict(fn->func_globals))
    return nullptr;
  Object* builtins = frame_builtins_quick(fn->func_globals);
  if (!builtins) return nullptr;
  *done = true;
  if (native_stack_exhausted()) return nullptr;
  FrameObject* f = make_frame_quick(the_current_frame, co, fn->func_globals, builtins, owner,
                                    cache->nfast, args, na, FRAME_STACK_SIZE, FRAME_BLOCK_COUNT);
  if (!f) {
    *done = false;
    return nullptr;
  }
  the_current_frame = f;
  ++the_recursion_depth;
  return run_frame(f);
}

// The frame for a call the loop can run in place (no C recursion): a
// function or bound method given exactly its positional parameters, or a
// class whose __init__ is such a function, under the quick call's
// conditions otherwise.  `pfunc` points at the callable's stack entry,
// followed by `na` arguments.  The new frame is current and counted in the
// recursion depth; null (nothing changed, no error) when the call must
// take do_call.  A bound method's self replaces it on the stack, as
// do_call does; a called class is replaced by its new instance.
//
// start_inline_frame does the work once the function is known: `self`,
// when not null, is argument 0, and `cls`, when not null, is the class
// whose instance becomes self.
[[gnu::always_inline]] inline FrameObject* start_inline_frame(Object** pfunc, int na,
                                                              Object* func, Object* self,
                                                              Object* owner, Object* cls);

[[gnu::noinline]] FrameObject* enter_inline_init(Object** pfunc, int na) {
  Object* owner = nullptr;
  Object* func = class_init_function(*pfunc, &owner);
  if (!func) return nullptr;
  return start_inline_frame(pfunc, na + 1, func, nullptr, owner, *pfunc);
}

[[gnu::always_inline]] inline FrameObject* enter_inline_call(Object** pfunc, int na) {
  Object* func = *pfunc;
  Object* self = nullptr;
  Object* owner = nullptr;
  if (is_method(func)) {
    auto* m = static_cast<MethodObject*>(func);
    self = m->im_self;
    if (!self) return nullptr;
    owner = m->im_class;
    func = m->im_func;
    na++;
  } else if (is_class(func)) [[unlikely]] {
    return enter_inline_init(pfunc, na);
  }
  return start_inline_frame(pfunc, na, func, self, owner, nullptr);
}

inline FrameObject* start_inline_frame(Object** pfunc, int na, Object* func, Object* self,
                                       Object* owner, Object* cls) {
  if (!is_function(func)) return nullptr;
  auto* fn = static_cast<FunctionObject*>(func);
  if (!is_code(fn->func_code)) return nullptr;
  auto* co = static_cast<CodeObject*>(fn->func_code);
  Object* globals = fn->func_globals;
  auto* cache = static_cast<ExecCache*>(co->co_exec_cache);
  if (!cache || cache->quick_argc != na || trace_function || profile_function ||
      the_recursion_depth >= RECURSION_LIMIT || !is_dict(globals))
    return nullptr;
  const int32_t nfast = cache->nfast;
  // make_frame_quick, inline.
  // A frame without a buffer has capacity 0, and builtins_name exists once
  // any frame has run.
  FrameObject* f = frame_pool::free_frames;
  if (!f || na > nfast || f->fast_capacity < nfast || f->stack_capacity < FRAME_STACK_SIZE ||
      f->block_capacity < FRAME_BLOCK_COUNT)
    return nullptr;
  Object* builtins = dict_hint_get(globals, frame_pool::builtins_name, frame_pool::builtins_hint);
  if (!builtins) return nullptr;
  if (is_module(builtins)) builtins = module_dict(builtins);
  if (!is_dict(builtins)) return nullptr;
  if (cls) {
    // The new instance takes the class's place on the caller's stack and
    // is self; when __init__ returns, the loop gives the instance as the
    // call's result.
    Ref<> inst = make_bare_instance(cls);
    if (!inst) {
      error_clear();  // the general path tries again and reports it
      return nullptr;
    }
    self = inst.release();
    *pfunc = self;
    release_ref(cls);
  }
  FrameObject* back = the_current_frame;
  frame_take_pooled(back, co, globals, builtins, owner);
  Object** slots = f->fast_slots;
  Object** args = pfunc + 1;
  int32_t i = 0;
  if (self) {
    // A bound method's self is argument 0; the method stays on the
    // caller's stack until the call returns.
    incref(self);
    slots[0] = self;
    i = 1;
    args--;
  }
  // The arguments' references move from the caller's stack into the
  // slots; the caller keeps only the callable there.
  for (; i < na; i++) slots[i] = args[i];
  for (; i < nfast; i++) slots[i] = nullptr;
  f->nfast = nfast;
  // The same built-ins as the caller's mean the caller's mode.
  f->f_restricted = (back && builtins == back->f_builtins) ? back->f_restricted
                                                           : (builtins != builtin_dict()) ? 1 : 0;
  the_current_frame = f;
  ++the_recursion_depth;
  return f;
}

// OBJECT_CALL: `pfunc` points at the callable's stack entry, followed by
// the arguments.  Returns the result (owned) or null; the caller pops.
[[gnu::noinline]] Object* do_call(Object** pfunc, int oparg) {
  int na = oparg & 255;
  int nk = (oparg >> 8) & 255;
  Object* func = *pfunc;
  Object** args = pfunc + 1;
  Ref<> hold;
  Ref<> owner;
  if (is_method(func)) {
    auto* m = static_cast<MethodObject*>(func);
    hold = newref(m->im_func);
    owner = newref(m->im_class);
    if (m->im_self) {
      // The self replaces the method in its entry and becomes argument 0.
      Object* self = m->im_self;
      incref(self);
      *pfunc = self;
      decref(func);
      args = pfunc;
      na++;
    } else {
      Object* first = na >= 1 ? args[0] : nullptr;
      if (!first || !is_instance(first) ||
          !is_subclass(static_cast<InstanceObject*>(first)->in_class, owner)) {
        error_set_text(TypeError,
                       "unbound method must be called with class instance 1st argument");
        return nullptr;
      }
    }
    func = hold;
  }
  if (is_function(func)) {
    auto* fn = static_cast<FunctionObject*>(func);
    if (nk == 0) {
      bool done = false;
      Object* r = quick_call(fn, args, na, owner.get(), &done);
      if (done) return r;
    }
    Object** defs = nullptr;
    int nd = 0;
    if (fn->func_defaults && is_tuple(fn->func_defaults)) {
      nd = tuple_len(fn->func_defaults);
      if (nd) defs = &tuple_item(fn->func_defaults, 0);
    }
    return eval_code2(fn->func_code, fn->func_globals, nullptr, args, na, args + na, nk, defs, nd,
                      owner)
        .release();
  }
  if (nk == 0 && na <= 1 && is_builtin(func)) {
    // An old-style native function given no argument or one gets it (or
    // null) directly, as call_object would pass it from the tuple.
    const MethodEntry* entry = builtin_entry(func);
    if (!(entry->flags & (ARGS_AS_TUPLE | ARGS_WITH_KEYWORDS))) {
      if (native_stack_exhausted()) return nullptr;
      Object* r =
          entry->function(static_cast<BuiltinObject*>(func)->self, na ? args[0] : nullptr)
              .release();
      if (!r && !error_current())
        error_set_text(SystemError, "NULL result without error in call_object");
      return r;
    }
  }
  Ref<> t = make_tuple(na);
  if (!t) return nullptr;
  for (int i = 0; i < na; i++) {
    incref(args[i]);
    tuple_item(t, i) = args[i];
  }
  Ref<> kw;
  if (nk > 0) {
    kw = make_dict();
    if (!kw) return nullptr;
    // Last pair first, as the values come off the stack.
    for (int i = nk - 1; i >= 0; i--) {
      Object* key = args[na + 2 * i];
      Object* value = args[na + 2 * i + 1];
      if (dict_set(kw, key, value) != 0) return nullptr;
    }
  }
  return call_object(func, t, kw).release();
}

// FINALLY_END with x popped (owned); `sp` is the stack pointer after that.
// Returns the new reason and sets *popped to the number of further entries
// it took off the stack; for a return `*retval` receives the value.  (The
// loop's stack pointer is passed by value so that it can stay in a
// register.)
[[gnu::noinline]] int do_finally_end(Object* x, Object** sp, int* popped, Object** retval) {
  *popped = 0;
  int why = UNWIND_NONE;
  if (is_int(x)) {
    int32_t r = int_value(x);
    decref(x);
    if (r < UNWIND_NONE || r > UNWIND_BREAK ||
        ((r == UNWIND_EXCEPTION || r == UNWIND_RERAISE) && !error_current())) {
      error_set_text(SystemError, "'finally' pops bad exception");
      return UNWIND_EXCEPTION;
    }
    why = r;
    if (why == UNWIND_RETURN) {
      *retval = *--sp;
      *popped = 1;
    }
    return why;
  }
  if (is_string(x) || is_class(x)) {
    Object* v = *--sp;
    Object* tb = *--sp;
    *popped = 2;
    Ref<> t = steal(tb);
    if (t.get() == None) t = nullptr;
    error_put_back(steal(x), steal(v), std::move(t));
    return UNWIND_RERAISE;
  }
  if (x == None) {
    decref(x);
    return UNWIND_NONE;
  }
  decref(x);
  error_set_text(SystemError, "'finally' pops bad exception");
  return UNWIND_EXCEPTION;
}

// Pushes the caught exception for a handler: traceback, value, type (type
// on top); an except block also publishes them in sys.
[[gnu::noinline]] Object** push_exception(Object** sp, bool except_block) {
  Ref<> type, value, tb;
  if (!error_current()) error_set_text(SystemError, "error return without exception set");
  error_take(&type, &value, &tb);
  if (!value) value = new_none();
  if (!tb) tb = new_none();
  if (except_block) {
    sys_set("exc_traceback", tb);
    sys_set("exc_value", value);
    sys_set("exc_type", type);
    if (error_current()) error_clear();
  }
  *sp++ = tb.release();
  *sp++ = value.release();
  *sp++ = type.release();
  return sp;
}

// Reports an exception raised in frame f: traceback entry unless asked not
// to, then the frame's trace function and the profile function.
[[gnu::noinline]] void report_exception(FrameObject* f, bool add_traceback) {
  if (!error_current()) error_set_text(SystemError, "error return without exception set");
  if (add_traceback) traceback_add_frame(f);
  if (f->f_trace) invoke_exception_hook(&f->f_trace, &f->f_trace, f);
  if (profile_function) invoke_exception_hook(&profile_function, nullptr, f);
}

[[gnu::noinline]] int do_line_trace(FrameObject* f) {
  return invoke_trace_hook(&f->f_trace, &f->f_trace, f, "line", nullptr);
}

[[gnu::noinline]] void unknown_opcode(FrameObject* f, int opcode) {
  std::fprintf(stderr, "XXX lineno: %d, opcode: %d\n", f->f_lineno, opcode);
  error_set_text(SystemError, "unknown opcode");
}

[[gnu::noinline]] Object* build_tuple(Object** sp, int n) {
  Ref<> t = make_tuple(n);
  if (!t) return nullptr;
  for (int i = 0; i < n; i++) tuple_item(t, i) = sp[i - n];
  return t.release();
}

[[gnu::noinline]] Object* build_list(Object** sp, int n) {
  Ref<> l = make_list(n);
  if (!l) return nullptr;
  for (int i = 0; i < n; i++) list_item(l, i) = sp[i - n];
  return l.release();
}

[[gnu::noinline]] Object* make_function_with_defaults(FrameObject* f, Object* code,
                                                      Object** sp, int n) {
  Ref<> fn = make_function(code, f->f_globals);
  if (!fn) return nullptr;
  if (n > 0) {
    Ref<> d = make_tuple(n);
    if (!d) return nullptr;
    for (int i = 0; i < n; i++) {
      incref(sp[i - n]);
      tuple_item(d, i) = sp[i - n];
    }
    if (set_function_defaults(fn, d) != 0) return nullptr;
  }
  return fn.release();
}

// A name beginning with two underscores: instances treat some of them
// specially, so the loop's attribute shortcuts leave them alone.
inline bool starts_two_underscores(Object* name) {
  const char* s = str_chars(name);
  return s[0] == '_' && s[1] == '_';
}

// Item i of a list or tuple (borrowed), a negative i counting from the
// end, as ITEM_LOAD finds it; null when `seq` is neither or i is out of
// range (the general subscript then decides).
inline Object* fast_item(Object* seq, int32_t i) {
  if (is_list(seq)) {
    int n = list_len(seq);
    if (i < 0) i += n;
    if (i >= 0 && i < n) return list_item(seq, i);
  } else if (is_tuple(seq)) {
    int n = tuple_len(seq);
    if (i < 0) i += n;
    if (i >= 0 && i < n) return tuple_item(seq, i);
  }
  return nullptr;
}

// Both operands floats, or one a float and the other an int: their values.
inline bool float_pair(Object* v, Object* w, double* a, double* b) {
  TypeObject* tv = v->type;
  TypeObject* tw = w->type;
  if (tv == &FloatType) {
    *a = float_value(v);
    if (tw == &FloatType)
      *b = float_value(w);
    else if (tw == &IntType)
      *b = double(int_value(w));
    else
      return false;
    return true;
  }
  if (tv == &IntType && tw == &FloatType) {
    *a = double(int_value(v));
    *b = float_value(w);
    return true;
  }
  return false;
}

// An int result may be stored into the left operand itself when the value
// stack holds the only reference to it (nobody can observe the change) and
// the result is not one of the shared small ints, whose identity programs
// can see.
inline bool reusable_int(Object* v, int64_t r) {
  return v->refcount == 1 && (r < -1 || r > 99);
}

// `a op b` (op INFIX_ADD, _SUB or _MUL) for the fused arithmetic runs:
// the new result, or null (no error set) when the operands are not two
// ints with an int result or two numbers one of which is a float; the
// instructions then run one by one.  The int bounds are the int type's.
inline Object* fused_arith(Object* a, Object* b, int op) {
  if (is_int(a) && is_int(b)) {
    int64_t x = int_value(a), y = int_value(b), r;
    if (op == INFIX_MUL) {
      r = x * y;
      if (r > INT32_MAX || r < -int64_t(INT32_MAX)) return nullptr;
    } else {
      r = op == INFIX_ADD ? x + y : x - y;
      if (r > INT32_MAX || r < INT32_MIN) return nullptr;
    }
    Object* o = new_int_inline(int32_t(r));
    if (!o) error_clear();  // the one-by-one road reports it
    return o;
  }
  double x, y;
  if (!float_pair(a, b, &x, &y)) return nullptr;
  Object* o = new_float_inline(op == INFIX_ADD ? x + y : op == INFIX_SUB ? x - y : x * y);
  if (!o) error_clear();
  return o;
}

}  // namespace

// ---------------------------------------------------------------------------
// The loop.

Ref<> eval_code2(Object* code, Object* globals, Object* locals, Object** args, int argcount,
                 Object** kws, int kwcount, Object** defs, int defcount, Object* owner) {
  FrameObject* f =
      enter_frame(code, globals, locals, args, argcount, kws, kwcount, defs, defcount, owner);
  if (!f) return nullptr;
  return steal(run_frame(f));
}

namespace {

// Runs the instructions of a frame that is current and counted in the
// recursion depth, then leaves it (leave_frame).  The result (owned) or null.
#if QUELM_COMPUTED_GOTO && defined(__GNUC__) && !defined(__clang__)
// Keeps one dispatch jump per handler (GCC would merge the copies), and
// short loops over frame slots as loops rather than memset calls.
__attribute__((optimize("no-crossjumping", "no-gcse", "no-tree-loop-distribute-patterns")))
#endif
Object* run_frame(FrameObject* f) {
  const uint8_t* first_instr;
  Object** fast;
  Object** consts;
  Object** names;
  uint32_t* hints;
  Object** stack_base;
  Object** stack_limit;
  // Frames entered by OBJECT_CALL in this invocation and not yet left; each
  // one's f_back waits in this loop too.
  int inline_depth = 0;
#define LOAD_FRAME_STATE()                                                             \
  do {                                                                                 \
    ExecCache* cache = static_cast<ExecCache*>(f->f_code->co_exec_cache);              \
    first_instr = cache->code;                                                         \
    fast = f->fast_slots;                                                              \
    consts = cache->consts;                                                            \
    names = cache->names;                                                              \
    hints = cache->hints;                                                              \
    stack_base = f->value_stack;                                                       \
    stack_limit = stack_base + f->stack_capacity - 3;                                  \
  } while (0)
  LOAD_FRAME_STATE();
  const uint8_t* next_instr = first_instr;
  Object** sp = stack_base;
  int opcode = 0;
  int oparg = 0;
  int why = UNWIND_NONE;
  Object* retval = nullptr;
  Object* x;
  Object* v;
  Object* w;

#define PUSH(o) (*sp++ = (o))
#define POP() (*--sp)
#define TOP() (sp[-1])
#define SECOND() (sp[-2])
#define THIRD() (sp[-3])
#define STACK_DEPTH() int(sp - stack_base)
#define INSTR_OFFSET() int(next_instr - first_instr)
#define GETARG()                                  \
  do {                                            \
    oparg = next_instr[0] | (next_instr[1] << 8); \
    next_instr += 2;                              \
  } while (0)
// Jump targets were checked when the executable copy was made.
#define JUMP_TO(off) (next_instr = first_instr + (off))
// Every handler that can leave more values on the stack than it found
// starts with this: three free entries, else the stack grows and the
// handler starts again.  Handlers that only pop or replace values need no
// check, so the dispatch itself never looks at the stack.
#define STACK_ROOM()                 \
  do {                               \
    if (sp > stack_limit) [[unlikely]] \
      goto grow_stack;               \
  } while (0)

#if QUELM_COMPUTED_GOTO
  // The jump table, built once from opcodes.def; undefined numbers go to
  // op_unknown.
  static void* table[256];
  static bool table_ready = false;
  if (!table_ready) [[unlikely]] {
    for (auto& e : table) e = &&op_unknown;
#define OPCODE(num, name, has_arg, stack, meaning) table[num] = &&op_##name;
#include "compiler/opcodes.def"
    table[BAD_INSTRUCTION] = &&op_bad_instruction;
    table[LOCAL_STEP] = &&op_local_step;
    table[LOCAL_PAIR] = &&op_local_pair;
    table[LOCAL_CONST] = &&op_local_const;
    table[COMPARE_JUMP] = &&op_compare_jump;
    table[LOCAL_CONST_ITEM] = &&op_local_const_item;
    table[LOCAL_PAIR_ITEM] = &&op_local_pair_item;
    table[LINE_PAIR] = &&op_line_pair;
    table[STORE_LINE] = &&op_store_line;
    table[JUMP_LINE] = &&op_jump_line;
    table[PAIR_TEST] = &&op_pair_test;
    table[CONST_TEST] = &&op_const_test;
    table[FOR_STORE] = &&op_for_store;
    table[LOCAL_PAIR_STORE] = &&op_local_pair_store;
    table[LOCAL_CONST_STORE] = &&op_local_const_store;
    table[STORE_JUMP_LINE] = &&op_store_jump_line;
    table[PAIR_ARITH] = &&op_pair_arith;
    table[CONST_ARITH] = &&op_const_arith;
    table_ready = true;
  }
#define TARGET(name) op_##name:
#define DISPATCH()                                  \
  do {                                              \
    if (--ticker < 0) [[unlikely]]                  \
      goto periodic;                                \
    opcode = *next_instr++;                         \
    goto* table[opcode];                            \
  } while (0)
#define NEXT_OPCODE() goto* table[opcode]
  goto fetch;
#else
#define TARGET(name) case name:
#define DISPATCH() goto fetch
#define NEXT_OPCODE() goto dispatch_switch
#endif

fetch:
  if (--ticker < 0) [[unlikely]]
    goto periodic;
  opcode = *next_instr++;
#if QUELM_COMPUTED_GOTO
  goto* table[opcode];
#else
dispatch_switch:
  switch (opcode) {
#endif

  TARGET(STACK_DROP) {
    x = POP();
    release_ref(x);
    DISPATCH();
  }
  TARGET(STACK_SWAP) {
    x = TOP();
    TOP() = SECOND();
    SECOND() = x;
    DISPATCH();
  }
  TARGET(STACK_ROT3) {
    // x y z -> z x y
    x = TOP();
    TOP() = SECOND();
    SECOND() = THIRD();
    THIRD() = x;
    DISPATCH();
  }
  TARGET(STACK_DUP) {
    STACK_ROOM();
    x = TOP();
    incref(x);
    PUSH(x);
    DISPATCH();
  }

// A unary operator on the top of the stack, replaced by its result.
#define UNARY_OP(fn)   \
  v = TOP();           \
  x = fn(v).release(); \
  if (!x) goto error;  \
  release_ref(v);      \
  TOP() = x;           \
  DISPATCH();

  TARGET(PREFIX_PLUS) { UNARY_OP(value_plus) }
  TARGET(PREFIX_MINUS) { UNARY_OP(value_negate) }
  TARGET(PREFIX_NOT) { UNARY_OP(value_not) }
  TARGET(PREFIX_REPR) { UNARY_OP(to_repr) }
  TARGET(PREFIX_INVERT) { UNARY_OP(value_invert) }

// Two ints go straight to the int type's slot (what the general operator
// would reach after its instance, sequence and coercion tests).
#define BINARY_OP(fn, slot)                                   \
  w = TOP();                                                  \
  v = SECOND();                                               \
  if (is_int(v) && is_int(w) && IntType.number->slot)         \
    x = IntType.number->slot(v, w).release();                 \
  else                                                        \
    x = fn(v, w).release();                                   \
  if (!x) goto error;                                         \
  release_ref(v);                                                  \
  release_ref(w);                                                  \
  --sp;                                                       \
  TOP() = x;                                                  \
  DISPATCH();

  TARGET(INFIX_POW) {
    w = TOP();
    v = SECOND();
    if (is_int(v) && is_int(w) && IntType.number->nb_power)
      x = IntType.number->nb_power(v, w, None).release();
    else
      x = value_power(v, w).release();
    if (!x) goto error;
    release_ref(v);
    release_ref(w);
    --sp;
    TOP() = x;
    DISPATCH();
  }
// Floats, or a float and an int (which coercion would turn into the float
// of its value): the operation `expr` of the doubles a and b when `cond`
// holds, done as the float type's slot would, with the result stored into
// an operand float that only the stack holds.  Otherwise nothing happens.
#define FLOAT_FAST(cond, expr)                                  \
  {                                                             \
    double a, b;                                                \
    if (float_pair(SECOND(), TOP(), &a, &b) && (cond)) {        \
      double r = (expr);                                        \
      w = TOP();                                                \
      v = SECOND();                                             \
      if (is_float(v) && v->refcount == 1) {                    \
        static_cast<FloatObject*>(v)->value = r;                \
        release_ref(w);                                         \
        --sp;                                                   \
        DISPATCH();                                             \
      }                                                         \
      if (is_float(w) && w->refcount == 1) {                    \
        static_cast<FloatObject*>(w)->value = r;                \
        release_ref(v);                                         \
        --sp;                                                   \
        TOP() = w;                                              \
        DISPATCH();                                             \
      }                                                         \
      x = new_float_inline(r);                                  \
      if (!x) goto error;                                       \
      release_ref(v);                                           \
      release_ref(w);                                           \
      --sp;                                                     \
      TOP() = x;                                                \
      DISPATCH();                                               \
    }                                                           \
  }

// Two ints whose result `r` the statement `compute` finds in range (setting
// ok) get it without a call: stored into an operand the stack alone holds,
// else in a new int.  Everything else (overflow, division by zero) goes to
// the int type's slot, which raises the error.
#define INT_BINARY_OP(fn, slot, ...)                          \
  w = TOP();                                                 \
  v = SECOND();                                              \
  if (is_int(v) && is_int(w)) {                              \
    int64_t a = int_value(v), b = int_value(w), r = 0;       \
    bool ok = false;                                         \
    __VA_ARGS__;                                             \
    if (ok) {                                                \
      if (reusable_int(v, r)) {                              \
        static_cast<IntObject*>(v)->value = int32_t(r);      \
        release_ref(w);                                      \
        --sp;                                                \
        DISPATCH();                                          \
      }                                                      \
      x = new_int_inline(int32_t(r));                        \
    } else {                                                 \
      x = IntType.number->slot(v, w).release();              \
    }                                                        \
  } else {                                                   \
    x = fn(v, w).release();                                  \
  }                                                          \
  if (!x) goto error;                                        \
  release_ref(v);                                            \
  release_ref(w);                                            \
  --sp;                                                      \
  TOP() = x;                                                 \
  DISPATCH();

  TARGET(INFIX_MUL) {
    FLOAT_FAST(true, a * b)
    INT_BINARY_OP(value_multiply, nb_multiply, {
      r = a * b;
      ok = r <= INT32_MAX && r >= -int64_t(INT32_MAX);
    })
  }
  TARGET(INFIX_DIV) {
    FLOAT_FAST(b != 0.0, a / b)
    INT_BINARY_OP(value_divide, nb_divide, {
      if (b != 0) {
        int64_t q = a / b, m = a % b;
        if (m != 0 && ((m < 0) != (b < 0))) q -= 1;
        r = q;
        ok = q <= INT32_MAX && q >= INT32_MIN;
      }
    })
  }
  TARGET(INFIX_MOD) {
    INT_BINARY_OP(value_remainder, nb_remainder, {
      if (b != 0) {
        int64_t m = a % b;
        if (m != 0 && ((m < 0) != (b < 0))) m += b;
        r = m;
        ok = true;
      }
    })
  }
// Addition and subtraction (`op`): two ints with an in-range result reuse
// an operand that only the stack holds (it becomes the result) or get a new
// int; floats go through FLOAT_FAST; the rest to the general operator `fn`.
#define INT_ADDITIVE_OP(op, fn)                                \
  w = TOP();                                                   \
  v = SECOND();                                                \
  x = nullptr;                                                 \
  if (is_int(v) && is_int(w)) {                                \
    int64_t r = int64_t(int_value(v)) op int_value(w);         \
    if (r >= INT32_MIN && r <= INT32_MAX) {                    \
      if (reusable_int(v, r)) {                                \
        static_cast<IntObject*>(v)->value = int32_t(r);        \
        release_ref(w);                                        \
        --sp;                                                  \
        DISPATCH();                                            \
      }                                                        \
      if (reusable_int(w, r)) {                                \
        static_cast<IntObject*>(w)->value = int32_t(r);        \
        release_ref(v);                                        \
        --sp;                                                  \
        TOP() = w;                                             \
        DISPATCH();                                            \
      }                                                        \
      x = new_int_inline(int32_t(r));                          \
      if (!x) goto error;                                      \
    }                                                          \
  }                                                            \
  if (!x) {                                                    \
    FLOAT_FAST(true, a op b)                                   \
    x = fn(v, w).release();                                    \
    if (!x) goto error;                                        \
  }                                                            \
  release_ref(v);                                              \
  release_ref(w);                                              \
  --sp;                                                        \
  TOP() = x;                                                   \
  DISPATCH();

  TARGET(INFIX_ADD) { INT_ADDITIVE_OP(+, value_add) }
  TARGET(INFIX_SUB) { INT_ADDITIVE_OP(-, value_subtract) }
  TARGET(INFIX_LSHIFT) { BINARY_OP(value_lshift, nb_lshift) }
  TARGET(INFIX_RSHIFT) { BINARY_OP(value_rshift, nb_rshift) }
  TARGET(INFIX_AND) { INT_BINARY_OP(value_and, nb_and, { r = a & b; ok = true; }) }
  TARGET(INFIX_XOR) { INT_BINARY_OP(value_xor, nb_xor, { r = a ^ b; ok = true; }) }
  TARGET(INFIX_OR) { INT_BINARY_OP(value_or, nb_or, { r = a | b; ok = true; }) }

  TARGET(ITEM_LOAD) {
    w = TOP();
    v = SECOND();
    x = nullptr;
    if (is_int(w)) {
      int32_t i = int_value(w);
      if (is_list(v)) {
        int n = list_len(v);
        if (i < 0) i += n;
        if (i >= 0 && i < n) {
          x = list_item(v, i);
          incref(x);
        }
      } else if (is_tuple(v)) {
        int n = tuple_len(v);
        if (i < 0) i += n;
        if (i >= 0 && i < n) {
          x = tuple_item(v, i);
          incref(x);
        }
      }
    }
    if (!x) {
      x = subscript_get(v, w).release();
      if (!x) goto error;
    }
    release_ref(v);
    release_ref(w);
    --sp;
    TOP() = x;
    DISPATCH();
  }

  TARGET(SLICE_LOAD)
  TARGET(SLICE_LOAD_LO)
  TARGET(SLICE_LOAD_HI)
  TARGET(SLICE_LOAD_LOHI) {
    int variant = opcode - SLICE_LOAD;
    Object* hi = (variant & 2) ? sp[-1] : nullptr;
    Object* lo = (variant & 1) ? sp[-1 - ((variant & 2) ? 1 : 0)] : nullptr;
    int popped = ((variant & 1) ? 1 : 0) + ((variant & 2) ? 1 : 0);
    Object* o = sp[-1 - popped];
    x = slice_get(o, lo, hi).release();
    if (!x) goto error;
    xrelease_ref(hi);
    xrelease_ref(lo);
    release_ref(o);
    sp -= popped;
    TOP() = x;
    DISPATCH();
  }
  TARGET(SLICE_STORE)
  TARGET(SLICE_STORE_LO)
  TARGET(SLICE_STORE_HI)
  TARGET(SLICE_STORE_LOHI) {
    int variant = opcode - SLICE_STORE;
    int popped = ((variant & 1) ? 1 : 0) + ((variant & 2) ? 1 : 0);
    Object* hi = (variant & 2) ? sp[-1] : nullptr;
    Object* lo = (variant & 1) ? sp[-popped] : nullptr;
    Object* o = sp[-1 - popped];
    Object* value = sp[-2 - popped];
    if (slice_set(o, lo, hi, value) != 0) goto error;
    xrelease_ref(hi);
    xrelease_ref(lo);
    release_ref(o);
    release_ref(value);
    sp -= popped + 2;
    DISPATCH();
  }
  TARGET(SLICE_DEL)
  TARGET(SLICE_DEL_LO)
  TARGET(SLICE_DEL_HI)
  TARGET(SLICE_DEL_LOHI) {
    int variant = opcode - SLICE_DEL;
    int popped = ((variant & 1) ? 1 : 0) + ((variant & 2) ? 1 : 0);
    Object* hi = (variant & 2) ? sp[-1] : nullptr;
    Object* lo = (variant & 1) ? sp[-popped] : nullptr;
    Object* o = sp[-1 - popped];
    if (slice_set(o, lo, hi, nullptr) != 0) goto error;
    xrelease_ref(hi);
    xrelease_ref(lo);
    release_ref(o);
    sp -= popped + 1;
    DISPATCH();
  }

  TARGET(ITEM_STORE) {
    w = TOP();         // key
    v = SECOND();      // object
    x = THIRD();       // value
    if (is_list(v) && is_int(w)) {
      int32_t i = int_value(w);
      int n = list_len(v);
      if (i < 0) i += n;
      if (i >= 0 && i < n) {
        Object* old = list_item(v, i);
        list_item(v, i) = x;  // the stack's reference moves into the list
        release_ref(v);
        release_ref(w);
        sp -= 3;
        release_ref(old);
        DISPATCH();
      }
    }
    if (subscript_set(v, w, x) != 0) goto error;
    release_ref(w);
    release_ref(v);
    release_ref(x);
    sp -= 3;
    DISPATCH();
  }
  TARGET(ITEM_DEL) {
    w = TOP();
    v = SECOND();
    if (subscript_set(v, w, nullptr) != 0) goto error;
    release_ref(w);
    release_ref(v);
    sp -= 2;
    DISPATCH();
  }

  TARGET(ECHO_VALUE) {
    x = TOP();
    if (do_echo(f, x) != 0) goto error;
    --sp;
    release_ref(x);
    DISPATCH();
  }
  TARGET(PRINT_ONE) {
    x = TOP();
    if (do_print_item(x) != 0) goto error;
    --sp;
    release_ref(x);
    DISPATCH();
  }
  TARGET(PRINT_EOL) {
    if (do_print_newline() != 0) goto error;
    DISPATCH();
  }
  TARGET(LOOP_BREAK) {
    why = UNWIND_BREAK;
    goto unwind;
  }
  TARGET(PUSH_LOCALS) {
    STACK_ROOM();
    x = f->f_locals;
    if (!x) {
      no_locals();
      goto error;
    }
    incref(x);
    PUSH(x);
    DISPATCH();
  }
  TARGET(RETURN_TOP) {
    retval = POP();
    why = UNWIND_RETURN;
    goto unwind;
  }
  TARGET(EXEC_CODE) {
    Object* l = TOP();
    Object* g = SECOND();
    Object* c = THIRD();
    if (run_exec_statement(c, g, l) != 0) goto error;
    sp -= 3;
    release_ref(l);
    release_ref(g);
    release_ref(c);
    DISPATCH();
  }
  TARGET(BLOCK_POP) {
    BlockEntry b = frame_pop_block(f);
    while (STACK_DEPTH() > b.level) {
      x = POP();
      xrelease_ref(x);
    }
    DISPATCH();
  }
  TARGET(FINALLY_END) {
    x = POP();
    {
      int popped;
      Object* r = nullptr;
      why = do_finally_end(x, sp, &popped, &r);
      sp -= popped;
      if (r) retval = r;
    }
    if (why == UNWIND_NONE) DISPATCH();
    if (why == UNWIND_EXCEPTION) goto error;
    goto unwind;
  }
  TARGET(CLASS_MAKE) {
    Object* methods = TOP();
    Object* bases = SECOND();
    Object* name = THIRD();
    x = build_class(methods, bases, name).release();
    if (!x) goto error;
    release_ref(methods);
    release_ref(bases);
    release_ref(name);
    sp -= 2;
    TOP() = x;
    DISPATCH();
  }

  TARGET(NAME_STORE) {
    GETARG();
    if (!f->f_locals) {
      no_locals();
      goto error;
    }
    v = TOP();
    if (dict_set(f->f_locals, names[oparg], v) != 0) goto error;
    --sp;
    release_ref(v);
    DISPATCH();
  }
  TARGET(NAME_DEL) {
    GETARG();
    if (!f->f_locals) {
      no_locals();
      goto error;
    }
    if (delete_name(f->f_locals, names[oparg]) != 0) goto error;
    DISPATCH();
  }
// Replaces the sequence on top of the stack by its `oparg` items, the first
// on top; a sequence of another type (`is_kind`) or length is an error
// ("unpack non-<kind>", "unpack <kind> of wrong size").
#define SEQUENCE_UNPACK(is_kind, kind_len, kind_item, kind)      \
  GETARG();                                                      \
  v = TOP();                                                     \
  if (!is_kind(v)) {                                             \
    error_set_text(TypeError, "unpack non-" kind);               \
    goto error;                                                  \
  }                                                              \
  if (kind_len(v) != oparg) {                                    \
    error_set_text(ValueError, "unpack " kind " of wrong size"); \
    goto error;                                                  \
  }                                                              \
  --sp;                                                          \
  if (f->stack_capacity - STACK_DEPTH() < oparg) {               \
    int depth = STACK_DEPTH();                                   \
    Object** p = grow_value_stack(f, depth, oparg);              \
    if (!p) {                                                    \
      ++sp;                                                      \
      why = UNWIND_EXCEPTION;                                    \
      goto exit_loop;                                            \
    }                                                            \
    stack_base = f->value_stack;                                 \
    sp = p;                                                      \
    stack_limit = stack_base + f->stack_capacity - 3;            \
  }                                                              \
  for (int i = oparg - 1; i >= 0; i--) {                         \
    x = kind_item(v, i);                                         \
    incref(x);                                                   \
    PUSH(x);                                                     \
  }                                                              \
  release_ref(v);                                                \
  DISPATCH();

  TARGET(TUPLE_UNPACK) { SEQUENCE_UNPACK(is_tuple, tuple_len, tuple_item, "tuple") }
  TARGET(LIST_UNPACK) { SEQUENCE_UNPACK(is_list, list_len, list_item, "list") }
  TARGET(ATTR_STORE) {
    GETARG();
    w = TOP();     // object
    v = SECOND();  // value
    if (w->type == &InstanceType && !starts_two_underscores(names[oparg]) &&
        !static_cast<InstanceObject*>(w)->in_class->setattr_hook &&
        static_cast<InstanceObject*>(w)->dict && is_dict(static_cast<InstanceObject*>(w)->dict)) {
      // The instance's own dictionary takes the value.  A key already there
      // gets it in place, as the dictionary's store would when no growth
      // is due.
      auto* d = static_cast<DictObject*>(static_cast<InstanceObject*>(w)->dict);
      uint32_t hint = hints[3 * oparg];
      if (hint < uint32_t(d->size) && d->table[hint].key == names[oparg] &&
          int64_t(d->fill) * 3 < int64_t(d->size) * 2) {
        Object* old = d->table[hint].value;
        d->table[hint].value = v;  // the stack's reference moves into the dictionary
        sp -= 2;
        release_ref(old);
        release_ref(w);
        DISPATCH();
      }
      if (dict_set(d, names[oparg], v) != 0) goto error;
      sp -= 2;
      release_ref(w);
      release_ref(v);
      DISPATCH();
    }
    if (set_attribute_obj(w, names[oparg], v) != 0) goto error;
    sp -= 2;
    release_ref(w);
    release_ref(v);
    DISPATCH();
  }
  TARGET(ATTR_DEL) {
    GETARG();
    w = TOP();
    if (set_attribute_obj(w, names[oparg], nullptr) != 0) goto error;
    --sp;
    release_ref(w);
    DISPATCH();
  }
  TARGET(GLOBAL_STORE) {
    GETARG();
    v = TOP();
    if (dict_set(f->f_globals, names[oparg], v) != 0) goto error;
    --sp;
    release_ref(v);
    DISPATCH();
  }
  TARGET(GLOBAL_DEL) {
    GETARG();
    if (delete_name(f->f_globals, names[oparg]) != 0) goto error;
    DISPATCH();
  }
  TARGET(CONST_LOAD) {
    STACK_ROOM();
    GETARG();
    x = consts[oparg];
    incref(x);
    PUSH(x);
    DISPATCH();
  }
  TARGET(NAME_LOAD) {
    STACK_ROOM();
    GETARG();
    if (!f->f_locals) {
      no_locals();
      goto error;
    }
    x = dict_hint_get(f->f_locals, names[oparg], hints[3 * oparg]);
    if (!x) {
      x = load_name_hinted(f->f_locals, f->f_globals, f->f_builtins, names[oparg],
                           hints + 3 * oparg);
      if (!x) goto error;
    }
    incref(x);
    PUSH(x);
    DISPATCH();
  }
// A tuple or list (`build`) of the top `oparg` stack entries, which it takes.
#define SEQUENCE_BUILD(build)      \
  GETARG();                        \
  if (oparg > STACK_DEPTH()) {     \
    bad_index();                   \
    goto error;                    \
  }                                \
  x = build(sp, oparg);            \
  if (!x) goto error;              \
  sp -= oparg;                     \
  PUSH(x);                         \
  DISPATCH();

  TARGET(TUPLE_BUILD) { SEQUENCE_BUILD(build_tuple) }
  TARGET(LIST_BUILD) { SEQUENCE_BUILD(build_list) }
  TARGET(DICT_NEW) {
    STACK_ROOM();
    GETARG();
    x = make_dict().release();
    if (!x) goto error;
    PUSH(x);
    DISPATCH();
  }
  TARGET(ATTR_LOAD) {
    GETARG();
    v = TOP();
    if (v->type == &InstanceType && !starts_two_underscores(names[oparg]) &&
        static_cast<InstanceObject*>(v)->dict && is_dict(static_cast<InstanceObject*>(v)->dict) &&
        is_dict(static_cast<InstanceObject*>(v)->in_class->dict)) {
      // What the instance's attribute read finds first: its own dictionary,
      // then a function in its class's own dictionary (bound to it).
      // Anything else takes the general road.
      auto* inst = static_cast<InstanceObject*>(v);
      w = names[oparg];
      x = dict_hint_get(inst->dict, w, hints[3 * oparg]);
      if (!x) x = dict_hint_lookup(inst->dict, w, &hints[3 * oparg]);
      if (x) {
        incref(x);
        release_ref(v);
        TOP() = x;
        DISPATCH();
      }
      if (!error_current()) {
        Object* cd = inst->in_class->dict;
        Object* y = dict_hint_get(cd, w, hints[3 * oparg + 2]);
        if (!y) y = dict_hint_lookup(cd, w, &hints[3 * oparg + 2]);
        if (y && is_function(y)) {
          x = new_method(y, v, inst->in_class).release();
          if (!x) goto error;
          release_ref(v);
          TOP() = x;
          DISPATCH();
        }
        if (error_current()) goto error;
      }
    }
    x = get_attribute_obj(v, names[oparg]).release();
    if (!x) goto error;
    release_ref(v);
    TOP() = x;
    DISPATCH();
  }
  TARGET(COMPARE) {
    GETARG();
  compare_arg:
    w = TOP();
    v = SECOND();
    if (is_int(v) && is_int(w) && oparg <= CMP_GE) {
      int32_t a = int_value(v), b = int_value(w);
      bool r;
      switch (oparg) {
        case CMP_LT: r = a < b; break;
        case CMP_LE: r = a <= b; break;
        case CMP_EQ: r = a == b; break;
        case CMP_NE: r = a != b; break;
        case CMP_GT: r = a > b; break;
        default: r = a >= b; break;
      }
      x = new_int_inline(r ? 1 : 0);
    } else if (double a, b; oparg <= CMP_GE && float_pair(v, w, &a, &b)) {
      // The float type's three-way comparison (unordered values compare
      // equal), as compare_objects would reach it.
      int c = a < b ? -1 : (a > b ? 1 : 0);
      bool r;
      switch (oparg) {
        case CMP_LT: r = c < 0; break;
        case CMP_LE: r = c <= 0; break;
        case CMP_EQ: r = c == 0; break;
        case CMP_NE: r = c != 0; break;
        case CMP_GT: r = c > 0; break;
        default: r = c >= 0; break;
      }
      x = new_int_inline(r ? 1 : 0);
    } else {
      x = compare_by_code(oparg, v, w).release();
    }
    if (!x) goto error;
    release_ref(v);
    release_ref(w);
    --sp;
    TOP() = x;
    DISPATCH();
  }
  TARGET(MODULE_IMPORT) {
    STACK_ROOM();
    GETARG();
    x = do_import(f, names[oparg], INSTR_OFFSET());
    if (!x) goto error;
    PUSH(x);
    DISPATCH();
  }
  TARGET(FROM_IMPORT) {
    GETARG();
    if (do_from_import(f, TOP(), names[oparg]) != 0) goto error;
    DISPATCH();
  }
  TARGET(JUMP_REL) {
    GETARG();
    JUMP_TO(INSTR_OFFSET() + oparg);
    DISPATCH();
  }
  TARGET(JUMP_REL_IF_FALSE) {
    GETARG();
    v = TOP();
    int t;
    if (v == None)
      t = 0;
    else if (is_int(v))
      t = int_value(v) != 0;
    else
      t = is_true(v);
    if (t < 0) goto error;
    if (t == 0) JUMP_TO(INSTR_OFFSET() + oparg);
    DISPATCH();
  }
  TARGET(JUMP_REL_IF_TRUE) {
    GETARG();
    v = TOP();
    int t;
    if (v == None)
      t = 0;
    else if (is_int(v))
      t = int_value(v) != 0;
    else
      t = is_true(v);
    if (t < 0) goto error;
    if (t > 0) JUMP_TO(INSTR_OFFSET() + oparg);
    DISPATCH();
  }
  TARGET(JUMP_ABS) {
    GETARG();
    JUMP_TO(oparg);
    DISPATCH();
  }
  TARGET(FOR_STEP) {
    STACK_ROOM();
    GETARG();
  for_step_arg:
    w = TOP();     // index
    v = SECOND();  // sequence
    if (!is_int(w)) {
      bad_index();
      goto error;
    }
    int32_t i = int_value(w);
    if (is_list(v)) {
      if (i >= 0 && i < list_len(v)) {
        x = list_item(v, i);
        incref(x);
      } else {
        x = nullptr;
      }
    } else {
      x = loop_item(v, w).release();
      if (!x && error_current()) goto error;
    }
    if (x) {
      Object* next = new_int_inline(int32_t(uint32_t(i) + 1u));
      if (!next) {
        release_ref(x);
        goto error;
      }
      release_ref(w);
      TOP() = next;
      PUSH(x);
    } else {
      sp -= 2;
      release_ref(w);
      release_ref(v);
      JUMP_TO(INSTR_OFFSET() + oparg);
    }
    DISPATCH();
  }
  TARGET(GLOBAL_LOAD) {
    STACK_ROOM();
    GETARG();
    x = dict_hint_get(f->f_globals, names[oparg], hints[3 * oparg + 1]);
    if (!x) {
      x = load_name_hinted(nullptr, f->f_globals, f->f_builtins, names[oparg],
                           hints + 3 * oparg);
      if (!x) goto error;
    }
    incref(x);
    PUSH(x);
    DISPATCH();
  }
  TARGET(BLOCK_LOOP)
  TARGET(BLOCK_EXCEPT)
  TARGET(BLOCK_FINALLY) {
    STACK_ROOM();  // an unwind to this block pushes up to three values
    GETARG();
    frame_push_block(f, opcode, INSTR_OFFSET() + oparg, STACK_DEPTH());
    DISPATCH();
  }
  TARGET(LOCAL_LOAD) {
    STACK_ROOM();
    GETARG();
  local_load_arg:
    x = fast[oparg];
    if (!x) [[unlikely]] {
      raise_name_error(oparg < tuple_len(f->f_code->co_varnames)
                           ? tuple_item(f->f_code->co_varnames, oparg)
                           : None);
      goto error;
    }
    incref(x);
    PUSH(x);
    DISPATCH();
  }
  TARGET(LOCAL_STORE) {
    GETARG();
    v = POP();
    x = fast[oparg];
    fast[oparg] = v;
    xrelease_ref(x);
    DISPATCH();
  }
  TARGET(LOCAL_DEL) {
    GETARG();
    x = fast[oparg];
    fast[oparg] = nullptr;
    xrelease_ref(x);
    DISPATCH();
  }
  TARGET(LINE_NUMBER) {
    GETARG();
  line_number_arg:
    f->f_lineno = oparg;
    if (f->f_trace) [[unlikely]] {
      f->f_lasti = INSTR_OFFSET();
      if (do_line_trace(f) != 0) {
        // The hook has added this frame's traceback entry already.
        why = UNWIND_EXCEPTION;
        report_exception(f, false);
        goto unwind;
      }
    }
    DISPATCH();
  }
  TARGET(RAISE_VARARGS) {
    GETARG();
    Object* tb = nullptr;
    v = nullptr;
    w = nullptr;
    if (oparg < 1 || oparg > 3 || oparg > STACK_DEPTH()) {
      error_set_text(SystemError, "bad RAISE_VARARGS oparg");
      goto error;
    }
    if (oparg == 3) tb = POP();
    if (oparg >= 2) v = POP();
    w = POP();
    why = do_raise(w, v, tb);
    if (why == UNWIND_RERAISE) goto unwind;
    goto error;
  }
  TARGET(OBJECT_CALL) {
    GETARG();
    int n = (oparg & 255) + 2 * ((oparg >> 8) & 255);
    if (n + 1 > STACK_DEPTH()) {
      bad_index();
      goto error;
    }
    f->f_lasti = INSTR_OFFSET() - 3;
    Object** pfunc = sp - n - 1;
    if (oparg < 256) {
      FrameObject* callee = enter_inline_call(pfunc, oparg);
      if (callee) {
        // The callable stays on the caller's stack until the callee returns.
        f->call_base = int32_t(pfunc - stack_base);
        ++inline_depth;
        f = callee;
        LOAD_FRAME_STATE();
        next_instr = first_instr;
        sp = stack_base;
        if (next_instr[0] == LINE_PAIR) {
          // A body's two opening line numbers, done here: the new frame
          // has no trace function.
          f->f_lineno = next_instr[4] | (next_instr[5] << 8);
          next_instr += 6;
          ticker -= 2;
        }
        DISPATCH();
      }
    }
    x = do_call(pfunc, oparg);
    // The callee may have grown nothing of ours, but pop what we pushed.
    while (sp > pfunc) {
      v = POP();
      release_ref(v);
    }
    if (!x) goto error;
    PUSH(x);
    DISPATCH();
  }
  TARGET(FUNCTION_MAKE) {
    GETARG();
    if (oparg + 1 > STACK_DEPTH()) {
      bad_index();
      goto error;
    }
    v = TOP();  // the code
    x = make_function_with_defaults(f, v, sp - 1, oparg);
    if (!x) goto error;
    release_ref(v);
    --sp;
    for (int i = 0; i < oparg; i++) {
      w = POP();
      release_ref(w);
    }
    PUSH(x);
    DISPATCH();
  }
  TARGET(SLICE_BUILD) {
    GETARG();
    Object* step = nullptr;
    int k = oparg == 3 ? 3 : 2;
    if (k > STACK_DEPTH()) {
      bad_index();
      goto error;
    }
    if (k == 3) step = sp[-1];
    Object* stop = sp[-k + 1];
    Object* start = sp[-k];
    x = make_slice(start, stop, step).release();
    if (!x) goto error;
    xrelease_ref(step);
    release_ref(stop);
    release_ref(start);
    sp -= k;
    PUSH(x);
    DISPATCH();
  }

#if QUELM_COMPUTED_GOTO
op_bad_instruction:
#else
  case BAD_INSTRUCTION:
#endif
  {
    GETARG();
    // Either a genuine unknown byte or a replaced instruction.
    int original = uint8_t(str_chars(f->f_code->co_code)[INSTR_OFFSET() - 3]);
    if (!is_valid_opcode(original))
      unknown_opcode(f, original);
    else
      bad_index();
    goto error;
  }
#if QUELM_COMPUTED_GOTO
op_local_step:
#else
  case LOCAL_STEP:
#endif
  {
    STACK_ROOM();
    GETARG();
    x = fast[oparg];
    // The run counts as four instructions: the ticker drops by all four, so
    // a periodic check falling due inside the run happens right after it.
    if (x && is_int(x) && x->refcount == 1) {
      Object* k = consts[next_instr[1] | (next_instr[2] << 8)];
      int64_t r = next_instr[3] == INFIX_ADD ? int64_t(int_value(x)) + int_value(k)
                                             : int64_t(int_value(x)) - int_value(k);
      if (r >= INT32_MIN && r <= INT32_MAX && reusable_int(x, r)) {
        // The slot holds the only reference, so the int can take the
        // result in place of the new int the run would store.
        static_cast<IntObject*>(x)->value = int32_t(r);
        ticker -= 3;
        next_instr += 7;
        DISPATCH();
      }
    }
    // Plain LOCAL_LOAD.
    if (!x) [[unlikely]] {
      raise_name_error(oparg < tuple_len(f->f_code->co_varnames)
                           ? tuple_item(f->f_code->co_varnames, oparg)
                           : None);
      goto error;
    }
    incref(x);
    PUSH(x);
    DISPATCH();
  }
#if QUELM_COMPUTED_GOTO
op_local_pair:
#else
  case LOCAL_PAIR:
#endif
  {
    STACK_ROOM();
    GETARG();
  local_pair_arg:
    x = fast[oparg];
    v = fast[next_instr[1] | (next_instr[2] << 8)];
    if (x && v) {
      incref(x);
      incref(v);
      sp[0] = x;
      sp[1] = v;
      sp += 2;
      ticker -= 1;
      next_instr += 3;
      DISPATCH();
    }
    goto local_load_arg;
  }
#if QUELM_COMPUTED_GOTO
op_local_const:
#else
  case LOCAL_CONST:
#endif
  {
    STACK_ROOM();
    GETARG();
  local_const_arg:
    x = fast[oparg];
    if (x) {
      v = consts[next_instr[1] | (next_instr[2] << 8)];
      incref(x);
      incref(v);
      sp[0] = x;
      sp[1] = v;
      sp += 2;
      ticker -= 1;
      next_instr += 3;
      DISPATCH();
    }
    goto local_load_arg;
  }
#if QUELM_COMPUTED_GOTO
op_pair_arith:
#else
  case PAIR_ARITH:
#endif
  {
    STACK_ROOM();
    GETARG();
    x = fast[oparg];
    v = fast[next_instr[1] | (next_instr[2] << 8)];
    if (x && v) goto arith_run;
    goto local_pair_arg;
  }
#if QUELM_COMPUTED_GOTO
op_const_arith:
#else
  case CONST_ARITH:
#endif
  {
    STACK_ROOM();
    GETARG();
    x = fast[oparg];
    v = consts[next_instr[1] | (next_instr[2] << 8)];
    if (x) goto arith_run;
    goto local_const_arg;
  }
  // Both arithmetic runs: x and v are the operands, the operator follows
  // the second load.
arith_run:
  w = fused_arith(x, v, next_instr[3]);
  if (w) {
    PUSH(w);
    ticker -= 2;
    next_instr += 4;
    DISPATCH();
  }
  if (opcode == PAIR_ARITH) goto local_pair_arg;
  goto local_const_arg;
#if QUELM_COMPUTED_GOTO
op_line_pair:
#else
  case LINE_PAIR:
#endif
  {
    GETARG();
    if (!f->f_trace) {
      f->f_lineno = next_instr[1] | (next_instr[2] << 8);
      ticker -= 1;
      next_instr += 3;
      DISPATCH();
    }
    goto line_number_arg;
  }
#if QUELM_COMPUTED_GOTO
op_local_const_item:
#else
  case LOCAL_CONST_ITEM:
#endif
  {
    STACK_ROOM();
    GETARG();
    x = fast[oparg];
    w = consts[next_instr[1] | (next_instr[2] << 8)];
    if (x && is_int(w)) {
      if (Object* item = fast_item(x, int_value(w))) {
        incref(item);
        PUSH(item);
        ticker -= 2;
        next_instr += 4;
        DISPATCH();
      }
    }
    goto local_const_arg;
  }
#if QUELM_COMPUTED_GOTO
op_local_pair_item:
#else
  case LOCAL_PAIR_ITEM:
#endif
  {
    STACK_ROOM();
    GETARG();
    x = fast[oparg];
    w = fast[next_instr[1] | (next_instr[2] << 8)];
    if (x && w && is_int(w)) {
      if (Object* item = fast_item(x, int_value(w))) {
        incref(item);
        PUSH(item);
        ticker -= 2;
        next_instr += 4;
        DISPATCH();
      }
    }
    goto local_pair_arg;
  }
#if QUELM_COMPUTED_GOTO
op_local_pair_store:
#else
  case LOCAL_PAIR_STORE:
#endif
  {
    STACK_ROOM();
    GETARG();
    v = fast[oparg];
    w = fast[next_instr[1] | (next_instr[2] << 8)];
    if (v && w) goto item_store_operands;
    goto local_pair_arg;
  }
#if QUELM_COMPUTED_GOTO
op_local_const_store:
#else
  case LOCAL_CONST_STORE:
#endif
  {
    STACK_ROOM();
    GETARG();
    v = fast[oparg];
    if (v) {
      w = consts[next_instr[1] | (next_instr[2] << 8)];
    item_store_operands:
      // v[w] = TOP() for a list and an int index in range.
      if (is_list(v) && is_int(w)) {
        int32_t i = int_value(w);
        int n = list_len(v);
        if (i < 0) i += n;
        if (i >= 0 && i < n) {
          x = list_item(v, i);
          list_item(v, i) = TOP();  // the stack's reference moves into the list
          --sp;
          ticker -= 2;
          next_instr += 4;
          release_ref(x);
          DISPATCH();
        }
      }
      if (opcode == LOCAL_PAIR_STORE) goto local_pair_arg;
    }
    goto local_const_arg;
  }
#if QUELM_COMPUTED_GOTO
op_store_line:
#else
  case STORE_LINE:
#endif
  {
    GETARG();
    v = POP();
    x = fast[oparg];
    fast[oparg] = v;
    xrelease_ref(x);
    if (!f->f_trace) {
      f->f_lineno = next_instr[1] | (next_instr[2] << 8);
      ticker -= 1;
      next_instr += 3;
    }
    DISPATCH();
  }
#if QUELM_COMPUTED_GOTO
op_store_jump_line:
#else
  case STORE_JUMP_LINE:
#endif
  {
    GETARG();
    v = POP();
    x = fast[oparg];
    fast[oparg] = v;
    xrelease_ref(x);
    ticker -= 1;
    oparg = next_instr[1] | (next_instr[2] << 8);
    goto jump_line_arg;
  }
#if QUELM_COMPUTED_GOTO
op_jump_line:
#else
  case JUMP_LINE:
#endif
  {
    GETARG();
  jump_line_arg:
    JUMP_TO(oparg);
    if (!f->f_trace) {
      f->f_lineno = next_instr[1] | (next_instr[2] << 8);
      ticker -= 1;
      next_instr += 3;
    }
    DISPATCH();
  }
#if QUELM_COMPUTED_GOTO
op_for_store:
#else
  case FOR_STORE:
#endif
  {
    STACK_ROOM();
    GETARG();
    w = TOP();     // index
    v = SECOND();  // sequence
    if (is_int(w) && is_list(v)) {
      int32_t i = int_value(w);
      if (i >= 0 && i < list_len(v)) {
        Object* next = new_int_inline(int32_t(uint32_t(i) + 1u));
        if (next) {
          x = list_item(v, i);
          incref(x);
          release_ref(w);
          TOP() = next;
          int32_t slot = next_instr[1] | (next_instr[2] << 8);
          w = fast[slot];
          fast[slot] = x;
          xrelease_ref(w);
          ticker -= 1;
          next_instr += 3;
          DISPATCH();
        }
      }
    }
    goto for_step_arg;
  }
#if QUELM_COMPUTED_GOTO
op_pair_test:
#else
  case PAIR_TEST:
#endif
  {
    STACK_ROOM();
    GETARG();
    x = fast[oparg];
    v = fast[next_instr[1] | (next_instr[2] << 8)];
    if (x && v) {
      w = v;
      v = x;
      goto test_operands;
    }
    goto local_pair_arg;
  }
#if QUELM_COMPUTED_GOTO
op_const_test:
#else
  case CONST_TEST:
#endif
  {
    STACK_ROOM();
    GETARG();
    v = fast[oparg];
    if (v) {
      w = consts[next_instr[1] | (next_instr[2] << 8)];
    test_operands:
      // v and w are the operands; next_instr is at the second load.
      int c;
      bool known = true;
      if (is_int(v) && is_int(w)) {
        int32_t a = int_value(v), b = int_value(w);
        c = a < b ? -1 : (a > b ? 1 : 0);
      } else if (double a, b; float_pair(v, w, &a, &b)) {
        c = a < b ? -1 : (a > b ? 1 : 0);
      } else {
        known = false;
        c = 0;
      }
      if (known) {
        bool r;
        switch (next_instr[4] | (next_instr[5] << 8)) {
          case CMP_LT: r = c < 0; break;
          case CMP_LE: r = c <= 0; break;
          case CMP_EQ: r = c == 0; break;
          case CMP_NE: r = c != 0; break;
          case CMP_GT: r = c > 0; break;
          default: r = c >= 0; break;
        }
        ticker -= 4;
        if (r)
          next_instr += 10;  // past the compare, the jump and the drop
        else
          JUMP_TO(INSTR_OFFSET() + 9 + (next_instr[7] | (next_instr[8] << 8)) + 1);
        DISPATCH();
      }
      if (opcode == PAIR_TEST) goto local_pair_arg;
    }
    goto local_const_arg;
  }
#if QUELM_COMPUTED_GOTO
op_compare_jump:
#else
  case COMPARE_JUMP:
#endif
  {
    GETARG();
    {
      w = TOP();
      v = SECOND();
      int c;
      bool known = true;
      if (is_int(v) && is_int(w)) {
        int32_t a = int_value(v), b = int_value(w);
        c = a < b ? -1 : (a > b ? 1 : 0);
      } else if (double a, b; float_pair(v, w, &a, &b)) {
        c = a < b ? -1 : (a > b ? 1 : 0);
      } else {
        known = false;
        c = 0;
      }
      if (known) {
        bool r;
        switch (oparg) {
          case CMP_LT: r = c < 0; break;
          case CMP_LE: r = c <= 0; break;
          case CMP_EQ: r = c == 0; break;
          case CMP_NE: r = c != 0; break;
          case CMP_GT: r = c > 0; break;
          default: r = c >= 0; break;
        }
        release_ref(v);
        release_ref(w);
        sp -= 2;
        ticker -= 2;
        if (r)
          next_instr += 4;  // past the jump and the drop
        else
          JUMP_TO(INSTR_OFFSET() + 3 + (next_instr[1] | (next_instr[2] << 8)) + 1);
        DISPATCH();
      }
    }
    goto compare_arg;
  }
#if QUELM_COMPUTED_GOTO
op_unknown:
#else
  default:
#endif
  {
    if (opcode >= HAVE_ARGUMENT) GETARG();
    unknown_opcode(f, opcode);
    goto error;
  }
#if !QUELM_COMPUTED_GOTO
  }  // switch
#endif

periodic:
  // The check runs before the instruction at next_instr; an exception from
  // it is reported against the instruction executed last.
  ticker = check_interval;
  if (periodic_work_waiting() && periodic_work() != 0) goto error;
  opcode = *next_instr++;
#if QUELM_COMPUTED_GOTO
  goto* table[opcode];
#else
  goto dispatch_switch;
#endif

grow_stack: {
  int depth = STACK_DEPTH();
  Object** p = grow_value_stack(f, depth, 3);
  if (!p) {
    why = UNWIND_EXCEPTION;
    goto exit_loop;
  }
  stack_base = f->value_stack;
  sp = p;
  stack_limit = stack_base + f->stack_capacity - 3;
  NEXT_OPCODE();
}

error:
  why = UNWIND_EXCEPTION;
  {
    int off = INSTR_OFFSET() - (opcode >= HAVE_ARGUMENT ? 3 : 1);
    f->f_lasti = off < 0 ? 0 : off;
  }
  report_exception(f, true);
  // fall through

unwind:
  if (why == UNWIND_RERAISE) why = UNWIND_EXCEPTION;
  while (why != UNWIND_NONE && f->blocks_in_use > 0) {
    BlockEntry b = frame_pop_block(f);
    while (STACK_DEPTH() > b.level) {
      x = POP();
      xrelease_ref(x);
    }
    if (b.kind == BLOCK_LOOP && why == UNWIND_BREAK) {
      why = UNWIND_NONE;
      JUMP_TO(b.handler);
      break;
    }
    if (b.kind == BLOCK_FINALLY || (b.kind == BLOCK_EXCEPT && why == UNWIND_EXCEPTION)) {
      if (why == UNWIND_EXCEPTION) {
        sp = push_exception(sp, b.kind == BLOCK_EXCEPT);
      } else {
        if (why == UNWIND_RETURN) {
          PUSH(retval);
          retval = nullptr;
        }
        x = new_int_inline(why);
        if (!x) {
          // No memory for the reason: treat as an exception here.
          why = UNWIND_EXCEPTION;
          report_exception(f, true);
          continue;
        }
        PUSH(x);
      }
      why = UNWIND_NONE;
      JUMP_TO(b.handler);
      break;
    }
  }
  if (why == UNWIND_NONE) DISPATCH();
  if (why == UNWIND_BREAK) [[unlikely]] {
    // Only hand-made code breaks with no loop around it (the compiler
    // refuses it): leave with an exception rather than with nothing.
    error_set_text(SystemError, "'break' outside loop");
    why = UNWIND_EXCEPTION;
    report_exception(f, true);
  }

exit_loop:
  while (sp > stack_base) {
    x = POP();
    xrelease_ref(x);
  }
  if (inline_depth > 0) {
    // Back to the caller's OBJECT_CALL, as if do_call had returned.
    FrameObject* caller = f->f_back;
    if (!f->f_trace && !profile_function) [[likely]] {
      // leave_frame without hooks to run.
      if (why != UNWIND_RETURN) {
        xrelease_ref(retval);
        retval = nullptr;
      }
      x = retval;
      the_current_frame = caller;
      --the_recursion_depth;
      if (--f->refcount == 0) release_left_frame(f);
    } else {
      x = leave_frame(f, why, retval);
    }
    retval = nullptr;
    why = UNWIND_NONE;
    --inline_depth;
    f = caller;
    LOAD_FRAME_STATE();
    next_instr = first_instr + f->f_lasti + 3;
    opcode = OBJECT_CALL;
    Object** pfunc = stack_base + f->call_base;
    sp = pfunc + 1;  // the arguments went to the callee
    if (is_instance(*pfunc) && x) [[unlikely]] {
      // A class call: the result is the instance, and __init__ must give None.
      if (x == None) {
        release_ref(x);
        x = newref(*pfunc).release();
      } else {
        release_ref(x);
        x = nullptr;
        error_set_text(TypeError, "__init__() should return None");
      }
    }
    while (sp > pfunc) {
      v = POP();
      release_ref(v);
    }
    if (!x) goto error;
    PUSH(x);
    DISPATCH();
  }
  return leave_frame(f, why, retval);

#undef PUSH
#undef POP
#undef TOP
#undef SECOND
#undef THIRD
#undef STACK_DEPTH
#undef INSTR_OFFSET
#undef GETARG
#undef JUMP_TO
#undef STACK_ROOM
#undef LOAD_FRAME_STATE
#undef TARGET
#undef DISPATCH
#undef NEXT_OPCODE
#undef BINARY_OP
#undef INT_BINARY_OP
#undef FLOAT_FAST
#undef UNARY_OP
#undef INT_ADDITIVE_OP
#undef SEQUENCE_UNPACK
#undef SEQUENCE_BUILD
}

}  // namespace

Ref<> call_function_args(Object* func, Object** args, int n, Object* owner) {
  auto* fn = static_cast<FunctionObject*>(func);
  bool done = false;
  Object* r = quick_call(fn, args, n, owner, &done);
  if (done) return steal(r);
  Object** defs = nullptr;
  int nd = 0;
  if (fn->func_defaults && is_tuple(fn->func_defaults)) {
    nd = tuple_len(fn->func_defaults);
    if (nd) defs = &tuple_item(fn->func_defaults, 0);
  }
  return eval_code2(fn->func_code, fn->func_globals, nullptr, args, n, nullptr, 0, defs, nd,
                    owner);
}

Ref<> run_code(Object* code, Object* globals, Object* locals) {
  return eval_code2(code, globals, locals, nullptr, 0, nullptr, 0, nullptr, 0, nullptr);
}

// ---------------------------------------------------------------------------
// Current-frame queries.

FrameObject* current_frame() { return the_current_frame; }

Object* current_builtins() {
  if (the_current_frame) return the_current_frame->f_builtins;
  return builtin_dict();
}

Object* current_globals() { return the_current_frame ? the_current_frame->f_globals : nullptr; }

Object* current_locals() {
  if (!the_current_frame) return nullptr;
  sync_locals_from_slots(the_current_frame);
  return the_current_frame->f_locals;
}

Object* current_owner() { return the_current_frame ? the_current_frame->f_owner : nullptr; }

int in_restricted_mode() { return the_current_frame ? the_current_frame->f_restricted : 0; }

void finish_soft_line() {
  Object* w = sys_get("stdout");
  if (w && softspace_swap(w, 0)) writestring("\n", w);
}

int recursion_depth() { return the_recursion_depth; }

const char* eval_dispatch_kind() { return QUELM_COMPUTED_GOTO ? "computed-goto" : "switch"; }

}  // namespace quelm

// The compiler: one recursive pass over the syntax tree per unit (module,
// function, lambda or class body), emitting instruction bytes and
// collecting constants, names and fast-local names; then, for function and
// lambda units, the local-variable pass that rewrites name instructions.
//
// Invariants of a CompileState:
//  - `code[0 .. next_offset)` holds the instructions emitted so far; an
//    opcode >= HAVE_ARGUMENT is always followed by its two argument bytes.
//  - `consts` and `names` never hold two entries of the same type that
//    compare equal (every addition goes through intern_*); the index maps
//    point from each entry to its position.
//  - `locals` maps each fast-local name to its latest slot and `varnames`
//    lists the names in slot order; its length equals `nlocals`.
//  - `error_count` counts every error reported in this unit.  Once it is
//    non-zero the bytes are meaningless and no code object is built, even
//    if something later cleared the error indicator.
//  - Forward jumps waiting for their target form chains threaded through
//    their own argument fields (see emit_forward_jump).
#include "compiler/compile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "compiler/code.h"
#include "compiler/opcodes.h"
#include "core/error.h"
#include "core/memory.h"
#include "frontend/graminit.h"
#include "frontend/tokens.h"
#include "objects/complexobject.h"
#include "objects/dictobject.h"
#include "objects/floatobject.h"
#include "objects/intobject.h"
#include "objects/listobject.h"
#include "objects/longobject.h"
#include "objects/sliceobject.h"
#include "objects/stringobject.h"
#include "objects/tupleobject.h"

namespace quelm {

namespace {

/// Depth of the compile-time block stack; mirrors the evaluator's 20
/// block entries per frame.
constexpr int MAX_STATIC_BLOCKS = 20;
/// Instruction buffers never grow beyond this (arguments are 16 bits, so
/// far smaller code already fails on its jumps).
constexpr int64_t MAX_CODE_SIZE = int64_t(1) << 30;

/// Interning index for one constant type: constants of that type, keyed by
/// value, mapped to their position in `consts`.
struct ConstIndex {
  TypeObject* type;
  Ref<> map;  // dictionary: constant -> int index
};

struct CompileState {
  unsigned char* code = nullptr;  // instruction buffer (mem_alloc'd)
  int64_t capacity = 0;
  Ref<> consts;    // list
  Ref<> names;     // list of strings
  Ref<> globals;   // dictionary: names declared global -> None
  Ref<> locals;    // dictionary: local name -> slot (int)
  Ref<> varnames;  // list of local names in slot order
  Ref<> name_index;  // dictionary: name string -> index in names
  ConstIndex const_index[8];
  int n_const_index = 0;
  int32_t nlocals = 0;
  int32_t argcount = 0;
  int32_t flags = 0;
  int32_t next_offset = 0;
  int32_t error_count = 0;
  int32_t in_function = 0;
  int32_t interactive = 0;
  int32_t loop_depth = 0;
  int32_t loop_start = 0;
  int32_t blocks[MAX_STATIC_BLOCKS] = {};
  int32_t block_count = 0;
  const char* filename = "";
  const char* name = "?";
  int32_t line = 0;
  const char* private_name = nullptr;

  CompileState() = default;
  CompileState(const CompileState&) = delete;
  CompileState& operator=(const CompileState&) = delete;
  ~CompileState() { mem_free(code); }
};

Ref<> compile_unit(Node* n, const char* filename, CompileState* enclosing);
Ref<> compile_unit_body(Node* n, const char* filename, CompileState* enclosing);
void com_node(CompileState* c, Node* n);
void com_assign(CompileState* c, Node* n, int assigning);
int com_argdefs(CompileState* c, Node* n);

// ---------------------------------------------------------------------------
// Errors.

/// Raises a compile error: the message gains " (line %d)" when the current
/// line is above 1.  Every error is counted, so a unit that met one never
/// becomes a code object, whatever happens to the error indicator later.
void report_compile_error(CompileState* c, Object* exc, const char* msg) {
  c->error_count++;
  if (c->line > 1)
    error_format(exc, "%s (line %d)", msg, c->line);
  else
    error_set_text(exc, msg);
}

/// Counts an error that has already been raised (memory, conversion).
void count_error(CompileState* c) { c->error_count++; }

void report_bad_node(CompileState* c, Node* n, const char* msg) {
  fprintf(stderr, "node type %d\n", TYPE(n));
  report_compile_error(c, SystemError, msg);
}

// ---------------------------------------------------------------------------
// Emission primitives.

bool grow_code(CompileState* c) {
  int64_t want = c->capacity ? c->capacity * 2 : 1000;
  if (want > MAX_CODE_SIZE) want = MAX_CODE_SIZE;
  if (want <= c->next_offset) return false;
  auto* p = static_cast<unsigned char*>(mem_realloc(c->code, static_cast<size_t>(want)));
  if (!p) return false;
  c->code = p;
  c->capacity = want;
  return true;
}

void com_addbyte(CompileState* c, int byte) {
  if (byte < 0 || byte > 255) report_compile_error(c, SystemError, "com_addbyte: byte out of range");
  if (c->next_offset >= c->capacity && !grow_code(c)) {
    if (!error_current()) error_no_memory();
    count_error(c);
    return;
  }
  c->code[c->next_offset++] = static_cast<unsigned char>(byte & 0xff);
}

void emit_op(CompileState* c, int op) { com_addbyte(c, op); }

void emit_op_arg(CompileState* c, int op, int arg) {
  if (op == LINE_NUMBER) c->line = arg;
  com_addbyte(c, op);
  com_addbyte(c, arg & 0xff);
  com_addbyte(c, arg >> 8);
}

/// Appends a jump whose target is not known yet and links it into `*chain`
/// (0 when empty): the argument holds the distance back to the previous
/// jump of the chain, 0 for the first.
void emit_forward_jump(CompileState* c, int op, int* chain) {
  com_addbyte(c, op);
  int here = c->next_offset;
  int link = *chain ? here - *chain : 0;
  com_addbyte(c, link & 0xff);
  com_addbyte(c, link >> 8);
  *chain = here;
}

/// Makes every jump of `chain` target the current offset.
void patch_jump_chain(CompileState* c, int chain) {
  // After an error the links may be damaged and the code is discarded.
  if (c->error_count > 0) return;
  int p = chain;
  while (p > 0 && p + 2 <= c->next_offset) {
    int link = c->code[p] | (c->code[p + 1] << 8);
    int dist = c->next_offset - (p + 2);
    if (dist > 0xffff) {
      report_compile_error(c, SystemError, "com_addbyte: byte out of range");
      return;
    }
    c->code[p] = static_cast<unsigned char>(dist & 0xff);
    c->code[p + 1] = static_cast<unsigned char>(dist >> 8);
    if (link == 0) break;
    p -= link;
  }
}

// ---------------------------------------------------------------------------
// Constant and name tables.

int append_to_table(CompileState* c, Object* list, Object* v) {
  int index = list_len(list);
  if (list_append(list, v) < 0) {
    count_error(c);
    return 255;
  }
  return index;
}

/// The index of `v` in `consts`, adding it when no constant of the same
/// type compares equal.
int intern_constant(CompileState* c, Object* v) {
  Object* consts = c->consts;
  // A failed unit keeps nothing; avoid lookups that could disturb the
  // pending error.
  if (c->error_count > 0) return append_to_table(c, consts, v);

  ConstIndex* ix = nullptr;
  for (int i = 0; i < c->n_const_index; i++)
    if (c->const_index[i].type == v->type) ix = &c->const_index[i];
  if (!ix && c->n_const_index < 8) {
    Ref<> map = make_dict();
    if (map) {
      ix = &c->const_index[c->n_const_index++];
      ix->type = v->type;
      ix->map = std::move(map);
    } else {
      error_clear();
    }
  }
  if (ix) {
    Object* found = dict_get(ix->map, v);
    if (found) return int_value(found);
    if (!error_current()) {
      int index = append_to_table(c, consts, v);
      if (c->error_count == 0) {
        Ref<> iv = make_int(index);
        if (!iv || dict_set(ix->map, v, iv) < 0) count_error(c);
      }
      return index;
    }
    error_clear();  // not hashable: fall back to a scan
  }
  for (int i = list_len(consts) - 1; i >= 0; i--) {
    Object* w = list_item(consts, i);
    if (w->type == v->type && compare_objects(v, w) == 0) return i;
  }
  return append_to_table(c, consts, v);
}

/// The index of the string `v` in `names`, adding it when absent.
int intern_name(CompileState* c, Object* v) {
  if (c->error_count > 0) return append_to_table(c, c->names, v);
  Object* found = dict_get_string(c->name_index, v);
  if (found) return int_value(found);
  int index = append_to_table(c, c->names, v);
  if (c->error_count == 0) {
    Ref<> iv = make_int(index);
    if (!iv || dict_set(c->name_index, v, iv) < 0) count_error(c);
  }
  return index;
}

/// Interns `v` (which may be null after a failed conversion) and returns its
/// index, 255 on failure.
int intern_constant_or_fail(CompileState* c, const Ref<>& v) {
  if (!v) {
    count_error(c);
    return 255;
  }
  return intern_constant(c, v);
}

// ---------------------------------------------------------------------------
// Names.

/// Private-name mangling: "__spam" inside class "_Ham" becomes
/// "_Ham__spam".  Returns false (buffer untouched) when the name is not
/// mangled.  `buf` holds 256 bytes.
bool mangle_name(const char* private_name, const char* name, char* buf) {
  constexpr size_t size = 256;
  size_t n = strlen(name);
  if (n + 2 >= size) return false;
  if (n >= 2 && name[n - 1] == '_' && name[n - 2] == '_') return false;
  const char* p = private_name;
  while (*p == '_') p++;
  if (*p == '\0') return false;
  size_t k = strlen(p);
  if (k + n >= size) k = size - n - 2;
  buf[0] = '_';
  memcpy(buf + 1, p, k);
  memcpy(buf + 1 + k, name, n + 1);
  return true;
}

bool wants_mangling(CompileState* c, const char* name) {
  return c->private_name && name[0] == '_' && name[1] == '_';
}

/// Emits a name instruction for the name `text`, mangled when inside a
/// class and redirected to the global form when declared global.
void emit_name_op(CompileState* c, int op, const char* text) {
  char buffer[256];
  if (wants_mangling(c, text) && mangle_name(c->private_name, text, buffer)) text = buffer;
  Ref<> v = make_string_from_text(text);
  int index;
  if (!v) {
    count_error(c);
    index = 255;
  } else {
    index = intern_name(c, v);
  }
  if ((op == NAME_STORE || op == NAME_DEL || op == NAME_LOAD) && v &&
      dict_size(c->globals) > 0) {
    if (dict_get_string(c->globals, v)) {
      op = op == NAME_STORE ? GLOBAL_STORE : op == NAME_DEL ? GLOBAL_DEL : GLOBAL_LOAD;
    } else if (error_current() && c->error_count == 0) {
      count_error(c);
    }
  }
  emit_op_arg(c, op, index);
}

/// The node form: a NAME token, a STAR token ("*") or a dotted_name.
void emit_name_op_node(CompileState* c, int op, Node* n) {
  if (TYPE(n) == STAR) {
    emit_name_op(c, op, "*");
    return;
  }
  if (TYPE(n) != dotted_name) {
    emit_name_op(c, op, STR(n));
    return;
  }
  constexpr size_t size = 1000;
  char buffer[size];
  size_t used = 0;
  buffer[0] = '\0';
  for (int i = 0; i < NCH(n); i += 2) {
    const char* part = STR(CHILD(n, i));
    size_t len = strlen(part);
    if (used + len > size - 2) {
      report_compile_error(c, MemoryError, "dotted_name too long");
      emit_op_arg(c, op, 255);
      return;
    }
    if (used) buffer[used++] = '.';
    memcpy(buffer + used, part, len + 1);
    used += len;
  }
  emit_name_op(c, op, buffer);
}

// ---------------------------------------------------------------------------
// Literals.

/// Converts the text of a NUMBER token.  Null with an error set on failure
/// (an overflowing int literal is reported as a compile error).
Ref<> parse_number(CompileState* c, const char* s) {
  size_t len = strlen(s);
  char last = len ? s[len - 1] : '\0';
  const char* end = s;
  if (last == 'l' || last == 'L') return text_to_long(s, nullptr, 0);
  errno = 0;
  int32_t x;
  if (s[0] == '0')
    x = static_cast<int32_t>(string_to_unsigned(s, &end, 0));
  else
    x = string_to_signed(s, &end, 0);
  if (*end == '\0') {
    if (errno != 0) {
      report_compile_error(c, OverflowError, "integer literal too large");
      return nullptr;
    }
    return make_int(x);
  }
  if (last == 'j' || last == 'J') {
    double d = text_to_double(s, &end);
    return make_complex(0.0, d);
  }
  double d = text_to_double(s, &end);
  return make_float(d);
}

int hex_value(unsigned char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

/// Converts the text of one STRING token (quotes included).
Ref<> parse_string(const char* s) {
  size_t len = strlen(s);
  if (len < 2) {
    error_bad_internal_call();
    return nullptr;
  }
  char quote = s[0];
  if ((quote != '\'' && quote != '"') || s[len - 1] != quote) {
    error_bad_internal_call();
    return nullptr;
  }
  const char* body = s + 1;
  size_t n = len - 2;
  if (n >= 4 && body[0] == quote && body[1] == quote) {
    if (body[n - 1] != quote || body[n - 2] != quote) {
      error_bad_internal_call();
      return nullptr;
    }
    body += 2;
    n -= 4;
  }
  if (!memchr(body, '\\', n)) return make_string(body, static_cast<int64_t>(n));

  // Escapes only shrink the text, so the body length is enough.
  char* out = static_cast<char*>(mem_alloc(n));
  if (!out) return error_no_memory();
  char* p = out;
  const char* q = body;
  const char* end = body + n;
  while (q < end) {
    if (*q != '\\' || q + 1 >= end) {
      *p++ = *q++;
      continue;
    }
    q++;  // past the backslash
    char ch = *q++;
    switch (ch) {
      case '\n': break;
      case '\\': *p++ = '\\'; break;
      case '\'': *p++ = '\''; break;
      case '"': *p++ = '"'; break;
      case 'a': *p++ = 7; break;
      case 'b': *p++ = 8; break;
      case 'f': *p++ = 12; break;
      case 'n': *p++ = 10; break;
      case 'r': *p++ = 13; break;
      case 't': *p++ = 9; break;
      case 'v': *p++ = 11; break;
      case '0': case '1': case '2': case '3':
      case '4': case '5': case '6': case '7': {
        int value = ch - '0';
        for (int k = 0; k < 2 && q < end && *q >= '0' && *q <= '7'; k++)
          value = value * 8 + (*q++ - '0');
        *p++ = static_cast<char>(value & 0xff);
        break;
      }
      case 'x':
        if (q < end && hex_value(static_cast<unsigned char>(*q)) >= 0) {
          int value = 0;
          while (q < end && hex_value(static_cast<unsigned char>(*q)) >= 0)
            value = (value * 16 + hex_value(static_cast<unsigned char>(*q++))) & 0xff;
          *p++ = static_cast<char>(value);
          break;
        }
        *p++ = '\\';
        *p++ = 'x';
        break;
      default:
        *p++ = '\\';
        *p++ = ch;
        break;
    }
  }
  Ref<> v = make_string(out, p - out);
  mem_free(out);
  return v;
}

/// The concatenation of the STRING children of an atom.
Ref<> parse_strings(Node* n) {
  Ref<> v = parse_string(STR(CHILD(n, 0)));
  for (int i = 1; v && i < NCH(n); i++) {
    Ref<> part = parse_string(STR(CHILD(n, i)));
    if (!part) return nullptr;
    string_append(&v, part);
  }
  return v;
}

// ---------------------------------------------------------------------------
// Atoms, trailers, subscripts.

void emit_const(CompileState* c, Object* v) { emit_op_arg(c, CONST_LOAD, intern_constant(c, v)); }

void com_atom(CompileState* c, Node* n) {
  Node* ch = CHILD(n, 0);
  switch (TYPE(ch)) {
    case NAME:
      emit_name_op(c, NAME_LOAD, STR(ch));
      break;
    case NUMBER: {
      Ref<> v = parse_number(c, STR(ch));
      emit_op_arg(c, CONST_LOAD, intern_constant_or_fail(c, v));
      break;
    }
    case STRING: {
      Ref<> v = parse_strings(n);
      emit_op_arg(c, CONST_LOAD, intern_constant_or_fail(c, v));
      break;
    }
    case LPAR:
      if (TYPE(CHILD(n, 1)) == RPAR)
        emit_op_arg(c, TUPLE_BUILD, 0);
      else
        com_node(c, CHILD(n, 1));
      break;
    case LSQB:
      if (TYPE(CHILD(n, 1)) == RSQB) {
        emit_op_arg(c, LIST_BUILD, 0);
      } else {
        Node* list = CHILD(n, 1);
        for (int i = 0; i < NCH(list); i += 2) com_node(c, CHILD(list, i));
        emit_op_arg(c, LIST_BUILD, (NCH(list) + 1) / 2);
      }
      break;
    case BACKQUOTE:
      com_node(c, CHILD(n, 1));
      emit_op(c, PREFIX_REPR);
      break;
    case LBRACE:
      emit_op_arg(c, DICT_NEW, 0);
      if (TYPE(CHILD(n, 1)) == dictmaker) {
        Node* dm = CHILD(n, 1);
        for (int i = 0; i + 2 < NCH(dm); i += 4) {
          // The value is evaluated before its key.
          emit_op(c, STACK_DUP);
          com_node(c, CHILD(dm, i + 2));
          emit_op(c, STACK_SWAP);
          com_node(c, CHILD(dm, i));
          emit_op(c, ITEM_STORE);
        }
      }
      break;
    default:
      report_bad_node(c, ch, "com_atom: unexpected node type");
      break;
  }
}

/// A simple slice o[lo:hi]: `base` is SLICE_LOAD, SLICE_STORE or SLICE_DEL.
void com_simple_slice(CompileState* c, Node* n, int base) {
  if (NCH(n) == 1) {
    emit_op(c, base);
  } else if (NCH(n) == 2) {
    if (TYPE(CHILD(n, 0)) == COLON) {
      com_node(c, CHILD(n, 1));
      emit_op(c, base + 2);
    } else {
      com_node(c, CHILD(n, 0));
      emit_op(c, base + 1);
    }
  } else {
    com_node(c, CHILD(n, 0));
    com_node(c, CHILD(n, 2));
    emit_op(c, base + 3);
  }
}

/// One subscript of an extended subscription: the Ellipsis, a slice
/// object, or the test itself.
void com_subscript(CompileState* c, Node* n) {
  Node* ch = CHILD(n, 0);
  if (TYPE(ch) == DOT) {
    emit_const(c, Ellipsis);
    return;
  }
  if (TYPE(ch) != COLON && NCH(n) == 1) {
    com_node(c, ch);
    return;
  }
  int i = 0;
  if (TYPE(ch) == COLON) {
    emit_const(c, None);
  } else {
    com_node(c, ch);
    i = 1;  // the colon
  }
  i++;
  if (i < NCH(n) && TYPE(CHILD(n, i)) == test) {
    com_node(c, CHILD(n, i));
    i++;
  } else {
    emit_const(c, None);
  }
  if (i < NCH(n) && TYPE(CHILD(n, i)) == sliceop) {
    Node* op = CHILD(n, i);
    if (NCH(op) == 1)
      emit_const(c, None);
    else
      com_node(c, CHILD(op, 1));
    emit_op_arg(c, SLICE_BUILD, 3);
  } else {
    emit_op_arg(c, SLICE_BUILD, 2);
  }
}

enum SubscriptMode { MODE_LOAD, MODE_STORE, MODE_DELETE };

void com_subscriptlist(CompileState* c, Node* n, SubscriptMode mode) {
  if (NCH(n) == 1) {
    Node* sub = CHILD(n, 0);
    bool colon = TYPE(CHILD(sub, 0)) == COLON || (NCH(sub) > 1 && TYPE(CHILD(sub, 1)) == COLON);
    if (colon && TYPE(CHILD(sub, NCH(sub) - 1)) != sliceop) {
      int base = mode == MODE_LOAD ? SLICE_LOAD : mode == MODE_STORE ? SLICE_STORE : SLICE_DEL;
      com_simple_slice(c, sub, base);
      return;
    }
  }
  for (int i = 0; i < NCH(n); i += 2) com_subscript(c, CHILD(n, i));
  if (NCH(n) > 1) emit_op_arg(c, TUPLE_BUILD, (NCH(n) + 1) / 2);
  emit_op(c, mode == MODE_LOAD ? ITEM_LOAD : mode == MODE_STORE ? ITEM_STORE : ITEM_DEL);
}

void com_call(CompileState* c, Node* n) {
  // n is the trailer: '(' [arglist] ')'
  int npos = 0, nkw = 0;
  if (TYPE(CHILD(n, 1)) == arglist) {
    Node* args = CHILD(n, 1);
    for (int i = 0; i < NCH(args); i += 2) {
      Node* arg = CHILD(args, i);
      if (NCH(arg) == 1) {
        if (nkw > 0) {
          report_compile_error(c, SyntaxError, "non-keyword arg after keyword arg");
        } else {
          com_node(c, CHILD(arg, 0));
          npos++;
        }
        continue;
      }
      Node* key = CHILD(arg, 0);
      while (NCH(key) == 1) key = CHILD(key, 0);
      if (TYPE(key) != NAME) {
        report_compile_error(c, SyntaxError, "keyword can't be an expression");
      } else {
        Ref<> v = make_string_from_text(STR(key));
        emit_op_arg(c, CONST_LOAD, intern_constant_or_fail(c, v));
      }
      com_node(c, CHILD(arg, 2));
      nkw++;
    }
  }
  if (npos >= 256 || nkw >= 256) {
    report_compile_error(c, SyntaxError, "more than 255 arguments");
    emit_op_arg(c, OBJECT_CALL, 0);
    return;
  }
  emit_op_arg(c, OBJECT_CALL, npos + 256 * nkw);
}

void com_apply_trailer(CompileState* c, Node* n) {
  switch (TYPE(CHILD(n, 0))) {
    case LPAR:
      com_call(c, n);
      break;
    case LSQB:
      com_subscriptlist(c, CHILD(n, 1), MODE_LOAD);
      break;
    case DOT:
      emit_name_op(c, ATTR_LOAD, STR(CHILD(n, 1)));
      break;
    default:
      report_compile_error(c, SystemError, "com_apply_trailer: unknown trailer type");
      break;
  }
}

void com_power(CompileState* c, Node* n) {
  com_node(c, CHILD(n, 0));
  for (int i = 1; i < NCH(n); i++) {
    Node* ch = CHILD(n, i);
    if (TYPE(ch) == DOUBLESTAR) {
      com_node(c, CHILD(n, i + 1));
      emit_op(c, INFIX_POW);
      break;
    }
    com_apply_trailer(c, ch);
  }
}

// ---------------------------------------------------------------------------
// Operators.

void com_factor(CompileState* c, Node* n) {
  if (NCH(n) == 1) {
    com_node(c, CHILD(n, 0));
    return;
  }
  com_node(c, CHILD(n, 1));
  switch (TYPE(CHILD(n, 0))) {
    case PLUS: emit_op(c, PREFIX_PLUS); break;
    case MINUS: emit_op(c, PREFIX_MINUS); break;
    case TILDE: emit_op(c, PREFIX_INVERT); break;
    default:
      report_compile_error(c, SystemError, "com_factor: unknown unary operator");
      break;
  }
}

/// The instruction of a binary operator token at level `level`, or -1.
int binary_opcode(int level, int token) {
  switch (level) {
    case term:
      return token == STAR ? INFIX_MUL : token == SLASH ? INFIX_DIV : token == PERCENT ? INFIX_MOD : -1;
    case arith_expr:
      return token == PLUS ? INFIX_ADD : token == MINUS ? INFIX_SUB : -1;
    case shift_expr:
      return token == LEFTSHIFT ? INFIX_LSHIFT : token == RIGHTSHIFT ? INFIX_RSHIFT : -1;
    case and_expr:
      return token == AMPER ? INFIX_AND : -1;
    case xor_expr:
      return token == CIRCUMFLEX ? INFIX_XOR : -1;
    case expr:
      return token == VBAR ? INFIX_OR : -1;
  }
  return -1;
}

const char* binary_error(int level) {
  switch (level) {
    case term: return "com_term: operator not *, / or %";
    case arith_expr: return "com_arith_expr: operator not + or -";
    case shift_expr: return "com_shift_expr: operator not << or >>";
    case and_expr: return "com_and_expr: operator not &";
    case xor_expr: return "com_xor_expr: operator not ^";
    default: return "com_expr: expr operator not |";
  }
}

/// A left-associative binary level: operand (operator operand)*.
void com_binary(CompileState* c, Node* n) {
  com_node(c, CHILD(n, 0));
  for (int i = 2; i < NCH(n); i += 2) {
    com_node(c, CHILD(n, i));
    int op = binary_opcode(TYPE(n), TYPE(CHILD(n, i - 1)));
    if (op < 0) {
      report_compile_error(c, SystemError, binary_error(TYPE(n)));
      op = 255;
    }
    emit_op(c, op);
  }
}

/// The comparison code of a comp_op node, or -1.
int comparison_code(Node* n) {
  if (NCH(n) == 1) {
    Node* ch = CHILD(n, 0);
    switch (TYPE(ch)) {
      case LESS: return CMP_LT;
      case LESSEQUAL: return CMP_LE;
      case EQEQUAL: return CMP_EQ;
      case NOTEQUAL: return CMP_NE;
      case GREATER: return CMP_GT;
      case GREATEREQUAL: return CMP_GE;
      case NAME:
        if (strcmp(STR(ch), "in") == 0) return CMP_IN;
        if (strcmp(STR(ch), "is") == 0) return CMP_IS;
        return -1;
    }
    return -1;
  }
  if (NCH(n) == 2 && TYPE(CHILD(n, 0)) == NAME && TYPE(CHILD(n, 1)) == NAME) {
    const char* a = STR(CHILD(n, 0));
    const char* b = STR(CHILD(n, 1));
    if (strcmp(a, "not") == 0 && strcmp(b, "in") == 0) return CMP_NOT_IN;
    if (strcmp(a, "is") == 0 && strcmp(b, "not") == 0) return CMP_IS_NOT;
  }
  return -1;
}

void com_comparison(CompileState* c, Node* n) {
  com_node(c, CHILD(n, 0));
  if (NCH(n) == 1) return;
  int fail_chain = 0;
  for (int i = 2; i < NCH(n); i += 2) {
    int code = comparison_code(CHILD(n, i - 1));
    if (code < 0) {
      report_compile_error(c, SystemError, "com_comparison: unknown comparison op");
      code = 11;
    }
    com_node(c, CHILD(n, i));
    bool more = i + 2 < NCH(n);
    if (more) {
      // Keep the middle operand below the pair for the next comparison.
      emit_op(c, STACK_DUP);
      emit_op(c, STACK_ROT3);
    }
    emit_op_arg(c, COMPARE, code);
    if (more) {
      emit_forward_jump(c, JUMP_REL_IF_FALSE, &fail_chain);
      emit_op(c, STACK_DROP);
    }
  }
  if (fail_chain) {
    int end = 0;
    emit_forward_jump(c, JUMP_REL, &end);
    patch_jump_chain(c, fail_chain);
    emit_op(c, STACK_SWAP);
    emit_op(c, STACK_DROP);
    patch_jump_chain(c, end);
  }
}

/// and_test / test with "or": short-circuit chain with `jump`.
void com_shortcircuit(CompileState* c, Node* n, int jump) {
  int chain = 0;
  for (int i = 0; i < NCH(n); i += 2) {
    com_node(c, CHILD(n, i));
    if (i + 2 < NCH(n)) {
      emit_forward_jump(c, jump, &chain);
      emit_op(c, STACK_DROP);
    }
  }
  if (chain) patch_jump_chain(c, chain);
}

void com_lambda(CompileState* c, Node* n) {
  int ndefs = com_argdefs(c, n);
  Ref<> co = compile_unit(n, c->filename, c);
  int index;
  if (!co) {
    count_error(c);
    index = 255;
  } else {
    index = intern_constant(c, co);
  }
  emit_op_arg(c, CONST_LOAD, index);
  emit_op_arg(c, FUNCTION_MAKE, ndefs);
}

/// exprlist / testlist: one element is itself; more build a tuple.
void com_list(CompileState* c, Node* n) {
  if (NCH(n) == 1) {
    com_node(c, CHILD(n, 0));
    return;
  }
  for (int i = 0; i < NCH(n); i += 2) com_node(c, CHILD(n, i));
  emit_op_arg(c, TUPLE_BUILD, (NCH(n) + 1) / 2);
}

// ---------------------------------------------------------------------------
// Assignment and deletion targets.

void com_assign_trailer(CompileState* c, Node* n, int assigning) {
  switch (TYPE(CHILD(n, 0))) {
    case LPAR:
      report_compile_error(c, SyntaxError, "can't assign to function call");
      break;
    case DOT:
      emit_name_op(c, assigning ? ATTR_STORE : ATTR_DEL, STR(CHILD(n, 1)));
      break;
    case LSQB:
      com_subscriptlist(c, CHILD(n, 1), assigning ? MODE_STORE : MODE_DELETE);
      break;
    default:
      report_compile_error(c, SystemError, "unknown trailer type");
      break;
  }
}

void com_assign_sequence(CompileState* c, Node* n, int unpack_op, int assigning) {
  if (assigning) emit_op_arg(c, unpack_op, (NCH(n) + 1) / 2);
  for (int i = 0; i < NCH(n); i += 2) com_assign(c, CHILD(n, i), assigning);
}

/// Stores (assigning = 1) the value on the stack into the target `n`, or
/// deletes (assigning = 0) the target.
void com_assign(CompileState* c, Node* n, int assigning) {
  for (;;) {
    switch (TYPE(n)) {
      case exprlist:
      case testlist:
        if (NCH(n) > 1) {
          com_assign_sequence(c, n, TUPLE_UNPACK, assigning);
          return;
        }
        n = CHILD(n, 0);
        break;
      case test:
      case and_test:
      case not_test:
      case comparison:
      case expr:
      case xor_expr:
      case and_expr:
      case shift_expr:
      case arith_expr:
      case term:
      case factor:
        if (NCH(n) > 1) {
          report_compile_error(c, SyntaxError, "can't assign to operator");
          return;
        }
        n = CHILD(n, 0);
        break;
      case power:
        if (NCH(n) > 1) {
          for (int i = 1; i < NCH(n); i++) {
            if (TYPE(CHILD(n, i)) == DOUBLESTAR) {
              report_compile_error(c, SyntaxError, "can't assign to operator");
              return;
            }
          }
          com_node(c, CHILD(n, 0));
          for (int i = 1; i < NCH(n) - 1; i++) com_apply_trailer(c, CHILD(n, i));
          com_assign_trailer(c, CHILD(n, NCH(n) - 1), assigning);
          return;
        }
        n = CHILD(n, 0);
        break;
      case atom:
        switch (TYPE(CHILD(n, 0))) {
          case LPAR:
            n = CHILD(n, 1);
            if (TYPE(n) == RPAR) {
              report_compile_error(c, SyntaxError, "can't assign to ()");
              return;
            }
            break;
          case LSQB:
            n = CHILD(n, 1);
            if (TYPE(n) == RSQB) {
              report_compile_error(c, SyntaxError, "can't assign to []");
              return;
            }
            com_assign_sequence(c, n, LIST_UNPACK, assigning);
            return;
          case NAME:
            emit_name_op(c, assigning ? NAME_STORE : NAME_DEL, STR(CHILD(n, 0)));
            return;
          case NUMBER:
          case STRING:
          case BACKQUOTE:
          case LBRACE:
            report_compile_error(c, SyntaxError, "can't assign to literal");
            return;
          default:
            report_bad_node(c, CHILD(n, 0), "com_assign: bad node");
            return;
        }
        break;
      case lambdef:
        report_compile_error(c, SyntaxError, "can't assign to lambda");
        return;
      default:
        report_bad_node(c, n, "com_assign: bad node");
        return;
    }
  }
}

// ---------------------------------------------------------------------------
// Compile-time blocks and locals.

void block_enter(CompileState* c, int kind) {
  if (c->block_count >= MAX_STATIC_BLOCKS) {
    report_compile_error(c, SystemError, "too many statically nested blocks");
    return;
  }
  c->blocks[c->block_count++] = kind;
}

void block_leave(CompileState* c, int kind) {
  if (c->block_count > 0) c->block_count--;
  if (c->error_count == 0 && c->blocks[c->block_count] != kind)
    report_compile_error(c, SystemError, "bad block pop");
}

/// Assigns the next fast-local slot to `name`.
int add_local(CompileState* c, const char* name) {
  if (list_len(c->varnames) != c->nlocals) {
    if (c->error_count == 0) report_compile_error(c, SystemError, "mixed up var name/index");
    return 0;
  }
  int slot = c->nlocals++;
  Ref<> key = make_string_from_text(name);
  Ref<> iv = make_int(slot);
  if (!key || !iv || dict_set(c->locals, key, iv) < 0 || list_append(c->varnames, key) < 0)
    count_error(c);
  return slot;
}

int add_local_obj(CompileState* c, Object* name) {
  if (list_len(c->varnames) != c->nlocals) {
    if (c->error_count == 0) report_compile_error(c, SystemError, "mixed up var name/index");
    return 0;
  }
  int slot = c->nlocals++;
  Ref<> iv = make_int(slot);
  if (!iv || dict_set(c->locals, name, iv) < 0 || list_append(c->varnames, name) < 0)
    count_error(c);
  return slot;
}

// ---------------------------------------------------------------------------
// Statements.

/// Walks down to a documentation string; returns null with no error when
/// there is none, null with an error when its literal is malformed.
Ref<> get_docstring(Node* n, bool* failed) {
  *failed = false;
  for (;;) {
    switch (TYPE(n)) {
      case file_input: {
        Node* first = nullptr;
        for (int i = 0; i < NCH(n); i++)
          if (TYPE(CHILD(n, i)) == stmt) {
            first = CHILD(n, i);
            break;
          }
        if (!first) return nullptr;
        n = first;
        break;
      }
      case suite:
        if (NCH(n) == 1) {
          n = CHILD(n, 0);
        } else {
          Node* first = nullptr;
          for (int i = 0; i < NCH(n); i++)
            if (TYPE(CHILD(n, i)) == stmt) {
              first = CHILD(n, i);
              break;
            }
          if (!first) return nullptr;
          n = first;
        }
        break;
      case stmt:
      case simple_stmt:
      case small_stmt:
        n = CHILD(n, 0);
        break;
      case expr_stmt:
      case test:
      case and_test:
      case not_test:
      case comparison:
      case expr:
      case xor_expr:
      case and_expr:
      case shift_expr:
      case arith_expr:
      case term:
      case factor:
      case power:
      case testlist:
        if (NCH(n) != 1) return nullptr;
        n = CHILD(n, 0);
        break;
      case atom:
        if (TYPE(CHILD(n, 0)) == STRING) {
          Ref<> v = parse_strings(n);
          if (!v) *failed = true;
          return v;
        }
        return nullptr;
      default:
        return nullptr;
    }
  }
}

void com_expr_stmt(CompileState* c, Node* n) {
  if (NCH(n) == 1) {
    com_node(c, CHILD(n, 0));
    emit_op(c, c->interactive ? ECHO_VALUE : STACK_DROP);
    return;
  }
  com_node(c, CHILD(n, NCH(n) - 1));
  for (int i = 0; i < NCH(n) - 2; i += 2) {
    if (i + 2 < NCH(n) - 1) emit_op(c, STACK_DUP);
    com_assign(c, CHILD(n, i), 1);
  }
}

void com_print_stmt(CompileState* c, Node* n) {
  for (int i = 1; i < NCH(n); i += 2) {
    com_node(c, CHILD(n, i));
    emit_op(c, PRINT_ONE);
  }
  if (TYPE(CHILD(n, NCH(n) - 1)) != COMMA) emit_op(c, PRINT_EOL);
}

void com_return_stmt(CompileState* c, Node* n) {
  if (!c->in_function) report_compile_error(c, SyntaxError, "'return' outside function");
  if (NCH(n) < 2)
    emit_const(c, None);
  else
    com_node(c, CHILD(n, 1));
  emit_op(c, RETURN_TOP);
}

void com_raise_stmt(CompileState* c, Node* n) {
  int count = 0;
  for (int i = 1; i < NCH(n); i += 2) {
    com_node(c, CHILD(n, i));
    count++;
  }
  emit_op_arg(c, RAISE_VARARGS, count);
}

void com_import_stmt(CompileState* c, Node* n) {
  if (STR(CHILD(n, 0))[0] == 'f') {
    // 'from' dotted_name 'import' ('*' | NAME (',' NAME)*)
    emit_name_op_node(c, MODULE_IMPORT, CHILD(n, 1));
    for (int i = 3; i < NCH(n); i += 2) emit_name_op_node(c, FROM_IMPORT, CHILD(n, i));
    emit_op(c, STACK_DROP);
    return;
  }
  for (int i = 1; i < NCH(n); i += 2) {
    Node* dn = CHILD(n, i);
    emit_name_op_node(c, MODULE_IMPORT, dn);
    emit_name_op(c, NAME_STORE, STR(CHILD(dn, 0)));
  }
}

void com_global_stmt(CompileState* c, Node* n) {
  for (int i = 1; i < NCH(n); i += 2) {
    const char* s = STR(CHILD(n, i));
    char buffer[256];
    if (wants_mangling(c, s) && mangle_name(c->private_name, s, buffer)) s = buffer;
    Ref<> key = make_string_from_text(s);
    if (!key) {
      count_error(c);
      continue;
    }
    if (dict_get_string(c->locals, key)) {
      report_compile_error(c, SyntaxError, "name is local and global");
    } else if (dict_set(c->globals, key, None) < 0) {
      count_error(c);
    }
  }
}

void com_exec_stmt(CompileState* c, Node* n) {
  // 'exec' expr ['in' test [',' test]]
  com_node(c, CHILD(n, 1));
  if (NCH(n) >= 4)
    com_node(c, CHILD(n, 3));
  else
    emit_const(c, None);
  if (NCH(n) >= 6)
    com_node(c, CHILD(n, 5));
  else
    emit_op(c, STACK_DUP);
  emit_op(c, EXEC_CODE);
}

bool is_keyword(Node* n, const char* word) { return TYPE(n) == NAME && strcmp(STR(n), word) == 0; }

void com_if_stmt(CompileState* c, Node* n) {
  int end_chain = 0;
  int i = 0;
  for (; i + 3 < NCH(n) && !is_keyword(CHILD(n, i), "else"); i += 4) {
    if (i > 0) emit_op_arg(c, LINE_NUMBER, CHILD(n, i + 1)->lineno);
    com_node(c, CHILD(n, i + 1));
    int next_arm = 0;
    emit_forward_jump(c, JUMP_REL_IF_FALSE, &next_arm);
    emit_op(c, STACK_DROP);
    com_node(c, CHILD(n, i + 3));
    emit_forward_jump(c, JUMP_REL, &end_chain);
    patch_jump_chain(c, next_arm);
    emit_op(c, STACK_DROP);
  }
  if (i + 2 < NCH(n)) com_node(c, CHILD(n, i + 2));
  patch_jump_chain(c, end_chain);
}

// The body of a while or for loop, then the jump back to the loop test;
// restores the enclosing loop's start afterwards.
void com_loop_body(CompileState* c, Node* body, int saved_start) {
  c->loop_depth++;
  com_node(c, body);
  c->loop_depth--;
  emit_op_arg(c, JUMP_ABS, c->loop_start);
  c->loop_start = saved_start;
}

// Leaves the loop block, compiles the 'else' suite (present when the loop
// node has more than `else_after` children; it is the child two further
// on) and makes 'break' jumps land after it.
void com_loop_exit(CompileState* c, Node* n, int else_after, int exit_chain) {
  emit_op(c, BLOCK_POP);
  block_leave(c, BLOCK_LOOP);
  if (NCH(n) > else_after) com_node(c, CHILD(n, else_after + 2));
  patch_jump_chain(c, exit_chain);
}

void com_while_stmt(CompileState* c, Node* n) {
  // 'while' test ':' suite ['else' ':' suite]
  int saved_start = c->loop_start;
  int exit_chain = 0, false_chain = 0;
  emit_forward_jump(c, BLOCK_LOOP, &exit_chain);
  block_enter(c, BLOCK_LOOP);
  c->loop_start = c->next_offset;
  emit_op_arg(c, LINE_NUMBER, n->lineno);
  com_node(c, CHILD(n, 1));
  emit_forward_jump(c, JUMP_REL_IF_FALSE, &false_chain);
  emit_op(c, STACK_DROP);
  com_loop_body(c, CHILD(n, 3), saved_start);
  patch_jump_chain(c, false_chain);
  emit_op(c, STACK_DROP);
  com_loop_exit(c, n, 4, exit_chain);
}

void com_for_stmt(CompileState* c, Node* n) {
  // 'for' exprlist 'in' testlist ':' suite ['else' ':' suite]
  int saved_start = c->loop_start;
  int exit_chain = 0, end_chain = 0;
  emit_forward_jump(c, BLOCK_LOOP, &exit_chain);
  block_enter(c, BLOCK_LOOP);
  com_node(c, CHILD(n, 3));
  Ref<> zero = make_int(0);
  emit_op_arg(c, CONST_LOAD, intern_constant_or_fail(c, zero));
  c->loop_start = c->next_offset;
  emit_op_arg(c, LINE_NUMBER, n->lineno);
  emit_forward_jump(c, FOR_STEP, &end_chain);
  com_assign(c, CHILD(n, 1), 1);
  com_loop_body(c, CHILD(n, 5), saved_start);
  patch_jump_chain(c, end_chain);
  com_loop_exit(c, n, 6, exit_chain);
}

void com_try_except(CompileState* c, Node* n) {
  int handler = 0, else_chain = 0, end_chain = 0;
  emit_forward_jump(c, BLOCK_EXCEPT, &handler);
  block_enter(c, BLOCK_EXCEPT);
  com_node(c, CHILD(n, 2));
  emit_op(c, BLOCK_POP);
  block_leave(c, BLOCK_EXCEPT);
  emit_forward_jump(c, JUMP_REL, &else_chain);
  patch_jump_chain(c, handler);
  // On entry to the handlers the stack holds traceback, value, type (top).
  bool previous_was_default = false;
  int i = 3;
  for (; i < NCH(n) && TYPE(CHILD(n, i)) == except_clause; i += 3) {
    Node* clause = CHILD(n, i);
    if (previous_was_default) {
      report_compile_error(c, SyntaxError, "default 'except:' must be last");
      break;
    }
    emit_op_arg(c, LINE_NUMBER, clause->lineno);
    int no_match = 0;
    bool has_expr = NCH(clause) > 1;
    if (has_expr) {
      emit_op(c, STACK_DUP);
      com_node(c, CHILD(clause, 1));
      emit_op_arg(c, COMPARE, CMP_EXCEPTION_MATCH);
      emit_forward_jump(c, JUMP_REL_IF_FALSE, &no_match);
      emit_op(c, STACK_DROP);
    } else {
      previous_was_default = true;
    }
    emit_op(c, STACK_DROP);  // the type
    if (NCH(clause) > 3)
      com_assign(c, CHILD(clause, 3), 1);
    else
      emit_op(c, STACK_DROP);  // the value
    emit_op(c, STACK_DROP);    // the traceback
    com_node(c, CHILD(n, i + 2));
    emit_forward_jump(c, JUMP_REL, &end_chain);
    if (has_expr) {
      patch_jump_chain(c, no_match);
      emit_op(c, STACK_DROP);  // the false comparison result
    }
  }
  emit_op(c, FINALLY_END);
  patch_jump_chain(c, else_chain);
  // 'else' ':' suite after the clauses
  for (; i < NCH(n); i++) {
    if (is_keyword(CHILD(n, i), "else")) {
      if (i + 2 < NCH(n)) com_node(c, CHILD(n, i + 2));
      break;
    }
  }
  patch_jump_chain(c, end_chain);
}

void com_try_finally(CompileState* c, Node* n) {
  // 'try' ':' suite 'finally' ':' suite
  int finally_chain = 0;
  emit_forward_jump(c, BLOCK_FINALLY, &finally_chain);
  block_enter(c, BLOCK_FINALLY);
  com_node(c, CHILD(n, 2));
  emit_op(c, BLOCK_POP);
  block_leave(c, BLOCK_FINALLY);
  block_enter(c, FINALLY_END);
  emit_const(c, None);  // marks normal completion
  patch_jump_chain(c, finally_chain);
  Node* body = CHILD(n, 5);
  emit_op_arg(c, LINE_NUMBER, body->lineno);
  com_node(c, body);
  emit_op(c, FINALLY_END);
  block_leave(c, FINALLY_END);
}

void com_try_stmt(CompileState* c, Node* n) {
  if (NCH(n) > 3 && TYPE(CHILD(n, 3)) == except_clause)
    com_try_except(c, n);
  else
    com_try_finally(c, n);
}

void com_suite(CompileState* c, Node* n) {
  if (NCH(n) == 1) {
    com_node(c, CHILD(n, 0));
    return;
  }
  for (int i = 0; i < NCH(n); i++)
    if (TYPE(CHILD(n, i)) == stmt) com_node(c, CHILD(n, i));
}

void com_funcdef(CompileState* c, Node* n) {
  Ref<> co = compile_unit(n, c->filename, c);
  if (!co) {
    count_error(c);
    return;
  }
  int index = intern_constant(c, co);
  int ndefs = com_argdefs(c, n);
  emit_op_arg(c, CONST_LOAD, index);
  emit_op_arg(c, FUNCTION_MAKE, ndefs);
  emit_name_op(c, NAME_STORE, STR(CHILD(n, 1)));
}

void com_classdef(CompileState* c, Node* n) {
  // 'class' NAME ['(' testlist ')'] ':' suite
  Ref<> name = make_string_from_text(STR(CHILD(n, 1)));
  emit_op_arg(c, CONST_LOAD, intern_constant_or_fail(c, name));
  if (TYPE(CHILD(n, 2)) == LPAR) {
    Node* bases = CHILD(n, 3);
    int count = 0;
    for (int i = 0; i < NCH(bases); i += 2) {
      com_node(c, CHILD(bases, i));
      count++;
    }
    emit_op_arg(c, TUPLE_BUILD, count);
  } else {
    emit_op_arg(c, TUPLE_BUILD, 0);
  }
  Ref<> co = compile_unit(n, c->filename, c);
  emit_op_arg(c, CONST_LOAD, intern_constant_or_fail(c, co));
  emit_op_arg(c, FUNCTION_MAKE, 0);
  emit_op_arg(c, OBJECT_CALL, 0);
  emit_op(c, CLASS_MAKE);
  emit_name_op(c, NAME_STORE, STR(CHILD(n, 1)));
}

/// Compiles any statement or expression node.
void com_node(CompileState* c, Node* n) {
  RecursionGuard guard;
  if (guard.failed()) {
    count_error(c);
    return;
  }
  switch (TYPE(n)) {
    case simple_stmt:
      emit_op_arg(c, LINE_NUMBER, n->lineno);
      for (int i = 0; i < NCH(n) && TYPE(CHILD(n, i)) != NEWLINE; i += 2) com_node(c, CHILD(n, i));
      break;
    case compound_stmt:
      emit_op_arg(c, LINE_NUMBER, n->lineno);
      com_node(c, CHILD(n, 0));
      break;
    case stmt:
    case small_stmt:
    case flow_stmt:
      com_node(c, CHILD(n, 0));
      break;
    case expr_stmt:
      com_expr_stmt(c, n);
      break;
    case print_stmt:
      com_print_stmt(c, n);
      break;
    case del_stmt:
      com_assign(c, CHILD(n, 1), 0);
      break;
    case pass_stmt:
      break;
    case break_stmt:
      if (c->loop_depth == 0) report_compile_error(c, SyntaxError, "'break' outside loop");
      emit_op(c, LOOP_BREAK);
      break;
    case continue_stmt:
      if (c->block_count == 0 || c->blocks[c->block_count - 1] != BLOCK_LOOP)
        report_compile_error(c, SyntaxError, "'continue' not properly in loop");
      else
        emit_op_arg(c, JUMP_ABS, c->loop_start);
      break;
    case return_stmt:
      com_return_stmt(c, n);
      break;
    case raise_stmt:
      com_raise_stmt(c, n);
      break;
    case import_stmt:
      com_import_stmt(c, n);
      break;
    case global_stmt:
      com_global_stmt(c, n);
      break;
    case exec_stmt:
      com_exec_stmt(c, n);
      break;
    case funcdef:
      com_funcdef(c, n);
      break;
    case classdef:
      com_classdef(c, n);
      break;
    case if_stmt:
      com_if_stmt(c, n);
      break;
    case while_stmt:
      com_while_stmt(c, n);
      break;
    case for_stmt:
      com_for_stmt(c, n);
      break;
    case try_stmt:
      com_try_stmt(c, n);
      break;
    case suite:
      com_suite(c, n);
      break;

    // Expressions.
    case testlist:
    case exprlist:
      com_list(c, n);
      break;
    case test:
      if (TYPE(CHILD(n, 0)) == lambdef)
        com_lambda(c, CHILD(n, 0));
      else if (NCH(n) == 1)
        com_node(c, CHILD(n, 0));
      else
        com_shortcircuit(c, n, JUMP_REL_IF_TRUE);
      break;
    case lambdef:
      com_lambda(c, n);
      break;
    case and_test:
      if (NCH(n) == 1)
        com_node(c, CHILD(n, 0));
      else
        com_shortcircuit(c, n, JUMP_REL_IF_FALSE);
      break;
    case not_test:
      if (NCH(n) == 1) {
        com_node(c, CHILD(n, 0));
      } else {
        com_node(c, CHILD(n, 1));
        emit_op(c, PREFIX_NOT);
      }
      break;
    case comparison:
      com_comparison(c, n);
      break;
    case expr:
    case xor_expr:
    case and_expr:
    case shift_expr:
    case arith_expr:
    case term:
      com_binary(c, n);
      break;
    case factor:
      com_factor(c, n);
      break;
    case power:
      com_power(c, n);
      break;
    case atom:
      com_atom(c, n);
      break;
    default:
      report_bad_node(c, n, "com_node: unexpected node type");
      break;
  }
}

// ---------------------------------------------------------------------------
// Definitions.

/// Compiles the default values of a funcdef or lambdef, leaving them on
/// the stack; returns their count.
int com_argdefs(CompileState* c, Node* n) {
  Node* args = TYPE(n) == lambdef ? CHILD(n, 1) : CHILD(CHILD(n, 2), 1);
  if (TYPE(args) != varargslist) return 0;
  int ndefs = 0;
  int i = 0;
  while (i < NCH(args)) {
    int t = TYPE(CHILD(args, i));
    if (t == STAR || t == DOUBLESTAR) break;
    i++;  // past the fpdef
    if (i < NCH(args) && TYPE(CHILD(args, i)) == EQUAL) {
      com_node(c, CHILD(args, i + 1));
      ndefs++;
      i += 2;
    } else if (ndefs) {
      // A parameter without a default after one with a default.
      emit_const(c, None);
      ndefs++;
    }
    if (i < NCH(args) && TYPE(CHILD(args, i)) == COMMA) i++;
  }
  return ndefs;
}

/// Unpacks the value on the stack into the names of an fplist.
void com_fplist(CompileState* c, Node* n);

void com_fpdef(CompileState* c, Node* n) {
  if (TYPE(CHILD(n, 0)) == LPAR)
    com_fplist(c, CHILD(n, 1));
  else
    emit_op_arg(c, LOCAL_STORE, add_local(c, STR(CHILD(n, 0))));
}

void com_fplist(CompileState* c, Node* n) {
  RecursionGuard guard;
  if (guard.failed()) {
    count_error(c);
    return;
  }
  if (NCH(n) == 1) {
    com_fpdef(c, CHILD(n, 0));
    return;
  }
  emit_op_arg(c, TUPLE_UNPACK, (NCH(n) + 1) / 2);
  for (int i = 0; i < NCH(n); i += 2) com_fpdef(c, CHILD(n, i));
}

/// Assigns the parameter slots of a varargslist and unpacks sublists.
void com_arglist(CompileState* c, Node* n) {
  bool any_sublist = false;
  int i = 0;
  while (i < NCH(n)) {
    Node* ch = CHILD(n, i);
    if (TYPE(ch) == STAR || TYPE(ch) == DOUBLESTAR) break;
    if (TYPE(CHILD(ch, 0)) == NAME) {
      add_local(c, STR(CHILD(ch, 0)));
    } else {
      add_local(c, "");
      any_sublist = true;
    }
    c->argcount++;
    i++;
    if (i < NCH(n) && TYPE(CHILD(n, i)) == EQUAL) i += 2;
    if (i < NCH(n) && TYPE(CHILD(n, i)) == COMMA) i++;
  }
  if (i + 1 < NCH(n) && TYPE(CHILD(n, i)) == STAR && TYPE(CHILD(n, i + 1)) == NAME) {
    c->flags |= CODE_EXTRA_ARGS;
    add_local(c, STR(CHILD(n, i + 1)));
    i += 2;
    if (i < NCH(n) && TYPE(CHILD(n, i)) == COMMA) i++;
  }
  if (i < NCH(n)) {
    // DOUBLESTAR NAME, or STAR STAR NAME: the name is the last child.
    c->flags |= CODE_EXTRA_KEYWORDS;
    add_local(c, STR(CHILD(n, NCH(n) - 1)));
  }
  if (!any_sublist) return;
  int slot = 0;
  for (i = 0; i < NCH(n); i++) {
    Node* ch = CHILD(n, i);
    if (TYPE(ch) == STAR || TYPE(ch) == DOUBLESTAR) break;
    if (TYPE(ch) != fpdef) continue;
    if (TYPE(CHILD(ch, 0)) == LPAR) {
      emit_op_arg(c, LOCAL_LOAD, slot);
      com_fplist(c, CHILD(ch, 1));
    }
    slot++;
    // Skip a default expression: it is a test, not an fpdef.
  }
}

/// Interns the documentation string of `body` (or None) as the unit's
/// first constant; returns the string or null.
Ref<> intern_doc_first(CompileState* c, Node* body) {
  bool failed;
  Ref<> doc = get_docstring(body, &failed);
  if (failed) count_error(c);
  if (doc)
    intern_constant(c, doc);
  else
    intern_constant(c, None);
  return doc;
}

void compile_funcdef_body(CompileState* c, Node* n) {
  // 'def' NAME parameters ':' suite
  c->name = STR(CHILD(n, 1));
  (void)intern_doc_first(c, CHILD(n, 4));
  Node* params = CHILD(n, 2);
  if (TYPE(CHILD(params, 1)) == varargslist) com_arglist(c, CHILD(params, 1));
  c->in_function = 1;
  com_node(c, CHILD(n, 4));
  c->in_function = 0;
  emit_const(c, None);
  emit_op(c, RETURN_TOP);
}

void compile_lambdef_body(CompileState* c, Node* n) {
  // 'lambda' [varargslist] ':' test
  c->name = "<lambda>";
  intern_constant(c, None);
  if (TYPE(CHILD(n, 1)) == varargslist) com_arglist(c, CHILD(n, 1));
  com_node(c, CHILD(n, NCH(n) - 1));
  emit_op(c, RETURN_TOP);
}

void compile_classdef_body(CompileState* c, Node* n) {
  c->name = STR(CHILD(n, 1));
  c->private_name = c->name;
  bool failed;
  Ref<> doc = get_docstring(CHILD(n, NCH(n) - 1), &failed);
  if (failed) count_error(c);
  if (doc) {
    emit_op_arg(c, CONST_LOAD, intern_constant(c, doc));
    emit_name_op(c, NAME_STORE, "__doc__");
  } else {
    intern_constant(c, None);
  }
  com_node(c, CHILD(n, NCH(n) - 1));
  emit_op(c, PUSH_LOCALS);
  emit_op(c, RETURN_TOP);
}

void compile_file_input(CompileState* c, Node* n) {
  bool failed;
  Ref<> doc = get_docstring(n, &failed);
  if (failed) count_error(c);
  if (doc) {
    emit_op_arg(c, CONST_LOAD, intern_constant(c, doc));
    emit_name_op(c, NAME_STORE, "__doc__");
  }
  for (int i = 0; i < NCH(n); i++) {
    Node* ch = CHILD(n, i);
    if (TYPE(ch) != NEWLINE && TYPE(ch) != ENDMARKER) com_node(c, ch);
  }
  emit_const(c, None);
  emit_op(c, RETURN_TOP);
}

/// Emits the body of one unit according to the kind of its root node.
void compile_node(CompileState* c, Node* n) {
  emit_op_arg(c, LINE_NUMBER, n->lineno);
  switch (TYPE(n)) {
    case single_input:
      c->interactive++;
      if (NCH(n) > 0 && TYPE(CHILD(n, 0)) != NEWLINE) com_node(c, CHILD(n, 0));
      emit_const(c, None);
      emit_op(c, RETURN_TOP);
      c->interactive--;
      break;
    case file_input:
      compile_file_input(c, n);
      break;
    case eval_input:
      com_node(c, CHILD(n, 0));
      emit_op(c, RETURN_TOP);
      break;
    case funcdef:
      compile_funcdef_body(c, n);
      break;
    case lambdef:
      compile_lambdef_body(c, n);
      break;
    case classdef:
      compile_classdef_body(c, n);
      break;
    default:
      report_bad_node(c, n, "compile_node: unexpected node type");
      break;
  }
}

// ---------------------------------------------------------------------------
// The local-variable optimisation.

/// Decides CODE_FAST_LOCALS and rewrites name instructions of a finished
/// function or lambda body into fast-local and global instructions.
void optimize_locals(CompileState* c) {
  Ref<> saved_type, saved_value, saved_tb;
  error_take(&saved_type, &saved_value, &saved_tb);
  c->flags |= CODE_FAST_LOCALS;
  unsigned char* code = c->code;
  int size = c->next_offset;

  // First pass: every stored, deleted or from-imported name becomes local.
  for (int p = 0; p < size;) {
    int op = code[p];
    int arg = 0;
    if (op >= HAVE_ARGUMENT && p + 2 < size) arg = code[p + 1] | (code[p + 2] << 8);
    if (op == EXEC_CODE) {
      c->flags &= ~CODE_FAST_LOCALS;
    } else if ((op == NAME_STORE || op == NAME_DEL || op == FROM_IMPORT) &&
               arg < list_len(c->names)) {
      Object* name = list_item(c->names, arg);
      if (!dict_get_string(c->locals, name)) {
        if (error_current()) error_clear();
        add_local_obj(c, name);
      }
    }
    p += op >= HAVE_ARGUMENT ? 3 : 1;
  }
  // A star import may bind any name: keep the locals dictionary.
  if (dict_get_text(c->locals, "*")) c->flags &= ~CODE_FAST_LOCALS;
  if (error_current()) error_clear();

  // Second pass: rewrite.
  for (int p = 0; p < size;) {
    int op = code[p];
    if (op >= HAVE_ARGUMENT && p + 2 < size) {
      int arg = code[p + 1] | (code[p + 2] << 8);
      if ((op == NAME_LOAD || op == NAME_STORE || op == NAME_DEL) && arg < list_len(c->names)) {
        Object* name = list_item(c->names, arg);
        Object* slot = dict_get_string(c->locals, name);
        if (slot) {
          int s = int_value(slot);
          code[p] = op == NAME_LOAD ? LOCAL_LOAD : op == NAME_STORE ? LOCAL_STORE : LOCAL_DEL;
          if (s > 0xffff) {
            report_compile_error(c, SystemError, "com_addbyte: byte out of range");
          }
          code[p + 1] = static_cast<unsigned char>(s & 0xff);
          code[p + 2] = static_cast<unsigned char>((s >> 8) & 0xff);
        } else {
          if (error_current()) error_clear();
          if (op == NAME_LOAD && (c->flags & CODE_FAST_LOCALS)) code[p] = GLOBAL_LOAD;
        }
      }
    }
    p += op >= HAVE_ARGUMENT ? 3 : 1;
  }
  if (c->error_count == 0)
    error_put_back(std::move(saved_type), std::move(saved_value), std::move(saved_tb));
}

// ---------------------------------------------------------------------------
// Units.

bool init_state(CompileState* c, const char* filename) {
  c->filename = filename ? filename : "";
  c->consts = make_list(0);
  c->names = make_list(0);
  c->globals = make_dict();
  c->locals = make_dict();
  c->varnames = make_list(0);
  c->name_index = make_dict();
  if (!c->consts || !c->names || !c->globals || !c->locals || !c->varnames || !c->name_index)
    return false;
  if (!grow_code(c)) {
    error_no_memory();
    return false;
  }
  return true;
}

Ref<> compile_unit(Node* n, const char* filename, CompileState* enclosing) {
  // A nested unit may start while the enclosing unit has already raised an
  // error (in a default value or a base class expression).  That error is
  // set aside so that the table lookups here do not mistake it for their
  // own failure; the unit then yields no code, and the set-aside error is
  // restored unless the unit raised a later one of its own.
  Ref<> pending_type, pending_value, pending_tb;
  bool pending = error_current() != nullptr;
  if (pending) error_take(&pending_type, &pending_value, &pending_tb);
  Ref<> co = compile_unit_body(n, filename, enclosing);
  if (!pending) return co;
  if (!error_current())
    error_put_back(std::move(pending_type), std::move(pending_value), std::move(pending_tb));
  return nullptr;
}

Ref<> compile_unit_body(Node* n, const char* filename, CompileState* enclosing) {
  CompileState state;
  CompileState* c = &state;
  if (!init_state(c, filename)) return nullptr;
  c->private_name = enclosing ? enclosing->private_name : nullptr;
  compile_node(c, n);
  if ((TYPE(n) == funcdef || TYPE(n) == lambdef) && c->error_count == 0) {
    optimize_locals(c);
    c->flags |= CODE_NEW_NAMESPACE;
  } else if (TYPE(n) == classdef) {
    c->flags |= CODE_NEW_NAMESPACE;
  }
  if (c->error_count != 0) {
    if (!error_current()) error_set_text(SystemError, "compilation failed");
    return nullptr;
  }
  Ref<> code = make_string(reinterpret_cast<const char*>(c->code), c->next_offset);
  Ref<> consts = code ? list_to_tuple(c->consts) : nullptr;
  Ref<> names = consts ? list_to_tuple(c->names) : nullptr;
  Ref<> varnames = names ? list_to_tuple(c->varnames) : nullptr;
  Ref<> filename_obj = varnames ? make_string_from_text(c->filename) : nullptr;
  Ref<> name_obj = filename_obj ? make_string_from_text(c->name) : nullptr;
  if (!name_obj || error_current()) return nullptr;
  return new_code_object(c->argcount, c->nlocals, c->flags, code, consts, names, varnames,
                         filename_obj, name_obj);
}

}  // namespace

Ref<> compile_tree(Node* tree, const char* filename) {
  if (!tree) {
    error_bad_internal_call();
    return nullptr;
  }
  return compile_unit(tree, filename, nullptr);
}

}  // namespace quelm

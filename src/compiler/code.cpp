// The code object type: construction with argument validation, the
// read-only member table, representation, ordering and hash.
//
// A code object owns one reference to each of its six object fields; the
// evaluator may attach a decoded form (co_exec_cache) that dies with it.
#include "compiler/code.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "compiler/opcodes.h"
#include "core/error.h"
#include "core/member.h"
#include "core/memory.h"
#include "objects/stringobject.h"
#include "objects/tupleobject.h"

namespace quelm {

namespace {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
// CodeObject and its base both hold data, so it is not a standard-layout type and offsetof on it
// draws a GCC warning; uses of this macro must stay inside the diagnostic push/pop region.
#define CODE_OFF(field) static_cast<int>(offsetof(CodeObject, field))
// code_getattr passes no length with this table, so the null-named last entry has to remain the
// end marker. The cache fields are not listed and so cannot be read as attributes.
const MemberEntry code_members[] = {
    {"co_argcount", MEMBER_INT, CODE_OFF(co_argcount), MEMBER_READONLY},
    {"co_nlocals", MEMBER_INT, CODE_OFF(co_nlocals), MEMBER_READONLY},
    {"co_flags", MEMBER_INT, CODE_OFF(co_flags), MEMBER_READONLY},
    {"co_code", MEMBER_OBJECT, CODE_OFF(co_code), MEMBER_READONLY},
    {"co_consts", MEMBER_OBJECT, CODE_OFF(co_consts), MEMBER_READONLY},
    {"co_names", MEMBER_OBJECT, CODE_OFF(co_names), MEMBER_READONLY},
    {"co_varnames", MEMBER_OBJECT, CODE_OFF(co_varnames), MEMBER_READONLY},
    {"co_filename", MEMBER_OBJECT, CODE_OFF(co_filename), MEMBER_READONLY},
    {"co_name", MEMBER_OBJECT, CODE_OFF(co_name), MEMBER_READONLY},
    {nullptr, 0, 0, 0},
};
#undef CODE_OFF
#pragma GCC diagnostic pop

// The decoded form goes first, through the function stored beside it, while the fields it was
// built from are still alive; the six owned references follow, then the object's own memory.
void code_destroy(Object* o) {
  auto* co = static_cast<CodeObject*>(o);
  if (co->co_exec_cache && co->co_exec_cache_free) co->co_exec_cache_free(co->co_exec_cache);
  co->co_exec_cache = nullptr;
  xdecref(co->co_code);
  xdecref(co->co_consts);
  xdecref(co->co_names);
  xdecref(co->co_filename);
  xdecref(co->co_name);
  xdecref(co->co_varnames);
  free_object(o);
}

Ref<> code_getattr(Object* o, const char* name) {
  return member_get(o, code_members, name);
}

// The precisions cap the name at 100 and the file name at 300 bytes, which keeps the whole text
// within buf. The line is -1 when the code does not start with LINE_NUMBER.
Ref<> code_repr(Object* o) {
  auto* co = static_cast<CodeObject*>(o);
  const char* name = "???";
  const char* filename = "???";
  if (co->co_name && is_string(co->co_name)) name = str_chars(co->co_name);
  if (co->co_filename && is_string(co->co_filename)) filename = str_chars(co->co_filename);
  char buf[600];
  snprintf(buf, sizeof buf, "<code object %.100s at %lx, file \"%.300s\", line %d>", name,
           static_cast<unsigned long>(reinterpret_cast<uintptr_t>(o)), filename,
           code_first_line(co));
  return make_string_from_text(buf);
}

int sign_of_difference(int32_t a, int32_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// The first differing field decides. co_name and co_filename take no part, so code objects that
// differ only in those compare equal. code_hash must keep drawing on no field that is ignored
// here, or equal objects could hash differently.
int code_compare(Object* v, Object* w) {
  auto* a = static_cast<CodeObject*>(v);
  auto* b = static_cast<CodeObject*>(w);
  // The integer fields are compared by sign only: a 32-bit difference may
  // not fit.
  if (int c = sign_of_difference(a->co_argcount, b->co_argcount)) return c;
  if (int c = sign_of_difference(a->co_nlocals, b->co_nlocals)) return c;
  if (int c = sign_of_difference(a->co_flags, b->co_flags)) return c;
  if (int c = compare_objects(a->co_code, b->co_code)) return c;
  if (int c = compare_objects(a->co_consts, b->co_consts)) return c;
  if (int c = compare_objects(a->co_names, b->co_names)) return c;
  return compare_objects(a->co_varnames, b->co_varnames);
}

int32_t code_hash(Object* o) {
  auto* co = static_cast<CodeObject*>(o);
  int32_t h0 = hash_of(co->co_code);
  // -1 is the error result of a hash, so a failing field ends the computation at once.
  if (h0 == -1) return -1;
  int32_t h1 = hash_of(co->co_consts);
  if (h1 == -1) return -1;
  int32_t h2 = hash_of(co->co_names);
  if (h2 == -1) return -1;
  int32_t h3 = hash_of(co->co_varnames);
  if (h3 == -1) return -1;
  int32_t h = h0 ^ h1 ^ h2 ^ h3 ^ co->co_argcount ^ co->co_nlocals ^ co->co_flags;
  // A valid mix that happens to be -1 would read as a failure, so it becomes -2.
  if (h == -1) h = -2;
  return h;
}

// True for an empty tuple; an unfilled (null) item counts as a non-string.
bool all_strings_from_end(Object* t) {
  for (int i = tuple_len(t) - 1; i >= 0; i--) {
    Object* item = tuple_item(t, i);
    if (!item || !is_string(item)) return false;
  }
  return true;
}

}  // namespace

// Nested functions, lambdas and class bodies become constants of the enclosing unit, and
// intern_constant looks them up in a dictionary keyed by value, which is where the compare and
// hash slots matter.
TypeObject CodeType{{
    .name = "code",
    .basic_size = sizeof(CodeObject),
    .destroy = code_destroy,
    .get_attr = code_getattr,
    .compare = code_compare,
    .repr = code_repr,
    .hash = code_hash,
}};

int code_first_line(CodeObject* co) {
  Object* code = co->co_code;
  if (code && is_string(code) && str_size(code) >= 3) {
    auto* p = reinterpret_cast<const unsigned char*>(str_chars(code));
    if (p[0] == LINE_NUMBER) return p[1] + 256 * p[2];
  }
  return -1;
}

Ref<> disassemble_code(CodeObject* co) {
  Object* code = co->co_code;
  if (!code || !is_string(code)) {
    error_bad_internal_call();
    return nullptr;
  }
  auto* p = reinterpret_cast<const unsigned char*>(str_chars(code));
  int n = str_size(code);
  // Each line is at most about 60 bytes.
  size_t cap = static_cast<size_t>(n) * 64 + 1;
  char* buf = static_cast<char*>(mem_alloc(cap));
  if (!buf) return error_no_memory();
  size_t len = 0;
  for (int i = 0; i < n;) {
    int op = p[i];
    const char* name = opcode_name(op);
    int at = i;
    char line[96];
    // Both argument bytes must lie inside the string before they are read.
    if (op >= HAVE_ARGUMENT && i + 2 < n) {
      int arg = p[i + 1] | (p[i + 2] << 8);
      i += 3;
      // These arguments count from the end of the instruction, and i has already moved there: a
      // jump at offset 10 with argument 7 shows target 13 + 7 = 20. JUMP_ABS is left out because
      // its argument already is the target.
      bool relative = op == JUMP_REL || op == JUMP_REL_IF_FALSE || op == JUMP_REL_IF_TRUE ||
                      op == FOR_STEP || op == BLOCK_LOOP || op == BLOCK_EXCEPT ||
                      op == BLOCK_FINALLY;
      if (relative)
        snprintf(line, sizeof line, "%5d %s %d -> %d\n", at, name ? name : "?", arg, i + arg);
      else
        snprintf(line, sizeof line, "%5d %s %d\n", at, name ? name : "?", arg);
    } else {
      // An instruction cut off by the end of the string consumes the remaining bytes, which ends
      // the loop: with n = 5 and such an opcode at 3, i becomes 5.
      i += op >= HAVE_ARGUMENT ? n - i : 1;
      snprintf(line, sizeof line, "%5d %s\n", at, name ? name : "?");
    }
    size_t l = strlen(line);
    memcpy(buf + len, line, l);
    len += l;
  }
  // buf has no terminating zero, so the length is passed along; buf is freed whether or not the
  // string could be made.
  Ref<> v = make_string(buf, static_cast<int64_t>(len));
  mem_free(buf);
  return v;
}

// The tuple `t` of strings with each item replaced by its interned string:
// `t` itself when every item already is the interned one.
static Ref<> intern_name_tuple(Object* t) {
  int n = tuple_len(t);
  int i = 0;
  // Looks for the first item that is not its own interned string, so that no new tuple is built
  // when there is none.
  for (; i < n; i++) {
    Object* c = intern_string(tuple_item(t, i));
    if (!c) return nullptr;
    if (c != tuple_item(t, i)) break;
  }
  if (i == n) return newref(t);
  Ref<> r = make_tuple(n);
  if (!r) return nullptr;
  // Starts again from 0, because the new tuple needs the items that already matched as well. The
  // tuple passed in is not modified.
  for (int j = 0; j < n; j++) {
    Object* c = intern_string(tuple_item(t, j));
    if (!c) return nullptr;
    incref(c);
    tuple_item(r, j) = c;
  }
  return r;
}

Ref<CodeObject> new_code_object(int32_t argcount, int32_t nlocals, int32_t flags, Object* code,
                                Object* consts, Object* names, Object* varnames,
                                Object* filename, Object* name) {
  // The order matters: each null check precedes its type check, and the item scans run only once
  // names and varnames are known to be tuples.
  if (argcount < 0 || nlocals < 0 || !code || !is_string(code) || !consts ||
      !is_tuple(consts) || !names || !is_tuple(names) || !varnames || !is_tuple(varnames) ||
      !name || !is_string(name) || !filename || !is_string(filename) ||
      !all_strings_from_end(names) || !all_strings_from_end(varnames)) {
    error_bad_internal_call();
    return nullptr;
  }
  // Names are interned so that the dictionary lookups of the evaluator
  // find them by address.
  Ref<> inames = intern_name_tuple(names);
  if (!inames) return nullptr;
  Ref<> ivarnames = intern_name_tuple(varnames);
  if (!ivarnames) return nullptr;
  // From here on the borrowed pointers refer to the interned tuples, which inames and ivarnames
  // keep alive until the function returns.
  names = inames;
  varnames = ivarnames;
  // Allocation comes after every other step that can fail, so a half-filled code object never
  // reaches code_destroy.
  auto* co = alloc<CodeObject>(&CodeType);
  if (!co) return nullptr;
  co->co_argcount = argcount;
  co->co_nlocals = nlocals;
  co->co_flags = flags;
  // The arguments are borrowed, so each field takes a reference of its own, matched by an xdecref
  // in code_destroy.
  incref(code);
  co->co_code = code;
  incref(consts);
  co->co_consts = consts;
  incref(names);
  co->co_names = names;
  incref(varnames);
  co->co_varnames = varnames;
  incref(filename);
  co->co_filename = filename;
  incref(name);
  co->co_name = name;
  co->co_exec_cache = nullptr;
  co->co_exec_cache_free = nullptr;
  return Ref<CodeObject>::steal(co);
}

}  // namespace quelm

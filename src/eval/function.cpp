// Function objects.  A function holds one reference to each of its fields;
// func_defaults is null when the function has no defaults.  Functions have
// no attribute store, so no attribute of a function can be changed.
#include "eval/function.h"

#include <cinttypes>
#include <cstddef>
#include <cstdio>

#include "compiler/code.h"
#include "core/error.h"
#include "core/member.h"
#include "eval/ceval.h"
#include "objects/stringobject.h"
#include "objects/tupleobject.h"

namespace quelm {

namespace {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
#define FUNC_OFF(field) int(offsetof(FunctionObject, field))
// The name and the documentation are each reachable under two spellings that share one offset. The
// entry with a null name ends the table.
const MemberEntry function_members[] = {
    {"func_code", MEMBER_OBJECT, FUNC_OFF(func_code), MEMBER_READONLY},
    {"func_globals", MEMBER_OBJECT, FUNC_OFF(func_globals), MEMBER_READONLY},
    {"func_name", MEMBER_OBJECT, FUNC_OFF(func_name), MEMBER_READONLY},
    {"__name__", MEMBER_OBJECT, FUNC_OFF(func_name), MEMBER_READONLY},
    {"func_defaults", MEMBER_OBJECT, FUNC_OFF(func_defaults), MEMBER_READONLY},
    {"func_doc", MEMBER_OBJECT, FUNC_OFF(func_doc), MEMBER_READONLY},
    {"__doc__", MEMBER_OBJECT, FUNC_OFF(func_doc), MEMBER_READONLY},
    {nullptr, 0, 0, 0},
};
#undef FUNC_OFF
#pragma GCC diagnostic pop

Ref<> function_getattr(Object* o, const char* name) {
  // Restricted code can still read `__name__` and `__doc__`, since names with a leading underscore
  // pass. The test comes before the lookup, so an unknown name such as `foo` also gives
  // RuntimeError there.
  if (name[0] != '_' && in_restricted_mode()) {
    error_set_text(RuntimeError, "function attributes not accessible in restricted mode");
    return nullptr;
  }
  return member_get(o, function_members, name);
}

Ref<> function_repr(Object* o) {
  auto* f = static_cast<FunctionObject*>(o);
  char buf[200];
  // make_function stores None as the name when it was not given a code object. The other branch
  // cuts the name at 100 bytes, so the text fits in `buf`.
  if (f->func_name == None || !is_string(f->func_name))
    std::snprintf(buf, sizeof buf, "<anonymous function at %" PRIxPTR ">",
                  reinterpret_cast<uintptr_t>(o));
  else
    std::snprintf(buf, sizeof buf, "<function %.100s at %" PRIxPTR ">", str_chars(f->func_name),
                  reinterpret_cast<uintptr_t>(o));
  return make_string_from_text(buf);
}

// Null (no defaults) orders before any tuple.
int compare_nullable(Object* a, Object* b) {
  // This also settles the case of two nulls, so at most one side is null below.
  if (a == b) return 0;
  if (!a) return -1;
  if (!b) return 1;
  return compare_objects(a, b);
}

// Functions are equal when they share the very same globals dictionary and have equal defaults and
// code; name and documentation play no part. Globals are ordered by address, so their contents are
// never compared.
int function_compare(Object* v, Object* w) {
  auto* a = static_cast<FunctionObject*>(v);
  auto* b = static_cast<FunctionObject*>(w);
  if (a->func_globals != b->func_globals)
    return reinterpret_cast<uintptr_t>(a->func_globals) <
                   reinterpret_cast<uintptr_t>(b->func_globals)
               ? -1
               : 1;
  int c = compare_nullable(a->func_defaults, b->func_defaults);
  if (c != 0) return c;
  return compare_nullable(a->func_code, b->func_code);
}

int32_t function_hash(Object* o) {
  auto* f = static_cast<FunctionObject*>(o);
  // Defaults are left out of the hash although function_compare looks at them: functions differing
  // only there collide, which is harmless.
  int32_t h = hash_of(f->func_code);
  if (h == -1) return -1;
  h ^= static_cast<int32_t>(reinterpret_cast<uintptr_t>(f->func_globals));
  // -1 is reserved for failure, so a real result of -1 is moved. A code hash of 5 with low address
  // bits 0xFFFFFFFA gives 0xFFFFFFFF, which is -1, and -2 is returned.
  if (h == -1) h = -2;
  return h;
}

void function_destroy(Object* o) {
  auto* f = static_cast<FunctionObject*>(o);
  xdecref(f->func_code);
  xdecref(f->func_globals);
  xdecref(f->func_name);
  xdecref(f->func_defaults);
  xdecref(f->func_doc);
  free_object(o);
}

}  // namespace

TypeObject FunctionType{{
    .name = "function",
    .basic_size = sizeof(FunctionObject),
    .destroy = function_destroy,
    .get_attr = function_getattr,
    .compare = function_compare,
    .repr = function_repr,
    .hash = function_hash,
}};

Ref<> make_function(Object* code, Object* globals) {
  auto* f = alloc<FunctionObject>(&FunctionType);
  if (!f) return nullptr;
  incref(code);
  f->func_code = code;
  incref(globals);
  f->func_globals = globals;
  f->func_defaults = nullptr;
  Object* name = None;
  Object* doc = None;
  if (code && is_code(code)) {
    auto* co = static_cast<CodeObject*>(code);
    name = co->co_name;
    // Constants ("adds", 1) give the documentation "adds"; (1, "adds") give None, because only the
    // first is looked at.
    if (is_tuple(co->co_consts) && tuple_len(co->co_consts) > 0) {
      Object* d = tuple_item(co->co_consts, 0);
      if (is_string(d)) doc = d;
    }
  }
  // Both pointers are borrowed up to here; the function needs its own references, which
  // function_destroy gives back.
  incref(name);
  f->func_name = name;
  incref(doc);
  f->func_doc = doc;
  return steal(f);
}

Object* function_code(Object* f) {
  if (!is_function(f)) {
    error_bad_internal_call();
    return nullptr;
  }
  return static_cast<FunctionObject*>(f)->func_code;
}

Object* function_globals(Object* f) {
  if (!is_function(f)) {
    error_bad_internal_call();
    return nullptr;
  }
  return static_cast<FunctionObject*>(f)->func_globals;
}

Object* function_defaults(Object* f) {
  if (!is_function(f)) {
    error_bad_internal_call();
    return nullptr;
  }
  // Null here can also mean "no defaults", with no error set, so a caller must check for an error
  // to tell the two apart.
  return static_cast<FunctionObject*>(f)->func_defaults;
}

int set_function_defaults(Object* f, Object* defaults) {
  if (!f || !is_function(f)) {
    error_bad_internal_call();
    return -1;
  }
  // None is how a caller removes the defaults; a null pointer is refused below, even though null
  // is what gets stored.
  if (defaults == None) {
    defaults = nullptr;
  } else if (!defaults || !is_tuple(defaults)) {
    error_set_text(SystemError, "non-tuple default args");
    return -1;
  }
  auto* fn = static_cast<FunctionObject*>(f);
  // The new reference is taken before the old one is dropped, so storing the same tuple again is
  // harmless, and the field already holds its new value when the old tuple may be destroyed.
  xincref(defaults);
  Object* old = fn->func_defaults;
  fn->func_defaults = defaults;
  xdecref(old);
  return 0;
}

}  // namespace quelm

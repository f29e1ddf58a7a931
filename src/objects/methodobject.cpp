// Built-in function and method objects, type "builtin_function_or_method",
// and method lookup in chains of native method tables.
//
// A built-in object points at a static MethodEntry (not owned) and holds one
// reference to its bound object, if any.  Calls are dispatched by the
// evaluator, which reads the entry's function and flags and passes `self`.
#include "objects/methodobject.h"

#include <cinttypes>
#include <cstring>

#include "core/error.h"
#include "eval/ceval.h"
#include "objects/listobject.h"
#include "objects/stringobject.h"

namespace quelm {

namespace {

// Wraps static table entries as callable objects and finds them by name. A lookup enters at
// find_method or find_method_in_chain, walks the tables in order and ends in make_builtin, which
// allocates a fresh object for each hit. The handlers listed in BuiltinFunctionType then serve
// that object and cast without a type test, while the public accessors test first and report a bad
// call. Objects keep a pointer into the table, not a copy, so a table must outlive the objects
// made from it.
inline BuiltinObject* as_builtin(Object* o) { return static_cast<BuiltinObject*>(o); }

// The bound object is released first because its pointer lives in the memory that free_object
// gives back.
void builtin_destroy(Object* o) {
  xdecref(as_builtin(o)->self);
  free_object(o);
}

Ref<> builtin_getattr(Object* o, const char* name) {
  BuiltinObject* b = as_builtin(o);
  if (std::strcmp(name, "__doc__") == 0) {
    if (b->entry->doc) return make_string_from_text(b->entry->doc);
    return new_none();
  }
  if (std::strcmp(name, "__name__") == 0) return make_string_from_text(b->entry->name);
  if (std::strcmp(name, "__self__") == 0) {
    if (in_restricted_mode()) {
      error_set_text(RuntimeError, "method.__self__ not accessible in restricted mode");
      return nullptr;
    }
    // A plain function has a null self, which shows up here as None.
    return newref(b->self ? b->self : None);
  }
  if (std::strcmp(name, "__members__") == 0) {
    static const char* const members[] = {"__doc__", "__name__", "__self__"};
    Ref<> list = make_list(3);
    if (!list) return nullptr;
    for (int i = 0; i < 3; ++i) {
      Ref<> s = make_string_from_text(members[i]);
      if (!s) return nullptr;
      list_item(list, i) = s.release();
    }
    return list;
  }
  error_set_text(AttributeError, name);
  return nullptr;
}

Ref<> builtin_repr(Object* o) {
  BuiltinObject* b = as_builtin(o);
  char buf[256];
  // The 80-character limits keep the longest text within the buffer: 17 + 80 + 4 + 80 + 11
  // characters, 16 hex digits of a 64-bit address and the closing bracket make 209.
  if (b->self)
    std::snprintf(buf, sizeof buf, "<built-in method %.80s of %.80s object at %" PRIxPTR ">",
                  b->entry->name, b->self->type->name, reinterpret_cast<uintptr_t>(b->self));
  else
    std::snprintf(buf, sizeof buf, "<built-in function %.80s>", b->entry->name);
  return make_string_from_text(buf);
}

int builtin_compare(Object* v, Object* w) {
  BuiltinObject* a = as_builtin(v);
  BuiltinObject* b = as_builtin(w);
  // Functions are looked at only when both sides share the same bound object, or are both plain.
  if (a->self != b->self) return compare_objects(a->self, b->self);
  if (a->entry->function == b->entry->function) return 0;
  return std::strcmp(a->entry->name, b->entry->name) < 0 ? -1 : 1;
}

// Mixes the bound object and the function pointer, the same two things that builtin_compare looks
// at; the entry's name plays no part.
int32_t builtin_hash(Object* o) {
  BuiltinObject* b = as_builtin(o);
  int32_t x = 0;
  if (b->self) {
    x = hash_of(b->self);
    if (x == -1) return -1;
  }
  uint32_t h = uint32_t(x) ^ uint32_t(hash_pointer(reinterpret_cast<const void*>(b->entry->function)));
  int32_t r = int32_t(h);
  // -1 is kept for "hashing failed", as the test on self's hash above shows, so a genuine -1
  // becomes -2.
  return r == -1 ? -2 : r;
}

}  // namespace

TypeObject BuiltinFunctionType{{
    .name = "builtin_function_or_method",
    .basic_size = int(sizeof(BuiltinObject)),
    .destroy = builtin_destroy,
    .get_attr = builtin_getattr,
    .compare = builtin_compare,
    .repr = builtin_repr,
    .hash = builtin_hash,
}};

Ref<> make_builtin(const MethodEntry* entry, Object* self) {
  BuiltinObject* b = alloc<BuiltinObject>(&BuiltinFunctionType);
  if (!b) return nullptr;
  b->entry = entry;
  // Taken only after the allocation succeeded, so the failure path has no reference to give back.
  xincref(self);
  b->self = self;
  return steal(b);
}

native_fn builtin_function(Object* o) {
  if (!o || !is_builtin(o)) {
    error_bad_internal_call();
    return nullptr;
  }
  return as_builtin(o)->entry->function;
}

// Null has two meanings here, so a caller that may hold a non-built-in must check the error state
// to tell them apart.
Object* builtin_self(Object* o) {
  if (!o || !is_builtin(o)) {
    error_bad_internal_call();
    return nullptr;
  }
  return as_builtin(o)->self;
}

int builtin_flags(Object* o) {
  if (!o || !is_builtin(o)) {
    error_bad_internal_call();
    return -1;
  }
  return as_builtin(o)->entry->flags;
}

// Two passes over the same tables: the first sizes the list, the second fills it. Tables of 3 and
// 2 names give n = 5 and slots 0 to 4. A name present in two tables is listed twice, and a null
// chain gives an empty list.
Ref<> method_names(const MethodChain* chain) {
  int64_t n = 0;
  for (const MethodChain* c = chain; c; c = c->link)
    for (const MethodEntry* e = c->methods; e->name; ++e) ++n;
  Ref<> list = make_list(n);
  if (!list) return nullptr;
  int i = 0;
  for (const MethodChain* c = chain; c; c = c->link)
    for (const MethodEntry* e = c->methods; e->name; ++e) {
      Ref<> s = make_string_from_text(e->name);
      if (!s) return nullptr;
      list_item(list, i++) = s.release();
    }
  if (list_sort(list) < 0) return nullptr;
  return list;
}

Ref<> find_method_in_chain(const MethodChain* chain, Object* self, const char* name) {
  // Tested before the tables, so an entry called "__methods__" would never be reached.
  if (name[0] == '_' && std::strcmp(name, "__methods__") == 0) return method_names(chain);
  // The first match wins, so an earlier table hides entries of the same name further down the
  // chain.
  for (const MethodChain* c = chain; c; c = c->link)
    for (const MethodEntry* e = c->methods; e->name; ++e)
      if (e->name[0] == name[0] && std::strcmp(e->name, name) == 0) return make_builtin(e, self);
  error_set_text(AttributeError, name);
  return nullptr;
}

Ref<> find_method(const MethodEntry* table, Object* self, const char* name) {
  // The link can live on the stack because the result keeps the entry pointer, not the chain.
  MethodChain chain{table, nullptr};
  return find_method_in_chain(&chain, self, name);
}

}  // namespace quelm

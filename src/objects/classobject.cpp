// Classes, instances and instance methods.
//
// A class owns its bases (a tuple, possibly empty), its namespace dictionary
// (which always holds "__doc__"), its name (a string or null) and the three
// attribute hooks found for "__getattr__", "__setattr__" and "__delattr__"
// when the class was made; the hooks are never recomputed.  An instance owns
// its class and its attribute dictionary.  A method owns its function, its
// instance (null when unbound) and its class.
//
// Instances take part in the generic operations through special methods
// looked up with the instance's own attribute read (instance dictionary,
// then the class and its bases with binding, then the __getattr__ hook).
// Binary operators reach instances only through `instance_binop`.  Walks
// over base classes are bounded by RecursionGuard.  Special-method names are
// made into string objects once and kept.
#include "objects/classobject.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "core/error.h"
#include "core/member.h"
#include "eval/call.h"
#include "eval/ceval.h"
#include "eval/function.h"
#include "objects/dictobject.h"
#include "objects/fileobject.h"
#include "objects/intobject.h"
#include "objects/stringobject.h"
#include "objects/tupleobject.h"
#include "runtime/sysmodule.h"

namespace quelm {

namespace {

// ---------------------------------------------------------------------------
// Special-method names, made once.  Looked up by text pointer first, then by
// contents; the table keeps one reference to each name for the whole run.

struct NameSlot {
  const char* text;
  Object* name;
};
constexpr int NAME_SLOTS = 128;
NameSlot name_slots[NAME_SLOTS];
int names_used = 0;

// The string object for `text`; new reference, or null with MemoryError.
Ref<> special_name(const char* text) {
  // The pointer test is only a shortcut: the contents are always confirmed,
  // since a caller's buffer may later hold another name.
  for (int i = 0; i < names_used; ++i)
    if (name_slots[i].text == text && std::strcmp(str_chars(name_slots[i].name), text) == 0)
      return newref(name_slots[i].name);
  for (int i = 0; i < names_used; ++i)
    if (std::strcmp(str_chars(name_slots[i].name), text) == 0) return newref(name_slots[i].name);
  Ref<> s = make_string_from_text(text);
  if (!s) return nullptr;
  string_hash(s);
  if (names_used < NAME_SLOTS) {
    name_slots[names_used++] = NameSlot{text, newref(s).release()};
  }
  return s;
}

// A name made once per use site and kept for the run (borrowed), or null
// with MemoryError.
Object* fixed_name(Object*& slot, const char* text) {
  if (!slot) {
    Ref<> s = make_string_from_text(text);
    if (!s) return nullptr;
    string_hash(s);
    slot = s.release();
  }
  return slot;
}
#define SPECIAL(text)                  \
  ([]() -> Object* {                   \
    static Object* slot = nullptr;     \
    return fixed_name(slot, text);     \
  }())

inline uintptr_t address_of(const void* p) { return reinterpret_cast<uintptr_t>(p); }

inline ClassObject* as_class(Object* o) { return static_cast<ClassObject*>(o); }
inline InstanceObject* as_instance(Object* o) { return static_cast<InstanceObject*>(o); }
inline MethodObject* as_method(Object* o) { return static_cast<MethodObject*>(o); }

// "__x" test and the "__x__" test used for read-only special names.
inline bool starts_dunder(Object* name) {
  const char* s = str_chars(name);
  return s[0] == '_' && s[1] == '_';
}
inline bool is_dunder(Object* name) {
  int n = str_size(name);
  const char* s = str_chars(name);
  return n >= 2 && s[0] == '_' && s[1] == '_' && s[n - 1] == '_' && s[n - 2] == '_';
}
inline bool name_is(Object* name, const char* text) {
  size_t n = std::strlen(text);  // folded for literals
  return size_t(str_size(name)) == n && std::memcmp(str_chars(name), text, n) == 0;
}

// The text of a class's name, "?" when it has none.
const char* class_name_text(Object* cls) {
  if (cls && is_class(cls)) {
    Object* n = as_class(cls)->name;
    if (n && is_string(n)) return str_chars(n);
  }
  return "?";
}

// The __dict__ of a class or instance, refused in restricted mode with
// RuntimeError `message`.
Ref<> dict_unless_restricted(Object* dict, const char* message) {
  if (in_restricted_mode()) {
    error_set_text(RuntimeError, message);
    return nullptr;
  }
  return newref(dict);
}

std::nullptr_t read_only_special() {
  error_set_text(TypeError, "read-only special attribute");
  return nullptr;
}

// ---------------------------------------------------------------------------
// Lookup in a class and its bases.

// Depth-first, left-to-right search.  Returns the borrowed value or null;
// *failed is set when the recursion guard refused to go deeper (error set).
Object* lookup(Object* cls, Object* name, Object** found_in, bool* failed) {
  RecursionGuard guard;
  if (guard.failed()) {
    *failed = true;
    return nullptr;
  }
  auto* c = as_class(cls);
  if (Object* v = dict_get_string(c->dict, name)) {
    *found_in = cls;
    return v;
  }
  int n = tuple_len(c->bases);
  for (int i = 0; i < n; ++i) {
    Object* base = tuple_item(c->bases, i);
    if (!is_class(base)) continue;
    Object* v = lookup(base, name, found_in, failed);
    if (v || *failed) return v;
  }
  return nullptr;
}

// Lookup that raises: AttributeError with the name when missing.
Object* lookup_or_raise(Object* cls, Object* name, Object** found_in) {
  bool failed = false;
  Object* v = lookup(cls, name, found_in, &failed);
  if (!v && !failed) error_set_value(AttributeError, name);
  return v;
}

bool subclass_walk(Object* c, Object* base, bool* failed) {
  if (c == base) return true;
  if (!c || !is_class(c)) return false;
  RecursionGuard guard;
  if (guard.failed()) {
    *failed = true;
    return false;
  }
  Object* bases = as_class(c)->bases;
  int n = tuple_len(bases);
  for (int i = 0; i < n; ++i) {
    if (subclass_walk(tuple_item(bases, i), base, failed)) return true;
    if (*failed) return false;
  }
  return false;
}

// ---------------------------------------------------------------------------
// The class type.

void class_destroy(Object* o) {
  auto* c = as_class(o);
  xdecref(c->bases);
  xdecref(c->dict);
  xdecref(c->name);
  xdecref(c->getattr_hook);
  xdecref(c->setattr_hook);
  xdecref(c->delattr_hook);
  free_object(o);
}

Ref<> class_getattr(Object* o, Object* name) {
  if (!is_string(name)) {
    error_bad_internal_call();
    return nullptr;
  }
  auto* c = as_class(o);
  if (starts_dunder(name)) {
    if (name_is(name, "__dict__"))
      return dict_unless_restricted(c->dict, "class.__dict__ not accessible in restricted mode");
    if (name_is(name, "__bases__")) return newref(c->bases);
    if (name_is(name, "__name__")) return newref(c->name ? c->name : None);
  }
  Object* found_in = nullptr;
  Object* v = lookup_or_raise(o, name, &found_in);
  if (!v) return nullptr;
  if (is_function(v)) return new_method(v, nullptr, found_in);
  return newref(v);
}

int class_setattr(Object* o, Object* name, Object* value) {
  if (!is_string(name)) {
    error_bad_internal_call();
    return -1;
  }
  if (is_dunder(name)) {
    read_only_special();
    return -1;
  }
  if (in_restricted_mode()) {
    error_set_text(RuntimeError, "classes are read-only in restricted mode");
    return -1;
  }
  auto* c = as_class(o);
  if (value) return dict_set(c->dict, name, value);
  if (dict_del(c->dict, name) < 0) {
    error_set_text(AttributeError, "delete non-existing class attribute");
    return -1;
  }
  return 0;
}

Ref<> class_repr(Object* o) {
  char buf[200];
  std::snprintf(buf, sizeof buf, "<class %.100s at %" PRIxPTR ">", class_name_text(o),
                address_of(o));
  return make_string_from_text(buf);
}

// ---------------------------------------------------------------------------
// Instance attributes.

Ref<> instance_getattr(Object* o, Object* name);

// A special method of an instance through its full attribute read.  A
// null name (it could not be made) passes the MemoryError on.
Ref<> special_method(Object* inst, Object* name) {
  if (!name) return nullptr;
  return instance_getattr(inst, name);
}

// Calls the special method `name` of `inst` with `args` (a tuple or null).
Ref<> call_special(Object* inst, Object* name, Object* args) {
  Ref<> method = special_method(inst, name);
  if (!method) return nullptr;
  return call_object(method, args);
}

Ref<> instance_getattr(Object* o, Object* name) {
  if (!is_string(name)) {
    error_bad_internal_call();
    return nullptr;
  }
  Ref<> v = instance_lookup(o, name);
  if (v) return v;
  Object* hook = as_instance(o)->in_class->getattr_hook;
  if (!hook) return nullptr;
  error_clear();
  Ref<> hold = newref(hook);  // the call may run code that drops the class
  Ref<> args = pack_tuple({o, name});
  if (!args) return nullptr;
  return call_object(hold, args);
}

int instance_setattr(Object* o, Object* name, Object* value) {
  if (!is_string(name)) {
    error_bad_internal_call();
    return -1;
  }
  if (starts_dunder(name) && (name_is(name, "__dict__") || name_is(name, "__class__"))) {
    read_only_special();
    return -1;
  }
  auto* inst = as_instance(o);
  Object* hook = value ? inst->in_class->setattr_hook : inst->in_class->delattr_hook;
  if (!hook) {
    if (value) return dict_set(inst->dict, name, value);
    if (dict_del(inst->dict, name) < 0) {
      error_set_text(AttributeError, "delete non-existing instance attribute");
      return -1;
    }
    return 0;
  }
  Ref<> hold = newref(hook);
  Ref<> args = value ? pack_tuple({o, name, value}) : pack_tuple({o, name});
  if (!args) return -1;
  Ref<> r = call_object(hold, args);
  return r ? 0 : -1;
}

// ---------------------------------------------------------------------------
// Instance destruction, with __del__.

void instance_destroy(Object* o) {
  auto* inst = as_instance(o);
  if (!inst->dict) {
    // Creation failed before the instance was complete: no __del__.
    xdecref(inst->in_class);
    free_object(o);
    return;
  }
  o->refcount = 1;  // __del__ may use the instance
  if (!error_current()) {
    // Most classes have no __del__: look for one without raising, and
    // free the instance at once when there is none.  A failing lookup
    // means no __del__, as below.
    Object* name = SPECIAL("__del__");
    bool has_del = name && dict_get_string(inst->dict, name);
    if (!has_del && name && !error_current()) has_del = class_lookup(inst->in_class, name, nullptr);
    if (!has_del) {
      error_clear();
      if (--o->refcount > 0) return;  // a failed lookup's user code kept it
      decref(inst->in_class);
      decref(inst->dict);
      free_object(o);
      return;
    }
  }
  Ref<> type, value, tb;
  error_take(&type, &value, &tb);
  size_t mark = deferred_release_mark();
  {
    Object* name = SPECIAL("__del__");
    Ref<> del = name ? instance_lookup(o, name) : nullptr;
    if (del) {
      Ref<> r = call_object(del, nullptr);
      del.reset();
      if (!r) {
        Object* stream = sys_get("stderr");
        Ref<> err = stream ? newref(stream) : nullptr;
        error_clear();
        if (err) {
          writestring("exception in ", err);
          writestring(class_name_text(inst->in_class), err);
          writestring(".__del__() ignored\n", err);
        }
      }
    }
  }
  // Deep in a chain of releases, the bound method and the frame of __del__
  // are released later and still hold the instance: release them first.
  drain_deferred_releases(mark);
  error_put_back(std::move(type), std::move(value), std::move(tb));
  if (--o->refcount > 0) return;  // __del__ stored the instance somewhere
  decref(inst->in_class);
  decref(inst->dict);
  free_object(o);
}

// ---------------------------------------------------------------------------
// Instance special methods.

Ref<> instance_repr(Object* o) {
  Ref<> method = special_method(o, SPECIAL("__repr__"));
  if (method) return call_object(method, nullptr);
  error_clear();
  char buf[200];
  std::snprintf(buf, sizeof buf, "<%.100s instance at %" PRIxPTR ">",
                class_name_text(as_instance(o)->in_class), address_of(o));
  return make_string_from_text(buf);
}

int32_t instance_hash(Object* o) {
  Ref<> method = special_method(o, SPECIAL("__hash__"));
  if (method) {
    Ref<> r = call_object(method, nullptr);
    if (!r) return -1;
    if (!is_int(r)) {
      error_set_text(TypeError, "__hash__() should return an int");
      return -1;
    }
    int32_t h = int_value(r);
    return h == -1 ? -2 : h;
  }
  error_clear();
  Ref<> cmp = special_method(o, SPECIAL("__cmp__"));
  if (cmp) {
    error_set_text(TypeError, "unhashable instance");
    return -1;
  }
  error_clear();
  return hash_pointer(o);
}

// The result of __len__ or __nonzero__: a non-negative int, else TypeError
// `not_int` or ValueError `negative`.  -1 on error.
int count_result(Object* r, const char* not_int, const char* negative) {
  if (!is_int(r)) {
    error_set_text(TypeError, not_int);
    return -1;
  }
  int32_t n = int_value(r);
  if (n < 0) {
    error_set_text(ValueError, negative);
    return -1;
  }
  return n;
}

int instance_length(Object* o) {
  Ref<> r = call_special(o, SPECIAL("__len__"), nullptr);
  if (!r) return -1;
  return count_result(r, "__len__() should return an int", "__len__() should return >= 0");
}

int instance_nonzero(Object* o) {
  Ref<> method = special_method(o, SPECIAL("__nonzero__"));
  if (!method) {
    error_clear();
    method = special_method(o, SPECIAL("__len__"));
    if (!method) {
      error_clear();
      return 1;
    }
  }
  Ref<> r = call_object(method, nullptr);
  if (!r) return -1;
  int n = count_result(r, "__nonzero__ should return an int", "__nonzero__ should return >= 0");
  return n < 0 ? -1 : n > 0;
}

Ref<> instance_map_get(Object* o, Object* key) {
  Ref<> args = pack_tuple({key});
  if (!args) return nullptr;
  return call_special(o, SPECIAL("__getitem__"), args);
}

// Calls the store or delete method `name` with `args` (null: building
// them failed).  0 or -1.
int call_store(Object* o, Object* name, Object* args) {
  if (!args) return -1;
  Ref<> r = call_special(o, name, args);
  return r ? 0 : -1;
}

int instance_map_set(Object* o, Object* key, Object* value) {
  Ref<> args = value ? pack_tuple({key, value}) : pack_tuple({key});
  return call_store(o, value ? SPECIAL("__setitem__") : SPECIAL("__delitem__"), args);
}

Ref<> instance_seq_item(Object* o, int i) {
  Ref<> index = make_int(i);
  if (!index) return nullptr;
  Ref<> args = pack_tuple({index.get()});
  if (!args) return nullptr;
  return call_special(o, SPECIAL("__getitem__"), args);
}

Ref<> instance_seq_slice(Object* o, int i, int j) {
  Ref<> lo = make_int(i);
  Ref<> hi = make_int(j);
  if (!lo || !hi) return nullptr;
  Ref<> args = pack_tuple({lo.get(), hi.get()});
  if (!args) return nullptr;
  return call_special(o, SPECIAL("__getslice__"), args);
}

int instance_seq_set_item(Object* o, int i, Object* value) {
  Ref<> index = make_int(i);
  if (!index) return -1;
  Ref<> args = value ? pack_tuple({index.get(), value}) : pack_tuple({index.get()});
  return call_store(o, value ? SPECIAL("__setitem__") : SPECIAL("__delitem__"), args);
}

int instance_seq_set_slice(Object* o, int i, int j, Object* value) {
  Ref<> lo = make_int(i);
  Ref<> hi = make_int(j);
  if (!lo || !hi) return -1;
  Ref<> args = value ? pack_tuple({lo.get(), hi.get(), value}) : pack_tuple({lo.get(), hi.get()});
  return call_store(o, value ? SPECIAL("__setslice__") : SPECIAL("__delslice__"), args);
}

Ref<> instance_neg(Object* o) { return call_special(o, SPECIAL("__neg__"), nullptr); }
Ref<> instance_pos(Object* o) { return call_special(o, SPECIAL("__pos__"), nullptr); }
Ref<> instance_abs(Object* o) { return call_special(o, SPECIAL("__abs__"), nullptr); }
Ref<> instance_invert(Object* o) { return call_special(o, SPECIAL("__invert__"), nullptr); }
Ref<> instance_int(Object* o) { return call_special(o, SPECIAL("__int__"), nullptr); }
Ref<> instance_long(Object* o) { return call_special(o, SPECIAL("__long__"), nullptr); }
Ref<> instance_float(Object* o) { return call_special(o, SPECIAL("__float__"), nullptr); }
Ref<> instance_oct(Object* o) { return call_special(o, SPECIAL("__oct__"), nullptr); }
Ref<> instance_hex(Object* o) { return call_special(o, SPECIAL("__hex__"), nullptr); }

Ref<> instance_pow(Object* v, Object* w, Object* z) {
  Ref<> args = pack_tuple({w, z ? z : None});
  if (!args) return nullptr;
  return call_special(v, SPECIAL("__pow__"), args);
}

// Results of call_coerce.
enum CoerceResult { COERCE_ERROR = -1, COERCE_NO_METHOD, COERCE_NONE, COERCE_PAIR };

// Calls inst.__coerce__(other).  A missing method (its lookup error
// cleared), a None result, or the 2-tuple in *pair; anything else is
// TypeError.
CoerceResult call_coerce(Object* inst, Object* other, Ref<>* pair) {
  Ref<> method = special_method(inst, SPECIAL("__coerce__"));
  if (!method) {
    error_clear();
    return COERCE_NO_METHOD;
  }
  Ref<> args = pack_tuple({other});
  if (!args) return COERCE_ERROR;
  *pair = call_object(method, args);
  if (!*pair) return COERCE_ERROR;
  if (pair->get() == None) return COERCE_NONE;
  if (!is_tuple(*pair) || tuple_len(*pair) != 2) {
    error_set_text(TypeError, "coercion should return None or 2-tuple");
    return COERCE_ERROR;
  }
  return COERCE_PAIR;
}

int instance_coerce(Object** pv, Object** pw) {
  Ref<> pair;
  switch (call_coerce(*pv, *pw, &pair)) {
    case COERCE_ERROR:
      return -1;
    case COERCE_NONE:
      return 1;
    case COERCE_NO_METHOD:
      incref(*pv);
      incref(*pw);
      return 0;
    case COERCE_PAIR:
      break;
  }
  *pv = newref(tuple_item(pair, 0)).release();
  *pw = newref(tuple_item(pair, 1)).release();
  return 0;
}

Ref<> compare_redispatch(Object* v, Object* w) { return make_int(compare_objects(v, w)); }

int instance_compare(Object* v, Object* w) {
  Ref<> r = instance_binop(v, w, "__cmp__", "__rcmp__", compare_redispatch);
  if (!r || !is_int(r)) {
    error_clear();
    return address_of(v) < address_of(w) ? -1 : 1;
  }
  int32_t n = int_value(r);
  return n < 0 ? -1 : (n > 0 ? 1 : 0);
}

// One side of instance_binop: 1 not handled here, 0 done (*result set),
// -1 error.
int half_binop(Object* a, Object* b, const char* opname, bool swapped,
               Ref<> (*redispatch)(Object*, Object*), Ref<>* result) {
  if (!is_instance(a)) return 1;
  Ref<> coerced;  // keeps the coerced pair alive
  CoerceResult c = call_coerce(a, b, &coerced);
  if (c == COERCE_ERROR) return -1;
  if (c == COERCE_NONE) return 1;
  if (c == COERCE_PAIR) {
    Object* a1 = tuple_item(coerced, 0);
    Object* b1 = tuple_item(coerced, 1);
    if (a1 != a && !is_instance(a1) && !is_instance(b1)) {
      *result = swapped ? redispatch(b1, a1) : redispatch(a1, b1);
      return *result ? 0 : -1;
    }
    a = a1;
    b = b1;
  }
  Ref<> name = special_name(opname);
  if (!name) return -1;
  Ref<> method = get_attribute_obj(a, name);
  if (!method) {
    if (error_current() == AttributeError) {
      error_clear();
      return 1;
    }
    return -1;
  }
  Ref<> args = pack_tuple({b});
  if (!args) return -1;
  *result = call_object(method, args);
  return *result ? 0 : -1;
}

// ---------------------------------------------------------------------------
// Instance methods.

// Released method objects wait on a bounded free list (linked through
// im_func) for new_method: bound methods are made on every method call.
MethodObject* free_methods = nullptr;
int free_method_count = 0;
constexpr int FREE_METHODS_MAX = 64;

void method_destroy(Object* o) {
  auto* m = as_method(o);
  Object* func = m->im_func;
  Object* self = m->im_self;
  Object* cls = m->im_class;
  if (free_method_count < FREE_METHODS_MAX) {
    m->im_func = free_methods;
    free_methods = m;
    free_method_count++;
  } else {
    free_object(o);
  }
  xdecref(func);
  xdecref(self);
  xdecref(cls);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
// "__doc__" and "__name__" are listed so "__members__" names them; they are
// answered from the function before the table is consulted.
const MemberEntry method_members[] = {
    {"__doc__", MEMBER_OBJECT, int(offsetof(MethodObject, im_func)), MEMBER_READONLY},
    {"__name__", MEMBER_OBJECT, int(offsetof(MethodObject, im_func)), MEMBER_READONLY},
    {"im_func", MEMBER_OBJECT, int(offsetof(MethodObject, im_func)), MEMBER_READONLY},
    {"im_self", MEMBER_OBJECT, int(offsetof(MethodObject, im_self)), MEMBER_READONLY},
    {"im_class", MEMBER_OBJECT, int(offsetof(MethodObject, im_class)), MEMBER_READONLY},
    {nullptr, 0, 0, 0},
};
#pragma GCC diagnostic pop

Ref<> method_getattr(Object* o, Object* name) {
  if (!is_string(name)) {
    error_bad_internal_call();
    return nullptr;
  }
  auto* m = as_method(o);
  const char* s = str_chars(name);
  if (s[0] == '_' && is_function(m->im_func)) {
    auto* f = static_cast<FunctionObject*>(m->im_func);
    if (name_is(name, "__name__")) return newref(f->func_name ? f->func_name : None);
    if (name_is(name, "__doc__")) return newref(f->func_doc ? f->func_doc : None);
  }
  if (in_restricted_mode()) {
    error_set_text(RuntimeError, "instance-method attributes not accessible in restricted mode");
    return nullptr;
  }
  return member_get(o, method_members, s);
}

const char* function_name_text(Object* f) {
  if (f && is_function(f)) {
    Object* n = static_cast<FunctionObject*>(f)->func_name;
    if (n && is_string(n)) return str_chars(n);
  }
  return "?";
}

Ref<> method_repr(Object* o) {
  auto* m = as_method(o);
  char buf[300];
  const char* cls = class_name_text(m->im_class);
  const char* fn = function_name_text(m->im_func);
  if (m->im_self) {
    const char* self_cls =
        is_instance(m->im_self) ? class_name_text(as_instance(m->im_self)->in_class) : "?";
    std::snprintf(buf, sizeof buf, "<method %.60s.%.60s of %.60s instance at %" PRIxPTR ">",
                  cls, fn, self_cls, address_of(m->im_self));
  } else {
    std::snprintf(buf, sizeof buf, "<unbound method %.100s.%.100s>", cls, fn);
  }
  return make_string_from_text(buf);
}

int method_compare(Object* v, Object* w) {
  auto* a = as_method(v);
  auto* b = as_method(w);
  if (a->im_self != b->im_self) return address_of(a->im_self) < address_of(b->im_self) ? -1 : 1;
  return compare_objects(a->im_func, b->im_func);
}

int32_t method_hash(Object* o) {
  auto* m = as_method(o);
  int32_t x = hash_of(m->im_self ? m->im_self : None);
  if (x == -1) return -1;
  int32_t y = hash_of(m->im_func);
  if (y == -1) return -1;
  int32_t h = x ^ y;
  return h == -1 ? -2 : h;
}

// ---------------------------------------------------------------------------
// Tables.

const NumberOps instance_as_number = {
    .nb_power = instance_pow,
    .nb_negative = instance_neg,
    .nb_positive = instance_pos,
    .nb_absolute = instance_abs,
    .nb_nonzero = instance_nonzero,
    .nb_invert = instance_invert,
    .nb_coerce = instance_coerce,
    .nb_int = instance_int,
    .nb_long = instance_long,
    .nb_float = instance_float,
    .nb_oct = instance_oct,
    .nb_hex = instance_hex,
};

const SequenceOps instance_as_sequence = {
    .seq_length = instance_length,
    .seq_item = instance_seq_item,
    .seq_slice = instance_seq_slice,
    .seq_set_item = instance_seq_set_item,
    .seq_set_slice = instance_seq_set_slice,
};

const MappingOps instance_as_mapping = {
    .map_length = instance_length,
    .map_get = instance_map_get,
    .map_set = instance_map_set,
};

}  // namespace

TypeObject ClassType{{
    .name = "class",
    .basic_size = sizeof(ClassObject),
    .destroy = class_destroy,
    .repr = class_repr,
    .get_attr_obj = class_getattr,
    .set_attr_obj = class_setattr,
}};

TypeObject InstanceType{{
    .name = "instance",
    .basic_size = sizeof(InstanceObject),
    .destroy = instance_destroy,
    .compare = instance_compare,
    .repr = instance_repr,
    .number = &instance_as_number,
    .sequence = &instance_as_sequence,
    .mapping = &instance_as_mapping,
    .hash = instance_hash,
    .get_attr_obj = instance_getattr,
    .set_attr_obj = instance_setattr,
}};

TypeObject MethodType{{
    .name = "instance method",
    .basic_size = sizeof(MethodObject),
    .destroy = method_destroy,
    .compare = method_compare,
    .repr = method_repr,
    .hash = method_hash,
    .get_attr_obj = method_getattr,
}};

Ref<> new_class(Object* bases, Object* dict, Object* name) {
  if (!dict || !is_dict(dict)) {
    error_bad_internal_call();
    return nullptr;
  }
  if (!dict_get_text(dict, "__doc__")) {
    if (error_current()) return nullptr;
    if (dict_set_text(dict, "__doc__", None) < 0) return nullptr;
  }
  Ref<> base_tuple = bases ? newref(bases) : make_tuple(0);
  if (!base_tuple) return nullptr;
  if (!is_tuple(base_tuple)) {
    error_bad_internal_call();
    return nullptr;
  }
  auto* c = alloc<ClassObject>(&ClassType);
  if (!c) return nullptr;
  c->bases = base_tuple.release();
  c->dict = newref(dict).release();
  c->name = name ? newref(name).release() : nullptr;
  c->getattr_hook = c->setattr_hook = c->delattr_hook = nullptr;
  Ref<> cls = steal(c);
  const char* hooks[3] = {"__getattr__", "__setattr__", "__delattr__"};
  Object** slots[3] = {&c->getattr_hook, &c->setattr_hook, &c->delattr_hook};
  for (int i = 0; i < 3; ++i) {
    Ref<> hook_name = special_name(hooks[i]);
    if (!hook_name) return nullptr;
    Object* found_in = nullptr;
    bool failed = false;
    Object* v = lookup(cls, hook_name, &found_in, &failed);
    if (failed) return nullptr;
    *slots[i] = v ? newref(v).release() : nullptr;
  }
  return cls;
}

Object* class_lookup(Object* cls, Object* name, Object** found_in) {
  if (!cls || !is_class(cls) || !name || !is_string(name)) return nullptr;
  Object* where = nullptr;
  bool failed = false;
  Object* v = lookup(cls, name, &where, &failed);
  if (failed) {
    error_clear();
    return nullptr;
  }
  if (v && found_in) *found_in = where;
  return v;
}

int is_subclass(Object* cls, Object* base) {
  bool failed = false;
  bool r = subclass_walk(cls, base, &failed);
  if (failed) error_clear();
  return r ? 1 : 0;
}

Ref<> make_bare_instance(Object* cls) {
  auto* inst = alloc<InstanceObject>(&InstanceType);
  if (!inst) return nullptr;
  inst->in_class = as_class(newref(cls).release());
  inst->dict = nullptr;
  Ref<> self = steal(inst);
  Ref<> d = make_dict();
  if (!d) return nullptr;
  inst->dict = d.release();
  return self;
}

Object* class_init_function(Object* cls, Object** found_in) {
  Object* init_name = SPECIAL("__init__");
  if (!init_name) {
    error_clear();
    return nullptr;
  }
  Object* init = class_lookup(cls, init_name, found_in);
  return init && is_function(init) ? init : nullptr;
}

Ref<> new_instance(Object* cls, Object* args, Object* kw) {
  if (!cls || !is_class(cls)) {
    error_bad_internal_call();
    return nullptr;
  }
  Ref<> self = make_bare_instance(cls);
  if (!self) return nullptr;

  Object* init_name = SPECIAL("__init__");
  if (!init_name) return nullptr;
  Ref<> init = instance_lookup(self, init_name);
  if (init) {
    Ref<> r = call_object(init, args, kw);
    init.reset();
    if (!r) return nullptr;
    if (r.get() != None) {
      error_set_text(TypeError, "__init__() should return None");
      return nullptr;
    }
    return self;
  }
  error_clear();
  bool no_args = !args || (is_tuple(args) && tuple_len(args) == 0);
  bool no_kw = !kw || (is_dict(kw) && dict_size(kw) == 0);
  if (!no_args || !no_kw) {
    error_set_text(TypeError, "this constructor takes no arguments");
    return nullptr;
  }
  return self;
}

Ref<> instance_lookup(Object* o, Object* name) {
  if (!o || !is_instance(o) || !name || !is_string(name)) {
    error_bad_internal_call();
    return nullptr;
  }
  auto* inst = as_instance(o);
  if (starts_dunder(name)) {
    if (name_is(name, "__dict__"))
      return dict_unless_restricted(inst->dict,
                                    "instance.__dict__ not accessible in restricted mode");
    if (name_is(name, "__class__")) return newref(inst->in_class);
  }
  if (Object* v = dict_get_string(inst->dict, name)) return newref(v);
  if (error_current()) return nullptr;
  Object* found_in = nullptr;
  Object* v = lookup_or_raise(inst->in_class, name, &found_in);
  if (!v) return nullptr;
  if (is_function(v)) return new_method(v, o, found_in);
  if (is_method(v)) {
    auto* m = as_method(v);
    if (is_subclass(found_in, m->im_class)) return new_method(m->im_func, o, m->im_class);
  }
  return newref(v);
}

Ref<> new_method(Object* func, Object* self, Object* cls) {
  if (!func || !is_function(func)) {
    error_bad_internal_call();
    return nullptr;
  }
  MethodObject* m = free_methods;
  if (m) {
    free_methods = static_cast<MethodObject*>(m->im_func);
    free_method_count--;
    m->refcount = 1;
    m->type = &MethodType;
  } else {
    m = alloc<MethodObject>(&MethodType);
    if (!m) return nullptr;
  }
  m->im_func = newref(func).release();
  m->im_self = self ? newref(self).release() : nullptr;
  m->im_class = cls ? newref(cls).release() : nullptr;
  return steal(m);
}

namespace {

// `m` as a method object, or null with a bad-internal-call error.
MethodObject* checked_method(Object* m) {
  if (!m || !is_method(m)) {
    error_bad_internal_call();
    return nullptr;
  }
  return as_method(m);
}

}  // namespace

Object* method_function(Object* m) {
  MethodObject* mo = checked_method(m);
  return mo ? mo->im_func : nullptr;
}

Object* method_self(Object* m) {
  MethodObject* mo = checked_method(m);
  return mo ? mo->im_self : nullptr;
}

Object* method_class(Object* m) {
  MethodObject* mo = checked_method(m);
  return mo ? mo->im_class : nullptr;
}

Ref<> instance_binop(Object* v, Object* w, const char* opname, const char* ropname,
                     Ref<> (*redispatch)(Object*, Object*)) {
  Ref<> result;
  int r = half_binop(v, w, opname, false, redispatch, &result);
  if (r <= 0) return result;
  r = half_binop(w, v, ropname, true, redispatch, &result);
  if (r <= 0) return result;
  return error_format(TypeError, "%.100s nor %.100s defined for these operands", opname, ropname);
}

}  // namespace quelm

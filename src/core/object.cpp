// Generic object operations: allocation, the release of the last reference
// (with deferred destruction for deep nesting), None, the type "type", and
// printing, representation, comparison, hashing, attributes, truth,
// coercion and the callability test, all dispatched through type slots.
//
// Deferred release: `release_depth` counts nested dealloc_object calls.
// Beyond RELEASE_DEPTH_LIMIT an object whose count reached zero is pushed on
// `pending` instead of being destroyed; the outermost call drains the list,
// so destroying a long chain of nested containers uses bounded stack.  An
// object on the list has count 0 and is destroyed exactly once.
#include "core/object.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "core/error.h"
#include "core/memory.h"
#include "eval/call.h"
#include "eval/function.h"
#include "eval/periodic.h"
#include "objects/classobject.h"
#include "objects/intobject.h"
#include "objects/listobject.h"
#include "objects/methodobject.h"
#include "objects/stringobject.h"

namespace quelm {

// ---------------------------------------------------------------------------
// Release of the last reference.

namespace {

constexpr int RELEASE_DEPTH_LIMIT = 1000;

int release_depth = 0;
Object** pending = nullptr;  // objects waiting for destroy (count 0)
size_t pending_count = 0;
size_t pending_capacity = 0;

inline void run_destroy(Object* o) {
  if (destroy_fn d = o->type->destroy) d(o);
}

// Queues an object for later destruction; false when the list can't grow.
bool defer_release(Object* o) {
  if (pending_count == pending_capacity) {
    size_t cap = pending_capacity ? pending_capacity * 2 : 256;
    void* p = mem_realloc(pending, cap * sizeof(Object*));
    if (!p) return false;
    pending = static_cast<Object**>(p);
    pending_capacity = cap;
  }
  pending[pending_count++] = o;
  return true;
}

}  // namespace

void dealloc_object(Object* o) {
  if (release_depth >= RELEASE_DEPTH_LIMIT && defer_release(o)) return;
  ++release_depth;
  run_destroy(o);
  if (release_depth == 1) {
    // Outermost level: destroy what deeper levels deferred.  Each destroy
    // here may defer more; the loop runs until the list is empty.
    while (pending_count > 0) run_destroy(pending[--pending_count]);
  }
  --release_depth;
}

size_t deferred_release_mark() { return pending_count; }

void drain_deferred_releases(size_t mark) {
  while (pending_count > mark) run_destroy(pending[--pending_count]);
}

// ---------------------------------------------------------------------------
// Allocation.

Object* alloc_object(TypeObject* type) {
  auto* o = static_cast<Object*>(mem_alloc(static_cast<size_t>(type->basic_size)));
  if (!o) return error_no_memory();
  o->refcount = 1;
  o->type = type;
  return o;
}

VarObject* alloc_var_object(TypeObject* type, int64_t n) {
  if (n < 0) {
    error_bad_internal_call();
    return nullptr;
  }
  // The item count must fit the 32-bit size field; the byte count is then
  // at most a few times 2^31 and cannot overflow 64 bits.
  if (n > INT32_MAX) return error_no_memory();
  int64_t bytes = int64_t(type->basic_size) + n * int64_t(type->item_size);
  if (bytes < 0 || uint64_t(bytes) > SIZE_MAX / 2) return error_no_memory();
  auto* o = static_cast<VarObject*>(mem_alloc(static_cast<size_t>(bytes)));
  if (!o) return error_no_memory();
  o->refcount = 1;
  o->type = type;
  o->size = static_cast<int32_t>(n);
  return o;
}

void free_object(Object* o) { mem_free(o); }

// ---------------------------------------------------------------------------
// None.

static Ref<> none_repr(Object*) { return make_string_from_text("None"); }

TypeObject NoneType{{
    .name = "None",
    .basic_size = 0,
    .repr = none_repr,
}};

Object none_object{1, &NoneType};

// ---------------------------------------------------------------------------
// The type "type".

static Ref<> type_getattr(Object* o, const char* name) {
  auto* t = static_cast<TypeObject*>(o);
  if (std::strcmp(name, "__name__") == 0) return make_string_from_text(t->name);
  if (std::strcmp(name, "__doc__") == 0) {
    if (t->doc) return make_string_from_text(t->doc);
    return new_none();
  }
  if (std::strcmp(name, "__members__") == 0) {
    Ref<> list = make_list(2);
    if (!list) return nullptr;
    Ref<> a = make_string_from_text("__doc__");
    if (!a) return nullptr;
    list_set(list, 0, std::move(a));
    Ref<> b = make_string_from_text("__name__");
    if (!b) return nullptr;
    list_set(list, 1, std::move(b));
    return list;
  }
  error_set_text(AttributeError, name);
  return nullptr;
}

static Ref<> type_repr(Object* o) {
  auto* t = static_cast<TypeObject*>(o);
  char buf[100];
  std::snprintf(buf, sizeof buf, "<type '%.80s'>", t->name);
  return make_string_from_text(buf);
}

TypeObject TypeType{{
    .name = "type",
    .basic_size = sizeof(TypeObject),
    .get_attr = type_getattr,
    .repr = type_repr,
    .doc = "Define the behaviour of a particular type of object.",
}};

// ---------------------------------------------------------------------------
// Printing and conversion to strings.

static inline uintptr_t address_of(const void* p) { return reinterpret_cast<uintptr_t>(p); }

int print_object(Object* o, FILE* fp, int flags) {
  if (dispatch_pending_signals() < 0) return -1;
  int ret = 0;
  if (!o) {
    std::fputs("<nil>", fp);
  } else if (o->refcount <= 0) {
    std::fprintf(fp, "<refcnt %u at %" PRIxPTR ">", static_cast<unsigned>(o->refcount),
                 address_of(o));
  } else if (o->type->print) {
    ret = o->type->print(o, fp, flags);
  } else if (!o->type->repr) {
    std::fprintf(fp, "<%s object at %" PRIxPTR ">", o->type->name, address_of(o));
  } else {
    Ref<> s = (flags & PRINT_RAW) ? to_str(o) : to_repr(o);
    if (!s) {
      ret = -1;
    } else if (!is_string(s)) {
      error_set_text(TypeError, "repr not string");
      ret = -1;
    } else {
      std::fputs(str_chars(s), fp);
    }
  }
  if (ret == 0 && std::ferror(fp)) {
    error_from_errno(IOError);
    std::clearerr(fp);
    return -1;
  }
  return ret;
}

Ref<> to_repr(Object* o) {
  if (dispatch_pending_signals() < 0) return nullptr;
  if (!o) return make_string_from_text("<NULL>");
  if (o->type->repr) return o->type->repr(o);
  char buf[160];
  std::snprintf(buf, sizeof buf, "<%.80s object at %" PRIxPTR ">", o->type->name,
                address_of(o));
  return make_string_from_text(buf);
}

Ref<> to_str(Object* o) {
  if (!o) return make_string_from_text("<NULL>");
  if (is_string(o)) return newref(o);
  if (o->type->str) return o->type->str(o);
  if (is_instance(o)) {
    Ref<> method = get_attribute(o, "__str__");
    if (method) return call_object(method, nullptr);
  }
  error_clear();
  return to_repr(o);
}

// ---------------------------------------------------------------------------
// Comparison.

static inline int address_order(Object* v, Object* w) {
  return address_of(v) < address_of(w) ? -1 : 1;
}

// Redispatch for instance comparison after "__coerce__": compares the
// coerced pair with the generic comparison and returns the outcome as an int.
static Ref<> compare_redispatch(Object* v, Object* w) {
  return make_int(compare_objects(v, w));
}

int compare_objects(Object* v, Object* w) {
  if (v == w) return 0;
  if (!v) return -1;
  if (!w) return 1;
  if (is_instance(v) || is_instance(w)) {
    if (!is_instance(v)) return -compare_objects(w, v);
    RecursionGuard guard;
    if (guard.failed()) {
      error_clear();
      return address_order(v, w);
    }
    Ref<> r = instance_binop(v, w, "__cmp__", "__rcmp__", compare_redispatch);
    if (!r) {
      error_clear();
      return address_order(v, w);
    }
    if (!is_int(r)) return address_order(v, w);
    int32_t n = int_value(r);
    return n < 0 ? -1 : (n > 0 ? 1 : 0);
  }
  TypeObject* tv = v->type;
  TypeObject* tw = w->type;
  if (tv != tw) {
    if (tv->number && tw->number) {
      Object* a = v;
      Object* b = w;
      if (coerce_numbers(&a, &b) == 0) {
        Ref<> ra = steal(a);
        Ref<> rb = steal(b);
        compare_fn cmp = ra->type->compare;
        if (cmp) return cmp(ra, rb);
        return address_order(ra, rb);
      }
      error_clear();
    }
    int c = std::strcmp(tv->name, tw->name);  // strcmp compares as unsigned char
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  if (!tv->compare) return address_order(v, w);
  return tv->compare(v, w);
}

// ---------------------------------------------------------------------------
// Hashing.

int32_t hash_pointer(const void* p) {
  uint64_t x = address_of(p);
  auto h = static_cast<int32_t>(static_cast<uint32_t>(x ^ (x >> 32)));
  return h == -1 ? -2 : h;
}

int32_t hash_of(Object* o) {
  if (o->type->hash) return o->type->hash(o);
  if (!o->type->compare) return hash_pointer(o);
  error_set_text(TypeError, "unhashable type");
  return -1;
}

// ---------------------------------------------------------------------------
// Attributes.

Ref<> get_attribute(Object* o, const char* name) {
  TypeObject* t = o->type;
  if (t->get_attr_obj) {
    Ref<> s = make_string_from_text(name);
    if (!s) return nullptr;
    return t->get_attr_obj(o, s);
  }
  if (t->get_attr) return t->get_attr(o, name);
  error_set_text(AttributeError, "attribute-less object");
  return nullptr;
}

int set_attribute(Object* o, const char* name, Object* value) {
  TypeObject* t = o->type;
  if (t->set_attr_obj) {
    Ref<> s = make_string_from_text(name);
    if (!s) return -1;
    return t->set_attr_obj(o, s, value);
  }
  if (t->set_attr) return t->set_attr(o, name, value);
  error_set_text(TypeError, t->get_attr ? "object has read-only attributes"
                                        : "attribute-less object (assign or del)");
  return -1;
}

Ref<> get_attribute_obj(Object* o, Object* name) {
  if (o->type->get_attr_obj) return o->type->get_attr_obj(o, name);
  // A string object's characters are NUL-terminated, so they serve as the
  // text name directly.
  return get_attribute(o, str_chars(name));
}

int set_attribute_obj(Object* o, Object* name, Object* value) {
  if (o->type->set_attr_obj) return o->type->set_attr_obj(o, name, value);
  return set_attribute(o, str_chars(name), value);
}

// ---------------------------------------------------------------------------
// Truth, coercion, callability.

int is_true(Object* o) {
  if (o == None) return 0;
  TypeObject* t = o->type;
  int r;
  if (t->number && t->number->nb_nonzero)
    r = t->number->nb_nonzero(o);
  else if (t->mapping && t->mapping->map_length)
    r = t->mapping->map_length(o);
  else if (t->sequence && t->sequence->seq_length)
    r = t->sequence->seq_length(o);
  else
    return 1;
  return r > 0 ? 1 : r;
}

int coerce_numbers(Object** pv, Object** pw) {
  Object* v = *pv;
  Object* w = *pw;
  if (v->type == w->type && !is_instance(v)) {
    incref(v);
    incref(w);
    return 0;
  }
  if (v->type->number && v->type->number->nb_coerce) {
    int r = v->type->number->nb_coerce(pv, pw);
    if (r <= 0) return r;
  }
  if (w->type->number && w->type->number->nb_coerce) {
    int r = w->type->number->nb_coerce(pw, pv);
    if (r <= 0) return r;
  }
  error_set_text(TypeError, "number coercion failed");
  return -1;
}

int is_callable(Object* o) {
  if (!o) return 0;
  TypeObject* t = o->type;
  if (t->call) return 1;
  if (t == &FunctionType || t == &MethodType || t == &BuiltinFunctionType || t == &ClassType)
    return 1;
  if (t == &InstanceType) {
    Ref<> call = get_attribute(o, "__call__");
    if (!call) {
      error_clear();
      return 0;
    }
    return 1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Native recursion guard.

const char* native_stack_limit = nullptr;  // null: no stack check
int native_depth = 0;

void set_native_stack_limit(const char* limit) { native_stack_limit = limit; }

bool raise_native_recursion() {
  error_set_text(RuntimeError, "Maximum recursion depth exceeded");
  return true;
}

}  // namespace quelm

// The object header, type objects and their operation tables, reference
// counting and the generic operations built directly on the type slots.
//
// Every object begins with an `Object` header: a signed reference count and a
// pointer to its type.  Variable-size objects (strings, tuples, long integers)
// add a `size` field.  A type is a statically allocated `TypeObject` whose
// slots are filled with C++20 designated initializers, so an unfilled slot is
// null and a type's table reads as the list of operations it supports.
//
// Ownership: a raw `Object*` is a borrowed reference; `Ref<T>` owns one count.
// Functions that return new references return `Ref`; a null `Ref` means the
// error indicator is set.  Arguments are borrowed unless a function says it
// takes over a reference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <utility>

namespace quelm {

struct TypeObject;

/// The header every object begins with.
struct Object {
  int32_t refcount;
  TypeObject* type;
};

/// Header of objects whose item count is fixed at allocation.
struct VarObject : Object {
  int32_t size;
};

/// Called when the last reference to an object is released.  Runs the type's
/// `destroy`; deeply nested releases are deferred so the native stack stays
/// bounded however long a chain of containers is.
void dealloc_object(Object* o);
/// The number of releases deferred so far and not yet run.
size_t deferred_release_mark();
/// Runs the releases deferred since `mark` (and those they defer in turn),
/// one level at a time.  A destructor that runs user code calls it before
/// deciding whether its object was stored somewhere: a deferred release may
/// still hold a reference to the object (a bound method, a frame).
void drain_deferred_releases(size_t mark);

inline void incref(Object* o) { ++o->refcount; }
inline void decref(Object* o) {
  if (--o->refcount == 0) [[unlikely]]
    dealloc_object(o);
}
inline void xincref(Object* o) {
  if (o) ++o->refcount;
}
inline void xdecref(Object* o) {
  if (o) decref(o);
}

/// An owning intrusive pointer: copying takes a reference, moving transfers
/// it, destruction releases it.  Null means "failed, error set" when returned.
template <class T = Object>
class [[nodiscard]] Ref {
 public:
  Ref() = default;
  Ref(std::nullptr_t) {}
  Ref(const Ref& r) : p_(r.p_) { xincref(p_); }
  Ref(Ref&& r) noexcept : p_(r.p_) { r.p_ = nullptr; }
  template <class U>
  Ref(Ref<U>&& r) noexcept : p_(r.release()) {}
  template <class U>
  Ref(const Ref<U>& r) : p_(r.get()) { xincref(p_); }
  ~Ref() { xdecref(p_); }

  Ref& operator=(const Ref& r) {
    T* old = p_;
    p_ = r.p_;
    xincref(p_);
    xdecref(old);
    return *this;
  }
  Ref& operator=(Ref&& r) noexcept {
    if (this != &r) {
      T* old = p_;
      p_ = r.p_;
      r.p_ = nullptr;
      xdecref(old);
    }
    return *this;
  }
  Ref& operator=(std::nullptr_t) {
    reset();
    return *this;
  }

  /// Adopts a reference the caller already owns.
  static Ref steal(T* p) {
    Ref r;
    r.p_ = p;
    return r;
  }
  /// Takes a new reference to a borrowed pointer.
  static Ref borrow(T* p) {
    xincref(p);
    return steal(p);
  }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Lends the pointer to a function taking a borrowed reference.  Not
  // available on temporaries, so a borrowed pointer can't outlive its owner.
  operator T*() const& { return p_; }
  operator T*() const&& = delete;

  /// Gives up ownership without releasing.
  [[nodiscard]] T* release() {
    T* p = p_;
    p_ = nullptr;
    return p;
  }
  void reset() {
    T* old = p_;
    p_ = nullptr;
    xdecref(old);
  }
  /// Address of the held pointer, for out-parameters that store a new
  /// reference (the old one is released first).
  T** out() {
    reset();
    return &p_;
  }

 private:
  T* p_ = nullptr;
};

/// Adopts an owned reference.
inline Ref<> steal(Object* p) { return Ref<>::steal(p); }
/// Takes a new reference to a borrowed one.
inline Ref<> newref(Object* p) { return Ref<>::borrow(p); }

// ---------------------------------------------------------------------------
// Operation tables.

using destroy_fn = void (*)(Object*);
using print_fn = int (*)(Object*, FILE*, int flags);
using getattr_fn = Ref<> (*)(Object*, const char* name);
using setattr_fn = int (*)(Object*, const char* name, Object* value);
using compare_fn = int (*)(Object*, Object*);
using unary_fn = Ref<> (*)(Object*);
using binary_fn = Ref<> (*)(Object*, Object*);
using ternary_fn = Ref<> (*)(Object*, Object*, Object*);
using inquiry_fn = int (*)(Object*);
using hash_fn = int32_t (*)(Object*);
using call_fn = Ref<> (*)(Object*, Object* args, Object* kw);
using getattro_fn = Ref<> (*)(Object*, Object* name);
using setattro_fn = int (*)(Object*, Object* name, Object* value);
/// On entry both pointers are borrowed; on success (0) both hold new
/// references; 1 means "cannot coerce", -1 an error.
using coerce_fn = int (*)(Object** v, Object** w);
using intarg_fn = Ref<> (*)(Object*, int);
using intintarg_fn = Ref<> (*)(Object*, int, int);
using intobjarg_fn = int (*)(Object*, int, Object*);
using intintobjarg_fn = int (*)(Object*, int, int, Object*);
using objobjarg_fn = int (*)(Object*, Object*, Object*);

/// Number operations.  Binary slots receive operands already coerced to the
/// same type.
struct NumberOps {
  binary_fn nb_add;
  binary_fn nb_subtract;
  binary_fn nb_multiply;
  binary_fn nb_divide;
  binary_fn nb_remainder;
  binary_fn nb_divmod;
  ternary_fn nb_power;  // third operand is None when no modulus was given
  unary_fn nb_negative;
  unary_fn nb_positive;
  unary_fn nb_absolute;
  inquiry_fn nb_nonzero;
  unary_fn nb_invert;
  binary_fn nb_lshift;
  binary_fn nb_rshift;
  binary_fn nb_and;
  binary_fn nb_xor;
  binary_fn nb_or;
  coerce_fn nb_coerce;
  unary_fn nb_int;
  unary_fn nb_long;
  unary_fn nb_float;
  unary_fn nb_oct;
  unary_fn nb_hex;
};

/// Sequence operations.  `seq_item` does not adjust negative indices.
struct SequenceOps {
  inquiry_fn seq_length;
  binary_fn seq_concat;
  intarg_fn seq_repeat;
  intarg_fn seq_item;
  intintarg_fn seq_slice;
  intobjarg_fn seq_set_item;        // value null deletes
  intintobjarg_fn seq_set_slice;    // value null deletes
};

/// Mapping operations.
struct MappingOps {
  inquiry_fn map_length;
  binary_fn map_get;
  objobjarg_fn map_set;  // value null deletes
};

/// The slots of a type, in the order of the type object.  Kept as a separate
/// aggregate so static types can be written with designated initializers.
struct TypeSlots {
  const char* name = nullptr;
  int basic_size = 0;
  int item_size = 0;
  destroy_fn destroy = nullptr;
  print_fn print = nullptr;
  getattr_fn get_attr = nullptr;
  setattr_fn set_attr = nullptr;
  compare_fn compare = nullptr;
  unary_fn repr = nullptr;
  const NumberOps* number = nullptr;
  const SequenceOps* sequence = nullptr;
  const MappingOps* mapping = nullptr;
  hash_fn hash = nullptr;
  call_fn call = nullptr;
  unary_fn str = nullptr;
  getattro_fn get_attr_obj = nullptr;
  setattro_fn set_attr_obj = nullptr;
  const char* doc = nullptr;
};

extern TypeObject TypeType;

/// A type object.  Every type object's type is "type" and its size is 0.
struct TypeObject : VarObject, TypeSlots {
  constexpr TypeObject(const TypeSlots& slots)
      : VarObject{{1, &TypeType}, 0}, TypeSlots(slots) {}
};

extern TypeObject NoneType;
/// The single None object.
extern Object none_object;
inline Object* const None = &none_object;

/// A new reference to None.
inline Ref<> new_none() { return newref(None); }

inline bool is_type(Object* o) { return o->type == &TypeType; }

// ---------------------------------------------------------------------------
// Allocation.

/// Allocates `basic_size` bytes, count 1, type set; MemoryError on failure.
[[nodiscard]] Object* alloc_object(TypeObject* type);
/// Allocates `basic_size + n * item_size` bytes with `size` = n.  The size is
/// computed in 64 bits; an impossible size raises MemoryError.
[[nodiscard]] VarObject* alloc_var_object(TypeObject* type, int64_t n);
/// Returns an object's memory (from alloc_object / alloc_var_object).
void free_object(Object* o);

template <class T>
[[nodiscard]] T* alloc(TypeObject* type) {
  return static_cast<T*>(alloc_object(type));
}
template <class T>
[[nodiscard]] T* alloc_var(TypeObject* type, int64_t n) {
  return static_cast<T*>(alloc_var_object(type, n));
}

// ---------------------------------------------------------------------------
// Generic operations.

/// Flag for print_object: the informal (str) form.
constexpr int PRINT_RAW = 1;

/// Writes an object to a stream; 0, or -1 with an error set.
int print_object(Object* o, FILE* fp, int flags);
/// The representation (a new string), or null.  May run user code.
Ref<> to_repr(Object* o);
/// The informal string form, or null.  May run user code.
Ref<> to_str(Object* o);
/// Three-way comparison; never fails (errors met are cleared).  May run user
/// code.
int compare_objects(Object* v, Object* w);
/// The hash, or -1 with an error set.
int32_t hash_of(Object* o);
Ref<> get_attribute(Object* o, const char* name);
int set_attribute(Object* o, const char* name, Object* value);
Ref<> get_attribute_obj(Object* o, Object* name);
int set_attribute_obj(Object* o, Object* name, Object* value);
/// 1 true, 0 false, -1 error.
int is_true(Object* o);
/// Coerces a pair of numbers in place: on success (0) both pointers hold new
/// references; -1 with an error set.
int coerce_numbers(Object** v, Object** w);
/// 1 or 0; never fails.
int is_callable(Object* o);

/// The address of an object as a hash value (never -1).
int32_t hash_pointer(const void* p);

// ---------------------------------------------------------------------------
// Native recursion guard.  Code that recurses over nested data (repr,
// compare, hash, marshal) enters a guard per level; when the native stack is
// nearly exhausted or the depth limit is reached, the guard raises
// RuntimeError "Maximum recursion depth exceeded".

/// Sets the lowest usable stack address for the current thread.
void set_native_stack_limit(const char* limit);
extern const char* native_stack_limit;
extern int native_depth;
constexpr int NATIVE_DEPTH_LIMIT = 20000;

/// Raises the recursion RuntimeError; returns true for convenience.
bool raise_native_recursion();

/// True (with RuntimeError set) when recursing further is unsafe.
inline bool native_stack_exhausted() {
  char probe;
  if (&probe < native_stack_limit || native_depth >= NATIVE_DEPTH_LIMIT) [[unlikely]]
    return raise_native_recursion();
  return false;
}

/// Scoped depth counter for native recursion.  Test `failed()` after
/// construction.
class RecursionGuard {
 public:
  RecursionGuard() : failed_(native_stack_exhausted()) {
    if (!failed_) ++native_depth;
  }
  ~RecursionGuard() {
    if (!failed_) --native_depth;
  }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
  bool failed() const { return failed_; }

 private:
  bool failed_;
};

}  // namespace quelm

// Calls, operators, subscripts, slices, comparisons, imported names, class
// creation and the exec statement.
//
// Binary operators hand any pair with an instance to instance_binop; other
// numbers are coerced to a common type first and the coerced left operand's
// slot does the work.  Sequences concatenate and repeat without coercion.
#include "eval/call.h"

#include <cstring>

#include "compiler/code.h"
#include "compiler/opcodes.h"
#include "core/error.h"
#include "core/memory.h"
#include "eval/ceval.h"
#include "eval/frame.h"
#include "eval/function.h"
#include "frontend/graminit.h"
#include "objects/classobject.h"
#include "objects/dictobject.h"
#include "objects/fileobject.h"
#include "objects/floatobject.h"
#include "objects/intobject.h"
#include "objects/listobject.h"
#include "objects/longobject.h"
#include "objects/methodobject.h"
#include "objects/moduleobject.h"
#include "objects/sliceobject.h"
#include "objects/stringformat.h"
#include "objects/stringobject.h"
#include "objects/tupleobject.h"
#include "runtime/run.h"

namespace quelm {

// ---------------------------------------------------------------------------
// Calls.

Ref<> call_object(Object* func, Object* args, Object* kw) {
  // Owns the empty tuple made for a null `args`. It must outlive the dispatch below, because
  // `args` then only borrows it; callees such as call_builtin take the tuple's length without a
  // null check.
  Ref<> empty;
  if (!args) {
    empty = make_tuple(0);
    if (!empty) return nullptr;
    args = empty;
  } else if (!is_tuple(args)) {
    error_set_text(TypeError, "argument list must be a tuple");
    return nullptr;
  }
  if (kw && !is_dict(kw)) {
    error_set_text(TypeError, "keyword list must be a dictionary");
    return nullptr;
  }
  // Native calls can recurse without passing through the instruction loop
  // (an instance whose __call__ is an instance...); guard the C stack.
  if (native_stack_exhausted()) return nullptr;
  Ref<> result;
  // A `call` slot on the type wins. Methods and functions come next, and whatever remains goes to
  // call_builtin, which also raises the error for values that can't be called at all.
  if (func->type->call)
    result = func->type->call(func, args, kw);
  else if (is_method(func) || is_function(func))
    result = call_function(func, args, kw);
  else
    result = call_builtin(func, args, kw);
  // Callers read a null result as "error set", so a callee that returns null silently is given a
  // SystemError here. Code that calls call_function or call_builtin directly doesn't get this
  // check.
  if (!result && !error_current())
    error_set_text(SystemError, "NULL result without error in call_object");
  return result;
}

// Handles native functions, classes and instances. `args` must be a non-null tuple, which
// call_object guarantees; `kw` may be null.
Ref<> call_builtin(Object* func, Object* args, Object* kw) {
  if (is_builtin(func)) {
    const MethodEntry* entry = builtin_entry(func);
    Object* self = static_cast<BuiltinObject*>(func)->self;
    int flags = entry->flags;
    Object* arg = args;
    // Old-style functions get their arguments unpacked: none as null, one as the bare object,
    // several as the tuple itself. The calls f(1, 2) and f((1, 2)) therefore look alike to the
    // function: the first passes the argument tuple on, the second passes its only item, and both
    // are the tuple (1, 2).
    if (!(flags & ARGS_AS_TUPLE)) {
      int n = tuple_len(args);
      if (n == 1)
        arg = tuple_item(args, 0);
      else if (n == 0)
        arg = nullptr;
    }
    // The table stores each function as native_fn, so a three-argument one must be cast back to
    // its real type before it is called. `kw` is passed on as it came and can be null.
    if (flags & ARGS_WITH_KEYWORDS)
      return reinterpret_cast<native_kw_fn>(reinterpret_cast<void (*)()>(entry->function))(
          self, arg, kw);
    // An empty dictionary counts as no keywords, so callers may pass one to any function.
    if (kw && dict_size(kw) != 0) {
      error_set_text(TypeError, "this function takes no keyword arguments");
      return nullptr;
    }
    return entry->function(self, arg);
  }
  if (is_class(func)) return new_instance(func, args, kw);
  if (is_instance(func)) {
    // Whatever error the lookup raised is replaced by one fixed AttributeError. The method found
    // goes back through call_object, so an instance whose `__call__` is again an instance meets
    // the stack check on each round.
    Ref<> call = get_attribute(func, "__call__");
    if (!call) {
      error_clear();
      error_set_text(AttributeError, "no __call__ method defined");
      return nullptr;
    }
    return call_object(call, args, kw);
  }
  error_set_text(TypeError, "call of non-function");
  return nullptr;
}

// Turns a method into its underlying function plus a self argument, lays out arguments, keywords
// and defaults as plain arrays, and runs the function's code with eval_code2. `func` must be a
// method or a function and `args` a tuple; the casts below don't test this.
Ref<> call_function(Object* func, Object* args, Object* kw) {
  if (kw && !is_dict(kw)) {
    error_bad_internal_call();
    return nullptr;
  }
  Ref<> argholder;
  Object* owner = nullptr;
  if (is_method(func)) {
    auto* m = static_cast<MethodObject*>(func);
    Object* self = m->im_self;
    // Shortcut for a bound method without keywords. The limit of fewer than 16 arguments fits the
    // buffer: self takes slot 0 and at most 15 arguments fill slots 1 to 15. A method around
    // something other than a function takes the longer way below.
    if (self && (!kw || dict_size(kw) == 0) && tuple_len(args) < 16 && is_function(m->im_func)) {
      // Self and the arguments go to the function without a new tuple.
      Object* buf[16];
      int n = tuple_len(args);
      buf[0] = self;
      for (int i = 0; i < n; i++) buf[i + 1] = tuple_item(args, i);
      // The called code may drop the last reference to the method object, so self, the function
      // and the class are held for the length of the call. The arguments stay owned by the
      // caller's tuple.
      Ref<> hold_self = newref(self), hold_func = newref(m->im_func), hold_class = newref(m->im_class);
      return call_function_args(hold_func, buf, n + 1, hold_class);
    }
    if (self) {
      int n = tuple_len(args);
      // Builds a new tuple with self in front: for self s and arguments (a, b) it becomes (s, a,
      // b). Each slot owns a reference, hence the incref before each store, and `argholder` keeps
      // the tuple alive until this function returns. The count is widened before adding 1 so that
      // the sum can't overflow an int.
      argholder = make_tuple(int64_t(n) + 1);
      if (!argholder) return nullptr;
      incref(self);
      tuple_item(argholder, 0) = self;
      for (int i = 0; i < n; i++) {
        Object* x = tuple_item(args, i);
        incref(x);
        tuple_item(argholder, i + 1) = x;
      }
      args = argholder;
    } else {
      // Without a self, the caller must supply it as the first argument, and it must be an
      // instance of the method's class or of a subclass. The tuple then already has the right
      // shape and is passed on unchanged.
      Object* first = tuple_len(args) >= 1 ? tuple_item(args, 0) : nullptr;
      if (!first || !is_instance(first) ||
          !is_subclass(static_cast<InstanceObject*>(first)->in_class, m->im_class)) {
        error_set_text(TypeError,
                       "unbound method must be called with class instance 1st argument");
        return nullptr;
      }
    }
    // The class travels to eval_code2 as the owner of the running code; for a plain function it
    // stays null.
    owner = m->im_class;
    func = m->im_func;
    // A method can wrap any object. Such a target restarts in call_object, with self already at
    // the front of `args` and the keywords kept.
    if (!is_function(func)) return call_object(func, args, kw);
  }
  auto* fn = static_cast<FunctionObject*>(func);
  Object** defs = nullptr;
  int ndefs = 0;
  // `defs` points straight into the defaults tuple. An empty tuple has no item 0 to take the
  // address of, so it gives null and a count of 0, as do missing defaults.
  if (fn->func_defaults && is_tuple(fn->func_defaults)) {
    ndefs = tuple_len(fn->func_defaults);
    defs = ndefs ? &tuple_item(fn->func_defaults, 0) : nullptr;
  }
  // Keyword pairs in dictionary order; a small buffer covers common calls.
  Object* small[16];
  // Keywords are laid out flat as name, value, name, value. Up to 8 pairs fit the 16 slots of
  // `small`; 9 pairs need 18 pointers and go to the heap.
  Object** kws = nullptr;
  int nk = 0;
  void* heap = nullptr;
  if (kw && dict_size(kw) > 0) {
    int size = dict_size(kw);
    if (size <= 8) {
      kws = small;
    } else {
      heap = mem_alloc(size_t(size) * 2 * sizeof(Object*));
      if (!heap) return error_no_memory();
      kws = static_cast<Object**>(heap);
    }
    int pos = 0;
    Object *k, *v;
    // The test against `size` keeps the writes inside the buffer, which was sized from the count
    // read before the loop.
    while (nk < size && dict_next(kw, &pos, &k, &v)) {
      kws[2 * nk] = k;
      kws[2 * nk + 1] = v;
      nk++;
    }
  }
  // The dictionary's entries stay alive while kw is borrowed by our caller.
  Ref<> kwhold = newref(kw);
  int n = tuple_len(args);
  Ref<> result = eval_code2(fn->func_code, fn->func_globals, nullptr,
                            n ? &tuple_item(args, 0) : nullptr, n, kws, nk, defs, ndefs, owner);
  // `kws` may point into this block, so it can be released only after eval_code2 has returned.
  mem_free(heap);
  return result;
}

// ---------------------------------------------------------------------------
// Binary operators.

namespace {

// Returning nullptr_t lets an operator raise the error and return its null result in one
// statement.
std::nullptr_t bad_operands(const char* op) {
  return error_format(TypeError, "bad operand type(s) for %s", op);
}

using SlotSelector = binary_fn NumberOps::*;

// Coerce, then the slot of the coerced left operand's type.
Ref<> coerced_binop(Object* v, Object* w, SlotSelector slot, const char* op) {
  // Operands of one non-instance type need no coercion, so the slot is called on the borrowed
  // pointers directly. `slot` is a pointer to a NumberOps member, which lets one function serve
  // each of the coercing operators except power.
  if (v->type == w->type && !is_instance(v)) {
    const NumberOps* nb = v->type->number;
    if (!nb || !(nb->*slot)) return bad_operands(op);
    return (nb->*slot)(v, w);
  }
  Object* a = v;
  Object* b = w;
  // coerce_numbers turns "cannot coerce" into -1 with a TypeError, so a non-zero result here means
  // the error is already set.
  if (coerce_numbers(&a, &b) != 0) return nullptr;
  // Coercion left new references in `a` and `b`. The two Refs take them over and release them on
  // each way out, while `a` and `b` stay usable as borrowed pointers.
  Ref<> ra = steal(a), rb = steal(b);
  const NumberOps* nb = a->type->number;
  if (!nb || !(nb->*slot)) return bad_operands(op);
  return (nb->*slot)(a, b);
}

// One instance on either side is enough, since the right operand may supply the reflected method.
inline bool either_instance(Object* v, Object* w) { return is_instance(v) || is_instance(w); }

// Common path of the operators with no sequence meaning. `self` is the public operator itself,
// handed to instance_binop so that it can be applied again to a coerced pair. Only the left
// operand is tested for a number table; an unsuitable right operand is refused by coercion.
Ref<> number_binop(Object* v, Object* w, SlotSelector slot, const char* op, const char* name,
                   const char* rname, Ref<> (*self)(Object*, Object*)) {
  if (either_instance(v, w)) return instance_binop(v, w, name, rname, self);
  if (v->type->number) return coerced_binop(v, w, slot, op);
  return bad_operands(op);
}

}  // namespace

// The order of the tests decides the meaning: instances first, then concatenation, then numbers. A
// left operand with a sequence table but no concat slot fails at once, even if it also has a
// number table. The right operand's type is left for the concat slot to judge.
Ref<> value_add(Object* v, Object* w) {
  if (either_instance(v, w)) return instance_binop(v, w, "__add__", "__radd__", value_add);
  if (const SequenceOps* sq = v->type->sequence) {
    if (sq->seq_concat) return sq->seq_concat(v, w);
    return bad_operands("+");
  }
  if (v->type->number) return coerced_binop(v, w, &NumberOps::nb_add, "+");
  return bad_operands("+");
}

Ref<> value_subtract(Object* v, Object* w) {
  return number_binop(v, w, &NumberOps::nb_subtract, "-", "__sub__", "__rsub__", value_subtract);
}

Ref<> value_multiply(Object* v, Object* w) {
  if (either_instance(v, w)) return instance_binop(v, w, "__mul__", "__rmul__", value_multiply);
  // Puts the sequence on the left so that one branch covers both orders: 3 * "ab" is handled as
  // "ab" * 3.
  if (v->type->number && w->type->sequence) std::swap(v, w);
  if (v->type->number) return coerced_binop(v, w, &NumberOps::nb_multiply, "*");
  if (const SequenceOps* sq = v->type->sequence) {
    // The repeat count must be an int object; nothing is converted here, and a count of zero or
    // less is passed to the slot as it is.
    if (!is_int(w)) {
      error_set_text(TypeError, "can't multiply sequence with non-int");
      return nullptr;
    }
    if (!sq->seq_repeat) return bad_operands("*");
    return sq->seq_repeat(v, int_value(w));
  }
  return bad_operands("*");
}

Ref<> value_divide(Object* v, Object* w) {
  return number_binop(v, w, &NumberOps::nb_divide, "/", "__div__", "__rdiv__", value_divide);
}

Ref<> value_remainder(Object* v, Object* w) {
  // A string on the left means formatting, whatever the right operand is. This test comes before
  // the instance test, so `__rmod__` of an instance on the right isn't looked up here.
  if (is_string(v)) return format_string(v, w);
  return number_binop(v, w, &NumberOps::nb_remainder, "%", "__mod__", "__rmod__",
                      value_remainder);
}

// Not routed through coerced_binop because the power slot takes three operands. Both sides must
// have a number table, and the third operand is None to say that no modulus was given.
Ref<> value_power(Object* v, Object* w) {
  if (either_instance(v, w)) return instance_binop(v, w, "__pow__", "__rpow__", value_power);
  if (!v->type->number || !w->type->number) {
    error_set_text(TypeError, "pow() requires numeric arguments");
    return nullptr;
  }
  Object* a = v;
  Object* b = w;
  if (coerce_numbers(&a, &b) != 0) return nullptr;
  Ref<> ra = steal(a), rb = steal(b);
  const NumberOps* nb = a->type->number;
  if (!nb || !nb->nb_power) {
    error_set_text(TypeError, "pow() requires numeric arguments");
    return nullptr;
  }
  return nb->nb_power(a, b, None);
}

// The shift and bitwise operators have no sequence form, so number_binop settles them completely;
// they differ only in slot, symbol and method names.
Ref<> value_lshift(Object* v, Object* w) {
  return number_binop(v, w, &NumberOps::nb_lshift, "<<", "__lshift__", "__rlshift__",
                      value_lshift);
}
Ref<> value_rshift(Object* v, Object* w) {
  return number_binop(v, w, &NumberOps::nb_rshift, ">>", "__rshift__", "__rrshift__",
                      value_rshift);
}
Ref<> value_and(Object* v, Object* w) {
  return number_binop(v, w, &NumberOps::nb_and, "&", "__and__", "__rand__", value_and);
}
Ref<> value_xor(Object* v, Object* w) {
  return number_binop(v, w, &NumberOps::nb_xor, "^", "__xor__", "__rxor__", value_xor);
}
Ref<> value_or(Object* v, Object* w) {
  return number_binop(v, w, &NumberOps::nb_or, "|", "__or__", "__ror__", value_or);
}

// ---------------------------------------------------------------------------
// Unary operators.

Ref<> value_plus(Object* v) {
  // The unary operators neither coerce nor test for instances: an operand is accepted exactly when
  // its type fills the slot.
  const NumberOps* nb = v->type->number;
  if (nb && nb->nb_positive) return nb->nb_positive(v);
  error_set_text(TypeError, "bad operand type(s) for unary +");
  return nullptr;
}

Ref<> value_negate(Object* v) {
  const NumberOps* nb = v->type->number;
  if (nb && nb->nb_negative) return nb->nb_negative(v);
  error_set_text(TypeError, "bad operand type(s) for unary -");
  return nullptr;
}

Ref<> value_invert(Object* v) {
  const NumberOps* nb = v->type->number;
  if (nb && nb->nb_invert) return nb->nb_invert(v);
  error_set_text(TypeError, "bad operand type(s) for unary ~");
  return nullptr;
}

Ref<> value_not(Object* v) {
  // A truth test can fail, and -1 would otherwise count as true, so it is ruled out before the
  // result is inverted.
  int t = is_true(v);
  if (t < 0) return nullptr;
  return make_int(t ? 0 : 1);
}

// ---------------------------------------------------------------------------
// Subscripts and slices.

Ref<> subscript_get(Object* o, Object* key) {
  TypeObject* t = o->type;
  // A mapping slot gets the key untouched, whatever its type. Only types without one go on to the
  // integer rules for sequences.
  if (t->mapping && t->mapping->map_get) return t->mapping->map_get(o, key);
  const SequenceOps* sq = t->sequence;
  if (!sq) {
    error_set_text(TypeError, "unsubscriptable object");
    return nullptr;
  }
  if (!is_int(key)) {
    if (is_slice(key))
      error_set_text(ValueError, "standard sequence type does not support step size other than one");
    else
      error_set_text(TypeError, "sequence subscript not int");
    return nullptr;
  }
  int64_t i = int_value(key);
  // seq_item doesn't adjust negative indices, so the length is added here, once. With length 5,
  // key -2 becomes 3, while -7 becomes -2 and is still negative when it reaches the slot, which
  // has to reject it.
  if (i < 0) {
    if (!sq->seq_length) {
      error_set_text(TypeError, "unsubscriptable object");
      return nullptr;
    }
    int n = sq->seq_length(o);
    if (n < 0) return nullptr;
    i += n;
  }
  if (!sq->seq_item) {
    error_set_text(TypeError, "unsubscriptable object");
    return nullptr;
  }
  // An index still below the 32-bit range after adjusting cannot be valid.
  if (i < INT32_MIN) i = -1;
  return sq->seq_item(o, int(i));
}

// Stores an item, or deletes it when `value` is null; the null is passed through to the slot,
// which makes the distinction. Returns 0 on success and -1 with an error set.
int subscript_set(Object* o, Object* key, Object* value) {
  TypeObject* t = o->type;
  if (t->mapping && t->mapping->map_set) return t->mapping->map_set(o, key, value);
  const SequenceOps* sq = t->sequence;
  if (sq && sq->seq_set_item) {
    if (!is_int(key)) {
      error_set_text(TypeError, "sequence subscript must be integer (assign or del)");
      return -1;
    }
    int64_t i = int_value(key);
    if (i < 0) {
      // A type without a length slot gets its negative index unadjusted, whereas subscript_get
      // raises an error in that case.
      if (sq->seq_length) {
        int n = sq->seq_length(o);
        if (n < 0) return -1;
        i += n;
      }
    }
    if (i < INT32_MIN) i = -1;
    return sq->seq_set_item(o, int(i), value);
  }
  error_set_text(TypeError, "can't assign to this subscripted object");
  return -1;
}

namespace {

// Translates one slice bound: null keeps the default, a negative int has
// the length added once.  0, or -1 with TypeError.
int slice_bound(Object* bound, int length, int* out) {
  // `out` must already hold the default when this is called. Bounds aren't clipped to the
  // sequence: with length 5, -2 gives 3, -9 gives -4 and 99 stays 99, so the slice slots receive
  // out-of-range values.
  if (!bound) return 0;
  if (!is_int(bound)) {
    error_set_text(TypeError, "slice index must be int");
    return -1;
  }
  int64_t x = int_value(bound);
  if (x < 0) x += length;
  if (x < INT32_MIN) x = INT32_MIN;
  *out = int(x);
  return 0;
}

}  // namespace

Ref<> slice_get(Object* o, Object* lo, Object* hi) {
  const SequenceOps* sq = o->type->sequence;
  // The length is required even if both bounds are given, because it supplies the default upper
  // bound and the base for negative ones.
  if (!sq || !sq->seq_slice || !sq->seq_length) {
    error_set_text(TypeError, "only sequences can be sliced");
    return nullptr;
  }
  int n = sq->seq_length(o);
  if (n < 0) return nullptr;
  int low = 0, high = n;
  if (slice_bound(lo, n, &low) < 0 || slice_bound(hi, n, &high) < 0) return nullptr;
  return sq->seq_slice(o, low, high);
}

int slice_set(Object* o, Object* lo, Object* hi, Object* value) {
  const SequenceOps* sq = o->type->sequence;
  if (!sq) {
    error_set_text(TypeError, "assign to slice of non-sequence");
    return -1;
  }
  if (!sq->seq_set_slice) {
    error_set_text(TypeError, "unassignable slice");
    return -1;
  }
  // Without a length slot `n` stays 0: an omitted upper bound is then 0 and negative bounds pass
  // through unchanged. A null `value` asks the slot to delete the slice.
  int n = 0;
  if (sq->seq_length) {
    n = sq->seq_length(o);
    if (n < 0) return -1;
  }
  int low = 0, high = n;
  if (slice_bound(lo, n, &low) < 0 || slice_bound(hi, n, &high) < 0) return -1;
  return sq->seq_set_slice(o, low, high, value);
}

// Fetches the item for one round of a loop. A null result has two meanings: with no error set the
// sequence is exhausted, with an error set the loop failed, so the caller must check the
// indicator. `index` must be an int object, as it is read unchecked.
Ref<> loop_item(Object* seq, Object* index) {
  const SequenceOps* sq = seq->type->sequence;
  if (!sq || !sq->seq_item) {
    error_set_text(TypeError, "loop over non-sequence");
    return nullptr;
  }
  Ref<> item = sq->seq_item(seq, int_value(index));
  if (!item && error_current() == IndexError) error_clear();
  return item;
}

// ---------------------------------------------------------------------------
// Comparisons.

int membership_test(Object* v, Object* w) {
  if (is_string(w)) {
    // In a string only a single character can be looked for; longer or empty left operands are
    // errors, not a false result.
    if (!is_string(v) || str_size(v) != 1) {
      error_set_text(TypeError, "string member test needs char left operand");
      return -1;
    }
    char c = str_chars(v)[0];
    // The search is bounded by the stored size, so characters after an embedded NUL are found too.
    return std::memchr(str_chars(w), c, size_t(str_size(w))) ? 1 : 0;
  }
  const SequenceOps* sq = w->type->sequence;
  if (!sq || !sq->seq_item) {
    error_set_text(TypeError, "'in' or 'not in' needs sequence right argument");
    return -1;
  }
  // The length is never asked for. Items are fetched until the slot raises IndexError, which is
  // the normal end and gives 0; any other error is passed on.
  for (int i = 0;; i++) {
    Ref<> item = sq->seq_item(w, i);
    if (!item) {
      if (error_current() == IndexError) {
        error_clear();
        return 0;
      }
      return -1;
    }
    int c = compare_objects(v, item);
    // Comparison reports no errors except running out of native stack on
    // deeply nested data; that one must not be swallowed.
    if (error_current()) return -1;
    if (c == 0) return 1;
    // Stops before `i` would overflow.
    if (i == INT32_MAX) return 0;
  }
}

Ref<> compare_by_code(int code, Object* v, Object* w) {
  int r;
  switch (code) {
    case CMP_LT:
    case CMP_LE:
    case CMP_EQ:
    case CMP_NE:
    case CMP_GT:
    case CMP_GE: {
      // The three-way result serves all six orderings: with c = -1, CMP_LT, CMP_LE and CMP_NE give
      // 1 and the others 0. An int can't signal failure, so the error indicator is checked
      // afterwards.
      int c = compare_objects(v, w);
      if (error_current()) [[unlikely]]
        return nullptr;  // nesting too deep to compare
      switch (code) {
        case CMP_LT: r = c < 0; break;
        case CMP_LE: r = c <= 0; break;
        case CMP_EQ: r = c == 0; break;
        case CMP_NE: r = c != 0; break;
        case CMP_GT: r = c > 0; break;
        default: r = c >= 0; break;
      }
      break;
    }
    case CMP_IN:
    case CMP_NOT_IN:
      r = membership_test(v, w);
      // The failure value must be caught before the negation, which would turn -1 into an ordinary
      // 0.
      if (r < 0) return nullptr;
      if (code == CMP_NOT_IN) r = !r;
      break;
    // Identity compares the pointers alone, so it runs no user code and can't fail.
    case CMP_IS: r = v == w; break;
    case CMP_IS_NOT: r = v != w; break;
    case CMP_EXCEPTION_MATCH: r = exception_matches(v, w) ? 1 : 0; break;
    default: r = 0; break;
  }
  return make_int(r);
}

// ---------------------------------------------------------------------------
// Import of names.

int bind_imported_names(Object* locals, Object* v, Object* name) {
  if (!is_module(v)) {
    error_set_text(TypeError, "import-from requires module object");
    return -1;
  }
  Object* d = module_dict(v);
  if (is_string(name) && std::strcmp(str_chars(name), "*") == 0) {
    int pos = 0;
    Object *k, *value;
    // The star form copies each string key that doesn't begin with an underscore, so `__name__`
    // and `_x` stay behind. If a store fails, the names bound before it remain in `locals`.
    while (dict_next(d, &pos, &k, &value)) {
      if (!is_string(k) || str_chars(k)[0] == '_') continue;
      if (dict_set(locals, k, value) != 0) return -1;
    }
    return 0;
  }
  Object* x = is_string(name) ? dict_get_string(d, name) : dict_get(d, name);
  if (!x) {
    // A null lookup means either "absent" or "failed". An error that is already set is kept; only
    // a plain absence becomes an ImportError.
    if (!error_current())
      error_format(ImportError, "cannot import name %.230s",
                   is_string(name) ? str_chars(name) : "?");
    return -1;
  }
  return dict_set(locals, name, x);
}

Ref<> collect_import_names(FrameObject* f, int offset) {
  CodeObject* co = f->f_code;
  const auto* code = reinterpret_cast<const unsigned char*>(str_chars(co->co_code));
  int len = str_size(co->co_code);
  // Both argument bytes must lie inside the code before they are read. An offset that isn't at a
  // FROM_IMPORT instruction yields None instead of a list.
  if (offset < 0 || offset + 2 >= len || code[offset] != FROM_IMPORT) return new_none();
  Ref<> list = make_list(0);
  if (!list) return nullptr;
  int nnames = tuple_len(co->co_names);
  while (offset + 2 < len && code[offset] == FROM_IMPORT) {
    // Each instruction takes three bytes: the opcode, then the name index with its low byte first.
    // Bytes 2 and 1 give 2 + 256 = 258. The code is read as unsigned so that bytes above 127 don't
    // turn negative.
    int arg = code[offset + 1] | (code[offset + 2] << 8);
    // An index outside the name table ends the scan, and the names gathered so far are still
    // returned.
    if (arg >= nnames) break;
    if (list_append(list, tuple_item(co->co_names, arg)) != 0) return nullptr;
    offset += 3;
  }
  return list;
}

// ---------------------------------------------------------------------------
// Class creation.

Ref<> build_class(Object* methods, Object* bases, Object* name) {
  if (!is_tuple(bases)) {
    error_set_text(SystemError, "build_class with non-tuple bases");
    return nullptr;
  }
  if (tuple_len(bases) > 0) {
    Object* base = tuple_item(bases, 0);
    TypeObject* meta = base->type;
    // Lets the first base take over class creation: if the type of its type has a call slot, its
    // type is called with (name, bases, methods) and the result returned unchecked. The type
    // "type" has no such slot, so bases whose type is a plain static one fall through to
    // new_class.
    if (meta->type && meta->type->call) {
      Ref<> args = make_tuple(3);
      if (!args) return nullptr;
      // A tuple slot owns its reference, so each new one is released from its Ref straight into
      // the slot.
      tuple_item(args, 0) = newref(name).release();
      tuple_item(args, 1) = newref(bases).release();
      tuple_item(args, 2) = newref(methods).release();
      return call_object(meta, args);
    }
  }
  if (!is_dict(methods)) {
    error_set_text(SystemError, "build_class with non-dictionary");
    return nullptr;
  }
  if (!is_string(name)) {
    error_set_text(SystemError, "build_class witn non-string name");
    return nullptr;
  }
  // This test comes after the takeover above, which allows a first base that isn't a class object
  // when its type can build the result.
  for (int i = tuple_len(bases) - 1; i >= 0; i--) {
    if (!is_class(tuple_item(bases, i))) {
      error_set_text(TypeError, "base is not a class object");
      return nullptr;
    }
  }
  return new_class(bases, methods, name);
}

// ---------------------------------------------------------------------------
// The exec statement.

int run_exec_statement(Object* prog, Object* globals, Object* locals) {
  // Accepts the tuple form (program, globals) or (program, globals, locals), but only when no
  // namespace was given separately. `prog` is overwritten last because the other items are read
  // from it. A tuple of another length is left alone and fails the type test below.
  if (is_tuple(prog) && globals == None && locals == None) {
    int n = tuple_len(prog);
    if (n == 2 || n == 3) {
      globals = tuple_item(prog, 1);
      if (n == 3) locals = tuple_item(prog, 2);
      prog = tuple_item(prog, 0);
    }
  }
  // Becomes true only when both namespaces are taken from the running code; it decides whether the
  // frame's slots are synced at the end.
  bool own_namespace = false;
  if (globals == None) {
    globals = current_globals();
    if (locals == None) {
      locals = current_locals();
      own_namespace = true;
    }
  } else if (locals == None) {
    // Globals given alone serve as locals too, so (program, g) runs with g in both roles.
    locals = globals;
  }
  if (!is_string(prog) && !is_code(prog) && !is_file(prog)) {
    error_set_text(TypeError, "exec 1st arg must be string, code or file object");
    return -1;
  }
  if (!globals || !locals || !is_dict(globals) || !is_dict(locals)) {
    error_set_text(TypeError, "exec 2nd/3rd args must be dict or None");
    return -1;
  }
  // Builtins are added only when the key is absent, so a dictionary that brings its own entry
  // keeps it. The caller's dictionary is changed by this.
  if (!dict_get_text(globals, "__builtins__")) {
    if (error_current()) return -1;
    if (dict_set_text(globals, "__builtins__", current_builtins()) != 0) return -1;
  }
  // Keep the namespaces alive: the code may rebind whatever held them.
  Ref<> gh = newref(globals), lh = newref(locals), ph = newref(prog);
  if (is_code(prog)) {
    Ref<> r = run_code(prog, globals, locals);
    return r ? 0 : -1;
  }
  if (is_file(prog)) {
    FILE* fp = file_stream(prog);
    if (!fp) {
      error_set_text(ValueError, "I/O operation on closed file");
      return -1;
    }
    Object* nameobj = file_name(prog);
    // The name is only a label for the source; a missing or non-string one is replaced by a
    // placeholder.
    const char* name = nameobj && is_string(nameobj) ? str_chars(nameobj) : "<file>";
    Ref<> r = exec_source_stream(fp, name, file_input, globals, locals);
    return r ? 0 : -1;
  }
  // The text is passed on without its length, so a NUL inside it would silently cut the program
  // short. A three-character string with NUL in the middle has strlen 1 against size 3 and is
  // refused.
  if (std::strlen(str_chars(prog)) != size_t(str_size(prog))) {
    error_set_text(ValueError, "embedded '\\0' in exec string");
    return -1;
  }
  Ref<> r = exec_source_text(str_chars(prog), file_input, globals, locals);
  if (!r) return -1;
  // Releases the result first, so that any destructor this triggers has run before the slots are
  // synced.
  r = nullptr;
  if (own_namespace) sync_slots_from_locals(current_frame(), 0);
  return 0;
}

// ---------------------------------------------------------------------------
// Typed argument extraction.

namespace {

// Selects argument i of n; null (with the error) on a mismatch.
Object* select_arg(Object* args, int n, int i) {
  // With n equal to 1, `args` is itself the argument and `i` isn't looked at, matching the
  // old-style convention of call_builtin. For larger n it must be a tuple of exactly n items. The
  // result is borrowed.
  if (n == 1) {
    if (!args) {
      error_bad_argument();
      return nullptr;
    }
    return args;
  }
  if (!args || !is_tuple(args) || tuple_len(args) != n || i < 0 || i >= n) {
    error_bad_argument();
    return nullptr;
  }
  Object* a = tuple_item(args, i);
  if (!a) error_bad_argument();
  return a;
}

// Accepts float, int and long objects and returns 1. Null is refused too, so callers can pass an
// item without testing it.
int fetch_number(Object* v, double* out) {
  if (!v) return error_bad_argument();
  if (is_float(v))
    *out = float_value(v);
  else if (is_int(v))
    *out = int_value(v);
  else if (is_long(v))
    *out = long_to_double(v);
  else
    return error_bad_argument();
  return 1;
}

// Finds the item array of a tuple or list holding exactly `m` items. The pointer leads into the
// container's own storage, so it must be used before the container can change. For m = 0 it is
// null, which is harmless since the callers' loops then don't run.
int sequence_items(Object* a, int m, Object*** items) {
  if (is_tuple(a)) {
    if (tuple_len(a) != m) return error_bad_argument();
    *items = m ? &tuple_item(a, 0) : nullptr;
    return 1;
  }
  if (is_list(a)) {
    if (list_len(a) != m) return error_bad_argument();
    *items = m ? static_cast<ListObject*>(a)->items : nullptr;
    return 1;
  }
  return error_bad_argument();
}

}  // namespace

// The object stored is borrowed from `args`, so a caller that keeps it must take its own
// reference.
int arg_fetch_object(Object* args, int n, int i, Object** out) {
  Object* a = select_arg(args, n, i);
  if (!a) return 0;
  *out = a;
  return 1;
}

int arg_fetch_int(Object* args, int n, int i, int32_t* out) {
  Object* a = select_arg(args, n, i);
  if (!a) return 0;
  if (!is_int(a)) return error_bad_argument();
  *out = int_value(a);
  return 1;
}

int arg_fetch_short(Object* args, int n, int i, int16_t* out) {
  // The value goes through a local, so `out` is left untouched when the fetch fails.
  int32_t v = 0;
  if (!arg_fetch_int(args, n, i, &v)) return 0;
  *out = int16_t(v);
  return 1;
}

int number_to_double(Object* v, double* out) { return fetch_number(v, out); }

int number_to_single(Object* v, float* out) {
  double d = 0;
  if (!fetch_number(v, &d)) return 0;
  *out = float(d);
  return 1;
}

int arg_fetch_float(Object* args, int n, int i, float* out) {
  Object* a = select_arg(args, n, i);
  if (!a) return 0;
  return number_to_single(a, out);
}

// Stores a pointer into the string object itself, valid only while that object lives.
int arg_fetch_text(Object* args, int n, int i, char** out) {
  Object* a = select_arg(args, n, i);
  if (!a) return 0;
  if (!is_string(a)) return error_bad_argument();
  *out = str_chars(a);
  return 1;
}

int arg_fetch_char(Object* args, int n, int i, char* out) {
  Object* a = select_arg(args, n, i);
  if (!a) return 0;
  if (!is_string(a) || str_size(a) != 1) return error_bad_argument();
  *out = str_chars(a)[0];
  return 1;
}

int arg_fetch_length(Object* args, int n, int i, int32_t* out) {
  Object* a = select_arg(args, n, i);
  if (!a) return 0;
  // Only tuples and lists are measured; a string is an error although it has a length. With n
  // equal to 1 the argument tuple itself is measured, so three arguments give 3.
  if (is_tuple(a))
    *out = tuple_len(a);
  else if (is_list(a))
    *out = list_len(a);
  else
    return error_bad_argument();
  return 1;
}

int arg_fetch_short_length(Object* args, int n, int i, int16_t* out) {
  int32_t v = 0;
  if (!arg_fetch_length(args, n, i, &v)) return 0;
  *out = int16_t(v);
  return 1;
}

// `out` needs room for `m` values. Items are checked and stored one by one, so a failure at item j
// leaves the first j already written; the other array functions below behave the same way.
int arg_fetch_int_array(Object* args, int n, int i, int32_t* out, int m) {
  Object* a = select_arg(args, n, i);
  if (!a) return 0;
  Object** items;
  if (!sequence_items(a, m, &items)) return 0;
  for (int j = 0; j < m; j++) {
    if (!is_int(items[j])) return error_bad_argument();
    out[j] = int_value(items[j]);
  }
  return 1;
}

int arg_fetch_short_array(Object* args, int n, int i, int16_t* out, int m) {
  Object* a = select_arg(args, n, i);
  if (!a) return 0;
  Object** items;
  if (!sequence_items(a, m, &items)) return 0;
  for (int j = 0; j < m; j++) {
    if (!is_int(items[j])) return error_bad_argument();
    out[j] = int16_t(int_value(items[j]));
  }
  return 1;
}

int arg_fetch_double_array(Object* args, int n, int i, double* out, int m) {
  Object* a = select_arg(args, n, i);
  if (!a) return 0;
  Object** items;
  if (!sequence_items(a, m, &items)) return 0;
  // Items may mix float, int and long, as each is converted on its own; the first unsuitable one
  // ends the loop with its error set.
  for (int j = 0; j < m; j++)
    if (!fetch_number(items[j], &out[j])) return 0;
  return 1;
}

int arg_fetch_float_array(Object* args, int n, int i, float* out, int m) {
  Object* a = select_arg(args, n, i);
  if (!a) return 0;
  Object** items;
  if (!sequence_items(a, m, &items)) return 0;
  for (int j = 0; j < m; j++)
    if (!number_to_single(items[j], &out[j])) return 0;
  return 1;
}

}  // namespace quelm

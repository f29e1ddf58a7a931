// Abstract object operations: numbers, sequences and mappings for native
// code, dispatched through the type slots with number coercion and, for
// class instances, the instance binary-operation protocol.
//
// Each binary number operation passes itself to instance_binop as the
// redispatch function, so that coerced non-instance pairs come back through
// the same rules.
#include "core/abstract.h"

#include <cstdarg>

#include "core/error.h"
#include "core/modsupport.h"
#include "eval/call.h"
#include "objects/classobject.h"
#include "objects/floatobject.h"
#include "objects/intobject.h"
#include "objects/stringformat.h"
#include "objects/stringobject.h"
#include "objects/tupleobject.h"

namespace quelm {

// Raises AttributeError with the operation's name as its text, or a generic text when name is
// null. The nullptr_t result lets a function returning Ref<> report the failure and return null in
// one statement.
std::nullptr_t missing_operation_error(const char* name) {
  error_set_text(AttributeError, name ? name : "Unknown Error");
  return nullptr;
}

// An exception that is already pending is kept. A caller can therefore pass the null result of a
// failed call straight into these functions and still see the original error; SystemError is set
// only when nothing explains the null.
std::nullptr_t null_argument_error() {
  if (!error_current()) error_set_text(SystemError, "null argument to internal routine");
  return nullptr;
}

// Variant for functions that report failure as -1 rather than null.
static inline int null_argument_int() {
  null_argument_error();
  return -1;
}

static inline int missing_operation_int(const char* name) {
  missing_operation_error(name);
  return -1;
}

// ---------------------------------------------------------------------------
// General operations.

Ref<> object_type(Object* o) {
  if (!o) return null_argument_error();
  return newref(o->type);
}

// Splits the comparison result from the error report: the ordering goes to *out, where 0 means
// equal, and the return value only says whether an exception is set. *out is written even when -1
// is returned, so test the return value first.
int compare_checked(Object* v, Object* w, int* out) {
  if (!v || !w) return null_argument_int();
  *out = compare_objects(v, w);
  // The comparison result can't signal failure by itself, so the pending exception is the test. An
  // exception left over from before the call would also be taken as a failure here, so enter with
  // none set.
  return error_current() ? -1 : 0;
}

// The sequence slot is tried before the mapping slot, so a type that fills both answers with its
// sequence length. With neither slot the result is -1 and AttributeError.
int object_length(Object* o) {
  if (!o) return null_argument_int();
  TypeObject* t = o->type;
  if (t->sequence && t->sequence->seq_length) return t->sequence->seq_length(o);
  if (t->mapping && t->mapping->map_length) return t->mapping->map_length(o);
  return missing_operation_int("__len__");
}

// The mapping slot wins when the type has one and receives the key untouched, even an int. Only
// types without it fall back to integer indexing, where negative indices are adjusted by the
// sequence code.
Ref<> object_get_item(Object* o, Object* key) {
  if (!o || !key) return null_argument_error();
  TypeObject* t = o->type;
  if (t->mapping && t->mapping->map_get) return t->mapping->map_get(o, key);
  if (is_int(key)) return sequence_get_item(o, int_value(key));
  error_set_text(TypeError, "expected integer index");
  return nullptr;
}

// A null value is refused here because the map_set slot takes null as a request to delete; letting
// it through would turn a store into a deletion.
int object_set_item(Object* o, Object* key, Object* value) {
  if (!o || !key || !value) return null_argument_int();
  TypeObject* t = o->type;
  if (t->mapping && t->mapping->map_set) return t->mapping->map_set(o, key, value);
  if (is_int(key)) return sequence_set_item(o, int_value(key), value);
  error_set_text(TypeError, "expeced integer index");
  return -1;
}

int object_del_item(Object* o, Object* key) {
  if (!o || !key) return null_argument_int();
  TypeObject* t = o->type;
  // Deletion shares the map_set slot with assignment, and the null value marks it.
  if (t->mapping && t->mapping->map_set) return t->mapping->map_set(o, key, nullptr);
  if (is_int(key)) return sequence_del_item(o, int_value(key));
  error_set_text(TypeError, "expeced integer index");
  return -1;
}

// A null args means a call without arguments; an empty tuple is built for it, so call_object
// receives a tuple in that case too.
Ref<> call_object_args(Object* callable, Object* args) {
  if (!callable) return null_argument_error();
  if (args) return call_object(callable, args);
  Ref<> empty = make_tuple(0);
  if (!empty) return nullptr;
  return call_object(callable, empty);
}

// Builds the argument tuple of a call from a format (null: no arguments).
static Ref<> build_call_args(const char* format, va_list va) {
  // The caller owns va and must end it. A null format never touches the list.
  if (!format) return make_tuple(0);
  Ref<> args = mkvalue_va(format, va);
  if (!args) return nullptr;
  // A built value that is already a tuple becomes the whole argument list, and anything else is
  // wrapped. So 7 becomes the one-argument list (7,), while (1, 2) is passed as two arguments. To
  // pass one tuple as a single argument, the format must produce a tuple around it.
  if (is_tuple(args)) return args;
  Ref<> t = make_tuple(1);
  if (!t) return nullptr;
  tuple_set(t, 0, std::move(args));
  return t;
}

// The variable arguments are ended before the result is examined, so the failure path leaves no
// open va_list.
Ref<> call_function_args(Object* callable, const char* format, ...) {
  if (!callable) return null_argument_error();
  va_list va;
  va_start(va, format);
  Ref<> args = build_call_args(format, va);
  va_end(va);
  if (!args) return nullptr;
  return call_object(callable, args);
}

Ref<> call_method_args(Object* o, const char* name, const char* format, ...) {
  if (!o || !name) return null_argument_error();
  // The method is held by its own reference until the call returns. Whatever error the lookup set
  // is replaced by an AttributeError carrying the name.
  Ref<> method = get_attribute(o, name);
  if (!method) {
    error_set_text(AttributeError, name);
    return nullptr;
  }
  if (!is_callable(method)) {
    error_set_text(TypeError, "call of non-callable attribute");
    return nullptr;
  }
  // An empty format is treated like a null one, giving a call without arguments.
  if (format && !*format) format = nullptr;
  va_list va;
  va_start(va, format);
  Ref<> args = build_call_args(format, va);
  va_end(va);
  if (!args) return nullptr;
  return call_object(method, args);
}

// ---------------------------------------------------------------------------
// Number operations.

int number_check(Object* o) { return o && o->type->number ? 1 : 0; }

namespace {

using NumberSlot = binary_fn NumberOps::*;
using BinaryOp = Ref<> (*)(Object*, Object*);

// Coerces the pair into owned references.  -1 when the coercion fails.
int coerce_pair(Object* v, Object* w, Ref<>* a, Ref<>* b) {
  // Works on copies of the pointers, because coerce_numbers replaces them in place. The caller's v
  // and w stay as they were.
  Object* x = v;
  Object* y = w;
  // After success x and y are references this function owns, and steal hands them to a and b
  // without counting them again. On failure a and b are not touched.
  if (coerce_numbers(&x, &y) != 0) return -1;
  *a = steal(x);
  *b = steal(y);
  return 0;
}

// The common path of the binary number operations: instances, then a number
// table on the left (or both sides), coercion and the slot.
Ref<> binary_number_op(Object* v, Object* w, NumberSlot slot, const char* name,
                       const char* rname, const char* message, BinaryOp self,
                       bool both_need_numbers = false) {
  if (!v || !w) return null_argument_error();
  // Instances go first, so their special methods are tried before any number table is consulted.
  // The self argument is the public operation, which restarts from the top with the coerced pair.
  if (is_instance(v) || is_instance(w)) return instance_binop(v, w, name, rname, self);
  // Normally only the left operand is tested here, and an unsuitable right one is left for the
  // coercion to reject. With both_need_numbers set, either operand lacking a number table gives
  // the caller's own message.
  if (!v->type->number || (both_need_numbers && !w->type->number)) {
    error_set_text(TypeError, message);
    return nullptr;
  }
  Ref<> ra, rb;
  if (coerce_pair(v, w, &ra, &rb) < 0) return nullptr;
  // The slot is taken from the coerced left operand, not from v, since coercion may have changed
  // the type: with an int widened to a float, the float's table must be used.
  const NumberOps* ops = ra->type->number;
  binary_fn f = ops ? ops->*slot : nullptr;
  if (!f) {
    // The coerced operands are released before the error is set, so the exception is the last
    // thing recorded.
    ra.reset();
    rb.reset();
    error_set_text(TypeError, message);
    return nullptr;
  }
  return f(ra, rb);
}

}  // namespace

Ref<> number_or(Object* v, Object* w) {
  return binary_number_op(v, w, &NumberOps::nb_or, "__or__", "__ror__",
                          "bad operand type(s) for |", number_or);
}

Ref<> number_xor(Object* v, Object* w) {
  return binary_number_op(v, w, &NumberOps::nb_xor, "__xor__", "__rxor__",
                          "bad operand type(s) for ^", number_xor);
}

Ref<> number_and(Object* v, Object* w) {
  return binary_number_op(v, w, &NumberOps::nb_and, "__and__", "__rand__",
                          "bad operand type(s) for &", number_and);
}

Ref<> number_lshift(Object* v, Object* w) {
  return binary_number_op(v, w, &NumberOps::nb_lshift, "__lshift__", "__rlshift__",
                          "bad operand type(s) for <<", number_lshift);
}

Ref<> number_rshift(Object* v, Object* w) {
  return binary_number_op(v, w, &NumberOps::nb_rshift, "__rshift__", "__rrshift__",
                          "bad operand type(s) for >>", number_rshift);
}

Ref<> number_add(Object* v, Object* w) {
  if (!v || !w) return null_argument_error();
  if (is_instance(v) || is_instance(w))
    return instance_binop(v, w, "__add__", "__radd__", number_add);
  // Concatenation takes precedence over numeric addition and is chosen by the left operand alone.
  // The right operand goes to the slot unchecked, so the slot has to handle a foreign type.
  if (v->type->sequence && v->type->sequence->seq_concat)
    return v->type->sequence->seq_concat(v, w);
  return binary_number_op(v, w, &NumberOps::nb_add, "__add__", "__radd__",
                          "bad operand type(s) for +", number_add);
}

Ref<> number_subtract(Object* v, Object* w) {
  return binary_number_op(v, w, &NumberOps::nb_subtract, "__sub__", "__rsub__",
                          "bad operand type(s) for -", number_subtract);
}

Ref<> number_multiply(Object* v, Object* w) {
  if (!v || !w) return null_argument_error();
  // Instances are settled before the sequence tests, so __mul__ and __rmul__ get their chance
  // before either side is treated as something to repeat.
  if (is_instance(v) || is_instance(w))
    return instance_binop(v, w, "__mul__", "__rmul__", number_multiply);
  if (v->type->number && w->type->sequence) std::swap(v, w);  // 3 * "ab" repeats
  if (!v->type->number) {
    const SequenceOps* sops = v->type->sequence;
    if (sops) {
      // By now the sequence is in v, whichever side it was written on. Both "ab" * 3 and 3 * "ab"
      // arrive with w as 3, while 2.5 * "ab" arrives with w as 2.5 and gets the non-int message.
      if (is_int(w) && sops->seq_repeat) return sops->seq_repeat(v, int_value(w));
      error_set_text(TypeError, is_int(w) ? "bad operand type(s) for *"
                                          : "can't multiply sequence with non-int");
      return nullptr;
    }
    error_set_text(TypeError, "bad operand type(s) for *");
    return nullptr;
  }
  return binary_number_op(v, w, &NumberOps::nb_multiply, "__mul__", "__rmul__",
                          "bad operand type(s) for *", number_multiply);
}

Ref<> number_divide(Object* v, Object* w) {
  return binary_number_op(v, w, &NumberOps::nb_divide, "__div__", "__rdiv__",
                          "bad operand type(s) for /", number_divide);
}

Ref<> number_remainder(Object* v, Object* w) {
  if (!v || !w) return null_argument_error();
  // A string on the left always means formatting, even when the right operand is an instance, so
  // that instance's __rmod__ is not consulted.
  if (is_string(v)) return format_string(v, w);
  return binary_number_op(v, w, &NumberOps::nb_remainder, "__mod__", "__rmod__",
                          "bad operand type(s) for %", number_remainder);
}

// The final true makes both operands prove they are numbers before coercion, so a bad right
// operand also gets the divmod() message.
Ref<> number_divmod(Object* v, Object* w) {
  return binary_number_op(v, w, &NumberOps::nb_divmod, "__divmod__", "__rdivmod__",
                          "divmod() requires numeric or class instance arguments",
                          number_divmod, true);
}

// Gives number_power the two-operand shape instance_binop needs for redispatch. Passing None
// brings the coerced pair back into the branch without a modulus.
static Ref<> number_power2(Object* v, Object* w) { return number_power(v, w, None); }

static Ref<> pow_requires_numbers() {
  error_set_text(TypeError, "pow() requires numeric arguments");
  return nullptr;
}

// A z of None, not null, means there is no modulus; null is an argument error. The two forms
// follow separate paths because the second must bring three operands to one type.
Ref<> number_power(Object* v, Object* w, Object* z) {
  if (!v || !w || !z) return null_argument_error();
  if (z == None) {
    if (is_instance(v) || is_instance(w))
      return instance_binop(v, w, "__pow__", "__rpow__", number_power2);
    if (!v->type->number || !w->type->number) return pow_requires_numbers();
    // The base is checked before coercion whenever the exponent is a float. The test looks at the
    // exponent's type and not its value, so -2 to the power 2.0 is refused as well.
    if (is_float(w)) {
      double d = float_value_of(v);
      if (error_current()) return nullptr;
      if (d < 0) {
        error_set_text(ValueError, "negative number to float power");
        return nullptr;
      }
    }
    Ref<> ra, rb;
    if (coerce_pair(v, w, &ra, &rb) < 0) return nullptr;
    const NumberOps* ops = ra->type->number;
    if (!ops || !ops->nb_power) {
      ra.reset();
      rb.reset();
      return pow_requires_numbers();
    }
    return ops->nb_power(ra, rb, None);
  }
  // With a modulus, only an instance as the base is dispatched directly, and its slot receives all
  // three operands uncoerced.
  if (is_instance(v)) {
    const NumberOps* ops = v->type->number;
    if (!ops || !ops->nb_power) return pow_requires_numbers();
    return ops->nb_power(v, w, z);
  }
  if (!v->type->number || !w->type->number || !z->type->number) return pow_requires_numbers();
  // Base with exponent, base with modulus, then exponent with modulus.
  Ref<> ra, rb, rc, rm, rd, rn;
  // Each step carries forward the result of the one before. If coercion widens int to float,
  // pow(2, 3, 5.0) first keeps 2 and 3, then makes the base 2.0 beside 5.0, and finally makes the
  // exponent 3.0, so rc, rd and rn are all floats.
  if (coerce_pair(v, w, &ra, &rb) < 0) return nullptr;
  if (coerce_pair(ra, z, &rc, &rm) < 0) return nullptr;
  if (coerce_pair(rb, rm, &rd, &rn) < 0) return nullptr;
  // An instance without __coerce__ "coerces" by leaving the pair as it is;
  // the slot must still receive operands of its own type.
  if (rd->type != rc->type || rn->type != rc->type) {
    error_set_text(TypeError, "number coercion failed");
    return nullptr;
  }
  const NumberOps* ops = rc->type->number;
  if (!ops || !ops->nb_power) return pow_requires_numbers();
  return ops->nb_power(rc, rd, rn);
}

namespace {

using UnarySlot = unary_fn NumberOps::*;

// The slot of a unary number operation, or `exc` with `text` when the type
// lacks it: TypeError for the operators, AttributeError with the special
// method name for the conversions.
Ref<> unary_number_op(Object* o, UnarySlot slot, Object* exc, const char* text) {
  // The slot is called on the operand as it stands, with no coercion, and its result is returned
  // unchanged, null included.
  if (!o) return null_argument_error();
  const NumberOps* ops = o->type->number;
  if (ops && ops->*slot) return (ops->*slot)(o);
  error_set_text(exc, text);
  return nullptr;
}

}  // namespace

Ref<> number_negative(Object* o) {
  return unary_number_op(o, &NumberOps::nb_negative, TypeError, "bad operand type(s) for unary -");
}
Ref<> number_positive(Object* o) {
  return unary_number_op(o, &NumberOps::nb_positive, TypeError, "bad operand type(s) for unary +");
}
Ref<> number_invert(Object* o) {
  return unary_number_op(o, &NumberOps::nb_invert, TypeError, "bad operand type(s) for unary ~");
}
Ref<> number_absolute(Object* o) {
  return unary_number_op(o, &NumberOps::nb_absolute, AttributeError, "__abs__");
}
Ref<> number_int(Object* o) {
  return unary_number_op(o, &NumberOps::nb_int, AttributeError, "__int__");
}
Ref<> number_long(Object* o) {
  return unary_number_op(o, &NumberOps::nb_long, AttributeError, "__long__");
}
Ref<> number_float(Object* o) {
  return unary_number_op(o, &NumberOps::nb_float, AttributeError, "__float__");
}

// ---------------------------------------------------------------------------
// Sequence operations.

int sequence_check(Object* s) { return s && s->type->sequence ? 1 : 0; }

// Unlike object_length, this looks only at the sequence table, so a pure mapping fails with
// AttributeError.
int sequence_length(Object* s) {
  if (!s) return null_argument_int();
  const SequenceOps* ops = s->type->sequence;
  if (ops && ops->seq_length) return ops->seq_length(s);
  return missing_operation_int("__len__");
}

Ref<> sequence_concat(Object* s, Object* t) {
  if (!s || !t) return null_argument_error();
  const SequenceOps* ops = s->type->sequence;
  if (ops && ops->seq_concat) return ops->seq_concat(s, t);
  return missing_operation_error("__concat__");
}

Ref<> sequence_repeat(Object* s, int n) {
  if (!s) return null_argument_error();
  const SequenceOps* ops = s->type->sequence;
  if (ops && ops->seq_repeat) return ops->seq_repeat(s, n);
  return missing_operation_error("__repeat__");
}

namespace {

// Adds the length once to each negative index.  -1 when the length fails.
int adjust_indices(Object* s, const SequenceOps* ops, int* i, int* j) {
  // Without a length slot, negative indices reach the item or slice slot unchanged.
  if (!ops->seq_length) return 0;
  int n = ops->seq_length(s);
  if (n < 0) return -1;
  // With length 5, index -1 becomes 4, but -7 becomes -2 and stays negative. Nothing is clamped
  // here, so the slot must deal with indices out of range at both ends.
  if (*i < 0) *i += n;
  if (j && *j < 0) *j += n;
  return 0;
}

}  // namespace

Ref<> sequence_get_item(Object* s, int i) {
  if (!s) return null_argument_error();
  const SequenceOps* ops = s->type->sequence;
  if (!ops || !ops->seq_item) return missing_operation_error("__getitem__");
  if (adjust_indices(s, ops, &i, nullptr) < 0) return nullptr;
  return ops->seq_item(s, i);
}

Ref<> sequence_get_slice(Object* s, int i, int j) {
  if (!s) return null_argument_error();
  const SequenceOps* ops = s->type->sequence;
  if (!ops || !ops->seq_slice) return missing_operation_error("__getslice__");
  if (adjust_indices(s, ops, &i, &j) < 0) return nullptr;
  return ops->seq_slice(s, i, j);
}

// Shared by assignment and deletion: a null value asks the slot to delete. The name is used only
// for the error when the slot is absent.
static int set_item(Object* s, int i, Object* value, const char* name) {
  const SequenceOps* ops = s->type->sequence;
  if (!ops || !ops->seq_set_item) return missing_operation_int(name);
  if (adjust_indices(s, ops, &i, nullptr) < 0) return -1;
  return ops->seq_set_item(s, i, value);
}

int sequence_set_item(Object* s, int i, Object* value) {
  if (!s || !value) return null_argument_int();
  return set_item(s, i, value, "__setitem__");
}

int sequence_del_item(Object* s, int i) {
  if (!s) return null_argument_int();
  return set_item(s, i, nullptr, "__delitem__");
}

// The slice counterpart of set_item, with the same null convention. Both bounds are adjusted using
// a single length reading.
static int set_slice(Object* s, int i, int j, Object* value, const char* name) {
  const SequenceOps* ops = s->type->sequence;
  if (!ops || !ops->seq_set_slice) return missing_operation_int(name);
  if (adjust_indices(s, ops, &i, &j) < 0) return -1;
  return ops->seq_set_slice(s, i, j, value);
}

int sequence_set_slice(Object* s, int i, int j, Object* value) {
  if (!s || !value) return null_argument_int();
  return set_slice(s, i, j, value, "__setslice__");
}

int sequence_del_slice(Object* s, int i, int j) {
  if (!s) return null_argument_int();
  return set_slice(s, i, j, nullptr, "__delslice__");
}

// The length is read once, before copying. Items added meanwhile are ignored, and if the sequence
// shrinks, a failing fetch abandons the partly filled tuple, which its Ref releases.
Ref<> sequence_to_tuple(Object* s) {
  if (!s) return null_argument_error();
  int n = sequence_length(s);
  if (n < 0) return nullptr;
  Ref<> t = make_tuple(n);
  if (!t) return nullptr;
  for (int i = 0; i < n; ++i) {
    Ref<> item = sequence_get_item(s, i);
    if (!item) return nullptr;
    tuple_set(t, i, std::move(item));
  }
  return t;
}

namespace {

enum class Search { Count, Contains, Index };

// One linear scan serves all three questions. Looking for 2 in [1, 2, 2], Count gives 2, Contains
// gives 1 and Index gives 1, the position of the first match. Count has to visit every item; the
// other modes stop at the first match.
int search_sequence(Object* s, Object* x, Search mode) {
  if (!s || !x) return null_argument_int();
  int n = sequence_length(s);
  if (n < 0) return -1;
  int count = 0;
  for (int i = 0; i < n; ++i) {
    Ref<> item = sequence_get_item(s, i);
    if (!item) return -1;
    int c;
    // A comparison that raises ends the search at once with -1, even if Count has already found
    // matches.
    if (compare_checked(item, x, &c) < 0) return -1;
    if (c == 0) {
      if (mode == Search::Contains) return 1;
      if (mode == Search::Index) return i;
      ++count;
    }
  }
  // For Index, -1 covers both a failure and a value that was not found. The second case sets no
  // exception, so callers tell them apart with error_current.
  return mode == Search::Count ? count : (mode == Search::Contains ? 0 : -1);
}

}  // namespace

int sequence_count(Object* s, Object* x) { return search_sequence(s, x, Search::Count); }
int sequence_contains(Object* s, Object* x) { return search_sequence(s, x, Search::Contains); }
int sequence_index(Object* s, Object* x) { return search_sequence(s, x, Search::Index); }

// ---------------------------------------------------------------------------
// Mapping operations.

int mapping_check(Object* m) { return m && m->type->mapping ? 1 : 0; }

int mapping_length(Object* m) {
  if (!m) return null_argument_int();
  const MappingOps* ops = m->type->mapping;
  if (ops && ops->map_length) return ops->map_length(m);
  return missing_operation_int("__len__");
}

// The temporary string key is held until the lookup returns, and the lookup follows
// object_get_item's rules, mapping slot first.
Ref<> mapping_get_text(Object* m, const char* key) {
  if (!m || !key) return null_argument_error();
  Ref<> k = make_string_from_text(key);
  if (!k) return nullptr;
  return object_get_item(m, k);
}

int mapping_set_text(Object* m, const char* key, Object* value) {
  if (!m || !key || !value) return null_argument_int();
  Ref<> k = make_string_from_text(key);
  if (!k) return -1;
  return object_set_item(m, k, value);
}

// Presence is tested by fetching the value. Any failure, including a null argument or lack of
// memory, is cleared and reported as 0, so this function never returns -1.
int mapping_has_key_text(Object* m, const char* key) {
  Ref<> v = mapping_get_text(m, key);
  if (v) return 1;
  error_clear();
  return 0;
}

// Same approach as the text version; an exception already pending at entry is also cleared when
// the lookup fails.
int mapping_has_key(Object* m, Object* key) {
  Ref<> v = object_get_item(m, key);
  if (v) return 1;
  error_clear();
  return 0;
}

}  // namespace quelm

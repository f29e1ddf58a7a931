// The built-in module "operator": every intrinsic operator of the language
// as a function taking its operands, so operators can be passed around as
// values.  Each function parses its argument tuple and forwards to one
// abstract operation; the arithmetic, bitwise, sequence-building and
// item/slice functions are also entered under their special-method names
// ("__add__" ...).  The module keeps no state.
#include "modules/operatormodule.h"

#include "core/abstract.h"
#include "core/error.h"
#include "core/modsupport.h"
#include "objects/dictobject.h"
#include "objects/intobject.h"
#include "objects/moduleobject.h"
#include "objects/stringobject.h"
#include "runtime/run.h"

namespace quelm {

namespace {

/// An int-valued predicate of one operand.
#define PREDICATE(fname, op)                                 \
  Ref<> fname(Object*, Object* args) {                       \
    Object* a;                                               \
    if (!getargs_tuple(args, "O", &a)) return nullptr; \
    int r = op(a);                                           \
    if (r == -1) return nullptr;                             \
    return make_int(r);                                      \
  }

/// An object-valued operation of one operand.
#define UNARY(fname, op)                                     \
  Ref<> fname(Object*, Object* args) {                       \
    Object* a;                                               \
    if (!getargs_tuple(args, "O", &a)) return nullptr; \
    return op(a);                                            \
  }

/// An object-valued operation of two operands.
#define BINARY(fname, op)                                         \
  Ref<> fname(Object*, Object* args) {                            \
    Object *a, *b;                                                \
    if (!getargs_tuple(args, "OO", &a, &b)) return nullptr; \
    return op(a, b);                                              \
  }

/// An int-valued operation of two operands.
#define BINARY_INT(fname, op)                                     \
  Ref<> fname(Object*, Object* args) {                            \
    Object *a, *b;                                                \
    if (!getargs_tuple(args, "OO", &a, &b)) return nullptr; \
    int r = op(a, b);                                             \
    if (r == -1) return nullptr;                                  \
    return make_int(r);                                           \
  }

// `is_callable` and `is_true` never fail / fail with -1 and an error set.
PREDICATE(isCallable, is_callable)
PREDICATE(isNumberType, number_check)
PREDICATE(isSequenceType, sequence_check)
PREDICATE(truth, is_true)
PREDICATE(isMappingType, mapping_check)
BINARY_INT(sequenceIncludes, sequence_contains)
BINARY_INT(countOf, sequence_count)

Ref<> indexOf(Object*, Object* args) {
  Object *a, *b;
  // The arguments are raw pointers that this function doesn't release. When parsing fails, it
  // returns null without setting an error itself, so the exception the caller sees is the
  // parser's.
  if (!getargs_tuple(args, "OO", &a, &b)) return nullptr;
  int r = sequence_index(a, b);
  // BINARY_INT would return null here straight away. This function is written out because -1 has
  // two meanings that only the error indicator separates: a lookup that raised keeps its own
  // exception, and a plain miss gets a ValueError. Searching (5, 7) for 9 takes the second path.
  if (r == -1) {
    // -1 without an error means "not found": report it rather than fail
    // silently.
    if (!error_current()) error_set_text(ValueError, "sequence.index(x): x not in sequence");
    return nullptr;
  }
  // Only a real position gets here. 0 is a valid answer, meaning the first item matched, so the
  // failure test above must compare with -1 and not test for zero.
  return make_int(r);
}

// The object-valued wrappers return the operation's result unchecked, because a null result is
// already the way a method reports failure. The trailing underscores in and_, xor_ and or_ are
// needed since the bare words are operator tokens in C++. add and concat stay separate: one goes
// through the number protocol, the other through the sequence protocol.
BINARY(add, number_add)
BINARY(sub, number_subtract)
BINARY(mul, number_multiply)
BINARY(div, number_divide)
BINARY(mod, number_remainder)
UNARY(neg, number_negative)
UNARY(pos, number_positive)
UNARY(abs, number_absolute)
UNARY(inv, number_invert)
BINARY(lshift, number_lshift)
BINARY(rshift, number_rshift)
BINARY(and_, number_and)
BINARY(xor_, number_xor)
BINARY(or_, number_or)
BINARY(concat, sequence_concat)
BINARY(getitem, object_get_item)

Ref<> repeat(Object*, Object* args) {
  Object* a;
  int n;
  // The count is parsed with "i" into a C int, which is why BINARY, with its two object operands,
  // doesn't fit. No range check is made here: a zero or negative count reaches sequence_repeat
  // unchanged.
  if (!getargs_tuple(args, "Oi", &a, &n)) return nullptr;
  return sequence_repeat(a, n);
}

// Item assignment yields a status and not an object, so the wrapper translates it: -1 becomes null
// with the exception left in place, and success becomes None. Returning null on success would look
// like a failure to the caller.
Ref<> setitem(Object*, Object* args) {
  Object *a, *b, *c;
  if (!getargs_tuple(args, "OOO", &a, &b, &c)) return nullptr;
  if (object_set_item(a, b, c) == -1) return nullptr;
  return new_none();
}

// Takes two operands like the BINARY_INT functions, but is written out because its status must not
// reach the caller as a number; success gives None.
Ref<> delitem(Object*, Object* args) {
  Object *a, *b;
  if (!getargs_tuple(args, "OO", &a, &b)) return nullptr;
  if (object_del_item(a, b) == -1) return nullptr;
  return new_none();
}

// Both bounds are required and must convert to C ints. They are passed on as given, with no
// clamping or adjustment for negative values here. The end is exclusive: bounds 1 and 3 select
// items 1 and 2.
Ref<> getslice(Object*, Object* args) {
  Object* a;
  int i, j;
  if (!getargs_tuple(args, "Oii", &a, &i, &j)) return nullptr;
  return sequence_get_slice(a, i, j);
}

Ref<> setslice(Object*, Object* args) {
  Object *a, *v;
  int i, j;
  // The format letters and the pointers must stay in step. The replacement value comes last in the
  // argument tuple, after both bounds, although it is declared next to the container.
  if (!getargs_tuple(args, "OiiO", &a, &i, &j, &v)) return nullptr;
  if (sequence_set_slice(a, i, j, v) == -1) return nullptr;
  return new_none();
}

// Uses the same half-open bounds as getslice, so 1 and 3 remove two items. As with the other
// mutating functions, the status becomes None or null.
Ref<> delslice(Object*, Object* args) {
  Object* a;
  int i, j;
  if (!getargs_tuple(args, "Oii", &a, &i, &j)) return nullptr;
  if (sequence_del_slice(a, i, j) == -1) return nullptr;
  return new_none();
}

#undef PREDICATE
#undef UNARY
#undef BINARY
#undef BINARY_INT

// Entries under the plain name only.
#define PLAIN(name, fn, doc) {name, fn, ARGS_AS_TUPLE, doc}
// Entries under the plain name and the special-method name.
#define BOTH(name, fn, doc) {name, fn, ARGS_AS_TUPLE, doc}, {"__" name "__", fn, ARGS_AS_TUPLE, doc}

// ARGS_AS_TUPLE goes with the getargs_tuple calls above: even a one-operand function unpacks its
// operand from a tuple, so an entry without the flag would not match its parser. BOTH expands to
// two entries sharing one function and one doc string; for "add", literal concatenation gives
// "add" and "__add__". The all-null entry ends the table and must stay last, since the table is
// passed on without a length.
const MethodEntry operator_methods[] = {
    PLAIN("isCallable", isCallable,
          "isCallable(o) -- Return 1 if o is callable, and zero otherwise."),
    PLAIN("isNumberType", isNumberType,
          "isNumberType(o) -- Return 1 if o has a numeric type, and zero otherwise."),
    PLAIN("isSequenceType", isSequenceType,
          "isSequenceType(o) -- Return 1 if o has a sequence type, and zero otherwise."),
    PLAIN("truth", truth, "truth(o) -- Return 1 if o is true, and 0 otherwise."),
    PLAIN("sequenceIncludes", sequenceIncludes,
          "sequenceIncludes(a, b) -- Return 1 is a includes b, and 0 otherwise."),
    PLAIN("indexOf", indexOf, "indexOf(a, b) -- Return the index of b in a."),
    PLAIN("countOf", countOf, "countOf(a, b) -- Return the number of times b occurs in a."),
    PLAIN("isMappingType", isMappingType,
          "isMappingType(o) -- Return 1 if o has a mapping type, and zero otherwise."),
    BOTH("add", add, "add(a, b) -- Return a + b, for a and b numbers."),
    BOTH("sub", sub, "sub(a, b) -- Return a - b."),
    BOTH("mul", mul, "mul(a, b) -- Return a * b, for a and b numbers."),
    BOTH("div", div, "div(a, b) -- Return a / b."),
    BOTH("mod", mod, "mod(a, b) -- Return a % b."),
    BOTH("neg", neg, "neg(o) -- Return o negated."),
    BOTH("pos", pos, "pos(o) -- Return o positive."),
    BOTH("abs", abs, "abs(o) -- Return the absolute value of o."),
    BOTH("inv", inv, "inv(o) -- Return the inverse of o."),
    BOTH("lshift", lshift, "lshift(a, b) -- Return a shifted left by b."),
    BOTH("rshift", rshift, "rshift(a, b) -- Return a shifted right by b."),
    BOTH("and_", and_, "and_(a, b) -- Return the bitwise and of a and b."),
    BOTH("xor", xor_, "xor(a, b) -- Return the bitwise exclusive-or of a and b."),
    BOTH("or_", or_, "or_(a, b) -- Return the bitwise or of a and b."),
    BOTH("concat", concat, "concat(a, b) -- Return a + b, for a and b sequences."),
    BOTH("repeat", repeat,
         "repeat(a, b) -- Return a repeated b times, for a sequence a and an integer b."),
    BOTH("getitem", getitem, "getitem(a, b) -- Return the value of a at index b."),
    BOTH("setitem", setitem, "setitem(a, b, c) -- Set the value of a at b to c."),
    BOTH("delitem", delitem, "delitem(a, b) -- Delete the value of a at b."),
    BOTH("getslice", getslice, "getslice(a, b, c) -- Return the slice of a from b to c-1."),
    BOTH("setslice", setslice,
         "setslice(a, b, c, v) -- Set the slice of a from b to c-1 to the sequence v."),
    BOTH("delslice", delslice, "delslice(a, b, c) -- Delete the slice of a from b to c-1."),
    {nullptr, nullptr, 0, nullptr},
};

#undef PLAIN
#undef BOTH

// Adjacent literals join into one string, so the line breaks in the text come only from the
// explicit \n at the end of a piece.
const char operator_doc[] =
    "This module exports a set of functions corresponding to the intrinsic\n"
    "operators of Quelm.  For example, operator.add(x, y) is equivalent to\n"
    "the expression x+y.  The function names are those used for special\n"
    "class methods; variants without leading and trailing '__' are also\n"
    "provided for convenience.";

}  // namespace

// Registers the table and doc string first, because the module's dictionary must exist before
// "__version__" can be added to it.
void init_operator() {
  Object* m = init_module("operator", operator_methods, operator_doc, nullptr, API_VERSION);
  Object* d = module_dict(m);
  Ref<> version = make_string_from_text("$Rev$");
  // The status of this store is not tested here; a failure is noticed through error_current() in
  // the next check. The guard keeps a null dictionary or string out of the call.
  if (d && version) dict_set_text(d, "__version__", version);
  // One check covers the whole setup: a missing dictionary, a version string that could not be
  // made, or an error left pending by an earlier step. An error already pending on entry would
  // also end the run here.
  if (!d || !version || error_current()) fatal_error("can't initialize module operator");
}

}  // namespace quelm

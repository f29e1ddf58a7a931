// Unit tests of the abstract operations for native code: number operators
// with coercion and their error texts, sequence and mapping access with
// index adjustment and missing-operation errors, searches and calls.
#include <gtest/gtest.h>

#include <string>

#include "core/abstract.h"
#include "core/error.h"
#include "core/modsupport.h"
#include "core_test_support.h"
#include "objects/dictobject.h"
#include "objects/floatobject.h"
#include "objects/intobject.h"
#include "objects/listobject.h"
#include "objects/longobject.h"
#include "objects/methodobject.h"
#include "objects/moduleobject.h"
#include "objects/stringobject.h"
#include "objects/tupleobject.h"

namespace quelm {
namespace {

using coretest::CoreTest;
using coretest::expect_error;
using coretest::I;
using coretest::S;
using coretest::text_of;

// Calls the native-code entry points for number, sequence, mapping and call operations and checks
// the result as well as the exception left by a failure. Operands come from I, S and the local L,
// and results are held in Ref so that they are released when a test ends. A failing case has two
// steps: the call must return its failure value, null for object results or -1 for status and
// length results, and then the pending exception is checked before the next case runs. Several
// tests change one list step by step, so their later expectations depend on the earlier calls.
class AbstractTest : public CoreTest {};

// Starts from an empty list and appends one new int per item. Each Ref drops its int at the end of
// an iteration, so the items live on only through the list's own references.
Ref<> L(std::initializer_list<int> items) {
  Ref<> l = make_list(0);
  for (int v : items) {
    Ref<> i = make_int(v);
    list_append(l, i);
  }
  return l;
}

// Reads an int result without touching a null or wrongly typed object. EXPECT_TRUE records the
// failure but does not return, so the second test of the same condition guards int_value. The
// fallback -999 equals no value expected in these tests, so the caller's comparison fails as well.
int32_t ival(const Ref<>& o) {
  EXPECT_TRUE(o && is_int(o));
  return o && is_int(o) ? int_value(o) : -999;
}

// --- Binary number operations ---------------------------------------------------

TEST_F(AbstractTest, AddConcatenatesAndCoerces) {
  Ref<> a = L({1, 2});
  Ref<> b = L({3});
  Ref<> c = number_add(a, b);
  ASSERT_TRUE(c && is_list(c));
  EXPECT_EQ(list_len(c), 3);
  Ref<> one = I(1);
  Ref<> f = make_float(2.5);
  // The int is coerced to the float's type: 1 + 2.5 gives the float 3.5, which binary floating
  // point holds exactly, so a plain equality check is enough.
  Ref<> sum = number_add(one, f);
  ASSERT_TRUE(sum && is_float(sum));
  EXPECT_EQ(float_value(sum), 3.5);
  EXPECT_FALSE(number_add(one, a));
  expect_error(TypeError, "number coercion failed");
  Ref<> sa = S("a");
  Ref<> sb = S("b");
  EXPECT_EQ(text_of(number_add(sa, sb)), "ab");
  EXPECT_EQ(ival(number_add(one, one)), 2);
}

TEST_F(AbstractTest, AddOfIntAndList) {
  // The int's type has a number table, so the pair goes to coercion, which
  // fails with its own message.
  Ref<> one = I(1);
  Ref<> l = L({});
  EXPECT_FALSE(number_add(one, l));
  expect_error(TypeError, nullptr);
  // A left operand with neither table gives the operator's own message.
  EXPECT_FALSE(number_add(None, one));
  expect_error(TypeError, "bad operand type(s) for +");
}

// None on the left offers neither arithmetic nor sequence behaviour, so each operator must fail
// with its own text. The message is also streamed into the expectation, which tells a reader of a
// failed run which row broke.
TEST_F(AbstractTest, OperatorMessagesWithoutNumberTable) {
  struct Case {
    Ref<> (*op)(Object*, Object*);
    const char* message;
  };
  // The eleven functions share one signature, so a single loop can call them through a pointer. A
  // new binary operator with the same signature needs only a row here. The divmod row has a whole
  // sentence because it has no operator symbol to quote.
  const Case cases[] = {
      {number_or, "bad operand type(s) for |"},
      {number_xor, "bad operand type(s) for ^"},
      {number_and, "bad operand type(s) for &"},
      {number_lshift, "bad operand type(s) for <<"},
      {number_rshift, "bad operand type(s) for >>"},
      {number_add, "bad operand type(s) for +"},
      {number_subtract, "bad operand type(s) for -"},
      {number_multiply, "bad operand type(s) for *"},
      {number_divide, "bad operand type(s) for /"},
      {number_remainder, "bad operand type(s) for %"},
      {number_divmod, "divmod() requires numeric or class instance arguments"},
  };
  Ref<> two = I(2);
  for (const Case& c : cases) {
    EXPECT_FALSE(c.op(None, two)) << c.message;
    expect_error(TypeError, c.message);
  }
  // divmod needs numbers on both sides.
  Ref<> s = S("x");
  // Here the left operand is a number and the right one is not, the reverse of the divmod row in
  // the table, and the message must be the same.
  EXPECT_FALSE(number_divmod(two, s));
  expect_error(TypeError, "divmod() requires numeric or class instance arguments");
}

// The operands 7 (binary 111) and 2 (binary 010) give different results for or, xor and and: 7, 5
// and 2. Shifting by two places gives 7 * 4 = 28 and 7 / 4 = 1 with the rest dropped.
TEST_F(AbstractTest, IntegerArithmetic) {
  Ref<> a = I(7);
  Ref<> b = I(2);
  EXPECT_EQ(ival(number_subtract(a, b)), 5);
  EXPECT_EQ(ival(number_multiply(a, b)), 14);
  EXPECT_EQ(ival(number_divide(a, b)), 3);
  EXPECT_EQ(ival(number_remainder(a, b)), 1);
  EXPECT_EQ(ival(number_or(a, b)), 7);
  EXPECT_EQ(ival(number_xor(a, b)), 5);
  EXPECT_EQ(ival(number_and(a, b)), 2);
  EXPECT_EQ(ival(number_lshift(a, b)), 28);
  EXPECT_EQ(ival(number_rshift(a, b)), 1);
  // The pair is ordered quotient first, then remainder, and satisfies 3 * 2 + 1 = 7.
  Ref<> dm = number_divmod(a, b);
  ASSERT_TRUE(dm && is_tuple(dm));
  EXPECT_EQ(int_value(tuple_item(dm, 0)), 3);
  EXPECT_EQ(int_value(tuple_item(dm, 1)), 1);
  Ref<> zero = I(0);
  EXPECT_FALSE(number_divide(a, zero));
  expect_error(ZeroDivisionError, nullptr);
}

// A string on the left turns the remainder operator into formatting. The single value is passed
// bare, without being wrapped in a tuple.
TEST_F(AbstractTest, RemainderOfStringFormats) {
  Ref<> fmt = S("%d apples");
  Ref<> n = I(5);
  EXPECT_EQ(text_of(number_remainder(fmt, n)), "5 apples");
}

// Covers repetition as well as arithmetic. The count may stand on either side of the sequence, so
// both orders must give the same string.
TEST_F(AbstractTest, Multiplication) {
  Ref<> three = I(3);
  Ref<> ab = S("ab");
  EXPECT_EQ(text_of(number_multiply(three, ab)), "ababab");
  EXPECT_EQ(text_of(number_multiply(ab, three)), "ababab");
  Ref<> two_f = make_float(2.0);
  // A float is refused as a count even when its value is whole; 2.0 is not converted to 2.
  EXPECT_FALSE(number_multiply(ab, two_f));
  expect_error(TypeError, "can't multiply sequence with non-int");
  Ref<> l = L({1});
  // The list on the left selects the sequence message for None. With None on the left and an int
  // on the right, as in the next case, the operator's general message appears instead.
  EXPECT_FALSE(number_multiply(l, None));
  expect_error(TypeError, "can't multiply sequence with non-int");
  EXPECT_FALSE(number_multiply(None, three));
  expect_error(TypeError, "bad operand type(s) for *");
  Ref<> rep = number_multiply(l, three);
  ASSERT_TRUE(rep && is_list(rep));
  EXPECT_EQ(list_len(rep), 3);
  Ref<> f = make_float(1.5);
  Ref<> p = number_multiply(three, f);
  ASSERT_TRUE(p && is_float(p));
  EXPECT_EQ(float_value(p), 4.5);
}

TEST_F(AbstractTest, Power) {
  Ref<> two = I(2);
  Ref<> ten = I(10);
  // None as the third argument means that no modulus is applied, so the full value of 2 to the
  // 10th, 1024, comes back.
  EXPECT_EQ(ival(number_power(two, ten, None)), 1024);
  Ref<> m = I(1000);
  // With a modulus the result is reduced: 1024 modulo 1000 is 24.
  EXPECT_EQ(ival(number_power(two, ten, m)), 24);
  Ref<> neg = I(-8);
  Ref<> half = make_float(0.5);
  // The square root of -8 is not a real number, so this is an error of value, not of type: both
  // operands are numeric.
  EXPECT_FALSE(number_power(neg, half, None));
  expect_error(ValueError, "negative number to float power");
  Ref<> s = S("x");
  EXPECT_FALSE(number_power(s, two, None));
  expect_error(TypeError, "pow() requires numeric arguments");
  // The modulus is held to the same numeric requirement as the base and the exponent.
  EXPECT_FALSE(number_power(two, ten, s));
  expect_error(TypeError, "pow() requires numeric arguments");
  Ref<> four = make_float(4.0);
  Ref<> r = number_power(four, half, None);
  ASSERT_TRUE(r && is_float(r));
  EXPECT_EQ(float_value(r), 2.0);
}

TEST_F(AbstractTest, UnaryOperations) {
  Ref<> five = I(5);
  EXPECT_EQ(ival(number_negative(five)), -5);
  EXPECT_EQ(ival(number_positive(five)), 5);
  // Inverting all bits of a two's complement integer n gives -n - 1, so 5 becomes -6.
  EXPECT_EQ(ival(number_invert(five)), -6);
  Ref<> minus5 = I(-5);
  EXPECT_EQ(ival(number_absolute(minus5)), 5);
  Ref<> f = number_float(five);
  ASSERT_TRUE(f && is_float(f));
  EXPECT_EQ(float_value(f), 5.0);
  Ref<> lg = number_long(five);
  ASSERT_TRUE(lg && is_long(lg));
  Ref<> x = make_float(2.75);
  // Conversion to int drops the fraction: 2.75 gives 2, where rounding would give 3.
  EXPECT_EQ(ival(number_int(x)), 2);

  Ref<> s = S("abc");
  EXPECT_FALSE(number_negative(s));
  expect_error(TypeError, "bad operand type(s) for unary -");
  EXPECT_FALSE(number_positive(s));
  expect_error(TypeError, "bad operand type(s) for unary +");
  EXPECT_FALSE(number_invert(s));
  expect_error(TypeError, "bad operand type(s) for unary ~");
  EXPECT_FALSE(number_invert(x));  // float has no nb_invert
  expect_error(TypeError, "bad operand type(s) for unary ~");
  // From here the failures change form. The sign and invert operators report a bad operand, while
  // absolute value and the int, long and float conversions raise AttributeError with the name of
  // the missing method.
  EXPECT_FALSE(number_absolute(s));
  expect_error(AttributeError, "__abs__");
  EXPECT_FALSE(number_int(s));
  expect_error(AttributeError, "__int__");
  EXPECT_FALSE(number_long(s));
  expect_error(AttributeError, "__long__");
  EXPECT_FALSE(number_float(s));
  expect_error(AttributeError, "__float__");
  EXPECT_EQ(number_check(five), 1);
  EXPECT_EQ(number_check(s), 0);
}

TEST_F(AbstractTest, NullArguments) {
  Ref<> one = I(1);
  EXPECT_FALSE(number_add(nullptr, one));
  expect_error(SystemError, "null argument to internal routine");
  EXPECT_EQ(sequence_length(nullptr), -1);
  expect_error(SystemError, "null argument to internal routine");
  EXPECT_FALSE(sequence_concat(one, nullptr));
  expect_error(SystemError, "null argument to internal routine");
  Ref<> l = L({1});
  // A null value is rejected and is not taken as a request to delete. Index 1 is also out of range
  // for this one-item list, so the check for null must come before the index is used.
  EXPECT_EQ(object_set_item(l, one, nullptr), -1);
  expect_error(SystemError, "null argument to internal routine");
  EXPECT_FALSE(mapping_get_text(l, nullptr));
  expect_error(SystemError, "null argument to internal routine");
  // An error already set is left in place.
  error_set_text(KeyError, "earlier");
  EXPECT_FALSE(object_get_item(nullptr, one));
  expect_error(KeyError, "earlier");
  // The helper returns null even when it is given no operation name, and falls back to a fixed
  // text.
  EXPECT_EQ(missing_operation_error(nullptr), nullptr);
  expect_error(AttributeError, "Unknown Error");
}

// --- General operations -------------------------------------------------------------

TEST_F(AbstractTest, ObjectTypeAndCompare) {
  Ref<> one = I(1);
  // The type object is shared, so the count is compared with a snapshot and not with a fixed
  // number. object_type must hand out a reference of its own, which raises the count by exactly
  // one while t holds it.
  int32_t before = IntType.refcount;
  Ref<> t = object_type(one);
  EXPECT_EQ(t.get(), &IntType);
  EXPECT_EQ(IntType.refcount, before + 1);
  t.reset();
  int out = 99;
  Ref<> s = S("a");
  // The return value is only a status, 0 for success; the ordering arrives through the pointer.
  // Starting out at 99 shows that it was really written, and -1 means the int sorts before the
  // string.
  EXPECT_EQ(compare_checked(one, s, &out), 0);
  EXPECT_EQ(out, -1);
}

TEST_F(AbstractTest, ItemAccess) {
  Ref<> a = I(10), b = I(20);
  Ref<> t = pack_tuple({a.get(), b.get()});
  Ref<> one = I(1);
  Ref<> got = object_get_item(t, one);
  // Pointers are compared, so the tuple must return the stored object itself and not an equal
  // copy.
  EXPECT_EQ(got.get(), b.get());
  Ref<> x = S("x");
  EXPECT_FALSE(object_get_item(t, x));
  expect_error(TypeError, "expected integer index");
  // The index is valid, so the error comes from the tuple's lack of item assignment, and it names
  // the missing method.
  EXPECT_EQ(object_set_item(t, one, a), -1);
  expect_error(AttributeError, "__setitem__");
  EXPECT_EQ(object_del_item(t, one), -1);
  expect_error(AttributeError, "__delitem__");
  Ref<> l = L({1, 2, 3});
  EXPECT_EQ(object_set_item(l, x, a), -1);
  expect_error(TypeError, "expeced integer index");
  EXPECT_EQ(object_del_item(l, x), -1);
  expect_error(TypeError, "expeced integer index");
  Ref<> minus1 = I(-1);
  // Index -1 counts from the end: -1 + 3 = 2, the last slot of the three-item list.
  ASSERT_EQ(object_set_item(l, minus1, a), 0);
  EXPECT_EQ(list_item(l, 2), a.get());
  ASSERT_EQ(object_del_item(l, one), 0);
  EXPECT_EQ(list_len(l), 2);
  Ref<> d = make_dict();
  // The same three calls now take a string as key, because a dict looks up by key where a list
  // needs an integer.
  ASSERT_EQ(object_set_item(d, x, a), 0);
  Ref<> dv = object_get_item(d, x);
  EXPECT_EQ(dv.get(), a.get());
  ASSERT_EQ(object_del_item(d, x), 0);
  EXPECT_FALSE(object_get_item(d, x));
  Object* kt = nullptr;
  coretest::take_error(&kt);
  EXPECT_EQ(kt, KeyError);
  Ref<> five = I(5);
  EXPECT_FALSE(object_get_item(five, one));
  expect_error(AttributeError, "__getitem__");
}

// object_length accepts sequences and mappings alike, while the two specific functions refuse the
// other kind. A list therefore fails in mapping_length and a dict in sequence_length, although
// both have a length.
TEST_F(AbstractTest, Lengths) {
  Ref<> l = L({1, 2, 3});
  EXPECT_EQ(object_length(l), 3);
  Ref<> d = make_dict();
  dict_set_text(d, "a", None);
  EXPECT_EQ(object_length(d), 1);
  EXPECT_EQ(mapping_length(d), 1);
  Ref<> five = I(5);
  EXPECT_EQ(object_length(five), -1);
  expect_error(AttributeError, "__len__");
  EXPECT_EQ(mapping_length(l), -1);
  expect_error(AttributeError, "__len__");
  EXPECT_EQ(sequence_length(d), -1);
  expect_error(AttributeError, "__len__");
}

// --- Sequence operations ----------------------------------------------------------------

TEST_F(AbstractTest, SequenceIndexAdjustment) {
  Ref<> s = S("abc");
  EXPECT_EQ(text_of(sequence_get_item(s, -1)), "c");
  EXPECT_EQ(text_of(sequence_get_item(s, 0)), "a");
  Ref<> s6 = S("abcdef");
  // The length is added to each negative bound: -3 + 6 = 3 and -1 + 6 = 5, so the slice covers
  // positions 3 and 4, "de".
  EXPECT_EQ(text_of(sequence_get_slice(s6, -3, -1)), "de");
  EXPECT_EQ(text_of(sequence_get_slice(s6, 1, 3)), "bc");
  // Valid positions end at length minus one, so 3 is already out of range for "abc".
  EXPECT_FALSE(sequence_get_item(s, 3));
  expect_error(IndexError, nullptr);

  Ref<> l = L({1, 2, 3, 4});
  Ref<> nine = I(9);
  ASSERT_EQ(sequence_set_item(l, -1, nine), 0);
  EXPECT_EQ(list_item(l, 3), nine.get());
  // -4 + 4 = 0, the lowest negative index that is still valid here. Removing the first item leaves
  // 2, 3 and 9.
  ASSERT_EQ(sequence_del_item(l, -4), 0);
  EXPECT_EQ(list_len(l), 3);
  Ref<> repl = L({7});
  ASSERT_EQ(sequence_set_slice(l, -3, -1, repl), 0);  // [2,3] -> [7]
  EXPECT_EQ(list_len(l), 2);
  EXPECT_EQ(int_value(list_item(l, 0)), 7);
  // With the list now 7 and 9, the upper bound becomes -1 + 2 = 1. Only the 7 is removed, and the
  // object stored earlier as nine remains.
  ASSERT_EQ(sequence_del_slice(l, 0, -1), 0);
  EXPECT_EQ(list_len(l), 1);
  EXPECT_EQ(list_item(l, 0), nine.get());
}

// Uses an int, which has no sequence operations at all, and an empty tuple, which can be read but
// not changed. The writes to the tuple must report the missing method even though index 0 does not
// exist and the slices are empty.
TEST_F(AbstractTest, SequenceMissingOperations) {
  Ref<> five = I(5);
  Ref<> t = make_tuple(0);
  EXPECT_FALSE(sequence_get_item(five, 0));
  expect_error(AttributeError, "__getitem__");
  EXPECT_FALSE(sequence_get_slice(five, 0, 1));
  expect_error(AttributeError, "__getslice__");
  EXPECT_FALSE(sequence_concat(five, five));
  expect_error(AttributeError, "__concat__");
  EXPECT_FALSE(sequence_repeat(five, 2));
  expect_error(AttributeError, "__repeat__");
  EXPECT_EQ(sequence_set_item(t, 0, five), -1);
  expect_error(AttributeError, "__setitem__");
  EXPECT_EQ(sequence_del_item(t, 0), -1);
  expect_error(AttributeError, "__delitem__");
  EXPECT_EQ(sequence_set_slice(t, 0, 0, t), -1);
  expect_error(AttributeError, "__setslice__");
  EXPECT_EQ(sequence_del_slice(t, 0, 0), -1);
  expect_error(AttributeError, "__delslice__");
  EXPECT_EQ(sequence_check(five), 0);
  EXPECT_EQ(sequence_check(t), 1);
}

TEST_F(AbstractTest, ConcatRepeatToTuple) {
  Ref<> a = S("ab");
  Ref<> b = S("cd");
  EXPECT_EQ(text_of(sequence_concat(a, b)), "abcd");
  EXPECT_EQ(text_of(sequence_repeat(a, 3)), "ababab");
  // Converting a string yields one single-character string per position, so "ab" becomes a pair.
  Ref<> t = sequence_to_tuple(a);
  ASSERT_TRUE(t && is_tuple(t));
  ASSERT_EQ(tuple_len(t), 2);
  EXPECT_EQ(text_of(tuple_item(t, 1)), "b");
  Ref<> l = L({4, 5, 6});
  Ref<> t2 = sequence_to_tuple(l);
  ASSERT_TRUE(t2 && is_tuple(t2));
  EXPECT_EQ(tuple_len(t2), 3);
  EXPECT_EQ(int_value(tuple_item(t2, 2)), 6);
  Ref<> five = I(5);
  // An object without a length is reported through __len__, not through __getitem__.
  EXPECT_FALSE(sequence_to_tuple(five));
  expect_error(AttributeError, "__len__");
}

TEST_F(AbstractTest, Searches) {
  Ref<> l = L({5, 6, 7, 6});
  Ref<> seven = I(7), six = I(6), nine = I(9);
  EXPECT_EQ(sequence_index(l, seven), 2);
  // The value 6 sits at positions 1 and 3; the index search stops at the first, while the count
  // below sees both.
  EXPECT_EQ(sequence_index(l, six), 1);
  EXPECT_EQ(sequence_count(l, six), 2);
  EXPECT_EQ(sequence_count(l, nine), 0);
  EXPECT_EQ(sequence_contains(l, seven), 1);
  EXPECT_EQ(sequence_contains(l, nine), 0);
  Ref<> single = L({5});
  // Here -1 is an ordinary answer and not a failure, so callers must look at the pending error to
  // tell the two apart.
  EXPECT_EQ(sequence_index(single, nine), -1);
  EXPECT_EQ(error_current(), nullptr) << "not found sets no error";
  Ref<> f = make_float(6.0);
  EXPECT_EQ(sequence_count(l, f), 2) << "comparison coerces numbers";
}

// --- Mapping operations ---------------------------------------------------------------------

TEST_F(AbstractTest, MappingText) {
  Ref<> d = make_dict();
  Ref<> v = I(3);
  EXPECT_EQ(mapping_check(d), 1);
  Ref<> l = L({});
  EXPECT_EQ(mapping_check(l), 0);
  ASSERT_EQ(mapping_set_text(d, "k", v), 0);
  Ref<> got = mapping_get_text(d, "k");
  EXPECT_EQ(got.get(), v.get());
  EXPECT_EQ(mapping_has_key_text(d, "k"), 1);
  // A lookup of an absent key answers 0 and must leave no exception pending, unlike
  // mapping_get_text further down, which raises KeyError for the same key.
  EXPECT_EQ(mapping_has_key_text(d, "nope"), 0);
  EXPECT_EQ(error_current(), nullptr);
  Ref<> key = S("k");
  EXPECT_EQ(mapping_has_key(d, key), 1);
  Ref<> unhashable = L({});
  // A list cannot be hashed, so the lookup cannot succeed; the query still answers 0 and leaves no
  // error behind.
  EXPECT_EQ(mapping_has_key(d, unhashable), 0);
  EXPECT_EQ(error_current(), nullptr);
  EXPECT_FALSE(mapping_get_text(d, "nope"));
  expect_error(KeyError, nullptr);
}

// --- Calls --------------------------------------------------------------------------------------

using coretest::echo_entry;

TEST_F(AbstractTest, CallsWithBuiltArguments) {
  Ref<> f = make_builtin(&echo_entry, nullptr);
  ASSERT_TRUE(f);
  // The parenthesised format builds a tuple, which becomes the argument list itself: two values
  // give two arguments.
  Ref<> r = call_function_args(f, "(ii)", 1, 2);
  ASSERT_TRUE(r && is_tuple(r));
  EXPECT_EQ(tuple_len(r), 2);
  // A format that yields a single bare value is wrapped, so the callee still receives a tuple,
  // here of one item.
  Ref<> r1 = call_function_args(f, "i", 5);
  ASSERT_TRUE(r1 && is_tuple(r1));
  ASSERT_EQ(tuple_len(r1), 1);
  EXPECT_EQ(int_value(tuple_item(r1, 0)), 5);
  // A null format stands for a call without arguments, and the callee gets an empty tuple. A null
  // argument object in call_object_args below has the same effect.
  Ref<> r0 = call_function_args(f, nullptr);
  ASSERT_TRUE(r0 && is_tuple(r0));
  EXPECT_EQ(tuple_len(r0), 0);
  Ref<> r2 = call_object_args(f, nullptr);
  ASSERT_TRUE(r2 && is_tuple(r2));
  EXPECT_EQ(tuple_len(r2), 0);
}

TEST_F(AbstractTest, CallMethod) {
  Ref<> l = L({});
  Ref<> r = call_method_args(l, "append", "i", 5);
  ASSERT_TRUE(r);
  EXPECT_EQ(list_len(l), 1);
  EXPECT_FALSE(call_method_args(l, "nosuch", nullptr));
  expect_error(AttributeError, "nosuch");
  Ref<> m = make_module("m");
  Ref<> one = I(1);
  // The attribute exists but holds an int, so the lookup succeeds and the failure must come from
  // the check that the value can be called.
  ASSERT_EQ(set_attribute(m, "x", one), 0);
  EXPECT_FALSE(call_method_args(m, "x", ""));
  expect_error(TypeError, "call of non-callable attribute");
}

}  // namespace
}  // namespace quelm

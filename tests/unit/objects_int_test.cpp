// Unit tests of plain integers: creation and sharing, the number slots with
// their overflow rules and messages, floor division, power, shifts, the
// octal and hexadecimal texts, hashing, comparison and the text-to-integer
// routines.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "core/error.h"
#include "objects/floatobject.h"
#include "objects/intobject.h"
#include "objects/longobject.h"
#include "objects/stringobject.h"
#include "objects/tupleobject.h"
#include "core_test_support.h"

namespace quelm {
namespace {

// Exceptions must exist before expect_error or exception_named can compare with them, and a
// pending error from an earlier test would be mistaken for one raised here.
class IntObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(init_standard_exceptions(), 0);
    error_clear();
  }
  void TearDown() override { error_clear(); }
};

// The tests call the slots of IntType directly, so what is checked is the slot itself, without
// operator dispatch or coercion in between.
const NumberOps& nb() { return *IntType.number; }

using coretest::I;

using coretest::expect_error;

constexpr auto text_of = &coretest::string_result;

using Binary = Ref<> (*)(Object*, Object*);

// Successful rows leave out the last two fields, which aggregate initialization sets to null. The
// exception is given by name because the table is constant data, while the exception objects are
// made later, in SetUp.
struct BinCase {
  const char* op;
  int32_t a, b;
  bool ok;
  int32_t result;
  const char* exc;  // name of the standard exception when !ok
  const char* msg;
};

// Maps the operator text of a row to its slot. The result is called without a check, so a row with
// a new operator needs a line here too; otherwise the null at the end would be called.
Binary slot(const char* op) {
  std::string s = op;
  if (s == "+") return nb().nb_add;
  if (s == "-") return nb().nb_subtract;
  if (s == "*") return nb().nb_multiply;
  if (s == "/") return nb().nb_divide;
  if (s == "%") return nb().nb_remainder;
  if (s == "<<") return nb().nb_lshift;
  if (s == ">>") return nb().nb_rshift;
  if (s == "&") return nb().nb_and;
  if (s == "^") return nb().nb_xor;
  if (s == "|") return nb().nb_or;
  return nullptr;
}

// Searches the table of standard exceptions, which ends at the entry with a null name. It reads
// the slot at the time of the call, so it must run after SetUp. An unknown name gives null.
Object* exception_named(const char* name) {
  for (const StandardException* e = standard_exceptions; e->name; ++e)
    if (std::string(e->name) == name) return *e->slot;
  return nullptr;
}

constexpr int32_t MIN = INT32_MIN;
constexpr int32_t MAX = INT32_MAX;

// The multiplication rows sit at the int32 limits: 46340 * 46340 = 2147395600 fits, while 46341 *
// 46341 = 2147488281 does not. A product of exactly -2147483648 is reported as overflow, as for
// -65536 * 32768, unless one factor is 1. Left shifts drop the high bits without an error, so 3 <<
// 31 leaves only the sign bit, and counts of 32 or more are defined: 1 << 32 is 0 and -1 >> 40
// stays -1. A negative count is refused even when the left operand is 0.
const BinCase bin_cases[] = {
    {"+", 1, 2, true, 3},
    {"+", MAX, 1, false, 0, "OverflowError", "integer addition"},
    {"+", MIN, -1, false, 0, "OverflowError", "integer addition"},
    {"+", MAX, MIN, true, -1},
    {"-", MIN, 1, false, 0, "OverflowError", "integer subtraction"},
    {"-", 0, MIN, false, 0, "OverflowError", "integer subtraction"},
    {"-", -1, MAX, true, MIN},
    {"*", 65536, 32768, false, 0, "OverflowError", "integer multiplication"},
    {"*", -65536, 32768, false, 0, "OverflowError", "integer multiplication"},
    {"*", 32768, -65536, false, 0, "OverflowError", "integer multiplication"},
    {"*", MIN, 1, true, MIN},
    {"*", 1, MIN, true, MIN},
    {"*", MIN, -1, false, 0, "OverflowError", "integer multiplication"},
    {"*", -1, MIN, false, 0, "OverflowError", "integer multiplication"},
    {"*", MIN, 0, true, 0},
    {"*", 0, MIN, true, 0},
    {"*", 2, -1073741824, false, 0, "OverflowError", "integer multiplication"},
    {"*", 65535, 32768, true, 2147450880},
    {"*", 46341, 46341, false, 0, "OverflowError", "integer multiplication"},
    {"*", 46340, -46340, true, -2147395600},
    {"*", 65536, 32767, true, 2147418112},
    {"*", 65535, 65535, false, 0, "OverflowError", "integer multiplication"},
    {"*", MAX, -1, true, -MAX},
    {"*", -7, -3, true, 21},
    {"/", 7, 2, true, 3},
    {"/", 7, -2, true, -4},
    {"/", -7, 2, true, -4},
    {"/", -7, -2, true, 3},
    {"/", 6, -3, true, -2},
    {"/", MIN, 3, true, -715827883},
    {"/", MIN, 1, true, MIN},
    {"/", MIN, -1, false, 0, "OverflowError", "integer division"},
    {"/", 7, 0, false, 0, "ZeroDivisionError", "integer division or modulo"},
    {"%", 7, 2, true, 1},
    {"%", 7, -2, true, -1},
    {"%", -7, 2, true, 1},
    {"%", -7, -2, true, -1},
    {"%", MIN, 3, true, 1},
    {"%", MIN, -1, true, 0},
    {"%", MAX, MIN, true, -1},
    {"%", 7, 0, false, 0, "ZeroDivisionError", "integer division or modulo"},
    {"<<", 1, 31, true, MIN},
    {"<<", 1, 32, true, 0},
    {"<<", 3, 31, true, MIN},
    {"<<", -1, 1, true, -2},
    {"<<", 0, -1, false, 0, "ValueError", "negative shift count"},
    {"<<", 5, -1, false, 0, "ValueError", "negative shift count"},
    {">>", -1, 40, true, -1},
    {">>", 5, 40, true, 0},
    {">>", -8, 1, true, -4},
    {">>", MIN, 31, true, -1},
    {">>", 5, -1, false, 0, "ValueError", "negative shift count"},
    {"&", 12, 10, true, 8},
    {"^", 12, 10, true, 6},
    {"|", 12, 10, true, 14},
    {"&", -1, MIN, true, MIN},
};

TEST_F(IntObjectTest, BinaryOperatorTable) {
  for (const BinCase& c : bin_cases) {
    SCOPED_TRACE(std::to_string(c.a) + " " + c.op + " " + std::to_string(c.b));
    Ref<> a = I(c.a), b = I(c.b);
    Ref<> r = slot(c.op)(a, b);
    if (c.ok) {
      ASSERT_TRUE(r);
      // The result must still be a plain integer; a slot that switched to a long on overflow would
      // fail here, before int_value reads the object.
      ASSERT_TRUE(is_int(r));
      EXPECT_EQ(int_value(r), c.result);
    } else {
      EXPECT_FALSE(r);
      expect_error(exception_named(c.exc), c.msg);
    }
  }
}

// The slots may hand back the operand itself when the shift changes nothing. 12345 lies outside
// the shared small integers, so equal addresses show that no new object was made.
TEST_F(IntObjectTest, ShiftByZeroOrOfZeroReturnsOperand) {
  Ref<> a = I(12345), z = I(0), five = I(5);
  Ref<> r = nb().nb_lshift(a, z);
  EXPECT_EQ(r.get(), a.get());
  r = nb().nb_rshift(a, z);
  EXPECT_EQ(r.get(), a.get());
  Ref<> big0 = I(0);
  r = nb().nb_lshift(big0, five);
  EXPECT_EQ(r.get(), big0.get());
}

// Quotients round toward minus infinity, and the remainder takes the sign of the divisor, so that
// q * b + r = a. For -7 and 2 this gives -4 * 2 + 1, and for 7 and -2 it gives -4 * -2 - 1.
TEST_F(IntObjectTest, Divmod) {
  struct {
    int32_t a, b, q, r;
  } cases[] = {{-7, 2, -4, 1}, {7, -2, -4, -1}, {7, 2, 3, 1}, {MIN, 3, -715827883, 1},
               {0, 5, 0, 0}, {MAX, MAX, 1, 0}};
  for (auto& c : cases) {
    Ref<> a = I(c.a), b = I(c.b);
    Ref<> t = nb().nb_divmod(a, b);
    ASSERT_TRUE(t && is_tuple(t));
    // The length is asserted first because the next lines read both items without a check.
    ASSERT_EQ(tuple_len(t), 2);
    EXPECT_EQ(int_value(tuple_item(t, 0)), c.q);
    EXPECT_EQ(int_value(tuple_item(t, 1)), c.r);
  }
  Ref<> a = I(MIN), m1 = I(-1), z = I(0);
  // The quotient would be 2147483648, which does not fit, so the pair as a whole fails, although
  // the remainder alone is 0 in the operator table.
  EXPECT_FALSE(nb().nb_divmod(a, m1));
  expect_error(OverflowError, "integer division");
  EXPECT_FALSE(nb().nb_divmod(a, z));
  expect_error(ZeroDivisionError, "integer division or modulo");
}

// When has_mod is false the field z is ignored and None is passed as the modulus. As in BinCase,
// the last two fields stay null in rows that succeed.
struct PowCase {
  int32_t v, w;
  bool has_mod;
  int32_t z;
  bool ok;
  int32_t result;
  const char* exc;
  const char* msg;
};

// 2 ** 31 overflows while (-2) ** 31 is exactly the smallest int. With a modulus the intermediate
// values are reduced, so 2 ** 100 % 1000 can yield 376 although the power is far too large. The
// result has the sign of the modulus: 81 % -5 is -4, because -17 * -5 - 4 = 81. Reduction does not
// prevent each overflow: MIN ** 3 % -1 is an error, though the remainder would be 0.
const PowCase pow_cases[] = {
    {2, 31, false, 0, false, 0, "OverflowError", "integer pow()"},
    {2, 30, false, 0, true, 1073741824},
    {-2, 31, false, 0, true, MIN},
    {-2, 32, false, 0, false, 0, "OverflowError", "integer pow()"},
    {0, 0, false, 0, true, 1},
    {0, 5, false, 0, true, 0},
    {1, MAX, false, 0, true, 1},
    {-1, MAX, false, 0, true, -1},
    {3, 4, true, 5, true, 1},
    {3, 4, true, -5, true, -4},
    {2, 5, true, 0, false, 0, "ZeroDivisionError", "integer division or modulo"},
    {2, -1, false, 0, false, 0, "ValueError", "integer to the negative power"},
    {7, 3, true, -1, true, 0},
    {MIN, 1, true, -1, true, 0},
    {MIN, 1, false, 0, true, MIN},
    {MIN, 3, true, -1, false, 0, "OverflowError", "integer pow()"},
    {2, 100, true, 1000, true, 376},
    {10, 9, false, 0, true, 1000000000},
    {10, 10, false, 0, false, 0, "OverflowError", "integer pow()"},
    {46341, 2, false, 0, false, 0, "OverflowError", "integer pow()"},
    {-3, 3, true, 7, true, 1},
};

TEST_F(IntObjectTest, PowerTable) {
  for (const PowCase& c : pow_cases) {
    SCOPED_TRACE(std::to_string(c.v) + " ** " + std::to_string(c.w) +
                 (c.has_mod ? " % " + std::to_string(c.z) : ""));
    Ref<> v = I(c.v), w = I(c.w);
    // The power slot takes three operands in each call, so a missing modulus is passed as None and
    // not as a null pointer.
    Ref<> z = c.has_mod ? I(c.z) : new_none();
    Ref<> r = nb().nb_power(v, w, z);
    if (c.ok) {
      ASSERT_TRUE(r);
      EXPECT_EQ(int_value(r), c.result);
    } else {
      EXPECT_FALSE(r);
      expect_error(exception_named(c.exc), c.msg);
    }
  }
}

// The smallest int has no positive counterpart, so negation and absolute value both fail, and with
// the same message. Where the value does not change, the operand itself comes back; -5 and 1000
// are outside the shared range, so comparing addresses is meaningful.
TEST_F(IntObjectTest, UnaryOperators) {
  Ref<> m = I(MIN);
  EXPECT_FALSE(nb().nb_negative(m));
  expect_error(OverflowError, "integer negation");
  EXPECT_FALSE(nb().nb_absolute(m));
  expect_error(OverflowError, "integer negation");

  Ref<> a = I(-5);
  Ref<> r = nb().nb_negative(a);
  EXPECT_EQ(int_value(r), 5);
  r = nb().nb_absolute(a);
  EXPECT_EQ(int_value(r), 5);
  Ref<> b = I(1000);
  r = nb().nb_absolute(b);
  EXPECT_EQ(r.get(), b.get());
  r = nb().nb_positive(a);
  EXPECT_EQ(r.get(), a.get());
  r = nb().nb_int(a);
  EXPECT_EQ(r.get(), a.get());
  // Inversion is -x - 1, so -5 becomes 4.
  r = nb().nb_invert(a);
  EXPECT_EQ(int_value(r), 4);
  Ref<> z = I(0);
  EXPECT_EQ(nb().nb_nonzero(z), 0);
  EXPECT_EQ(nb().nb_nonzero(a), 1);
  // Plain integers have no coerce function, so code that reaches this slot has to test it before
  // calling.
  EXPECT_EQ(nb().nb_coerce, nullptr);
}

// The sign comes before the prefix, and the digits are those of the magnitude. For the smallest
// int that magnitude, 2147483648, does not fit an int32, so negating the signed value is no way to
// get it. Zero in octal is a single "0", not a prefix followed by a digit.
TEST_F(IntObjectTest, OctHexTexts) {
  struct {
    int32_t v;
    const char* oct;
    const char* hex;
  } cases[] = {
      {0, "0", "0x0"},
      {8, "010", "0x8"},
      {-8, "-010", "-0x8"},
      {255, "0377", "0xff"},
      {-1, "-01", "-0x1"},
      {MIN, "-020000000000", "-0x80000000"},
      {MAX, "017777777777", "0x7fffffff"},
  };
  for (auto& c : cases) {
    Ref<> v = I(c.v);
    EXPECT_EQ(text_of(nb().nb_oct(v)), c.oct) << c.v;
    EXPECT_EQ(text_of(nb().nb_hex(v)), c.hex) << c.v;
  }
}

TEST_F(IntObjectTest, ReprHashCompare) {
  Ref<> m = I(MIN), n = I(-1), f = I(5), big = I(123456);
  EXPECT_EQ(text_of(IntType.repr(m)), "-2147483648");
  EXPECT_EQ(text_of(IntType.repr(big)), "123456");
  // A hash of -1 is the error answer, as the list tests show for unhashable objects, so the
  // integer -1 hashes to -2 instead.
  EXPECT_EQ(IntType.hash(n), -2);
  EXPECT_EQ(IntType.hash(f), 5);
  EXPECT_EQ(IntType.hash(m), MIN);
  // The order must not be computed by subtracting, since MIN - 5 overflows. The answers are
  // exactly -1, 0 and 1.
  EXPECT_EQ(IntType.compare(m, f), -1);
  EXPECT_EQ(IntType.compare(f, m), 1);
  Ref<> f2 = I(5);
  EXPECT_EQ(IntType.compare(f, f2), 0);
}

// The first loop takes both ends of the shared range, -1 and 99, and the second the values just
// outside it. Both objects are alive during the comparison; if the first were released earlier,
// the free list could give its address to the second.
TEST_F(IntObjectTest, SmallIntsShared) {
  for (int32_t v : {-1, 0, 50, 99}) {
    Ref<> a = make_int(v), b = make_int(v);
    EXPECT_EQ(a.get(), b.get()) << v;
  }
  for (int32_t v : {-2, 100, 1000}) {
    Ref<> a = make_int(v), b = make_int(v);
    EXPECT_NE(a.get(), b.get()) << v;
    EXPECT_EQ(int_value(a), int_value(b));
  }
}

TEST_F(IntObjectTest, FreeListRecyclesObjects) {
  // Many objects alive at once span several blocks; releasing and making
  // again reuses them.
  std::vector<Ref<>> keep;
  // The values start at 1000, outside the shared range, so these are separate objects.
  for (int i = 0; i < 1000; ++i) keep.push_back(make_int(1000 + i));
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(int_value(keep[i]), 1000 + i);
  // A plain pointer, because a second reference would keep the object alive through pop_back.
  // Afterwards it serves only as an address to compare.
  Object* last = keep.back().get();
  keep.pop_back();
  // The object released last is reused first. No other integer may be made or released between
  // pop_back and this line, or the address would differ.
  Ref<> again = make_int(77777);
  EXPECT_EQ(again.get(), last);
  EXPECT_EQ(int_value(again), 77777);
}

TEST_F(IntObjectTest, Conversions) {
  Ref<> v = I(-7);
  Ref<> f = nb().nb_float(v);
  ASSERT_TRUE(f && is_float(f));
  EXPECT_EQ(float_value(f), -7.0);
  Ref<> l = nb().nb_long(v);
  ASSERT_TRUE(l && is_long(l));
  EXPECT_EQ(long_to_int(l), -7);
  Ref<> m = I(MIN);
  l = nb().nb_long(m);
  ASSERT_TRUE(l);
  EXPECT_EQ(long_size(l), -3);
}

// Accepts other numbers too and cuts toward zero, so 3.9 gives 3. On failure it returns -1 with an
// error set, and since -1 is also a valid value, callers need to look at the error.
TEST_F(IntObjectTest, IntValueOf) {
  Ref<> v = I(42);
  EXPECT_EQ(int_value_of(v), 42);
  Ref<> f = make_float(3.9);
  EXPECT_EQ(int_value_of(f), 3);
  Ref<> s = make_string_from_text("x");
  EXPECT_EQ(int_value_of(s), -1);
  expect_error(TypeError, "illegal argument type for built-in operation");
}

// The value is an int64_t so that one field can hold both the signed results and unsigned ones up
// to 4294967295.
struct ParseCase {
  const char* text;
  int base;
  bool is_signed;
  int64_t value;
  int consumed;  // characters consumed
  bool range_error;
};

// Base 0 reads the prefix: "0777" is octal 511, and "08" stops after the zero because 8 is no
// octal digit. Leading blanks count as consumed, trailing ones are left. On overflow the remaining
// digits are still consumed and the value is clamped, for signed input to 2147483647 or
// -2147483647, whereas "-2147483648" itself is accepted. Bases 1 and 37 are invalid and consume
// nothing.
const ParseCase parse_cases[] = {
    {" -0x10", 0, true, -16, 6, false},
    {"08", 0, true, 0, 1, false},
    {"99999999999", 0, true, 2147483647, 11, true},
    {"-99999999999", 0, true, -2147483647, 12, true},
    {"2147483647", 10, true, 2147483647, 10, false},
    {"2147483648", 10, true, 2147483647, 10, true},
    {"-2147483648", 10, true, INT32_MIN, 11, false},
    {"-2147483649", 10, true, -2147483647, 11, true},
    {"+12z", 10, true, 12, 3, false},
    {"0777", 0, false, 511, 4, false},
    {"0xffffffff", 0, false, 4294967295u, 10, false},
    {"0x100000000", 0, false, 4294967295u, 11, true},
    {"4294967296", 10, false, 4294967295u, 10, true},
    {"4294967295", 10, false, 4294967295u, 10, false},
    {"0XaBc", 16, false, 0xabc, 5, false},
    {"abc", 16, false, 0xabc, 3, false},
    {"zz", 36, false, 35 * 36 + 35, 2, false},
    {"  123  ", 0, false, 123, 5, false},
    {"12", 1, false, 0, 0, false},
    {"12", 37, false, 0, 0, false},
    {"1010", 2, false, 10, 4, false},
    {"", 0, false, 0, 0, false},
};

TEST_F(IntObjectTest, StringToIntegerTable) {
  for (const ParseCase& c : parse_cases) {
    SCOPED_TRACE(std::string("'") + c.text + "' base " + std::to_string(c.base));
    // A row after an overflowing one would otherwise still see its ERANGE, as success is not
    // expected to reset errno.
    errno = 0;
    const char* end = nullptr;
    // Both results are widened to 64 bits before the comparison, so 4294967295 stays positive.
    int64_t v = c.is_signed ? int64_t(string_to_signed(c.text, &end, c.base))
                            : int64_t(string_to_unsigned(c.text, &end, c.base));
    EXPECT_EQ(v, c.value);
    EXPECT_EQ(end - c.text, c.consumed);
    EXPECT_EQ(errno == ERANGE, c.range_error);
  }
}

}  // namespace
}  // namespace quelm

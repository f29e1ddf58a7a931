// Unit tests of long integers: text conversion in several bases, the
// arithmetic slots with floor division signs, power with a modulus, shifts
// and bitwise operations on negative operands, conversions to and from ints
// and floats with their error texts, comparison and hashing that agree with
// ints, and large operands that take the Karatsuba and chunked paths
// (checked against identities, not timings).
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "core/error.h"
#include "objects/floatobject.h"
#include "objects/intobject.h"
#include "objects/longobject.h"
#include "objects/stringobject.h"
#include "objects/tupleobject.h"
#include "core_test_support.h"

namespace quelm {
namespace {

using LongTest = coretest::CoreTest;

// Reaches the slots through the type object, so the tests call the same function pointers as code
// that dispatches on LongType. The pointer is dereferenced unchecked, so LongType must have its
// number table.
const NumberOps& nb() { return *LongType.number; }

/// A long from decimal (or prefixed, base 0) text.
Ref<> L(const char* text, int base = 10) {
  // The end position is thrown away, so text after the number goes unnoticed here; tests that care
  // where parsing stopped call text_to_long themselves.
  const char* end = nullptr;
  Ref<> r = text_to_long(text, &end, base);
  // A failed parse is recorded without stopping the test, and the null Ref is still returned to
  // the caller.
  EXPECT_TRUE(r) << text;
  return r;
}

constexpr auto text_of = &coretest::string_result;

// Turns a null result into "<null>", so a failed operation shows up as a text mismatch instead of
// a crash. The trailing L in the expected strings comes from long_to_text.
std::string R(const Ref<>& v) {
  if (!v) return "<null>";
  EXPECT_TRUE(is_long(v));
  return text_of(long_to_text(v.get(), 10));
}

using coretest::expect_error;

// Wrappers that lend owned temporaries to the slots for the duration of a call.
#define QUELM_UNARY(name) \
  Ref<> N_##name(const Ref<>& a) { return nb().nb_##name(a.get()); }
// Token pasting makes N_add(a, b) call nb().nb_add. The slots take raw pointers, while the const
// Ref parameters let calls nest: a temporary such as L("5") lives until the end of the full
// expression, so it outlasts the slot call.
#define QUELM_BINARY(name) \
  Ref<> N_##name(const Ref<>& a, const Ref<>& b) { return nb().nb_##name(a.get(), b.get()); }
QUELM_BINARY(add)
QUELM_BINARY(subtract)
QUELM_BINARY(multiply)
QUELM_BINARY(divide)
QUELM_BINARY(remainder)
QUELM_BINARY(divmod)
QUELM_BINARY(lshift)
QUELM_BINARY(rshift)
QUELM_UNARY(negative)
QUELM_UNARY(positive)
QUELM_UNARY(absolute)
QUELM_UNARY(invert)
QUELM_UNARY(int)
QUELM_UNARY(long)
QUELM_UNARY(float)
QUELM_UNARY(hex)
QUELM_UNARY(oct)
#undef QUELM_UNARY
#undef QUELM_BINARY
Ref<> N_power(const Ref<>& a, const Ref<>& b, Object* c) {
  // This overload takes the third operand as a raw pointer, which suits a borrowed object such as
  // None, passed where no modulus is wanted.
  return nb().nb_power(a.get(), b.get(), c);
}
// Companion overload for a modulus built on the spot, which its Ref keeps alive during the call.
Ref<> N_power(const Ref<>& a, const Ref<>& b, const Ref<>& c) {
  return nb().nb_power(a.get(), b.get(), c.get());
}
int N_nonzero(const Ref<>& a) { return nb().nb_nonzero(a.get()); }
Ref<> to_text(const Ref<>& a, int base) { return long_to_text(a.get(), base); }
int cmp(const Ref<>& a, const Ref<>& b) { return long_compare(a.get(), b.get()); }
int32_t to_int(const Ref<>& a) { return long_to_int(a.get()); }
double to_double(const Ref<>& a) { return long_to_double(a.get()); }
uint32_t to_u32(const Ref<>& a) { return long_to_uint32_wrap(a.get()); }
int32_t lhash(const Ref<>& a) { return LongType.hash(a.get()); }

using Binary = Ref<> (*)(Object*, Object*);

// One row of a table: both operands and the result as decimal text, with the result written
// without its L suffix.
struct BinCase {
  const char* a;
  const char* b;
  const char* want;
};

// Calls the slot directly and compares text, adding the L that the tables omit. A null result
// differs from each expected text, so it fails its own row and the remaining rows still run.
void run_binary(Binary f, const char* what, std::initializer_list<BinCase> cases) {
  for (const BinCase& c : cases) {
    Ref<> a = L(c.a), b = L(c.b);
    Ref<> r = f(a, b);
    EXPECT_EQ(R(r), std::string(c.want) + "L") << c.a << " " << what << " " << c.b;
  }
}

// Round trips through text, with values on both sides of 2^15 and 2^31. Zero has no sign, so "-0"
// prints as "0L", and with an explicit base 10 the leading zeros of "000123" do not select octal.
TEST_F(LongTest, TextBase10) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"0", "0L"},
      {"-0", "0L"},
      {"1", "1L"},
      {"-1", "-1L"},
      {"32767", "32767L"},
      {"32768", "32768L"},
      {"2147483647", "2147483647L"},
      {"2147483648", "2147483648L"},
      {"-2147483648", "-2147483648L"},
      {"123456789012345678901234567890", "123456789012345678901234567890L"},
      {"-99999999999999999999999999999999999999",
       "-99999999999999999999999999999999999999L"},
      {"000123", "123L"},
  };
  for (auto& c : cases) EXPECT_EQ(R(L(c.in)), c.out) << c.in;
}

// Base 16 prints a 0x prefix and uppercase digits, base 8 a leading 0, and the other bases shown
// the form base#digits. The sign goes before the prefix. Zero is "0x0L" in hex, but just "0L" in
// octal, without a doubled 0.
TEST_F(LongTest, TextOtherBases) {
  EXPECT_EQ(text_of(to_text(L("255"), 16)), "0xFFL");
  EXPECT_EQ(text_of(to_text(L("-1"), 16)), "-0x1L");
  EXPECT_EQ(text_of(to_text(L("0"), 16)), "0x0L");
  EXPECT_EQ(text_of(to_text(L("8"), 8)), "010L");
  EXPECT_EQ(text_of(to_text(L("0"), 8)), "0L");
  EXPECT_EQ(text_of(to_text(L("-8"), 8)), "-010L");
  EXPECT_EQ(text_of(to_text(L("5"), 2)), "2#101L");
  EXPECT_EQ(text_of(to_text(L("35"), 36)), "36#ZL");
  // 100 is 1*81 + 0*27 + 2*9 + 0*3 + 1, hence the digits 10201.
  EXPECT_EQ(text_of(to_text(L("-100"), 3)), "-3#10201L");
  EXPECT_EQ(text_of(to_text(L("4294967296"), 16)), "0x100000000L");
  EXPECT_EQ(text_of(to_text(L("18446744073709551615"), 16)), "0xFFFFFFFFFFFFFFFFL");
  // 2^64 is 2 * 8^21, so the octal prefix 0 is followed by a 2 and 21 zeros.
  EXPECT_EQ(text_of(to_text(L("18446744073709551616"), 8)), "02000000000000000000000L");
  // The slots.
  EXPECT_EQ(text_of(N_hex(L("255"))), "0xFFL");
  EXPECT_EQ(text_of(N_oct(L("8"))), "010L");
  EXPECT_EQ(text_of(to_text(L("255"), 10)), "255L");
}

// Base 0 takes the base from the prefix: 0x means 16 and a leading 0 means 8. The end pointer is
// left on the first character not consumed, which here is the L suffix, so accepting the suffix is
// up to the caller.
TEST_F(LongTest, FromTextPrefixesAndEnd) {
  const char* text = " -0x1fL";
  const char* end = nullptr;
  Ref<> r = text_to_long(text, &end, 0);
  EXPECT_EQ(R(r), "-31L");
  EXPECT_EQ(*end, 'L');
  EXPECT_EQ(R(L("017", 0)), "15L");
  EXPECT_EQ(R(L("0", 0)), "0L");
  // Blanks are allowed before the sign and also between the sign and the digits; parsing ends
  // quietly at the x.
  EXPECT_EQ(R(L("  + 42xyz", 0)), "42L");
  // An explicit base 16 accepts the 0x prefix in either case, but does not require it.
  EXPECT_EQ(R(L("0XfF", 16)), "255L");
  EXPECT_EQ(R(L("ff", 16)), "255L");
  EXPECT_EQ(R(L("zz", 36)), "1295L");
  // 24 octal sevens are 8^24 - 1, which is 2^72 - 1.
  EXPECT_EQ(R(L("777777777777777777777777", 8)), "4722366482869645213695L");
  // Text without digits yields zero and no error, so a caller that must reject it has to look at
  // the end pointer.
  EXPECT_EQ(R(L("")), "0L");
  end = nullptr;
  Ref<> z = text_to_long("089", &end, 0);
  // The leading 0 selects octal, and 8 is not an octal digit, so only the 0 is consumed and end
  // points at the 8.
  EXPECT_EQ(R(z), "0L");
  EXPECT_EQ(*end, '8');
  // Bases 1 and 37 lie just outside the usable range; both give null and a ValueError.
  EXPECT_FALSE(text_to_long("1", nullptr, 1));
  expect_error(ValueError, "invalid base for long literal");
  EXPECT_FALSE(text_to_long("1", nullptr, 37));
  expect_error(ValueError, "invalid base for long literal");
}

// Mixed signs turn an addition into a subtraction of magnitudes and the reverse, so the rows vary
// which operand is larger. Equal magnitudes must cancel to plain zero, and 10^20 - 1 must borrow
// through the whole number.
TEST_F(LongTest, AddSubtract) {
  run_binary(nb().nb_add, "+",
             {{"2147483647", "1", "2147483648"},
              {"-5", "3", "-2"},
              {"5", "-5", "0"},
              {"-32768", "-32768", "-65536"},
              {"99999999999999999999", "1", "100000000000000000000"},
              {"0", "0", "0"}});
  run_binary(nb().nb_subtract, "-",
             {{"0", "1", "-1"},
              {"-5", "-7", "2"},
              {"100000000000000000000", "1", "99999999999999999999"},
              {"1", "100000000000000000000", "-99999999999999999999"},
              {"-3", "4", "-7"}});
}

// Covers a zero factor, the sign combinations and exact powers of two: 2^15 * 2^15 = 2^30 and
// -2^32 * 2^32 = -2^64.
TEST_F(LongTest, Multiply) {
  run_binary(nb().nb_multiply, "*",
             {{"0", "123", "0"},
              {"-3", "4", "-12"},
              {"-3", "-4", "12"},
              {"32768", "32768", "1073741824"},
              {"123456789123456789", "987654321987654321",
               "121932631356500531347203169112635269"},
              {"-4294967296", "4294967296", "-18446744073709551616"}});
}

// The quotient rounds toward minus infinity and the remainder takes the divisor's sign. For -7 / 2
// the exact value -3.5 becomes -4, leaving -7 - (-4 * 2) = 1. The two tables must change together,
// since each remainder belongs to its floored quotient.
TEST_F(LongTest, FloorDivisionSigns) {
  run_binary(nb().nb_divide, "/",
             {{"-7", "2", "-4"},
              {"7", "-2", "-4"},
              {"-7", "-2", "3"},
              {"7", "2", "3"},
              {"6", "-3", "-2"},
              {"1", "5", "0"},
              {"-1", "5", "-1"},
              {"100000000000000000000", "7", "14285714285714285714"},
              {"-100000000000000000000", "300000000000", "-333333334"},
              {"121932631356500531347203169112635269", "987654321987654321",
               "123456789123456789"}});
  run_binary(nb().nb_remainder, "%",
             {{"-7", "2", "1"},
              {"7", "-2", "-1"},
              {"-7", "-2", "-1"},
              {"7", "2", "1"},
              {"6", "-3", "0"},
              {"-1", "5", "4"},
              {"100000000000000000000", "7", "2"},
              {"-100000000000000000000", "300000000000", "200000000000"},
              {"121932631356500531347203169112635270", "987654321987654321", "1"}});
  // The pair comes back as a tuple of quotient, then remainder. The assertion stops the test
  // before the items are read from anything else.
  Ref<> dm = N_divmod(L("7"), L("-2"));
  ASSERT_TRUE(dm && is_tuple(dm));
  EXPECT_EQ(R(newref(tuple_item(dm, 0))), "-4L");
  EXPECT_EQ(R(newref(tuple_item(dm, 1))), "-1L");
  // All three slots reject a zero divisor with the same error text; expect_error is called after
  // each failure so that each error is checked separately.
  EXPECT_FALSE(N_divide(L("1"), L("0")));
  expect_error(ZeroDivisionError, "long division or modulo");
  EXPECT_FALSE(N_remainder(L("1"), L("0")));
  expect_error(ZeroDivisionError, "long division or modulo");
  EXPECT_FALSE(N_divmod(L("1"), L("0")));
  expect_error(ZeroDivisionError, "long division or modulo");
}

TEST_F(LongTest, DivisionIdentityOnManyOperands) {
  // q * b + r == a and 0 <= |r| < |b| with r of b's sign, for a spread of
  // multi-digit operands (exercises the estimate-and-correct steps).
  const char* nums[] = {"1",
                        "32767",
                        "32768",
                        "1073741823",
                        "1073741824",
                        "35184372088831",
                        "35184372088832",
                        "99999999999999999999999999999",
                        "340282366920938463463374607431768211455",
                        "340282366920938463463374607431768211456",
                        "1208925819614629174706175",
                        "1267650600228229401496703205376"};
  // Twelve magnitudes paired with each other under four sign combinations give 576 divisions. No
  // entry is zero, so each divisor is valid. Many entries are a power of two or one less, such as
  // 2^45 and 2^45 - 1, where carries and borrows run the whole length.
  for (const char* x : nums)
    for (const char* y : nums)
      for (int sx = 0; sx < 2; ++sx)
        for (int sy = 0; sy < 2; ++sy) {
          Ref<> a = L(x), b = L(y);
          if (sx) a = N_negative(a);
          if (sy) b = N_negative(b);
          Ref<> q = N_divide(a, b);
          Ref<> r = N_remainder(a, b);
          ASSERT_TRUE(q && r);
          Ref<> back = N_add(N_multiply(q, b), r);
          EXPECT_EQ(cmp(back, a), 0) << R(a) << " / " << R(b);
          // A zero remainder has no sign to compare, so the sign rule applies only to nonzero
          // ones.
          if (long_size(r) != 0) {
            EXPECT_EQ(long_sign(r), long_sign(b));
          }
          EXPECT_LT(cmp(N_absolute(r), N_absolute(b)), 0);
        }
}

TEST_F(LongTest, Power) {
  Ref<> r = N_power(L("3"), L("100"), L("7"));
  // 3^6 leaves 1 modulo 7 and 100 = 6 * 16 + 4, so the result is 3^4 = 81 modulo 7, which is 4.
  EXPECT_EQ(R(r), "4L");
  r = N_power(L("2"), L("100"), None);
  EXPECT_EQ(R(r), "1267650600228229401496703205376L");
  r = N_power(L("-3"), L("3"), None);
  EXPECT_EQ(R(r), "-27L");
  r = N_power(L("0"), L("0"), None);
  EXPECT_EQ(R(r), "1L");
  r = N_power(L("5"), L("3"), L("-7"));
  // The modulus follows the same floor rule as the remainder slot: 125 - (-18 * -7) = -1.
  EXPECT_EQ(R(r), "-1L");  // 125 mod -7 (floor)
  r = N_power(L("-2"), L("3"), L("5"));
  // (-2)^3 is -8, and floor reduction by 5 gives -8 + 10 = 2.
  EXPECT_EQ(R(r), "2L");
  r = N_power(L("12345678901234567890"), L("65537"), L("1000000007"));
  ASSERT_TRUE(r);
  // A negative exponent is refused, as the result would not be an integer. A zero modulus reports
  // the same error as a division by zero.
  EXPECT_FALSE(N_power(L("2"), L("-1"), None));
  expect_error(ValueError, "long integer to the negative power");
  EXPECT_FALSE(N_power(L("2"), L("3"), L("0")));
  expect_error(ZeroDivisionError, "long division or modulo");
}

// Inversion equals -(x + 1), so 5 gives -6, and 0 and -1 map to each other.
TEST_F(LongTest, UnaryOps) {
  EXPECT_EQ(R(N_negative(L("5"))), "-5L");
  EXPECT_EQ(R(N_negative(L("0"))), "0L");
  EXPECT_EQ(R(N_absolute(L("-5"))), "5L");
  EXPECT_EQ(R(N_invert(L("0"))), "-1L");
  EXPECT_EQ(R(N_invert(L("-1"))), "0L");
  EXPECT_EQ(R(N_invert(L("5"))), "-6L");
  EXPECT_EQ(N_nonzero(L("0")), 0);
  EXPECT_EQ(N_nonzero(L("-3")), 1);
  Ref<> x = L("7");
  // Unary plus and conversion to long return the very same object, so the pointers are compared
  // rather than the values.
  EXPECT_EQ(N_positive(x).get(), x.get());
  EXPECT_EQ(N_long(x).get(), x.get());
}

TEST_F(LongTest, Shifts) {
  run_binary(nb().nb_lshift, "<<",
             {{"1", "0", "1"},
              {"1", "15", "32768"},
              {"1", "64", "18446744073709551616"},
              {"-3", "4", "-48"},
              {"0", "1000", "0"}});
  run_binary(nb().nb_rshift, ">>",
             {{"-1", "100", "-1"},
              {"-1", "0", "-1"},
              {"-2", "1", "-1"},
              {"-5", "1", "-3"},
              {"-16", "2", "-4"},
              {"-17", "2", "-5"},
              {"18446744073709551616", "63", "2"},
              {"5", "100", "0"},
              {"32768", "15", "1"},
              {"-18446744073709551616", "64", "-1"},
              {"-18446744073709551617", "64", "-2"}});
  // Left shift counts stop at 32767; 32768 is refused with an error of its own.
  EXPECT_FALSE(N_lshift(L("1"), L("32768")));
  expect_error(ValueError, "outrageous left shift count");
  EXPECT_FALSE(N_lshift(L("1"), L("-1")));
  expect_error(ValueError, "negative shift count");
  EXPECT_FALSE(N_rshift(L("1"), L("-1")));
  expect_error(ValueError, "negative shift count");
  // 2^31 does not fit the 32-bit count, so the shift fails in the conversion instead of returning
  // 0.
  EXPECT_FALSE(N_rshift(L("1"), L("2147483648")));
  expect_error(OverflowError, "long int too long to convert");
  // 1 << 32767 is accepted.
  Ref<> big = N_lshift(L("1"), L("32767"));
  ASSERT_TRUE(big);
  EXPECT_EQ(R(N_rshift(big, L("32767"))), "1L");
}

// Negative operands act as two's complement numbers with endless sign bits. With -6 as ...1010 and
// 3 as ...0011, AND gives ...0010 = 2, OR gives ...1011 = -5 and XOR gives ...1001 = -7.
TEST_F(LongTest, Bitwise) {
  run_binary(nb().nb_and, "&",
             {{"-6", "3", "2"},
              {"6", "3", "2"},
              {"-6", "-3", "-8"},
              {"-1", "18446744073709551615", "18446744073709551615"},
              {"-18446744073709551616", "-1", "-18446744073709551616"},
              {"-18446744073709551616", "18446744073709551617", "18446744073709551616"},
              {"0", "-1", "0"}});
  run_binary(nb().nb_or, "|",
             {{"-6", "3", "-5"},
              {"6", "3", "7"},
              {"-6", "-3", "-1"},
              {"-18446744073709551616", "1", "-18446744073709551615"},
              {"0", "0", "0"}});
  run_binary(nb().nb_xor, "^",
             {{"-6", "3", "-7"},
              {"6", "3", "5"},
              {"-6", "-3", "7"},
              {"-1", "18446744073709551615", "-18446744073709551616"},
              {"5", "5", "0"}});
}

// The accepted range is symmetric: -2147483647 converts, while -2147483648 is reported as
// overflow. A failure returns -1, which is also a legal value, so only the pending error tells
// them apart.
TEST_F(LongTest, ToIntAndOverflowTexts) {
  EXPECT_EQ(to_int(L("2147483647")), 2147483647);
  EXPECT_EQ(to_int(L("-2147483647")), -2147483647);
  EXPECT_EQ(to_int(L("0")), 0);
  EXPECT_EQ(to_int(L("2147483648")), -1);
  expect_error(OverflowError, "long int too long to convert");
  EXPECT_EQ(to_int(L("-2147483648")), -1);
  expect_error(OverflowError, "long int too long to convert");
  EXPECT_EQ(to_int(L("99999999999999999999")), -1);
  expect_error(OverflowError, "long int too long to convert");
  Ref<> i = make_int(3);
  // An int object is not converted on the fly; long_to_int demands a long and reports a
  // SystemError otherwise.
  EXPECT_EQ(long_to_int(i), -1);
  expect_error(SystemError, "bad argument to internal function");
  EXPECT_FALSE(N_int(L("4294967296")));
  expect_error(OverflowError, "long int too long to convert");
  Ref<> asint = N_int(L("-42"));
  ASSERT_TRUE(asint && is_int(asint));
  EXPECT_EQ(int_value(asint), -42);
  // The minimum values have magnitudes that their own signed types cannot hold, 2^31 here and 2^63
  // below, so the sign must be split off without a signed negation.
  EXPECT_EQ(R(long_from_int(INT32_MIN)), "-2147483648L");
  EXPECT_EQ(R(long_from_int(INT32_MAX)), "2147483647L");
  EXPECT_EQ(R(long_from_unsigned(4294967295u)), "4294967295L");
  EXPECT_EQ(R(long_from_int64(INT64_MIN)), "-9223372036854775808L");
  // This conversion wraps modulo 2^32 instead of failing: -1 becomes 2^32 - 1, and 2^32 + 1
  // becomes 1.
  EXPECT_EQ(to_u32(L("-1")), 4294967295u);
  EXPECT_EQ(to_u32(L("4294967297")), 1u);
}

// Conversion from a double drops the fraction toward zero, unlike division, so -2.9 gives -2.
// Infinities and NaN have no integer value and fail with different error types.
TEST_F(LongTest, Doubles) {
  EXPECT_EQ(R(long_from_double(1e20)), "100000000000000000000L");
  EXPECT_EQ(R(long_from_double(-0.5)), "0L");
  EXPECT_EQ(R(long_from_double(-2.9)), "-2L");
  EXPECT_EQ(R(long_from_double(0.0)), "0L");
  EXPECT_EQ(R(long_from_double(32768.0)), "32768L");
  // The digits are the exact value of the double nearest to 1e30, not of the decimal literal.
  EXPECT_EQ(R(long_from_double(1e30)), "1000000000000000019884624838656L");
  // The literal itself is already rounded to -2^53 as a double, before the function sees it.
  EXPECT_EQ(R(long_from_double(-9007199254740993.0)), "-9007199254740992L");
  EXPECT_FALSE(long_from_double(HUGE_VAL));
  expect_error(OverflowError, "float too large to convert");
  EXPECT_FALSE(long_from_double(-HUGE_VAL));
  expect_error(OverflowError, "float too large to convert");
  EXPECT_FALSE(long_from_double(std::nan("")));
  expect_error(ValueError, "float is not a number");
  EXPECT_EQ(to_double(L("100000000000000000000")), 1e20);
  EXPECT_EQ(to_double(L("-12345")), -12345.0);
  // Correct rounding of values wider than a double's mantissa.
  EXPECT_EQ(to_double(L("9007199254740993")), 9007199254740992.0);   // 2^53 + 1: tie to even
  EXPECT_EQ(to_double(L("9007199254740995")), 9007199254740996.0);   // 2^53 + 3: tie to even
  // Doubles between 2^64 and 2^65 are 4096 apart, so an offset of 2048 is the halfway point and
  // 2049 lies just above it. The extra 1 sits far below the mantissa, yet must still affect the
  // rounding.
  EXPECT_EQ(to_double(L("18446744073709553665")), 18446744073709555712.0);  // 2^64+2^11+1 rounds up
  EXPECT_EQ(to_double(L("18446744073709553664")), 18446744073709551616.0);  // exact tie: even
  // 2^1024 - 2^971 is (2^53 - 1) * 2^971, the largest finite double, so it must not round up to
  // infinity.
  EXPECT_EQ(to_double(N_subtract(N_lshift(L("1"), L("1024")), N_lshift(L("1"), L("971")))),
            1.7976931348623157e308);
  EXPECT_EQ(to_double(L("-123456789012345678901234567890")), -1.2345678901234568e29);
  Ref<> huge = N_lshift(L("1"), L("1024"));
  // A value beyond the double range gives a signed infinity and leaves no error pending, so
  // callers that need a finite number must test the result.
  EXPECT_EQ(long_to_double(huge), HUGE_VAL);
  EXPECT_FALSE(error_current());
  Ref<> neg_huge = N_negative(huge);
  EXPECT_EQ(long_to_double(neg_huge), -HUGE_VAL);
  Ref<> f = N_float(L("3"));
  ASSERT_TRUE(f && is_float(f));
  EXPECT_EQ(float_value(f), 3.0);
}

// Ordering looks at the sign before the magnitude, and between two negative values the larger
// magnitude is the smaller number.
TEST_F(LongTest, CompareAndHash) {
  EXPECT_EQ(cmp(L("1"), L("2")), -1);
  EXPECT_EQ(cmp(L("-1"), L("-2")), 1);
  EXPECT_EQ(cmp(L("-100000000000000000000"), L("5")), -1);
  EXPECT_EQ(cmp(L("100000000000000000000"), L("-100000000000000000000")), 1);
  EXPECT_EQ(cmp(L("100000000000000000000"), L("100000000000000000000")), 0);
  EXPECT_EQ(cmp(L("-100000000000000000001"), L("-100000000000000000000")), -1);
  EXPECT_EQ(cmp(L("0"), L("0")), 0);
  // An int and a long of equal value must hash alike, or they could not stand in for each other as
  // lookup keys. The list includes both ends of the 32-bit range and -1, which hashes to -2 rather
  // than to itself.
  for (int32_t v : {0, 1, 5, -1, -2, 32767, 32768, -32768, 1073741824, 2147483647, -2147483647,
                    INT32_MIN}) {
    Ref<> l = long_from_int(v);
    Ref<> i = make_int(v);
    EXPECT_EQ(lhash(l), IntType.hash(i)) << v;
  }
  EXPECT_EQ(lhash(L("-1")), -2);
  EXPECT_EQ(lhash(L("5")), 5);
  // Distinct large values hash differently here.
  EXPECT_NE(lhash(L("4294967296")), lhash(L("4294967297")));
}

TEST_F(LongTest, Coerce) {
  Ref<> l = L("5");
  Ref<> i = make_int(7);
  Object* v = l;
  Object* w = i;
  // The slot rewrites both pointers in place. On a 0 return both carry references owned by the
  // caller, which is why steal takes them over: the long comes back as the same object, and the
  // int is replaced by a new long.
  ASSERT_EQ(nb().nb_coerce(&v, &w), 0);
  Ref<> vv = steal(v), ww = steal(w);
  EXPECT_EQ(vv.get(), l.get());
  ASSERT_TRUE(is_long(ww));
  EXPECT_EQ(R(ww), "7L");
  Ref<> f = make_float(1.0);
  v = l;
  w = f;
  // A return of 1 means the slot does not handle a float partner. No references are handed over,
  // so nothing is stolen here.
  EXPECT_EQ(nb().nb_coerce(&v, &w), 1);
}

/// 10^n as text.
std::string pow10_text(int n) { return "1" + std::string(n, '0'); }

TEST_F(LongTest, LargeOperandsKaratsubaAndConversion) {
  // (10^n - 1)^2 = 10^2n - 2*10^n + 1: "9..98 0..01".
  for (int n : {50, 300, 1000, 5000}) {
    std::string nines(n, '9');
    Ref<> a = L(nines.c_str());
    Ref<> sq = N_multiply(a, a);
    // For n = 2 the pattern reads 99 * 99 = 9801: n - 1 nines, an 8, n - 1 zeros and a 1.
    std::string want = std::string(n - 1, '9') + "8" + std::string(n - 1, '0') + "1L";
    EXPECT_EQ(R(sq), want) << n;
    // Unbalanced product: (10^n - 1) * (10^(n/7) + 1).
    std::string small = pow10_text(n / 7);
    Ref<> b = N_add(L(small.c_str()), L("1"));
    Ref<> p = N_multiply(a, b);
    // With b = 10^k + 1, a * b must equal a * 10^k + a, so the difference is zero. This reaches
    // the same product through different operands.
    Ref<> check = N_subtract(N_add(N_multiply(a, L(small.c_str())), a), p);
    EXPECT_EQ(R(check), "0L");
    // Division undoes the product.
    Ref<> q = N_divide(sq, a);
    EXPECT_EQ(cmp(q, a), 0);
    EXPECT_EQ(R(N_remainder(sq, a)), "0L");
  }
  // Karatsuba agrees with shifting for powers of two.
  Ref<> p1 = N_lshift(L("1"), L("20000"));
  Ref<> p2 = N_lshift(L("1"), L("12001"));
  Ref<> prod = N_multiply(N_subtract(p1, L("1")), N_subtract(p2, L("1")));
  Ref<> want = N_add(N_subtract(N_lshift(L("1"), L("32001")),
                                            N_add(p1, p2)),
                           L("1"));
  EXPECT_EQ(cmp(prod, want), 0);
  // Hex of a big power of two.
  EXPECT_EQ(text_of(to_text(p2, 16)), "0x2" + std::string(3000, '0') + "L");
}

}  // namespace
}  // namespace quelm

namespace quelm {
namespace {

/// A pseudo-random decimal text of n digits (no leading zero).
std::string random_digits(uint32_t* seed, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    *seed = *seed * 1103515245u + 12345u;
    // Digits come from the upper half of the state, because the low bits of such a generator
    // repeat after very short periods. The state is written back through the pointer, so
    // successive calls continue one reproducible sequence.
    int d = (*seed >> 16) % 10;
    // Replacing a leading 0 keeps the length at exactly n digits and the value nonzero, which the
    // caller relies on when it divides by these numbers.
    if (i == 0 && d == 0) d = 7;
    s.push_back(static_cast<char>('0' + d));
  }
  return s;
}

TEST_F(LongTest, RandomProductsAgreeWithDivisionAndSquares) {
  // Lengths around the Karatsuba threshold and unbalanced pairs; the
  // division and the binomial identity check the product independently.
  uint32_t seed = 12345;
  const int lengths[] = {1, 5, 60, 140, 150, 200, 300, 333, 700, 1500};
  for (int la : lengths)
    for (int lb : lengths) {
      Ref<> a = L(random_digits(&seed, la).c_str());
      Ref<> b = L(random_digits(&seed, lb).c_str());
      // The multiplier and increment are both odd, so the lowest seed bit flips with each digit
      // drawn. The sign of b thus follows the parity of the total number of digits drawn so far.
      if (seed & 1) b = N_negative(b);
      Ref<> p = N_multiply(a, b);
      // The product is an exact multiple of a, so floor rounding plays no part and the quotient
      // must be b, sign included.
      EXPECT_EQ(cmp(N_divide(p, a), b), 0) << la << "x" << lb;
      EXPECT_EQ(R(N_remainder(p, b)), "0L");
      Ref<> s = N_add(a, b);
      Ref<> lhs = N_multiply(s, s);
      // Adding p to itself supplies the 2ab term of (a + b)^2 without another multiplication.
      Ref<> rhs = N_add(N_add(N_multiply(a, a), N_multiply(b, b)), N_add(p, p));
      EXPECT_EQ(cmp(lhs, rhs), 0) << la << "x" << lb;
      // Text round trip in base 10 (chunked both ways).
      std::string t = R(p);
      // Drops the L suffix, leaving bare decimal digits and any sign to parse again.
      t.pop_back();
      EXPECT_EQ(cmp(L(t.c_str()), p), 0);
    }
}

}  // namespace
}  // namespace quelm

// Unit tests of floats and complex numbers: the text forms at the edges of
// "%.12g", literal conversion (locale independent, underflow and overflow),
// division and remainder signs, power with its error texts, conversion to
// ints and longs, hashing and comparison consistent with ints and longs, and
// the complex number slots and attributes.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstring>
#include <string>

#include "core/error.h"
#include "objects/complexobject.h"
#include "objects/floatobject.h"
#include "objects/intobject.h"
#include "objects/longobject.h"
#include "objects/stringobject.h"
#include "objects/tupleobject.h"
#include "core_test_support.h"

namespace quelm {
namespace {

using FloatTest = coretest::CoreTest;

// These tables let the tests call slots directly, without the operator dispatch that would
// otherwise coerce mixed operands first.
const NumberOps& fnb() { return *FloatType.number; }
const NumberOps& cnb() { return *ComplexType.number; }

Ref<> F(double v) { return make_float(v); }
Ref<> C(double r, double i) { return make_complex(r, i); }

constexpr auto text_of = &coretest::string_result;

// Checks that float_to_text and the repr slot agree on `v` before returning the text, so a case
// that uses this helper covers both paths.
std::string frepr(double v) {
  char buf[64];
  float_to_text(buf, sizeof buf, v);
  Ref<> f = F(v);
  Ref<> r = FloatType.repr(f);
  EXPECT_EQ(text_of(r), buf);
  return buf;
}

std::string crepr(const Ref<>& c) { return text_of(ComplexType.repr(c.get())); }

constexpr auto fv = &coretest::float_result;

using coretest::expect_error;

using Binary = Ref<> (*)(Object*, Object*);
Ref<> FU(unary_fn f, const Ref<>& a) { return f(a.get()); }
int FN(const Ref<>& a) { return FloatType.number->nb_nonzero(a.get()); }
// The temporaries made by F live until the full return expression ends, so the raw pointers stay
// valid for the whole slot call. A failed slot shows up as a null Ref, which the tests check with
// EXPECT_FALSE.
Ref<> fop(Binary f, double a, double b) { return f(F(a).get(), F(b).get()); }
Ref<> cop(Binary f, Ref<> a, Ref<> b) { return f(a.get(), b.get()); }

// Twelve significant digits decide the form. 999999999999.0 has exactly twelve and stays fixed,
// while 1e12 would need thirteen and turns to an exponent; at the small end 0.0001 stays fixed and
// 0.00001 becomes "1e-05". Where the digits alone would read as an int, ".0" is added, so "1"
// becomes "1.0"; exponent forms, "inf" and "-inf" get no such suffix.
TEST_F(FloatTest, ReprAtTheEdgesOfTheFormat) {
  struct {
    double v;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},
      {-3.0, "-3.0"},
      {2.5, "2.5"},
      {0.1, "0.1"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1e100, "1e+100"},
      {1e20, "1e+20"},
      {123456789012345.0, "1.23456789012e+14"},
      {100000000000.0, "100000000000.0"},
      {999999999999.0, "999999999999.0"},
      {1e12, "1e+12"},
      {1234567890123.0, "1.23456789012e+12"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.0 / 3.0, "0.333333333333"},
      {2.0 / 3.0, "0.666666666667"},
      {-1.5e-300, "-1.5e-300"},
      {123.456, "123.456"},
      {1e16, "1e+16"},
      {HUGE_VAL, "inf"},
      {-HUGE_VAL, "-inf"},
  };
  for (auto& c : cases) EXPECT_EQ(frepr(c.v), c.text) << c.v;
  // Searched for rather than compared, because C libraries may print a NaN with a sign.
  std::string nan = frepr(std::nan(""));
  EXPECT_NE(nan.find("nan"), std::string::npos);
}

TEST_F(FloatTest, PrintWritesTheSameText) {
  char buf[64] = {};
  FILE* fp = fmemopen(buf, sizeof buf, "w");
  ASSERT_TRUE(fp);
  Ref<> f = F(5.0);
  EXPECT_EQ(FloatType.print(f, fp, 0), 0);
  // The stream buffers its output, so it has to be closed before `buf` is compared.
  std::fclose(fp);
  EXPECT_STREQ(buf, "5.0");
}

TEST_F(FloatTest, TextIsLocaleIndependent) {
  const char* old = std::setlocale(LC_NUMERIC, nullptr);
  // Copied at once, since a later setlocale call may overwrite the string that `old` points to.
  // The locale belongs to the whole process and must be put back at the end; the checks in between
  // are EXPECTs, so a failing one doesn't skip that step.
  std::string saved = old ? old : "C";
  // Try a locale with a decimal comma; the test still checks the C path when
  // no such locale is installed.
  std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
  EXPECT_EQ(frepr(2.5), "2.5");
  Ref<> lit = float_from_literal("1.25");
  EXPECT_EQ(fv(lit), 1.25);
  char buf[64];
  EXPECT_EQ(format_double_printf(buf, sizeof buf, 3.14159, 'f', false, 2), 4);
  EXPECT_STREQ(buf, "3.14");
  std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST_F(FloatTest, Literals) {
  EXPECT_EQ(fv(float_from_literal("1.5e3")), 1500.0);
  // Leaving the range of a double is not an error for a literal: 1e-400 becomes 0.0 and 1e999
  // further down becomes infinity. 4.9e-324, the smallest subnormal, must survive without being
  // flushed to zero.
  EXPECT_EQ(fv(float_from_literal("1e-400")), 0.0);
  EXPECT_EQ(fv(float_from_literal("4.9e-324")), 4.9e-324);
  EXPECT_TRUE(std::isinf(fv(float_from_literal("1e999"))));
  EXPECT_EQ(fv(float_from_literal(".5")), 0.5);
  EXPECT_EQ(fv(float_from_literal("7.")), 7.0);
  // The whole text must be consumed; leftover characters and empty text raise the same ValueError.
  EXPECT_FALSE(float_from_literal("1.5x"));
  expect_error(ValueError, "invalid float literal");
  EXPECT_FALSE(float_from_literal(""));
  expect_error(ValueError, "invalid float literal");
  Ref<> im = complex_from_imaginary_literal("2.5j");
  ASSERT_TRUE(im && is_complex(im));
  EXPECT_EQ(complex_real(im), 0.0);
  EXPECT_EQ(complex_imag(im), 2.5);
  Ref<> im2 = complex_from_imaginary_literal("1e-400J");
  ASSERT_TRUE(im2);
  EXPECT_EQ(complex_imag(im2), 0.0);
  const char* end;
  // Library calls don't reset errno on success, so it is zeroed here to make the check below
  // meaningful. text_to_double skips leading blanks, reads -2.5 and leaves `end` at the first
  // character it can't use, instead of rejecting the tail as float_from_literal does.
  errno = 0;
  EXPECT_EQ(text_to_double("  -2.5rest", &end), -2.5);
  EXPECT_STREQ(end, "rest");
  EXPECT_EQ(errno, 0);
}

TEST_F(FloatTest, PrintfHelper) {
  char buf[80];
  // A precision of -1 selects the printf default of six digits. `alt` acts like the printf "#"
  // flag: it keeps trailing zeros in "1.00" and the bare point in "2.". Ties round to even, so
  // -0.5 with no decimals gives "-0" and 2.5 gives "2.".
  struct {
    double v;
    char conv;
    bool alt;
    int prec;
    const char* text;
  } cases[] = {
      {3.14159, 'f', false, 2, "3.14"},  {1.0, 'e', false, -1, "1.000000e+00"},
      {1.0, 'g', true, 3, "1.00"},       {255.5, 'E', false, 1, "2.6E+02"},
      {1e-5, 'G', false, 6, "1E-05"},    {-0.5, 'f', false, 0, "-0"},
      {2.5, 'f', true, 0, "2."},
  };
  for (auto& c : cases) {
    int n = format_double_printf(buf, sizeof buf, c.v, c.conv, c.alt, c.prec);
    EXPECT_STREQ(buf, c.text);
    EXPECT_EQ(n, static_cast<int>(std::strlen(c.text)));
  }
  // The return value tells how much room the full text needs.
  char small[4];
  // 1e300 has 301 digits before the point; the point and two decimals make 304. The count leaves
  // out the terminating null, as with snprintf, so a caller needs one byte more than the result.
  int need = format_double_printf(small, sizeof small, 1e300, 'f', false, 2);
  EXPECT_EQ(need, 304);
}

TEST_F(FloatTest, DivisionAndRemainderSigns) {
  // The remainder takes the sign of the divisor, unlike C's fmod: fmod(-7, 2) is -1, and adding
  // the divisor gives 1. For 7 and -2, fmod gives 1 and the same correction gives -1.
  EXPECT_EQ(fv(fop(fnb().nb_remainder, -7.0, 2.0)), 1.0);
  EXPECT_EQ(fv(fop(fnb().nb_remainder, 7.0, -2.0)), -1.0);
  EXPECT_EQ(fv(fop(fnb().nb_remainder, -7.0, -2.0)), -1.0);
  EXPECT_EQ(fv(fop(fnb().nb_remainder, 7.5, 2.0)), 1.5);
  EXPECT_EQ(fv(fop(fnb().nb_remainder, 6.0, 3.0)), 0.0);
  EXPECT_EQ(fv(fop(fnb().nb_divide, 7.0, 2.0)), 3.5);
  EXPECT_EQ(fv(fop(fnb().nb_divide, -1.0, 4.0)), -0.25);
  // The quotient is floored to fit that remainder: -7 = -4 * 2 + 1. Truncation would give -3 and
  // -1 instead. The quotient is itself a float.
  Ref<> dm = fop(fnb().nb_divmod, -7.0, 2.0);
  ASSERT_TRUE(dm && is_tuple(dm) && tuple_len(dm) == 2);
  EXPECT_EQ(float_value(tuple_item(dm, 0)), -4.0);
  EXPECT_EQ(float_value(tuple_item(dm, 1)), 1.0);
  dm = fop(fnb().nb_divmod, 7.0, -2.0);
  ASSERT_TRUE(dm);
  EXPECT_EQ(float_value(tuple_item(dm, 0)), -4.0);
  EXPECT_EQ(float_value(tuple_item(dm, 1)), -1.0);
  dm = fop(fnb().nb_divmod, 7.0, 2.0);
  ASSERT_TRUE(dm);
  EXPECT_EQ(float_value(tuple_item(dm, 0)), 3.0);
  EXPECT_EQ(float_value(tuple_item(dm, 1)), 1.0);
  EXPECT_FALSE(fop(fnb().nb_divide, 7.0, 0.0));
  expect_error(ZeroDivisionError, "float division");
  // Negative zero counts as a zero divisor too, so no infinity is returned.
  EXPECT_FALSE(fop(fnb().nb_divide, 7.0, -0.0));
  expect_error(ZeroDivisionError, "float division");
  EXPECT_FALSE(fop(fnb().nb_remainder, 7.0, 0.0));
  expect_error(ZeroDivisionError, "float modulo");
  EXPECT_FALSE(fop(fnb().nb_divmod, 7.0, 0.0));
  expect_error(ZeroDivisionError, "float divmod()");
}

// The power slot takes three operands; None in the third place means that there is no modulus.
Ref<> fpow(double v, double w) { return fnb().nb_power(F(v).get(), F(w).get(), None); }
Ref<> fpowm(double v, double w, double z) {
  return fnb().nb_power(F(v).get(), F(w).get(), F(z).get());
}

TEST_F(FloatTest, Power) {
  EXPECT_EQ(fv(fpow(2.0, -1)), 0.5);
  EXPECT_EQ(fv(fpow(-2.0, 2)), 4.0);
  EXPECT_EQ(fv(fpow(-2.0, 3)), -8.0);
  EXPECT_EQ(fv(fpow(3.0, 0)), 1.0);
  EXPECT_EQ(fv(fpow(0.0, 0)), 1.0);
  EXPECT_EQ(fv(fpow(4.0, 0.5)), 2.0);
  EXPECT_EQ(fv(fpow(0.0, 2.5)), 0.0);
  EXPECT_EQ(fv(fpow(2.0, 10)), 1024.0);
  EXPECT_EQ(fv(fpow(2.0, -1100.5)), 0.0);  // underflow is not an error
  // The modulus follows the sign rule of the remainder: 3 ** 2 is 9, which leaves 1 for 4.0 and 1
  // - 4 = -3 for -4.0. A zero exponent must not skip this step, so 3 ** 0 modulo -4.0 is also
  // -3.0, not 1.0.
  EXPECT_EQ(fv(fpowm(3.0, 2, 4.0)), 1.0);
  EXPECT_EQ(fv(fpowm(3.0, 2, -4.0)), -3.0);
  EXPECT_EQ(fv(fpowm(3.0, 0, -4.0)), -3.0);
  EXPECT_EQ(fv(fpowm(3.0, 0, 4.0)), 1.0);
  EXPECT_FALSE(fpow(0.0, -1.5));
  expect_error(ValueError, "0.0 to a negative power");
  EXPECT_FALSE(fpow(0.0, -1));
  expect_error(ValueError, "0.0 to a negative power");
  // A negative base needs a whole exponent. The cube root of -8 is refused although a real root
  // exists, because 1.0 / 3 is merely a fraction close to one third; -2.0 to the power 3 above is
  // fine.
  EXPECT_FALSE(fpow(-8.0, 1.0 / 3));
  expect_error(ValueError, "negative number to a float power");
  EXPECT_FALSE(fpow(10.0, 400.5));
  expect_error(OverflowError, nullptr);
  // The power itself, 8.0, is valid; the zero modulus raises, with the text of the remainder slot.
  EXPECT_FALSE(fpowm(2.0, 3, 0.0));
  expect_error(ZeroDivisionError, "float modulo");
}

TEST_F(FloatTest, ConversionsAndTheirErrors) {
  // Conversion truncates toward zero, and the range limit applies to the truncated value. So
  // 2147483647.9 still fits as 2147483647 and -2147483648.9 as INT32_MIN, while 2147483648.0 is
  // one too large.
  Ref<> i = FU(fnb().nb_int, F(-2.5));
  ASSERT_TRUE(i && is_int(i));
  EXPECT_EQ(int_value(i), -2);
  i = FU(fnb().nb_int, F(2147483647.9));
  ASSERT_TRUE(i);
  EXPECT_EQ(int_value(i), 2147483647);
  i = FU(fnb().nb_int, F(-2147483648.9));
  ASSERT_TRUE(i);
  EXPECT_EQ(int_value(i), INT32_MIN);
  EXPECT_FALSE(FU(fnb().nb_int, F(3e9)));
  expect_error(OverflowError, "float too large to convert");
  EXPECT_FALSE(FU(fnb().nb_int, F(2147483648.0)));
  expect_error(OverflowError, "float too large to convert");
  EXPECT_FALSE(FU(fnb().nb_int, F(HUGE_VAL)));
  expect_error(OverflowError, "float too large to convert");
  EXPECT_FALSE(FU(fnb().nb_int, F(std::nan(""))));
  expect_error(ValueError, "float is not a number");
  // Longs have no upper bound, yet infinity still overflows and NaN is still a ValueError, the
  // same two errors as for ints.
  EXPECT_FALSE(FU(fnb().nb_long, F(-HUGE_VAL)));
  expect_error(OverflowError, "float too large to convert");
  EXPECT_FALSE(FU(fnb().nb_long, F(std::nan(""))));
  expect_error(ValueError, "float is not a number");
  // 1e20 is exactly representable as a double, so the decimal text can be compared digit by digit.
  Ref<> l = FU(fnb().nb_long, F(1e20));
  ASSERT_TRUE(l && is_long(l));
  EXPECT_EQ(text_of(long_to_text(l, 10)), "100000000000000000000L");
  Ref<> self = F(1.5);
  // Identity, not equality, is compared: these slots hand back the operand when its value wouldn't
  // change. The absolute value of -1.5 below does need another value.
  EXPECT_EQ(FU(fnb().nb_float, self).get(), self.get());
  EXPECT_EQ(FU(fnb().nb_positive, self).get(), self.get());
  EXPECT_EQ(FU(fnb().nb_absolute, self).get(), self.get());
  EXPECT_EQ(fv(FU(fnb().nb_absolute, F(-1.5))), 1.5);
  EXPECT_EQ(fv(FU(fnb().nb_negative, self)), -1.5);
  EXPECT_EQ(FN(F(-0.0)), 0);
  EXPECT_EQ(FN(F(1e-300)), 1);
  // float_value_of through nb_float, and its failures.
  Ref<> n = make_int(7);
  EXPECT_EQ(float_value_of(n), 7.0);
  Ref<> big = long_from_int(-3);
  EXPECT_EQ(float_value_of(big), -3.0);
  Ref<> s = make_string_from_text("x");
  // -1.0 is the failure result but also a valid value, so a caller has to look at the pending
  // error to tell them apart.
  EXPECT_EQ(float_value_of(s), -1.0);
  expect_error(TypeError, "illegal argument type for built-in operation");
}

TEST_F(FloatTest, Coercion) {
  Ref<> f = F(1.5);
  Ref<> i = make_int(3);
  // nb_coerce replaces the pointers in place. On 0 both hold references that the caller owns,
  // which is why they are stolen into Refs below; the originals stay owned by `f` and `i`.
  Object* v = f;
  Object* w = i;
  ASSERT_EQ(fnb().nb_coerce(&v, &w), 0);
  Ref<> vv = steal(v), ww = steal(w);
  EXPECT_EQ(fv(ww), 3.0);
  Ref<> l = long_from_int64(int64_t(1) << 40);
  v = f;
  w = l;
  ASSERT_EQ(fnb().nb_coerce(&v, &w), 0);
  vv = steal(v);
  ww = steal(w);
  EXPECT_EQ(fv(ww), 1099511627776.0);
  Ref<> c = C(1, 1);
  v = f;
  w = c;
  // 1 means that the slot can't handle this pair, here because a complex value doesn't fit a
  // float. It is not an error, and nothing is stolen afterwards.
  EXPECT_EQ(fnb().nb_coerce(&v, &w), 1);
}

TEST_F(FloatTest, HashAgreesAcrossTypes) {
  // 0.5 hashes to 2^30, and 1.5 to the same number plus its whole part, 1. A result of -1 is
  // avoided, so -1.0 gives -2.
  EXPECT_EQ(hash_double(0.5), 1073741824);
  EXPECT_EQ(hash_double(1.5), 1073741825);
  EXPECT_EQ(hash_double(-1.0), -2);
  // Numbers that compare equal must hash alike, or a value stored in a hash table under 1 could
  // not be found with 1.0. The int hash serves as the reference for the other three types.
  for (int32_t v : {0, 1, 2, -2, 5, 99, 1000, -32768, 2147483647, -2147483647}) {
    Ref<> i = make_int(v);
    Ref<> l = long_from_int(v);
    Ref<> f = F(v);
    Ref<> c = C(v, 0.0);
    int32_t h = IntType.hash(i);
    EXPECT_EQ(LongType.hash(l), h) << v;
    EXPECT_EQ(FloatType.hash(f), h) << v;
    EXPECT_EQ(ComplexType.hash(c), h) << v;
  }
  // These values are beyond the 32-bit ints, so the long hash is the reference. They are all exact
  // as doubles; a number rounded by long_to_double would be a different value and need not hash
  // the same.
  for (const char* big : {"2147483648", "1099511627776", "100000000000000000000",
                          "-9007199254740992"}) {
    Ref<> l = text_to_long(big, nullptr, 10);
    double d = long_to_double(l);
    EXPECT_EQ(hash_double(d), LongType.hash(l)) << big;
  }
  // Complex hash ignores the imaginary part.
  EXPECT_EQ(ComplexType.hash(C(1.0, 2.0).get()), hash_double(1.0));
  // Infinities and NaN hash to fixed values without raising.
  EXPECT_EQ(hash_double(HUGE_VAL), hash_double(HUGE_VAL));
  EXPECT_NE(hash_double(HUGE_VAL), -1);
  EXPECT_NE(hash_double(-HUGE_VAL), -1);
  EXPECT_NE(hash_double(std::nan("")), -1);
  EXPECT_NE(hash_double(1e308), -1);
}

TEST_F(FloatTest, CompareAcrossTypes) {
  // Mixed pairs compare by value. The long digits are the exact value of the double nearest to
  // -1e30, hence 0. Complex numbers order by real part first and then by imaginary part: (2-5j) is
  // above (1+9j), and (1-1j) is below 1.0.
  struct {
    Ref<> a, b;
    int want;
  } cases[] = {
      {make_int(1), F(1.5), -1},
      {F(1.5), make_int(1), 1},
      {make_int(2), F(2.0), 0},
      {long_from_int(3), F(2.5), 1},
      {F(-1e30), text_to_long("-1000000000000000019884624838656", nullptr, 10), 0},
      {F(1.0), C(1.0, 0.0), 0},
      {C(1.0, 1.0), make_int(1), 1},
      {C(1.0, -1.0), F(1.0), -1},
      {C(0.0, 1.0), C(0.0, 2.0), -1},
      {C(2.0, -5.0), C(1.0, 9.0), 1},
      {F(-0.0), F(0.0), 0},
  };
  for (auto& c : cases) {
    int r = compare_objects(c.a, c.b);
    // Just the sign of the result counts, so it is reduced to -1, 0 or 1 before the comparison.
    EXPECT_EQ(r < 0 ? -1 : (r > 0 ? 1 : 0), c.want)
        << text_of(to_repr(c.a)) << " vs " << text_of(to_repr(c.b));
  }
  error_clear();
}

TEST_F(FloatTest, ComplexText) {
  // A zero real part, negative zero included, is dropped together with the parentheses. Otherwise
  // both parts appear, even a zero imaginary one, as in "(1.5+0j)". Whole parts carry no ".0"
  // here, unlike the text of a float.
  EXPECT_EQ(crepr(C(0, 1)), "1j");
  EXPECT_EQ(crepr(C(-0.0, 1)), "1j");
  EXPECT_EQ(crepr(C(0, -1)), "-1j");
  EXPECT_EQ(crepr(C(1, 2)), "(1+2j)");
  EXPECT_EQ(crepr(C(1, -2)), "(1-2j)");
  EXPECT_EQ(crepr(C(1.5, 0)), "(1.5+0j)");
  EXPECT_EQ(crepr(C(0, 0)), "0j");
  EXPECT_EQ(crepr(C(1e20, 1.0 / 3)), "(1e+20+0.333333333333j)");
  EXPECT_EQ(crepr(C(-1, HUGE_VAL)), "(-1+infj)");
}

TEST_F(FloatTest, ComplexArithmetic) {
  EXPECT_EQ(crepr(cop(cnb().nb_add, C(1, 2), C(3, -4))), "(4-2j)");
  EXPECT_EQ(crepr(cop(cnb().nb_subtract, C(1, 2), C(3, -4))), "(-2+6j)");
  // (1+2j)(3+4j) has the real part 3 - 8 = -5 and the imaginary part 4 + 6 = 10; the division
  // below reverses it.
  EXPECT_EQ(crepr(cop(cnb().nb_multiply, C(1, 2), C(3, 4))), "(-5+10j)");
  EXPECT_EQ(crepr(cop(cnb().nb_divide, C(-5, 10), C(3, 4))), "(1+2j)");
  EXPECT_EQ(crepr(cop(cnb().nb_remainder, C(0, 1), C(1, 0))), "1j");
  EXPECT_EQ(crepr(cop(cnb().nb_remainder, C(7, 0), C(2, 0))), "(1+0j)");
  // The quotient keeps just the floored real part: (7+1j) / 2 is 3.5+0.5j, which becomes 3+0j. The
  // remainder is then 7+1j - 6 = 1+1j.
  Ref<> dm = cop(cnb().nb_divmod, C(7, 1), C(2, 0));
  ASSERT_TRUE(dm && is_tuple(dm));
  // crepr wants a Ref, so newref takes a reference of its own and the tuple keeps the one it
  // holds.
  EXPECT_EQ(crepr(newref(tuple_item(dm, 0))), "(3+0j)");
  EXPECT_EQ(crepr(newref(tuple_item(dm, 1))), "(1+1j)");
  EXPECT_FALSE(cop(cnb().nb_divide, C(1, 1), C(0, 0)));
  expect_error(ZeroDivisionError, "complex division");
  EXPECT_FALSE(cop(cnb().nb_remainder, C(1, 1), C(0, 0)));
  expect_error(ZeroDivisionError, "complex remainder");
  EXPECT_FALSE(cop(cnb().nb_divmod, C(1, 1), C(0, 0)));
  expect_error(ZeroDivisionError, "complex divmod()");
  EXPECT_EQ(crepr(cnb().nb_negative(C(1, -2).get())), "(-1+2j)");
  EXPECT_EQ(fv(cnb().nb_absolute(C(3, 4).get())), 5.0);
  EXPECT_EQ(cnb().nb_nonzero(C(0, 0).get()), 0);
  EXPECT_EQ(cnb().nb_nonzero(C(1, 0).get()), 1);
  EXPECT_EQ(cnb().nb_nonzero(C(0, 1).get()), 1);
}

Ref<> cpow(Ref<> a, Ref<> b, Object* m = None) { return cnb().nb_power(a.get(), b.get(), m); }

TEST_F(FloatTest, ComplexPower) {
  // Whole exponents must come out without rounding residue, since the text is compared exactly:
  // (1+2j) squared is 1 - 4 + 4j = -3+4j.
  EXPECT_EQ(crepr(cpow(C(1, 2), C(2, 0))), "(-3+4j)");
  EXPECT_EQ(crepr(cpow(C(0, 1), C(2, 0))), "(-1+0j)");
  EXPECT_EQ(crepr(cpow(C(2, 0), C(-1, 0))), "(0.5+0j)");
  EXPECT_EQ(crepr(cpow(C(5, 5), C(0, 0))), "(1+0j)");
  // A zero exponent gives 1 even for a zero base. With that base a positive real exponent gives
  // 0j, and negative or complex ones raise further down.
  EXPECT_EQ(crepr(cpow(C(0, 0), C(0, 0))), "(1+0j)");
  EXPECT_EQ(crepr(cpow(C(0, 0), C(2.5, 0))), "0j");
  Ref<> sq = cpow(C(-1, 0), C(0.5, 0));
  ASSERT_TRUE(sq);
  // A fractional exponent may leave a tiny rounding error in either part, so the square root of -1
  // is checked with a tolerance.
  EXPECT_NEAR(complex_real(sq), 0.0, 1e-15);
  EXPECT_NEAR(complex_imag(sq), 1.0, 1e-15);
  Ref<> m = F(3.0);
  EXPECT_FALSE(cpow(C(0, 1), C(2, 0), m));
  expect_error(ValueError, "complex modulo");
  EXPECT_FALSE(cpow(C(0, 0), C(-1, 0)));
  expect_error(ValueError, "0.0 to a negative or complex power");
  EXPECT_FALSE(cpow(C(0, 0), C(1, 1)));
  expect_error(ValueError, "0.0 to a negative or complex power");
  EXPECT_FALSE(cpow(C(0, 0), C(-2.5, 0)));
  expect_error(ValueError, "0.0 to a negative or complex power");
}

TEST_F(FloatTest, ComplexConversionsAndAttributes) {
  Ref<> z = C(1, 2);
  EXPECT_FALSE(FU(cnb().nb_int, z));
  expect_error(TypeError, "can't convert complex to int; use e.g. int(abs(z))");
  EXPECT_FALSE(FU(cnb().nb_long, z));
  expect_error(TypeError, "can't convert complex to long; use e.g. long(abs(z))");
  EXPECT_FALSE(FU(cnb().nb_float, z));
  expect_error(TypeError, "can't convert complex to float; use e.g. abs(z)");
  EXPECT_EQ(fv(ComplexType.get_attr(z, "real")), 1.0);
  EXPECT_EQ(fv(ComplexType.get_attr(z, "imag")), 2.0);
  // `conj` yields the conjugated number itself, so its text can be taken without a call;
  // `conjugate` is checked for presence only.
  EXPECT_EQ(crepr(ComplexType.get_attr(z, "conj")), "(1-2j)");
  EXPECT_TRUE(ComplexType.get_attr(z, "conjugate"));
  EXPECT_FALSE(ComplexType.get_attr(z, "nosuch"));
  expect_error(AttributeError, nullptr);
  // Coercion of ints, longs and floats.
  for (Ref<> partner : {make_int(4), long_from_int(4), F(4.0)}) {
    Object* v = z;
    Object* w = partner;
    ASSERT_EQ(cnb().nb_coerce(&v, &w), 0);
    Ref<> vv = steal(v), ww = steal(w);
    EXPECT_EQ(crepr(ww), "(4+0j)");
  }
  Ref<> s = make_string_from_text("x");
  Object* v = z;
  Object* w = s;
  // As with floats, 1 reports a partner that the slot can't convert, without an error being
  // expected.
  EXPECT_EQ(cnb().nb_coerce(&v, &w), 1);
  // Value accessors.
  ComplexValue cv = complex_value_of(z);
  EXPECT_EQ(cv.real, 1.0);
  EXPECT_EQ(cv.imag, 2.0);
  Ref<> f = F(2.5);
  // A real number is accepted as well and gets a zero imaginary part, so callers needn't test for
  // the complex type first.
  cv = complex_value_of(f);
  EXPECT_EQ(cv.real, 2.5);
  EXPECT_EQ(cv.imag, 0.0);
  EXPECT_EQ(complex_real_of(z), 1.0);
  EXPECT_EQ(complex_imag_of(z), 2.0);
  EXPECT_EQ(complex_imag_of(f), 0.0);
}

}  // namespace
}  // namespace quelm

// Unit tests of the "math" and "cmath" modules: results, the errno mapping
// (domain and range errors, underflow as success), frexp/ldexp/modf, the
// constants, and the complex formulas including the square-root branches.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "core/error.h"
#include "modules/mathmodule.h"
#include "objects/complexobject.h"
#include "objects/dictobject.h"
#include "objects/floatobject.h"
#include "objects/intobject.h"
#include "objects/methodobject.h"
#include "objects/moduleobject.h"
#include "objects/stringobject.h"
#include "objects/tupleobject.h"
#include "runtime/import.h"
#include "core_test_support.h"
#include "modules_test_support.h"

namespace quelm {
namespace {

// Each test fetches both modules from the suite-wide table, calls their builtins through call_in
// and has to leave no error set. A test that provokes a failure therefore clears the error before
// it ends, or TearDown reports it.
class MathTest : public moduletest::ModuleTableSuite {
 protected:
  static void SetUpTestSuite() {
    open_module_table();
    // A fatal assertion inside open_module_table returns from that function alone, so this check
    // keeps the modules from being set up on a table that failed to open.
    if (HasFatalFailure()) return;
    init_math();
    init_cmath();
  }
  void SetUp() override {
    math_ = get_or_create_module("math");
    cmath_ = get_or_create_module("cmath");
    ASSERT_TRUE(math_ && cmath_);
    // Whatever the lookups left behind is dropped, so the check in TearDown speaks for the test
    // body.
    error_clear();
  }
  void TearDown() override {
    EXPECT_EQ(error_current(), nullptr);
    // Cleared even when the expectation above failed, so one test's error does not spill into the
    // next.
    error_clear();
  }
  // Looks the name up in the module's dictionary and calls the builtin's function directly with
  // its own self object. The arguments are handed over exactly as given: one bare value, or a
  // tuple. A missing name fails the test and yields null.
  Ref<> call_in(Object* m, const char* name, const Ref<>& args) {
    Object* f = dict_get_text(module_dict(m), name);
    EXPECT_TRUE(f && is_builtin(f)) << name;
    if (!f) return nullptr;
    return builtin_function(f)(builtin_self(f), args.get());
  }
  Ref<> m(const char* name, const Ref<>& args) { return call_in(math_, name, args); }
  /// cmath functions take a one-element argument tuple.
  Ref<> cm(const char* name, const Ref<>& arg) {
    Ref<> t = make_tuple(1);
    tuple_set(t, 0, arg);
    return call_in(cmath_, name, t);
  }
  Ref<> math_, cmath_;
};

Ref<> F(double v) { return make_float(v); }
Ref<> C(double r, double i) { return make_complex(r, i); }
// Builds the argument pair for the two-argument math functions; both references are moved into the
// new tuple.
Ref<> T2(Ref<> a, Ref<> b) {
  Ref<> t = make_tuple(2);
  tuple_set(t, 0, std::move(a));
  tuple_set(t, 1, std::move(b));
  return t;
}

constexpr auto fv = &coretest::float_result;

using coretest::expect_error;

TEST_F(MathTest, Constants) {
  for (Object* mod : {math_.get(), cmath_.get()}) {
    Object* pi = dict_get_text(module_dict(mod), "pi");
    Object* e = dict_get_text(module_dict(mod), "e");
    ASSERT_TRUE(pi && e);
    // Exact comparison works here because these decimals convert to the doubles nearest to pi and
    // e.
    EXPECT_EQ(float_value(pi), 3.141592653589793);
    EXPECT_EQ(float_value(e), 2.718281828459045);
  }
}

TEST_F(MathTest, OneArgumentFunctions) {
  struct {
    const char* name;
    double x;
    double want;
  } cases[] = {
      {"sqrt", 16.0, 4.0},   {"fabs", -2.5, 2.5},   {"floor", -2.5, -3.0}, {"ceil", -2.5, -2.0},
      {"exp", 0.0, 1.0},     {"log", 1.0, 0.0},     {"log10", 1000.0, 3.0}, {"sin", 0.0, 0.0},
      {"cos", 0.0, 1.0},     {"tan", 0.0, 0.0},     {"asin", 1.0, M_PI / 2}, {"acos", 1.0, 0.0},
      {"atan", 1.0, M_PI / 4}, {"sinh", 0.0, 0.0},  {"cosh", 0.0, 1.0},    {"tanh", 0.0, 0.0},
      {"exp", -1000.0, 0.0},  // underflow is not an error
  };
  // The comparison allows a few units in the last place, since library results such as asin(1) may
  // differ in the final bit. exp(-1000) lies far below the smallest subnormal double, so its
  // result is zero.
  for (auto& c : cases) EXPECT_DOUBLE_EQ(fv(m(c.name, F(c.x))), c.want) << c.name;
  // An int argument is converted.
  EXPECT_EQ(fv(m("sqrt", make_int(9))), 3.0);
}

TEST_F(MathTest, TwoArgumentFunctions) {
  EXPECT_EQ(fv(m("atan2", T2(F(0.0), F(0.0)))), 0.0);
  EXPECT_DOUBLE_EQ(fv(m("atan2", T2(F(1.0), F(1.0)))), M_PI / 4);
  // fmod keeps the sign of the dividend: -7 = -3 * 2 - 1, hence -1, where a floored modulo would
  // give 1.
  EXPECT_EQ(fv(m("fmod", T2(F(-7.0), F(2.0)))), -1.0);
  EXPECT_EQ(fv(m("hypot", T2(F(3.0), F(4.0)))), 5.0);
  EXPECT_EQ(fv(m("pow", T2(F(2.0), F(10.0)))), 1024.0);
  // 2^-1100 is below the smallest subnormal, 2^-1074, so the result is zero and no error is
  // raised.
  EXPECT_EQ(fv(m("pow", T2(F(2.0), F(-1100.0)))), 0.0);
}

TEST_F(MathTest, Errors) {
  EXPECT_FALSE(m("sqrt", F(-1.0)));
  expect_error(ValueError, "math domain error");
  // The largest double is about 1.8e308, which exp passes just above 709.
  EXPECT_FALSE(m("exp", F(1000.0)));
  expect_error(OverflowError, "math range error");
  EXPECT_FALSE(m("log", F(-1.0)));
  expect_error(ValueError, "math domain error");
  EXPECT_FALSE(m("acos", F(2.0)));
  expect_error(ValueError, "math domain error");
  EXPECT_FALSE(m("cosh", F(1000.0)));
  expect_error(OverflowError, "math range error");
  EXPECT_FALSE(m("fmod", T2(F(1.0), F(0.0))));
  expect_error(ValueError, "math domain error");
  // The exponent is a double close to 1/3, not an integer, so a negative base has no real result
  // even though -8 has a real cube root.
  EXPECT_FALSE(m("pow", T2(F(-8.0), F(1.0 / 3))));
  expect_error(ValueError, "math domain error");
  EXPECT_FALSE(m("pow", T2(F(10.0), F(400.0))));
  expect_error(OverflowError, "math range error");
  // 2^5000 is far beyond the largest double exponent, 1023.
  EXPECT_FALSE(m("ldexp", T2(F(1.0), F(5000.0))));
  expect_error(OverflowError, "math range error");
  // NaN in, NaN out is not an error.
  Ref<> r = m("sqrt", F(std::nan("")));
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::isnan(float_value(r)));
  // Just the failure is checked, not the kind of error, which is then cleared for TearDown.
  EXPECT_FALSE(m("sqrt", make_string_from_text("x")));
  error_clear();
}

TEST_F(MathTest, FrexpLdexpModf) {
  Ref<> r = m("frexp", F(8.0));
  ASSERT_TRUE(r && is_tuple(r) && tuple_len(r) == 2);
  // The mantissa lies in [0.5, 1), so 8 splits into 0.5 * 2^4 and not 1 * 2^3.
  EXPECT_EQ(float_value(tuple_item(r, 0)), 0.5);
  ASSERT_TRUE(is_int(tuple_item(r, 1)));
  EXPECT_EQ(int_value(tuple_item(r, 1)), 4);
  r = m("frexp", F(0.0));
  ASSERT_TRUE(r);
  EXPECT_EQ(int_value(tuple_item(r, 1)), 0);
  EXPECT_EQ(fv(m("ldexp", T2(F(1.0), F(3.9)))), 8.0);
  // The float exponent is cut toward zero: -3.9 becomes -3 and gives 1/8, while rounding down
  // would give 1/16.
  EXPECT_EQ(fv(m("ldexp", T2(F(1.0), F(-3.9)))), 0.125);
  // This exponent does not fit a 32-bit int; the result must still be a plain underflow to zero.
  EXPECT_EQ(fv(m("ldexp", T2(F(1.0), F(-1e10)))), 0.0);
  r = m("modf", F(2.5));
  ASSERT_TRUE(r && is_tuple(r));
  EXPECT_EQ(float_value(tuple_item(r, 0)), 0.5);
  EXPECT_EQ(float_value(tuple_item(r, 1)), 2.0);
  r = m("modf", F(-2.5));
  ASSERT_TRUE(r);
  // Both parts carry the sign of the argument, fraction first: -2.5 is -0.5 + -2.0.
  EXPECT_EQ(float_value(tuple_item(r, 0)), -0.5);
  EXPECT_EQ(float_value(tuple_item(r, 1)), -2.0);
}

// The tolerance is absolute because expected parts are often zero while the computed ones are
// merely tiny, as in exp(i pi). The ASSERT leaves this helper alone, so the calling test goes on
// after a null result.
void expect_complex(const Ref<>& r, double re, double im, double tol = 1e-12) {
  ASSERT_TRUE(r && is_complex(r));
  EXPECT_NEAR(complex_real(r), re, tol);
  EXPECT_NEAR(complex_imag(r), im, tol);
}

TEST_F(MathTest, ComplexSqrtBranches) {
  expect_complex(cm("sqrt", make_int(-4)), 0.0, 2.0);
  // The sign of a zero imaginary part does not pick the branch: -4 - 0i still gives +2i.
  Ref<> r = cm("sqrt", C(-4.0, -0.0));
  expect_complex(r, 0.0, 2.0);
  expect_complex(cm("sqrt", C(4.0, 0.0)), 2.0, 0.0);
  // A nonzero negative imaginary part, however small, selects the root in the lower half plane.
  expect_complex(cm("sqrt", C(-4.0, -1e-300)), 0.0, -2.0);
  expect_complex(cm("sqrt", C(0.0, 2.0)), 1.0, 1.0);
  Ref<> zero = C(-0.0, 0.0);
  Ref<> z = cm("sqrt", zero);
  ASSERT_TRUE(z);
  // EXPECT_NEAR cannot tell -0.0 from 0.0, so the sign bit shows that the zero's sign survives.
  EXPECT_TRUE(std::signbit(complex_real(z)));
}

TEST_F(MathTest, ComplexFunctions) {
  double s3 = std::sqrt(3.0);
  // acos(2) = -i log(2 + i sqrt(-3)) = -i log(2 - sqrt 3).
  expect_complex(cm("acos", F(2.0)), 0.0, -std::log(2.0 - s3));
  expect_complex(cm("exp", C(0.0, M_PI)), -1.0, 0.0);
  expect_complex(cm("log", C(-1.0, 0.0)), 0.0, M_PI);
  expect_complex(cm("log10", C(100.0, 0.0)), 2.0, 0.0);
  // sin(x + iy) = sin x cosh y + i cos x sinh y; the cosine below has the matching form with a
  // negative imaginary part.
  expect_complex(cm("sin", C(1.0, 1.0)), std::sin(1.0) * std::cosh(1.0),
                 std::cos(1.0) * std::sinh(1.0));
  expect_complex(cm("cos", C(1.0, 1.0)), std::cos(1.0) * std::cosh(1.0),
                 -std::sin(1.0) * std::sinh(1.0));
  expect_complex(cm("sinh", C(1.0, 0.0)), std::sinh(1.0), 0.0);
  expect_complex(cm("cosh", C(1.0, 0.0)), std::cosh(1.0), 0.0);
  expect_complex(cm("tan", C(1.0, 0.0)), std::tan(1.0), 0.0);
  expect_complex(cm("tanh", C(1.0, 0.0)), std::tanh(1.0), 0.0);
  expect_complex(cm("atanh", C(0.5, 0.0)), std::atanh(0.5), 0.0);
  expect_complex(cm("asinh", C(1.0, 0.0)), std::asinh(1.0), 0.0);
  expect_complex(cm("asin", C(0.5, 0.0)), std::asin(0.5), 0.0);
  expect_complex(cm("atan", C(1.0, 0.0)), M_PI / 4, 0.0);
  Ref<> l0 = cm("log", make_int(0));
  ASSERT_TRUE(l0);
  // The logarithm of zero is a result here, minus infinity with a zero imaginary part, and not an
  // error.
  EXPECT_TRUE(std::isinf(complex_real(l0)) && complex_real(l0) < 0);
  EXPECT_EQ(complex_imag(l0), 0.0);
  EXPECT_FALSE(cm("cosh", C(1000.0, 0.0)));
  expect_error(OverflowError, "math range error");
  // i is a pole of atan, so no finite value exists.
  EXPECT_FALSE(cm("atan", C(0.0, 1.0)));
  expect_error(ValueError, "math domain error");
  EXPECT_FALSE(cm("sqrt", make_string_from_text("x")));
  error_clear();
}

}  // namespace
}  // namespace quelm

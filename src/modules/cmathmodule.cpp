// The built-in module "cmath": elementary functions of complex numbers,
// built from real functions.
//
// Only the hypotenuse, two-argument arc tangent and hyperbolic sine and
// cosine may report errors (through errno, mapped as in "math"); the other
// real functions used inside the formulas run with errno preserved, so
// cmath.log(0) has a real part of minus infinity.  An underflow (ERANGE
// with a finite result) is not an error.  A zero divisor inside a formula
// is a domain error.
#include <cerrno>
#include <cmath>

#include "core/error.h"
#include "core/modsupport.h"
#include "modules/mathmodule.h"
#include "objects/complexobject.h"

namespace quelm {

namespace {

using C = ComplexValue;

// Real functions that report nothing: errno is kept as it was.
template <class F>
double quiet(F f) {
  int saved = errno;
  double r = f();
  errno = saved;
  return r;
}
double q_log(double x) { return quiet([&] { return std::log(x); }); }
double q_log10(double x) { return quiet([&] { return std::log10(x); }); }
double q_exp(double x) { return quiet([&] { return std::exp(x); }); }
double q_sqrt(double x) { return quiet([&] { return std::sqrt(x); }); }
double q_sin(double x) { return quiet([&] { return std::sin(x); }); }
double q_cos(double x) { return quiet([&] { return std::cos(x); }); }

C add(C a, C b) { return {a.real + b.real, a.imag + b.imag}; }
C sub(C a, C b) { return {a.real - b.real, a.imag - b.imag}; }
C mul(C a, C b) {
  return {a.real * b.real - a.imag * b.imag, a.real * b.imag + a.imag * b.real};
}
C quot(C a, C b) {
  double n = b.real * b.real + b.imag * b.imag;
  if (n == 0.0) {
    errno = EDOM;
    return {0.0, 0.0};
  }
  double inv = 1.0 / n;
  return {(a.real * b.real + a.imag * b.imag) * inv, (a.imag * b.real - a.real * b.imag) * inv};
}
C neg(C a) { return {-a.real, -a.imag}; }

const C c_one = {1.0, 0.0};
const C c_half = {0.5, 0.0};
const C c_i = {0.0, 1.0};
const C c_half_i = {0.0, 0.5};

C c_sqrt(C z) {
  if (z.real == 0.0 && z.imag == 0.0) return z;
  double s = q_sqrt(0.5 * (std::hypot(z.real, z.imag) + std::fabs(z.real)));
  double d = 0.5 * z.imag / s;
  if (z.real > 0.0) return {s, d};
  if (z.imag >= 0.0) return {d, s};
  return {-d, -s};
}

C c_log(C z) {
  double l = std::hypot(z.real, z.imag);
  return {q_log(l), std::atan2(z.imag, z.real)};
}

C c_log10(C z) {
  double l = std::hypot(z.real, z.imag);
  return {q_log10(l), std::atan2(z.imag, z.real) / q_log(10.0)};
}

C c_exp(C z) {
  double l = q_exp(z.real);
  return {l * q_cos(z.imag), l * q_sin(z.imag)};
}

/// sqrt(1 - z^2)
C root_one_minus_sq(C z) { return c_sqrt(sub(c_one, mul(z, z))); }

C c_acos(C z) { return mul(neg(c_i), c_log(add(z, mul(c_i, root_one_minus_sq(z))))); }
C c_acosh(C z) { return c_log(add(z, mul(c_i, root_one_minus_sq(z)))); }
C c_asin(C z) { return mul(neg(c_i), c_log(add(mul(c_i, z), root_one_minus_sq(z)))); }
C c_asinh(C z) { return neg(c_log(sub(c_sqrt(add(c_one, mul(z, z))), z))); }
C c_atan(C z) { return mul(c_half_i, c_log(quot(add(c_i, z), sub(c_i, z)))); }
C c_atanh(C z) { return mul(c_half, c_log(quot(add(c_one, z), sub(c_one, z)))); }

C c_cos(C z) {
  return {q_cos(z.real) * std::cosh(z.imag), -q_sin(z.real) * std::sinh(z.imag)};
}
C c_cosh(C z) {
  return {q_cos(z.imag) * std::cosh(z.real), q_sin(z.imag) * std::sinh(z.real)};
}
C c_sin(C z) {
  return {q_sin(z.real) * std::cosh(z.imag), q_cos(z.real) * std::sinh(z.imag)};
}
C c_sinh(C z) {
  return {q_cos(z.imag) * std::sinh(z.real), q_sin(z.imag) * std::cosh(z.real)};
}

/// (rs + i is) / (rc + i ic) in the form the tangent formulas use.
C tan_quotient(double rs, double is, double rc, double ic) {
  double d = rc * rc + ic * ic;
  if (d == 0.0) {
    errno = EDOM;
    return {0.0, 0.0};
  }
  return {(rs * rc + is * ic) / d, (is * rc - rs * ic) / d};
}

C c_tan(C z) {
  double x = z.real, y = z.imag;
  double ch = std::cosh(y), sh = std::sinh(y);
  double rs = q_sin(x) * ch, is = q_cos(x) * sh;
  double rc = q_cos(x) * ch, ic = -q_sin(x) * sh;
  return tan_quotient(rs, is, rc, ic);
}

C c_tanh(C z) {
  double x = z.real, y = z.imag;
  double ch = std::cosh(x), sh = std::sinh(x);
  double rs = sh * q_cos(y), is = ch * q_sin(y);
  double rc = ch * q_cos(y), ic = sh * q_sin(y);
  return tan_quotient(rs, is, rc, ic);
}

Ref<> cmath_call(Object* args, C (*f)(C)) {
  C z;
  if (!getargs_tuple(args, "D", &z)) return nullptr;
  errno = 0;
  C r = f(z);
  int e = errno;
  // ERANGE with a finite result is an underflow; an infinity or a NaN made
  // from an overflowed intermediate (tan(1000j)) is a range error.
  if (e == ERANGE && std::isfinite(r.real) && std::isfinite(r.imag)) e = 0;
  if (e == EDOM) {
    error_set_text(ValueError, "math domain error");
    return nullptr;
  }
  if (e == ERANGE) {
    error_set_text(OverflowError, "math range error");
    return nullptr;
  }
  if (e != 0) {
    errno = e;
    return error_from_errno(ValueError);
  }
  return make_complex(r.real, r.imag);
}

#define CMATH_FUNC(name) \
  Ref<> cmath_##name(Object*, Object* args) { return cmath_call(args, c_##name); }
CMATH_FUNC(acos)
CMATH_FUNC(acosh)
CMATH_FUNC(asin)
CMATH_FUNC(asinh)
CMATH_FUNC(atan)
CMATH_FUNC(atanh)
CMATH_FUNC(cos)
CMATH_FUNC(cosh)
CMATH_FUNC(exp)
CMATH_FUNC(log)
CMATH_FUNC(log10)
CMATH_FUNC(sin)
CMATH_FUNC(sinh)
CMATH_FUNC(sqrt)
CMATH_FUNC(tan)
CMATH_FUNC(tanh)
#undef CMATH_FUNC

const MethodEntry cmath_methods[] = {
    {"acos", cmath_acos, ARGS_AS_TUPLE, nullptr},   {"acosh", cmath_acosh, ARGS_AS_TUPLE, nullptr},
    {"asin", cmath_asin, ARGS_AS_TUPLE, nullptr},   {"asinh", cmath_asinh, ARGS_AS_TUPLE, nullptr},
    {"atan", cmath_atan, ARGS_AS_TUPLE, nullptr},   {"atanh", cmath_atanh, ARGS_AS_TUPLE, nullptr},
    {"cos", cmath_cos, ARGS_AS_TUPLE, nullptr},     {"cosh", cmath_cosh, ARGS_AS_TUPLE, nullptr},
    {"exp", cmath_exp, ARGS_AS_TUPLE, nullptr},     {"log", cmath_log, ARGS_AS_TUPLE, nullptr},
    {"log10", cmath_log10, ARGS_AS_TUPLE, nullptr}, {"sin", cmath_sin, ARGS_AS_TUPLE, nullptr},
    {"sinh", cmath_sinh, ARGS_AS_TUPLE, nullptr},   {"sqrt", cmath_sqrt, ARGS_AS_TUPLE, nullptr},
    {"tan", cmath_tan, ARGS_AS_TUPLE, nullptr},     {"tanh", cmath_tanh, ARGS_AS_TUPLE, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

void init_cmath() {
  Object* m = init_module("cmath", cmath_methods, nullptr, nullptr, API_VERSION);
  add_math_constants(m, "can't initialize cmath module");
}

}  // namespace quelm

// The built-in module "math": the math library's real functions on floats.
//
// Every call clears errno first and saves it right after the library call.
// EDOM gives ValueError "math domain error", ERANGE OverflowError "math
// range error" (except an underflow: ERANGE with a zero or subnormal result
// is success, so exp(-1000) is 0.0), any other number ValueError from that
// number.  A NaN from non-NaN arguments counts as a domain error and an
// infinity from finite arguments as a range error, so the result does not
// depend on the library setting errno.
#include "modules/mathmodule.h"

#include <cerrno>
#include <cfloat>
#include <cmath>

#include "core/error.h"
#include "core/modsupport.h"
#include "objects/dictobject.h"
#include "objects/floatobject.h"
#include "objects/moduleobject.h"
#include "runtime/run.h"

namespace quelm {

namespace {

/// Turns a saved errno and the call's result into the module's error, or
/// 0 when the result stands.
int classify(double r, int saved, bool args_nan, bool args_finite) {
  if (saved == ERANGE && std::fabs(r) < DBL_MIN) saved = 0;  // underflow
  if (saved == 0) {
    if (std::isnan(r) && !args_nan) saved = EDOM;
    else if (std::isinf(r) && args_finite) saved = ERANGE;
  }
  return saved;
}

std::nullptr_t raise_math_error(int e) {
  if (e == EDOM) {
    error_set_text(ValueError, "math domain error");
  } else if (e == ERANGE) {
    error_set_text(OverflowError, "math range error");
  } else {
    errno = e;
    error_from_errno(ValueError);
  }
  return nullptr;
}

Ref<> math_1(Object* args, double (*f)(double)) {
  double x;
  if (!getargs(args, "d", &x)) return nullptr;
  errno = 0;
  double r = f(x);
  int saved = errno;
  int e = classify(r, saved, std::isnan(x), std::isfinite(x));
  if (e) return raise_math_error(e);
  return make_float(r);
}

Ref<> math_2(Object* args, double (*f)(double, double)) {
  double x, y;
  if (!getargs(args, "(dd)", &x, &y)) return nullptr;
  errno = 0;
  double r = f(x, y);
  int saved = errno;
  int e = classify(r, saved, std::isnan(x) || std::isnan(y), std::isfinite(x) && std::isfinite(y));
  if (e) return raise_math_error(e);
  return make_float(r);
}

#define MATH_FUNC1(name)                                                         \
  Ref<> math_##name(Object*, Object* args) {                                     \
    return math_1(args, [](double x) { return std::name(x); });                  \
  }
#define MATH_FUNC2(name)                                                         \
  Ref<> math_##name(Object*, Object* args) {                                     \
    return math_2(args, [](double x, double y) { return std::name(x, y); });     \
  }

MATH_FUNC1(acos)
MATH_FUNC1(asin)
MATH_FUNC1(atan)
MATH_FUNC2(atan2)
MATH_FUNC1(ceil)
MATH_FUNC1(cos)
MATH_FUNC1(cosh)
MATH_FUNC1(exp)
MATH_FUNC1(fabs)
MATH_FUNC1(floor)
MATH_FUNC2(fmod)
MATH_FUNC2(hypot)
MATH_FUNC1(log)
MATH_FUNC1(log10)
MATH_FUNC2(pow)
MATH_FUNC1(sin)
MATH_FUNC1(sinh)
MATH_FUNC1(sqrt)
MATH_FUNC1(tan)
MATH_FUNC1(tanh)

#undef MATH_FUNC1
#undef MATH_FUNC2

Ref<> math_frexp(Object*, Object* args) {
  double x;
  if (!getargs(args, "d", &x)) return nullptr;
  int e = 0;
  errno = 0;
  double m = std::frexp(x, &e);
  int saved = errno;
  if (saved != 0 && saved != ERANGE) return raise_math_error(saved);
  return mkvalue("(di)", m, e);
}

Ref<> math_ldexp(Object*, Object* args) {
  double x, e;
  if (!getargs(args, "(dd)", &x, &e)) return nullptr;
  if (std::isnan(e)) return raise_math_error(EDOM);
  // Truncate towards zero; beyond +-100000 the result is 0 or infinite
  // anyway, so clamp instead of converting an out-of-range double.
  double t = std::trunc(e);
  int n = t > 100000.0 ? 100000 : (t < -100000.0 ? -100000 : static_cast<int>(t));
  errno = 0;
  double r = std::ldexp(x, n);
  int saved = errno;
  int err = classify(r, saved, std::isnan(x), std::isfinite(x));
  if (err) return raise_math_error(err);
  return make_float(r);
}

Ref<> math_modf(Object*, Object* args) {
  double x;
  if (!getargs(args, "d", &x)) return nullptr;
  double ip;
  errno = 0;
  double fp = std::modf(x, &ip);
  int saved = errno;
  if (saved != 0 && saved != ERANGE) return raise_math_error(saved);
  return mkvalue("(dd)", fp, ip);
}

const MethodEntry math_methods[] = {
    {"acos", math_acos, 0, nullptr},   {"asin", math_asin, 0, nullptr},
    {"atan", math_atan, 0, nullptr},   {"atan2", math_atan2, 0, nullptr},
    {"ceil", math_ceil, 0, nullptr},   {"cos", math_cos, 0, nullptr},
    {"cosh", math_cosh, 0, nullptr},   {"exp", math_exp, 0, nullptr},
    {"fabs", math_fabs, 0, nullptr},   {"floor", math_floor, 0, nullptr},
    {"fmod", math_fmod, 0, nullptr},   {"frexp", math_frexp, 0, nullptr},
    {"hypot", math_hypot, 0, nullptr}, {"ldexp", math_ldexp, 0, nullptr},
    {"log", math_log, 0, nullptr},     {"log10", math_log10, 0, nullptr},
    {"modf", math_modf, 0, nullptr},   {"pow", math_pow, 0, nullptr},
    {"sin", math_sin, 0, nullptr},     {"sinh", math_sinh, 0, nullptr},
    {"sqrt", math_sqrt, 0, nullptr},   {"tan", math_tan, 0, nullptr},
    {"tanh", math_tanh, 0, nullptr},   {nullptr, nullptr, 0, nullptr},
};

}  // namespace

/// Stores "pi" and "e" in a math module's dictionary; fatal on failure.
void add_math_constants(Object* module, const char* failure) {
  Object* d = module_dict(module);
  Ref<> pi = make_float(4.0 * std::atan(1.0));
  Ref<> e = make_float(std::exp(1.0));
  if (!d || !pi || !e || dict_set_text(d, "pi", pi) != 0 || dict_set_text(d, "e", e) != 0)
    fatal_error(failure);
}

void init_math() {
  Object* m = init_module("math", math_methods, nullptr, nullptr, API_VERSION);
  add_math_constants(m, "can't initialize math module");
}

}  // namespace quelm

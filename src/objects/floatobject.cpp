// Floats: objects of type "float" holding one IEEE double.
//
// Freed float objects are kept on a small bounded free list so arithmetic
// in loops does not go to the allocator for every result.  All text
// conversions run in the C locale whatever the process locale is, so "1.5"
// always reads and prints with a '.'.  Library calls that report errors
// through errno have errno cleared before and saved right after the call;
// ERANGE with a zero or subnormal result is an underflow and counts as
// success.
#include "objects/floatobject.h"

#include <cerrno>
#include <cfloat>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>

#include "core/error.h"
#include "objects/intobject.h"
#include "objects/longobject.h"
#include "objects/stringobject.h"
#include "objects/tupleobject.h"

namespace quelm {

namespace {

// ---------------------------------------------------------------------------
// C-locale text conversion.

locale_t c_locale() {
  // Created once, on the first call, and kept for the rest of the run. newlocale gives 0 on
  // failure, so each user tests the handle before relying on it.
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

/// Runs the body with the calling thread switched to the C locale.
class CLocaleScope {
 public:
  // uselocale changes only the calling thread and returns its previous locale, which the
  // destructor puts back. Without a C locale old_ stays 0, and both the switch and the restore are
  // skipped.
  CLocaleScope() {
    locale_t c = c_locale();
    old_ = c ? uselocale(c) : static_cast<locale_t>(0);
  }
  ~CLocaleScope() {
    if (old_) uselocale(old_);
  }
  // A copy would restore the old locale a second time, possibly after another scope had switched
  // it.
  CLocaleScope(const CLocaleScope&) = delete;
  CLocaleScope& operator=(const CLocaleScope&) = delete;

 private:
  locale_t old_;
};

// ---------------------------------------------------------------------------
// Free list.

void float_destroy(Object* o) {
  // The limit test belongs here because float_free_inline does not check it. Once 16384 floats are
  // waiting, further ones go back to the allocator.
  if (float_free_count < FLOAT_FREE_LIMIT) {
    float_free_inline(o);
    return;
  }
  free_object(o);
}

// ---------------------------------------------------------------------------
// Slots.

int float_print(Object* o, FILE* fp, int) {
  char buf[64];
  float_to_text(buf, sizeof buf, float_value(o));
  std::fputs(buf, fp);
  return 0;
}

Ref<> float_repr(Object* o) {
  char buf[64];
  float_to_text(buf, sizeof buf, float_value(o));
  return make_string_from_text(buf);
}

int float_compare(Object* a, Object* b) {
  double x = float_value(a), y = float_value(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

int32_t float_hash(Object* o) { return hash_double(float_value(o)); }

Ref<> f_add(Object* a, Object* b) { return make_float(float_value(a) + float_value(b)); }
Ref<> f_sub(Object* a, Object* b) { return make_float(float_value(a) - float_value(b)); }
Ref<> f_mul(Object* a, Object* b) { return make_float(float_value(a) * float_value(b)); }

Ref<> f_div(Object* a, Object* b) {
  double w = float_value(b);
  if (w == 0.0) {
    error_set_text(ZeroDivisionError, "float division");
    return nullptr;
  }
  return make_float(float_value(a) / w);
}

Ref<> f_rem(Object* a, Object* b) {
  double v = float_value(a), w = float_value(b);
  if (w == 0.0) {
    error_set_text(ZeroDivisionError, "float modulo");
    return nullptr;
  }
  // fmod gives a remainder with the sign of v; adding w moves it to the sign of the divisor. For
  // -7.0 % 3.0, fmod gives -1.0 and the result is 2.0.
  double r = std::fmod(v, w);
  if (w * r < 0) r += w;
  return make_float(r);
}

Ref<> f_divmod(Object* a, Object* b) {
  double v = float_value(a), w = float_value(b);
  if (w == 0.0) {
    error_set_text(ZeroDivisionError, "float divmod()");
    return nullptr;
  }
  double r = std::fmod(v, w);
  // v - r is a multiple of w up to rounding, so this is the truncated quotient. The step below
  // turns it into a floor: -7.0 and 3.0 give r = -1.0, q = -2.0, then r = 2.0, q = -3.0, and -3.0
  // * 3.0 + 2.0 is -7.0 again.
  double q = (v - r) / w;
  if (w * r < 0) {
    r += w;
    q -= 1.0;
  }
  Ref<> fq = make_float(q);
  if (!fq) return nullptr;
  Ref<> fr = make_float(r);
  if (!fr) return nullptr;
  Ref<> t = make_tuple(2);
  if (!t) return nullptr;
  tuple_set(t, 0, std::move(fq));
  tuple_set(t, 1, std::move(fr));
  return t;
}

/// v ** n for an integral n > 0 by repeated squaring.
double int_power(double v, int n) {
  double r = 1.0;
  // Each set bit of n multiplies in the matching power of v: n = 5 (binary 101) takes v and v^4.
  // The test before squaring skips a last square that nothing would use.
  while (n > 0) {
    if (n & 1) r *= v;
    n >>= 1;
    if (n) v *= v;
  }
  return r;
}

Ref<> f_pow(Object* a, Object* b, Object* c) {
  double v = float_value(a);
  // Unlike the other binary slots, the exponent and modulus may be non-floats here and are
  // converted. Since -1.0 is also a valid value, only a pending error marks it as a failure.
  double w = float_value_of(b);
  if (w == -1.0 && error_current()) return nullptr;
  bool have_mod = c != None;
  double z = 0.0;
  if (have_mod) {
    z = float_value_of(c);
    if (z == -1.0 && error_current()) return nullptr;
    if (z == 0.0) {
      error_set_text(ZeroDivisionError, "float modulo");
      return nullptr;
    }
  }
  double result;
  int saved_errno = 0;
  // Integral exponents in this range are the ones that accept a negative base: -2.0 ** 3.0 is
  // -8.0. The bounds also keep infinities out and make the cast to int well defined; a NaN fails
  // the floor comparison.
  if (w == std::floor(w) && w > -10000.0 && w < 10000.0) {
    int n = static_cast<int>(w);
    if (n == 0) {
      result = 1.0;
      if (have_mod) {
        // The power is 1.0 whatever the base, even 0.0, so only the modulus matters. The remainder
        // cannot be negative, hence only a negative z needs adjusting: z = -3.0 gives 1.0, then
        // -2.0.
        double r = std::fmod(1.0, z);
        if (r != 0 && z < 0) r += z;
        return make_float(r);
      }
      return make_float(result);
    }
    if (n > 0) {
      result = int_power(v, n);
    } else {
      // Only a true zero base is an error; a power that underflowed to 0
      // gives an infinite result, like overflow in the squaring loop.
      double p = int_power(v, -n);
      if (v == 0.0) {
        error_set_text(ValueError, "0.0 to a negative power");
        return nullptr;
      }
      result = 1.0 / p;
    }
  } else {
    if (v == 0.0) {
      if (w < 0.0) {
        error_set_text(ValueError, "0.0 to a negative power");
        return nullptr;
      }
      result = 0.0;
    } else if (v < 0.0) {
      error_set_text(ValueError, "negative number to a float power");
      return nullptr;
    } else {
      errno = 0;
      result = std::pow(v, w);
      saved_errno = errno;
      // An underflow to zero or a subnormal is not an error.
      if (saved_errno == ERANGE && std::fabs(result) < DBL_MIN) saved_errno = 0;
      if (saved_errno == 0 && std::isnan(result) && !std::isnan(v) && !std::isnan(w))
        saved_errno = EDOM;
    }
  }
  // Only the std::pow branch can set saved_errno. Overflow in int_power therefore yields an
  // infinity, while overflow in pow raises OverflowError.
  if (saved_errno != 0) {
    errno = saved_errno;
    return error_from_errno(OverflowError);
  }
  if (have_mod) {
    // As in f_rem, the result takes the sign of the modulus: 8.0 with z = -5.0 leaves 3.0, which
    // becomes -2.0.
    double r = std::fmod(result, z);
    if (r != 0 && ((r < 0) != (z < 0))) r += z;
    return make_float(r);
  }
  return make_float(result);
}

Ref<> f_neg(Object* a) { return make_float(-float_value(a)); }
Ref<> f_pos(Object* a) { return newref(a); }
Ref<> f_abs(Object* a) {
  double v = float_value(a);
  if (v < 0) return make_float(-v);
  return newref(a);
}
int f_nonzero(Object* a) { return float_value(a) != 0.0; }

// Returns 0 when converted, 1 when w is neither int nor long, and -1 with an error set. On 0 both
// slots carry a new reference, which is why *pv is incremented although it is unchanged; on 1 or
// -1 neither slot is touched.
int f_coerce(Object** pv, Object** pw) {
  Object* w = *pw;
  if (is_int(w)) {
    Ref<> f = make_float(static_cast<double>(int_value(w)));
    if (!f) return -1;
    *pw = f.release();
    incref(*pv);
    return 0;
  }
  if (is_long(w)) {
    double d = long_to_double(w);
    if (d == -1.0 && error_current()) return -1;
    Ref<> f = make_float(d);
    if (!f) return -1;
    *pw = f.release();
    incref(*pv);
    return 0;
  }
  return 1;
}

Ref<> f_int(Object* a) {
  double v = float_value(a);
  if (std::isnan(v)) {
    error_set_text(ValueError, "float is not a number");
    return nullptr;
  }
  // Truncates toward zero, so -2.7 becomes -2. The range test looks at the truncated value, which
  // lets 2147483647.5 through as 2147483647.
  double t = v < 0 ? std::ceil(v) : std::floor(v);
  if (!(t >= -2147483648.0 && t <= 2147483647.0)) {
    error_set_text(OverflowError, "float too large to convert");
    return nullptr;
  }
  return make_int(static_cast<int32_t>(t));
}

Ref<> f_long(Object* a) { return long_from_double(float_value(a)); }
Ref<> f_float(Object* a) { return newref(a); }

// Apart from nb_power's second and third arguments, these slots read their operands with
// float_value, which does not check the type, so operands must already be floats.
const NumberOps float_as_number = {
    .nb_add = f_add,
    .nb_subtract = f_sub,
    .nb_multiply = f_mul,
    .nb_divide = f_div,
    .nb_remainder = f_rem,
    .nb_divmod = f_divmod,
    .nb_power = f_pow,
    .nb_negative = f_neg,
    .nb_positive = f_pos,
    .nb_absolute = f_abs,
    .nb_nonzero = f_nonzero,
    .nb_coerce = f_coerce,
    .nb_int = f_int,
    .nb_long = f_long,
    .nb_float = f_float,
};

}  // namespace

TypeObject FloatType{{
    .name = "float",
    .basic_size = sizeof(FloatObject),
    .destroy = float_destroy,
    .print = float_print,
    .compare = float_compare,
    .repr = float_repr,
    .number = &float_as_number,
    .hash = float_hash,
}};

// Each waiting object's type field holds the next pointer, so it is no valid object until
// new_float_inline resets its type. List and count must change together.
FloatObject* float_free_list = nullptr;
int32_t float_free_count = 0;

Ref<> make_float(double v) {
  // new_float_inline falls back to make_float when the list is empty; calling it only with a
  // non-empty list keeps the two from recursing.
  if (float_free_list) return steal(new_float_inline(v));
  FloatObject* f = alloc<FloatObject>(&FloatType);
  if (!f) return nullptr;
  f->value = v;
  return steal(f);
}

double float_value_of(Object* o) {
  if (o && is_float(o)) return float_value(o);
  if (!o || !o->type->number || !o->type->number->nb_float) {
    error_bad_argument();
    return -1.0;
  }
  // The slot may return a temporary; f keeps it alive until its value has been read.
  Ref<> f = o->type->number->nb_float(o);
  if (!f) return -1.0;
  if (!is_float(f)) {
    error_set_text(TypeError, "nb_float should return float object");
    return -1.0;
  }
  return float_value(f);
}

int32_t hash_double(double v) {
  if (std::isnan(v)) return 0;
  if (std::isinf(v)) return v > 0 ? 314159 : -314159;
  double ipart;
  double fpart = std::modf(v, &ipart);
  int32_t x;
  if (fpart == 0.0) {
    // Integral values beyond the int range are hashed through a long, so that a float and an equal
    // long agree. Smaller ones hash as the integer itself, as int_hash does.
    if (std::fabs(ipart) > 2147483647.0) {
      Ref<> l = long_from_double(ipart);
      if (!l) return -1;
      return long_hash(l);
    }
    x = static_cast<int32_t>(ipart);
  } else {
    int expo;
    // Mixes the integer part, the scaled fraction and its exponent. For 2.25 the fraction 0.25 is
    // 0.5 * 2^-1, so t = 2 + 1073741824 = 1073741826, which is then xored with -1.
    double m = std::frexp(fpart, &expo);
    double t = ipart + m * 2147483648.0;
    t = t < 0 ? std::ceil(t) : std::floor(t);
    // Casting an out-of-range double to int32_t is undefined, so such values all use INT32_MIN.
    int32_t hi = (t >= -2147483648.0 && t < 2147483648.0) ? static_cast<int32_t>(t)
                                                          : INT32_MIN;
    x = hi ^ expo;
  }
  // -1 is reserved for failure, so a computed -1 becomes -2, matching int_hash for -1.
  return x == -1 ? -2 : x;
}

void format_float(char* buf, size_t n, double v, int precision) {
  if (n == 0) return;
  CLocaleScope scope;
  std::snprintf(buf, n, "%.*g", precision, v);
}

void float_to_text(char* buf, size_t n, double v) {
  format_float(buf, n, v, 12);
  const char* p = buf;
  if (*p == '-') ++p;
  // Any character other than a digit already marks the text as a float or a special value: "1.5",
  // "1e+20" and "inf" stay as they are, while "1" becomes "1.0" and "-0" becomes "-0.0".
  bool only_digits = *p != '\0';
  for (; *p; ++p)
    if (*p < '0' || *p > '9') {
      only_digits = false;
      break;
    }
  size_t len = std::strlen(buf);
  // The 3 counts the terminating NUL along with ".0".
  if (only_digits && len + 3 <= n) std::memcpy(buf + len, ".0", 3);
}

int format_double_printf(char* buf, size_t n, double v, char conversion, bool alternate,
                         int precision) {
  if (precision < 0) precision = 6;
  char fmt[8];
  int k = 0;
  fmt[k++] = '%';
  if (alternate) fmt[k++] = '#';
  fmt[k++] = '.';
  fmt[k++] = '*';
  // strchr also matches the terminating NUL, so a zero conversion needs its own test. Characters
  // outside the set fall back to 'g', and the longest format, such as "%#.*g", fits in fmt with
  // its NUL.
  fmt[k++] = std::strchr("eEfgG", conversion) && conversion ? conversion : 'g';
  fmt[k] = '\0';
  CLocaleScope scope;
  return std::snprintf(buf, n, fmt, precision, v);
}

double text_to_double(const char* text, const char** end) {
  char* e = nullptr;
  errno = 0;
  locale_t loc = c_locale();
  // strtod_l takes the locale as an argument, so no CLocaleScope is needed. If the C locale could
  // not be created, strtod follows the thread's current locale.
  double v = loc ? strtod_l(text, &e, loc) : std::strtod(text, &e);
  int saved = errno;
  // Underflow (zero or subnormal result) is success.
  if (saved == ERANGE && std::fabs(v) < DBL_MIN) saved = 0;
  errno = saved;
  if (end) *end = e;
  return v;
}

Ref<> float_from_literal(const char* text) {
  const char* end;
  double v = text_to_double(text, &end);
  // The whole text must be consumed: "" and "1.5x" are both refused. errno is not consulted, so an
  // overflowing literal becomes an infinity.
  if (end == text || *end != '\0') {
    error_set_text(ValueError, "invalid float literal");
    return nullptr;
  }
  return make_float(v);
}

}  // namespace quelm

// Complex numbers: objects of type "complex" holding a real and an
// imaginary double.
//
// Freed objects go to a small bounded free list.  The attributes "real",
// "imag" and "conj" are answered directly; other names go to the method
// table (just "conjugate").  Text forms use the C locale.
#include "objects/complexobject.h"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/error.h"
#include "core/modsupport.h"
#include "objects/floatobject.h"
#include "objects/intobject.h"
#include "objects/longobject.h"
#include "objects/methodobject.h"
#include "objects/stringobject.h"
#include "objects/tupleobject.h"

namespace quelm {

namespace {

// At most 64 dead complex objects are kept in free_complex for reuse. free_count is both the
// number kept and the index of the next free place, so complex_destroy pushes at the end and
// make_complex pops from there.
constexpr int FREE_LIST_MAX = 64;
ComplexObject* free_complex[FREE_LIST_MAX];
int free_count = 0;

// A complex owns nothing but its two doubles, so there is nothing to release before the object is
// parked. Its memory stays allocated; make_complex sets the refcount, type and values again before
// handing it out.
void complex_destroy(Object* o) {
  if (free_count < FREE_LIST_MAX) {
    free_complex[free_count++] = static_cast<ComplexObject*>(o);
    return;
  }
  free_object(o);
}

inline ComplexValue cval(Object* o) { return {complex_real(o), complex_imag(o)}; }
inline Ref<> cmake(ComplexValue v) { return make_complex(v.real, v.imag); }

/// "%.12gj" of the imaginary part when the real part is zero, else
/// "(%.12g%+.12gj)".
void complex_to_text(char* buf, size_t n, ComplexValue v) {
  // Each part is at most 39 characters here, so with the brackets, the "j" and the end mark the
  // result fits the 100-byte buffers of complex_print and complex_repr.
  char re[40], im[40];
  // A real part of -0.0 compares equal to 0.0, so it takes the short form too and its sign is not
  // shown.
  if (v.real == 0.0) {
    format_float(im, sizeof im, v.imag, 12);
    std::snprintf(buf, n, "%sj", im);
  } else {
    format_float(re, sizeof re, v.real, 12);
    // Written from im + 1 so that im[0] stays free for a '+'. An imaginary part of 2 becomes "+2",
    // while -2 already has its sign and im[0] is left unused.
    format_float(im + 1, sizeof im - 1, v.imag, 12);
    // "%+" form: a '+' unless the text already starts with a sign.
    const char* imtext = im + 1;
    if (imtext[0] != '-' && imtext[0] != '+') {
      im[0] = '+';
      imtext = im;
    }
    std::snprintf(buf, n, "(%s%sj)", re, imtext);
  }
}

int complex_print(Object* o, FILE* fp, int) {
  char buf[100];
  complex_to_text(buf, sizeof buf, cval(o));
  std::fputs(buf, fp);
  return 0;
}

Ref<> complex_repr(Object* o) {
  char buf[100];
  complex_to_text(buf, sizeof buf, cval(o));
  return make_string_from_text(buf);
}

// Orders by real part first and looks at the imaginary part only when the real parts are equal, so
// 1+5j sorts before 2+0j.
int complex_compare(Object* a, Object* b) {
  ComplexValue x = cval(a), y = cval(b);
  if (x.real == y.real && x.imag == y.imag) return 0;
  if (x.real != y.real) return x.real < y.real ? -1 : 1;
  return x.imag < y.imag ? -1 : 1;
}

// Equal numbers have equal real parts, so equal keys get equal hashes as a dictionary needs.
// Numbers that differ only in the imaginary part, such as 1+2j and 1+3j, share a hash and are told
// apart by complex_compare.
int32_t complex_hash(Object* o) { return hash_double(complex_real(o)); }

Ref<> complex_conjugate(Object* self, Object*) {
  return make_complex(complex_real(self), -complex_imag(self));
}

// find_method is given no length, so the null row has to stay last.
const MethodEntry complex_methods[] = {
    {"conjugate", complex_conjugate, ARGS_AS_TUPLE, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

Ref<> complex_getattr(Object* o, const char* name) {
  if (std::strcmp(name, "real") == 0) return make_float(complex_real(o));
  if (std::strcmp(name, "imag") == 0) return make_float(complex_imag(o));
  if (std::strcmp(name, "conj") == 0) return make_complex(complex_real(o), -complex_imag(o));
  return find_method(complex_methods, o, name);
}

// ---------------------------------------------------------------------------
// Arithmetic on values.

inline ComplexValue c_sum(ComplexValue a, ComplexValue b) { return {a.real + b.real, a.imag + b.imag}; }
inline ComplexValue c_diff(ComplexValue a, ComplexValue b) { return {a.real - b.real, a.imag - b.imag}; }
inline ComplexValue c_prod(ComplexValue a, ComplexValue b) {
  return {a.real * b.real - a.imag * b.imag, a.real * b.imag + a.imag * b.real};
}
/// a / b; b must not be zero.
inline ComplexValue c_quot(ComplexValue a, ComplexValue b) {
  // Multiplies a by the conjugate of b and scales by 1 / |b|^2. For (4+2j) / (1+1j), n is 2, the
  // real part is (4+2)/2 = 3 and the imaginary part (2-4)/2 = -1.
  double n = b.real * b.real + b.imag * b.imag;
  double inv = 1.0 / n;
  return {(a.real * b.real + a.imag * b.imag) * inv, (a.imag * b.real - a.real * b.imag) * inv};
}
// Tests the same sum of squares that c_quot divides by, so a divisor that passes here cannot give
// c_quot a zero denominator.
inline bool c_is_zero(ComplexValue b) { return b.real * b.real + b.imag * b.imag == 0.0; }

/// The general power; sets *err for a zero base with a negative or complex
/// exponent.  errno tells about range errors.
ComplexValue c_pow(ComplexValue a, ComplexValue b, bool* err) {
  if (b.real == 0.0 && b.imag == 0.0) return {1.0, 0.0};
  if (a.real == 0.0 && a.imag == 0.0) {
    if (b.imag != 0.0 || b.real < 0.0) *err = true;
    return {0.0, 0.0};
  }
  // Works in polar form: with a = vabs * e^(i*at), the length is vabs^b.real / e^(at * b.imag) and
  // the angle at * b.real + b.imag * log(vabs). For 1j ** 1j, vabs is 1 and at is pi/2, which
  // gives 1 / e^(pi/2), about 0.208, at angle 0. The zero base had to be answered earlier because
  // log(0) has no finite value.
  double vabs = std::hypot(a.real, a.imag);
  double len = std::pow(vabs, b.real);
  double at = std::atan2(a.imag, a.real);
  double phase = at * b.real;
  if (b.imag != 0.0) {
    len /= std::exp(at * b.imag);
    phase += b.imag * std::log(vabs);
  }
  return {len * std::cos(phase), len * std::sin(phase)};
}

// Repeated squaring: x runs through x, x^2, x^4 and so on, and r takes those whose bit is set in
// n. For n = 5 (binary 101) r becomes x, then x * x^4. With n = 0 the loop is skipped and the
// result is 1.
ComplexValue c_powu(ComplexValue x, long n) {
  ComplexValue r = {1.0, 0.0};
  while (n > 0) {
    if (n & 1) r = c_prod(r, x);
    n >>= 1;
    if (n) x = c_prod(x, x);
  }
  return r;
}

// cval casts without a check, so both operands of these operators must already be complex;
// cx_coerce converts an int, long or float.
Ref<> cx_add(Object* a, Object* b) { return cmake(c_sum(cval(a), cval(b))); }
Ref<> cx_sub(Object* a, Object* b) { return cmake(c_diff(cval(a), cval(b))); }
Ref<> cx_mul(Object* a, Object* b) { return cmake(c_prod(cval(a), cval(b))); }

Ref<> cx_div(Object* a, Object* b) {
  if (c_is_zero(cval(b))) {
    error_set_text(ZeroDivisionError, "complex division");
    return nullptr;
  }
  return cmake(c_quot(cval(a), cval(b)));
}

Ref<> cx_rem(Object* a, Object* b) {
  if (c_is_zero(cval(b))) {
    error_set_text(ZeroDivisionError, "complex remainder");
    return nullptr;
  }
  // The quotient is cut to the floor of its real part, and the remainder is a - b * q. For (5+3j)
  // % (2+0j) the quotient is 2.5+1.5j, q is 2 and the result is 1+3j.
  double q = std::floor(c_quot(cval(a), cval(b)).real);
  return cmake(c_diff(cval(a), c_prod(cval(b), {q, 0.0})));
}

Ref<> cx_divmod(Object* a, Object* b) {
  if (c_is_zero(cval(b))) {
    error_set_text(ZeroDivisionError, "complex divmod()");
    return nullptr;
  }
  // Uses the same q as cx_rem, so the second item equals a % b: divmod of 5+3j and 2+0j gives
  // (2+0j, 1+3j).
  double q = std::floor(c_quot(cval(a), cval(b)).real);
  Ref<> d = make_complex(q, 0.0);
  if (!d) return nullptr;
  Ref<> m = cmake(c_diff(cval(a), c_prod(cval(b), {q, 0.0})));
  if (!m) return nullptr;
  Ref<> t = make_tuple(2);
  if (!t) return nullptr;
  tuple_set(t, 0, std::move(d));
  tuple_set(t, 1, std::move(m));
  return t;
}

Ref<> cx_pow(Object* a, Object* b, Object* c) {
  if (c != None) {
    error_set_text(ValueError, "complex modulo");
    return nullptr;
  }
  ComplexValue x = cval(a);
  ComplexValue y = complex_value_of(b);
  // -1 is also a valid exponent, so only a pending error tells a failed conversion from a real -1.
  if (y.real == -1.0 && y.imag == 0.0 && error_current()) return nullptr;
  bool zero_err = false;
  ComplexValue r;
  // Cleared so that a value left by an earlier call is not taken for a range error of this power.
  errno = 0;
  // Whole real exponents from -100 to 100 are done by multiplication, without the rounding of the
  // polar form; 2.5, 101 or 1+1j go to c_pow. The bound also keeps the cast to long in range.
  if (y.imag == 0.0 && y.real == std::floor(y.real) && std::fabs(y.real) <= 100.0) {
    long n = static_cast<long>(y.real);
    if (n > 0) {
      r = c_powu(x, n);
    } else {
      // Negative exponents take the reciprocal of the positive power: (2j) ** -2 is 1 / -4 =
      // -0.25. An exponent of 0 comes here as well, and since c_powu then gives 1, the result is 1
      // even for a zero base.
      ComplexValue p = c_powu(x, -n);
      if (c_is_zero(p)) {
        zero_err = true;
        r = {0.0, 0.0};
      } else {
        r = c_quot({1.0, 0.0}, p);
      }
    }
  } else {
    r = c_pow(x, y, &zero_err);
  }
  // Read before any error call gets a chance to change errno.
  int saved = errno;
  if (zero_err) {
    error_set_text(ValueError, "0.0 to a negative or complex power");
    return nullptr;
  }
  // Underflow towards zero is fine; overflow and domain errors are not.
  if (saved == ERANGE && std::isfinite(r.real) && std::isfinite(r.imag)) saved = 0;
  if (saved != 0) {
    errno = saved;
    return error_from_errno(OverflowError);
  }
  return cmake(r);
}

Ref<> cx_neg(Object* a) { return make_complex(-complex_real(a), -complex_imag(a)); }
Ref<> cx_pos(Object* a) { return newref(a); }
Ref<> cx_abs(Object* a) { return make_float(std::hypot(complex_real(a), complex_imag(a))); }
int cx_nonzero(Object* a) { return complex_real(a) != 0.0 || complex_imag(a) != 0.0; }

// Expects *pv to be a complex already. On 0 both pointers carry a new reference for the caller to
// release; on 1 (a type not handled here) or -1 (error set) neither pointer nor any count has
// changed.
int cx_coerce(Object** pv, Object** pw) {
  Object* w = *pw;
  double d;
  if (is_int(w)) {
    d = static_cast<double>(int_value(w));
  } else if (is_long(w)) {
    d = long_to_double(w);
    // A long worth -1 converts to -1.0 as well, so the value alone does not prove failure.
    if (d == -1.0 && error_current()) return -1;
  } else if (is_float(w)) {
    d = float_value(w);
  } else {
    return 1;
  }
  Ref<> c = make_complex(d, 0.0);
  if (!c) return -1;
  *pw = c.release();
  incref(*pv);
  return 0;
}

Ref<> cx_int(Object*) {
  error_set_text(TypeError, "can't convert complex to int; use e.g. int(abs(z))");
  return nullptr;
}
Ref<> cx_long(Object*) {
  error_set_text(TypeError, "can't convert complex to long; use e.g. long(abs(z))");
  return nullptr;
}
Ref<> cx_float(Object*) {
  error_set_text(TypeError, "can't convert complex to float; use e.g. abs(z)");
  return nullptr;
}

// Designated initialisers must follow the order in which NumberOps declares its members, so a new
// slot has to be put in at its matching place.
const NumberOps complex_as_number = {
    .nb_add = cx_add,
    .nb_subtract = cx_sub,
    .nb_multiply = cx_mul,
    .nb_divide = cx_div,
    .nb_remainder = cx_rem,
    .nb_divmod = cx_divmod,
    .nb_power = cx_pow,
    .nb_negative = cx_neg,
    .nb_positive = cx_pos,
    .nb_absolute = cx_abs,
    .nb_nonzero = cx_nonzero,
    .nb_coerce = cx_coerce,
    .nb_int = cx_int,
    .nb_long = cx_long,
    .nb_float = cx_float,
};

}  // namespace

TypeObject ComplexType{{
    .name = "complex",
    .basic_size = sizeof(ComplexObject),
    .destroy = complex_destroy,
    .print = complex_print,
    .get_attr = complex_getattr,
    .compare = complex_compare,
    .repr = complex_repr,
    .number = &complex_as_number,
    .hash = complex_hash,
}};

Ref<> make_complex(double real, double imag) {
  ComplexObject* c;
  if (free_count > 0) {
    c = free_complex[--free_count];
    // A reused object still has the state it died with, so the count and type are set here; alloc
    // is given the type for a new one. Both paths then overwrite the two doubles.
    c->refcount = 1;
    c->type = &ComplexType;
  } else {
    c = alloc<ComplexObject>(&ComplexType);
    if (!c) return nullptr;
  }
  c->real = real;
  c->imag = imag;
  return steal(c);
}

ComplexValue complex_value_of(Object* o) {
  if (o && is_complex(o)) return cval(o);
  return {float_value_of(o), 0.0};
}

double complex_real_of(Object* o) {
  if (o && is_complex(o)) return complex_real(o);
  return float_value_of(o);
}

// Sets no error for an object that is not a number; it just gives 0.0. Failure to convert shows up
// only through complex_real_of or complex_value_of.
double complex_imag_of(Object* o) {
  if (o && is_complex(o)) return complex_imag(o);
  return 0.0;
}

Ref<> complex_from_imaginary_literal(const char* text) {
  const char* end;
  double v = text_to_double(text, &end);
  // If end did not move, no number was read. Otherwise the text must stop there or after a single
  // "j" or "J": "2" and "1.5j" pass, "1.5jj" does not.
  if (end == text || (*end != '\0' && !((*end == 'j' || *end == 'J') && end[1] == '\0'))) {
    error_set_text(ValueError, "invalid imaginary literal");
    return nullptr;
  }
  return make_complex(0.0, v);
}

}  // namespace quelm

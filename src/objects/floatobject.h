// Floats: one IEEE double in an object of type "float".  Floats print with
// 12 significant digits and always show that they are floats ("1.0").  The
// hash agrees with ints and longs of equal integral value.
#pragma once

#include <cstddef>

#include "core/object.h"

namespace quelm {

struct FloatObject : Object {
  double value;
};

extern TypeObject FloatType;

inline bool is_float(Object* o) { return o->type == &FloatType; }
/// The value of an object known to be a float.
inline double float_value(Object* o) { return static_cast<FloatObject*>(o)->value; }

/// A new float; MemoryError on failure.
Ref<> make_float(double v);

// Released floats wait on a free list (chained through the type field) for
// reuse; the instruction loop takes and returns them inline.
extern FloatObject* float_free_list;
extern int32_t float_free_count;
constexpr int32_t FLOAT_FREE_LIMIT = 16384;

/// A new float from the free list, else from make_float; null with
/// MemoryError.
inline Object* new_float_inline(double v) {
  if (FloatObject* f = float_free_list) {
    float_free_list = *reinterpret_cast<FloatObject**>(&f->type);
    --float_free_count;
    f->refcount = 1;
    f->type = &FloatType;
    f->value = v;
    return f;
  }
  return make_float(v).release();
}

/// Puts a float whose count reached zero on the free list; the caller has
/// checked that the list is below FLOAT_FREE_LIMIT.
inline void float_free_inline(Object* o) {
  *reinterpret_cast<FloatObject**>(&o->type) = float_free_list;
  float_free_list = static_cast<FloatObject*>(o);
  ++float_free_count;
}
/// The value of a float, or of any number whose nb_float gives a float.
/// TypeError "nb_float should return float object" for a slot giving
/// something else; TypeError "illegal argument type for built-in operation"
/// otherwise.  Failure returns -1.0, so callers check error_current.
double float_value_of(Object* o);

/// The float hash of a double (shared by floats and complex numbers).  -1
/// with an error set only when memory ran out hashing a huge value.
int32_t hash_double(double v);

/// Formats `v` the way "%.<precision>g" does, always in the C locale, into
/// `buf` of `n` bytes (32 bytes hold any precision up to 17; longer output
/// is cut at n - 1 characters).
void format_float(char* buf, size_t n, double v, int precision);
/// The repr/str text of a float: "%.12g", plus ".0" when the text holds
/// only digits after an optional "-".  `buf` must hold at least 32 bytes.
void float_to_text(char* buf, size_t n, double v);
/// printf-style formatting of one double, "%[#].<precision><conversion>"
/// with `conversion` in "eEfgG", always in the C locale.  Writes at most
/// n - 1 characters and a NUL into `buf` and returns the length the whole
/// text needs (as snprintf does), so callers can grow their buffer and
/// retry.  A negative precision means 6.
int format_double_printf(char* buf, size_t n, double v, char conversion, bool alternate,
                         int precision);

/// Text to double, independent of the process locale.  Accepts what a float
/// literal accepts plus leading white space, a sign, "inf" and "nan".
/// `end` receives the first character not consumed (the start when nothing
/// was converted).  Overflow gives +-HUGE_VAL with errno ERANGE; underflow
/// gives 0.0 or a subnormal with errno left 0.
double text_to_double(const char* text, const char** end);
/// The float for a literal's text (e.g. "1.5e3"), locale independent.
/// Overflow gives infinity, underflow 0.0 or a subnormal (1e-400 is 0.0).
/// Text that is not a number raises ValueError "invalid float literal".
Ref<> float_from_literal(const char* text);

}  // namespace quelm

// Long integers: integers of unlimited size, type "long int".
//
// Representation: sign and magnitude.  `size` is the digit count, negative
// for negative numbers and 0 for zero; `digits` holds abs(size) base-2^15
// digits, least significant first.  Invariants: the most significant digit
// is never 0 (every operation normalises its result), and a long is
// immutable once it has been handed out.
#pragma once

#include <cstdint>

#include "core/object.h"

namespace quelm {

/// One 15-bit digit, stored in 16 bits.
using digit = uint16_t;
/// Signed counterpart used during borrows.
using sdigit = int16_t;
/// Holds a digit product plus carries.
using twodigits = uint32_t;
using stwodigits = int32_t;

constexpr int LONG_SHIFT = 15;
constexpr twodigits LONG_BASE = twodigits(1) << LONG_SHIFT;
constexpr digit LONG_MASK = digit(LONG_BASE - 1);

struct LongObject : VarObject {
  digit digits[1];
};

extern TypeObject LongType;

inline bool is_long(Object* o) { return o->type == &LongType; }
/// Signed digit count of an object known to be a long.
inline int32_t long_size(Object* o) { return static_cast<LongObject*>(o)->size; }
/// Digits of an object known to be a long (borrowed, least significant first).
inline digit* long_digits(Object* o) { return static_cast<LongObject*>(o)->digits; }
/// -1, 0 or 1 for an object known to be a long.
inline int long_sign(Object* o) {
  int32_t s = long_size(o);
  return s < 0 ? -1 : (s > 0 ? 1 : 0);
}

/// A new long with `ndigits` uninitialised digits (size = ndigits, positive);
/// MemoryError on failure.  Callers fill the digits, set the sign by negating
/// `size`, and call long_normalize.
Ref<LongObject> make_long(int64_t ndigits);
/// Drops leading zero digits in place, keeping the sign; returns `v`.
LongObject* long_normalize(LongObject* v);

/// Exact, including -2147483648.
Ref<> long_from_int(int32_t v);
/// Exact for any unsigned 32-bit value.
Ref<> long_from_unsigned(uint32_t v);
/// Exact for any 64-bit value (helper for native code).
Ref<> long_from_int64(int64_t v);
/// Truncates towards zero.  An infinity raises OverflowError "float too
/// large to convert"; a NaN raises ValueError "float is not a number".
Ref<> long_from_double(double v);

/// The value as a signed 32-bit int.  A non-long gives SystemError (bad
/// internal call); a magnitude of 2^31 or more gives OverflowError "long int
/// too long to convert".  -1 on failure (check error_current).
int32_t long_to_int(Object* v);
/// The low 32 bits of the two's-complement value (never fails for a long;
/// SystemError and 0xFFFFFFFF for a non-long).  Used by formats that take
/// unsigned values.
uint32_t long_to_uint32_wrap(Object* v);
/// The value as a double (correctly rounded).  A non-long gives SystemError
/// and -1.0; a value beyond the double range gives an infinity of its sign
/// (so huge longs still compare and mix with floats).
double long_to_double(Object* v);

/// Parses a long from text: optional white space and sign, then digits in
/// `base` (0 picks 8, 10 or 16 from the prefix; 2 ... 36 otherwise).  `end`
/// (may be null) receives the first character not consumed.  ValueError
/// "invalid base for long literal" for a bad base.  No digits gives zero.
Ref<> text_to_long(const char* text, const char** end, int base);
/// The text form in `base` (2 ... 36) with the "L" suffix and the prefixes
/// '0' (base 8, non-zero), '0x' (base 16) or 'B#' (other bases except 10).
Ref<> long_to_text(Object* v, int base);

/// Three-way comparison of two longs.
int long_compare(Object* a, Object* b);
/// The hash of a long (equal to the int hash for values that fit an int).
int32_t long_hash(Object* v);

// Operations on two longs, for native callers (results are new longs).
Ref<> long_add(Object* a, Object* b);
Ref<> long_sub(Object* a, Object* b);
Ref<> long_mul(Object* a, Object* b);
/// Floor quotient; ZeroDivisionError "long division or modulo".
Ref<> long_floordiv(Object* a, Object* b);
/// Floor remainder; ZeroDivisionError "long division or modulo".
Ref<> long_mod(Object* a, Object* b);

}  // namespace quelm

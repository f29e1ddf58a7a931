// Plain integers: 32-bit signed values of type "int".  Small values are
// shared; the rest come from a free list of blocks.
#pragma once

#include <cstdint>

#include "core/object.h"

namespace quelm {

struct IntObject : Object {
  int32_t value;
};

extern TypeObject IntType;

inline bool is_int(Object* o) { return o->type == &IntType; }
/// The value of an object known to be an int.
inline int32_t int_value(Object* o) { return static_cast<IntObject*>(o)->value; }

/// A new int; MemoryError when no block can be obtained.
Ref<> make_int(int32_t v);
/// The value of an int, or of any number whose nb_int gives an int; -1 with
/// an error set on failure (check error_current when -1 is legal).
int32_t int_value_of(Object* o);
/// Text to unsigned 32-bit; `end` receives the first unused character.
/// Base 0 picks 8, 10 or 16 from the prefix.  Sets errno to ERANGE on
/// overflow.
uint32_t string_to_unsigned(const char* text, const char** end, int base);
/// Signed form of string_to_unsigned.
int32_t string_to_signed(const char* text, const char** end, int base);

}  // namespace quelm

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

// The shared small ints (made on first use) and the free list of int
// objects, linked through their `type` field.  Exposed for the inline fast
// paths below; only intobject.cpp and these functions touch them.
constexpr int INT_SMALL_MIN = -1;
constexpr int INT_SMALL_MAX = 99;
extern IntObject* int_free_list;
extern IntObject* int_small_ints[INT_SMALL_MAX - INT_SMALL_MIN + 1];

/// make_int with the common cases inline: an owned int, or null with
/// MemoryError.
inline Object* new_int_inline(int32_t v) {
  if (v >= INT_SMALL_MIN && v <= INT_SMALL_MAX) {
    if (IntObject* c = int_small_ints[v - INT_SMALL_MIN]) {
      ++c->refcount;
      return c;
    }
  } else if (IntObject* o = int_free_list) {
    int_free_list = *reinterpret_cast<IntObject**>(&o->type);
    o->refcount = 1;
    o->type = &IntType;
    o->value = v;
    return o;
  }
  return make_int(v).release();
}

/// Returns an int whose count reached zero to the free list (what the int
/// type's destroy does).
inline void int_free_inline(Object* o) {
  *reinterpret_cast<IntObject**>(&o->type) = int_free_list;
  int_free_list = static_cast<IntObject*>(o);
}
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

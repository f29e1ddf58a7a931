// Range objects, type "xrange": a lazy arithmetic sequence that may be
// repeated.  Item i (0 <= i < len * reps) is start + (i mod len) * step.
// len * reps always fits in a 32-bit int.
#pragma once

#include <cstdint>

#include "core/object.h"

namespace quelm {

struct RangeObject : Object {
  int32_t start;
  int32_t step;
  int32_t len;   // values in one repetition
  int32_t reps;  // repetitions of the whole run
};

extern TypeObject RangeType;

inline bool is_range(Object* o) { return o->type == &RangeType; }

/// A new range object.  A negative len or reps counts as 0; a total length
/// (len * reps) beyond the int range raises MemoryError.
Ref<> make_range(int32_t start, int32_t len, int32_t step, int32_t reps);

}  // namespace quelm

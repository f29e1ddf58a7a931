// Slice objects, type "slice", made by extended subscripts; and the single
// Ellipsis object, type "ellipsis".  A slice owns its three parts, each None
// when it was not given.
#pragma once

#include "core/object.h"

namespace quelm {

struct SliceObject : Object {
  Object* start;  // owned, never null
  Object* stop;
  Object* step;
};

extern TypeObject SliceType;
extern TypeObject EllipsisType;

inline bool is_slice(Object* o) { return o->type == &SliceType; }

/// The single Ellipsis object (static, never freed).
extern Object ellipsis_object;
inline Object* const Ellipsis = &ellipsis_object;

/// A new slice; null parts become None.  The arguments are borrowed: the
/// slice takes its own reference to each.
Ref<> make_slice(Object* start, Object* stop, Object* step);

}  // namespace quelm

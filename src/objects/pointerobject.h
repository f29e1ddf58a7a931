// Pointer objects, type "QmCObject": an opaque native pointer with an
// optional destructor, by which one native module hands a native interface
// to another through the import machinery.
#pragma once

#include "core/object.h"

namespace quelm {

using pointer_destructor_fn = void (*)(void*);

struct PointerObject : Object {
  void* pointer;
  pointer_destructor_fn destructor;  // called with pointer on destruction, or null
};

extern TypeObject PointerType;

inline bool is_pointer_object(Object* o) { return o->type == &PointerType; }

/// A new pointer object.
Ref<> make_pointer_object(void* pointer, pointer_destructor_fn destructor);
/// The stored pointer; null with SystemError for another object.
void* pointer_object_value(Object* o);

}  // namespace quelm

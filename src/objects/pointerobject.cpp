// Pointer objects, type "QmCObject": an opaque native pointer handed from
// one native module to another, with an optional destructor that runs when
// the object is destroyed.
#include "objects/pointerobject.h"

#include "core/error.h"

namespace quelm {

namespace {

void pointer_destroy(Object* o) {
  auto* p = static_cast<PointerObject*>(o);
  if (p->destructor) p->destructor(p->pointer);
  free_object(o);
}

}  // namespace

TypeObject PointerType{{
    .name = "QmCObject",
    .basic_size = int(sizeof(PointerObject)),
    .destroy = pointer_destroy,
    .doc = "C objects to be exported from one extension module to another\n\nC objects are used "
           "for communication between extension modules.  They\nprovide a way for an extension "
           "module to export a C interface to other\nextension modules, so that extension "
           "modules can use the Quelm import\nmechanism to link to one another.\n",
}};

Ref<> make_pointer_object(void* pointer, pointer_destructor_fn destructor) {
  auto* p = alloc<PointerObject>(&PointerType);
  if (!p) return nullptr;
  p->pointer = pointer;
  p->destructor = destructor;
  return steal(p);
}

void* pointer_object_value(Object* o) {
  if (!o || !is_pointer_object(o)) {
    error_bad_internal_call();
    return nullptr;
  }
  return static_cast<PointerObject*>(o)->pointer;
}

}  // namespace quelm

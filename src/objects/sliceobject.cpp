// Slice objects, type "slice", and the Ellipsis object, type "ellipsis".
// A slice owns its three parts; a part that was not given is None.
#include "objects/sliceobject.h"

#include <cstring>

#include "core/error.h"
#include "objects/listobject.h"
#include "objects/stringobject.h"
#include "objects/textbuf.h"

namespace quelm {

namespace {

// Builds slice objects and defines the one Ellipsis object. make_slice settles the parts once,
// replacing null by None, so the handlers read, print and release them without null tests. The
// parts are stored without any check of their types.
Ref<> ellipsis_repr(Object*) { return make_string_from_text("Ellipsis"); }

inline SliceObject* as_slice(Object* o) { return static_cast<SliceObject*>(o); }

void slice_destroy(Object* o) {
  SliceObject* s = as_slice(o);
  decref(s->start);
  decref(s->stop);
  decref(s->step);
  free_object(o);
}

Ref<> slice_getattr(Object* o, const char* name) {
  SliceObject* s = as_slice(o);
  // The slice keeps its own reference, so the caller receives a new one.
  if (std::strcmp(name, "start") == 0) return newref(s->start);
  if (std::strcmp(name, "stop") == 0) return newref(s->stop);
  if (std::strcmp(name, "step") == 0) return newref(s->step);
  if (std::strcmp(name, "__members__") == 0) {
    static const char* const members[] = {"start", "stop", "step"};
    Ref<> list = make_list(3);
    if (!list) return nullptr;
    for (int i = 0; i < 3; ++i) {
      Ref<> t = make_string_from_text(members[i]);
      if (!t) return nullptr;
      list_item(list, i) = t.release();
    }
    return list;
  }
  error_set_text(AttributeError, name);
  return nullptr;
}

Ref<> slice_repr(Object* o) {
  SliceObject* s = as_slice(o);
  TextBuf buf;
  buf.add("slice(");
  // The repr of a part can fail, and that failure ends the whole repr. A slice given only a start
  // of 1 prints as "slice(1, None, None)".
  if (!buf.add_repr(s->start)) return nullptr;
  buf.add(", ");
  if (!buf.add_repr(s->stop)) return nullptr;
  buf.add(", ");
  if (!buf.add_repr(s->step)) return nullptr;
  buf.add(")");
  return buf.finish();
}

}  // namespace

TypeObject EllipsisType{{
    .name = "ellipsis",
    .basic_size = 0,
    .repr = ellipsis_repr,
}};

// The count starts at 1, a reference that belongs to no user, so balanced increments and
// decrements do not bring it to zero.
Object ellipsis_object{1, &EllipsisType};

TypeObject SliceType{{
    .name = "slice",
    .basic_size = int(sizeof(SliceObject)),
    .destroy = slice_destroy,
    .get_attr = slice_getattr,
    .repr = slice_repr,
}};

Ref<> make_slice(Object* start, Object* stop, Object* step) {
  SliceObject* s = alloc<SliceObject>(&SliceType);
  if (!s) return nullptr;
  // None is filled in before the references are taken, so the three increments are unconditional
  // and match the three releases in slice_destroy.
  s->start = start ? start : None;
  s->stop = stop ? stop : None;
  s->step = step ? step : None;
  incref(s->start);
  incref(s->stop);
  incref(s->step);
  return steal(s);
}

}  // namespace quelm

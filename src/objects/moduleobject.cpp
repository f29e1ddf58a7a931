// Module objects, type "module": a name space held in a dictionary.
//
// The module owns its dictionary.  On destruction the dictionary is emptied
// before it is released, so functions that still hold it as their globals
// find it empty once the module is gone.
#include "objects/moduleobject.h"

#include <cstdio>
#include <cstring>

#include "core/error.h"
#include "objects/dictobject.h"
#include "objects/stringobject.h"

namespace quelm {

namespace {

// Serves module attributes straight from one dictionary and turns its missing-key results into
// AttributeError. make_module fills the dictionary before the module exists, and the handlers rely
// on it being there. The name is not stored in the object: module_name reads "__name__" again on
// each call, so rebinding that entry also changes the repr.
inline ModuleObject* as_module(Object* o) { return static_cast<ModuleObject*>(o); }

void module_destroy(Object* o) {
  Object* d = as_module(o)->dict;
  if (d) {
    dict_clear(d);
    decref(d);
  }
  free_object(o);
}

Ref<> module_getattr(Object* o, const char* name) {
  Object* d = as_module(o)->dict;
  // Answered before the lookup, so a dictionary key "__dict__" is hidden from attribute access.
  if (std::strcmp(name, "__dict__") == 0) return newref(d);
  Object* v = dict_get_text(d, name);
  if (!v) {
    // An error already raised by the lookup is kept; only a plain miss becomes AttributeError.
    if (!error_current()) error_set_text(AttributeError, name);
    return nullptr;
  }
  return newref(v);
}

int module_setattr(Object* o, const char* name, Object* value) {
  Object* d = as_module(o)->dict;
  // Comes before the test of value, so deleting "__dict__" is refused as well as assigning it.
  if (name[0] == '_' && std::strcmp(name, "__dict__") == 0) {
    error_set_text(TypeError, "read-only special attribute");
    return -1;
  }
  if (value) return dict_set_text(d, name, value);
  if (dict_del_text(d, name) < 0) {
    // Only KeyError is translated; other failures pass through unchanged.
    if (error_current() == KeyError) error_set_text(AttributeError, "delete non-existing module attribute");
    return -1;
  }
  return 0;
}

Ref<> module_repr(Object* o) {
  const char* name = module_name(o);
  if (!name) {
    // The repr still succeeds with "?", so the error left by module_name must not stay set.
    error_clear();
    name = "?";
  }
  char buf[100];
  std::snprintf(buf, sizeof buf, "<module '%.80s'>", name);
  return make_string_from_text(buf);
}

}  // namespace

TypeObject ModuleType{{
    .name = "module",
    .basic_size = int(sizeof(ModuleObject)),
    .destroy = module_destroy,
    .get_attr = module_getattr,
    .set_attr = module_setattr,
    .repr = module_repr,
}};

Ref<> make_module(const char* name) {
  Ref<> d = make_dict();
  if (!d) return nullptr;
  Ref<> n = make_string_from_text(name);
  if (!n) return nullptr;
  if (dict_set_text(d, "__name__", n) < 0 || dict_set_text(d, "__doc__", None) < 0) return nullptr;
  // Allocated last, so earlier failures only drop the Refs and no module with a null dictionary
  // gets destroyed.
  ModuleObject* m = alloc<ModuleObject>(&ModuleType);
  if (!m) return nullptr;
  m->dict = d.release();
  return steal(m);
}

Object* module_dict(Object* m) {
  if (!m || !is_module(m)) {
    error_bad_internal_call();
    return nullptr;
  }
  return as_module(m)->dict;
}

const char* module_name(Object* m) {
  if (!m || !is_module(m)) {
    error_bad_argument();
    return nullptr;
  }
  Object* n = dict_get_text(as_module(m)->dict, "__name__");
  if (!n || !is_string(n)) {
    error_set_text(SystemError, "nameless module");
    return nullptr;
  }
  // Points into the string held by the dictionary, so it must not be used after that entry is
  // replaced or the module destroyed.
  return str_chars(n);
}

}  // namespace quelm

// Module objects, type "module": a name space held in a dictionary.  The
// dictionary always holds "__name__" (a string) and starts with "__doc__"
// set to None.  Destroying a module empties its dictionary first, so code
// that still holds the dictionary as its globals finds it empty.
#pragma once

#include "core/object.h"

namespace quelm {

struct ModuleObject : Object {
  Object* dict;  // owned dictionary
};

extern TypeObject ModuleType;

inline bool is_module(Object* o) { return o->type == &ModuleType; }

/// A new module with a new dictionary holding "__name__" and "__doc__".
Ref<> make_module(const char* name);
/// The module's dictionary, borrowed; null with SystemError for a
/// non-module.
Object* module_dict(Object* m);
/// The characters of the "__name__" entry (borrowed); null with
/// SystemError "nameless module" when missing or not a string, or
/// TypeError for a non-module.
const char* module_name(Object* m);

}  // namespace quelm

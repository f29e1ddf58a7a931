// Function objects: a code object paired with the globals it was defined
// in, its default argument values, its name and its documentation.  All
// fields are set at creation except the defaults, which FUNCTION_MAKE sets
// right after; a function is otherwise immutable.
#pragma once

#include "core/object.h"

namespace quelm {

struct FunctionObject : Object {
  Object* func_code;      // code object
  Object* func_globals;   // dictionary
  Object* func_defaults;  // tuple or null
  Object* func_doc;       // co_consts[0] when it is a string, else None
  Object* func_name;      // co_name of the code
};

extern TypeObject FunctionType;

inline bool is_function(Object* o) { return o->type == &FunctionType; }

/// A new function with no defaults, or null.
Ref<> make_function(Object* code, Object* globals);
/// Borrowed fields, or null with SystemError for a non-function.
Object* function_code(Object* f);
Object* function_globals(Object* f);
Object* function_defaults(Object* f);
/// None stores null; a tuple is stored; anything else is SystemError
/// "non-tuple default args".  0 or -1.
int set_function_defaults(Object* f, Object* defaults);

}  // namespace quelm

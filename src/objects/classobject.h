// Classes, instances and instance methods.  A class holds its bases, its
// namespace dictionary and its name, plus the three attribute hooks found
// once at creation.  Binary operators reach instances through
// `instance_binop`.
#pragma once

#include "core/object.h"

namespace quelm {

struct ClassObject : Object {
  Object* bases;  // tuple, possibly empty
  Object* dict;   // always holds "__doc__"
  Object* name;   // string or null
  Object* getattr_hook;
  Object* setattr_hook;
  Object* delattr_hook;
};

struct InstanceObject : Object {
  ClassObject* in_class;
  Object* dict;
};

struct MethodObject : Object {
  Object* im_func;
  Object* im_self;   // null for an unbound method
  Object* im_class;
};

extern TypeObject ClassType;
extern TypeObject InstanceType;
extern TypeObject MethodType;

inline bool is_class(Object* o) { return o->type == &ClassType; }
inline bool is_instance(Object* o) { return o->type == &InstanceType; }
inline bool is_method(Object* o) { return o->type == &MethodType; }

Ref<> new_class(Object* bases, Object* dict, Object* name);
/// Borrowed value or null (no error); *found_in receives the class.
Object* class_lookup(Object* cls, Object* name, Object** found_in);
int is_subclass(Object* cls, Object* base);
/// Creates an instance and runs __init__.  May run user code.
Ref<> new_instance(Object* cls, Object* args, Object* kw);
/// An instance of `cls` (a class) with an empty dictionary; __init__ is not
/// run.  Null with MemoryError.
Ref<> make_bare_instance(Object* cls);
/// The `__init__` of class `cls` when it is a plain function in the class
/// or a base (borrowed, *found_in gets the class holding it), else null.
/// Never leaves an error set and runs no user code.
Object* class_init_function(Object* cls, Object** found_in);
Ref<> instance_lookup(Object* inst, Object* name);
Ref<> new_method(Object* func, Object* self, Object* cls);
Object* method_function(Object* m);
Object* method_self(Object* m);
Object* method_class(Object* m);
/// Binary operator on instances: tries "__coerce__", then `opname` on v,
/// then `ropname` on w; `redispatch` re-runs the operator on coerced values.
/// May run user code.
Ref<> instance_binop(Object* v, Object* w, const char* opname, const char* ropname,
                     Ref<> (*redispatch)(Object*, Object*));

}  // namespace quelm

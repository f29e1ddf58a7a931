// Built-in function and method objects, type "builtin_function_or_method",
// and the lookup of methods by name in native method tables.
//
// A built-in object wraps one static `MethodEntry` (not owned) and an
// optional bound object `self` (owned; null for a plain function).  Method
// tables are searched through a `MethodChain`: a linked list of tables that
// is searched in order; a single table is a chain of one.
#pragma once

#include "core/modsupport.h"
#include "core/object.h"

namespace quelm {

struct BuiltinObject : Object {
  const MethodEntry* entry;  // static, not owned
  Object* self;              // owned, or null for a plain function
};

extern TypeObject BuiltinFunctionType;

inline bool is_builtin(Object* o) { return o->type == &BuiltinFunctionType; }
/// The entry of an object known to be a built-in (unchecked).
inline const MethodEntry* builtin_entry(Object* o) { return static_cast<BuiltinObject*>(o)->entry; }

/// A new built-in object for `entry`, bound to `self` (one reference taken
/// when non-null).
Ref<> make_builtin(const MethodEntry* entry, Object* self);
/// The native function; null with SystemError for a non-built-in.
native_fn builtin_function(Object* o);
/// The bound object, borrowed (null for a plain function); null with
/// SystemError for a non-built-in.
Object* builtin_self(Object* o);
/// The calling flags; -1 with SystemError for a non-built-in.
int builtin_flags(Object* o);

/// One link of a chain of method tables.
struct MethodChain {
  const MethodEntry* methods;  // table ended by a null name
  const MethodChain* link;     // next table to search, or null
};

/// Looks `name` up in one table; see find_method_in_chain.
Ref<> find_method(const MethodEntry* table, Object* self, const char* name);
/// "__methods__" gives method_names; otherwise a new built-in bound to
/// `self` for the first entry of that name; AttributeError(name) if none.
Ref<> find_method_in_chain(const MethodChain* chain, Object* self, const char* name);
/// The sorted list of all method names of the chain.
Ref<> method_names(const MethodChain* chain);

}  // namespace quelm

// The import machinery: the table of loaded modules (published as
// sys.modules) and the way from a module name to a module object.
//
// The table is a dictionary mapping names to modules.  The process-wide
// reference to it is null before initimport and after the teardown; every
// operation that needs it then fails with SystemError "sys.modules has been
// deleted".
#pragma once

#include "core/object.h"

namespace quelm {

/// Creates the module table; a second call is a fatal error.
void initimport();
inline void init_import_table() { initimport(); }
/// Detaches the table, empties and releases it; nothing when already gone.
void module_table_teardown();
/// The module table (borrowed), or null.
Object* module_table();
/// Same as module_table().
Object* get_module_dict();
/// The module registered under `name` (a new reference); a missing entry, or
/// one that is not a module, is replaced by a new empty module.
Ref<> get_or_create_module(const char* name);

}  // namespace quelm

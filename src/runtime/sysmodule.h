// The sys module: the interpreter's namespace of settings and hooks.  Its
// dictionary is held for the whole run; native code reads and writes its
// entries by name.
#pragma once

#include "core/object.h"

namespace quelm {

/// The entry `name` of the sys dictionary (borrowed) or null; never sets an
/// error.
Object* sys_get(const char* name);
/// Stores `value` under `name`; a null value removes the entry (absence is
/// not an error).  0 or -1.
int sys_set(const char* name, Object* value);
/// The sys dictionary (borrowed), null before sys_init.
Object* sys_dict();
/// Creates the module with its start-up entries; fatal on failure.
void sys_init();
inline void init_sys() { sys_init(); }
/// Sets sys.path from a ':'-separated list (empty entries kept).
void sys_set_path(const char* text);
/// Sets sys.argv and puts the directory of argv[0] in front of sys.path.
void sys_set_argv(int argc, char** argv);

}  // namespace quelm

// The table of modules compiled into the program: name and initialisation
// function.  "__main__", "__builtin__" and "sys" are listed without a
// function (they are set up at start-up and cannot be started again).  The
// table ends with an entry whose name is null.
#pragma once

namespace quelm {

struct BuiltinModuleEntry {
  const char* name;
  void (*init)();  // null: internal module set up at start-up
};

extern const BuiltinModuleEntry builtin_module_table[];

/// The entry for `name`, or null.
const BuiltinModuleEntry* find_builtin_module(const char* name);

}  // namespace quelm

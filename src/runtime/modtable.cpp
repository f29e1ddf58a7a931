// The table of built-in modules: name and initialisation function, in the
// order the import machinery searches it.  Library modules are listed here
// as their units join the program (the full order is array, audioop,
// binascii, cmath, errno, imageop, math, md5, new, nt, operator, regex,
// rgbimg, rotor, signal, soundex, strop, struct, time, marshal, imp); the
// three internal modules close the table without a function because
// start-up creates them.

#include "runtime/modtable.h"

#include <cstring>

#include "modules/arraymodule.h"
#include "modules/audioopmodule.h"
#include "modules/binasciimodule.h"
#include "modules/errnomodule.h"
#include "modules/imageopmodule.h"
#include "modules/mathmodule.h"
#include "modules/md5module.h"
#include "modules/newmodule.h"
#include "modules/operatormodule.h"
#include "modules/posixmodule.h"
#include "modules/regexmodule.h"
#include "modules/rgbimgmodule.h"
#include "modules/rotormodule.h"
#include "modules/signalmodule.h"
#include "modules/soundexmodule.h"
#include "modules/stropmodule.h"
#include "modules/structmodule.h"
#include "modules/timemodule.h"
#include "runtime/import.h"
#include "runtime/marshal.h"

namespace quelm {

// clang-format off
const BuiltinModuleEntry builtin_module_table[] = {
    {"array",       init_array},
    {"audioop",     init_audioop},
    {"binascii",    init_binascii},
    {"cmath",       init_cmath},
    {"errno",       init_errno},
    {"imageop",     init_imageop},
    {"math",        init_math},
    {"md5",         init_md5},
    {"new",         init_new},
    {"nt",          init_nt},
    {"operator",    init_operator},
    {"regex",       init_regex},
    {"rgbimg",      init_rgbimg},
    {"rotor",       init_rotor},
    {"signal",      init_signal},
    {"soundex",     init_soundex},
    {"strop",       init_strop},
    {"struct",      init_struct},
    {"time",        init_time},
    {"marshal",     init_marshal},
    {"imp",         init_imp},
    {"__main__",    nullptr},
    {"__builtin__", nullptr},
    {"sys",         nullptr},
    {nullptr,       nullptr},
};
// clang-format on

const BuiltinModuleEntry* find_builtin_module(const char* name) {
  for (const BuiltinModuleEntry* e = builtin_module_table; e->name; ++e)
    if (strcmp(e->name, name) == 0) return e;
  return nullptr;
}

}  // namespace quelm

// The __builtin__ module: the built-in functions, None, Ellipsis and the
// standard exceptions.  Its dictionary is the built-in namespace used when
// no frame is running.
#pragma once

#include "core/object.h"

namespace quelm {

/// Creates __builtin__ (once, at start-up); fatal on failure.
void init_builtins();
/// The module and its dictionary (borrowed), null before init_builtins.
Object* builtin_module();
Object* builtin_dict();

}  // namespace quelm

// The built-in modules "math" (real functions of the math library) and
// "cmath" (complex functions built from real ones).
#pragma once

#include "core/object.h"

namespace quelm {

/// Creates the "math" module; a failure is fatal.
void init_math();
/// Creates the "cmath" module; a failure is fatal.
void init_cmath();

/// Stores the constants "pi" and "e" in a module; fatal error `failure`
/// when that is impossible.  Shared by both modules.
void add_math_constants(Object* module, const char* failure);

}  // namespace quelm

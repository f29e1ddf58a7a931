// The built-in module "strop": fast string operations (split and join,
// search, strip, case conversion, conversion to numbers, translation).
#pragma once

namespace quelm {

/// Creates the "strop" module; a failure is fatal.
void init_strop();

}  // namespace quelm

// The built-in module "array": compact typed arrays of numbers or characters.
#pragma once

namespace quelm {

/// Creates the "array" module; a failure is fatal.
void init_array();

}  // namespace quelm

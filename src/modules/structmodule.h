// The built-in module "struct": packing values into byte strings laid out
// like native little-endian 32-bit records, and unpacking them again.
#pragma once

namespace quelm {

/// Creates the "struct" module; a failure is fatal.
void init_struct();

}  // namespace quelm

// The built-in module "rotor": a byte-oriented rotor cipher.
#pragma once

namespace quelm {

/// Creates the "rotor" module; a failure is fatal.
void init_rotor();

}  // namespace quelm

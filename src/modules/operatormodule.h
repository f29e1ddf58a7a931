// The built-in module "operator": the intrinsic operators as functions.
#pragma once

namespace quelm {

/// Creates the "operator" module; a failure is fatal.
void init_operator();

}  // namespace quelm

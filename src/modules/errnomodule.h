// The built-in module "errno": the host's error numbers by name.
#pragma once

namespace quelm {

/// Creates the "errno" module; a failure is fatal.
void init_errno();

}  // namespace quelm

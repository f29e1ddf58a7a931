// The built-in module "new": constructors for interpreter objects.
#pragma once

namespace quelm {

/// Creates the "new" module; a failure is fatal.
void init_new();

}  // namespace quelm

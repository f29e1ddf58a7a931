// The built-in module "nt": files, directories, the environment, processes
// and low-level descriptors, on top of the host's POSIX interface.
#pragma once

namespace quelm {

/// Creates the "nt" module with "environ" and "error"; a failure is fatal.
void init_nt();

}  // namespace quelm

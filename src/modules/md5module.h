// The built-in module "md5": incremental MD5 message digests.
#pragma once

namespace quelm {

/// Creates the "md5" module; a failure is fatal.
void init_md5();

}  // namespace quelm

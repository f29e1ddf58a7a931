// The built-in module "imageop": conversions between pixel formats of raw images held in strings.
#pragma once

namespace quelm {

/// Creates the "imageop" module; a failure is fatal.
void init_imageop();

}  // namespace quelm

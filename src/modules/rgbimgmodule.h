// The built-in module "rgbimg": reading and writing SGI image files as 4-byte-per-pixel strings.
#pragma once

namespace quelm {

/// Creates the "rgbimg" module; a failure is fatal.
void init_rgbimg();

}  // namespace quelm

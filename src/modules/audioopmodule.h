// The built-in module "audioop": audio fragments: samples of 1, 2 or 4 bytes held in strings.
#pragma once

namespace quelm {

/// Creates the "audioop" module; a failure is fatal.
void init_audioop();

}  // namespace quelm

// The built-in module "soundex": six-character phonetic codes of words.
#pragma once

namespace quelm {

/// Creates the "soundex" module; a failure is fatal.
void init_soundex();

}  // namespace quelm

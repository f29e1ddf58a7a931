// The built-in module "binascii": uuencode, base64 and BinHex 4.0 codecs.
#pragma once

namespace quelm {

/// Creates the "binascii" module; a failure is fatal.
void init_binascii();

}  // namespace quelm

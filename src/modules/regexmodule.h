// The built-in module "regex": regex objects that compile, match and search
// byte strings with the engine in modules/regexpr, with named groups
// (symcomp), translation tables and a one-entry cache for the module-level
// match and search.
#pragma once

namespace quelm {

/// Creates the "regex" module; a failure is fatal.
void init_regex();

}  // namespace quelm

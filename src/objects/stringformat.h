// The % operator on strings: printf-style formatting of a tuple, a single
// value or a mapping (with "%(name)s" keys) into a new string.
#pragma once

#include "core/object.h"

namespace quelm {

/// Formats `args` (a tuple, one non-tuple value, or a mapping) by `format`
/// (a string).  New string, or null with an error set; a non-string format
/// or a null `args` is a bad internal call.  May run user code (str of the
/// arguments, mapping lookups).
Ref<> format_string(Object* format, Object* args);

}  // namespace quelm

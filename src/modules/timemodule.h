// The built-in module "time": the clock, sleeping, and conversions between
// seconds since the epoch, time tuples and text.
#pragma once

namespace quelm {

/// Creates the "time" module with its time-zone attributes; a failure is
/// fatal.
void init_time();

}  // namespace quelm

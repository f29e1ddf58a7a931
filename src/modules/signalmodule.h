// The built-in module "signal": Quelm-level handlers for operating-system
// signals, run at the interpreter's safe points (see eval/periodic.h).
#pragma once

namespace quelm {

/// Creates the "signal" module.  The first call also learns every signal's
/// disposition and routes SIGINT to default_int_handler when it is at its
/// default; later calls keep the handler table.  A failure is fatal.
void init_signal();

}  // namespace quelm

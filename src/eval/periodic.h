// Trace and profile hooks, the periodic check with its pending-call queue,
// and the low-level signal flags.
//
// The ticker counts down once per instruction across all frames; when it
// goes below zero the periodic check drains the pending-call queue and runs
// the handlers of the signals that arrived.  Operating-system signal
// handlers only set `volatile sig_atomic_t` flags (and the tripped counter);
// all real work happens on the interpreter thread at these safe points.
// The `signal` module registers its Quelm-level handlers through
// `set_signal_handler_hook`; until then a keyboard interrupt raises
// KeyboardInterrupt and other signals are ignored at dispatch.
#pragma once

#include <csignal>
#include <cstdint>

#include "core/object.h"

namespace quelm {

struct FrameObject;

// ---------------------------------------------------------------------------
// Hook state (set through sys.settrace, sys.setprofile, sys.setcheckinterval).

/// The global trace function, or null (owned by the hook state).
extern Object* trace_function;
/// The global profile function, or null.
extern Object* profile_function;
/// Non-zero while a hook function runs: frames it enters are not traced.
extern int hook_guard;

/// Replaces the trace / profile function; None or null removes it.
void set_trace_function(Object* f);
void set_profile_function(Object* f);

/// Calls the hook held in `*holder` with (frame, event, arg or None).  With
/// `replacement`, the result (null for None) is stored there.  A failing
/// call clears both holders and adds a traceback entry.  0 or -1.
/// May run user code.
int invoke_trace_hook(Object** holder, Object** replacement, FrameObject* frame,
                      const char* event, Object* arg);
/// Reports the pending exception to the hook as an "exception" event.
void invoke_exception_hook(Object** holder, Object** replacement, FrameObject* frame);

// ---------------------------------------------------------------------------
// Periodic check.

/// Countdown to the next periodic check; the loop lowers it once per
/// instruction and calls periodic_work() when it goes negative.
extern int32_t ticker;
/// Value the ticker is reset to (default 10).
extern int32_t check_interval;
void set_check_interval(int32_t n);

/// The slow part of the check: resets the ticker, drains the queue and
/// dispatches signals.  0, or -1 with an exception set.
int periodic_work();

/// Set by everything that leaves work for the periodic check (a queued
/// call, a requested termination, a tripped signal); cleared by the check.
extern volatile sig_atomic_t periodic_flag;

/// True when the periodic check may have more to do than reset the ticker.
inline bool periodic_work_waiting() { return periodic_flag != 0; }

/// Lowers the ticker; does the work when it goes below zero.  0 or -1.
inline int periodic_check() {
  if (--ticker >= 0) [[likely]]
    return 0;
  return periodic_work();
}

/// A native callback queued for the next periodic check; a negative result
/// is a failure with an exception set.
using pending_fn = int (*)(void* arg);
/// Queues a callback (at most 31 wait).  0, or -1 when full or re-entered.
int queue_pending_call(pending_fn fn, void* arg);
/// Runs the queued callbacks (and a requested termination).  0 or -1.
int drain_pending_calls();

/// Called from a signal handler: asks for `action` to run on the
/// interpreter thread at the next check.  Only sets flags, so it is safe in
/// signal context.
void request_termination();
/// The action a requested termination runs (it normally does not return).
void set_termination_action(int (*action)());

// ---------------------------------------------------------------------------
// Signals.

/// Highest signal number + 1 that the flags cover.
constexpr int SIGNAL_LIMIT = 65;

/// One flag per signal, set by the OS-level handler.
extern volatile sig_atomic_t signal_tripped[SIGNAL_LIMIT];
/// Non-zero when any flag may be set.
extern volatile sig_atomic_t signals_tripped_count;

/// The OS-level handler: sets the signal's flag and the counter.
void signal_trip_handler(int signum);

/// Installs the trip handler for `signum` at OS level.  0, or -1 with errno set.
int install_signal_trip(int signum);
/// Installs the trip handler for SIGINT when its disposition is the default
/// one (learned with sigaction without changing it).  0 or -1 (errno).
int install_interrupt_handler();

/// Quelm-level handler hook: called by dispatch_pending_signals for each
/// tripped signal in ascending order; returns 0, or -1 with an exception set
/// when the handler raised.  Null (the default) means: SIGINT raises
/// KeyboardInterrupt, every other signal is ignored.
using signal_handler_hook = int (*)(int signum);
void set_signal_handler_hook(signal_handler_hook hook);
/// The hook currently registered (null for the default behaviour).
signal_handler_hook get_signal_handler_hook();

/// Runs the handlers of the tripped signals.  0, or -1 with an exception
/// set when a handler raised (signals not yet looked at stay tripped).
int dispatch_pending_signals();
/// Tests and clears SIGINT's flag alone; runs no handler.
bool interrupt_occurred();

}  // namespace quelm

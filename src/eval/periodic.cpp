// Trace and profile hooks, the periodic check and its pending-call queue,
// and the low-level signal flags.
//
// The pending-call queue is a ring of 32 entries: empty when first == last,
// full when advancing last would reach first (31 entries at most).  The two
// marks stop a callback from re-entering the enqueue or drain it is called
// from.  Signal flags are written only by the OS-level handler (set) and the
// interpreter thread (clear); the tripped counter is reset before the flags
// are scanned, so a signal arriving during the scan is seen next time.
#include "eval/periodic.h"

#include <csignal>
#include <cstring>

#include "core/error.h"
#include "eval/call.h"
#include "eval/ceval.h"
#include "eval/frame.h"
#include "objects/stringobject.h"
#include "objects/tupleobject.h"
#include "runtime/traceback.h"

namespace quelm {

static_assert(NSIG <= SIGNAL_LIMIT, "signal flags must cover every host signal");

Object* trace_function = nullptr;
Object* profile_function = nullptr;
int hook_guard = 0;

int32_t ticker = 0;
int32_t check_interval = 10;

volatile sig_atomic_t signal_tripped[SIGNAL_LIMIT];
volatile sig_atomic_t signals_tripped_count = 0;
volatile sig_atomic_t periodic_flag = 0;
namespace {
volatile sig_atomic_t termination_requested = 0;  // set by request_termination
int (*termination_action)() = nullptr;
}  // namespace

namespace {

constexpr int QUEUE_SIZE = 32;
struct PendingCall {
  pending_fn fn;
  void* arg;
};
PendingCall pending_queue[QUEUE_SIZE];
int pending_first = 0;
int pending_last = 0;
bool enqueue_mark = false;
bool drain_mark = false;

signal_handler_hook signal_hook = nullptr;

// The event names, made once.
Object* event_strings[4];
const char* const event_names[4] = {"call", "line", "return", "exception"};

Object* event_string(const char* event) {
  for (int i = 0; i < 4; i++) {
    if (std::strcmp(event, event_names[i]) == 0) {
      if (!event_strings[i]) {
        Ref<> s = make_string_from_text(event_names[i]);
        if (!s) return nullptr;
        event_strings[i] = s.release();
      }
      incref(event_strings[i]);
      return event_strings[i];
    }
  }
  return make_string_from_text(event).release();
}

void set_hook(Object** holder, Object* f) {
  if (f == None) f = nullptr;
  xincref(f);
  Object* old = *holder;
  *holder = f;
  xdecref(old);
}

void clear_holder(Object** holder) {
  if (!holder) return;
  Object* old = *holder;
  *holder = nullptr;
  xdecref(old);
}

}  // namespace

void set_trace_function(Object* f) { set_hook(&trace_function, f); }
void set_profile_function(Object* f) { set_hook(&profile_function, f); }
void set_check_interval(int32_t n) { check_interval = n; }

int invoke_trace_hook(Object** holder, Object** replacement, FrameObject* frame,
                      const char* event, Object* arg) {
  if (hook_guard) {
    clear_holder(replacement);
    return 0;
  }
  if (!*holder) return 0;
  Ref<> result;
  Ref<> args = make_tuple(3);
  if (args) {
    incref(frame);
    tuple_item(args, 0) = frame;
    Object* ev = event_string(event);
    if (!ev) {
      args = nullptr;
    } else {
      tuple_item(args, 1) = ev;
      if (!arg) arg = None;
      incref(arg);
      tuple_item(args, 2) = arg;
    }
  }
  if (args) {
    // The hook may replace or remove itself while it runs.
    Ref<> hook = newref(*holder);
    hook_guard++;
    sync_locals_from_slots(frame);
    result = call_object(hook, args);
    sync_slots_from_locals(frame, 1);
    hook_guard--;
  }
  if (!result) {
    traceback_add_frame(frame);
    clear_holder(holder);
    if (replacement != holder) clear_holder(replacement);
    return -1;
  }
  if (replacement) {
    Object* nv = result.get() == None ? nullptr : result.get();
    xincref(nv);
    Object* old = *replacement;
    *replacement = nv;
    xdecref(old);
  }
  return 0;
}

void invoke_exception_hook(Object** holder, Object** replacement, FrameObject* frame) {
  Ref<> type, value, tb;
  error_take(&type, &value, &tb);
  if (!value) value = new_none();
  Ref<> arg = make_tuple(3);
  if (!arg) {
    error_put_back(std::move(type), std::move(value), std::move(tb));
    return;
  }
  tuple_item(arg, 0) = newref(type ? type.get() : None).release();
  tuple_item(arg, 1) = newref(value).release();
  tuple_item(arg, 2) = newref(tb ? tb.get() : None).release();
  int rc = invoke_trace_hook(holder, replacement, frame, "exception", arg);
  arg = nullptr;
  if (rc == 0) error_put_back(std::move(type), std::move(value), std::move(tb));
  // On failure the hook's own exception stands; ours is released.
}

int periodic_work() {
  ticker = check_interval;
  if (!periodic_flag) return 0;
  // Cleared before the sources are looked at: whatever arrives meanwhile
  // sets it again.  Work left behind by a failure sets it again below.
  periodic_flag = 0;
  int rc = 0;
  if ((pending_first != pending_last || termination_requested) && drain_pending_calls() < 0)
    rc = -1;
  else if (signals_tripped_count && dispatch_pending_signals() != 0)
    rc = -1;
  if (pending_first != pending_last || termination_requested || signals_tripped_count)
    periodic_flag = 1;
  return rc;
}

int queue_pending_call(pending_fn fn, void* arg) {
  if (enqueue_mark) return -1;
  enqueue_mark = true;
  int next = (pending_last + 1) % QUEUE_SIZE;
  if (next == pending_first) {
    enqueue_mark = false;
    return -1;
  }
  pending_queue[pending_last] = {fn, arg};
  pending_last = next;
  periodic_flag = 1;
  ticker = 0;
  enqueue_mark = false;
  return 0;
}

void request_termination() {
  termination_requested = 1;
  signals_tripped_count = 1;  // so loops that only watch the signals look
  periodic_flag = 1;
  ticker = 0;
}

void set_termination_action(int (*action)()) { termination_action = action; }

int drain_pending_calls() {
  if (termination_requested && termination_action) {
    termination_requested = 0;
    if (termination_action() < 0) return -1;
  }
  if (drain_mark) {
    ticker = 0;
    return 0;
  }
  drain_mark = true;
  while (pending_first != pending_last) {
    PendingCall c = pending_queue[pending_first];
    pending_first = (pending_first + 1) % QUEUE_SIZE;
    if (c.fn(c.arg) < 0) {
      drain_mark = false;
      ticker = 0;
      return -1;
    }
  }
  drain_mark = false;
  return 0;
}

// ---------------------------------------------------------------------------
// Signals.

void signal_trip_handler(int signum) {
  if (signum > 0 && signum < SIGNAL_LIMIT) {
    signal_tripped[signum] = 1;
    signals_tripped_count = 1;
    periodic_flag = 1;
  }
}

int install_signal_trip(int signum) {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = signal_trip_handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocked read returns EINTR
  return sigaction(signum, &sa, nullptr) == 0 ? 0 : -1;
}

int install_interrupt_handler() {
  struct sigaction old;
  if (sigaction(SIGINT, nullptr, &old) != 0) return -1;
  if ((old.sa_flags & SA_SIGINFO) == 0 && old.sa_handler == SIG_DFL)
    return install_signal_trip(SIGINT);
  return 0;
}

void set_signal_handler_hook(signal_handler_hook hook) { signal_hook = hook; }
signal_handler_hook get_signal_handler_hook() { return signal_hook; }

int dispatch_pending_signals() {
  if (!signals_tripped_count) return 0;
  signals_tripped_count = 0;
  for (int i = 1; i < SIGNAL_LIMIT; i++) {
    if (!signal_tripped[i]) continue;
    signal_tripped[i] = 0;
    int rc;
    if (signal_hook) {
      rc = signal_hook(i);
    } else if (i == SIGINT) {
      error_set_type(KeyboardInterrupt);
      rc = -1;
    } else {
      rc = 0;
    }
    if (rc < 0) {
      // Signals not yet looked at are dispatched at the next check.
      signals_tripped_count = 1;
      periodic_flag = 1;
      return -1;
    }
  }
  return 0;
}

bool interrupt_occurred() {
  if (signal_tripped[SIGINT]) {
    signal_tripped[SIGINT] = 0;
    return true;
  }
  return false;
}

}  // namespace quelm

// The built-in module "signal": Quelm-level handlers for the host's signals.
//
// The operating-system handler only sets the signal's flag and the tripped
// counter (eval/periodic.cpp); `dispatch_pending_signals` later calls
// `run_signal_handler` here for each flagged signal, at a safe point of the
// interpreter thread.  The handler table holds one owned object per signal
// number 1 .. NSIG-1: the module's SIG_DFL or SIG_IGN int, a callable, or
// None when the disposition found at start-up was neither.  The table is
// filled once, by querying each disposition (sigaction without a new
// action), and lives for the whole process.
#include "modules/signalmodule.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include "core/error.h"
#include "core/modsupport.h"
#include "eval/ceval.h"
#include "eval/frame.h"
#include "eval/periodic.h"
#include "objects/dictobject.h"
#include "objects/intobject.h"
#include "objects/moduleobject.h"
#include "runtime/run.h"

namespace quelm {

namespace {

static_assert(NSIG <= SIGNAL_LIMIT, "the flag table must cover every signal");

Object* handlers[NSIG];        // owned; null only before the first init
Object* sig_dfl = nullptr;     // the int stored as SIG_DFL (owned)
Object* sig_ign = nullptr;     // the int stored as SIG_IGN (owned)
Object* default_int = nullptr; // the module's default_int_handler (owned)
bool table_ready = false;

/// The hook called by dispatch_pending_signals for a flagged signal: calls
/// the stored handler with (signal number, current frame or None).  SIG_DFL,
/// SIG_IGN and None mean nothing runs (the flag came from an earlier
/// disposition).
int run_signal_handler(int signum) {
  if (signum <= 0 || signum >= NSIG) return 0;
  Object* h = handlers[signum];
  if (!h || h == sig_dfl || h == sig_ign || h == None) return 0;
  Ref<> keep = newref(h);  // the handler may replace itself while it runs
  Object* frame = current_frame();
  if (!frame) frame = None;
  Ref<> r = call_with_format(keep, "(iO)", signum, frame);
  return r ? 0 : -1;
}

Ref<> signal_default_int_handler(Object*, Object*) {
  error_set_type(KeyboardInterrupt);
  return nullptr;
}

bool check_range(int n) {
  if (n < 1 || n >= NSIG) {
    error_set_text(ValueError, "signal number out of range");
    return false;
  }
  return true;
}

Ref<> signal_signal(Object*, Object* args) {
  int n;
  Object* handler;
  if (!getargs(args, "(iO)", &n, &handler)) return nullptr;
  if (!check_range(n)) return nullptr;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sigemptyset(&sa.sa_mask);
  if (handler == sig_ign) {
    sa.sa_handler = SIG_IGN;
  } else if (handler == sig_dfl) {
    sa.sa_handler = SIG_DFL;
  } else if (is_callable(handler)) {
    sa.sa_handler = signal_trip_handler;
    sa.sa_flags = 0;  // no SA_RESTART: blocked calls return EINTR and run the handler
  } else {
    error_set_text(TypeError,
                   "signal handler must be signal.SIG_IGN, signal.SIG_DFL, or a callable object");
    return nullptr;
  }
  if (sigaction(n, &sa, nullptr) != 0) return error_from_errno(RuntimeError);
  signal_tripped[n] = 0;
  incref(handler);
  Object* old = handlers[n];
  handlers[n] = handler;
  if (!old) return new_none();
  return steal(old);
}

Ref<> signal_getsignal(Object*, Object* args) {
  int n;
  if (!getargs(args, "i", &n)) return nullptr;
  if (!check_range(n)) return nullptr;
  Object* h = handlers[n];
  return newref(h ? h : None);
}

const MethodEntry signal_methods[] = {
    {"signal", signal_signal, 0, nullptr},
    {"getsignal", signal_getsignal, 0, nullptr},
    {"default_int_handler", signal_default_int_handler, 0, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

struct SignalName {
  const char* name;
  int number;
};

// The host's signals by name.
const SignalName signal_names[] = {
    {"SIGHUP", SIGHUP},     {"SIGINT", SIGINT},       {"SIGQUIT", SIGQUIT},
    {"SIGILL", SIGILL},     {"SIGTRAP", SIGTRAP},     {"SIGABRT", SIGABRT},
    {"SIGBUS", SIGBUS},     {"SIGFPE", SIGFPE},       {"SIGKILL", SIGKILL},
    {"SIGUSR1", SIGUSR1},   {"SIGSEGV", SIGSEGV},     {"SIGUSR2", SIGUSR2},
    {"SIGPIPE", SIGPIPE},   {"SIGALRM", SIGALRM},     {"SIGTERM", SIGTERM},
    {"SIGCHLD", SIGCHLD},   {"SIGCONT", SIGCONT},     {"SIGSTOP", SIGSTOP},
    {"SIGTSTP", SIGTSTP},   {"SIGTTIN", SIGTTIN},     {"SIGTTOU", SIGTTOU},
    {"SIGURG", SIGURG},     {"SIGXCPU", SIGXCPU},     {"SIGXFSZ", SIGXFSZ},
    {"SIGVTALRM", SIGVTALRM}, {"SIGPROF", SIGPROF},   {"SIGWINCH", SIGWINCH},
    {"SIGIO", SIGIO},       {"SIGSYS", SIGSYS},
    {nullptr, 0},
};

[[noreturn]] void init_failed() { fatal_error("can't initialize module signal"); }

void store_int(Object* d, const char* name, int value) {
  Ref<> v = make_int(value);
  if (!v || dict_set_text(d, name, v) != 0) init_failed();
}

/// Fills the handler table from the dispositions in force, without changing
/// any of them; routes SIGINT to default_int_handler when it is at its
/// default (or already at the trip handler installed at start-up).
void fill_handler_table() {
  for (int n = 1; n < NSIG; n++) {
    Object* h = None;
    struct sigaction old;
    if (sigaction(n, nullptr, &old) == 0 && (old.sa_flags & SA_SIGINFO) == 0) {
      if (old.sa_handler == SIG_DFL) h = sig_dfl;
      else if (old.sa_handler == SIG_IGN) h = sig_ign;
      else if (n == SIGINT && old.sa_handler == signal_trip_handler) h = sig_dfl;
    }
    incref(h);
    handlers[n] = h;
    signal_tripped[n] = 0;
  }
  if (handlers[SIGINT] == sig_dfl) {
    if (install_signal_trip(SIGINT) != 0) init_failed();
    incref(default_int);
    decref(handlers[SIGINT]);
    handlers[SIGINT] = default_int;
  }
}

}  // namespace

void init_signal() {
  Object* m = init_module("signal", signal_methods, nullptr, nullptr, API_VERSION);
  Object* d = module_dict(m);
  if (!d) init_failed();
  if (!table_ready) {
    Ref<> dfl = make_int(static_cast<int32_t>(reinterpret_cast<intptr_t>(SIG_DFL)));
    Ref<> ign = make_int(static_cast<int32_t>(reinterpret_cast<intptr_t>(SIG_IGN)));
    Object* f = dict_get_text(d, "default_int_handler");
    if (!dfl || !ign || !f) init_failed();
    sig_dfl = dfl.release();
    sig_ign = ign.release();
    default_int = newref(f).release();
  }
  if (dict_set_text(d, "SIG_DFL", sig_dfl) != 0 || dict_set_text(d, "SIG_IGN", sig_ign) != 0 ||
      dict_set_text(d, "default_int_handler", default_int) != 0)
    init_failed();
  store_int(d, "NSIG", NSIG);
  if (!table_ready) {
    fill_handler_table();
    set_signal_handler_hook(run_signal_handler);
    table_ready = true;
  }
  for (const SignalName* s = signal_names; s->name; ++s) store_int(d, s->name, s->number);
}

}  // namespace quelm

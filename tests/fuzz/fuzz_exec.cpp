// Fuzz target: running arbitrary programs.  The first byte picks the form
// of the rest: even, Quelm source text (up to the first NUL byte); odd,
// the serialised form of a code object (as in a compiled file), which the
// reader's code verifier must check before it may run.  Programs run with
// a reduced set of built-in functions (no open, __import__, execfile,
// reload, input, raw_input: nothing reaches files or modules), with
// sys.stdout swallowing output, and under a time limit: an interval timer
// queues a call that raises RuntimeError "fuzz time limit" at every check
// after 200 ms.  Whatever runs must end in a result or an exception.
#include <signal.h>
#include <sys/time.h>

#include <cstring>

#include "compiler/code.h"
#include "core/memory.h"
#include "eval/ceval.h"
#include "eval/periodic.h"
#include "frontend/graminit.h"
#include "fuzz_support.h"
#include "objects/dictobject.h"
#include "objects/stringobject.h"
#include "runtime/marshal.h"
#include "runtime/run.h"
#include "runtime/sysmodule.h"

namespace {

using namespace quelm;

Object* safe_builtins = nullptr;

int raise_time_limit(void*) {
  error_set_text(RuntimeError, "fuzz time limit");
  return -1;
}

void on_alarm(int) { queue_pending_call(raise_time_limit, nullptr); }

void set_timer(long first_ms, long every_ms) {
  itimerval t{};
  t.it_value.tv_sec = first_ms / 1000;
  t.it_value.tv_usec = (first_ms % 1000) * 1000;
  t.it_interval.tv_sec = every_ms / 1000;
  t.it_interval.tv_usec = (every_ms % 1000) * 1000;
  setitimer(ITIMER_REAL, &t, nullptr);
}

void setup() {
  static bool done = false;
  if (done) return;
  done = true;
  Ref<> safe = make_dict();
  Object* b = current_builtins();
  if (!safe || !b || !is_dict(b)) fatal_error("fuzz_exec: no built-ins");
  static const char* const blocked[] = {"open", "__import__", "execfile", "reload", "input",
                                        "raw_input", nullptr};
  int pos = 0;
  Object *k, *v;
  while (dict_next(b, &pos, &k, &v)) {
    bool skip = false;
    for (const char* const* n = blocked; *n; ++n)
      if (is_string(k) && strcmp(str_chars(k), *n) == 0) skip = true;
    if (!skip && dict_set(safe, k, v) != 0) fatal_error("fuzz_exec: can't copy built-ins");
  }
  safe_builtins = safe.release();
  // A sink for sys.stdout, made in a dictionary of its own.
  Ref<> d = make_dict();
  if (!d || dict_set_text(d, "__builtins__", b) != 0) fatal_error("fuzz_exec: no dict");
  Ref<> r = exec_source_text("class Sink:\n    def write(self, s): pass\nsink = Sink()\n",
                             file_input, d, d);
  Object* sink = r ? dict_get_text(d, "sink") : nullptr;
  if (!sink || sys_set("stdout", sink) != 0 || sys_set("stderr", sink) != 0)
    fatal_error("fuzz_exec: can't redirect output");
  struct sigaction sa {};
  sa.sa_handler = on_alarm;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGALRM, &sa, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::setup_once();
  setup();
  if (size == 0) return 0;
  Ref<> code;
  if (data[0] & 1) {
    code = rds_object(reinterpret_cast<const char*>(data + 1), static_cast<int64_t>(size - 1));
    if (code && !is_code(code)) code = nullptr;
  } else {
    char* text = static_cast<char*>(mem_alloc(size));
    if (!text) return 0;
    memcpy(text, data + 1, size - 1);
    text[size - 1] = '\0';
    code = compile_source_text(text, "<fuzz>", file_input);
    mem_free(text);
  }
  error_clear();
  if (code) {
    Ref<> globals = make_dict();
    Ref<> name = make_string_from_text("__fuzz__");
    if (globals && name && dict_set_text(globals, "__builtins__", safe_builtins) == 0 &&
        dict_set_text(globals, "__name__", name) == 0) {
      set_timer(200, 10);
      Ref<> r = run_code(code, globals, globals);
      set_timer(0, 0);
      if (!r && !error_current()) fatal_error("run failed without an exception");
      error_clear();
      // Queued time-limit calls left over raise at the next check: drop them.
      (void)drain_pending_calls();
      error_clear();
      dict_clear(globals);  // breaks the cycles through function globals
    }
  }
  code = nullptr;
  fuzz::finish();
  return 0;
}

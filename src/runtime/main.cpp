// Program entry.  The interpreter runs on a thread of its own whose stack is
// large enough for the deepest recursion the evaluator allows (10000 nested
// calls, also in the sanitizer build, whose frames are several times
// larger).  The native recursion guard is told where that stack ends.  The
// main thread only waits; it blocks every signal so that they reach the
// interpreter thread and interrupt its system calls.

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "core/object.h"
#include "runtime/run.h"

namespace {

#ifdef QUELM_SANITIZE
constexpr size_t STACK_SIZE = size_t(1024) << 20;  // 1 GB reserved
constexpr size_t SAFETY_MARGIN = size_t(4) << 20;
#else
constexpr size_t STACK_SIZE = size_t(512) << 20;  // 512 MB reserved
constexpr size_t SAFETY_MARGIN = size_t(1) << 20;
#endif

struct MainArgs {
  int argc;
  char** argv;
};

void* interpreter_thread(void* p) {
  auto* a = static_cast<MainArgs*>(p);
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* addr = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr)
      quelm::set_native_stack_limit(static_cast<const char*>(addr) + SAFETY_MARGIN);
    pthread_attr_destroy(&attr);
  }
  quelm::quelm_main(a->argc, a->argv);
}

}  // namespace

int main(int argc, char** argv) {
  static MainArgs args{argc, argv};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_t thread;
  // Fall back to smaller stacks where the system will not reserve the
  // full size.
  int rc = -1;
  for (size_t size = STACK_SIZE; size >= (size_t(16) << 20); size /= 2) {
    if (pthread_attr_setstacksize(&attr, size) != 0) continue;
    rc = pthread_create(&thread, &attr, interpreter_thread, &args);
    if (rc == 0) break;
  }
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No thread: run on the main stack with the default guard.
    quelm::quelm_main(argc, argv);
  }
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  pthread_join(thread, nullptr);
  return 0;
}

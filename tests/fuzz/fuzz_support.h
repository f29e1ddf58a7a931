// Shared set-up of the fuzz targets.  Each target defines the libFuzzer
// entry point LLVMFuzzerTestOneInput; the interpreter's run-time is
// initialised once, on the first input, and the native recursion guard is
// told where the calling thread's stack ends so that deep inputs raise
// RuntimeError instead of overflowing it.  Single allocations above 64 MB
// fail (MemoryError), so that huge widths and counts in an input are quick.
// After each input the error indicator is clear again.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "core/error.h"
#include "core/memory.h"
#include "core/object.h"
#include "runtime/run.h"

namespace quelm::fuzz {

inline void setup_once() {
  static bool done = false;
  if (done) return;
  done = true;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* addr = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr) {
      // Leave room for the sanitizers' larger frames and their reports.
      size_t margin = size / 4;
      if (margin > (size_t(4) << 20)) margin = size_t(4) << 20;
      set_native_stack_limit(static_cast<const char*>(addr) + margin);
    }
    pthread_attr_destroy(&attr);
  }
  mem_set_request_limit(size_t(64) << 20);
  interpreter_initialise();
}

/// Clears whatever the input left in the error indicator.
inline void finish() { error_clear(); }

}  // namespace quelm::fuzz

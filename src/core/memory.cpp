// The allocation layer: malloc with an optional failure injector.
#include "core/memory.h"

#include <cstdlib>

namespace quelm {

namespace {
int64_t fail_countdown = 0;  // 0: no injection
int64_t failures = 0;

inline bool injected_failure() {
  if (fail_countdown > 0 && --fail_countdown == 0) [[unlikely]] {
    ++failures;
    return true;
  }
  return false;
}
}  // namespace

void* mem_alloc(size_t n) {
  if (injected_failure()) return nullptr;
  return std::malloc(n ? n : 1);
}

void* mem_realloc(void* p, size_t n) {
  if (injected_failure()) return nullptr;
  return std::realloc(p, n ? n : 1);
}

void mem_free(void* p) { std::free(p); }

void mem_fail_after(int64_t n) { fail_countdown = n; }
int64_t mem_failures() { return failures; }

}  // namespace quelm

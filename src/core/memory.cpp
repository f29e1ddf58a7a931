// The allocation layer: malloc with an optional failure injector.
// fail_countdown counts down the allocations left before the next refused
// one (0: no injection); fail_run is how many refusals follow in a row.
#include "core/memory.h"

#include <cstdio>
#include <cstdlib>

namespace quelm {

namespace {
int64_t fail_countdown = 0;  // 0: no injection
int64_t fail_run = 0;        // further refusals after the first one
int64_t failures = 0;
int64_t allocations = 0;
int64_t armed_at = 0;  // number of the first refused allocation
bool report = false;   // announce each injected failure on stderr
size_t request_limit = MEM_REQUEST_LIMIT;

inline bool injected_failure() {
  ++allocations;
  if (fail_countdown > 0 && --fail_countdown == 0) [[unlikely]] {
    ++failures;
    if (fail_run > 0) {
      --fail_run;
      fail_countdown = 1;
    }
    if (report) {
      std::fprintf(stderr, "quelm: injected allocation failure %lld\n",
                   static_cast<long long>(armed_at + failures - 1));
    }
    return true;
  }
  return false;
}
}  // namespace

void* mem_alloc(size_t n) {
  if (injected_failure() || n > request_limit) return nullptr;
  return std::malloc(n ? n : 1);
}

void* mem_realloc(void* p, size_t n) {
  if (injected_failure() || n > request_limit) return nullptr;
  return std::realloc(p, n ? n : 1);
}

size_t mem_set_request_limit(size_t n) {
  size_t old = request_limit;
  request_limit = n;
  return old;
}

void mem_free(void* p) { std::free(p); }

void mem_fail_after(int64_t n) {
  fail_countdown = n;
  fail_run = 0;
}
int64_t mem_failures() { return failures; }
int64_t mem_allocations() { return allocations; }

void mem_arm_failure_from_env() {
  static bool done = false;
  if (done) return;
  done = true;
  const char* s = std::getenv("QUELM_FAIL_ALLOC");
  if (!s || !*s) return;
  char* end = nullptr;
  long long n = std::strtoll(s, &end, 10);
  if (n <= 0) return;
  long long k = 1;
  if (*end == ',') {
    k = std::strtoll(end + 1, nullptr, 10);
    if (k < 1) k = 1;
  }
  fail_countdown = n;
  fail_run = k - 1;
  armed_at = n;
  failures = 0;
  report = true;
}

}  // namespace quelm

#ifdef QUELM_SANITIZE
// In the sanitizer build an allocation the host cannot satisfy returns null
// (and so becomes MemoryError) as in the plain build, instead of ending the
// program with an allocator report.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif

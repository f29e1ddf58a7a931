// The allocation layer.  All interpreter memory goes through these calls so
// that a test build can make the Nth allocation fail and check that every
// failure surfaces as MemoryError.  They never raise; callers do.
//
// No single request may exceed the request limit (by default 2**31 - 1
// bytes, the largest block a 32-bit address space can hold): sizes are
// 32-bit throughout, and a program asking for more gets MemoryError at
// once instead of driving the host into swap or the out-of-memory killer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quelm {

[[nodiscard]] void* mem_alloc(size_t n);
[[nodiscard]] void* mem_realloc(void* p, size_t n);
void mem_free(void* p);

/// Makes the allocation `n` calls from now fail (0 turns injection off).
void mem_fail_after(int64_t n);
/// Number of allocations refused by injection since start-up.
int64_t mem_failures();
/// Number of mem_alloc/mem_realloc calls since start-up.
int64_t mem_allocations();

/// Largest single request granted by default.
constexpr size_t MEM_REQUEST_LIMIT = 0x7fffffff;
/// Sets the largest single request (bytes) and returns the previous one.
/// Fuzz drivers lower it so that huge widths and counts fail quickly.
size_t mem_set_request_limit(size_t n);

/// Test switch, called once when start-up is complete.  When the
/// environment variable QUELM_FAIL_ALLOC is "N" the Nth allocation from
/// this point on fails; "N,K" makes K allocations in a row fail from the
/// Nth on.  Each injected failure writes "quelm: injected allocation
/// failure N\n" on standard error so that stress drivers can tell whether
/// the program got that far.  Without the variable nothing changes.
void mem_arm_failure_from_env();

}  // namespace quelm

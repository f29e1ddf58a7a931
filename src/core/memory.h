// The allocation layer.  All interpreter memory goes through these calls so
// that a test build can make the Nth allocation fail and check that every
// failure surfaces as MemoryError.  They never raise; callers do.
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

}  // namespace quelm

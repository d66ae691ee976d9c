#pragma once
// Gives back to the system the memory that a burst left free in the heap. The server raises the
// allocator's trim and mmap thresholds so that large frames do not pay for shrinking and regrowing the
// heap on every message; without this, what a burst freed would stay with the process.

#include <chrono>
#include <cstddef>

namespace quarn::server::platform {

inline constexpr std::size_t kHeapTrimFreeBytes = 16 * 1024 * 1024;
inline constexpr std::chrono::seconds kHeapTrimInterval{10};

// Raises the allocator's trim and mmap thresholds: large frames and bursts of results do not pay for
// shrinking and regrowing the heap (and every thread's arena) each time.
void raise_heap_thresholds();

// Returns the heap's unused pages to the system when at least `free_bytes` of it are unused; true when
// it trimmed.
bool trim_heap_if_free(std::size_t free_bytes = kHeapTrimFreeBytes);

// Starts the thread that does so every kHeapTrimInterval for the rest of the process.
void start_heap_trimmer();

}  // namespace quarn::server::platform

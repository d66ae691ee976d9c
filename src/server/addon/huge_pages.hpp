#pragma once
// Blocks of several MiB backed by transparent huge pages. On machines where touching fresh 4 KiB pages
// is expensive, filling a new 64 MiB buffer costs more than copying the data into it; a huge page
// takes one fault for 2 MiB. Used for the large strings of addon scripts and their results.

#include <cstddef>

namespace quarn::server::addon {

inline constexpr std::size_t kHugeBlockMin = std::size_t{2} << 20;

// At least `bytes` (rounded up to whole huge pages), or nullptr.
void* huge_alloc(std::size_t bytes);
// A block of huge_alloc with the same `bytes`.
void huge_free(void* block, std::size_t bytes);
// What huge_alloc(bytes) really holds.
std::size_t huge_capacity(std::size_t bytes);

}  // namespace quarn::server::addon

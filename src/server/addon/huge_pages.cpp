#include "server/addon/huge_pages.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace quarn::server::addon {

std::size_t huge_capacity(std::size_t bytes) {
    return (bytes + kHugeBlockMin - 1) & ~(kHugeBlockMin - 1);
}

void* huge_alloc(std::size_t bytes) {
    const std::size_t size = huge_capacity(bytes);
    // Map one huge page more and cut the ends off, so that the block starts on a huge-page boundary.
    void* mapped =
        ::mmap(nullptr, size + kHugeBlockMin, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t aligned = (start + kHugeBlockMin - 1) & ~(kHugeBlockMin - 1);
    if (aligned > start) ::munmap(mapped, aligned - start);
    const std::uintptr_t tail = aligned + size;
    const std::uintptr_t end = start + size + kHugeBlockMin;
    if (end > tail) ::munmap(reinterpret_cast<void*>(tail), end - tail);
    auto* block = reinterpret_cast<void*>(aligned);
    ::madvise(block, size, MADV_HUGEPAGE);  // a hint: without it the block still works
    return block;
}

void huge_free(void* block, std::size_t bytes) {
    if (block) ::munmap(block, huge_capacity(bytes));
}

}  // namespace quarn::server::addon

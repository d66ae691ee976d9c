// Memory that a burst freed goes back to the system, with the server's allocator thresholds.

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <vector>

#include "server/platform/heap_trim.hpp"

namespace {

std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST(HeapTrim, WhatABurstFreedGoesBackOnlyWhenMuchIsFree) {
    mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    const std::size_t before = resident_bytes();
    std::unique_ptr<char[]> pin;
    {
        // 256 MiB in blocks that the heap serves, touched so that they are resident; the pin allocated
        // after them keeps the heap's top from shrinking when they are freed.
        std::vector<std::unique_ptr<char[]>> burst;
        for (int i = 0; i < 4096; ++i) {
            burst.emplace_back(new char[64 * 1024]);
            std::fill_n(burst.back().get(), 64 * 1024, 'x');
        }
        // Larger than any chunk freed before, so that it comes from the top and not from a bin.
        pin.reset(new char[1 << 20]);
        std::fill_n(pin.get(), 1 << 20, 'p');
    }
    const std::size_t kept = resident_bytes();
    ASSERT_GT(kept, before + 128 * 1024 * 1024) << "the allocator gave the burst back by itself";
    EXPECT_FALSE(quarn::server::platform::trim_heap_if_free(std::size_t{1} << 40)) << "trimmed below the threshold";
    EXPECT_GT(resident_bytes(), before + 128 * 1024 * 1024);
    EXPECT_TRUE(quarn::server::platform::trim_heap_if_free());
    EXPECT_LT(resident_bytes(), before + 32 * 1024 * 1024);
}

}  // namespace

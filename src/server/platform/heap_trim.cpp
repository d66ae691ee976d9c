#include "server/platform/heap_trim.hpp"

#include <malloc.h>

#include <system_error>
#include <thread>

#include "common/async/thread_name.hpp"

namespace quarn::server::platform {

void raise_heap_thresholds() {
    mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
}

bool trim_heap_if_free(std::size_t free_bytes) {
    const struct mallinfo2 info = ::mallinfo2();
    if (info.fordblks < free_bytes) return false;
    ::malloc_trim(0);
    return true;
}

void start_heap_trimmer() {
    try {
        std::thread([] {
            common::async::set_current_thread_name("quarn-heap-trim");
            for (;;) {
                std::this_thread::sleep_for(kHeapTrimInterval);
                trim_heap_if_free();
            }
        }).detach();
    } catch (const std::system_error&) {
        // Without the thread, freed memory is only kept longer.
    }
}

}  // namespace quarn::server::platform

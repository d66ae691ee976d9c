// The seven C exports of libquarncdhid over one process-wide Library. None throws: a failure that is
// not the device's (memory, threads) is reported like any other, with status 1.

#include <exception>

#include "cdhid/library.hpp"
#include "cdhid/quarncdhid.h"

#define QUARNCDHID_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Never destroyed: threads left waiting on a wedged device may outlive static destruction.
quarn::cdhid::Library& library() {
    static auto* lib = new quarn::cdhid::Library();
    return *lib;
}

template <class F>
std::int32_t guarded(F f) {
    try {
        return f();
    } catch (const std::exception&) {
        return 1;
    } catch (...) {
        return 1;
    }
}

}  // namespace

QUARNCDHID_EXPORT void cdhid_set_verbose(std::int32_t on) {
    library().set_verbose(on);
}

QUARNCDHID_EXPORT const char* cdhid_last_error(void) {
    return library().last_error();
}

QUARNCDHID_EXPORT std::int32_t cdhid_open(const char* udid) {
    return guarded([&] { return library().open(udid); });
}

QUARNCDHID_EXPORT std::int32_t cdhid_close(const char* udid) {
    return guarded([&] { return library().close(udid); });
}

QUARNCDHID_EXPORT std::int32_t cdhid_touch(const char* udid, std::int32_t phase, double x, double y,
                                           std::uint32_t edge, std::uint32_t target) {
    return guarded([&] { return library().touch(udid, phase, x, y, edge, target); });
}

QUARNCDHID_EXPORT std::int32_t cdhid_key(const char* udid, std::uint32_t usage_page, std::uint32_t usage,
                                         std::int32_t down) {
    return guarded([&] { return library().key(udid, usage_page, usage, down); });
}

QUARNCDHID_EXPORT std::int32_t cdhid_button_press(const char* udid, std::uint32_t usage_page,
                                                  std::uint32_t usage) {
    return guarded([&] { return library().button_press(udid, usage_page, usage); });
}

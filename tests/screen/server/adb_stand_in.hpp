#pragma once
// An adb with no device (/bin/true) for tests that list screen sources: the machine's adb would start a
// server that outlives the test. The listing refreshes the Android devices on a thread of its own, which
// may look for adb only after the test's scope has ended, so the stand-in stays until no refresh runs.

#include <mutex>

#include "common/scoped_env.hpp"
#include "common/test_deadline.hpp"
#include "screen/server/android/catalog.hpp"

namespace quarn::screen::server::testing {

class AdbStandIn {
public:
    AdbStandIn() = default;
    AdbStandIn(const AdbStandIn&) = delete;
    AdbStandIn& operator=(const AdbStandIn&) = delete;
    ~AdbStandIn() {
        auto& cache = android::catalog_cache();
        (void)::quarn::test::poll_until([&] {
            std::lock_guard lock(cache.mutex);
            return !cache.refreshing;
        });
    }

private:
    ::quarn::testing::ScopedEnv adb_{"QUARN_ADB", "/bin/true"};
};

}  // namespace quarn::screen::server::testing

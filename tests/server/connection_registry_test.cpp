// The auth-failure table (lockout) and the child-token table of ConnectionRegistry.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "server/connection/limits.hpp"
#include "server/connection/registry.hpp"

namespace conn = quarn::server::connection;
using namespace std::chrono_literals;

namespace {

// Drives the lockout rules with explicit times, so windows of minutes are checked without
// sleeping. Failures are recorded at offsets from this base and the limit is asked at other
// offsets; the base lies far enough past the clock's epoch that subtracting a window from it stays
// positive. The token test uses no times: it follows a child's handle from registration of its
// primary to release.
const auto t0 = conn::Clock::time_point{} + 100'000s;

TEST(ConnectionLockout, FifthFailureWithinTheWindowLocksForSixtySeconds) {
    conn::ConnectionRegistry registry;
    // Four failures, at 0 to 3 s, stay below the limit. The fifth, at 10 s, locks until 70 s:
    // still locked at 69.9 s, open at exactly 70 s.
    for (int i = 0; i < 4; ++i)
        registry.record_failure_at("192.0.2.1", t0 + i * 1s);
    EXPECT_FALSE(registry.is_auth_limited_at("192.0.2.1", t0 + 4s));
    registry.record_failure_at("192.0.2.1", t0 + 10s);
    EXPECT_TRUE(registry.is_auth_limited_at("192.0.2.1", t0 + 10s + 59'900ms));
    EXPECT_FALSE(registry.is_auth_limited_at("192.0.2.1", t0 + 10s + 60s));
    // The failures stay in the window: one more locks again at once.
    registry.record_failure_at("192.0.2.1", t0 + 80s);
    // All six failures lie within 300 s, so the one at 80 s does not start a fresh count of five.
    EXPECT_TRUE(registry.is_auth_limited_at("192.0.2.1", t0 + 81s));
}

TEST(ConnectionLockout, FailuresSpreadBeyondTheWindowDoNotLock) {
    conn::ConnectionRegistry registry;
    registry.record_failure_at("192.0.2.1", t0);
    // Five failures in all, but when the last four arrive the first is at least 300.001 s old, so
    // only four count.
    for (int i = 1; i <= 4; ++i)
        registry.record_failure_at("192.0.2.1", t0 + 300s + i * 1ms);
    EXPECT_FALSE(registry.is_auth_limited_at("192.0.2.1", t0 + 301s));
    // A failure exactly at the window's edge still counts.
    conn::ConnectionRegistry edge;
    edge.record_failure_at("192.0.2.2", t0);
    for (int i = 0; i < 4; ++i)
        edge.record_failure_at("192.0.2.2", t0 + 300s);
    EXPECT_TRUE(edge.is_auth_limited_at("192.0.2.2", t0 + 300s));
}

TEST(ConnectionLockout, SuccessForgetsFailuresAndAddressesCountApart) {
    conn::ConnectionRegistry registry;
    // Three and three make six failures within 13 s, which would lock if clear_failures had not
    // dropped the first three.
    for (int i = 0; i < 3; ++i)
        registry.record_failure_at("127.0.0.1", t0 + i * 1s);
    registry.clear_failures("127.0.0.1");
    for (int i = 0; i < 3; ++i)
        registry.record_failure_at("127.0.0.1", t0 + 10s + i * 1s);
    EXPECT_FALSE(registry.is_auth_limited_at("127.0.0.1", t0 + 20s));

    for (int i = 0; i < 5; ++i)
        registry.record_failure_at("::ffff:127.0.0.2", t0 + i * 1s);
    EXPECT_TRUE(registry.is_auth_limited_at("::ffff:127.0.0.2", t0 + 6s));
    EXPECT_FALSE(registry.is_auth_limited_at("127.0.0.2", t0 + 6s));
}

TEST(ConnectionLockout, FullTableDropsTheOldestRecord) {
    conn::ConnectionRegistry registry;
    for (std::size_t i = 0; i < conn::kFailureTableCapacity; ++i)
        registry.record_failure_at("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256),
                                   t0 + std::chrono::milliseconds(i));
    ASSERT_EQ(registry.failure_record_count(), conn::kFailureTableCapacity);
    registry.record_failure_at("198.51.100.1", t0 + 10s);
    EXPECT_EQ(registry.failure_record_count(), conn::kFailureTableCapacity);
    EXPECT_FALSE(registry.has_failure_record("10.0.0.0"));
    EXPECT_TRUE(registry.has_failure_record("10.0.0.1"));
    EXPECT_TRUE(registry.has_failure_record("198.51.100.1"));

    // Stale records go first: after the window, a trim empties the table but for the new address.
    registry.record_failure_at("198.51.100.2", t0 + 700s);
    // The youngest earlier record is from 10 s, 690 s before this failure and well outside the
    // window.
    EXPECT_EQ(registry.failure_record_count(), 1u);
}

TEST(ConnectionRegistryTokens, ReleasingAPrimaryEndsItsChildrenAndItsToken) {
    conn::ConnectionRegistry registry;
    EXPECT_FALSE(registry.validate_child("token"));
    registry.register_primary("token", "127.0.0.1");
    auto child = registry.validate_child("token");
    ASSERT_TRUE(child);
    EXPECT_TRUE(*child->borrow());
    registry.release_primary("token");
    // The handle taken before the release stays usable and carries the news: its value goes from
    // true to false.
    EXPECT_TRUE(child->has_changed());
    EXPECT_FALSE(*child->borrow());
    EXPECT_FALSE(registry.validate_child("token"));
    EXPECT_EQ(conn::token_log_id("0123456789abcdef"), "01234567");
}

}  // namespace

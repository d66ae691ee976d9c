/*
 * Checks the channel that carries messages to the UI loop along with the wake-up that makes the
 * loop look at it. A send queues the message and calls the wake function, which signals a WakeFd;
 * the loop waits on that and then empties the receiver. The hook behind awake() is shared by the
 * whole process, so the test that installs it also removes it.
 */
#include "ui/app.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace quarn::ui {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<WakeFd> wake_fd() {
    auto fd = WakeFd::create();
    EXPECT_TRUE(fd.has_value());
    return *fd;
}

TEST(UiChannel, SendFromAWorkerWakesTheWaitingLoop) {
    auto fd = wake_fd();
    auto [tx, rx] = make_channel<std::string>(make_wake_function(fd));
    // Nothing is pending yet, so the wait below can only be ended by the send.
    EXPECT_FALSE(fd->drain());
    std::thread worker([tx = tx.clone()] { EXPECT_TRUE(tx.send("hello").has_value()); });
    // Woken by the send, long before this generous timeout.
    EXPECT_TRUE(fd->wait(30s));
    worker.join();
    EXPECT_EQ(rx.try_recv(), "hello");
    EXPECT_EQ(rx.try_recv(), std::nullopt);
    EXPECT_FALSE(fd->drain());  // wait() already drained the wake-up
}

TEST(UiChannel, SendAfterTheReceiverIsGoneReturnsTheMessage) {
    int wakes = 0;
    auto wake = std::make_shared<const WakeFunction>([&] { ++wakes; });
    auto [tx, rx] = make_channel<std::unique_ptr<int>>(wake);
    EXPECT_TRUE(tx.send(std::make_unique<int>(1)).has_value());
    EXPECT_EQ(wakes, 1);
    { auto gone = std::move(rx); }
    auto r = tx.send(std::make_unique<int>(7));
    ASSERT_FALSE(r.has_value());
    // The refused message comes back in the error, so a move-only value is not lost.
    EXPECT_EQ(*r.error(), 7);
    EXPECT_EQ(wakes, 1);
}

TEST(UiChannel, ConcurrentClonesDeliverEverythingOnceInOrder) {
    auto fd = wake_fd();
    auto [tx, rx] = make_channel<std::pair<int, int>>(make_wake_function(fd));
    constexpr int kPerSender = 5000;
    std::vector<std::thread> threads;
    for (int s = 0; s < 2; ++s) {
        threads.emplace_back([s, tx = tx.clone()] {
            for (int i = 0; i < kPerSender; ++i)
                ASSERT_TRUE(tx.send({s, i}).has_value());
        });
    }
    for (auto& t : threads)
        t.join();
    int next[2] = {0, 0};
    // Order is promised per sender only; the two streams may mix freely.
    for (const auto& [s, i] : rx.drain()) {
        EXPECT_EQ(i, next[s]) << "sender " << s;
        next[s] = i + 1;
    }
    EXPECT_EQ(next[0], kPerSender);
    EXPECT_EQ(next[1], kPerSender);
    // The wake-ups of 10000 sends are cleared by one drain.
    EXPECT_TRUE(fd->drain());
}

TEST(UiChannel, ReceiverSeesDisconnectAfterTheLastSender) {
    // A channel without a wake function is allowed.
    auto [tx, rx] = make_channel<int>(nullptr);
    auto clone = tx.clone();
    ASSERT_TRUE(clone.send(1).has_value());
    { auto gone = std::move(tx); }
    EXPECT_FALSE(rx.is_disconnected());
    { auto gone = std::move(clone); }
    EXPECT_FALSE(rx.is_disconnected());  // a message is still queued
    EXPECT_EQ(rx.try_recv(), 1);
    EXPECT_TRUE(rx.is_disconnected());
}

TEST(UiChannel, AwakeUsesTheInstalledHook) {
    awake();  // no hook: nothing happens
    auto fd = wake_fd();
    set_wake_hook(make_wake_function(fd));
    std::thread([] { awake(); }).join();
    // No waiting time is needed, as join() has already put the call before this.
    EXPECT_TRUE(fd->wait(0ms));
    set_wake_hook(nullptr);
    awake();
    EXPECT_FALSE(fd->drain());
}

}  // namespace
}  // namespace quarn::ui

// The passthrough pipeline against a real media transport on the loopback: a source that gives up is
// reported once, after its last units were relayed, and the thread still waits for its stop flag.

#include "screen/server/passthrough/passthrough.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <thread>

#include "screen/transport/server/handshake.hpp"

namespace quarn::screen::server {
namespace {

using namespace std::chrono_literals;
namespace sv = common::server;

// Hands out its units, then says it gave up.
class GivingUpSource final : public passthrough::EncodedFrameSource {
public:
    explicit GivingUpSource(std::size_t units) {
        for (std::size_t i = 0; i < units; ++i)
            units_.push_back({{0, 0, 0, 1, 0x65, static_cast<std::uint8_t>(i)}, std::nullopt, true});
    }
    passthrough::EncodedStreamParams params() override { return {{0, 0, 0, 1, 0x67}, 240, 400, 8000000}; }
    std::optional<encoder::EncodedFrame> next_access_unit(std::chrono::milliseconds timeout) override {
        std::lock_guard lock(mutex_);
        ++turns_;
        if (units_.empty()) {
            std::this_thread::sleep_for(std::min(timeout, 5ms));
            return std::nullopt;
        }
        auto unit = std::move(units_.front());
        units_.pop_front();
        ++taken_;
        return unit;
    }
    std::string name() override { return "giving up"; }
    bool request_keyframe() override { return true; }
    std::vector<std::string> take_clipboard_texts() override { return {}; }
    std::optional<std::string> given_up() override {
        std::lock_guard lock(mutex_);
        asked_with_units_left_ = asked_with_units_left_ || !units_.empty();
        return "android:dev1: screenrecord failed 5 times in a row, stream abandoned";
    }

    std::size_t taken() {
        std::lock_guard lock(mutex_);
        return taken_;
    }
    std::size_t turns() {
        std::lock_guard lock(mutex_);
        return turns_;
    }
    bool asked_with_units_left() {
        std::lock_guard lock(mutex_);
        return asked_with_units_left_;
    }

private:
    std::mutex mutex_;
    std::deque<encoder::EncodedFrame> units_;
    std::size_t taken_ = 0;
    std::size_t turns_ = 0;
    bool asked_with_units_left_ = false;
};

TEST(Passthrough, ASourceThatGaveUpIsReportedOnceAfterItsLastUnits) {
    sv::ServerConfig config;
    config.bind = {*common::token::IpAddress::parse("127.0.0.1"), 0};
    config.dual_stack = false;
    config.authorizer = std::make_shared<sv::Hs1Authorizer>(
        sv::authorizer_for(std::make_shared<common::token::TokenAuthorizer>()));
    auto transport = sv::MediaServer::start(std::move(config));
    ASSERT_TRUE(transport) << transport.error().message();

    auto source = std::make_unique<GivingUpSource>(3);
    auto* watched = source.get();
    passthrough::Shared shared;
    shared.stream = 4;
    shared.stats = false;
    auto stop = shared.stop;
    auto ended = std::make_shared<capture::EndedChannel>();
    std::thread thread([&, source = std::move(source), shared]() mutable {
        passthrough::run(std::move(source), **transport, std::move(shared),
                         std::make_shared<StreamingEventChannel>(), ended);
    });

    std::vector<std::pair<std::uint16_t, std::string>> items;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (items.empty() && std::chrono::steady_clock::now() < deadline) {
        items = ended->drain();
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].first, 4);
    EXPECT_EQ(items[0].second,
              "stream 4 ended: android:dev1: screenrecord failed 5 times in a row, stream abandoned");
    EXPECT_EQ(watched->taken(), 3u);
    EXPECT_FALSE(watched->asked_with_units_left());
    // Further turns report nothing more; the stop flag still ends the thread.
    const auto seen = watched->turns();
    while (watched->turns() < seen + 10 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_GE(watched->turns(), seen + 10);
    EXPECT_TRUE(ended->drain().empty());
    stop->store(true);
    thread.join();
}

}  // namespace
}  // namespace quarn::screen::server

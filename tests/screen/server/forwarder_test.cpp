/*
 * Runs the event forwarder from a scripted backend to a socket and reads back what a control
 * client would see. A due event is taken by event_forwarder, which either queues a frame on the
 * registered connection or adds to the statistics window, and a separate writer thread sends the
 * queue. The backend's script is filled before the forwarder starts, and shutdown goes from the
 * forwarder to the connection to the writer. The second test checks the bounded channel for
 * streaming events by itself.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <thread>

#include "screen/server/ctl/server.hpp"

namespace quarn::screen::server::ctl {
namespace {

namespace sc = screen_ctl;
using namespace std::chrono_literals;

// Hands out scripted events, each once its time has come.
class ScriptedBackend final : public CtlBackend {
public:
    std::mutex mutex;
    // Entries must be in order of time, since only the front one is examined: an early event
    // behind a later one would wait for it.
    std::deque<std::pair<std::chrono::steady_clock::time_point, StreamingEvent>> script;

    std::uint16_t udp_port() override { return 1; }
    // One fixed viewer, which has to turn up in the client list of the statistics.
    std::vector<Endpoint> clients() override {
        return {Endpoint{*common::token::IpAddress::parse("127.0.0.1"), 5000}};
    }
    std::vector<Endpoint> stream_clients(std::uint16_t) override { return {}; }
    std::vector<std::pair<std::uint16_t, std::string>> active_streams() override { return {}; }
    std::vector<SourceEntry> source_catalog() override { return {}; }
    WarmupAck warmup_input(std::chrono::milliseconds) override { return {}; }
    NextEvent next_event(std::chrono::milliseconds timeout) override {
        {
            // The lock ends with this block, before the sleep, so the script is not held while
            // nothing is due.
            std::lock_guard lock(mutex);
            if (!script.empty() && script.front().first <= std::chrono::steady_clock::now()) {
                auto e = std::move(script.front().second);
                script.pop_front();
                return e;
            }
        }
        // Sleeps 20 ms at most even if the caller allows more, so an event that falls due is
        // noticed soon and the forwarder gets to look at its stopping flag.
        std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(timeout, 20ms));
        return EventTimeout{};
    }
};

// Drops and network reports wait in the window until an encoder reports; the first statistics event
// then covers them all. Viewers and stream changes go out as they happen.
TEST(EventForwarder, StatisticsWaitForTheEncoder) {
    auto backend = std::make_shared<ScriptedBackend>();
    CtlState state;
    state.backend = backend;
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    auto connection = std::make_shared<Connection>(fds[0]);
    state.connections.push_back(connection);
    // Broadcasts merely queue frames; without this loop the reads below would wait for ever.
    std::thread writer([&] { connection->write_loop(); });

    const auto t0 = std::chrono::steady_clock::now();
    using namespace streaming_event;
    const Endpoint peer{*common::token::IpAddress::parse("127.0.0.1"), 5000};
    // Five events are due at once and the encoder's report 5.5 s later. The drop and the network
    // report sit between the two events that are forwarded directly, so a frame sent for either
    // would break the expected order.
    backend->script = {
        {t0, ClientConnected{peer, "laptop"}},
        {t0, FrameDropReport{0, 1, 0}},
        {t0, NetworkReport{0, 4ms, {}, {}, 0}},
        {t0, StreamStarted{3, "main"}},
        {t0, EncoderReady{3, "libx264"}},
        {t0 + 5500ms, EncoderStats{{std::nullopt, 1, 1500, 3000, 2, 64, 64, 1, 0}}},
    };
    std::thread forwarder([&] { event_forwarder(state); });

    sc::FdStream in(fds[1]);
    auto next_event = [&] {
        auto frame = sc::read_frame(in);
        EXPECT_TRUE(frame && *frame);
        return std::get<sc::Event>(**frame);
    };
    EXPECT_EQ(next_event(), sc::Event(sc::event::ClientConnected{"127.0.0.1:5000", "laptop"}));
    EXPECT_EQ(next_event(), sc::Event(sc::event::StreamStarted{3, "main"}));
    // The third frame is already the statistics. EncoderReady produced none and only filled
    // encoder_names.
    const auto stats = std::get<sc::Stats>(next_event());
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 5500ms);
    // One frame gave two access units. 1500 us of pickup over one frame stays 1500, 3000 us of
    // encoding become 3.0 ms, and the single network report supplies one delivery and 4.0 ms.
    EXPECT_EQ(stats.frames, 1u);
    EXPECT_EQ(stats.access_units, 2u);
    EXPECT_EQ(stats.avg_pickup_us, 1500u);
    EXPECT_DOUBLE_EQ(stats.avg_encode_ms, 3.0);
    EXPECT_EQ(stats.delivered, 1u);
    EXPECT_EQ(stats.dropped, 1u);
    EXPECT_DOUBLE_EQ(stats.avg_net_ms, 4.0);
    EXPECT_EQ(stats.clients, std::vector<std::string>{"127.0.0.1:5000"});
    {
        // The forwarder is still running and writes this map, so reading it needs the lock.
        std::lock_guard lock(state.encoder_names_mutex);
        EXPECT_EQ(state.encoder_names.at(3), "libx264");
    }

    // The order matters: once the forwarder is joined nothing more is queued, closing the
    // connection then ends write_loop, and only after that can the writer be joined without
    // hanging.
    state.stopping.store(true);
    forwarder.join();
    connection->close();
    writer.join();
    ::close(fds[1]);
}

// Nobody receiving: the channel keeps its bound and counts what it turns away.
TEST(StreamingEventChannel, AStalledReceiverCostsEventsNotMemory) {
    StreamingEventChannel channel;
    std::size_t accepted = 0;
    // A full channel returns false at once and does not block the sender, so this loop ends
    // although nobody receives.
    for (std::size_t i = 0; i < StreamingEventChannel::kBound + 100; ++i)
        accepted += channel.send(streaming_event::CaptureStats{i}) ? 1 : 0;
    EXPECT_EQ(accepted, StreamingEventChannel::kBound);
    EXPECT_EQ(channel.dropped(), 100u);
    // A wait of 0 ms suffices because the events accepted earlier are kept. It also frees one
    // place, so the refusal after close() is due to the closing and not to a full channel.
    EXPECT_TRUE(std::holds_alternative<StreamingEvent>(channel.receive(0ms)));
    channel.close();
    EXPECT_FALSE(channel.send(streaming_event::CaptureStats{1}));
}

}  // namespace
}  // namespace quarn::screen::server::ctl

// The model's remote-screen handling as message sequences: the server's screen and device answers
// through the server-message handler, the stream threads' UI messages, reconnect back-off on a
// recorded timer, and the frame pump's hand-off into a stream's slots.

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/app_state/state/screen_stream/screen_stream.hpp"
#include "app/support/model.hpp"

namespace quarn::app::test {
namespace {

namespace protocol = core::protocol;
namespace ss = app_state::screen;
namespace me = app_state::model_event;
namespace um = app_state::ui_message;
namespace sclient = quarn::screen::client;
using namespace std::chrono_literals;

// Width and height stay unset; these tests tell sources apart by spec and kind.
core::ScreenSourceInfo source(std::string spec,
                              core::ScreenSourceKind kind = core::ScreenSourceKind::Screen) {
    core::ScreenSourceInfo s;
    s.spec = std::move(spec);
    s.kind = kind;
    return s;
}

// A connected model whose timers and stream threads are recorded, not run.
struct ScreenModel : ShownSession {
    // Delays and actions are kept in the order they were asked for. No time passes in these tests:
    // a timer fires when a test calls its action.
    std::vector<std::pair<std::chrono::seconds, std::function<void()>>> timers;
    std::vector<ss::StreamThreadArgs> threads;
    std::vector<std::string> clipboard;

    ScreenModel() {
        state.screen_timer = [this](std::chrono::seconds d, std::function<void()> a) {
            timers.emplace_back(d, std::move(a));
        };
        // Reporting success makes the model go on as if the thread were running. No stream appears
        // in the shared map, though, until a test calls register_stream().
        state.spawn_screen_stream_thread = [this](ss::StreamThreadArgs a) -> expected<void, std::string> {
            threads.push_back(std::move(a));
            return {};
        };
        state.set_clipboard_text = [this](const std::string& t) -> expected<void, std::string> {
            clipboard.push_back(t);
            return {};
        };
        // Tests start without a configured server; one that needs a server's host adds its own.
        state.servers = {};
    }
    std::vector<std::chrono::seconds> delays() const {
        std::vector<std::chrono::seconds> out;
        for (auto& [d, _] : timers)
            out.push_back(d);
        return out;
    }
    // Plays the server's answer to a start request and returns the UI events it caused. By default
    // it is a success with a direct endpoint.
    app_state::UiEvents ready(std::string src, std::optional<std::string> error = std::nullopt,
                              core::StreamEndpoint endpoint = core::StreamEndpointDirect{"10.0.0.5", 4000}) {
        protocol::ScreenStreamReady m;
        m.source = std::move(src);
        m.endpoint = std::move(endpoint);
        // 32 hex digits make a well-formed token, so a test that wants a token failure has to
        // replace it.
        m.token = std::string(32, 'a');
        m.error = std::move(error);
        return message(Message(m));
    }
    // Lists the sources of the start requests sent to the server, in order and with repeats, so a
    // retry shows up as a second entry.
    std::vector<std::string> started() const {
        std::vector<std::string> out;
        for (auto& m : client->sent_of<protocol::StartScreenStream>())
            out.push_back(m.source);
        return out;
    }
    // A registered stream in the shared map, as its thread would leave it.
    ss::SharedStream register_stream(const std::string& src) {
        // The stream gets its own stop flag, separate from the one in a recorded thread's
        // arguments. Registering the same source again replaces the earlier entry.
        auto s = std::make_shared<ss::ScreenStream>();
        s->source = src;
        s->stop = std::make_shared<std::atomic<bool>>(false);
        std::lock_guard lock(state.screen_streams->mutex);
        state.screen_streams->map[src] = s;
        return s;
    }
};

template <class T>
std::size_t count_of(const app_state::UiEvents& events) {
    return std::count_if(events.begin(), events.end(), [](const auto& e) { return app_state::holds<T>(e); });
}

TEST(ScreenModel, CatalogueIsKeptPerServerAndAnnounced) {
    ScreenModel m;
    protocol::ScreenSourcesResult r;
    r.sources = {source("display:1"), source("window:7", core::ScreenSourceKind::Window)};
    auto events = m.message(Message(r));
    EXPECT_EQ(count_of<me::ScreenCatalogueChanged>(events), 1u);
    EXPECT_EQ(m.state.screen_sources.size(), 2u);
    // The result carries no server id, so its catalogue is filed under the empty key.
    EXPECT_EQ(m.state.screen_sources_by_server.at(std::nullopt).size(), 2u);

    protocol::ScreenSourcesResult failed;
    failed.error = "screen server not running";
    events = m.message(Message(failed));
    // The single event is the status message, so a failed listing announces no catalogue change.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<app_state::StatusMessage>(events[0].what).text,
              "Screen sources: screen server not running");
    EXPECT_EQ(m.state.screen_sources.size(), 2u) << "an error changes nothing else";
}

// An error saying the source is gone, in any letter case or as the short form, ends the wish for
// the stream and asks for a fresh catalogue. Any other error, such as the timeout here, keeps the
// source wanted and schedules a retry after 1 s.
TEST(ScreenModel, ReadyErrorsAbandonOrReconnect) {
    struct Case {
        const char* error;
        bool abandoned;
    };
    for (const Case c :
         {Case{"Capture source not found (display 2)", true}, Case{"CAPTURE SOURCE NOT FOUND", true},
          Case{"nosource", true}, Case{"timeout", false}}) {
        // Each case gets a fresh model, so retries and sent messages don't add up across cases.
        ScreenModel m;
        m.state.start_screen_stream("display:2", std::nullopt);
        auto events = m.ready("display:2", c.error);
        EXPECT_EQ(count_of<me::ScreenSourceAbandoned>(events), c.abandoned ? 1u : 0u) << c.error;
        EXPECT_EQ(m.state.wanted_screen_streams.contains("display:2"), !c.abandoned) << c.error;
        EXPECT_EQ(m.client->sent_of<protocol::ListScreenSources>().size(), c.abandoned ? 1u : 0u) << c.error;
        EXPECT_EQ(m.delays(),
                  c.abandoned ? std::vector<std::chrono::seconds>{} : std::vector<std::chrono::seconds>{1s});
        ASSERT_EQ(count_of<app_state::StatusMessage>(events), 1u);
        EXPECT_EQ(std::get<app_state::StatusMessage>(events.back().what).text,
                  std::string("Screen stream display:2: ") + c.error);
        // An answer with an error must not start a stream thread, even though its endpoint and
        // token are usable.
        EXPECT_TRUE(m.threads.empty());
    }
}

// A second answer for the same source replaces the running thread. The old one is only told to
// stop and may finish later, so its cleanup must not touch what now belongs to the new one.
TEST(ScreenModel, ReadyStartsOneThreadPerSourceAndTheNewerWins) {
    ScreenModel m;
    m.state.servers = {ClientManagedServer{}};
    // The brackets around an IPv6 address belong to the URL and have to be gone from the host
    // handed to the thread.
    m.state.servers[0].host = "wss://[::1]:8443/ws";
    m.state.server_index = 0;
    m.state.start_screen_stream("display:1", std::nullopt);
    EXPECT_TRUE(m.ready("display:1", std::nullopt, core::StreamEndpointRelay{"", 36501, "p1"}).empty());
    ASSERT_EQ(m.threads.size(), 1u);
    EXPECT_EQ(m.threads[0].host, "::1") << "an empty relay host is the current server's";
    EXPECT_EQ(m.threads[0].port, 36501);
    // This answer uses the default direct endpoint, so the second thread gets the host from the
    // message and not the server's.
    m.ready("display:1");
    ASSERT_EQ(m.threads.size(), 2u);
    EXPECT_EQ(m.threads[1].host, "10.0.0.5");
    EXPECT_TRUE(m.threads[0].stop->load()) << "the first thread is told to stop";
    EXPECT_FALSE(m.threads[1].stop->load());
    // Each successful answer also asks for the catalogue again, hence two requests for two
    // answers.
    EXPECT_EQ(m.client->sent_of<protocol::ListScreenSources>().size(), 2u);

    // The first thread ends (its token does not parse): the second's entry stays.
    ss::StreamThreadArgs first = m.threads[0];
    first.token = "not a token";
    std::vector<AppMessage> posted;
    first.post = [&](AppMessage msg) { posted.push_back(std::move(msg)); };
    // Runs on the test's own thread and returns by itself, because the bad token ends it before
    // any connection.
    ss::run_stream_thread(first);
    {
        std::lock_guard lock(m.state.screen_stream_stop_flags->mutex);
        ASSERT_TRUE(m.state.screen_stream_stop_flags->map.contains("display:1"));
        // Comparing the flag pointers shows whose entry it is; the source name is the same for
        // both threads.
        EXPECT_EQ(m.state.screen_stream_stop_flags->map.at("display:1"), m.threads[1].stop);
    }
    // The close is posted before the status text that explains it.
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<um::ScreenStreamClosed>(std::get<AppMessage::Ui>(posted[0]).message));
    const auto& status = std::get<um::ShowStatus>(std::get<AppMessage::Ui>(posted[1]).message).message;
    EXPECT_EQ(status.text, "Screen stream display:1: invalid stream token \"not a token\"");
}

// The delay doubles from 1 s up to a cap of 8 s. Six deaths each schedule a retry, and the seventh
// schedules none.
TEST(ScreenModel, SevenDeathsBackOffThenGiveUp) {
    ScreenModel m;
    m.state.start_screen_stream("display:1", std::nullopt);
    for (int i = 0; i < 7; ++i)
        m.state.handle_ui_message(um::ScreenStreamClosed{"display:1"});
    EXPECT_EQ(m.delays(), (std::vector<std::chrono::seconds>{1s, 2s, 4s, 8s, 8s, 8s}));
    EXPECT_TRUE(m.state.wanted_screen_streams.contains("display:1")) << "still wanted, not retried";

    // A due retry starts the stream again while it is wanted and not running.
    m.timers[0].second();
    auto retry = m.channel.second.drain();
    ASSERT_EQ(retry.size(), 1u);
    m.state.handle_app_message(std::move(retry[0]));
    // One request comes from the original start and one from the retry.
    EXPECT_EQ(m.started().size(), 2u);

    // Coming up once resets the count: the next death waits 1 s again.
    m.timers.clear();
    // A close that arrives while a stream is registered shows it had come up, so the attempt count
    // is cleared. Once the stream is removed, the next close counts from the beginning, and the
    // two closes together leave a single 1 s timer.
    auto s = m.register_stream("display:1");
    m.state.handle_ui_message(um::ScreenStreamClosed{"display:1"});
    EXPECT_FALSE(m.state.screen_reconnect_attempts.contains("display:1"));
    m.state.remove_screen_stream("display:1");
    EXPECT_TRUE(s->stop->load());
    m.state.handle_ui_message(um::ScreenStreamClosed{"display:1"});
    EXPECT_EQ(m.delays(), (std::vector<std::chrono::seconds>{1s}));
}

// The status decides the outcome: 5 keeps the key and marks the source as refused, 1 and 4 abandon
// it, and 2 is retried. Status 2 turns into an abandonment for display:2, because a display absent
// from the catalogue can't come back by retrying. window:5 is absent too but is retried, so that
// rule doesn't extend to windows.
TEST(ScreenModel, SubscribeFailuresAndVanishedDisplays) {
    ScreenModel m;
    protocol::ScreenSourcesResult r;
    r.sources = {source("display:1")};
    m.message(Message(r));
    struct Case {
        const char* source;
        std::uint8_t status;
        bool refused, abandoned, reconnect;
    };
    for (const Case c : {Case{"display:1", 5, true, false, false}, Case{"window:3", 1, false, true, false},
                         Case{"window:4", 4, false, true, false}, Case{"window:5", 2, false, false, true},
                         Case{"display:2", 2, false, true, false}}) {  // display 2 left the catalogue
        // The model is shared by all cases, so timers are cleared to count only those of the
        // current one.
        m.timers.clear();
        m.state.start_screen_stream(c.source, std::nullopt);
        auto events = m.state.handle_ui_message(um::ScreenStreamSubscribeFailed{c.source, c.status});
        // Of the three outcomes only a refusal leaves the key in place.
        EXPECT_EQ(m.state.screen_stream_keys.contains(c.source), c.refused) << c.source;
        EXPECT_EQ(count_of<me::ScreenSourceAbandoned>(events), c.abandoned ? 1u : 0u) << c.source;
        EXPECT_EQ(m.timers.size(), c.reconnect ? 1u : 0u) << c.source;
        // An abandonment announces one more stream change than the other outcomes.
        EXPECT_EQ(count_of<me::ScreenStreamChanged>(events), c.abandoned ? 2u : 1u) << c.source;
    }
    m.state.start_screen_stream("display:1", std::nullopt);
    EXPECT_FALSE(m.state.screen_stream_keys.contains("display:1")) << "asking again clears the refusal";

    // A dead display absent from a non-empty catalogue is abandoned; with an empty one it is retried.
    m.timers.clear();
    // The catalogue still lists only display:1 here, so display:9 counts as vanished.
    m.state.start_screen_stream("display:9", std::nullopt);
    EXPECT_EQ(
        count_of<me::ScreenSourceAbandoned>(m.state.handle_ui_message(um::ScreenStreamClosed{"display:9"})),
        1u);
    // An empty catalogue says nothing about which displays exist, so absence from it is no reason
    // to give up.
    r.sources.clear();
    m.message(Message(r));
    m.state.start_screen_stream("display:9", std::nullopt);
    m.state.handle_ui_message(um::ScreenStreamClosed{"display:9"});
    EXPECT_EQ(m.timers.size(), 1u);
}

// When the server reports a stream dead, the last picture of a display stays visible, while that
// of a simulator is dropped. The flag for the last GPU frame has to follow the same choice.
TEST(ScreenModel, NotifyKeepsTheLastFrameExceptForSimulators) {
    ScreenModel m;
    for (std::string src : {"sim:ABC", "display:1"}) {
        auto s = m.register_stream(src);
        *s->frame = ss::LatestFrame{std::make_shared<std::vector<std::uint8_t>>(16, 7), 2, 2, {}};
        protocol::ScreenStreamNotify n;
        n.source = src;
        n.event = core::ScreenStreamDied{"encoder stalled"};
        auto events = m.message(Message(n));
        EXPECT_TRUE(s->stop->load());
        EXPECT_FALSE(m.state.screen_stream_active(src));
        ASSERT_EQ(count_of<app_state::StatusMessage>(events), 1u);
        EXPECT_EQ(std::get<app_state::StatusMessage>(events.back().what).level,
                  app_state::StatusLevel::Warning);
        EXPECT_EQ(std::get<app_state::StatusMessage>(events.back().what).text,
                  "Screen stream " + src + ": encoder stalled");
        // The frame is looked up after the stream has left the active map, so a kept picture must
        // still be found without a running stream.
        const bool kept = m.state.screen_frame_latest(src).has_value();
        EXPECT_EQ(kept, src == "display:1") << src;
        EXPECT_EQ(s->keep_last_gpu_frame->load(), src == "display:1") << src;
    }
    // A kept frame stays until it is discarded explicitly.
    m.state.discard_screen_frame("display:1");
    EXPECT_FALSE(m.state.screen_frame_latest("display:1"));
}

TEST(ScreenModel, DumpFrameStartsTheFirstScreenOnce) {
    ::setenv("QUARN_DUMP_FRAME", "3", 1);
    // The flag is static and outlives any one model, so it must be cleared or an earlier autostart
    // in the same process would suppress this one.
    app_state::AppState::screen_dump_autostart_done()->store(false);
    ScreenModel m;
    protocol::ScreenSourcesResult r;
    r.server_id = "srv";
    r.sources = {source("window:1", core::ScreenSourceKind::Window), source("display:1"),
                 source("display:2")};
    m.message(Message(r));
    // The same catalogue again must not start a second stream.
    m.message(Message(r));
    ::unsetenv("QUARN_DUMP_FRAME");
    // The window comes first in the list but is passed over; the first source of kind Screen is
    // taken.
    EXPECT_EQ(m.started(), std::vector<std::string>{"display:1"});
    EXPECT_EQ(m.client->sent_of<protocol::StartScreenStream>().at(0).server_id, "srv");
}

TEST(ScreenModel, DeviceResults) {
    ScreenModel m;
    protocol::CopySimulatorClipboardResult empty;
    empty.spec = "sim:A";
    // An empty result leaves the local clipboard as it was and only tells the user.
    auto events = m.message(Message(empty));
    EXPECT_TRUE(m.clipboard.empty());
    EXPECT_EQ(std::get<app_state::StatusMessage>(events.at(0).what).text, "Simulator clipboard is empty");
    protocol::CopySimulatorClipboardResult text = empty;
    text.text = "hello";
    m.message(Message(text));
    EXPECT_EQ(m.clipboard, std::vector<std::string>{"hello"});

    protocol::BootAndroidEmulatorResult boot;
    boot.avd = "Pixel_7";
    m.message(Message(boot));
    EXPECT_EQ(m.client->sent_of<protocol::ListScreenSources>().size(), 1u);
    // A booting emulator takes a while to appear, so the catalogue is asked for at once and again
    // after 2, 6 and 20 s.
    EXPECT_EQ(m.delays(), (std::vector<std::chrono::seconds>{2s, 6s, 20s}));
    for (auto& [_, action] : m.timers)
        action();
    // One immediate request and three from the timers make four.
    EXPECT_EQ(m.client->sent_of<protocol::ListScreenSources>().size(), 4u);

    protocol::AndroidEmulatorBooted booted;
    booted.avd = "Pixel_7";
    booted.serial = "emulator-5554";
    events = m.message(Message(booted));
    // The source name is the serial behind an "android:" prefix, and its stream starts without the
    // user asking.
    EXPECT_EQ(m.started(), std::vector<std::string>{"android:emulator-5554"});
    EXPECT_EQ(m.state.android_booted_source, "android:emulator-5554");
    EXPECT_EQ(count_of<me::ScreenCatalogueChanged>(events), 1u);

    protocol::AndroidEmulatorShutdown down;
    down.serial = "emulator-5554";
    m.message(Message(down));
    // The shutdown ends the stream on the server and also drops the wish for it, so nothing tries
    // to reconnect to an emulator that is gone.
    EXPECT_EQ(m.client->sent_of<protocol::StopScreenStream>().at(0).source, "android:emulator-5554");
    EXPECT_FALSE(m.state.wanted_screen_streams.contains("android:emulator-5554"));

    protocol::BootSimulatorResult sim;
    sim.spec = "sim:X";
    sim.error = "on this platform no simulator is available";
    events = m.message(Message(sim));
    EXPECT_EQ(std::get<app_state::StatusMessage>(events.back().what).text,
              "Boot simulator sim:X: on this platform no simulator is available");
    // The one start is still the emulator's; the failed simulator boot added none.
    EXPECT_EQ(m.started().size(), 1u);
}

TEST(ScreenModel, StopWhileDisconnectedStillRemovesLocally) {
    ScreenModel m;
    m.state.start_screen_stream("display:1", std::nullopt);
    auto s = m.register_stream("display:1");
    // With no client the stop can't be sent, so everything checked below has to happen locally.
    m.state.client = nullptr;
    m.state.stop_screen_stream("display:1", std::nullopt);
    EXPECT_TRUE(s->stop->load());
    EXPECT_FALSE(m.state.screen_stream_active("display:1"));
    EXPECT_TRUE(m.state.wanted_screen_streams.empty());
    m.state.start_screen_stream("display:1", std::nullopt);  // skipped without a connection
    // A start without a connection must not leave a wish behind either.
    EXPECT_TRUE(m.state.wanted_screen_streams.empty());
}

// Window messages take the same route as direct calls on the model. Input and quality requests go
// into the slots of a registered stream and are dropped for any other source.
TEST(ScreenModel, WindowIntentsAndInputReachOnlyARegisteredStream) {
    namespace in = quarn::screen::common::input;
    using Event = quarn::screen::common::InputEvent;
    ScreenModel m;
    using Op = um::ScreenStreamIntent::Op;
    m.state.handle_ui_message(um::ScreenStreamIntent{Op::Start, "display:1", std::nullopt});
    EXPECT_EQ(m.started(), std::vector<std::string>{"display:1"});
    m.ready("display:1");
    ASSERT_EQ(m.threads.size(), 1u);

    // The recorded thread never runs, so the stream it would have registered is put in place by
    // hand.
    auto s = m.register_stream("display:1");
    s->platform = 3;
    // An empty batch must not take up a place in the queue.
    m.state.send_screen_input("display:1", {});
    m.state.send_screen_input("display:9", {Event{in::MouseMove{1, 1}}});
    m.state.send_screen_input("display:1", {Event{in::MouseMove{1, 1}}});
    m.state.send_screen_input("display:1", {Event{in::MouseMove{5, 6}}});  // merges into the waiting move
    m.state.send_screen_input("display:1", {Event{in::KeyHid{4, true}}});
    {
        std::lock_guard lock(s->input->mutex);
        // The two batches are the merged move and the key press; a key is never folded into a
        // motion.
        ASSERT_EQ(s->input->batches.size(), 2u);
        EXPECT_EQ(s->input->batches[0], (std::vector<Event>{Event{in::MouseMove{5, 6}}}));
    }
    m.state.set_screen_quality("display:1", 45);
    // The request is a single slot, not a queue, so the stream sees the latest wish only.
    m.state.set_screen_quality("display:1", 20);  // replaces the unsent one
    m.state.set_screen_quality("display:9", 5);
    EXPECT_EQ(*s->quality_request, std::optional<std::uint8_t>(20));
    EXPECT_EQ(m.state.screen_platform("display:1"), std::optional<std::uint8_t>(3));
    // An unknown source gives no platform at all, which differs from a platform number.
    EXPECT_EQ(m.state.screen_platform("display:9"), std::nullopt);

    m.state.handle_ui_message(um::ScreenStreamIntent{Op::Stop, "display:1", std::nullopt});
    EXPECT_TRUE(s->stop->load());
    EXPECT_EQ(m.client->sent_of<protocol::StopScreenStream>().at(0).source, "display:1");
}

TEST(ScreenHelpers, HostsTokensAndKeys) {
    // Scheme, port, path and IPv6 brackets are stripped; a bare name passes through unchanged.
    const std::pair<const char*, const char*> hosts[] = {{"wss://[::1]:8443/ws", "::1"},
                                                         {"https://example.org:7878/x", "example.org"},
                                                         {"[fe80::1]:99", "fe80::1"},
                                                         {"plainhost", "plainhost"},
                                                         {"10.0.0.2:7878", "10.0.0.2"}};
    for (auto [address, host] : hosts)
        EXPECT_EQ(ss::host_from_server_address(address), host) << address;

    // Its 32 digits in mixed case give 16 bytes, and the last pair, "fF", becomes 0xFF at index
    // 15. Surrounding white space is ignored.
    const std::string hex = "00112233445566778899aAbBcCdDeEfF";
    auto token = ss::parse_stream_token(" \n" + hex + "\t\n");
    ASSERT_TRUE(token);
    EXPECT_EQ((*token)[15], 0xFF);
    // These are one digit too few, one too many, and the right length with a character that isn't
    // hexadecimal.
    for (std::string bad : {hex.substr(1), hex + "0", "g" + hex.substr(1)}) {
        auto r = ss::parse_stream_token(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), "invalid stream token \"" + bad + "\"");
    }
    // The key must be the same on every call, or a frame stored under it could not be found again.
    EXPECT_EQ(ss::nv12_frame_key("display:1"), ss::nv12_frame_key("display:1"));
    EXPECT_NE(ss::nv12_frame_key("display:1"), ss::nv12_frame_key("display:2"));
}

// A renderer stand-in that takes NV12 frames while `on`.
struct FakeNv12 : ss::Nv12Sink {
    // Tests flip this to play a renderer that gains or loses its NV12 path; the pump takes notice
    // through follow_renderer().
    bool on = false;
    int puts = 0;
    bool available() const override { return on; }
    // Only counts the frames; the frame is not kept and the callback is not run.
    void put(ui::FrameKey, sclient::decoder::GpuFrame, std::uint64_t, std::function<void()>) override {
        ++puts;
    }
    void remove_if_owner(ui::FrameKey, std::uint64_t) override {}
};

// Drives the pump by hand on the test's thread. The time is passed into each call, so the limit on
// notices is tested without waiting, and a plain int is enough to count them.
TEST(FramePump, KeepsOnlyTheNewestAndLimitsGpuNotices) {
    auto stream = std::make_shared<ss::ScreenStream>();
    stream->stop = std::make_shared<std::atomic<bool>>(false);
    auto nv12 = std::make_shared<FakeNv12>();
    auto gpu_output = std::make_shared<std::atomic<bool>>(false);
    auto colour = std::make_shared<std::atomic<std::uint8_t>>(5);
    int notices = 0;
    ss::FramePump pump("display:1", stream, nv12, 1, gpu_output, colour, [&] { ++notices; });
    sclient::StampedChannel frames(8, SIZE_MAX);
    for (std::uint32_t n = 1; n <= 5; ++n) {
        // Luma rises by 40 per frame and reaches 200 at the fifth, so the first pixel byte tells
        // which frame was published. Chroma of 128 is neutral, which makes the picture grey. A 2 x
        // 2 frame needs 4 luma and 2 chroma bytes.
        const auto y = static_cast<std::uint8_t>(n * 40);
        sclient::decoder::DecodedFrame f{std::vector<std::uint8_t>{y, y, y, y, 128, 128}, 0, 2, 2};
        frames.send({std::move(f), sclient::FrameMeta{{}, {}, {}, 0, n}});
    }
    const auto t0 = ss::Clock::now();
    ASSERT_TRUE(pump.pump_once(frames, 0ms, t0));
    // One call empties the channel but publishes only the fifth frame. The four older ones are
    // skipped, so a slow viewer doesn't fall behind.
    EXPECT_EQ(frames.size(), 0u);
    EXPECT_EQ(notices, 1);
    auto latest = stream->latest_frame();
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->meta.number, 5u);
    EXPECT_EQ((*latest->pixels)[0], 200) << "Y = 200 grey, BT.709 full";
    EXPECT_EQ(stream->stats->published.load(), 1u);

    // A short CPU frame is dropped, the pump goes on.
    frames.send({sclient::decoder::DecodedFrame{std::vector<std::uint8_t>(3), 0, 2, 2}, {}});
    EXPECT_TRUE(pump.pump_once(frames, 0ms, t0));
    EXPECT_EQ(stream->latest_frame()->meta.number, 5u);

    // With the renderer's NV12 path: the CPU slot is cleared, GPU frames go to the renderer, and the
    // UI hears of them at once on a size change, otherwise once a second.
    nv12->on = true;
    // The switch takes effect here and not when the renderer changes. The shared flag set by this
    // call says that GPU output is wanted.
    pump.follow_renderer();
    EXPECT_TRUE(gpu_output->load());
    EXPECT_FALSE(stream->latest_frame());
    // Counting restarts so that notices from the CPU part don't mix with those below.
    notices = 0;
    // Height is fixed at 2, so the luma plane has w * 2 bytes and the half-height chroma plane has
    // w.
    auto gpu = [&](std::uint32_t w, std::uint32_t n) {
        frames.send(
            {sclient::decoder::GpuFrame{std::vector<std::uint8_t>(w * 2), std::vector<std::uint8_t>(w), w, 2},
             sclient::FrameMeta{{}, {}, {}, 0, n}});
    };
    gpu(4, 10);
    pump.pump_once(frames, 0ms, t0);
    gpu(4, 11);
    pump.pump_once(frames, 0ms, t0 + 300ms);
    gpu(4, 12);
    pump.pump_once(frames, 0ms, t0 + 900ms);
    gpu(8, 13);
    pump.pump_once(frames, 0ms, t0 + 950ms);
    gpu(8, 14);
    // The notice at 950 ms restarted the second, so this frame is 1960 - 950 = 1010 ms after the
    // last one and is announced. Those at 300 and 900 ms fell within the first second and were
    // silent.
    pump.pump_once(frames, 0ms, t0 + 1960ms);
    EXPECT_EQ(notices, 3);  // first, size change, a second later
    // The limit applies to notices alone; every GPU frame still reaches the renderer.
    EXPECT_EQ(nv12->puts, 5);
    EXPECT_EQ(stream->latest_gpu_frame()->width, 8u);
    nv12->on = false;
    // Losing the renderer's path clears the flag again, so the pump can go back to CPU pictures.
    pump.follow_renderer();
    EXPECT_FALSE(gpu_output->load());
}

}  // namespace
}  // namespace quarn::app::test

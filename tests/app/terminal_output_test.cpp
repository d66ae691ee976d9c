// A session's stream in the model over a stand-in connection: output in offset order, the attach,
// history pages, rebuild results, resizes, copying and streams that fail.

#include <gtest/gtest.h>

#include "app/support/harness.hpp"
#include "app/support/model.hpp"
#include "core/protocol/messages.hpp"

namespace quarn::app {
namespace {

namespace protocol = core::protocol;
namespace um = app_state::ui_message;
using app_state::AppMessage;
using app_state::AppState;
using app_state::SessionRuntimeState;
using core::SessionId;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// The byte at stream offset `o` of every stream here, so that overlapping chunks agree.
Bytes stream_bytes(std::uint64_t from, std::uint64_t to) {
    Bytes out;
    for (std::uint64_t o = from; o < to; ++o)
        out.push_back(static_cast<std::uint8_t>('a' + o % 26));
    return out;
}

// A model with one window showing `id`, a stand-in client and a runtime on hold as after a stream start.
struct Attached : test::Model {
    explicit Attached(const SessionId& id) : id(id) {
        add_window(1);
        state.main_window_id = state.focused_window_id = app_state::WindowId{1};
        state.sessions.push_back(test::session(id));
        auto& w = *state.windows[app_state::WindowId{1}];
        w.tabs = {test::tab_of({id})};
        w.active_tab_id = w.tabs[0].tab_id;
        client = connect();
        state.ensure_runtime(id, {24, 80}).prepare_for_stream_start();
    }
    SessionRuntimeState& rt() { return state.session_runtimes.at(id); }
    app_state::UiEvents message(protocol::Message m) {
        return state.handle_streaming_message(client::connection::streaming::Message{std::move(m)});
    }
    app_state::UiEvents output(std::uint64_t from, std::uint64_t to) {
        return message(protocol::Output{id, from, stream_bytes(from, to)});
    }
    // Attach without history: the stream starts at `at`; its connection is up and takes input.
    void attach_at(std::uint64_t at) {
        message(protocol::SessionBufferInfo{id, at, at});
        rt().holding_input = false;
    }
    Bytes raw() {
        auto b = rt().raw_history.bytes();
        return Bytes(b.begin(), b.end());
    }

    SessionId id;
    std::shared_ptr<test::RecordingClient> client;
};

TEST(TerminalOutput, AppliedOnceInOffsetOrder) {
    const auto id = SessionId::new_random();
    {
        // A chunk ahead of a gap waits; the missing bytes apply both in order.
        Attached a(id);
        a.attach_at(0);
        a.output(0, 90);
        EXPECT_TRUE(a.output(100, 110).empty());
        EXPECT_EQ(a.rt().next_offset, 90u);
        EXPECT_FALSE(a.output(90, 100).empty());
        EXPECT_EQ(a.rt().next_offset, 110u);
        EXPECT_EQ(a.raw(), stream_bytes(0, 110));
        EXPECT_TRUE(a.rt().pending_output.empty());
    }
    {
        // A repeat changes nothing; an overlap applies only its new bytes.
        Attached a(id);
        a.attach_at(0);
        EXPECT_FALSE(a.output(0, 100).empty());
        EXPECT_TRUE(a.output(0, 100).empty());
        EXPECT_EQ(a.rt().next_offset, 100u);
        a.output(95, 105);
        EXPECT_EQ(a.rt().next_offset, 105u);
        EXPECT_EQ(a.raw(), stream_bytes(0, 105));
    }
    {
        // Output for a session without a runtime is dropped.
        Attached a(id);
        const auto other = SessionId::new_random();
        EXPECT_TRUE(a.message(protocol::Output{other, 0, Bytes{'x'}}).empty());
        EXPECT_FALSE(a.state.session_runtimes.contains(other));
    }
}

TEST(TerminalOutput, Attach) {
    const auto id = SessionId::new_random();
    {
        // Nothing older on the server: no history request.
        Attached a(id);
        a.attach_at(500);
        EXPECT_TRUE(a.client->sent_of<protocol::FetchHistoryRaw>().empty());
        EXPECT_FALSE(a.rt().output_on_hold);
        EXPECT_FALSE(a.rt().history_request_in_flight);
    }
    {
        // A snapshot behind the first queued output is adopted; the queue waits for the bytes between.
        Attached a(id);
        a.output(4000, 4100);
        a.message(protocol::HistorySnapshot{id, 3000, Bytes{'s', 'n', 'a', 'p'}});
        a.message(protocol::SessionBufferInfo{id, 0, 5000});
        EXPECT_EQ(a.rt().next_offset, 3000u);
        EXPECT_EQ(a.raw(), (Bytes{'s', 'n', 'a', 'p'}));
        EXPECT_EQ(a.rt().pending_output.size(), 1u);
        EXPECT_EQ(a.rt().terminal_read()->grid_to_string().substr(0, 4), "snap");
        auto fetches = a.client->sent_of<protocol::FetchHistoryRaw>();
        ASSERT_EQ(fetches.size(), 1u);
        EXPECT_EQ(fetches[0].before_offset, 4000u);
        EXPECT_EQ(fetches[0].max_bytes, SessionRuntimeState::kHistoryPageBytes);
        a.output(3000, 4000);
        EXPECT_EQ(a.rt().next_offset, 4100u);
        EXPECT_TRUE(a.rt().pending_output.empty());
    }
    {
        // A snapshot ahead of queued output would skip bytes: dropped.
        Attached a(id);
        a.output(4000, 4100);
        a.message(protocol::HistorySnapshot{id, 4500, Bytes{'s'}});
        a.message(protocol::SessionBufferInfo{id, 0, 5000});
        EXPECT_EQ(a.raw(), stream_bytes(4000, 4100));
        EXPECT_EQ(a.rt().next_offset, 4100u);
    }
    {
        // A later description with equal offsets sends nothing and flushes.
        Attached a(id);
        a.attach_at(0);
        a.message(protocol::SessionBufferInfo{id, 700, 700});
        EXPECT_TRUE(a.client->sent_of<protocol::FetchHistoryRaw>().empty());
    }
}

TEST(TerminalOutput, HistoryPages) {
    const auto id = SessionId::new_random();
    {
        // An empty page at the start of what is held ends the paging and resolves the top line.
        Attached a(id);
        a.attach_at(0);
        a.output(0, 100);
        a.rt().raw_start = 0;
        a.rt().history_request_in_flight = true;
        a.rt().output_on_hold = true;
        a.rt().pending_top_line = 0;
        a.message(protocol::HistoryRawChunk{id, 0, 0, {}});
        EXPECT_FALSE(a.rt().pending_top_line);
        EXPECT_FALSE(a.rt().history_request_in_flight);
        EXPECT_FALSE(a.rt().output_on_hold);
        EXPECT_EQ(a.rt().scroll_offset, a.rt().max_scroll_offset());
    }
    {
        // A page in front of held history is prepended; what reaches past next_offset is appended.
        Attached a(id);
        a.attach_at(0);
        a.rt().raw_start = a.rt().next_offset = 1000;
        a.output(1000, 1100);
        a.message(protocol::HistoryRawChunk{id, 900, 1200, stream_bytes(900, 1200)});
        EXPECT_EQ(a.rt().raw_start, 900u);
        EXPECT_EQ(a.rt().next_offset, 1200u);
        EXPECT_EQ(a.raw(), stream_bytes(900, 1200));
        EXPECT_TRUE(a.rt().rebuild_in_progress || a.state.runtime == nullptr);
    }
    {
        // Once a full mebibyte is held, an older page is not taken and nothing older is asked for.
        Attached a(id);
        const std::uint64_t base = 10'000'000;
        a.attach_at(base);
        a.output(base, base + SessionRuntimeState::kRawHistoryLimit);
        a.rt().history_floor = 0;
        a.rt().pending_top_line = 0;
        a.rt().history_request_in_flight = true;
        const auto page = SessionRuntimeState::kHistoryPageBytes;
        a.message(protocol::HistoryRawChunk{id, base - page, base, stream_bytes(base - page, base)});
        EXPECT_EQ(a.rt().raw_start, base);
        EXPECT_EQ(a.rt().history_floor, base);
        EXPECT_FALSE(a.rt().pending_top_line);
        a.state.scroll_to_absolute_top_line(id, 0);
        EXPECT_TRUE(a.client->sent_of<protocol::FetchHistoryRaw>().empty());
    }
}

TEST(TerminalOutput, AGapThatNeverFillsRestartsTheStream) {
    const auto id = SessionId::new_random();
    Attached a(id);
    a.attach_at(0);
    a.output(0, 10);
    a.state.streamed_sessions.insert(id);
    const std::uint64_t chunk = 1 << 20;
    for (std::uint64_t at = 20; a.state.streamed_sessions.contains(id) && at < 20 * chunk; at += chunk)
        a.output(at, at + chunk);
    EXPECT_FALSE(a.state.streamed_sessions.contains(id));
    EXPECT_TRUE(a.rt().pending_output.empty());
    EXPECT_TRUE(a.rt().output_on_hold);
}

TEST(TerminalOutput, StaleRebuildIsDiscarded) {
    const auto id = SessionId::new_random();
    Attached a(id);
    a.attach_at(0);
    a.output(0, 100);
    a.rt().rebuild_in_progress = true;
    a.rt().rebuild_generation = 2;
    auto before = a.rt().terminal;
    auto fresh =
        std::make_shared<emulator::Terminal>(app_state::new_client_terminal(24, 80, "xterm", std::nullopt));
    EXPECT_TRUE(a.state.handle_app_message(AppMessage::TerminalRebuilt{fresh, id, std::nullopt, 1}).empty());
    EXPECT_EQ(a.rt().terminal, before);
    EXPECT_TRUE(a.rt().rebuild_in_progress);
    // The current one replaces the terminal and applies what was held back.
    a.output(100, 120);
    a.state.handle_app_message(AppMessage::TerminalRebuilt{fresh, id, std::nullopt, 2});
    EXPECT_NE(a.rt().terminal, before);
    EXPECT_FALSE(a.rt().rebuild_in_progress);
    EXPECT_EQ(a.rt().next_offset, 120u);
}

TEST(TerminalOutput, ConnectionClosedEmptiesTheStream) {
    const auto id = SessionId::new_random();
    Attached a(id);
    a.attach_at(0);
    a.output(0, 100);
    a.state.streamed_sessions.insert(id);
    auto events =
        a.state.handle_streaming_message(client::connection::streaming::TerminalConnectionClosed{id});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(app_state::holds<app_state::model_event::TerminalScreenChanged>(events[0]));
    EXPECT_FALSE(a.state.streamed_sessions.contains(id));
    EXPECT_TRUE(a.rt().raw_history.empty());
    EXPECT_EQ(a.rt().next_offset, 0u);
}

// Keys typed while the stream starts wait for it, in order; past the bound more input is refused and
// what waits stays whole.
TEST(TerminalInput, InputHeldWhileTheStreamStartsIsBoundedAndSentOnceUp) {
    const auto id = SessionId::new_random();
    Attached a(id);
    const std::size_t limit = SessionRuntimeState::kPendingInputLimit;
    a.state.send_input_to_session(id, Bytes(limit - 1, 'a'));
    a.state.send_input_to_session(id, {'b', 'c'});  // would pass the bound: refused
    a.state.send_input_to_session(id, {'d'});
    EXPECT_TRUE(a.client->sent_of<protocol::Input>().empty());

    a.state.handle_ui_message(um::TerminalStreamStarted{id});
    const auto sent = a.client->sent_of<protocol::Input>();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].data.size(), limit);
    EXPECT_EQ(sent[0].data.back(), 'd');
    a.state.send_input_to_session(id, {'e'});  // the stream is up: straight through
    ASSERT_EQ(a.client->sent_of<protocol::Input>().size(), 2u);
}

TEST(TerminalInput, ResizeInputAndCopy) {
    const auto id = SessionId::new_random();
    Attached a(id);
    a.attach_at(0);
    // A size equal to the one sent last sends nothing.
    a.state.handle_ui_message(um::ResizeSession{id, 30, 100});
    a.state.handle_ui_message(um::ResizeSession{id, 30, 100});
    auto resizes = a.client->sent_of<protocol::Resize>();
    ASSERT_EQ(resizes.size(), 1u);
    EXPECT_EQ(resizes[0].size, (core::TerminalSize{30, 100}));
    EXPECT_EQ(a.rt().terminal_read()->rows(), 30u);

    // Typing returns the view to the live screen.
    a.rt().scroll_offset = 3;
    a.state.send_input_to_session(id, {'l', 's', '\r'});
    EXPECT_EQ(a.rt().scroll_offset, 0u);
    ASSERT_EQ(a.client->sent_of<protocol::Input>().size(), 1u);
    a.state.send_input_to_session(id, {});
    EXPECT_EQ(a.client->sent_of<protocol::Input>().size(), 1u);

    // A selection across a soft-wrapped line copies one line without trailing blanks or a final newline.
    a.state.handle_ui_message(um::ResizeSession{id, 5, 10});
    const std::string text = "0123456789abcde   \r\nnext  \r\n";
    a.message(protocol::Output{id, a.rt().next_offset, Bytes(text.begin(), text.end())});
    std::string copied = "unset";
    a.state.set_clipboard_text = [&](const std::string& t) -> expected<void, std::string> {
        copied = t;
        return {};
    };
    a.state.set_selection_absolute(id, 0, 0, 2, 9);
    EXPECT_TRUE(a.state.copy_selection(id));
    EXPECT_EQ(copied, "0123456789abcde\nnext");
    EXPECT_EQ(a.statuses().back().text, "Selection copied");
    a.state.clear_selection(id);
    copied = "unset";
    EXPECT_FALSE(a.state.copy_selection(id));
    EXPECT_EQ(copied, "unset");

    // A clipboard that refuses the text, or none at all, is reported as an error, never as copied.
    (void)a.statuses();
    a.state.set_selection_absolute(id, 0, 0, 0, 3);
    a.state.set_clipboard_text = [](const std::string&) -> expected<void, std::string> {
        return unexpected(std::string("no owner"));
    };
    EXPECT_FALSE(a.state.copy_selection(id));
    a.state.set_clipboard_text = nullptr;
    EXPECT_FALSE(a.state.copy_selection(id));
    const auto statuses = a.statuses();
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[0].text, "Could not copy to the clipboard: no owner");
    EXPECT_EQ(statuses[0].level, app_state::StatusLevel::Error);
    EXPECT_EQ(statuses[1].level, app_state::StatusLevel::Error);
}

// Refuses stream starts while `refuse` is set; counts the attempts (called from runtime workers).
class RefusingClient : public test::RecordingClient {
public:
    boost::asio::awaitable<expected<void, std::string>> start_terminal_session(SessionId, std::uint16_t,
                                                                               std::uint16_t) override {
        ++attempts;
        if (refuse) co_return unexpected(std::string("refused"));
        co_return expected<void, std::string>{};
    }
    std::atomic<int> attempts{0};
    std::atomic<bool> refuse{true};
};

TEST(TerminalStreams, AStreamThatFailsToStartIsRetried) {
    test::Harness h;
    const auto id = SessionId::new_random();
    auto stand_in = std::make_shared<RefusingClient>();
    {
        auto s = h.state();
        s->client = stand_in;
        s->stream_retry_first = 20ms;
        s->stream_retry_max = 40ms;
        s->sessions.push_back(test::session(id));
        auto& w = s->window_state(app_state::WindowId{1});
        w.tabs = {test::tab_of({id})};
        w.active_tab_id = w.tabs[0].tab_id;
        s->sync_terminal_streams_for_window(app_state::WindowId{1}, {});
    }
    ASSERT_TRUE(h.run_until([&](AppState&) { return stand_in->attempts >= 3; }));
    stand_in->refuse = false;
    ASSERT_TRUE(h.run_until([&](AppState& s) { return s.stream_retry_attempts.empty(); }));
    {
        auto s = h.state();
        EXPECT_TRUE(s->streamed_sessions.contains(id));
        s->client = nullptr;
    }
}

TEST(TerminalStreams, ARebuildTakesTheKeyboardFlagsOfOutputStillBeingParsed) {
    test::Harness h;
    const auto id = SessionId::new_random();
    auto stand_in = std::make_shared<test::RecordingClient>();
    {
        auto s = h.state();
        s->client = stand_in;
        s->sessions.push_back(test::session(id));
        auto& w = s->window_state(app_state::WindowId{1});
        w.tabs = {test::tab_of({id})};
        w.active_tab_id = w.tabs[0].tab_id;
        s->sync_terminal_streams_for_window(app_state::WindowId{1}, {});
        s->handle_streaming_message(
            client::connection::streaming::Message{protocol::SessionBufferInfo{id, 0, 0}});
    }
    for (int round = 0; round < 20; ++round) {
        {
            // The push reaches the parse worker and the rebuild is asked for before the worker ran.
            auto s = h.state();
            const std::string text = round % 2 ? "\033[<u" : "\033[>1u" + std::string(4096, 'x') + "\r\n";
            s->handle_streaming_message(client::connection::streaming::Message{protocol::Output{
                id, s->session_runtimes.at(id).next_offset, Bytes(text.begin(), text.end())}});
            s->schedule_terminal_rebuild(id, false);
        }
        ASSERT_TRUE(h.run_until([&](AppState& s) { return !s.session_runtimes.at(id).rebuild_in_progress; }));
        auto s = h.state();
        ASSERT_EQ(s->session_runtimes.at(id).terminal_read()->kitty_flags(), round % 2 ? 0 : 1)
            << "round " << round;
    }
    h.state()->client = nullptr;
}

}  // namespace
}  // namespace quarn::app

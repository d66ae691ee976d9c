// The terminal pane on the real server with a real bash: keys typed through the view reach the
// shell, the echo is painted, and window resizes reach the shell once, after the debounce.
#include <gtest/gtest.h>

#include <sstream>

#include "app/support/harness.hpp"
#include "app/support/servers.hpp"
#include "app/ui/terminal/terminal_view.hpp"
#include "app/widgets/theme/theme.hpp"
#include "app_widgets/terminal/screen_text.hpp"
#include "core/protocol/messages.hpp"
#include "ui/draw_command.hpp"
#include "ui/draw_context.hpp"
#include "ui/text_measurer.hpp"

namespace quarn::app {
namespace {

using app_state::AppState;
using app_state::InstanceRefMut;
using app_state::WindowId;
using quarn::ui::Key;
using quarn::ui::KeyCode;
using quarn::ui::KeyEvent;
using quarn::ui::Modifiers;
using namespace std::chrono_literals;

std::string screen(AppState& s, const core::SessionId& id) {
    return test::screen_text(s, id);
}
using test::has_line;

// A view on a live session without a window: keys are handed to the view, the output is read from
// the model's screen or from recorded draw commands.
struct LivePane : ::testing::Test {
    void SetUp() override {
        // Fixed advances make the cell size independent of the installed fonts. The tests count on
        // cells of 7 x 18 and on 16 for the padding of both sides, so this comes before the view
        // exists.
        quarn::ui::set_text_measurer(std::make_shared<quarn::ui::FixedAdvanceTextMeasurer>());
        server.emplace(home.path(), "correct-horse-42", test::free_port(), "",
                       std::vector<std::string>{"SHELL=/bin/bash"});
        ASSERT_TRUE(server->ready());
        h.emplace();
        // Set before connecting; the waits in the resize test are chosen to be longer than this
        // delay.
        h->state()->resize_debounce_delay = 200ms;
        h->connect();
        // A session is ready once its output streams, none of it is held back, the screen has text
        // and the client reports a connection for it. The id found on the way is the one the view
        // is built for.
        ASSERT_TRUE(h->run_until([&](AppState& s) {
            auto a = s.active_session_id_for_window(WindowId{1});
            if (!a) return false;
            id = *a;
            auto it = s.session_runtimes.find(id);
            return s.streamed_sessions.contains(id) && it != s.session_runtimes.end() &&
                   !it->second.output_on_hold && !screen(s, id).empty() && h->client() &&
                   h->client()->connected(id);
        })) << ::testing::PrintToString(h->status_texts());
        view = std::make_unique<app::terminal::TerminalView>(id);
        view->state().window_id = WindowId{1};
    }
    // The view goes before the model it shows, the model before its server; the measurer is
    // withdrawn when no view is left to use it.
    void TearDown() override {
        view.reset();
        h.reset();
        server.reset();
        quarn::ui::set_text_measurer(nullptr);
    }
    // One key press per byte, so the text must be ASCII. Enter and Space go as named keys, the
    // rest as characters.
    void type(std::string_view text) {
        for (char c : text) {
            if (c == '\r') {
                view->on_key_down(KeyEvent{"\r", KeyCode::of(Key::Enter), Modifiers{}});
            } else if (c == ' ') {
                view->on_key_down(KeyEvent{" ", KeyCode::of(Key::Space), Modifiers{}});
            } else {
                view->on_key_down(
                    KeyEvent{std::string(1, c), KeyCode::character(static_cast<char32_t>(c)), Modifiers{}});
            }
        }
    }
    // Counts over all the harness's clients and not just the current one, so a resize sent through
    // an earlier client is included.
    std::size_t resizes() {
        std::size_t n = 0;
        for (const auto& c : h->clients)
            n += c->sent_of<core::protocol::Resize>().size();
        return n;
    }

    test::TempHome home;
    quarn::testing::ScopedEnv shell{"SHELL", "/bin/bash"};
    std::optional<test::TestServer> server;
    std::optional<test::Harness> h;
    core::SessionId id;
    std::unique_ptr<app::terminal::TerminalView> view;
};

TEST_F(LivePane, TypedKeysEchoAndArePainted) {
    // The second command once the first has cleared the screen: typed ahead, bash may echo it before
    // the clear.
    type("PS1='$ '; clear\r");
    // The prompt alone on its line and no "clear" left means that the command has run, not merely
    // been echoed.
    ASSERT_TRUE(h->run_until([&](AppState& s) {
        const auto text = screen(s, id);
        return has_line(text, "$") && text.find("clear") == std::string::npos;
    })) << screen(*h->state(), id);
    type("echo hello\r");
    // The echoed command and its output are separate lines; "hello" has to stand on a line of its
    // own.
    ASSERT_TRUE(h->run_until([&](AppState& s) {
        const auto text = screen(s, id);
        return has_line(text, "$ echo hello") && has_line(text, "hello");
    })) << screen(*h->state(), id);
    // Room for 80 columns and 24 rows: 80 * 7 + 16 = 576 by 24 * 18 + 16 = 448.
    view->arrange(quarn::ui::Rect{0, 0, 80 * 7 + 16, 24 * 18 + 16});
    auto ctx = *quarn::ui::DrawContext::begin_recording(1.0f);
    view->paint(ctx);
    std::vector<std::string> runs;
    for (const auto& c : std::move(ctx).finish_recording())
        if (const auto* r = std::get_if<quarn::ui::cmd::DrawCellRun>(&c)) runs.push_back(*r->text);
    // The prompt and the command must come as a single run of cells; a line painted in pieces
    // would not match.
    EXPECT_NE(std::find(runs.begin(), runs.end(), "$ echo hello"), runs.end())
        << ::testing::PrintToString(runs);
    EXPECT_NE(std::find(runs.begin(), runs.end(), "hello"), runs.end());
}

TEST_F(LivePane, ResizesReachTheShellOnceAfterTheDebounce) {
    type("PS1='$ '; clear\r");
    // The first size of a view goes through the UI channel.
    view->arrange(quarn::ui::Rect{0, 0, 100 * 7 + 16, 30 * 18 + 16});
    ASSERT_TRUE(h->run_until([&](AppState&) { return resizes() >= 1; }));
    // Twice the debounce delay, so that a resize still pending is counted in the baseline and not
    // taken for one of the later three.
    h->settle(400ms);
    const std::size_t before = resizes();
    // Three quick window resizes: one Resize, with the last size.
    view->arrange(quarn::ui::Rect{0, 0, 90 * 7 + 16, 20 * 18 + 16});
    view->arrange(quarn::ui::Rect{0, 0, 70 * 7 + 16, 21 * 18 + 16});
    view->arrange(quarn::ui::Rect{0, 0, 60 * 7 + 16, 22 * 18 + 16});
    ASSERT_TRUE(h->run_until([&](AppState&) { return resizes() > before; }));
    // Three debounce delays, time enough for a surplus Resize to appear before the count is
    // checked.
    h->settle(600ms);
    EXPECT_EQ(resizes(), before + 1);
    type("stty size\r");
    // stty prints rows before columns. The last size gives (412 - 16) / 18 = 22 rows and (436 -
    // 16) / 7 = 60 columns.
    EXPECT_TRUE(h->run_until([&](AppState& s) { return has_line(screen(s, id), "22 60"); }))
        << screen(*h->state(), id);
}

}  // namespace
}  // namespace quarn::app

// Live terminals through the model against the real quarn-server and a real shell: streams follow
// what windows show, keystrokes reach the shell, the screen matches a fresh attach and tmux, resizes
// are debounced, history pages stop at the client's limit and rebuilds keep the keyboard flags.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <sstream>
#include <thread>

#include "app/support/harness.hpp"
#include "app/support/servers.hpp"
#include "client/client_support.hpp"
#include "common/test_deadline.hpp"
#include "core/protocol/messages.hpp"

namespace quarn::app {
namespace {

namespace protocol = core::protocol;
using app_state::AppState;
using app_state::WindowId;
using core::SessionId;
using test::Harness;
using namespace std::chrono_literals;

std::vector<std::uint8_t> bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

bool has_line(const std::string& text, const std::string& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// Trailing blanks of each line and empty last lines removed.
std::string normalized(const std::string& text) {
    std::istringstream in(text);
    std::string out;
    std::string pending;
    for (std::string line; std::getline(in, line);) {
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        pending += line + "\n";
        if (!line.empty()) {
            out += pending;
            pending.clear();
        }
    }
    return out;
}

// The shown screen of the client's terminal, trailing blanks and empty last rows removed.
std::string screen(AppState& s, const SessionId& id) {
    auto it = s.session_runtimes.find(id);
    if (it == s.session_runtimes.end()) return "";
    return normalized(it->second.terminal_read()->grid_to_string());
}

// Prompt lines ("$" and "$ ..."): one more once a command typed after the prompt has ended.
std::size_t prompts(const std::string& text) {
    std::size_t n = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        n += line == "$" || line.starts_with("$ ");
    return n;
}

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string run(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        std::array<char, 4096> buffer{};
        while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), p))
            out.append(buffer.data(), n);
        ::pclose(p);
    }
    return out;
}

// The screen of a 24x80 tmux pane in which bash ran `commands`, once `last_line` shows.
std::string tmux_screen(const std::filesystem::path& home, const std::vector<std::string>& commands,
                        const std::string& last_line) {
    const std::string tmux =
        "HOME=" + home.string() + " tmux -u -S " + (home / "tmux.sock").string() + " -f /dev/null ";
    run(tmux + "new-session -d -x 80 -y 24 " +
        quoted("env -i HOME=" + home.string() +
               " TERM=xterm-256color PATH=/usr/bin:/bin bash --norc --noprofile -i"));
    for (const auto& command : commands) {
        const std::size_t before = prompts(normalized(run(tmux + "capture-pane -p")));
        run(tmux + "send-keys -l " + quoted(command));
        run(tmux + "send-keys Enter");
        quarn::test::poll_until([&] { return prompts(normalized(run(tmux + "capture-pane -p"))) > before; },
                                quarn::test::kDeadline, 100ms);
    }
    std::string shown;
    quarn::test::poll_until(
        [&] { return has_line(shown = normalized(run(tmux + "capture-pane -p")), last_line); },
        quarn::test::kDeadline, 100ms);
    run(tmux + "kill-server");
    return shown;
}

// The session streams and its attach is whole: no output on hold, no history page or rebuild pending.
bool attached(AppState& s, const SessionId& id) {
    auto it = s.session_runtimes.find(id);
    return s.streamed_sessions.contains(id) && it != s.session_runtimes.end() && !it->second.output_on_hold &&
           !it->second.rebuild_in_progress && !it->second.history_request_in_flight;
}

// A connected model on a real server whose first terminal (bash) streams into window 1.
struct LiveSession {
    LiveSession() : server(home.path(), "correct-horse-42", test::free_port(), "", {"SHELL=/bin/bash"}) {
        if (!server.ready()) return;
        {
            auto s = h.state();
            s->resize_debounce_delay = 200ms;
        }
        h.connect();
        // Attached, with the history page of the attach applied.
        ready = h.run_until([&](AppState& s) {
            auto a = s.active_session_id_for_window(WindowId{1});
            if (!a) return false;
            id = *a;
            return attached(s, id) && !screen(s, id).empty();
        });
    }
    void type(std::string_view text) { h.state()->send_input_to_session(id, bytes(text)); }
    // Typed commands quote the line they wait for (`echo do''ne`): a prompt that wraps the echoed
    // command can leave its last word alone on a row.
    bool wait_for_line(const std::string& line, std::chrono::milliseconds limit = ::quarn::test::kDeadline) {
        return h.run_until([&](AppState& s) { return has_line(screen(s, id), line); }, limit);
    }
    // The stream ended and started again, as a new viewer would attach; waits for the attach.
    bool reattach() {
        h.state()->restart_terminal_stream(id);
        return h.run_until([&](AppState& s) { return attached(s, id); });
    }

    test::TempHome home;
    testing::ScopedEnv shell{"SHELL", "/bin/bash"};
    test::TestServer server;
    Harness h;
    SessionId id;
    bool ready = false;
};

TEST(TerminalStreams, EchoReachesTheScreenAsAFreshAttachAndTmuxShowIt) {
    LiveSession live;
    ASSERT_TRUE(live.ready) << ::testing::PrintToString(live.h.status_texts());
    live.type("echo h''i\r");
    ASSERT_TRUE(live.wait_for_line("hi")) << screen(*live.h.state(), live.id);

    const std::vector<std::string> commands = {
        "PS1='$ '; clear",
        "printf '\\xe6\\x97\\xa5\\xe6\\x9c\\xac wide\\n'",
        "LS_COLORS= ls --color=always -d /bin /etc /tmp /usr",
        "TERM=xterm-256color vim -u NONE -N -c 'call setline(1, \"edited\")' -c 'q!'",
        "echo end",
    };
    for (const auto& command : commands) {
        // The next command is typed once this one has ended (typeahead would show while vim runs).
        const std::size_t before = prompts(screen(*live.h.state(), live.id));
        live.type(command + "\r");
        ASSERT_TRUE(live.h.run_until([&](AppState& s) { return prompts(screen(s, live.id)) > before; }))
            << command << "\n"
            << screen(*live.h.state(), live.id);
    }
    ASSERT_TRUE(live.wait_for_line("end"));
    live.h.settle(300ms);
    const std::string shown = screen(*live.h.state(), live.id);
    EXPECT_NE(shown.find("日本 wide"), std::string::npos) << shown;
    EXPECT_EQ(shown, tmux_screen(live.home.path(), commands, "end"));

    ASSERT_TRUE(live.reattach());
    EXPECT_TRUE(live.h.run_until([&](AppState& s) { return screen(s, live.id) == shown; }))
        << "before:\n"
        << shown << "after:\n"
        << screen(*live.h.state(), live.id);
}

TEST(TerminalStreams, KeysTypedBeforeTheStreamIsUpArriveOnceItIs) {
    LiveSession live;
    ASSERT_TRUE(live.ready) << ::testing::PrintToString(live.h.status_texts());
    // Catch the stream between its new start and its connection being up (the old one is gone).
    bool caught = false;
    for (int attempt = 0; attempt < 10 && !caught; ++attempt) {
        live.h.state()->restart_terminal_stream(live.id);
        ASSERT_TRUE(live.h.run_until([&](AppState& s) {
            auto it = s.session_runtimes.find(live.id);
            if (!s.streamed_sessions.contains(live.id) || it == s.session_runtimes.end()) return false;
            if (it->second.holding_input) {
                s.send_input_to_session(live.id, bytes("echo ear''ly\r"));
                caught = true;
            }
            return true;
        }));
        ASSERT_TRUE(live.h.run_until([&](AppState& s) { return attached(s, live.id); }));
    }
    ASSERT_TRUE(caught) << "the stream was always up before the model looked";
    EXPECT_TRUE(live.wait_for_line("early")) << screen(*live.h.state(), live.id);
    live.type("echo la''ter\r");
    EXPECT_TRUE(live.wait_for_line("later")) << screen(*live.h.state(), live.id);
}

TEST(TerminalStreams, ResizesAreDebounced) {
    LiveSession live;
    ASSERT_TRUE(live.ready);
    const auto sent_before = live.h.client()->sent_of<protocol::Resize>().size();
    {
        auto s = live.h.state();
        s->request_terminal_resize_for_runtime(live.id, 30, 90);
        s->request_terminal_resize_for_runtime(live.id, 31, 91);
        s->request_terminal_resize_for_runtime(live.id, 32, 92);
    }
    live.h.settle(800ms);
    auto resizes = live.h.client()->sent_of<protocol::Resize>();
    ASSERT_EQ(resizes.size(), sent_before + 1);
    EXPECT_EQ(resizes.back().size, (core::TerminalSize{32, 92}));
    live.type("stty size\r");
    EXPECT_TRUE(live.wait_for_line("32 92"));
    live.h.state()->request_terminal_resize_for_runtime(live.id, 32, 92);
    live.h.settle(600ms);
    EXPECT_EQ(live.h.client()->sent_of<protocol::Resize>().size(), sent_before + 1);
}

TEST(TerminalStreams, HistoryPagesStopAtTheClientsLimit) {
    LiveSession live;
    ASSERT_TRUE(live.ready);
    // About 3.3 MB of output.
    live.type("seq 1 450000; echo do''ne\r");
    ASSERT_TRUE(live.wait_for_line("done", 60s));
    ASSERT_TRUE(live.reattach());
    const auto fetched_before = live.h.client()->sent_of<protocol::FetchHistoryRaw>().size();
    {
        auto s = live.h.state();
        EXPECT_TRUE(has_line(screen(*s, live.id), "450000"));
    }
    for (int i = 0; i < 8; ++i) {
        live.h.state()->scroll_to_absolute_top_line(live.id, 0);
        live.h.run_until([&](AppState& s) {
            const auto& rt = s.session_runtimes.at(live.id);
            return !rt.history_request_in_flight && !rt.rebuild_in_progress;
        });
    }
    auto s = live.h.state();
    const auto& rt = s->session_runtimes.at(live.id);
    const auto fetches = live.h.client()->sent_of<protocol::FetchHistoryRaw>();
    EXPECT_LE(fetches.size() - fetched_before, 5u);
    EXPECT_LE(rt.raw_history.size(), app_state::SessionRuntimeState::kRawHistoryLimit);
    EXPECT_EQ(rt.hidden_history_line_estimate(), 0u);  // nothing older is offered
    EXPECT_FALSE(rt.pending_top_line);
    EXPECT_EQ(rt.scroll_offset, rt.max_scroll_offset());
    s->scroll_to_absolute_top_line(live.id, 0);
    EXPECT_EQ(live.h.client()->sent_of<protocol::FetchHistoryRaw>().size(), fetches.size());
}

TEST(TerminalStreams, ARebuildKeepsTheKeyboardFlags) {
    LiveSession live;
    ASSERT_TRUE(live.ready);
    // The push scrolls out of the mebibyte the client keeps.
    live.type("printf '\\033[>1u'; seq 1 250000; echo do''ne\r");
    ASSERT_TRUE(live.wait_for_line("done", 60s));
    live.h.settle(200ms);
    std::uint64_t generation = 0;
    {
        auto s = live.h.state();
        ASSERT_EQ(s->session_runtimes.at(live.id).terminal_read()->kitty_flags(), 1);
        generation = s->session_runtimes.at(live.id).rebuild_generation;
        s->schedule_terminal_rebuild(live.id, false);
        // A newer rebuild overtakes this one: only the newer reports.
        s->schedule_terminal_rebuild(live.id, false);
    }
    ASSERT_TRUE(
        live.h.run_until([&](AppState& s) { return !s.session_runtimes.at(live.id).rebuild_in_progress; }));
    auto s = live.h.state();
    const auto& rt = s->session_runtimes.at(live.id);
    EXPECT_EQ(rt.rebuild_generation, generation + 2);
    EXPECT_EQ(rt.terminal_read()->kitty_flags(), 1);
    EXPECT_TRUE(has_line(screen(*s, live.id), "done"));
}

TEST(TerminalStreams, ADeadPaneStreamsAgainWhileThePrimaryStaysUp) {
    test::TempHome home;
    testing::ScopedEnv shell("SHELL", "/bin/bash");
    test::TestServer server(home.path(), "correct-horse-42", 0, "", {"SHELL=/bin/bash"});
    ASSERT_TRUE(server.ready());
    quarn::test::TcpProxy proxy(server.port());
    ClientConfig config;
    config.server_index = 0;
    config.servers.push_back({"p", "P", proxy.url(), server.secret(), false, server.root_pem()});
    Harness h(config);
    {
        auto s = h.state();
        s->stream_retry_first = 100ms;
    }
    h.connect();
    SessionId id;
    ASSERT_TRUE(h.run_until([&](AppState& s) {
        auto a = s.active_session_id_for_window(WindowId{1});
        if (!a) return false;
        id = *a;
        return attached(s, id) && !screen(s, id).empty();
    })) << ::testing::PrintToString(h.status_texts());
    const auto primary = h.state()->client;
    const std::size_t starts = h.client()->started().size();
    const std::size_t connections = proxy.connection_count();
    // The newest connection is the session's terminal connection.
    proxy.cut(connections - 1);
    // The model saw it end and streams again.
    ASSERT_TRUE(h.run_until([&](AppState&) { return h.client()->started().size() > starts; }))
        << "connections " << connections << " -> " << proxy.connection_count();
    ASSERT_TRUE(h.run_until([&](AppState& s) { return attached(s, id); }));
    h.state()->send_input_to_session(id, bytes("echo ag''ain\r"));
    EXPECT_TRUE(h.run_until([&](AppState& s) { return has_line(screen(s, id), "again"); }))
        << "connections " << connections << " -> " << proxy.connection_count() << ", starts " << starts
        << " -> " << h.client()->started().size() << "\n"
        << screen(*h.state(), id);
    auto s = h.state();
    EXPECT_EQ(s->client, primary);
    EXPECT_EQ(s->connection_state, app_state::ConnectionState::Connected);
}

}  // namespace
}  // namespace quarn::app

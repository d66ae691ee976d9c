// Panel answers and a shared folder's link against the real quarn-server of this build: the debug
// console and connection with lldb-vscode-15, quick commands, the AI conversation list and a refused
// MCP set-up; the share link on the real clipboard under Xvfb, fetched through by Python.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <regex>

#include "app/support/harness.hpp"
#include "app/support/servers.hpp"
#include "core/protocol/messages.hpp"
#include "ui/platform/app.hpp"
#include "ui/platform/support/app_fixture.hpp"

namespace quarn::app {
namespace {

namespace protocol = core::protocol;
namespace ev = app_state::model_event;
using app_state::TabInfo;
using app_state::WindowId;
using core::SessionId;

bool on_path(const std::string& program) {
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// The server's first session, which works in the home folder: the project's root.
struct Project {
    Project() : root(home.path()), server(home.path(), "correct-horse-42", 0) {}

    // Connects and makes the explorer of the server's first session show the project; false when that
    // failed.
    bool open() {
        if (!server.ready()) return false;
        h.connect();
        if (!h.run_until([&](app_state::AppState& s) {
                if (auto a = s.active_session_id_for_window(WindowId{1})) id = *a;
                return s.client && s.active_session_id_for_window(WindowId{1});
            }))
            return false;
        const std::string folder = std::filesystem::canonical(root).string();
        h.state()->request_path_navigation(id, folder);
        return h.run_until([&](app_state::AppState& s) { return tab(s).explorer_path == folder; });
    }
    TabInfo& tab(app_state::AppState& s) { return *s.window_state(WindowId{1}).tab_info_for_session(id); }
    template <class T>
    std::size_t events_of() const {
        return static_cast<std::size_t>(std::count_if(h.events.begin(), h.events.end(),
                                                      [](const auto& e) { return app_state::holds<T>(e); }));
    }

    test::TempHome home;
    testing::ScopedEnv shell{"SHELL", "/bin/sh"};
    std::filesystem::path root;
    test::TestServer server;
    test::Harness h;
    SessionId id;
};

constexpr const char* kProgram =
    "#include <stdio.h>\nint main(void) {\n    puts(\"hello from prog\");\n    return 0;\n}\n";

TEST(PanelsOnServer, DebugRunQuickCommandsConversationsAndMcpSetUp) {
    if (!on_path("lldb-vscode-15") || !on_path("gcc")) GTEST_SKIP() << "needs lldb-vscode-15 and gcc";
    Project p;
    const auto adapter = p.home.path() / ".ostrelterminal/extensions/codelldb/adapter/codelldb";
    test::write_file(adapter, "#!/bin/sh\nexec lldb-vscode-15 \"$@\"\n");
    std::filesystem::permissions(adapter, std::filesystem::perms::owner_all);
    test::write_file(p.root / "prog.c", kProgram);
    test::write_file(p.root / ".quarn/launch.json",
                     R"({"launch": [{"name": "l", "type": "lldb", "program": "${workspaceFolder}/prog"}]})");
    test::write_file(p.root / ".quarn/commands.json",
                     R"({"commands": [{"name": "hi", "command": "echo hi"}]})");
    // Its own repository: the tool files are read at the top of the work tree, and the test folder may
    // lie inside another one.
    ASSERT_EQ(std::system(("git init -q '" + p.root.string() + "'").c_str()), 0);
    ASSERT_EQ(std::system(("gcc -g -O0 -o '" + (p.root / "prog").string() + "' '" +
                           (p.root / "prog.c").string() + "'")
                              .c_str()),
              0);
    ASSERT_TRUE(p.open());
    auto send = [&](protocol::Message m) { ASSERT_TRUE(p.h.state()->send_to_server(std::move(m))); };

    // The launch list selects its first launch.
    p.h.state()->request_debug_launches(p.id);
    ASSERT_TRUE(p.h.run_until([&](app_state::AppState& s) { return !p.tab(s).debug_launches.empty(); },
                              std::chrono::seconds(10)))
        << ::testing::PrintToString(p.h.status_texts()) <<
        [&] {
            std::string names;
            for (const auto& m : p.h.client()->sent())
                names += std::string(m.msg_name()) + " ";
            return names;
        }()
        << p.server.transcript();
    EXPECT_EQ(p.tab(*p.h.state()).debug_selected_launch, "l");

    // A launch that cannot start: its error in the console with a line feed, and no debug connection.
    send(protocol::DebugStart{p.id, "ghost"});
    ASSERT_TRUE(p.h.run_until([&](app_state::AppState& s) { return !p.tab(s).debug_output.empty(); }));
    EXPECT_EQ(p.tab(*p.h.state()).debug_output.back(),
              (std::pair<std::string, std::string>{"stderr", "Launch configuration not found\n"}));
    EXPECT_TRUE(p.h.has_status("Debug: Launch configuration not found"));
    EXPECT_FALSE(p.tab(*p.h.state()).debug_running);

    // A debug run: the launch selected, a debug connection the server takes, the adapter's traffic in
    // the console.
    send(protocol::DebugStart{p.id, "l"});
    ASSERT_TRUE(p.h.run_until([&](app_state::AppState& s) {
        const auto& console = p.tab(s).debug_output;
        return !p.h.client()->debug_starts().empty() &&
               std::any_of(console.begin(), console.end(),
                           [](const auto& entry) { return entry.second.starts_with("[DAP l] "); });
    })) << ::testing::PrintToString(p.h.status_texts());
    EXPECT_EQ(p.h.client()->debug_starts().front(), (std::pair<SessionId, std::string>{p.id, ""}));
    EXPECT_EQ(p.tab(*p.h.state()).debug_selected_launch, "l");
    EXPECT_GT(p.events_of<ev::DebugPanelChanged>(), 0u);

    // Quick commands: the session's list; a run that fails shows the server's error.
    send(protocol::QuickCommandList{p.id});
    ASSERT_TRUE(
        p.h.run_until([&](app_state::AppState& s) { return !s.session_quick_commands(p.id).empty(); }));
    EXPECT_EQ(p.h.state()->session_quick_commands(p.id).at(0).command, "echo hi");
    send(protocol::RunQuickCommand{p.id, "nope"});
    ASSERT_TRUE(p.h.run_until([&](app_state::AppState&) {
        return p.h.has_status("Quick command nope: Quick command not found");
    })) << ::testing::PrintToString(p.h.status_texts());

    // The AI conversation list lands in the tab (the session runs no AI tool: it is empty).
    const auto lists_before = p.events_of<ev::AiConversationsChanged>();
    send(protocol::ListAiConversations{p.id});
    ASSERT_TRUE(p.h.run_until(
        [&](app_state::AppState&) { return p.events_of<ev::AiConversationsChanged>() > lists_before; }));
    EXPECT_TRUE(p.tab(*p.h.state()).ai_conversations.empty());

    // An MCP set-up the server cannot type.
    send(protocol::SetupMcpApp{SessionId::new_random(), "claude"});
    ASSERT_TRUE(p.h.run_until([&](app_state::AppState&) {
        const auto texts = p.h.status_texts();
        return std::any_of(texts.begin(), texts.end(),
                           [](const auto& t) { return t.starts_with("MCP setup could not be typed: "); });
    })) << ::testing::PrintToString(p.h.status_texts());
}

class SharedLinksOnScreen : public quarn::ui::platform::testing::OnScreenTest {};

TEST_F(SharedLinksOnScreen, ALocalShareGoesToTheClipboardAndServesTheFolder) {
    Project p;
    test::write_file(p.root / "hello.txt", "shared through the link\n");
    ASSERT_TRUE(p.open());
    p.h.state()->set_clipboard_text = [](const std::string& text) {
        return ui::platform::set_clipboard_text(text);
    };
    const auto turn = [&] {
        p.h.turn(std::chrono::milliseconds(5));
        pump();
    };
    p.h.state()->request_start_static_http_server(p.id, std::filesystem::canonical(p.root).string());
    std::string shown;
    ASSERT_TRUE(quarn::ui::platform::testing::pump_until(
        [&] {
            for (const auto& text : p.h.status_texts())
                if (text.starts_with("HTTP server: ")) shown = text;
            return !shown.empty();
        },
        turn))
        << ::testing::PrintToString(p.h.status_texts());

    const auto copied =
        quarn::ui::platform::testing::run_program({"xclip", "-o", "-selection", "clipboard"}, turn);
    ASSERT_EQ(copied.status, 0);
    const std::string& link = copied.out;
    EXPECT_TRUE(std::regex_match(link, std::regex("http://127\\.0\\.0\\.1:[0-9]+/\\?share_token=[^&]+")))
        << link;
    EXPECT_TRUE(shown.starts_with("HTTP server: " + link + " (port ")) << shown;
    EXPECT_TRUE(shown.ends_with("); copied to clipboard")) << shown;

    // The token buys a cookie (the redirect is not followed: the cookie is sent by hand), and the
    // cookie the file.
    const std::string fetch = R"(
import sys, urllib.error, urllib.parse, urllib.request
link = urllib.parse.urlsplit(sys.argv[1])
target = urllib.parse.urlunsplit((link.scheme, link.netloc, "/hello.txt", link.query, ""))
class Stay(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None
try:
    urllib.request.build_opener(Stay).open(target, timeout=30)
    sys.exit("the share token was not exchanged")
except urllib.error.HTTPError as answer:
    if answer.code != 303:
        raise
    cookie = answer.headers["Set-Cookie"].split(";")[0]
    location = urllib.parse.urljoin(target, answer.headers["Location"])
request = urllib.request.Request(location, headers={"Cookie": cookie})
sys.stdout.write(urllib.request.urlopen(request, timeout=30).read().decode())
)";
    const auto fetched = quarn::ui::platform::testing::run_program({"python3", "-c", fetch, link}, turn);
    EXPECT_EQ(fetched.status, 0);
    EXPECT_EQ(fetched.out, "shared through the link\n");
}

}  // namespace
}  // namespace quarn::app

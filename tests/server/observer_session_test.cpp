// The observer on real sessions with hostile app addons: one whose detect_output never returns, and
// one that is slow while the session floods output.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "addon_test_support.hpp"
#include "server/addon/host.hpp"
#include "server/observer/manager.hpp"
#include "session_test_support.hpp"

namespace quarn::server::session::testing {
namespace {

namespace async = common::async;
using runtime::TerminalObserverEvent;

class ObserverSessionTest : public SessionTest {
protected:
    test::TempHome home;
    std::optional<async::Receiver<TerminalObserverEvent>> events;
    std::vector<TerminalObserverEvent> seen;
    std::shared_ptr<observer::ObserverManager> observers;

    // An uploaded app addon for `program`, a tool script of that name on the session's PATH, and the
    // observer with its cache built.
    void install(const std::string& program, const std::string& source, const std::string& tool) {
        const std::string manifest = R"({"id":")" + program +
                                     R"(","name":"N","description":"","author":"",)" +
                                     R"("email":"","date":"","type":"app"})";
        test::write_file(home.addons() / (program + ".json"), manifest);
        test::write_file(home.addons() / (program + ".js"), source);
        const auto script = home.path() / "bin" / program;
        test::write_file(script, "#!/bin/sh\n" + tool);
        ::chmod(script.c_str(), 0700);
        auto [sender, receiver] = async::make_unbounded_channel<TerminalObserverEvent>();
        events.emplace(std::move(receiver));
        observers = run(observer::start_terminal_observer(runtime.executor(), config,
                                                          addon::AddonHost::with_dir(home.addons()), manager,
                                                          std::move(sender)));
    }
    SessionId start_tool(const std::string& program) {
        CreateSessionArgs args;
        args.profile_id = "default-shell";
        args.size = {24, 80};
        args.env = {{"PS1", "$ "},
                    {"QUARN_SHELL_INTEGRATION", "0"},
                    {"PATH", (home.path() / "bin").string() + ":/usr/bin:/bin"}};
        auto created = run(manager->create_session(std::move(args)));
        EXPECT_TRUE(created);
        const auto id = *created;
        EXPECT_TRUE(wait_for_screen(id, "$ "));
        // Enter on its own once the shell has echoed the line, as a keyboard sends it.
        EXPECT_TRUE(
            run(manager->forward_input(id, std::vector<std::uint8_t>(program.begin(), program.end()))));
        EXPECT_TRUE(wait_for_screen(id, "$ " + program));
        EXPECT_TRUE(run(manager->forward_input(id, {'\r'})));
        return id;
    }
    // Waits for a state event that satisfies `match`.
    bool wait_for_state(const std::function<bool(const runtime::ObservationUpdate&)>& match) {
        const auto deadline = std::chrono::steady_clock::now() + ::quarn::test::kDeadline;
        while (std::chrono::steady_clock::now() < deadline) {
            auto event = events->receive_blocking_for(100ms);
            if (!event) continue;
            seen.push_back(*event);
            if (const auto* update = std::get_if<runtime::ObservationUpdate>(&*event);
                update && match(*update))
                return true;
        }
        return false;
    }
};

TEST_F(ObserverSessionTest, AnAddonThatNeverReturnsIsCutOffAndTheObserverGoesOn) {
    install("looper",
            "function get_program_name() { return 'looper'; }\n"
            "function get_supported_commands() { return [{type: 'osc', code: '0'}]; }\n"
            "function detect_output(text) { for (;;) {} }\n"
            "function detect_command(os, type, code, data) {\n"
            "  return {status: String.fromCharCode.apply(null, data) === 'busy' ? 'busy' : 'none'};\n"
            "}\n",
            "printf 'hello\\n'\nsleep 0.5\nprintf '\\033]0;busy\\007'\nexec sleep 60\n");
    start_tool("looper");
    ASSERT_TRUE(wait_for_state([](const auto& u) { return u.app.name == "looper"; }));
    const auto started = std::chrono::steady_clock::now();
    // The output's detect_output loops; once the deadline cuts it, the title's change is published.
    ASSERT_TRUE(wait_for_state([](const auto& u) { return u.app_status == core::SessionAppStatus::Busy; }));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
}

TEST_F(ObserverSessionTest, ASlowAddonUnderAFloodKeepsTheQueuedOutputBounded) {
    install("sleeper",
            "function get_program_name() { return 'sleeper'; }\n"
            "function get_supported_commands() { return []; }\n"
            "function detect_output(text) { var end = Date.now() + 100; while (Date.now() < end) {} "
            "return {status: 'idle'}; }\n",
            "exec yes 'a line of output that floods the session'\n");
    const auto id = start_tool("sleeper");
    ASSERT_TRUE(wait_for_state([](const auto& u) { return u.app.name == "sleeper"; }));
    std::size_t most = 0, flooded = 0;
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < until) {
        const auto queued = with_session(id, [](Session& s) { return s.observer->queued_output_bytes(); });
        most = std::max(most, queued);
        flooded = with_session(id, [](Session& s) { return s.raw_history.end_offset(); });
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_GT(flooded, std::size_t{4} << 20);  // the flood did outrun the addon
    EXPECT_LT(most, std::size_t{2} << 20);
    EXPECT_TRUE(run(manager->forward_input(id, {0x03})));
}

}  // namespace
}  // namespace quarn::server::session::testing

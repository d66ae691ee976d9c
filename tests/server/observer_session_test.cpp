// The observer on real sessions: hostile app addons (one whose detect_output never returns, one that is
// slow while the session floods output), and an observer whose session went without telling it.

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include "addon_test_support.hpp"
#include "common/logging.hpp"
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
    // Watched until the flood has run 4 MiB ahead: the addon takes at most about 10 pieces a second.
    std::size_t most = 0, flooded = 0;
    const auto until = std::chrono::steady_clock::now() + ::quarn::test::kDeadline;
    while (flooded <= (std::size_t{4} << 20) && std::chrono::steady_clock::now() < until) {
        const auto queued = with_session(id, [](Session& s) { return s.observer->queued_output_bytes(); });
        most = std::max(most, queued);
        flooded = with_session(id, [](Session& s) { return s.raw_history.end_offset(); });
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_GT(flooded, std::size_t{4} << 20);  // the flood did outrun the addon
    EXPECT_LT(most, std::size_t{2} << 20);
    EXPECT_TRUE(run(manager->forward_input(id, {0x03})));
}

// The observers' own log, read by the tests below.
class ObserverLifetimeTest : public ObserverSessionTest {
protected:
    void SetUp() override {
        ObserverSessionTest::SetUp();
        logger = common::logger_for(std::string(observer::kObserverLogTarget));
        previous_level = logger->level();
        logger->sinks().push_back(sink);
        logger->set_level(spdlog::level::debug);
    }
    void TearDown() override {
        ObserverSessionTest::TearDown();
        auto& sinks = logger->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
        logger->set_level(previous_level);
    }
    std::string ended_line(const SessionId& id) const {
        return "Observer of session " + id.to_string() + " ends: its session is gone";
    }
    bool logged(const std::string& needle) const {
        for (const auto& line : sink->last_formatted())
            if (line.find(needle) != std::string::npos) return true;
        return false;
    }

    std::shared_ptr<spdlog::logger> logger;
    spdlog::level::level_enum previous_level = spdlog::level::info;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink =
        std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
};

TEST_F(ObserverLifetimeTest, AnObserverWhoseSessionIsGoneEndsAtItsNextQuietCheck) {
    install("idler", "function get_program_name() { return 'idler'; }\n", "exec sleep 60\n");
    observers->set_liveness_check(50ms);
    const auto id = create();
    ASSERT_TRUE(wait_for_screen(id, "$ "));

    // The session goes without a shutdown for its observer. The handle taken here keeps the observer's
    // queue open (as do its own timers), so only the quiet check can end it.
    auto handle = with_session(id, [](Session& s) { return std::exchange(s.observer, std::nullopt); });
    ASSERT_TRUE(handle);
    ASSERT_TRUE(run(manager->close_session(id)));
    EXPECT_TRUE(wait_until([&] { return logged(ended_line(id)); }));
}

TEST_F(ObserverLifetimeTest, AQuietObserverWhoseSessionLivesGoesOn) {
    install("waiter",
            "function get_program_name() { return 'waiter'; }\n"
            "function get_supported_commands() { return [{type: 'osc', code: '0'}]; }\n"
            "function detect_command(os, type, code, data) {\n"
            "  return {status: String.fromCharCode.apply(null, data) === 'busy' ? 'busy' : 'none'};\n"
            "}\n",
            "read line\nprintf '\\033]0;busy\\007'\nexec sleep 60\n");
    observers->set_liveness_check(20ms);
    const auto quiet = start_tool("waiter");
    ASSERT_TRUE(wait_for_state([](const auto& u) { return u.app.name == "waiter"; }));
    // A second session ended behind its observer's back shows that quiet checks have run.
    const auto gone = create();
    ASSERT_TRUE(wait_for_screen(gone, "$ "));
    auto handle = with_session(gone, [](Session& s) { return std::exchange(s.observer, std::nullopt); });
    ASSERT_TRUE(run(manager->close_session(gone)));
    ASSERT_TRUE(wait_until([&] { return logged(ended_line(gone)); }));
    EXPECT_FALSE(logged(ended_line(quiet)));
    // The quiet observer still answers: the tool's title turns it busy.
    EXPECT_TRUE(run(manager->forward_input(quiet, {'\r'})));
    EXPECT_TRUE(wait_for_state([](const auto& u) { return u.app_status == core::SessionAppStatus::Busy; }));
    EXPECT_TRUE(run(manager->forward_input(quiet, {0x03})));
}

}  // namespace
}  // namespace quarn::server::session::testing

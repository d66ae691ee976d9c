#pragma once
// A session manager on real shells for tests: a runtime, a configuration file and a screen-log folder
// of its own, viewers that record what they are sent, and waits on conditions.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/async/async.hpp"
#include "common/async/runtime.hpp"
#include "common/scoped_env.hpp"
#include "common/test_deadline.hpp"
#include "common/test_process.hpp"
#include "config_fixtures/support.hpp"
#include "core/protocol/messages.hpp"
#include "server/config/store.hpp"
#include "server/session/session_manager.hpp"

namespace quarn::server::session::testing {

using namespace std::chrono_literals;
using core::protocol::Message;
using core::protocol::MessageKind;

// Polls `condition` until it holds or `timeout` passes.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = ::quarn::test::kDeadline) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

inline std::string output_text(const Message& message) {
    if (const auto* output = message.get_if<core::protocol::Output>())
        return std::string(output->data.begin(), output->data.end());
    return {};
}

// A client connection's outgoing queue: what a session sends to its viewers lands here.
class ViewerProbe {
public:
    ViewerProbe() : state_(std::make_shared<State>()) {
        auto [sender, receiver] = common::async::make_unbounded_channel<Message>();
        sender_ = std::move(sender);
        std::thread([state = state_, receiver = std::move(receiver)]() mutable {
            while (auto message = receiver.receive_blocking()) {
                std::lock_guard lock(state->mutex);
                state->messages.push_back(std::move(*message));
                state->cv.notify_all();
            }
        }).detach();
    }

    const Viewer& sender() const { return sender_; }

    std::vector<Message> messages() const {
        std::lock_guard lock(state_->mutex);
        return state_->messages;
    }
    // The first message (from index `from`) that satisfies `match`.
    std::optional<Message> wait_for(const std::function<bool(const Message&)>& match,
                                    std::chrono::milliseconds timeout = ::quarn::test::kDeadline,
                                    std::size_t from = 0) const {
        std::unique_lock lock(state_->mutex);
        std::optional<Message> found;
        state_->cv.wait_for(lock, timeout, [&] {
            for (std::size_t i = from; i < state_->messages.size(); ++i) {
                if (match(state_->messages[i])) {
                    found = state_->messages[i];
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    std::optional<Message> wait_for_kind(MessageKind kind,
                                         std::chrono::milliseconds timeout = ::quarn::test::kDeadline) const {
        return wait_for([kind](const Message& m) { return m.kind() == kind; }, timeout);
    }
    // Every Output's bytes, in arrival order.
    std::string output() const {
        std::lock_guard lock(state_->mutex);
        std::string text;
        for (const auto& message : state_->messages)
            text += output_text(message);
        return text;
    }
    bool wait_for_output(std::string_view needle,
                         std::chrono::milliseconds timeout = ::quarn::test::kDeadline) const {
        return wait_until([&] { return output().find(needle) != std::string::npos; }, timeout);
    }
    std::size_t count(MessageKind kind) const {
        std::lock_guard lock(state_->mutex);
        return static_cast<std::size_t>(std::count_if(state_->messages.begin(), state_->messages.end(),
                                                      [kind](const Message& m) { return m.kind() == kind; }));
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        std::vector<Message> messages;
    };
    std::shared_ptr<State> state_;
    Viewer sender_;
};

// Shells without start-up files and with a plain prompt, so their output is predictable.
inline std::vector<core::TerminalProfile> test_profiles() {
    return {
        {"default-shell",
         "Default Shell",
         "bash",
         {"--norc", "--noprofile"},
         true,
         std::nullopt,
         std::nullopt},
        {"zsh", "zsh", "zsh", {"-f"}, false, std::nullopt, std::nullopt},
        {"fish", "fish", "fish", {"--no-config"}, false, std::nullopt, std::nullopt},
        {"cat", "cat", "cat", {}, false, std::nullopt, std::nullopt},
        // The shells as users start them, for sessions with shell integration.
        {"bash", "bash", "bash", {}, false, std::nullopt, std::nullopt},
        {"zsh-plain", "zsh", "zsh", {}, false, std::nullopt, std::nullopt},
        {"fish-plain", "fish", "fish", {}, false, std::nullopt, std::nullopt},
        // Terminal queries as fast as it can print, never reading its input. Raw mode: a canonical-mode
        // line discipline would discard the unread replies instead of filling up.
        {"query-flood",
         "query flood",
         "sh",
         {"-c", "stty raw -echo && exec yes \"$(printf '\\033[c')\""},
         false,
         std::nullopt,
         std::nullopt},
    };
}

class SessionTest : public ::testing::Test {
protected:
    static std::string empty_folder(const std::filesystem::path& path) {
        std::filesystem::create_directories(path);
        return path.string();
    }

    // Configuration text of the server under test; tests may set it before SetUp runs.
    std::string config_text =
        R"({"server": {"server_id": "local-server", "name": "  Test box  "}, "terminal": {"auto_confirm": false}})";
    SessionManager::Options manager_options{test_profiles(), {}, std::chrono::milliseconds(10)};

    void SetUp() override {
        const auto path = temp / "server.json";
        std::ofstream(path) << config_text;
        auto loaded = config::ConfigManager::load_from_path_blocking(path);
        ASSERT_TRUE(loaded) << loaded.error().message();
        config = *loaded;
        screen_log.emplace(ScreenLogWriter::Options{temp / "sessions", 32ull << 20, 20ms});
        manager = SessionManager::create(runtime.executor(), *screen_log, config, manager_options);
    }

    void TearDown() override {
        if (!manager) return;
        auto sessions = run(manager->list_sessions());
        if (sessions) {
            for (const auto& info : *sessions)
                (void)run(manager->close_session(info.id));
        }
    }

    template <class T>
    T run(Async<T> task) {
        return runtime.block_on(std::move(task));
    }

    // A session of the named test profile (bash by default) with the prompt "$ " and, unless asked
    // for, without shell integration (whose start-up scripts read the user's own files).
    SessionId create(std::string profile = "default-shell", TerminalSize size = {24, 80},
                     std::optional<SessionId> sibling = std::nullopt, bool integration = false) {
        CreateSessionArgs args;
        args.profile_id = std::move(profile);
        args.size = size;
        args.env = {{"PS1", "$ "}, {"PROMPT", "$ "}};
        if (!integration) args.env["QUARN_SHELL_INTEGRATION"] = "0";
        args.sibling_session_id = sibling;
        auto created = run(manager->create_session(std::move(args)));
        EXPECT_TRUE(created) << (created ? "" : created.error().message());
        return created ? *created : SessionId{};
    }

    SharedSession session(SessionId id) {
        auto found = run(manager->get_session(id));
        EXPECT_TRUE(found);
        return found ? *found : nullptr;
    }

    // Runs `f` on the session record under its mutex; a session that is gone fails the test as an
    // exception rather than crashing the whole binary.
    template <class F>
    auto with_session(SessionId id, F f) {
        auto shared = session(id);
        if (!shared) throw std::runtime_error("no session " + id.to_string());
        return run([shared, f]() mutable -> Async<decltype(f(std::declval<Session&>()))> {
            auto guard = co_await shared->lock();
            co_return f(*guard);
        }());
    }

    // The emulator's screen and scrollback as text.
    std::string screen(SessionId id) {
        return with_session(id, [](Session& s) {
            std::string text;
            std::vector<emulator::Cell> cells;
            for (std::size_t i = 0; i < s.terminal.line_count(); ++i) {
                s.terminal.read_line(i, cells);
                s.terminal.append_text(text, cells);
                text += '\n';
            }
            return text;
        });
    }
    bool wait_for_screen(SessionId id, std::string_view needle,
                         std::chrono::milliseconds timeout = ::quarn::test::kDeadline) {
        return wait_until([&] { return screen(id).find(needle) != std::string::npos; }, timeout);
    }

    // Registers the probe as a viewer the way attaching does.
    void attach(SessionId id, const ViewerProbe& viewer) {
        with_session(id, [&](Session& s) {
            s.viewers.push_back(viewer.sender());
            s.viewer_sizes.emplace_back(viewer.sender(), s.size);
            return 0;
        });
    }

    void type(SessionId id, std::string_view text) {
        auto written = run(manager->forward_input(id, std::vector<std::uint8_t>(text.begin(), text.end())));
        EXPECT_TRUE(written) << (written ? "" : written.error().message());
    }

    bool exists(SessionId id) { return run(manager->get_session(id)).has_value(); }

    quarn::test::TempDir temp;
    // Shells read their start-up files from HOME: an empty one of the test's own, as CTest gives, so
    // that nothing the user's files print or run reaches the sessions. Set before the runtime's threads
    // start and put back after they end.
    quarn::testing::ScopedEnv empty_home{"HOME", empty_folder(temp.path() / "home")};
    quarn::test::PinnedMachineId machine_id;
    common::async::Runtime runtime{common::async::Runtime::Options{.worker_threads = 4}};
    std::shared_ptr<config::ConfigManager> config;
    std::optional<ScreenLogWriter> screen_log;
    std::shared_ptr<SessionManager> manager;
};

}  // namespace quarn::server::session::testing

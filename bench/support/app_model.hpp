#pragma once
// The application model on a headless UI loop for the benchmarks: AppState connected to a quarn-server
// of this build in a private home, attached to the session a window shows.

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state/app_state.hpp"
#include "app/app_state/global.hpp"
#include "common/latency.hpp"
#include "support/raw_client.hpp"
#include "support/run.hpp"
#include "ui/app.hpp"

namespace quarn::bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app::app_state::AppMessage;
using app::app_state::AppState;
using core::SessionId;

// How the model's server is started and reached: NAME=value entries for its environment, JSON members
// added to its settings file beside "server" (`"remote_desktop": {...}`), and the host the model dials.
struct ServerSetup {
    std::vector<std::string> env;
    std::string settings;
    std::string host = "127.0.0.1";
};

// The application model on a headless UI loop (this thread), connected to its own server and streaming
// the session that `window` shows at rows x cols. Given a wake function (a window loop's), messages wake
// that loop and `turn` does not wait. Given `open_window`, it opens the window once the model is installed
// (its window state added as the main loop adds it) and names the window in place of `window`.
class Model {
    // The server logs its keystroke hops when this process does.
    static std::vector<std::string> latency_environment() {
        if (!common::latency::switch_from_env_value(std::getenv(common::latency::kSwitchVariable))) return {};
        return {std::string(common::latency::kSwitchVariable) + "=1"};
    }
    static std::vector<std::string> with_latency(std::vector<std::string> env) {
        for (auto& e : latency_environment())
            env.push_back(std::move(e));
        return env;
    }

public:
    Model(const std::string& server, const fs::path& dir, std::uint16_t rows, std::uint16_t cols,
          ui::WindowId window = ui::WindowId{1}, std::shared_ptr<const std::function<void()>> wake = nullptr,
          const std::function<ui::WindowId()>& open_window = {}, ServerSetup setup = {})
        : server_(server, dir, with_latency(std::move(setup.env)), {}, setup.settings),
          wake_(wake ? nullptr : *ui::WakeFd::create()),
          channel_(ui::make_channel<AppMessage>(wake ? wake : ui::make_wake_function(wake_))),
          runtime_(std::make_shared<common::async::Runtime>(common::async::Runtime::Options{4, {}})) {
        std::ifstream root(server_.home() / ".ostrelterminal" / "certs" / "quarn-server" / "root-ca.pem");
        app::ClientConfig config;
        config.server_index = 0;
        config.servers.push_back({"bench", "Bench", "wss://" + setup.host + ":" + std::to_string(server_.port()),
                                  server_.secret(), false,
                                  std::string(std::istreambuf_iterator<char>(root), {})});
        app::app_state::global::reset_for_testing();
        AppState state(config, channel_.first.clone(), runtime_);
        if (!open_window) state.windows[window] = std::make_unique<app::app_state::WindowState>(window);
        app::app_state::global::install(std::move(state));
        if (open_window) window = open_window();
        {
            auto s = model();
            s->main_window_id = s->focused_window_id = window;
        }
        model()->connect_to_server();
        if (!turn_until([&](AppState& s) {
                auto id = s.active_session_id_for_window(window);
                if (!id) return false;
                id_ = *id;
                return attached(s);
            }))
            throw std::runtime_error("the model did not attach to a session");
        model()->resize_session(id_, rows, cols);
        model()->send_input_to_session(id_, bytes("PS1='$ '; echo READY\r"));
        if (!turn_until([&](AppState& s) { return screen_has(s, "READY"); }))
            throw std::runtime_error("the shell did not answer");
    }
    ~Model() {
        {
            auto s = model();
            if (s->client) s->client->close_all_terminal_sessions();
        }
        runtime_->shutdown();
        app::app_state::global::reset_for_testing();
    }

    app::app_state::InstanceRefMut model() { return app::app_state::global::instance_mut(); }
    const SessionId& id() const { return id_; }
    const fs::path& server_log() const { return server_.log(); }

    // Applies what the channel holds (waiting up to `wait` for it); the number of TerminalUpdated and
    // TerminalRebuilt messages among it. The UI events the model raised go to `events` when given.
    std::size_t turn(std::chrono::milliseconds wait = 50ms, app::app_state::UiEvents* events = nullptr) {
        if (wake_) {
            wake_->wait(wait);
        } else {
            std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(wait, 1ms));
        }
        std::size_t updates = 0;
        for (auto& message : channel_.second.drain()) {
            updates += std::holds_alternative<AppMessage::TerminalUpdated>(message) ||
                       std::holds_alternative<AppMessage::TerminalRebuilt>(message);
            auto s = model();
            auto raised = s->handle_app_message(std::move(message));
            if (events) events->insert(events->end(), raised.begin(), raised.end());
        }
        return updates;
    }
    template <class Done>
    bool turn_until(Done done, std::chrono::seconds limit = 60s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            turn();
            auto s = model();
            if (done(*s)) return true;
        }
        return false;
    }

    bool attached(AppState& s) const {
        auto it = s.session_runtimes.find(id_);
        return s.streamed_sessions.contains(id_) && it != s.session_runtimes.end() &&
               !it->second.output_on_hold && !it->second.rebuild_in_progress &&
               !it->second.history_request_in_flight;
    }
    bool screen_has(AppState& s, std::string_view text) const {
        auto it = s.session_runtimes.find(id_);
        return it != s.session_runtimes.end() &&
               it->second.terminal_read()->grid_to_string().find(text) != std::string::npos;
    }
    // Cheap: whether the newest raw output holds `text` (it may not be parsed yet).
    bool received(AppState& s, std::string_view text) const {
        const auto bytes = s.session_runtimes.at(id_).raw_history.bytes();
        const auto tail = bytes.subspan(bytes.size() - std::min<std::size_t>(bytes.size(), 4096));
        return std::string_view(reinterpret_cast<const char*>(tail.data()), tail.size()).find(text) !=
               std::string_view::npos;
    }

    static std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

private:
    raw::ServerProcess server_;
    std::shared_ptr<ui::WakeFd> wake_;
    std::pair<ui::Sender<AppMessage>, ui::Receiver<AppMessage>> channel_;
    std::shared_ptr<common::async::Runtime> runtime_;
    SessionId id_;
};

// A model benchmark program's run: HOME is a folder inside `dir` (the model keeps its settings there),
// `register_all` registers the benchmarks and they run; then `finish` releases what they shared and prints
// the summary, and `dir` goes. 1 when the arguments were not understood, else as `run_benchmarks`.
inline int run_model_program(int& argc, char** argv, const char* program, const fs::path& dir,
                             const std::function<void()>& register_all, const std::function<void()>& finish) {
    signal(SIGPIPE, SIG_IGN);
    const auto home = dir / "client-home";
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    register_all();
    const auto ran = run_benchmarks(argc, argv, program);
    if (!ran) return 1;
    finish();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return *ran;
}

}  // namespace quarn::bench

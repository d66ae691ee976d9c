#pragma once
// The instance socket inside the application: one task on the asynchronous runtime accepts this
// user's connections and serves each on a task of its own. Requests never touch the model: each
// becomes an AppMessage for the UI thread, whose answer comes back on a one-shot channel.

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "app/app_state/messages.hpp"
#include "ui/app.hpp"

namespace quarn::common::async {
class Runtime;
}

namespace quarn::app::ipc_listener {

struct Limits {
    std::chrono::milliseconds connection{10000};  // bounds every read of one connection
    std::chrono::milliseconds ui_answer{5000};
};

// Listens on the socket of process `pid` (common::ipc::endpoint_for_pid) and returns at once; a failure
// is only logged and the application runs without the socket.
void spawn(common::async::Runtime& runtime, ui::Sender<app_state::AppMessage> sender, std::uint32_t pid);
// The same on a given socket path.
void spawn_at(common::async::Runtime& runtime, ui::Sender<app_state::AppMessage> sender, std::uint32_t pid,
              std::filesystem::path socket, Limits limits = {});

}  // namespace quarn::app::ipc_listener

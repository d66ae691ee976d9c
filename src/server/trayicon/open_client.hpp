#pragma once
// Bringing the desktop application to the front from the server's menu: running instances (processes
// named "quarn") are asked over their per-instance IPC socket to activate themselves, preferring those
// connected to this local server with the most windows; only when none answers is the application's
// executable started. Everything runs on the caller's thread with plain sockets and deadlines; the
// menu runs it on a thread of its own.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/instance_ipc.hpp"
#include "core/expected.hpp"

namespace quarn::server::trayicon {

using common::ipc::Deadline;
using common::ipc::HelloOk;
using common::ipc::InstanceState;
using common::ipc::IpcStream;
using common::ipc::ReplyErr;
using common::ipc::ReplyOk;
using Reply = common::ipc::IpcServerMessage;

// The instance socket of `pid`; an empty path when it cannot be had (then nothing connects).
std::filesystem::path instance_socket_path(std::uint32_t pid);

// Ids of this user's running processes named "quarn", ascending.
std::vector<std::uint32_t> running_client_pids();

struct OpenClientOptions {
    std::function<std::vector<std::uint32_t>()> candidates = running_client_pids;
    std::function<std::filesystem::path(std::uint32_t)> socket_path = instance_socket_path;
    std::chrono::milliseconds overall{3000};
    std::chrono::milliseconds probe_limit{700};
    std::chrono::milliseconds activate_limit{2000};
    std::optional<std::filesystem::path> own_executable;  // default: /proc/self/exe
    std::optional<std::filesystem::path> home;            // default: HOME or the password database
};

// Probes every candidate and asks them in order of preference to activate. The id of the instance
// that accepted; when instances answered but none accepted, the first of the order, so that no second
// application is started; nothing when no instance answered.
std::optional<std::uint32_t> activate_running_instance(const OpenClientOptions& options = {});

// `folder`/quarn when that is a regular file.
std::optional<std::filesystem::path> client_binary_candidate(const std::filesystem::path& folder);

// The application's executable: next to the server's, then "MacOS" four folders up (the nesting of
// an application bundle), then ~/.ostrelterminal/bin.
std::optional<std::filesystem::path> client_binary_path(const OpenClientOptions& options = {});

struct Activated {
    std::uint32_t pid;
};
struct Launched {
    std::filesystem::path path;
    pid_t pid;
};
struct NotFound {};
struct LaunchFailed {
    std::string error;
};
using OpenOutcome = std::variant<Activated, Launched, NotFound, LaunchFailed>;

// The whole procedure; a launched application is reaped by a thread of its own.
OpenOutcome attempt_open(const OpenClientOptions& options = {});

// Runs attempt_open on a new thread and returns at once.
void spawn_open_client(OpenClientOptions options = {});

}  // namespace quarn::server::trayicon

#pragma once
// Makes sure a quarn-server runs on this machine before the application connects to its local
// server: probe the port of the local entry, else start the program found next to the application (or
// in ~/.ostrelterminal/bin) in a session of its own, and wait until its port answers.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/expected.hpp"

namespace quarn::app::local_server {

struct HostPort {
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const HostPort&) const = default;
};

// Host and port of a "wss://" or "ws://" address; none for another scheme, no port or a bad port.
std::optional<HostPort> host_port_of(std::string_view address);

// True when a TCP connection to the host and port opens (300 ms per resolved address).
bool probe_once(const std::string& host, std::uint16_t port);

// `folder`/quarn-server when that exists.
std::optional<std::filesystem::path> candidate(const std::filesystem::path& folder);
// Next to the running program, else ~/.ostrelterminal/bin/quarn-server.
expected<std::filesystem::path, std::string> server_binary_path();

// Starts the program without arguments in a new session, its standard streams on /dev/null, and
// waits for its end on the thread "server-exit-reaper" so that it leaves no zombie.
expected<pid_t, std::string> spawn_server(const std::filesystem::path& program);

// Whether a quarn-server of this user runs: one holds the single-instance lock
// (~/.ostrelterminal/quarn-server.lock), as /proc/locks shows it. Looked at, never taken, so that a
// server starting at that moment is not turned away.
bool own_server_running();

// Whether a process that lives on holds a flock on the file: a lock whose taker is gone, a zombie or
// exiting is on its way out, whoever still has the descriptor.
bool lock_held_by_live_process(const std::filesystem::path& lock_file);

// The way on when another program answers on the local server's port.
std::string port_in_use_text(std::uint16_t port);

struct ReadinessTimings {
    std::chrono::milliseconds pause{200};
    std::chrono::milliseconds deadline{10000};
};

struct Readiness {
    // The server whose port answers was started by this process less than the deadline ago, by this
    // call or an earlier one (start-up's): its port opens before its TLS identity is written, so a first
    // connect to it may fail.
    bool started = false;
    // Why the application must not connect: another program answers on the port (no server of this
    // user runs), or the server it started ended at once. The text says what to do.
    std::optional<std::string> refusal;
};

// Blocks until the local server answers or gives up; failures are logged, and the ones a connect
// cannot get past are returned as the refusal.
Readiness ensure_local_server_ready(ReadinessTimings timings = {});

}  // namespace quarn::app::local_server

#include "app/local_server.hpp"

#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "app/client_config.hpp"
#include "common/async/thread_name.hpp"
#include "common/spawn.hpp"

namespace quarn::app::local_server {
namespace {

constexpr std::chrono::milliseconds kProbeTimeout{300};

// When this process last started a server (steady clock ticks); 0 before the first.
std::atomic<std::chrono::steady_clock::rep> last_spawn{0};
// The wait status of the server this process started last, once it has ended; -1 while it runs.
std::atomic<int> last_exit{-1};

bool spawned_within(std::chrono::milliseconds deadline) {
    const auto at = last_spawn.load();
    if (at == 0) return false;
    const std::chrono::steady_clock::time_point spawned{std::chrono::steady_clock::duration(at)};
    return std::chrono::steady_clock::now() - spawned < deadline;
}

bool connect_within(const addrinfo& ai, std::chrono::milliseconds timeout) {
    const int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol);
    if (fd < 0) return false;
    bool connected = ::connect(fd, ai.ai_addr, ai.ai_addrlen) == 0;
    if (!connected && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) == 1) {
            int error = 0;
            socklen_t len = sizeof error;
            connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
        }
    }
    ::close(fd);
    return connected;
}

std::optional<std::filesystem::path> executable_folder() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return exe.parent_path();
}

}  // namespace

std::optional<HostPort> host_port_of(std::string_view address) {
    std::string_view rest;
    if (address.starts_with("wss://")) {
        rest = address.substr(6);
    } else if (address.starts_with("ws://")) {
        rest = address.substr(5);
    } else {
        return std::nullopt;
    }
    rest = rest.substr(0, rest.find_first_of("/?"));
    std::string_view host;
    std::string_view port;
    if (rest.starts_with('[')) {
        const auto close = rest.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = rest.substr(1, close - 1);
        auto after = rest.substr(close + 1);
        if (!after.starts_with(':')) return std::nullopt;
        port = after.substr(1);
    } else {
        const auto colon = rest.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
    }
    std::uint16_t number = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (ec != std::errc() || end != port.data() + port.size() || port.empty()) return std::nullopt;
    return HostPort{std::string(host), number};
}

bool probe_once(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
    bool answered = false;
    for (addrinfo* ai = found; ai && !answered; ai = ai->ai_next)
        answered = connect_within(*ai, kProbeTimeout);
    ::freeaddrinfo(found);
    return answered;
}

std::optional<std::filesystem::path> candidate(const std::filesystem::path& folder) {
    auto path = folder / "quarn-server";
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) return path;
    return std::nullopt;
}

expected<std::filesystem::path, std::string> server_binary_path() {
    if (auto folder = executable_folder()) {
        if (auto path = candidate(*folder)) return *path;
    }
    if (auto home = user_home_dir()) {
        if (auto path = candidate(*home / ".ostrelterminal" / "bin")) return *path;
    }
    return unexpected(
        std::string("quarn-server binary not found next to the quarn executable or under "
                    "$HOME/.ostrelterminal/bin/quarn-server"));
}

expected<pid_t, std::string> spawn_server(const std::filesystem::path& program) {
    common::SpawnOptions options;
    options.streams = {common::ChildStream::null(), common::ChildStream::null(), common::ChildStream::null()};
    // A session of its own: the server outlives the application and its terminal.
    options.new_session = true;
    const std::string path = program.string();
    auto spawned = common::spawn_process(path, {path}, options);
    if (!spawned) return unexpected(spawned.error().message());
    const pid_t pid = *spawned;
    last_exit.store(-1);
    try {
        std::thread([pid] {
            common::async::set_current_thread_name("server-exit-reaper");
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            last_exit.store(status);
        }).detach();
    } catch (const std::system_error& e) {
        spdlog::warn("Failed to spawn server reaper thread: {}", e.what());
    }
    return pid;
}

namespace {

// Whether the process lives and has not begun to exit. A dying process's sockets close before its
// flock goes (the kernel releases its files last opened first), and a child forked before its exec
// holds a copy of the descriptor: either way the lock outlives the server for a moment.
bool lives_on(pid_t pid) {
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string text;
    if (!std::getline(stat, text)) return false;
    const auto name_end = text.rfind(')');
    if (name_end == std::string::npos) return false;
    // After the name: state ppid pgrp session tty_nr tpgid flags ...
    std::istringstream fields(text.substr(name_end + 1));
    std::string state;
    long skipped = 0;
    unsigned long flags = 0;
    fields >> state;
    for (int i = 0; i < 5; ++i)
        fields >> skipped;
    if (!(fields >> flags)) return false;
    constexpr unsigned long kExiting = 0x4;
    return state != "Z" && state != "X" && state != "x" && (flags & kExiting) == 0;
}

}  // namespace

bool lock_held_by_live_process(const std::filesystem::path& lock_file) {
    struct stat lock {};
    if (::stat(lock_file.c_str(), &lock) != 0) return false;
    // "1: FLOCK  ADVISORY  WRITE 4242 fe:00:1234567 0 EOF": the owner's pid, the lock's device and inode.
    const std::string file =
        fmt::format("{:02x}:{:02x}:{}", major(lock.st_dev), minor(lock.st_dev), lock.st_ino);
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream in(line);
        std::vector<std::string> tokens;
        for (std::string token; in >> token;)
            tokens.push_back(token);
        const auto flock = std::find(tokens.begin(), tokens.end(), "FLOCK");
        // A "->" line is a process waiting for the lock, not one holding it.
        if (flock == tokens.end() || flock - tokens.begin() != 1 || tokens.end() - flock < 5) continue;
        if (flock[4] != file) continue;
        pid_t pid = 0;
        const auto& owner = flock[3];
        std::from_chars(owner.data(), owner.data() + owner.size(), pid);
        // 0: an owner outside this pid namespace, which cannot be looked at.
        return pid <= 0 || lives_on(pid);
    }
    return false;
}

bool own_server_running() {
    auto home = user_home_dir();
    if (!home) return false;
    return lock_held_by_live_process(*home / ".ostrelterminal" / "quarn-server.lock");
}

std::string port_in_use_text(std::uint16_t port) {
    return fmt::format(
        "Port {} is in use by another program, not by a quarn-server of yours. Set \"relay_port\" in the "
        "\"server\" section of ~/.ostrelterminal/server.json to a free port, or stop that program, then "
        "Retry.",
        port);
}

Readiness ensure_local_server_ready(ReadinessTimings timings) {
    auto address = host_port_of(ClientManagedServer::local_default().host);
    if (!address) {
        spdlog::warn("Cannot determine the local server address; skipping auto-start");
        return {};
    }
    if (probe_once(address->host, address->port)) {
        // A server this process just started may not hold its lock yet; any other answer without a
        // server of this user's is another program's, and nothing of the user's goes to it.
        if (spawned_within(timings.deadline)) return {true, std::nullopt};
        if (own_server_running()) return {};
        spdlog::warn("Port {} answers, but no quarn-server of this user runs: another program holds it",
                     address->port);
        return {false, port_in_use_text(address->port)};
    }
    auto program = server_binary_path();
    if (!program) {
        spdlog::warn("Not spawning a local server: {}", program.error());
        return {};
    }
    spdlog::info("Spawning local quarn-server binary={}", program->string());
    if (auto spawned = spawn_server(*program); !spawned) {
        spdlog::warn("Failed to spawn {}: {}", program->string(), spawned.error());
        return {};
    }
    const auto start = std::chrono::steady_clock::now();
    last_spawn.store(start.time_since_epoch().count());
    while (true) {
        if (std::chrono::steady_clock::now() - start >= timings.deadline) {
            spdlog::warn("Local quarn-server did not become ready within 10s");
            return {};
        }
        std::this_thread::sleep_for(timings.pause);
        if (probe_once(address->host, address->port)) {
            spdlog::info("Local quarn-server is accepting connections");
            return {true, std::nullopt};
        }
        // A server that ended has nothing more to wait for: its log says why.
        if (const int status = last_exit.load(); status >= 0) {
            const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            spdlog::warn("Local quarn-server ended during start-up with status {}", code);
            // Status 0: it found a server of this user's already running, which does not answer here.
            if (code == 0 && own_server_running())
                return {
                    false,
                    fmt::format("A quarn-server of yours is running, but not on port {}: it was started with "
                                "another port (the PORT environment variable, or \"relay_port\" in "
                                "~/.ostrelterminal/server.json before it changed). Stop it or make the "
                                "two agree, then Retry.",
                                address->port)};
            if (code == 0) return {};
            return {false, fmt::format("quarn-server ended at start with status {}; its log in "
                                       "~/.ostrelterminal/logs/quarn-server says why.",
                                       code)};
        }
    }
}

}  // namespace quarn::app::local_server

#include "server/trayicon/open_client.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <poll.h>
#include <pwd.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>
#include <thread>

#include "common/async/thread_name.hpp"
#include "core/json/reader.hpp"
#include "server/session/shell_integration_process.hpp"

namespace quarn::server::trayicon {

namespace {

// Replies longer than this are refused rather than buffered.
constexpr std::size_t kMaxReplyBytes = 65536;

std::optional<std::filesystem::path> home_folder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
        return entry->pw_dir;
    }
    return std::nullopt;
}

int remaining_ms(Deadline deadline) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

// Waits for `events` on fd until the deadline: empty on success.
std::optional<std::string> wait_for(int fd, short events, Deadline deadline) {
    for (;;) {
        const int wait = remaining_ms(deadline);
        if (wait == 0) return "timed out";
        pollfd p{fd, events, 0};
        const int ready = ::poll(&p, 1, wait);
        if (ready > 0) return std::nullopt;
        if (ready < 0 && errno != EINTR) return std::string(std::strerror(errno));
    }
}

enum class Outcome { Answered, TimedOut, Failed };

struct ProbeResult {
    Outcome outcome = Outcome::Failed;
    std::string error;
    InstanceState state;
};

quarn::expected<IpcStream, std::string> connect_and_greet(const OpenClientOptions& options, std::uint32_t pid,
                                                          Deadline deadline) {
    auto stream = IpcStream::connect(options.socket_path(pid), deadline);
    if (!stream) return quarn::unexpected(stream.error());
    auto hello = stream->request(kHelloRequest, deadline);
    if (!hello) return quarn::unexpected(hello.error());
    const auto* ok = std::get_if<HelloOk>(&*hello);
    if (ok == nullptr || ok->pid != pid) return quarn::unexpected(std::string("unexpected handshake reply"));
    return std::move(*stream);
}

ProbeResult probe_instance(const OpenClientOptions& options, std::uint32_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + options.probe_limit;
    ProbeResult result;
    auto stream = connect_and_greet(options, pid, deadline);
    if (!stream) {
        result.outcome = stream.error() == "timed out" ? Outcome::TimedOut : Outcome::Failed;
        result.error = stream.error();
        return result;
    }
    auto reply = stream->request(kQueryRequest, deadline);
    if (!reply) {
        result.outcome = reply.error() == "timed out" ? Outcome::TimedOut : Outcome::Failed;
        result.error = reply.error();
        return result;
    }
    const auto* state = std::get_if<InstanceState>(&*reply);
    if (state == nullptr) {
        result.error = "unexpected query reply";
        return result;
    }
    result.outcome = Outcome::Answered;
    result.state = *state;
    return result;
}

}  // namespace

quarn::expected<Reply, std::string> parse_reply(std::string_view line) {
    core::json::Reader reader(line);
    std::optional<std::string> type;
    std::optional<std::uint64_t> proto, pid, windows;
    std::optional<bool> connected, is_local;
    std::optional<std::string> reason;
    auto fail = [&]() -> quarn::expected<Reply, std::string> {
        return quarn::unexpected(reader.error().message());
    };
    if (!reader.begin_object()) return fail();
    std::string_view key;
    for (bool first = true;; first = false) {
        const auto next = reader.next_member(first, key);
        if (next == core::json::Reader::Next::Error) return fail();
        if (next == core::json::Reader::Next::End) break;
        bool read = true;
        if (key == "type") {
            type.emplace();
            read = reader.read_string(*type);
        } else if (key == "proto" || key == "pid") {
            std::uint64_t value = 0;
            read = reader.read_unsigned(0xFFFFFFFFu, "u32", value);
            (key == "proto" ? proto : pid) = value;
        } else if (key == "windows") {
            windows.emplace();
            read = reader.read_unsigned(UINT64_MAX, "u64", *windows);
        } else if (key == "connected" || key == "is_local") {
            bool value = false;
            read = reader.read_bool(value);
            (key == "connected" ? connected : is_local) = value;
        } else if (key == "reason") {
            reason.emplace();
            read = reader.read_string(*reason);
        } else {
            read = reader.skip_value();
        }
        if (!read) return fail();
    }
    if (!reader.at_end()) {
        reader.fail_here("trailing characters");
        return fail();
    }
    auto missing = [](std::string_view field) -> quarn::expected<Reply, std::string> {
        return quarn::unexpected(fmt::format("missing field `{}`", field));
    };
    if (!type) return missing("type");
    if (*type == "hello_ok") {
        if (!proto) return missing("proto");
        if (!pid) return missing("pid");
        return Reply(HelloOk{static_cast<std::uint32_t>(*proto), static_cast<std::uint32_t>(*pid)});
    }
    if (*type == "state") {
        if (!connected) return missing("connected");
        if (!is_local) return missing("is_local");
        if (!windows) return missing("windows");
        return Reply(InstanceState{*connected, *is_local, *windows});
    }
    if (*type == "ok") return Reply(ReplyOk{});
    if (*type == "err") {
        if (!reason) return missing("reason");
        return Reply(ReplyErr{*reason});
    }
    return quarn::unexpected(
        fmt::format("unknown variant `{}`, expected one of `hello_ok`, `state`, `ok`, `err`", *type));
}

quarn::expected<IpcStream, std::string> IpcStream::connect(const std::filesystem::path& socket,
                                                           Deadline deadline) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto& path = socket.native();
    if (path.size() >= sizeof(address.sun_path))
        return quarn::unexpected(std::string("socket path too long"));
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return quarn::unexpected(std::string(std::strerror(errno)));
    IpcStream stream(fd);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS) return quarn::unexpected(std::string(std::strerror(errno)));
        if (auto failed = wait_for(fd, POLLOUT, deadline)) return quarn::unexpected(*failed);
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) return quarn::unexpected(std::string(std::strerror(error)));
    }
    return stream;
}

IpcStream::IpcStream(IpcStream&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)) {}

IpcStream& IpcStream::operator=(IpcStream&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        buffer_ = std::move(other.buffer_);
    }
    return *this;
}

IpcStream::~IpcStream() {
    if (fd_ >= 0) ::close(fd_);
}

quarn::expected<Reply, std::string> IpcStream::request(std::string_view json, Deadline deadline) {
    std::string out = std::string(json) + "\n";
    std::size_t sent = 0;
    while (sent < out.size()) {
        const ssize_t n = ::send(fd_, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (auto failed = wait_for(fd_, POLLOUT, deadline)) return quarn::unexpected(*failed);
        } else if (n < 0 && errno != EINTR) {
            return quarn::unexpected(std::string(std::strerror(errno)));
        }
    }
    for (;;) {
        if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
                line.pop_back();
            return parse_reply(line);
        }
        if (buffer_.size() > kMaxReplyBytes) return quarn::unexpected(std::string("reply too long"));
        char chunk[4096];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n > 0) {
            buffer_.append(chunk, static_cast<std::size_t>(n));
        } else if (n == 0) {
            return quarn::unexpected(std::string("connection closed"));
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (auto failed = wait_for(fd_, POLLIN, deadline)) return quarn::unexpected(*failed);
        } else if (errno != EINTR) {
            return quarn::unexpected(std::string(std::strerror(errno)));
        }
    }
}

std::filesystem::path instance_socket_path(std::uint32_t pid) {
    const auto base = home_folder().value_or(std::filesystem::temp_directory_path());
    return base / ".ostrelterminal" / "instances" / fmt::format("ostrel-terminal-client-{}.sock", pid);
}

std::vector<std::uint32_t> running_client_pids() {
    std::vector<std::uint32_t> pids;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return pids;
    while (const dirent* entry = ::readdir(proc)) {
        std::uint32_t pid = 0;
        const std::string_view name = entry->d_name;
        if (name.empty() ||
            !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            continue;
        }
        pid = static_cast<std::uint32_t>(std::strtoul(entry->d_name, nullptr, 10));
        if (pid == 0) continue;
        std::ifstream comm(fmt::format("/proc/{}/comm", pid));
        std::string process_name;
        if (std::getline(comm, process_name) && process_name == "quarn") pids.push_back(pid);
    }
    ::closedir(proc);
    std::sort(pids.begin(), pids.end());
    return pids;
}

std::optional<std::uint32_t> activate_running_instance(const OpenClientOptions& options) {
    const auto deadline = std::chrono::steady_clock::now() + options.overall;
    const auto candidates = options.candidates();
    spdlog::debug("Tray Open: probing running clients {}", candidates);

    std::vector<std::pair<std::uint32_t, std::uint64_t>> preferred;  // (pid, windows)
    std::vector<std::uint32_t> others;
    for (const auto pid : candidates) {
        if (std::chrono::steady_clock::now() >= deadline) break;
        const auto probe = probe_instance(options, pid);
        switch (probe.outcome) {
            case Outcome::TimedOut:
                spdlog::debug("Tray Open: probe timed out pid={}", pid);
                break;
            case Outcome::Failed:
                spdlog::debug("Tray Open: probe failed pid={} error={}", pid, probe.error);
                break;
            case Outcome::Answered:
                if (probe.state.connected && probe.state.is_local) {
                    preferred.emplace_back(pid, probe.state.windows);
                } else {
                    others.push_back(pid);
                }
                break;
        }
    }
    std::stable_sort(preferred.begin(), preferred.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    std::vector<std::uint32_t> order;
    for (const auto& [pid, windows] : preferred)
        order.push_back(pid);
    order.insert(order.end(), others.begin(), others.end());
    if (order.empty()) return std::nullopt;

    for (const auto pid : order) {
        if (std::chrono::steady_clock::now() >= deadline) break;
        const auto attempt_deadline = std::chrono::steady_clock::now() + options.activate_limit;
        auto stream = connect_and_greet(options, pid, attempt_deadline);
        quarn::expected<Reply, std::string> reply = quarn::unexpected(std::string());
        if (stream) {
            reply = stream->request(kActivateRequest, attempt_deadline);
        } else {
            reply = quarn::unexpected(stream.error());
        }
        if (reply && std::holds_alternative<ReplyOk>(*reply)) return pid;
        if (reply && std::holds_alternative<ReplyErr>(*reply)) {
            spdlog::debug("Tray Open: activate rejected pid={} reason={}", pid,
                          std::get<ReplyErr>(*reply).reason);
        } else if (!reply && reply.error() == "timed out") {
            spdlog::debug("Tray Open: activate timed out pid={}", pid);
        } else {
            spdlog::debug("Tray Open: activate failed pid={} error={}", pid,
                          reply ? std::string("unexpected activate reply") : reply.error());
        }
    }
    // Instances are running but none took the activation: starting another would only add a window.
    return order.front();
}

std::optional<std::filesystem::path> client_binary_candidate(const std::filesystem::path& folder) {
    const auto path = folder / "quarn";
    std::error_code error;
    if (std::filesystem::is_regular_file(path, error)) return path;
    return std::nullopt;
}

std::optional<std::filesystem::path> client_binary_path(const OpenClientOptions& options) {
    auto exe = options.own_executable;
    if (!exe) {
        std::error_code error;
        auto resolved = std::filesystem::read_symlink("/proc/self/exe", error);
        if (!error) exe = std::move(resolved);
    }
    if (exe) {
        const auto folder = exe->parent_path();
        if (auto found = client_binary_candidate(folder)) return found;
        auto ancestor = folder;
        for (int i = 0; i < 4; ++i)
            ancestor = ancestor.parent_path();
        if (auto found = client_binary_candidate(ancestor / "MacOS")) return found;
    }
    if (auto home = options.home ? options.home : home_folder()) {
        if (auto found = client_binary_candidate(*home / ".ostrelterminal" / "bin")) return found;
    }
    return std::nullopt;
}

OpenOutcome attempt_open(const OpenClientOptions& options) {
    if (const auto pid = activate_running_instance(options)) {
        spdlog::info("Tray Open: brought the running client to the foreground pid={}", *pid);
        return Activated{*pid};
    }
    const auto path = client_binary_path(options);
    if (!path) {
        spdlog::warn("Tray Open: no running client and no quarn binary found next to the server");
        return NotFound{};
    }
    const auto home = options.home ? options.home : home_folder();
    auto child = session::spawn_detached(path->string(), {}, home);
    if (!child) {
        spdlog::warn("Tray Open: failed to launch {}: {}", path->string(), child.error());
        return LaunchFailed{child.error()};
    }
    try {
        std::thread([pid = *child] {
            common::async::set_current_thread_name("quarn-cl-reaper");
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error& error) {
        spdlog::warn("Tray Open: failed to spawn client reaper thread: {}", error.what());
    }
    spdlog::info("Tray Open: launched client");
    return Launched{*path, *child};
}

void spawn_open_client(OpenClientOptions options) {
    try {
        std::thread([options = std::move(options)] {
            common::async::set_current_thread_name("quarn-tray-open");
            attempt_open(options);
        }).detach();
    } catch (const std::system_error& error) {
        spdlog::warn("Tray Open: failed to spawn worker thread: {}", error.what());
    }
}

}  // namespace quarn::server::trayicon

#include "server/trayicon/open_client.hpp"

#include <errno.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include "common/async/thread_name.hpp"
#include "common/home.hpp"
#include "server/session/shell_integration_process.hpp"

namespace quarn::server::trayicon {

namespace {

enum class Outcome { Answered, TimedOut, Failed };

struct ProbeResult {
    Outcome outcome = Outcome::Failed;
    std::string error;
    InstanceState state;
};

ProbeResult probe(const OpenClientOptions& options, std::uint32_t pid) {
    ProbeResult result;
    auto state = common::ipc::probe_instance(options.socket_path(pid), pid,
                                             std::chrono::steady_clock::now() + options.probe_limit);
    if (!state) {
        result.outcome = state.error() == "timed out" ? Outcome::TimedOut : Outcome::Failed;
        result.error = state.error();
        return result;
    }
    result.outcome = Outcome::Answered;
    result.state = *state;
    return result;
}

}  // namespace

std::filesystem::path instance_socket_path(std::uint32_t pid) {
    return common::ipc::endpoint_for_pid(pid).value_or(std::filesystem::path());
}

std::vector<std::uint32_t> running_client_pids() {
    return common::ipc::processes_named("quarn");
}

std::optional<std::uint32_t> activate_running_instance(const OpenClientOptions& options) {
    const auto deadline = std::chrono::steady_clock::now() + options.overall;
    const auto candidates = options.candidates();
    spdlog::debug("Tray Open: probing running clients {}", candidates);

    std::vector<std::pair<std::uint32_t, std::uint64_t>> preferred;  // (pid, windows)
    std::vector<std::uint32_t> others;
    for (const auto pid : candidates) {
        if (std::chrono::steady_clock::now() >= deadline) break;
        const auto probe = ::quarn::server::trayicon::probe(options, pid);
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
        auto stream = common::ipc::connect_and_greet(options.socket_path(pid), pid, attempt_deadline);
        quarn::expected<Reply, std::string> reply = quarn::unexpected(std::string());
        if (stream) {
            reply = stream->request(common::ipc::Activate{}, attempt_deadline);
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
    if (auto home = options.home ? options.home : common::home_folder()) {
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
    const auto home = options.home ? options.home : common::home_folder();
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

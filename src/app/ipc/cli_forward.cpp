#include "app/ipc/cli_forward.hpp"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "common/instance_ipc.hpp"
#include "core/utf8.hpp"

extern char** environ;

namespace quarn::app::cli_forward {

namespace {

namespace ipc = common::ipc;
using Clock = std::chrono::steady_clock;

// Variables that describe the launching terminal rather than the user's setup.
constexpr std::array<std::string_view, 17> kTerminalVariables = {
    "PWD",         "OLDPWD",       "SHLVL",
    "_",           "LINES",        "COLUMNS",
    "TERM",        "TERM_PROGRAM", "TERM_PROGRAM_VERSION",
    "VTE_VERSION", "COLORTERM",    "TMUX",
    "TMUX_PANE",   "WT_SESSION",   "WT_PANE",
    "STY",         "WINDOW"};

std::vector<std::uint32_t> default_candidates() {
    std::error_code error;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || exe.filename().empty()) return {};
    auto pids = ipc::processes_named(exe.filename().string());
    const auto self = static_cast<std::uint32_t>(::getpid());
    std::erase(pids, self);
    return pids;
}

std::filesystem::path default_socket_path(std::uint32_t pid) {
    return ipc::endpoint_for_pid(pid).value_or(std::filesystem::path());
}

enum class Taken { Yes, Rejected, Failed };

Taken open_terminal_on(const ForwardOptions& options, std::uint32_t pid, const ForwardRequest& request) {
    const auto deadline = Clock::now() + options.open_limit;
    auto stream = ipc::connect_and_greet(options.socket_path(pid), pid, deadline);
    auto reply = stream
                     ? stream->request(ipc::OpenTerminal{request.cwd, request.envs, request.file}, deadline)
                     : quarn::expected<ipc::IpcServerMessage, std::string>(quarn::unexpected(stream.error()));
    if (reply && std::holds_alternative<ipc::ReplyOk>(*reply)) return Taken::Yes;
    if (reply && std::holds_alternative<ipc::ReplyErr>(*reply)) {
        spdlog::debug("CLI forward: open_terminal rejected pid={} reason={}", pid,
                      std::get<ipc::ReplyErr>(*reply).reason);
        return Taken::Rejected;
    }
    if (!reply && reply.error() == "timed out") {
        spdlog::debug("CLI forward: open timed out pid={}", pid);
    } else {
        spdlog::debug("CLI forward: open failed pid={} error={}", pid,
                      reply ? std::string("unexpected open_terminal reply") : reply.error());
    }
    return Taken::Failed;
}

}  // namespace

std::map<std::string, std::string> collect_forwarded_envs(bool from_terminal, char** environment) {
    std::map<std::string, std::string> envs;
    if (!from_terminal) return envs;
    std::size_t total = 0;
    for (char** entry = environment != nullptr ? environment : environ; entry != nullptr && *entry != nullptr;
         ++entry) {
        const std::string_view text(*entry);
        const auto eq = text.find('=');
        const auto name = text.substr(0, eq);
        const auto value = eq == std::string_view::npos ? std::string_view() : text.substr(eq + 1);
        if (name.empty()) continue;
        if (std::find(kTerminalVariables.begin(), kTerminalVariables.end(), name) != kTerminalVariables.end())
            continue;
        if (total + name.size() + value.size() > kEnvironmentCap) {
            spdlog::warn("Forwarded environment cap reached; dropping remaining variables total={}", total);
            break;
        }
        total += name.size() + value.size();
        envs.insert_or_assign(core::lossy_utf8(name), core::lossy_utf8(value));
    }
    return envs;
}

std::optional<std::uint32_t> try_forward(const ForwardRequest& request, Clock::time_point deadline,
                                         const ForwardOptions& given) {
    ForwardOptions options = given;
    if (!options.candidates) options.candidates = default_candidates;
    if (!options.socket_path) options.socket_path = default_socket_path;

    const auto pids = options.candidates();
    spdlog::debug("CLI forward: probing running instances candidates={}", pids.size());
    std::vector<std::pair<std::uint32_t, std::uint64_t>> suitable;  // (pid, windows)
    for (const auto pid : pids) {
        if (Clock::now() > deadline) break;
        auto state = ipc::probe_instance(options.socket_path(pid), pid, Clock::now() + options.probe_limit);
        if (!state) {
            if (state.error() == "timed out") {
                spdlog::debug("CLI forward: probe timed out pid={}", pid);
            } else {
                spdlog::debug("CLI forward: probe failed pid={} error={}", pid, state.error());
            }
            continue;
        }
        if (state->connected && state->is_local) {
            spdlog::info("CLI forward: instance is connected to the local server pid={} windows={}", pid,
                         state->windows);
            suitable.emplace_back(pid, state->windows);
        } else {
            spdlog::debug("CLI forward: instance not on the local server pid={} connected={} is_local={}",
                          pid, state->connected, state->is_local);
        }
    }
    std::sort(suitable.begin(), suitable.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    // The environment may hold tokens: its size is logged, never its content.
    spdlog::debug("CLI forward: request cwd={} envs={} file={}", request.cwd, request.envs.size(),
                  request.file.value_or(""));
    for (const auto& [pid, windows] : suitable) {
        if (Clock::now() > deadline) break;
        switch (open_terminal_on(options, pid, request)) {
            case Taken::Yes:
                spdlog::info("CLI launch forwarded to running instance pid={}", pid);
                return pid;
            case Taken::Rejected:
                spdlog::debug("CLI forward: instance rejected the request pid={}", pid);
                break;
            case Taken::Failed:
                spdlog::debug("CLI forward: instance vanished or timed out pid={}", pid);
                break;
        }
    }
    spdlog::info("CLI forward: no suitable running instance; starting a full one");
    return std::nullopt;
}

}  // namespace quarn::app::cli_forward

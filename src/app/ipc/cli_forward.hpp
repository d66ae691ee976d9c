#pragma once
// Launch forwarding: a launch with a start-up folder first offers it to a running instance of this
// user that is connected to the local server; the new process exits when one takes it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quarn::app::cli_forward {

inline constexpr std::size_t kEnvironmentCap = 131072;  // bytes of names plus values

struct ForwardRequest {
    std::string cwd;
    std::map<std::string, std::string> envs;
    std::optional<std::string> file;
};

// The launching shell's environment, taken only when `from_terminal`: every variable except those
// that describe the launching terminal, cut (with one warning) at the first that would take the total
// over kEnvironmentCap. `environment` is a null-terminated "NAME=value" list (default: the process's).
std::map<std::string, std::string> collect_forwarded_envs(bool from_terminal, char** environment = nullptr);

struct ForwardOptions {
    // Default: this user's processes named like the running executable, without this process.
    std::function<std::vector<std::uint32_t>()> candidates;
    // Default: common::ipc::endpoint_for_pid.
    std::function<std::filesystem::path(std::uint32_t)> socket_path;
    std::chrono::milliseconds probe_limit{700};
    std::chrono::milliseconds open_limit{3000};
};

// Offers the request to the suitable instances, most windows first. The id of the instance that took
// it, or none; never fails otherwise.
std::optional<std::uint32_t> try_forward(const ForwardRequest& request,
                                         std::chrono::steady_clock::time_point deadline,
                                         const ForwardOptions& options = {});

}  // namespace quarn::app::cli_forward

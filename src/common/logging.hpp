#pragma once
// Logging set-up shared by every program: one log file per launch plus standard output, written by
// the log writer thread, with a level filter given as directives ("debug,git=info,net=warn") that an
// environment variable can replace. Code logs through spdlog; `logger_for` gives a named target.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/expected.hpp"

namespace spdlog {
class logger;
}

namespace quarn::common {

struct LoggingOptions {
    std::string program;           // names the file: "{program}_{%Y-%m-%d_%H-%M-%S_%3f}.log"
    std::filesystem::path folder;  // empty: no file, standard output only
    std::string default_filter = "info";
    std::string env_override;  // variable whose directives replace the default, if set and valid
    bool to_stdout = true;
    std::size_t queue_capacity = 8192;
};

struct LogFilter {
    int level = 0;  // spdlog::level::level_enum of targets not named below
    std::map<std::string, int> targets;
};

// Comma-separated directives, each a level ("debug") or "target=level"; levels are trace, debug,
// info, warn, error, critical and off. Nothing when any directive does not parse. Without a bare
// level, other targets log errors only.
std::optional<LogFilter> parse_log_filter(std::string_view directives);

struct LoggingSetup {
    std::optional<std::filesystem::path> log_file;  // nothing when logging goes to standard output only
};

// Installs the pipeline as spdlog's default logger. A log file that cannot be opened is reported on
// standard error and logging continues without it; an error only when the writer cannot start.
expected<LoggingSetup, std::string> init_logging(const LoggingOptions& options);

// A logger for a target (a module name) with the same sinks and its level from the filter. Loggers
// made before init_logging keep the sinks they were made with.
std::shared_ptr<spdlog::logger> logger_for(const std::string& target);

// Waits up to `limit` for the writer to write and flush what is queued; true when it did. Without a
// writer it returns at once.
bool flush_logging(std::chrono::milliseconds limit = std::chrono::seconds(2));

}  // namespace quarn::common

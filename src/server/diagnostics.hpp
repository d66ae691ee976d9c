#pragma once
// The server's logging: one log file per run beside standard output through the log writer thread,
// and flush_and_exit, the way the server ends itself.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/expected.hpp"

namespace quarn::server {

inline constexpr const char* kProgramName = "quarn-server";
inline constexpr const char* kVersion = "1.0.0";
// The variable whose directives replace the default filter ("debug,http=warn").
inline constexpr const char* kLogFilterVariable = "SPDLOG_LEVEL";

// <home>/.ostrelterminal/logs/quarn-server (the temporary folder when there is no home).
std::filesystem::path log_folder();

// "server"."log_to_file" of the configuration file; true when the file is missing or unreadable, the
// JSON is invalid, or the key is missing or not a boolean.
bool read_log_to_file_switch(const std::filesystem::path& config_file);

// Everything at debug, the networking, HTTP, glob, ignore-walk and MCP protocol targets at warn.
std::string default_log_filter();

// Sets up logging: with the switch on a new "quarn-server_{stamp}.log" in `folder` (0600 in a 0700
// folder) plus standard output, else standard output only. The log file's path, or nothing. An error
// only when the writer thread cannot start.
expected<std::optional<std::filesystem::path>, std::string> init_tracing(bool log_to_file,
                                                                         const std::filesystem::path& folder);

// Gives the log writer at most 2 s to write what is queued, then ends the process with `status`
// without running any further clean-up.
[[noreturn]] void flush_and_exit(int status);

}  // namespace quarn::server

#pragma once
// The application's folders and logging: one log file per launch in <home>/.ostrelterminal/logs/quarn,
// filtered by target prefix with a built-in directive list that SPDLOG_LEVEL replaces.

#include <filesystem>
#include <optional>
#include <string>

#include "common/prefix_logging.hpp"

namespace quarn::app::diagnostics {

inline constexpr const char* kVersion = "1.0.0";
inline constexpr const char* kLogFilterVariable = "SPDLOG_LEVEL";

// USERPROFILE when set and not empty, else HOME when set and not empty, else the temporary folder.
std::filesystem::path home_folder();
// <home>/.ostrelterminal
std::filesystem::path data_folder();
// <data>/logs/quarn
std::filesystem::path log_folder();

// The built-in directives: the application at debug, the UI framework at info, the shared libraries,
// protocol and transport off; anything else matches nothing and is off.
const char* default_log_filter();

// SPDLOG_LEVEL's directives when every one of them parses (an empty value: nothing is logged), else
// the built-in list.
common::PrefixLogFilter tracing_filter();

struct AppLogging {
    std::filesystem::path log_dir;
    std::optional<std::filesystem::path> log_file;  // nothing: logging goes to standard output
};

// Crash handler, log file (0600 in 0700 folders) or standard output, log clean-up thread, and the
// line "quarn starting". Runs first thing in main().
AppLogging init_logging();

}  // namespace quarn::app::diagnostics

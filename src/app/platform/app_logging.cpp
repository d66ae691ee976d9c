/*
 * Builds the per-user folder paths and brings up logging for the process. init_logging installs
 * the crash handlers, sets up a filtered log in the log folder, repeats the set-up on standard
 * output when that yields no log file, and ends the process if set-up itself fails. The data and
 * log folders both derive from home_folder, so a change there moves them together.
 */
#include "app/platform/app_logging.hpp"

#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "common/diagnostics.hpp"
#include "common/log_cleanup.hpp"

#ifndef QUARN_COMMIT
#define QUARN_COMMIT "00000000"
#endif
#ifndef QUARN_COMMIT_TIME
#define QUARN_COMMIT_TIME "1970-01-01T00:00:00Z"
#endif

namespace quarn::app::diagnostics {

namespace fs = std::filesystem;

namespace {

// An empty variable counts as unset, so USERPROFILE set to nothing lets home_folder go on to HOME.
std::optional<fs::path> non_empty_variable(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return fs::path(value);
}

}  // namespace

fs::path home_folder() {
    if (auto home = non_empty_variable("USERPROFILE")) return *home;
    if (auto home = non_empty_variable("HOME")) return *home;
    // The error_code overload reports a failed lookup here instead of throwing.
    std::error_code ec;
    auto temp = fs::temp_directory_path(ec);
    return ec ? fs::path("/tmp") : temp;
}

fs::path data_folder() { return home_folder() / ".ostrelterminal"; }

fs::path log_folder() { return data_folder() / "logs" / "quarn"; }

const char* default_log_filter() {
    return "quarn=debug,quarn_ui=info,quarn_screen_client=debug,quarn_screen_common=debug,"
           "quarn_common=off,quarn_core=off,quarn_transport=off,quarn_screen_ctl=off";
}

common::PrefixLogFilter tracing_filter() {
    if (const char* value = std::getenv(kLogFilterVariable))
        if (auto filter = common::parse_prefix_log_filter(value)) return *filter;
    // Should the built-in list itself fail to parse, a default-constructed filter takes its place.
    return common::parse_prefix_log_filter(default_log_filter()).value_or(common::PrefixLogFilter{});
}

AppLogging init_logging() {
    AppLogging result;
    result.log_dir = log_folder();
    common::install_crash_handlers(result.log_dir, kVersion);

    common::LoggingOptions options;
    options.program = "quarn";
    options.folder = result.log_dir;
    options.to_stdout = false;
    const common::PrefixLogFilter filter = tracing_filter();
    auto setup = common::init_prefix_logging(options, filter);
    if (setup && !setup->log_file) {
        // No log file: standard output instead.
        options.folder.clear();
        options.to_stdout = true;
        // Replaces the first result, so the check below and the log file returned both reflect the
        // second attempt.
        setup = common::init_prefix_logging(options, filter);
    }
    if (!setup) {
        std::fprintf(stderr, "failed to spawn the log writer thread: %s\n", setup.error().c_str());
        std::exit(1);
    }
    result.log_file = setup->log_file;
    // Takes result.log_dir because the fallback clears options.folder.
    common::spawn_log_cleanup(result.log_dir, "Cleaned up old client log files", "quarn::diagnostics");
    spdlog::info("quarn starting version={} commit={} commit_time={} log_dir={} tracing_log={}", kVersion,
                 QUARN_COMMIT, QUARN_COMMIT_TIME, result.log_dir.string(),
                 result.log_file ? result.log_file->string() : std::string("None"));
    return result;
}

}  // namespace quarn::app::diagnostics

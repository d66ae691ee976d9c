/*
 * Runs git as a child process and keeps a mutex-guarded table of the runs in progress. A command
 * object gathers arguments, environment, folder and input; both of its output methods turn these
 * into process options for run_tracked, which registers the run, starts git and looks at how it
 * ended. The guard from the registration owns the table entry and erases it on destruction. The
 * table feeds log lines and in_flight; no run waits for another because of it.
 */
#include "server/git/tracker.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "common/unicode_trim.hpp"
#include "server/git/read_safety.hpp"

namespace quarn::server::git {

namespace {

struct GitOpInfo {
    std::string label;
    std::string dir;
    std::chrono::steady_clock::time_point start;
    std::string file;
    std::uint_least32_t line = 0;
};

// Ordered by number, so scans list the oldest run first.
struct Registry {
    std::mutex mutex;
    std::map<std::uint64_t, GitOpInfo> in_flight;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

// Holds the last number given out. The first run gets 1, which leaves 0 free for a guard that owns
// nothing.
std::atomic<std::uint64_t> git_op_counter{0};

std::string file_name(const char* path) {
    return std::filesystem::path(path).filename().string();
}

quarn::expected<GitOutput, std::string> run_tracked(const GitCommand& command,
                                                    const session::ProcessOptions& options,
                                                    std::source_location caller) {
    // Declared before the work so that it outlives it: the entry leaves the table on every return
    // below, also when the arguments cannot be built and git is not started.
    auto guard = tracker::register_op(command, caller);
    // Reads run nothing that the repository's configuration names.
    auto arguments = run_arguments(git_program(), command.arguments(), options);
    if (!arguments) return quarn::unexpected(arguments.error());
    auto output = session::run_captured(git_program(), *arguments, options);
    // A run ended by its time limit was not stopped by a lock file, so its partial error text is
    // not searched.
    if (output && !output->timed_out) guard.report_if_lock_contention(*output);
    return output;
}

}  // namespace

const std::string& git_program() {
    // The lookup runs once, on first use. With PATH "bin:/opt/x:/usr/bin" it skips "bin", tries
    // /opt/x/git and, if that is no executable file, /usr/bin/git.
    static const std::string program = [] {
        const char* path = std::getenv("PATH");
        std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
        while (!dirs.empty()) {
            const auto end = dirs.find(':');
            const auto dir = dirs.substr(0, end);
            dirs = end == std::string_view::npos ? std::string_view{} : dirs.substr(end + 1);
            // A relative entry would name a folder of whatever repository git runs in.
            if (!dir.starts_with('/')) continue;
            std::string candidate = std::string(dir) + "/git";
            struct stat st {};
            // stat follows links, so a link to the program counts. The regular-file test is needed
            // because access with X_OK can also accept a folder named git.
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        return std::string("git");
    }();
    return program;
}

GitCommand& GitCommand::arg(std::string value) {
    args_.push_back(std::move(value));
    return *this;
}

GitCommand& GitCommand::args(const std::vector<std::string>& values) {
    args_.insert(args_.end(), values.begin(), values.end());
    return *this;
}

GitCommand& GitCommand::env(std::string name, std::string value) {
    env_[std::move(name)] = std::move(value);
    return *this;
}

GitCommand& GitCommand::current_dir(std::string dir) {
    dir_ = std::move(dir);
    return *this;
}

GitCommand& GitCommand::input(std::string bytes) {
    input_ = std::move(bytes);
    return *this;
}

std::string GitCommand::label() const {
    std::string text = "git";
    for (const auto& value : args_) {
        text += ' ';
        text += session::lossy_utf8(value);
    }
    return text;
}

std::string GitCommand::dir_text() const {
    return dir_ ? session::lossy_utf8(*dir_) : std::string("<inherit>");
}

quarn::expected<GitOutput, std::string> GitCommand::output(std::source_location caller) const {
    session::ProcessOptions options;
    options.env = env_;
    if (dir_) options.cwd = *dir_;
    options.input = input_;
    options.max_output = kMaxGitOutput;
    return run_tracked(*this, options, caller);
}

quarn::expected<GitOutput, std::string> GitCommand::output_with_timeout(std::chrono::milliseconds limit,
                                                                        std::source_location caller) const {
    session::ProcessOptions options;
    options.env = env_;
    if (dir_) options.cwd = *dir_;
    options.input = input_;
    options.max_output = kMaxGitOutput;
    options.new_session = true;
    options.timeout = limit;
    auto output = run_tracked(*this, options, caller);
    // A run cut off by the limit becomes an error here, so the caller cannot take its partial
    // output for a full answer.
    if (output && output->timed_out)
        return quarn::unexpected("git operation timed out after " + format_duration(limit));
    return output;
}

GitCommand git_command() {
    GitCommand command;
    // git reads as many numbered key and value pairs as the count says, starting at 0. Another
    // setting needs KEY_1, VALUE_1 and a count of 2; reusing KEY_0 would replace quotepath.
    command.env("GIT_CONFIG_COUNT", "1")
        .env("GIT_CONFIG_KEY_0", "core.quotepath")
        .env("GIT_CONFIG_VALUE_0", "off")
        .env("GIT_TERMINAL_PROMPT", "0")
        .env("GCM_INTERACTIVE", "never");
    return command;
}

std::string format_duration(std::chrono::nanoseconds duration) {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(duration).count();
    if (ms < 1000) return fmt::format("{}ms", ms);
    if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
    // Fractions of a millisecond are already cut off. 1050 ms prints as "1.050" and is trimmed to
    // "1.05s". Whole seconds returned above, so a non-zero decimal is left and the loop stops
    // before the point.
    auto text = fmt::format("{:.3f}", static_cast<double>(ms) / 1000.0);
    while (text.back() == '0')
        text.pop_back();
    return text + "s";
}

namespace tracker {

bool tracker_log_enabled() {
    // Read once, so a later change of the environment has no effect. What the text says does not
    // matter: "0" switches the log on as well.
    static const bool enabled = [] {
        const char* value = std::getenv("TERMINAL_SERVER_GIT_TRACKER_LOG");
        return value != nullptr && value[0] != '\0' && session::valid_utf8(value);
    }();
    return enabled;
}

GitOpGuard register_op(const GitCommand& command, std::source_location caller) {
    const auto op = git_op_counter.fetch_add(1) + 1;
    auto label = command.label();
    auto dir = command.dir_text();
    const auto start = std::chrono::steady_clock::now();
    auto& table = registry();
    {
        // One lock spans the scan and the insertion, so of two runs that start together in a
        // folder the later one to enter sees the other.
        std::lock_guard lock(table.mutex);
        if (tracker_log_enabled()) {
            for (const auto& [other, info] : table.in_flight) {
                if (info.dir != dir) continue;
                spdlog::warn(
                    "[git] op#{} `{}` starting in {} while op#{} `{}` has been running for {} (from {}:{})",
                    op, label, dir, other, info.label, format_duration(start - info.start), info.file,
                    info.line);
            }
        }
        // Entered even with the log off, because in_flight lists it too. The strings are copied,
        // since the guard below takes the originals.
        table.in_flight.emplace(op,
                                GitOpInfo{label, dir, start, file_name(caller.file_name()), caller.line()});
    }
    return GitOpGuard(op, std::move(label), std::move(dir), start);
}

std::vector<std::string> in_flight() {
    auto& table = registry();
    std::lock_guard lock(table.mutex);
    std::vector<std::string> lines;
    for (const auto& [op, info] : table.in_flight)
        lines.push_back(fmt::format("op#{} `{}` in {}", op, info.label, info.dir));
    return lines;
}

GitOpGuard::GitOpGuard(std::uint64_t op, std::string label, std::string dir,
                       std::chrono::steady_clock::time_point start)
    : op_(op), label_(std::move(label)), dir_(std::move(dir)), start_(start) {}

// The source gets number 0, so its destructor leaves the entry alone and the new guard erases it.
GitOpGuard::GitOpGuard(GitOpGuard&& other) noexcept
    : op_(std::exchange(other.op_, 0)),
      label_(std::move(other.label_)),
      dir_(std::move(other.dir_)),
      start_(other.start_) {}

GitOpGuard::~GitOpGuard() {
    if (op_ == 0) return;
    {
        auto& table = registry();
        std::lock_guard lock(table.mutex);
        table.in_flight.erase(op_);
    }
    // The lock is released by now, so writing the log holds up no other run. The text comes from
    // the guard's own copies, as the table entry is gone.
    const auto elapsed = std::chrono::steady_clock::now() - start_;
    if (tracker_log_enabled() && elapsed >= std::chrono::seconds(30))
        spdlog::warn("[git] op#{} `{}` in {} took {} to finish", op_, label_, dir_, format_duration(elapsed));
}

void GitOpGuard::report_if_lock_contention(const GitOutput& output) const {
    if (output.success() || !tracker_log_enabled()) return;
    const auto error = session::lossy_utf8(output.err);
    // Both parts must occur, as in "Unable to create '/r/.git/index.lock': File exists."; either
    // alone can come from an unrelated failure.
    if (error.find(".lock") == std::string::npos || error.find("File exists") == std::string::npos) return;
    std::vector<std::string> others;
    {
        auto& table = registry();
        std::lock_guard lock(table.mutex);
        const auto now = std::chrono::steady_clock::now();
        for (const auto& [op, info] : table.in_flight) {
            // This run is still in the table while its guard lives, so it has to be left out. Runs
            // in other folders are listed as well.
            if (op == op_) continue;
            others.push_back(fmt::format("op#{} `{}` in {} running for {} (from {}:{})", op, info.label,
                                         info.dir, format_duration(now - info.start), info.file, info.line));
        }
    }
    const auto trimmed = common::trim_ascii_whitespace(error);
    if (!others.empty()) {
        spdlog::warn("[git] op#{} `{}` in {} failed on lock contention; in-flight git op(s): [{}]; error: {}",
                     op_, label_, dir_, fmt::join(others, "; "), trimmed);
    } else {
        spdlog::warn(
            "[git] op#{} `{}` in {} failed on a stale lock with no other git op in flight in this process — "
            "the "
            "lock was likely left by an external git process or an earlier crash: {}",
            op_, label_, dir_, trimmed);
    }
}

}  // namespace tracker

}  // namespace quarn::server::git

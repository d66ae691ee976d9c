#pragma once
// Every git run of the server: a GitCommand (the `git` program with a fixed environment, an argument
// vector, never a shell) run to its end on the calling thread, registered for the run's whole life in
// one process-wide table of git runs in flight. The table is for diagnosis: with
// TERMINAL_SERVER_GIT_TRACKER_LOG set, a run that fails on a lock file names the other runs of this
// server, a run that starts in a folder where another one is going says so, and a run of 30 s or more
// is reported. A read runs with the repository's own commands switched off (read_safety.hpp). Call only
// from the blocking pool.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include "core/expected.hpp"
#include "server/session/shell_integration_process.hpp"

namespace quarn::server::git {

using GitOutput = session::ProcessOutput;

// Each captured stream of a git run is cut off here: a run that prints more fails instead.
inline constexpr std::size_t kMaxGitOutput = std::size_t{64} << 20;
// fetch, pull and push.
inline constexpr std::chrono::seconds kRemoteTimeout{120};

class GitCommand {
public:
    GitCommand& arg(std::string value);
    GitCommand& args(const std::vector<std::string>& values);
    // Added to the fixed environment (a later value of the same name wins).
    GitCommand& env(std::string name, std::string value);
    GitCommand& current_dir(std::string dir);
    // Written to git's standard input through a pipe; without it standard input is /dev/null.
    GitCommand& input(std::string bytes);

    const std::vector<std::string>& arguments() const { return args_; }
    const std::optional<std::string>& dir() const { return dir_; }
    const std::map<std::string, std::string>& environment() const { return env_; }
    // "git" and every argument after a space.
    std::string label() const;
    // The working folder, or "<inherit>".
    std::string dir_text() const;

    // Runs git to its end with both outputs captured. Fails when git cannot be started or prints more
    // than kMaxGitOutput on a stream; a failed exit is an output like any other.
    quarn::expected<GitOutput, std::string> output(
        std::source_location caller = std::source_location::current()) const;
    // The same, but git leads a session of its own and, when it has not ended after `limit`, it and
    // everything it started (ssh, credential helpers) are killed: "git operation timed out after 120s".
    quarn::expected<GitOutput, std::string> output_with_timeout(
        std::chrono::milliseconds limit, std::source_location caller = std::source_location::current()) const;

private:
    std::vector<std::string> args_;
    std::map<std::string, std::string> env_;
    std::optional<std::string> dir_;
    std::optional<std::string> input_;
};

// The program every run starts: git's absolute path, looked up once on the PATH the server started
// with (relative entries skipped), so that no run searches PATH; "git" when it is not found there.
const std::string& git_program();

// `git` with core.quotepath off (paths come back as raw UTF-8) and every credential prompt switched off.
GitCommand git_command();

// A duration as the warnings print it: "120s", "1.5s", "250ms".
std::string format_duration(std::chrono::nanoseconds duration);

namespace tracker {

// The registration of one run; releasing it removes the run from the table.
class GitOpGuard {
public:
    GitOpGuard(std::uint64_t op, std::string label, std::string dir,
               std::chrono::steady_clock::time_point start);
    GitOpGuard(GitOpGuard&& other) noexcept;
    GitOpGuard& operator=(GitOpGuard&&) = delete;
    GitOpGuard(const GitOpGuard&) = delete;
    ~GitOpGuard();

    std::uint64_t op() const { return op_; }
    // After a failed run whose standard error names a lock file that exists ("File exists"), warns
    // with the other runs in flight, or says that none is (a stale lock). Only with the switch on.
    void report_if_lock_contention(const GitOutput& output) const;

private:
    std::uint64_t op_ = 0;
    std::string label_;
    std::string dir_;
    std::chrono::steady_clock::time_point start_;
};

// Registers a run that is about to start (numbers count up from 1 for the process).
GitOpGuard register_op(const GitCommand& command, std::source_location caller);

// Whether TERMINAL_SERVER_GIT_TRACKER_LOG was set (non-empty) when first asked.
bool tracker_log_enabled();

// The runs in flight now, as "op#{} `{}` in {}" lines, in operation order.
std::vector<std::string> in_flight();

}  // namespace tracker

}  // namespace quarn::server::git

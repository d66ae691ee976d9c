#pragma once
// Short-lived helper processes of the server (login shells, systemctl, xdg-open, the desktop
// application): started with an argument vector, never through a shell, with standard input on
// /dev/null or inherited, and every signal disposition reset to the default so that a server that
// ignores SIGPIPE does not pass that on.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.hpp"
#include "core/utf8.hpp"

namespace quarn::server::session {

struct ProcessOptions {
    // Added to the server's own environment, replacing variables of the same name.
    std::map<std::string, std::string> env;
    std::optional<std::filesystem::path> cwd;
    bool capture_stdout = true;
    bool capture_stderr = true;  // otherwise /dev/null
    // Start the child as the leader of a new session, so that a time-out kills everything it started.
    bool new_session = false;
    // Without one the run waits for the child's end, however long it takes.
    std::optional<std::chrono::milliseconds> timeout;
    // Written to the child's standard input from a thread of its own, which then closes it, so a child
    // that answers while it reads cannot stall on a full pipe; without it standard input is /dev/null.
    std::optional<std::string> input;
    // At most this many bytes of each captured stream (0: no limit); a child that writes more is
    // killed (its group, with new_session) and the run fails.
    std::size_t max_output = 0;
};

struct ProcessOutput {
    std::optional<int> exit_code;  // nothing when a signal ended the child
    std::optional<int> signal;
    bool timed_out = false;  // the child (and its group, with new_session) was killed at the time-out
    std::string out;
    std::string err;
    bool success() const { return !timed_out && exit_code == 0; }
};

// Runs `program` (looked up on PATH when it has no slash) with `args` and stdin on /dev/null (or fed
// `options.input`), and collects its output until it has exited. Output that descendants write after
// the child's end is not waited for: a background job started by a login file must not hold the run
// open. Fails when the child cannot be started, with the system's text, and when its output passes
// max_output ("{program} wrote more than {n} bytes to standard output").
quarn::expected<ProcessOutput, std::string> run_captured(const std::string& program,
                                                         const std::vector<std::string>& args,
                                                         const ProcessOptions& options = {});

// Starts `program` with standard input inherited and its output discarded, and returns its process
// id without waiting; the caller reaps it (waitpid). Fails when it cannot be started.
quarn::expected<pid_t, std::string> spawn_detached(const std::string& program,
                                                   const std::vector<std::string>& args,
                                                   const std::optional<std::filesystem::path>& cwd);

// A child whose standard streams are pipes of the caller where asked, else inherited from the server.
// The caller's ends are non-blocking and close-on-exec; the caller owns them and reaps the child.
struct PipeOptions {
    // Added to the server's own environment, replacing variables of the same name.
    std::map<std::string, std::string> env;
    std::optional<std::filesystem::path> cwd;
    bool pipe_stdin = false;
    bool pipe_stdout = true;
    bool pipe_stderr = true;
};
struct PipedChild {
    pid_t pid = -1;
    int stdin_fd = -1;  // the writing end, or -1
    int stdout_fd = -1;
    int stderr_fd = -1;
};
// Starts `program` (looked up on PATH when it has no slash) with `args`; fails with the system's text.
quarn::expected<PipedChild, std::string> spawn_piped(const std::string& program,
                                                     const std::vector<std::string>& args,
                                                     const PipeOptions& options);

// Text that children print or files hold is not trusted to be UTF-8.
using core::lossy_utf8;
using core::valid_utf8;

}  // namespace quarn::server::session

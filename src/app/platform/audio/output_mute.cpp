/*
 * Asks pactl for the default sink's mute state, sets it only when needed, and tells the caller
 * through a bool whether the later unmute must be skipped. mute_default_output and
 * restore_default_output are a pair: the result of the first is handed to the second, and nothing
 * is remembered here in between. Both reach pactl through run_bounded, where a failed spawn
 * becomes an error, while a timeout or a bad exit comes back as a RunResult that succeeded
 * rejects. For this pair a failure ends as a log line and never stops the recording.
 */
#include "app/platform/audio/output_mute.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "common/spawn.hpp"
#include "common/unicode_trim.hpp"
#include "core/utf8.hpp"

namespace quarn::app::platform::audio {
namespace {

// status is the raw word from waitpid, not an exit code, so it is read through WIFEXITED and
// WEXITSTATUS. With timed_out set, out and err hold just what arrived before the deadline.
struct RunResult {
    int status = -1;
    bool timed_out = false;
    std::string out;
    std::string err;
};

// Runs argv[0] from PATH without a shell, collecting both outputs, killed once the deadline passes.
expected<RunResult, std::string> run_bounded(const std::vector<std::string>& args,
                                             std::chrono::milliseconds limit) {
    int out_pipe[2];
    int err_pipe[2];
    // Close-on-exec keeps these ends out of programs started elsewhere in the process; a stray
    // copy of a write end would hold back the end of file that the loop below waits for.
    if (pipe2(out_pipe, O_CLOEXEC) != 0) return unexpected(std::string(std::strerror(errno)));
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        // close may overwrite errno, so it is saved before the first pipe is released.
        const int e = errno;
        close(out_pipe[0]);
        close(out_pipe[1]);
        return unexpected(std::string(std::strerror(e)));
    }
    common::SpawnOptions options;
    options.streams = {common::ChildStream::null(), common::ChildStream::descriptor(out_pipe[1]),
                       common::ChildStream::descriptor(err_pipe[1])};
    options.search_path = true;
    auto spawned = common::spawn_process(args[0], args, options);
    // The parent's copies of the write ends must go before the loop: while one is open, read never
    // reports end of file and every run would last until the deadline.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (!spawned) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        return unexpected(spawned.error().message());
    }
    const pid_t pid = *spawned;
    RunResult result;
    // The deadline is fixed once, so interrupted polls and output arriving in small pieces do not
    // extend it.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::array<pollfd, 2> fds{{{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}}};
    int open_fds = 2;
    while (open_fds > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The cast drops fractions: 0.4 ms left becomes 0 and counts as timed out, so poll never
        // gets a zero or a negative wait, which would mean forever.
        if (left.count() <= 0) {
            result.timed_out = true;
            break;
        }
        const int n = poll(fds.data(), fds.size(), static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        // Zero means poll waited out the remaining time; the next pass then finds nothing left and
        // sets timed_out.
        if (n <= 0) continue;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            // poll skips negative descriptors. Any event leads to a read, not just POLLIN, because
            // a closed pipe may report POLLHUP alone and its end is seen by reading.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            const ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                // The answers are a word or a line: anything past 64 KiB is noise.
                auto& sink = i == 0 ? result.out : result.err;
                // The size is tested before the append, so a sink can end up to 4095 bytes past
                // the limit. Reading goes on after that and drops the data, so that the child does
                // not block on a full pipe.
                if (sink.size() < 65536) sink.append(buf, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                // End of file or a real error retires this stream, while EINTR leaves it for the
                // next round. The -1 also keeps the cleanup after the loop from closing it twice.
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) close(f.fd);
    // The kill comes before waitpid, so the wait does not depend on a stuck program ending by
    // itself, and the pid still belongs to this child because it has not been reaped.
    if (result.timed_out) kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = status;
    return result;
}

bool succeeded(const RunResult& r) {
    return !r.timed_out && WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0;
}

// The time quoted is kPactlTimeout, not the limit run_bounded was given, so the text is right as
// long as callers pass that constant.
std::string failure_text(const RunResult& r) {
    if (r.timed_out) return "timed out after " + std::to_string(kPactlTimeout.count()) + " ms";
    return std::string(common::trim_ascii_whitespace(core::lossy_utf8(r.err)));
}

std::string env_or_unset(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || !core::valid_utf8(v)) return "<unset>";
    return v;
}

}  // namespace

expected<std::string, std::string> run_pactl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"pactl"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run_bounded(argv, kPactlTimeout);
    if (!r) return unexpected("failed to spawn pactl: " + r.error());
    if (!succeeded(*r)) {
        // The arguments go into the message for the log only, as in "pactl 'set-sink-mute
        // @DEFAULT_SINK@ 1' failed: ..."; the program itself received them separately.
        std::string joined;
        for (const auto& a : args) {
            if (!joined.empty()) joined += ' ';
            joined += a;
        }
        return unexpected("pactl '" + joined + "' failed: " + failure_text(*r));
    }
    return std::string(common::trim_ascii_whitespace(core::lossy_utf8(r->out)));
}

bool has_in_path() {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return false;
    std::string_view rest(path);
    while (true) {
        // For "/usr/bin::/bin" the passes see "/usr/bin", "" and "/bin"; the empty entry means the
        // current directory, as in a shell. Without a further colon, substr takes the rest and the
        // loop ends after this entry.
        const auto colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        const std::filesystem::path file =
            std::filesystem::path(dir.empty() ? std::string_view(".") : dir) / "pactl";
        struct stat st {};
        if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
        if (colon == std::string_view::npos) return false;
        rest.remove_prefix(colon + 1);
    }
}

void log_env_diagnostics() {
    // The arguments are computed before spdlog can drop the line, so the level is tested first to
    // spare the walk through PATH.
    if (spdlog::should_log(spdlog::level::info))
        spdlog::info("[playback_mute] env: PATH has pactl? {} | PULSE_SERVER={} | XDG_RUNTIME_DIR={}",
                     has_in_path(), env_or_unset("PULSE_SERVER"), env_or_unset("XDG_RUNTIME_DIR"));
    const char* path = std::getenv("PATH");
    spdlog::info("[playback_mute] PATH = {}",
                 path != nullptr ? core::lossy_utf8(path) : std::string("<unset>"));
}

bool mute_default_output() {
    spdlog::info("[playback_mute] muting default output for recording");
    log_env_diagnostics();
    auto muted = [&]() -> expected<bool, std::string> {
        auto r = run_bounded({"pactl", "get-sink-mute", "@DEFAULT_SINK@"}, kPactlTimeout);
        if (!r) return unexpected("failed to spawn pactl: " + r.error());
        if (!succeeded(*r)) return unexpected("pactl get mute failed: " + failure_text(*r));
        // "Mute: yes" from pactl; a bare "yes" counts the same.
        std::string answer(common::trim_ascii_whitespace(core::lossy_utf8(r->out)));
        // "Mute: yes" loses its first five characters, leaving " yes", which is trimmed to "yes".
        // Any other answer, such as "no", counts as not muted.
        if (answer.starts_with("Mute:"))
            answer = std::string(common::trim_ascii_whitespace(std::string_view(answer).substr(5)));
        return answer == "yes";
    }();
    // A failed query or a failed set returns true as well, so restore_default_output does not
    // unmute an output that this call did not mute.
    if (!muted) {
        spdlog::warn("[playback_mute] failed to mute default output: {}", muted.error());
        return true;
    }
    if (*muted) {
        spdlog::info("[playback_mute] default output was already muted — no change");
        return true;
    }
    auto set = run_pactl({"set-sink-mute", "@DEFAULT_SINK@", "1"});
    if (!set) {
        spdlog::warn("[playback_mute] failed to mute default output: {}", set.error());
        return true;
    }
    spdlog::info("[playback_mute] default output muted");
    return false;
}

void restore_default_output(bool was_muted) {
    if (was_muted) return;
    spdlog::info("[playback_mute] restoring default output (unmuting)");
    auto r = run_pactl({"set-sink-mute", "@DEFAULT_SINK@", "0"});
    if (!r) spdlog::warn("[playback_mute] failed to unmute default output: {}", r.error());
}

}  // namespace quarn::app::platform::audio

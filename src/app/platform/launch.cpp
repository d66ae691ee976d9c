/*
 * Starts programs through a double fork and keeps track of the forwarding pages opened that way.
 * launch_detached waits for the short-lived middle process and, without a fallback, also for word
 * on whether the exec worked. PrivatePages writes a page, launches xdg-open on it and records it
 * with its time; removal happens when remove_expired or remove_all is called or the object is
 * destroyed, as no timer runs here.
 */
#include "app/platform/launch.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/errno_text.hpp"
#include "common/file_uri.hpp"
#include "common/forwarding_page.hpp"

namespace quarn::app::utils {

expected<void, std::string> launch_detached(const std::vector<std::string>& args,
                                            const std::vector<std::string>& fallback) {
    if (args.empty()) return unexpected(std::string("nothing to start"));
    // Both argument arrays are built before the fork, because allocating memory in the child of a
    // threaded process could deadlock. The pointers refer to the caller's strings, which outlive
    // the exec or the return.
    auto to_argv = [](const std::vector<std::string>& v) {
        std::vector<char*> argv;
        for (const auto& a : v)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        return argv;
    };
    std::vector<char*> argv = to_argv(args);
    std::vector<char*> fallback_argv = to_argv(fallback);
    // The exec's errno comes back through a close-on-exec pipe; a started program closes it unwritten.
    int report[2] = {-1, -1};
    // The pipe exists only without a fallback. With one, success means that the processes were
    // forked, not that either program ran.
    if (fallback.empty() && ::pipe2(report, O_CLOEXEC) != 0)
        return unexpected("cannot start " + args[0] + ": " + common::errno_text(errno));
    const pid_t child = ::fork();
    if (child == 0) {
        // Only async-signal-safe calls from here on.
        if (report[0] >= 0) ::close(report[0]);
        const pid_t grandchild = ::fork();
        // The middle process ends at once, leaving the grandchild to be adopted and reaped by the
        // system. Its exit code 1 reports a failed second fork.
        if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
        char** run = argv.data();
        if (!fallback.empty()) {
            // A third process runs the first choice, so that the grandchild survives to judge its
            // exit status. A failed fork, a signal or a nonzero exit, including 127 for a missing
            // program, leads to the fallback.
            const pid_t first = ::fork();
            if (first == 0) {
                ::execvp(argv[0], argv.data());
                ::_exit(127);
            }
            int status = 0;
            while (first > 0 && ::waitpid(first, &status, 0) < 0 && errno == EINTR) {
            }
            if (first > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) ::_exit(0);
            run = fallback_argv.data();
        }
        ::execvp(run[0], run);
        const int error = errno;
        if (report[1] >= 0) (void)!::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    const int fork_error = errno;
    // The parent's write end must be closed before the read below, which otherwise would never see
    // the end of the pipe.
    if (report[1] >= 0) ::close(report[1]);
    int status = 0;
    while (child > 0 && ::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int exec_error = 0;
    ssize_t n = 0;
    if (report[0] >= 0) {
        if (child > 0) {
            // Reading 0 bytes means the exec succeeded and closed the pipe; a full int is the
            // errno of the failed one.
            while ((n = ::read(report[0], &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
            }
        }
        ::close(report[0]);
    }
    if (child < 0) return unexpected("cannot start " + args[0] + ": " + common::errno_text(fork_error));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return unexpected("cannot start " + args[0] + ": the process could not be forked");
    if (n == static_cast<ssize_t>(sizeof exec_error))
        return unexpected("cannot start " + args[0] + ": " + common::errno_text(exec_error));
    return {};
}

PrivatePages::PrivatePages(std::filesystem::path folder) : folder_(std::move(folder)) {}

PrivatePages::~PrivatePages() {
    remove_all();
}

expected<std::filesystem::path, std::string> PrivatePages::open(std::string_view url, Clock::time_point now) {
    auto page = common::write_forwarding_page(folder_, url);
    if (!page) return unexpected(std::move(page.error()));
    // The launch runs outside the lock, so a slow start does not block other threads, and a page
    // is recorded only once it has been opened.
    if (auto opened = launch_detached({"xdg-open", common::file_uri(page->string())}); !opened) {
        std::error_code ignored;
        std::filesystem::remove(*page, ignored);
        return unexpected(std::move(opened.error()));
    }
    std::lock_guard lock(mutex_);
    pages_.emplace_back(*page, now);
    return *page;
}

void PrivatePages::remove_expired(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    std::erase_if(pages_, [&](const auto& page) {
        // A page recorded at 10 s stays at 69 s and goes at 70 s. It leaves the list even if
        // deleting the file fails, since the error is ignored and there is no retry.
        if (now - page.second < kLifetime) return false;
        std::error_code ignored;
        std::filesystem::remove(page.first, ignored);
        return true;
    });
}

void PrivatePages::remove_all() {
    std::lock_guard lock(mutex_);
    for (const auto& page : pages_) {
        // The error_code form does not throw on a file that cannot be removed, which matters
        // because the destructor runs this.
        std::error_code ignored;
        std::filesystem::remove(page.first, ignored);
    }
    pages_.clear();
}

std::vector<std::filesystem::path> PrivatePages::pages() const {
    std::lock_guard lock(mutex_);
    std::vector<std::filesystem::path> out;
    for (const auto& page : pages_)
        out.push_back(page.first);
    return out;
}

}  // namespace quarn::app::utils

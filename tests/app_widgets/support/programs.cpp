/*
 * Runs helper programs as child processes and collects what they print. run_capture spawns the
 * child, feeds its input from a second thread while the caller reads the output, then reaps it.
 * chromium_page_text builds on that, with have_program choosing the binary and a TempDir as a
 * throwaway profile. A failed spawn, a failing exit or a missing marker in the page comes back as
 * an empty optional.
 */
#include "app_widgets/support/programs.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace quarn::app::widgets::testing {

std::optional<std::string> run_capture(const std::vector<std::string>& argv, const std::string& input) {
    int in_pipe[2], out_pipe[2];
    // Close-on-exec leaves the child only the copies made on descriptors 0 and 1. If it also
    // inherited the write end of its own input, it would never see end of file.
    if (pipe2(in_pipe, O_CLOEXEC) != 0) return std::nullopt;
    if (pipe2(out_pipe, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    // The pointers borrow argv's strings, which outlive the spawn call; the null added below ends
    // the list.
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must let go of the child's ends before reading: while it held out_pipe[1], the
    // read loop would never reach end of file.
    close(in_pipe[0]);
    close(out_pipe[1]);
    if (rc != 0) {
        close(in_pipe[1]);
        close(out_pipe[0]);
        return std::nullopt;
    }
    // Pipes hold a limited amount, so one thread writing everything first could block for good
    // against a child that is itself blocked on its output. Closing the descriptor signals end of
    // input, at once when the input is empty.
    std::thread writer([fd = in_pipe[1], input] {
        std::size_t off = 0;
        while (off < input.size()) {
            const ssize_t n = write(fd, input.data() + off, input.size() - off);
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
        close(fd);
    });
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = read(out_pipe[0], buf, sizeof(buf));
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    close(out_pipe[0]);
    writer.join();
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal counts as failed too, and output already collected from a failed
    // run is discarded.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
}

bool have_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (!path) return false;
    std::stringstream ss(path);
    std::string dir;
    while (std::getline(ss, dir, ':')) {
        // Empty entries are skipped: "/usr/bin::/bin" tests two folders.
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    }
    return false;
}

TempDir::TempDir() {
    // mkdtemp replaces the X's in place, hence the mutable string. On failure path_ stays empty
    // and the destructor removes nothing.
    std::string tmpl = (std::filesystem::temp_directory_path() / "quarn-widgets-XXXXXX").string();
    if (mkdtemp(tmpl.data())) path_ = tmpl;
}

TempDir::~TempDir() {
    // The error_code overload reports a failed removal without throwing out of the destructor.
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::optional<std::string> chromium_page_text(const std::string& html_path) {
    std::string program;
    for (const char* name : {"chromium", "chromium-browser"}) {
        if (have_program(name)) {
            program = name;
            break;
        }
    }
    if (program.empty()) return std::nullopt;
    // Lives until the function returns, so the profile folder is there for the whole browser run.
    TempDir profile;
    std::vector<std::string> argv = {program,
                                     "--headless",
                                     "--disable-gpu",
                                     "--no-first-run",
                                     "--user-data-dir=" + profile.path(),
                                     "--dump-dom",
                                     "file://" + html_path};
    // Chromium refuses its sandbox to root.
    if (geteuid() == 0) argv.insert(argv.begin() + 1, "--no-sandbox");
    auto dom = run_capture(argv);
    if (!dom) return std::nullopt;
    const std::string open = "<pre id=\"out\">";
    const auto start = dom->find(open);
    if (start == std::string::npos) return std::nullopt;
    const auto end = dom->find("</pre>", start);
    if (end == std::string::npos) return std::nullopt;
    // The opening tag is 14 characters long: with start 100 and end 120 this takes 6 characters
    // from 114. They are serialised markup, so an ampersand in the text reads as &amp;.
    return dom->substr(start + open.size(), end - start - open.size());
}

}  // namespace quarn::app::widgets::testing

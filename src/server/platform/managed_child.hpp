#pragma once
// A companion process started by the server: standard input on the null device, standard output and
// error drained line by line into the server log at debug level under a tag (a talkative child never
// blocks on a full pipe). Killed with SIGKILL and reaped when dropped.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "core/expected.hpp"

namespace quarn::server::platform {

// Reads a child's standard output and error to their end on the calling thread (named `thread_name`);
// each line, cut at 4 KiB, becomes one debug record after `tag`. Closes both descriptors.
void drain_child_output(int out_fd, int err_fd, std::string tag, const char* thread_name);

class ManagedChild {
public:
    // Starts `program` with `args`; the error is the operating system's text.
    static expected<std::unique_ptr<ManagedChild>, std::string> spawn(const std::string& program,
                                                                      const std::vector<std::string>& args,
                                                                      std::string log_tag);
    explicit ManagedChild(pid_t pid) : pid_(pid) {}
    ~ManagedChild();
    ManagedChild(const ManagedChild&) = delete;
    ManagedChild& operator=(const ManagedChild&) = delete;

    pid_t pid() const { return pid_; }
    // True once it has exited (it is then reaped); never blocks.
    bool exited();
    // SIGKILL, then waits for it to end.
    void kill_and_wait();

private:
    pid_t pid_;
    bool reaped_ = false;
};

}  // namespace quarn::server::platform

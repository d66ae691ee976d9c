#pragma once
// The single-instance lock: an exclusive flock on ~/.ostrelterminal/quarn-server.lock that the server
// holds for the life of its process. The command-line key actions only probe it to warn that a running
// server will not see their change.

#include <string>
#include <variant>

namespace quarn::server::runtime {

// An open descriptor holding the exclusive lock; the lock lasts until it is closed.
class HeldLock {
public:
    explicit HeldLock(int fd) noexcept : fd_(fd) {}
    HeldLock(HeldLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    HeldLock& operator=(HeldLock&& other) noexcept;
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
    ~HeldLock();
    // Closes the descriptor, which releases the lock.
    void release() noexcept;
    int fd() const noexcept { return fd_; }

private:
    int fd_;
};

struct LockHeldElsewhere {};
struct LockError {
    std::string message;
};
using InstanceLock = std::variant<HeldLock, LockHeldElsewhere, LockError>;

// <home>/.ostrelterminal/quarn-server.lock (the temporary folder when there is no home). Creates the
// ".ostrelterminal" folder (0700) on the way; a failure there shows up when the lock file is opened.
std::string singleton_instance_name();

// A missing file is created (0600, never written); an existing one is opened read-only and reused, so
// a file left by a crashed server does not stand in the way. Only EWOULDBLOCK counts as held
// elsewhere; any other failure of the lock request counts as acquired, so the server still starts.
InstanceLock acquire_instance_lock(const std::string& path);

}  // namespace quarn::server::runtime

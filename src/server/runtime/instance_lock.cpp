#include "server/runtime/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "server/runtime/env.hpp"

namespace quarn::server::runtime {

HeldLock& HeldLock::operator=(HeldLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

HeldLock::~HeldLock() {
    release();
}

void HeldLock::release() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::string singleton_instance_name() {
    const std::filesystem::path folder = home_folder_or_temp() / ".ostrelterminal";
    ensure_private_folder(folder);
    return (folder / "quarn-server.lock").string();
}

InstanceLock acquire_instance_lock(const std::string& path) {
    struct stat st {};
    int fd;
    if (::stat(path.c_str(), &st) != 0) {
        // The lock file holds nothing, but it sits beside secrets: keep it private like them.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    } else {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (fd < 0) return LockError{"file open or create error"};
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        ::close(fd);
        return LockHeldElsewhere{};
    }
    return HeldLock(fd);
}

}  // namespace quarn::server::runtime

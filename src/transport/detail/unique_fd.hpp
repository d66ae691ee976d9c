/*
 * Makes sure one descriptor is closed once: a move leaves the source at -1, which the class treats
 * as holding nothing, so its destructor closes nothing.
 */
#pragma once
// Owner of one file descriptor.

#include <unistd.h>

#include <utility>

namespace quarn::transport::detail {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    // The caller must close the returned descriptor from here on.
    int release() noexcept { return std::exchange(fd_, -1); }
    // Closes the old descriptor before taking the new one.
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

}  // namespace quarn::transport::detail

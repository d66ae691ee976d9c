// Reading a project's tool files. They come with the project, from anyone: a link to a device, a FIFO or
// a huge file must cost nothing more than an error.

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/utf8.hpp"
#include "server/debug/tool_files.hpp"
#include "transport/detail/unique_fd.hpp"

namespace quarn::server::debug {

namespace {

using Status = ToolFileText::Status;

using Fd = transport::detail::UniqueFd;

ToolFileText failed(Status status, std::string error) {
    return {status, {}, std::move(error)};
}

ToolFileText open_failure(int error) {
    switch (error) {
        case ENOENT:
            return failed(Status::Missing, std::strerror(error));
        case EXDEV:
            return failed(Status::Refused, "it is a symbolic link that leads outside the project");
        case ELOOP:
            return failed(Status::Refused, std::strerror(error));
        default:
            return failed(Status::Failed, std::strerror(error));
    }
}

// Non-blocking, so that opening a FIFO returns at once; without a controlling terminal taken over.
constexpr int kOpenFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

}  // namespace

ToolFileText read_tool_file(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return failed(Status::Failed, std::strerror(errno));
    if (!S_ISREG(info.st_mode)) return failed(Status::Refused, "it is not a regular file");
    if (static_cast<std::uint64_t>(info.st_size) > kMaxToolFileSize) return failed(Status::TooLarge, {});

    // The size may be stale (the file grows, or reports none): one byte past the limit tells.
    constexpr std::size_t cap = kMaxToolFileSize + 1;
    std::string text(static_cast<std::size_t>(info.st_size) + 1, '\0');
    std::size_t filled = 0;
    while (filled < cap) {
        if (filled == text.size()) text.resize(std::min(cap, text.size() * 2));
        const ssize_t n = ::read(fd, text.data() + filled, text.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed(Status::Failed, std::strerror(errno));
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    if (filled > kMaxToolFileSize) return failed(Status::TooLarge, {});
    text.resize(filled);
    if (!core::valid_utf8(text)) return failed(Status::Failed, "stream did not contain valid UTF-8");
    return {Status::Read, std::move(text), {}};
}

ToolFileText read_tool_file(const std::string& base, std::string_view relative) {
    const Fd folder(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) return open_failure(errno);
    const std::string name(relative);
    open_how how{};
    how.flags = kOpenFlags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    int fd = static_cast<int>(::syscall(SYS_openat2, folder.get(), name.c_str(), &how, sizeof how));
    // Kernels before 5.6: no link is followed at the last step; the type check below does the rest.
    if (fd < 0 && errno == ENOSYS) fd = ::openat(folder.get(), name.c_str(), kOpenFlags | O_NOFOLLOW);
    if (fd < 0) return open_failure(errno);
    const Fd file(fd);
    return read_tool_file(file.get());
}

ChainError tool_file_error(const std::string& path, const ToolFileText& file) {
    if (file.status == Status::TooLarge) return ChainError(path + " is larger than 1 MiB");
    return ChainError("Failed to read " + path, file.error);
}

}  // namespace quarn::server::debug

#include "screen_ctl/endpoint.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/utf8.hpp"

namespace quarn::screen_ctl {

namespace {

constexpr std::string_view kSocketName = "quarn-screen-ctl.sock";

// The variable's value; nothing when it is unset or not UTF-8.
const char* env_text(const char* name) {
    const char* v = std::getenv(name);
    return v && core::valid_utf8(v) ? v : nullptr;
}

std::string join(std::string_view base, std::string_view name) {
    std::string out(base);
    if (!out.empty() && out.back() != '/') out += '/';
    out += name;
    return out;
}

}  // namespace

std::string endpoint() {
    if (const char* v = env_text("QUARN_SCREEN_CTL_ENDPOINT"); v && *v) return v;
    if (const char* v = env_text("XDG_RUNTIME_DIR"); v && *v) return join(v, kSocketName);
    const char* home = env_text("HOME");
    return join(join(home ? home : ".", ".ostrelterminal"), kSocketName);
}

quarn::expected<sockaddr_un, std::string> socket_address(std::string_view path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) {
        return quarn::unexpected("control socket path too long: " + std::string(path));
    }
    if (path.empty() || path.find('\0') != std::string_view::npos) {
        return quarn::unexpected("control socket path is not usable: " + std::string(path));
    }
    std::memcpy(addr.sun_path, path.data(), path.size());
    return addr;
}

quarn::expected<int, std::string> connect_endpoint(std::string_view path) {
    const auto addr = socket_address(path);
    if (!addr) return quarn::unexpected(addr.error());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return quarn::unexpected(std::string(std::strerror(errno)));
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int e = errno;
        ::close(fd);
        return quarn::unexpected("cannot connect to " + std::string(path) + ": " + std::strerror(e));
    }
    return fd;
}

}  // namespace quarn::screen_ctl

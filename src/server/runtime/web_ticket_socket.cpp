#include "server/runtime/web_ticket_socket.hpp"

#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/async/thread_name.hpp"
#include "common/errno_text.hpp"
#include "common/instance_ipc.hpp"
#include "core/json/document.hpp"
#include "server/runtime/env.hpp"

namespace quarn::server::runtime {

namespace {

// A request is one short line; a peer that sends more, or nothing for this long, is dropped.
constexpr std::size_t kMaxRequestBytes = 1024;
constexpr auto kRequestTimeout = std::chrono::seconds(2);

expected<sockaddr_un, std::string> socket_address(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.empty() || text.size() >= sizeof address.sun_path)
        return unexpected("socket path too long: " + text);
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

// One line from `fd`, without its line feed; nothing when the peer is too slow, too long or gone.
std::optional<std::string> read_request(int fd) {
    const auto deadline = std::chrono::steady_clock::now() + kRequestTimeout;
    std::string buffer;
    while (buffer.size() <= kMaxRequestBytes) {
        if (auto line = common::ipc::take_line(buffer)) return line;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd one{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&one, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        char chunk[512];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n == 0) return std::nullopt;
        if (n < 0 && errno != EINTR && errno != EAGAIN) return std::nullopt;
        if (n > 0) buffer.append(chunk, static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

}  // namespace

bool is_web_ticket_request(std::string_view line) {
    auto request = core::json::read_document<WebTicketRequest>(line);
    return request && request->request == WebTicketRequest{}.request;
}

expected<WebTicketReply, std::string> parse_web_ticket_reply(std::string_view line) {
    auto reply = core::json::read_document<WebTicketReply>(line);
    if (!reply) return unexpected("unreadable reply: " + reply.error().description);
    if (reply->error) return unexpected(std::move(*reply->error));
    if (!reply->port || !reply->ticket) return unexpected(std::string("incomplete reply"));
    return std::move(*reply);
}

std::filesystem::path web_ticket_socket_path() {
    return home_folder_or_temp() / ".ostrelterminal" / "quarn-server.sock";
}

expected<std::unique_ptr<WebTicketSocket>, std::string> WebTicketSocket::start(
    const std::filesystem::path& path, std::uint16_t port, Issue issue) {
    auto address = socket_address(path);
    if (!address) return unexpected(std::move(address.error()));
    if (!ensure_private_folder(path.parent_path()))
        return unexpected("cannot create " + path.parent_path().string());
    // A socket left by a server that ended without removing it.
    ::unlink(path.c_str());
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return unexpected(common::errno_text(errno));
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
        ::chmod(path.c_str(), 0600) != 0 || ::listen(listener, 16) != 0) {
        const int error = errno;
        ::close(listener);
        return unexpected(path.string() + ": " + common::errno_text(error));
    }
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        const int error = errno;
        ::close(listener);
        ::unlink(path.c_str());
        return unexpected(common::errno_text(error));
    }
    std::unique_ptr<WebTicketSocket> socket(
        new WebTicketSocket(path, listener, wake, port, std::move(issue)));
    try {
        socket->thread_ = std::thread([raw = socket.get()] { raw->serve(); });
    } catch (const std::system_error& error) {
        return unexpected(std::string(error.what()));
    }
    return socket;
}

WebTicketSocket::WebTicketSocket(std::filesystem::path path, int listener, int wake, std::uint16_t port,
                                 Issue issue)
    : path_(std::move(path)), listener_(listener), wake_(wake), port_(port), issue_(std::move(issue)) {}

WebTicketSocket::~WebTicketSocket() {
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
    ::close(wake_);
    ::unlink(path_.c_str());
}

void WebTicketSocket::serve() {
    common::async::set_current_thread_name("quarn-web-ticket");
    for (;;) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            server_log()->error("The Web UI ticket socket stopped: {}", common::errno_text(errno));
            return;
        }
        if (fds[1].revents != 0) return;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        answer(fd);
        ::close(fd);
    }
}

void WebTicketSocket::answer(int fd) const {
    if (common::ipc::peer_uid(fd) != static_cast<std::uint32_t>(::geteuid())) {
        server_log()->warn("Refused a Web UI ticket request from another user");
        return;
    }
    const auto line = read_request(fd);
    if (!line) return;
    WebTicketReply reply;
    if (!is_web_ticket_request(*line)) {
        reply.error = "unknown request";
    } else if (auto ticket = issue_()) {
        reply.port = port_;
        reply.ticket = std::move(*ticket);
        server_log()->info("Issued a Web UI ticket to a local command");
    } else {
        reply.error = ticket.error();
    }
    const std::string text = core::json::write_document(reply).value_or("{}") + "\n";
    (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

expected<WebTicketReply, WebTicketError> request_web_ticket(const std::filesystem::path& path,
                                                            std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto stream = common::ipc::IpcStream::connect(path, deadline);
    if (!stream) {
        // No socket, or one left behind by a server that has ended.
        std::error_code ignored;
        const bool not_running =
            !std::filesystem::exists(path, ignored) || stream.error() == std::strerror(ECONNREFUSED);
        return unexpected(WebTicketError{not_running, stream.error()});
    }
    auto line = stream->request_line(core::json::write_document(WebTicketRequest{}).value_or("{}"), deadline);
    if (!line) return unexpected(WebTicketError{false, line.error()});
    auto reply = parse_web_ticket_reply(*line);
    if (!reply) return unexpected(WebTicketError{false, std::move(reply.error())});
    return std::move(*reply);
}

}  // namespace quarn::server::runtime

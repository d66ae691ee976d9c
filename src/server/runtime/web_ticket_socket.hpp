#pragma once
// Web UI sign-in tickets for this user's own commands. The running server listens on a Unix socket
// beside its single-instance lock (0600 in the 0700 ".ostrelterminal" folder) and answers one request
// per connection, to peers of its own user only; `quarn-server --open` asks it for a one-time ticket
// and the port the Web UI is served on. One JSON line each way.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/expected.hpp"
#include "core/json/rules.hpp"

namespace quarn::server::runtime {

struct WebTicketRequest {
    std::string request = "web_ui_ticket";
};
QUARN_DESCRIBE(WebTicketRequest, (request))

// A ticket and the Web UI's port, or the reason there is none.
struct WebTicketReply {
    std::optional<std::uint16_t> port;
    std::optional<std::string> ticket;
    std::optional<std::string> error;
};
QUARN_DESCRIBE(WebTicketReply, (port, ticket, error))

// The server's check of a request line: the one request it answers.
bool is_web_ticket_request(std::string_view line);
// A reply line as the command reads it: a port and a ticket, else the server's error, "unreadable
// reply: ..." or "incomplete reply".
expected<WebTicketReply, std::string> parse_web_ticket_reply(std::string_view line);

// <home>/.ostrelterminal/quarn-server.sock, beside the lock (nothing is created).
std::filesystem::path web_ticket_socket_path();

class WebTicketSocket {
public:
    using Issue = std::function<expected<std::string, std::string>()>;

    // Replaces whatever is at `path` (the caller holds the instance lock) and serves on a thread of its
    // own until destroyed.
    static expected<std::unique_ptr<WebTicketSocket>, std::string> start(const std::filesystem::path& path,
                                                                         std::uint16_t port, Issue issue);
    ~WebTicketSocket();
    WebTicketSocket(const WebTicketSocket&) = delete;
    WebTicketSocket& operator=(const WebTicketSocket&) = delete;

private:
    WebTicketSocket(std::filesystem::path path, int listener, int wake, std::uint16_t port, Issue issue);
    void serve();
    void answer(int fd) const;

    std::filesystem::path path_;
    int listener_;
    int wake_;
    std::uint16_t port_;
    Issue issue_;
    std::thread thread_;
};

struct WebTicketError {
    bool not_running = false;  // no server listens at the path
    std::string message;
};

// Asks the server at `path` for a ticket, within `timeout`.
expected<WebTicketReply, WebTicketError> request_web_ticket(const std::filesystem::path& path,
                                                            std::chrono::milliseconds timeout);

}  // namespace quarn::server::runtime

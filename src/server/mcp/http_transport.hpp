#pragma once
// The streamable-HTTP transport of MCP, above the bytes: one endpoint per tool set with its own store
// of MCP sessions. POST carries one JSON-RPC message: an initialize request opens a session (its id
// travels in "Mcp-Session-Id"), other requests are answered on an event stream of their own,
// notifications and responses get 202. GET opens the session's standalone event stream, or, with
// "Last-Event-ID", replays what a broken stream missed from the session's cache of recent answers.
// DELETE ends a session.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/async/async.hpp"
#include "common/async/channel.hpp"
#include "common/peer_address.hpp"
#include "server/mcp/jsonrpc.hpp"

namespace quarn::server::mcp {

struct TransportLimits {
    std::size_t max_sessions = 1024;  // beyond it the least recently used idle session ends
    std::chrono::seconds response_cache_ttl{60};
    // Finished answers kept for resumption, per session and over the store's sessions together; past
    // either bound the oldest go first.
    std::size_t response_cache_bytes = 4u << 20;
    std::size_t response_cache_total_bytes = 64u << 20;
    std::size_t response_cache_total_answers = 65536;
    std::size_t session_channel = 16;  // requests of one session handled at once
    std::chrono::seconds keep_alive{15};
    std::chrono::milliseconds retry{3000};
    std::chrono::seconds initialize_timeout{60};
};

// One request as the endpoints see it.
struct HttpRequest {
    std::string method;
    std::string target;
    std::string path;                            // the target without its query
    std::map<std::string, std::string> headers;  // lower-cased names; a repeated name keeps its last value
    std::string body;
    common::PeerAddress peer;

    const std::string* header(const std::string& lower_name) const {
        auto found = headers.find(lower_name);
        return found == headers.end() ? nullptr : &found->second;
    }
};

// The texts of an open event stream, ended when every sender is gone. Between texts the connection
// writes a keep-alive comment.
struct EventStream {
    common::async::Receiver<std::string> events;
    std::chrono::milliseconds keep_alive{15000};
};

struct HttpReply {
    int status = 200;
    std::string content_type = "text/plain; charset=utf-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::shared_ptr<EventStream> stream;  // set: the body is this stream, sent chunked

    static HttpReply text(int status, std::string body);
    static HttpReply json(int status, std::string body);
};

using HandlerFactory = std::function<std::shared_ptr<McpHandler>()>;

class SessionStore;
class McpSession;

// A new, empty store of MCP sessions. Every endpoint has its own, so a session id is valid only at the
// endpoint that issued it.
std::shared_ptr<SessionStore> local_session_manager(TransportLimits limits = {});

class McpEndpoint {
public:
    McpEndpoint(HandlerFactory factory, std::shared_ptr<SessionStore> store);
    ~McpEndpoint();

    // Host and Origin guards, then the MCP exchange.
    Async<HttpReply> handle(HttpRequest request);

    std::size_t session_count() const;

private:
    Async<HttpReply> post(HttpRequest& request);
    HttpReply get(const HttpRequest& request);
    HttpReply remove(const HttpRequest& request);

    HandlerFactory factory_;
    std::shared_ptr<SessionStore> store_;
};

// The guards every endpoint applies: the Host header (port ignored, brackets removed, lower case) must
// name localhost, 127.0.0.1, ::1 or 0.0.0.0; an Origin header, when present, must name localhost,
// 127.0.0.1 or [::1]. Nothing when the request passes, else the refusal.
std::optional<HttpReply> check_host_and_origin(const HttpRequest& request);

// The further guard of a WebSocket route, which a page's script could otherwise open from any local
// site the owner's browser shows: an Origin header, when present, must name this port itself
// (`own_port`, the port the connection came in on) over http or https. Nothing when the request passes.
std::optional<HttpReply> check_socket_origin(const HttpRequest& request, std::uint16_t own_port);

}  // namespace quarn::server::mcp

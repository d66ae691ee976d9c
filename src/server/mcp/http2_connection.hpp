#pragma once
// HTTP/2 on one connection of the MCP port, through libnghttp2: requests on concurrent streams, each
// answered whole or as an event stream that flows while the others are served. The bytes below (plain
// TCP or TLS) are the caller's, behind Http2Io; the caller also decides that a connection speaks
// HTTP/2 (its first bytes, ALPN, or an "Upgrade: h2c" request).

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/async/async.hpp"
#include "common/peer_address.hpp"
#include "core/expected.hpp"
#include "server/mcp/http_transport.hpp"

namespace quarn::server::mcp {

// What every HTTP/2 connection starts with.
inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

class Http2Io {
public:
    virtual ~Http2Io() = default;
    // Some bytes into `into`; 0 when the peer has closed; the error text on failure. No time limit:
    // the connection ends an idle peer itself.
    virtual Async<expected<std::size_t, std::string>> read(std::span<char> into) = 0;
    virtual Async<expected<void, std::string>> write(std::string_view bytes) = 0;
    // Ends a pending read: the connection is done.
    virtual void cancel() = 0;
};

// Answers one request (bearer check, routing, endpoint); `authorization` is the header's value as sent.
using RequestHandler =
    std::function<Async<HttpReply>(HttpRequest request, std::optional<std::string> authorization)>;

// Decides on a request as soon as its head is whole, before any of its body is taken: 0 to go on, else
// the status to answer at once (401 without the bearer token, 503 when no place is left).
using HeadCheck = std::function<int(const std::optional<std::string>& authorization)>;

// An HTTP/1.1 request that asked for HTTP/2 with "Upgrade: h2c": it is answered on stream 1.
struct Http2Upgrade {
    std::string settings;  // the decoded "HTTP2-Settings" payload
    HttpRequest request;
    std::optional<std::string> authorization;
};

// The payload of an "HTTP2-Settings" header (unpadded base64url of a SETTINGS frame's payload), or
// nothing when it is no such text.
std::optional<std::string> decode_http2_settings(std::string_view text);

// A request whose body has not ended this long after its head is reset (CANCEL) and its body dropped.
inline constexpr std::chrono::seconds kHttp2RequestDeadline{30};

// Serves HTTP/2 until the peer closes, a protocol error or an I/O failure, or until no stream has
// been open for `idle` (the connection then ends with GOAWAY); `received` holds bytes already read from
// the peer (the client preface or a part of it). `check`, when given, decides on every request at the
// end of its head. Request bodies are held within the connection's and the process's budgets. The error
// text, if any. Every coroutine of the connection runs on the caller's strand.
Async<std::optional<std::string>> serve_http2(Http2Io& io, std::string_view received,
                                              common::PeerAddress peer, RequestHandler handler,
                                              std::chrono::steady_clock::duration idle,
                                              std::optional<Http2Upgrade> upgrade = std::nullopt,
                                              HeadCheck check = {});

}  // namespace quarn::server::mcp

// Beast's request parser, its WebSocket stream and Asio's TLS streams for the MCP port live in this
// file alone.

#include "server/mcp/http_connection.hpp"

#include <netdb.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstring>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "common/async/runtime.hpp"
#include "common/async/select.hpp"
#include "common/async/semaphore.hpp"
#include "common/async/spawn_blocking.hpp"
#include "common/async/task.hpp"
#include "common/async/timer.hpp"
#include "common/ws/beast_websocket.hpp"
#include "server/connection/local_peer.hpp"
#include "server/mcp/auth.hpp"
#include "server/mcp/body_budget.hpp"
#include "server/mcp/http2_connection.hpp"
#include "server/mcp/http_transport.hpp"
#include "server/port_forward/proxied_peers.hpp"
#include "server/runtime/accept_task.hpp"
#include "server/runtime/listeners.hpp"
#include "server/runtime/net_asio.hpp"
#include "server/runtime/tcp_socket.hpp"

namespace quarn::server::mcp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;
namespace websocket = beast::websocket;
namespace ws_detail = common::ws::beast_detail;

namespace {

// A new connection's TLS handshake, and its first request's whole head, each within this.
constexpr auto kFirstByteTimeout = std::chrono::seconds(10);
constexpr auto kIdleTimeout = std::chrono::seconds(120);
// A later request's head once its first byte has come, and a request's whole body: one deadline each,
// which bytes that trickle in do not move.
constexpr auto kHeadTimeout = std::chrono::seconds(10);
constexpr auto kBodyTimeout = std::chrono::seconds(30);
constexpr auto kIoTimeout = std::chrono::seconds(30);
constexpr std::size_t kHeadLimit = 65536;
constexpr std::uint64_t kBodyLimit = 8u << 20;
// Bounds a WebSocket's closing handshake once it is open.
constexpr auto kSocketCloseTimeout = std::chrono::seconds(5);
// Connections that have shown no bearer token yet (the owner's own direct connections aside): when all
// places are taken a new one sends the oldest away. Connections that have shown it take one of the
// authenticated places; past those, a request is answered 503.
constexpr std::size_t kUnauthenticatedConnections = 64;
constexpr std::size_t kAuthenticatedConnections = 256;

runtime::PreLoginPool& unauthenticated_connections() {
    // Made on first use and never dropped: connection tasks may outlive everything else.
    static auto* places = new common::async::Semaphore(kAuthenticatedConnections);
    static auto* pool = new runtime::PreLoginPool(
        *places, runtime::PreLoginPool::Options{.capacity = kUnauthenticatedConnections,
                                                .per_source = 2 * kUnauthenticatedConnections,
                                                .source_wait = runtime::kPreLoginSourceWait,
                                                .deadline = runtime::kPreLoginDeadline});
    return *pool;
}

// Who may use one connection: the owner's own direct connection as it is, anyone else with the bearer
// token, checked on each request's head. A connection that has not shown the token yet holds a place
// among the unauthenticated ones, and moves to an authenticated place with its first request that does.
class ConnectionAccess {
public:
    ConnectionAccess(std::string token, common::PeerAddress peer, bool owner_socket,
                     std::shared_ptr<runtime::Admission> place)
        : token_(std::move(token)),
          peer_(std::move(peer)),
          owner_socket_(owner_socket),
          place_(std::move(place)) {}

    // 0 when the request may go on, else the status to answer: 401 without the token, 503 when every
    // authenticated place is taken.
    int check(const std::optional<std::string>& authorization) {
        std::lock_guard lock(mutex_);
        if (!require_bearer(token_, authorization ? &*authorization : nullptr, own_locked())) return 401;
        if (place_ && !admitted_) {
            if (!place_->logged_in()) return 503;
            admitted_ = true;
        }
        return 0;
    }

private:
    // Decided at the first request rather than at the accept: the server's own proxies mark their
    // connections before they pass anything through them, and such a connection is never the owner's.
    bool own_locked() {
        if (!own_) own_ = owner_socket_ && !port_forward::is_proxied_peer(peer_);
        return *own_;
    }

    const std::string token_;
    const common::PeerAddress peer_;
    const bool owner_socket_;
    std::shared_ptr<runtime::Admission> place_;
    std::mutex mutex_;
    std::optional<bool> own_;
    bool admitted_ = false;
};

std::string_view reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 202:
            return "Accepted";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 409:
            return "Conflict";
        case 413:
            return "Payload Too Large";
        case 431:
            return "Request Header Fields Too Large";
        case 503:
            return "Service Unavailable";
        default:
            return "OK";
    }
}

std::string head_text(const HttpReply& reply, bool keep_alive) {
    std::string out =
        "HTTP/1.1 " + std::to_string(reply.status) + " " + std::string(reason(reply.status)) + "\r\n";
    out += "Content-Type: " + reply.content_type + "\r\n";
    if (reply.stream) {
        out += "Transfer-Encoding: chunked\r\n";
    } else {
        out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    }
    for (const auto& [name, value] : reply.headers)
        out += name + ": " + value + "\r\n";
    if (!keep_alive) out += "Connection: close\r\n";
    out += "\r\n";
    return out;
}

void append_chunk(std::string& out, std::string_view data) {
    if (data.empty()) return;
    char size[20];
    const int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    out.append(size, static_cast<std::size_t>(n));
    out += data;
    out += "\r\n";
}

// The value of the "authorization" line of a raw head, with only the leading white space removed: a
// trailing space is part of what the peer sent.
std::optional<std::string> raw_authorization(std::string_view head) {
    std::size_t at = head.find("\r\n");
    while (at != std::string_view::npos && at + 2 < head.size()) {
        const std::size_t start = at + 2;
        const std::size_t end = head.find("\r\n", start);
        if (end == std::string_view::npos || end == start) break;
        const std::string_view line = head.substr(start, end - start);
        const std::size_t colon = line.find(':');
        if (colon == 13) {
            bool match = true;
            for (std::size_t i = 0; i < 13; ++i) {
                char c = line[i];
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
                if (c != "authorization"[i]) match = false;
            }
            if (match) {
                std::string_view value = line.substr(14);
                while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
                    value.remove_prefix(1);
                return std::string(value);
            }
        }
        at = end;
    }
    return std::nullopt;
}

HttpReply refusal_of(int status) {
    if (status == 401) return HttpReply::text(401, std::string(kBearerRefusal));
    return HttpReply::text(503, "Service Unavailable: the server is busy");
}

// The bearer check, then the route.
Async<HttpReply> answer(std::shared_ptr<const ServeContext> context, HttpRequest request,
                        std::optional<std::string> authorization, std::shared_ptr<ConnectionAccess> access) {
    if (const int refused = access->check(authorization); refused != 0) co_return refusal_of(refused);
    // A WebSocket route reached without a valid upgrade.
    if (context->router->find_socket(request.path)) {
        if (request.method != "GET") co_return HttpReply::text(405, "Method Not Allowed");
        co_return HttpReply::text(400, "Bad Request: a WebSocket upgrade is required");
    }
    if (auto endpoint = context->router->find(request.path))
        co_return co_await endpoint->handle(std::move(request));
    co_return HttpReply::text(404, "Not Found");
}

bool has_token(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
            item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
            item.remove_suffix(1);
        if (item.size() == token.size() &&
            std::equal(item.begin(), item.end(), token.begin(), [](char a, char b) {
                if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
                return a == b;
            }))
            return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

// HTTP/2 over the connection's stream: reads and writes with the stream's own time-outs.
template <class Stream>
class StreamIo final : public Http2Io {
public:
    explicit StreamIo(Stream& stream) : stream_(stream) {}

    Async<expected<std::size_t, std::string>> read(std::span<char> into) override {
        // A quiet connection with an open event stream may stay as long as the peer likes.
        lowest().expires_at(std::chrono::steady_clock::time_point::max());
        auto [ec, n] = co_await stream_.async_read_some(asio::buffer(into.data(), into.size()),
                                                        asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return std::size_t{0};
        if (ec) co_return unexpected(ec.message());
        co_return n;
    }

    Async<expected<void, std::string>> write(std::string_view bytes) override {
        lowest().expires_after(kIoTimeout);
        auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()),
                                                  asio::as_tuple(asio::use_awaitable));
        if (ec) co_return unexpected(ec.message());
        co_return expected<void, std::string>{};
    }

    void cancel() override { lowest().cancel(); }

private:
    beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }
    Stream& stream_;
};

template <class Stream>
class Connection {
public:
    Connection(Stream& stream, std::shared_ptr<const ServeContext> context, common::PeerAddress peer,
               std::shared_ptr<ConnectionAccess> access, std::uint16_t local_port)
        : stream_(stream),
          context_(std::move(context)),
          peer_(std::move(peer)),
          access_(std::move(access)),
          local_port_(local_port) {}

    // Serves HTTP/2 on the stream (its protocol chosen by ALPN).
    Async<std::optional<std::string>> run_http2() {
        StreamIo<Stream> io(stream_);
        co_return co_await serve_http2(io, {}, peer_, handler(), kIdleTimeout, std::nullopt, head_check());
    }

    // Serves requests until the peer closes, a time-out or a fault; the error text, if any. A client
    // preface, or an "Upgrade: h2c" request on plain TCP, turns the connection to HTTP/2. The bearer is
    // checked on each head, before any of the body is read.
    Async<std::optional<std::string>> run() {
        for (bool first = true;; first = false) {
            // The whole head, read before the parser trims it: the first one within one deadline from the
            // accept, a later one within one deadline from its first byte.
            lowest().expires_after(first ? kFirstByteTimeout : kIdleTimeout);
            bool started = first || buffer_.size() > 0;
            if (!first && started) lowest().expires_after(kHeadTimeout);
            std::size_t head_end = std::string_view::npos;
            for (;;) {
                const std::string_view data(static_cast<const char*>(buffer_.data().data()), buffer_.size());
                head_end = data.find("\r\n\r\n");
                if (head_end != std::string_view::npos) break;
                if (buffer_.size() >= kHeadLimit) {
                    co_await write_reply(HttpReply::text(431, "Request Header Fields Too Large"), false);
                    co_return std::nullopt;
                }
                auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(4096),
                                                                asio::as_tuple(asio::use_awaitable));
                if (ec) {
                    if (buffer_.size() == 0 && (ec == asio::error::eof || ec == beast::error::timeout))
                        co_return std::nullopt;
                    co_return ec.message();
                }
                buffer_.commit(n);
                if (!started && n > 0) {
                    started = true;
                    lowest().expires_after(kHeadTimeout);
                }
            }
            const std::string_view raw(static_cast<const char*>(buffer_.data().data()), head_end + 4);
            if (first && raw == kHttp2Preface.substr(0, head_end + 4)) {
                StreamIo<Stream> io(stream_);
                const std::string received(static_cast<const char*>(buffer_.data().data()), buffer_.size());
                buffer_.consume(buffer_.size());
                co_return co_await serve_http2(io, received, peer_, handler(), kIdleTimeout, std::nullopt,
                                               head_check());
            }
            const std::optional<std::string> authorization = raw_authorization(raw);
            // Nothing of the body is read for a request without the token: it is answered and the
            // connection closed.
            if (const int refused = access_->check(authorization); refused != 0) {
                co_await write_reply(refusal_of(refused), false);
                co_return std::nullopt;
            }

            http::request_parser<http::string_body> parser;
            parser.header_limit(static_cast<std::uint32_t>(kHeadLimit));
            parser.body_limit(kBodyLimit);
            // The whole head is in the buffer: parsed here, without an operation that would only complete
            // through the scheduler.
            lowest().expires_after(kIoTimeout);
            error_code head_ec;
            buffer_.consume(parser.put(buffer_.data(), head_ec));
            if (head_ec == http::error::need_more) {
                head_ec = {};
                std::tie(head_ec, std::ignore) = co_await http::async_read_header(
                    stream_, buffer_, parser, asio::as_tuple(asio::use_awaitable));
            }
            if (auto ended = co_await read_failed(head_ec)) co_return *ended;
            // The body's bytes are held within the port's budget, and read within one deadline.
            BodyHold body;
            if (!parser.is_done()) {
                const auto length = parser.content_length();
                const std::uint64_t wanted =
                    length ? std::min<std::uint64_t>(*length, kBodyLimit) : kBodyLimit;
                if (!body.add(static_cast<std::size_t>(wanted))) {
                    co_await write_reply(HttpReply::text(503, "Service Unavailable: the server is busy"),
                                         false);
                    co_return std::nullopt;
                }
                lowest().expires_after(kBodyTimeout);
                // What of the body came with the head is parsed here; only the rest is read.
                error_code body_ec;
                parser.eager(true);
                if (buffer_.size() > 0) buffer_.consume(parser.put(buffer_.data(), body_ec));
                if (body_ec == http::error::need_more) body_ec = {};
                if (!body_ec && !parser.is_done())
                    std::tie(body_ec, std::ignore) = co_await http::async_read(
                        stream_, buffer_, parser, asio::as_tuple(asio::use_awaitable));
                if (auto ended = co_await read_failed(body_ec)) co_return *ended;
            }
            const bool keep_alive = parser.keep_alive();
            auto& message = parser.get();
            HttpRequest request;
            request.method = std::string(message.method_string());
            request.target = std::string(message.target());
            request.path = request.target.substr(0, request.target.find('?'));
            for (const auto& field : message) {
                std::string name(field.name_string());
                for (char& c : name) {
                    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
                }
                request.headers[std::move(name)] = std::string(field.value());
            }
            request.body = std::move(message.body());
            request.peer = peer_;

            if (const SocketHandler* socket = context_->router->find_socket(request.path);
                socket && websocket::is_upgrade(message)) {
                // The Host and Origin guards come before the upgrade, as for every route; a WebSocket
                // takes only this port's own pages as an origin, so no other local site's page can open one.
                std::optional<HttpReply> refusal = check_host_and_origin(request);
                if (!refusal) refusal = check_socket_origin(request, local_port_);
                if (refusal) {
                    co_await write_reply(std::move(*refusal), false);
                    co_return std::nullopt;
                }
                co_return co_await serve_websocket(message, *socket);
            }
            if (auto upgrade = h2c_upgrade(request, authorization)) {
                if (!co_await write_bytes("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
                                          "Upgrade: h2c\r\n\r\n"))
                    co_return std::nullopt;
                StreamIo<Stream> io(stream_);
                const std::string received(static_cast<const char*>(buffer_.data().data()), buffer_.size());
                buffer_.consume(buffer_.size());
                co_return co_await serve_http2(io, received, peer_, handler(), kIdleTimeout,
                                               std::move(*upgrade), head_check());
            }
            HttpReply reply = co_await answer(context_, std::move(request), authorization, access_);
            body.release();
            if (!co_await write_reply(std::move(reply), keep_alive)) co_return std::nullopt;
            if (!keep_alive) co_return std::nullopt;
        }
    }

    // Whether the stream went to a WebSocket: the connection's owner must not touch it any more.
    bool upgraded() const { return upgraded_; }

private:
    beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

    static Async<error_code> accept_on_strand(std::shared_ptr<ws_detail::State<Stream>> state,
                                              http::request<http::string_body> request) {
        error_code ec;
        co_await state->ws.async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
        co_return ec;
    }

    // Moves the stream into a WebSocket, answers the upgrade and runs the route's handler on it.
    Async<std::optional<std::string>> serve_websocket(const http::request<http::string_body>& request,
                                                      SocketHandler handler) {
        // The WebSocket keeps its own time limits.
        lowest().expires_never();
        error_code ec;
        const auto local_endpoint = lowest().socket().local_endpoint(ec);
        std::optional<common::PeerAddress> local;
        if (!ec) local = runtime::peer_address_of(local_endpoint);
        upgraded_ = true;
        auto strand = asio::make_strand(stream_.get_executor());
        auto state =
            std::make_shared<ws_detail::State<Stream>>(std::move(strand), std::move(stream_), peer_, local);
        websocket::stream_base::timeout limits{};
        limits.handshake_timeout = kIoTimeout;
        limits.idle_timeout = websocket::stream_base::none();
        limits.keep_alive_pings = false;
        state->ws.set_option(limits);
        state->ws.auto_fragment(false);
        ec = co_await asio::co_spawn(state->strand, accept_on_strand(state, request), asio::use_awaitable);
        if (ec) {
            ws_detail::close_socket(*state);
            co_return "WebSocket upgrade failed: " + ec.message();
        }
        limits.handshake_timeout = kSocketCloseTimeout;
        state->ws.set_option(limits);
        co_await handler(ws_detail::start(std::move(state), 16));
        co_return std::nullopt;
    }

    RequestHandler handler() const {
        return [context = context_, access = access_](HttpRequest request,
                                                      std::optional<std::string> authorization) {
            return answer(context, std::move(request), std::move(authorization), access);
        };
    }

    HeadCheck head_check() const {
        return [access = access_](const std::optional<std::string>& authorization) {
            return access->check(authorization);
        };
    }

    // Nothing when the parser read what it was asked to; else the connection's end, after the answer
    // that the fault deserves (413 past the body limit, 400 for a request that does not parse).
    Async<std::optional<std::optional<std::string>>> read_failed(error_code ec) {
        if (!ec) co_return std::nullopt;
        if (ec == http::error::body_limit) {
            co_await write_reply(HttpReply::text(413, "Payload Too Large"), false);
            co_return std::optional<std::string>{};
        }
        if (ec == asio::error::eof || ec == beast::error::timeout || ec == http::error::partial_message)
            co_return std::optional<std::string>(ec.message());
        co_await write_reply(HttpReply::text(400, "Bad Request: " + ec.message()), false);
        co_return std::optional<std::string>{};
    }

    // A request on plain TCP that asks for HTTP/2 ("Upgrade: h2c" with its settings) becomes stream 1
    // of an HTTP/2 connection; over TLS the upgrade is ignored, as HTTP/2 there comes by ALPN.
    std::optional<Http2Upgrade> h2c_upgrade(HttpRequest& request,
                                            const std::optional<std::string>& authorization) const {
        if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
            return std::nullopt;
        } else {
            const std::string* upgrade = request.header("upgrade");
            const std::string* connection = request.header("connection");
            const std::string* settings = request.header("http2-settings");
            if (!upgrade || !connection || !settings || !has_token(*upgrade, "h2c") ||
                !has_token(*connection, "upgrade") || !has_token(*connection, "http2-settings"))
                return std::nullopt;
            auto payload = decode_http2_settings(*settings);
            if (!payload) return std::nullopt;
            return Http2Upgrade{std::move(*payload), std::move(request), authorization};
        }
    }

    Async<bool> write_bytes(const std::string& bytes) {
        std::size_t sent = 0;
        if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
            // A reply the socket's buffer takes whole is sent at once: an operation would add its timer
            // and two turns through the scheduler, each of which wakes another worker.
            error_code ec;
            auto& socket = lowest().socket();
            if (!socket.non_blocking()) socket.non_blocking(true, ec);
            if (!ec) sent = socket.write_some(asio::buffer(bytes), ec);
            if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
                return_error_ = ec.message();
                co_return false;
            }
            if (sent == bytes.size()) {
                return_error_.clear();
                co_return true;
            }
        }
        lowest().expires_after(kIoTimeout);
        auto [ec, n] =
            co_await asio::async_write(stream_, asio::buffer(bytes.data() + sent, bytes.size() - sent),
                                       asio::as_tuple(asio::use_awaitable));
        return_error_ = ec ? ec.message() : std::string();
        co_return !ec;
    }

    // Sends the events that are ready, with the end of the stream when it has ended; false when the stream
    // has ended.
    static bool drain(EventStream& stream, std::string& out) {
        for (;;) {
            auto next = stream.events.try_receive();
            if (next) {
                append_chunk(out, *next);
                continue;
            }
            if (next.error() == common::async::TryReceiveError::Closed) {
                out += "0\r\n\r\n";
                return false;
            }
            return true;
        }
    }

    Async<bool> write_reply(HttpReply reply, bool keep_alive) {
        std::string out = head_text(reply, keep_alive);
        if (!reply.stream) {
            out += reply.body;
            co_return co_await write_bytes(out);
        }
        EventStream& events = *reply.stream;
        bool open = drain(events, out);
        if (!co_await write_bytes(out)) co_return false;
        while (open) {
            out.clear();
            auto next = co_await common::async::select_biased(events.events.receive(),
                                                              common::async::sleep_for(events.keep_alive));
            if (next.index() == 0) {
                auto& event = std::get<0>(next);
                if (!event) {
                    out += "0\r\n\r\n";
                    open = false;
                } else {
                    append_chunk(out, *event);
                    open = drain(events, out);
                }
            } else {
                append_chunk(out, ":keep-alive\n\n");
            }
            if (!co_await write_bytes(out)) co_return false;
        }
        co_return true;
    }

    Stream& stream_;
    std::shared_ptr<const ServeContext> context_;
    common::PeerAddress peer_;
    std::shared_ptr<ConnectionAccess> access_;
    std::uint16_t local_port_;
    beast::flat_buffer buffer_;
    std::string return_error_;
    bool upgraded_ = false;
};

// A loopback peer whose socket belongs to the user that runs the server.
bool owned_by_this_user(const common::PeerAddress& peer, const std::optional<common::PeerAddress>& local) {
    if (!is_loopback_peer(peer) || !local) return false;
    const auto owner = connection::local_socket_owner(peer, *local);
    return owner && *owner == ::geteuid();
}

Async<void> serve_socket(tcp::socket socket, std::shared_ptr<const ServeContext> context) {
    error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    if (ec) co_return;
    const common::PeerAddress peer = runtime::peer_address_of(remote);
    const auto local_endpoint = socket.local_endpoint(ec);
    const std::optional<common::PeerAddress> local =
        ec ? std::nullopt : std::optional<common::PeerAddress>(runtime::peer_address_of(local_endpoint));
    socket.set_option(tcp::no_delay(true), ec);
    beast::tcp_stream stream(std::move(socket));

    // Any peer but the owner's own direct connection waits for its token among a bounded number of
    // unauthenticated connections.
    const bool owner_socket = owned_by_this_user(peer, local);
    std::shared_ptr<runtime::Admission> place;
    if (!owner_socket) {
        place = co_await unauthenticated_connections().admit(connection::auth_source_key(peer, local),
                                                             stream.socket().native_handle());
        if (!place) co_return;
    }
    auto access = std::make_shared<ConnectionAccess>(context->token, peer, owner_socket, std::move(place));
    const std::uint16_t local_port = local ? local->port : 0;

    bool plain = !context->tls;
    if (context->tls) {
        // Plain HTTP only for a loopback peer whose first byte does not open a TLS handshake.
        std::uint8_t first = 0;
        stream.expires_after(kFirstByteTimeout);
        auto [peek_ec, n] = co_await stream.socket().async_receive(
            asio::buffer(&first, 1), tcp::socket::message_peek, asio::as_tuple(asio::use_awaitable));
        if (peek_ec) {
            mcp_log()->debug("MCP connection closed before transport detection for {}: {}", peer.to_string(),
                             peek_ec.message());
            co_return;
        }
        // Closed before its first byte: no handshake can follow, and nothing would wake a read after the
        // peek has met the end of the stream.
        if (n == 0) co_return;
        plain = n == 1 && is_loopback_peer(peer) && first != 0x16;
    }
    if (plain) {
        Connection<beast::tcp_stream> connection(stream, context, peer, access, local_port);
        if (auto failed = co_await connection.run())
            mcp_log()->debug("MCP loopback HTTP connection closed for {}: {}", peer.to_string(), *failed);
        if (!connection.upgraded()) stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        co_return;
    }
    asio::ssl::stream<beast::tcp_stream> tls(std::move(stream), context->tls->impl().context);
    beast::get_lowest_layer(tls).expires_after(kFirstByteTimeout);
    auto [handshake_ec] =
        co_await tls.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (handshake_ec) {
        mcp_log()->debug("MCP TLS handshake failed for {}: {}", peer.to_string(), handshake_ec.message());
        co_return;
    }
    Connection<asio::ssl::stream<beast::tcp_stream>> connection(tls, context, peer, access, local_port);
    const unsigned char* protocol = nullptr;
    unsigned int protocol_size = 0;
    SSL_get0_alpn_selected(tls.native_handle(), &protocol, &protocol_size);
    const bool h2 = protocol_size == 2 && std::memcmp(protocol, "h2", 2) == 0;
    std::optional<std::string> failed;
    if (h2) {
        failed = co_await connection.run_http2();
    } else {
        failed = co_await connection.run();
    }
    if (failed) mcp_log()->debug("MCP HTTPS connection closed for {}: {}", peer.to_string(), *failed);
    if (connection.upgraded()) co_return;
    beast::get_lowest_layer(tls).expires_after(std::chrono::seconds(2));
    (void)co_await tls.async_shutdown(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

std::shared_ptr<spdlog::logger> mcp_log() {
    static auto logger = [] {
        auto existing = spdlog::get("quarn_server::mcp");
        return existing ? existing : spdlog::default_logger();
    }();
    return logger;
}

struct McpListener::Impl {
    tcp::acceptor acceptor;
    std::string address;
};

McpListener::McpListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
McpListener::McpListener(McpListener&&) noexcept = default;
McpListener& McpListener::operator=(McpListener&&) noexcept = default;
McpListener::~McpListener() = default;

const std::string& McpListener::address() const {
    return impl_->address;
}

std::uint16_t McpListener::port() const {
    error_code ec;
    return impl_->acceptor.local_endpoint(ec).port();
}

namespace {

expected<McpListener, std::string> bind_endpoint(const tcp::endpoint& endpoint, std::string address_text) {
    auto* runtime = common::async::Runtime::current();
    if (!runtime) return unexpected(std::string("no runtime to listen on"));
    tcp::acceptor acceptor(runtime->executor());
    error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) runtime::set_close_on_exec(acceptor.native_handle());
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec && endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return unexpected(ec.message());
    return McpListener(
        std::make_unique<McpListener::Impl>(McpListener::Impl{std::move(acceptor), std::move(address_text)}));
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
    return runtime::peer_address_of(endpoint).to_string();
}

}  // namespace

expected<McpListener, std::string> bind_address(const std::string& ip, std::uint16_t port) {
    error_code ec;
    const auto address = asio::ip::make_address(ip, ec);
    if (ec) return unexpected(ec.message());
    const tcp::endpoint endpoint(address, port);
    return bind_endpoint(endpoint, endpoint_text(endpoint));
}

Async<expected<McpListener, std::string>> bind_resolved(std::string host, std::uint16_t port) {
    error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    if (!ec) co_return bind_address(host, port);
    // A host name: resolved on the blocking pool.
    auto resolved = co_await common::async::spawn_blocking(
        [host, port]() -> expected<std::vector<tcp::endpoint>, std::string> {
            addrinfo hints{};
            hints.ai_socktype = SOCK_STREAM;
            hints.ai_flags = AI_PASSIVE;
            addrinfo* list = nullptr;
            const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
            if (rc != 0) return unexpected(std::string(::gai_strerror(rc)));
            std::vector<tcp::endpoint> endpoints;
            for (addrinfo* entry = list; entry; entry = entry->ai_next) {
                tcp::endpoint endpoint;
                if (entry->ai_addrlen > endpoint.capacity()) continue;
                std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
                endpoint.resize(entry->ai_addrlen);
                endpoints.push_back(endpoint);
            }
            ::freeaddrinfo(list);
            return endpoints;
        });
    if (!resolved) co_return unexpected(resolved.error());
    if (resolved->empty()) co_return unexpected(std::string("no address found"));
    std::string last_error;
    for (const auto& endpoint : *resolved) {
        auto bound = bind_endpoint(endpoint, host + ":" + std::to_string(port));
        if (bound) co_return std::move(*bound);
        last_error = bound.error();
    }
    co_return unexpected(last_error);
}

namespace {

// A failed accept (a full descriptor table, most often) ends nothing: the loop waits a little longer after
// each failure in a row, then accepts again.
Async<void> back_off_after_accept_error(const error_code& ec, const std::string& address,
                                        unsigned& consecutive_errors) {
    mcp_log()->error("MCP host failed to accept a connection on {}: {}", address, ec.message());
    co_await common::async::sleep_for(runtime::accept_backoff(++consecutive_errors));
}

}  // namespace

Async<expected<void, std::string>> accept_loop(McpListener listener,
                                               std::shared_ptr<const ServeContext> context) {
    auto* runtime = common::async::Runtime::current();
    const asio::any_io_executor connections =
        runtime ? runtime->executor() : asio::any_io_executor(co_await asio::this_coro::executor);
    tcp::acceptor& acceptor = listener.impl().acceptor;
    unsigned consecutive_errors = 0;
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(connections, asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) co_return expected<void, std::string>{};
        if (ec) {
            co_await back_off_after_accept_error(ec, listener.address(), consecutive_errors);
            continue;
        }
        consecutive_errors = 0;
        runtime::set_close_on_exec(socket.native_handle());
        common::async::spawn(connections, serve_socket(std::move(socket), context));
    }
}

}  // namespace quarn::server::mcp

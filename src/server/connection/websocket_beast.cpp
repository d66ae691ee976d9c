// The Beast WebSocket over the accepted TLS stream. Every operation on the stream runs on one strand
// per connection: the reader coroutine, and each send and the close, which hop onto it.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "server/connection/limits.hpp"
#include "server/connection/websocket.hpp"
#include "server/runtime/net_asio.hpp"

namespace quarn::server::connection {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::awaitable;
using asio::use_awaitable;
using boost::system::error_code;

const char* frame_kind_name(FrameKind kind) {
    switch (kind) {
        case FrameKind::Text:
            return "Text";
        case FrameKind::Binary:
            return "Binary";
        case FrameKind::Ping:
            return "Ping";
        case FrameKind::Pong:
            return "Pong";
        case FrameKind::Close:
            return "Close";
    }
    return "Frame";
}

namespace {

using SslStream = asio::ssl::stream<asio::ip::tcp::socket>;
using Stream = websocket::stream<SslStream>;
using Strand = asio::strand<asio::any_io_executor>;

struct State {
    State(Strand s, SslStream ssl, runtime::PeerAddress p, std::optional<runtime::PeerAddress> l)
        : strand(std::move(s)), ws(std::move(ssl)), peer(std::move(p)), local(std::move(l)) {}

    Strand strand;
    Stream ws;
    runtime::PeerAddress peer;
    std::optional<runtime::PeerAddress> local;
};

WsReadError classify(const error_code& ec) {
    WsReadError error{WsReadError::Kind::PeerGone, ec.message()};
    if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow) {
        error.kind = WsReadError::Kind::TooLarge;
    } else if (ec == websocket::condition::protocol_violation || ec == asio::error::eof ||
               ec == beast::http::error::end_of_stream || ec == asio::ssl::error::stream_truncated ||
               ec == beast::error::timeout || ec.category() == asio::error::get_system_category() ||
               ec.category() == asio::error::get_ssl_category() ||
               ec.category() == asio::error::get_misc_category()) {
        error.kind = WsReadError::Kind::PeerGone;
    } else {
        error.kind = WsReadError::Kind::Failed;
    }
    return error;
}

void close_socket(State& s) {
    error_code ignored;
    auto& socket = s.ws.next_layer().next_layer();
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

// Reads until the stream ends. Never cancelled: it stops when a read fails (the socket closed) or
// when nobody listens any more.
awaitable<void> read_loop(std::shared_ptr<State> s, common::async::Sender<WsRead> tx) {
    // Ping and Pong arrive inside a read; they count as traffic for the idle watchdog.
    s->ws.control_callback([&tx](websocket::frame_type kind, beast::string_view payload) {
        if (kind == websocket::frame_type::close) return;
        const FrameKind k = kind == websocket::frame_type::ping ? FrameKind::Ping : FrameKind::Pong;
        (void)tx.try_send(WsRead(WsFrame{k, Bytes(payload.begin(), payload.end())}));
    });
    beast::flat_buffer buffer;
    for (;;) {
        error_code ec;
        co_await s->ws.async_read(buffer, asio::redirect_error(use_awaitable, ec));
        bool last = true;
        WsRead item = WsRead(WsFrame{});
        if (ec == websocket::error::closed) {
            const auto& reason = s->ws.reason().reason;
            item = WsRead(WsFrame{FrameKind::Close, Bytes(reason.begin(), reason.end())});
        } else if (ec) {
            item = unexpected(classify(ec));
        } else {
            Bytes bytes(buffer.size());
            asio::buffer_copy(asio::buffer(bytes), buffer.data());
            buffer.consume(buffer.size());
            item = WsRead(WsFrame{s->ws.got_text() ? FrameKind::Text : FrameKind::Binary, std::move(bytes)});
            last = false;
        }
        auto sent = co_await tx.send(std::move(item));
        if (!sent || last) break;
    }
    s->ws.control_callback();
}

awaitable<expected<void, std::string>> send_on_strand(std::shared_ptr<State> s, WsFrame frame) {
    error_code ec;
    switch (frame.kind) {
        case FrameKind::Text:
        case FrameKind::Binary:
            s->ws.text(frame.kind == FrameKind::Text);
            co_await s->ws.async_write(asio::buffer(frame.data), asio::redirect_error(use_awaitable, ec));
            break;
        case FrameKind::Ping:
            co_await s->ws.async_ping(websocket::ping_data(), asio::redirect_error(use_awaitable, ec));
            break;
        case FrameKind::Pong:
        case FrameKind::Close:
            co_return unexpected(std::string("Only Text, Binary and Ping frames are sent directly"));
    }
    if (ec) co_return unexpected(ec.message());
    co_return expected<void, std::string>{};
}

awaitable<void> close_on_strand(std::shared_ptr<State> s) {
    if (s->ws.is_open()) {
        error_code ec;
        co_await s->ws.async_close(websocket::close_code::normal, asio::redirect_error(use_awaitable, ec));
    }
    close_socket(*s);
}

class BeastWebSocket final : public WebSocket {
public:
    BeastWebSocket(std::shared_ptr<State> state, common::async::Receiver<WsRead> incoming)
        : state_(std::move(state)), incoming_(std::move(incoming)) {}

    ~BeastWebSocket() override {
        if (closed_) return;
        // Ends the reader's pending read so that it lets go of the stream.
        auto s = state_;
        asio::post(s->strand, [s] { close_socket(*s); });
    }

    const runtime::PeerAddress& peer() const override { return state_->peer; }
    std::optional<runtime::PeerAddress> local() const override { return state_->local; }
    common::async::Receiver<WsRead>& incoming() override { return incoming_; }

    awaitable<expected<void, std::string>> send(WsFrame frame) override {
        auto s = state_;
        // A coroutine whose own executor is the stream's strand (the writer is spawned on it) writes
        // directly: the write's completions then stay on the strand. Merely running inside a strand
        // handler is not enough: a caller resumed inline there would continue the write off the strand.
        const asio::any_io_executor caller = co_await asio::this_coro::executor;
        if (caller == asio::any_io_executor(s->strand)) co_return co_await send_on_strand(s, std::move(frame));
        co_return co_await asio::co_spawn(s->strand, send_on_strand(s, std::move(frame)), use_awaitable);
    }

    std::optional<asio::any_io_executor> executor() const override { return state_->strand; }

    void abort() override {
        auto s = state_;
        asio::post(s->strand, [s] { close_socket(*s); });
    }

    awaitable<void> close() override {
        if (closed_) co_return;
        closed_ = true;
        auto s = state_;
        co_await asio::co_spawn(s->strand, close_on_strand(s), use_awaitable);
        while (co_await incoming_.receive()) {
        }
    }

private:
    std::shared_ptr<State> state_;
    common::async::Receiver<WsRead> incoming_;
    bool closed_ = false;
};

awaitable<error_code> accept_on_strand(std::shared_ptr<State> s) {
    error_code ec;
    co_await s->ws.async_accept(asio::redirect_error(use_awaitable, ec));
    co_return ec;
}

}  // namespace

awaitable<expected<std::shared_ptr<WebSocket>, UpgradeError>> accept_websocket(
    runtime::TlsStream stream, std::chrono::milliseconds timeout) {
    auto& impl = stream.impl();
    std::optional<runtime::PeerAddress> local;
    {
        error_code ec;
        const auto endpoint = impl.stream.next_layer().local_endpoint(ec);
        if (!ec) local = runtime::peer_address_of(endpoint);
    }
    Strand strand = asio::make_strand(impl.stream.get_executor());
    auto state =
        std::make_shared<State>(std::move(strand), std::move(impl.stream), impl.peer, std::move(local));

    websocket::stream_base::timeout limits{};
    // Bounds the opening and the closing handshakes only; idle peers are the connection's business.
    limits.handshake_timeout = timeout;
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    state->ws.set_option(limits);
    state->ws.read_message_max(kMaxFrameBytes + 1);
    state->ws.auto_fragment(false);

    const error_code ec = co_await asio::co_spawn(state->strand, accept_on_strand(state), use_awaitable);
    if (ec) {
        close_socket(*state);
        co_return unexpected(UpgradeError{ec == beast::error::timeout, ec.message()});
    }
    // The handshake timeout now bounds only a polite close.
    limits.handshake_timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kCloseTimeout);
    state->ws.set_option(limits);

    auto [tx, rx] = common::async::make_channel<WsRead>(16);
    asio::co_spawn(state->strand, read_loop(state, std::move(tx)), asio::detached);
    co_return std::shared_ptr<WebSocket>(std::make_shared<BeastWebSocket>(state, std::move(rx)));
}

}  // namespace quarn::server::connection

#pragma once
// The Beast stream behind WebSocket, for either side and either next layer (TLS or plain TCP). Include
// only in the .cpp files that open or accept streams: it pulls in Beast and Asio's SSL.
//
// Every operation on the stream runs on one strand per connection: the reader coroutine, and each send
// and the close, which hop onto it.

#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "common/async/async.hpp"
#include "common/async/spawn_on.hpp"
#include "common/corked_socket.hpp"
#include "common/latency.hpp"
#include "common/ws/limits.hpp"
#include "common/ws/websocket.hpp"

namespace quarn::common::ws::beast_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

using Strand = asio::strand<asio::any_io_executor>;

template <class NextLayer>
struct State {
    State(Strand s, NextLayer next, PeerAddress p, std::optional<PeerAddress> l)
        : strand(std::move(s)), ws(std::move(next)), peer(std::move(p)), local(std::move(l)) {}

    Strand strand;
    websocket::stream<NextLayer> ws;
    PeerAddress peer;
    std::optional<PeerAddress> local;
};

inline PeerAddress address_of(const asio::ip::tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    return PeerAddress{address.to_string(), endpoint.port(), address.is_v6()};
}

inline WsReadError classify(const boost::system::error_code& ec) {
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

// The TCP socket at the bottom of a stream; Beast's tcp_stream wraps it.
template <class Lowest>
asio::ip::tcp::socket& tcp_socket_of(Lowest& lowest) {
    if constexpr (std::is_same_v<Lowest, asio::ip::tcp::socket>)
        return lowest;
    else
        return lowest.socket();
}

template <class NextLayer>
void close_socket(State<NextLayer>& s) {
    boost::system::error_code ignored;
    auto& socket = tcp_socket_of(beast::get_lowest_layer(s.ws));
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

// Reads until the stream ends. Never cancelled: it stops when a read fails (the socket closed) or
// when nobody listens any more.
template <class NextLayer>
Async<void> read_loop(std::shared_ptr<State<NextLayer>> s, async::Sender<WsRead> tx,
                      std::size_t hand_over_bytes) {
    // Ping and Pong arrive inside a read; they count as traffic for idle watchdogs.
    s->ws.control_callback([&tx](websocket::frame_type kind, beast::string_view payload) {
        if (kind == websocket::frame_type::close) return;
        const FrameKind k = kind == websocket::frame_type::ping ? FrameKind::Ping : FrameKind::Pong;
        (void)tx.try_send(WsRead(WsFrame{k, Bytes(payload.begin(), payload.end())}));
    });
    beast::flat_buffer buffer;
    for (;;) {
        boost::system::error_code ec;
        co_await s->ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        bool last = true;
        WsRead item = WsRead(WsFrame{});
        if (ec == websocket::error::closed) {
            const auto& reason = s->ws.reason().reason;
            item = WsRead(WsFrame{FrameKind::Close, Bytes(reason.begin(), reason.end())});
        } else if (ec) {
            item = unexpected(classify(ec));
        } else {
            const auto* data = static_cast<const std::uint8_t*>(buffer.cdata().data());
            Bytes bytes(data, data + buffer.size());
            buffer.consume(buffer.size());
            item = WsRead(WsFrame{s->ws.got_text() ? FrameKind::Text : FrameKind::Binary, std::move(bytes)});
            if (latency::enabled()) {
                item->received_at = std::chrono::steady_clock::now();
                item->received_on = std::this_thread::get_id();
            }
            last = false;
        }
        // A small message (a keystroke) is handled at once on this thread: the reader has nothing to do
        // until the next one arrives. Larger ones queue, so that reading the next overlaps handling it.
        // (Two statements: GCC 12 mishandles temporaries of a co_await inside a conditional expression.)
        const bool small = item && item->data.size() <= hand_over_bytes;
        expected<void, async::SendError<WsRead>> sent;
        if (small) {
            sent = co_await tx.send_and_hand_over(std::move(item));
        } else {
            sent = co_await tx.send(std::move(item));
        }
        if (!sent || last) break;
    }
    s->ws.control_callback();
}

// A completion handler marked as the continuation of the operation that started it. A write the socket
// takes at once then completes on the sender's thread, right after the sender's handler returns,
// instead of being queued for (and waking) another worker.
template <class Handler>
struct ContinuedHandler {
    Handler handler;

    template <class... Args>
    void operator()(Args&&... args) {
        std::move(handler)(std::forward<Args>(args)...);
    }
    friend bool asio_handler_is_continuation(ContinuedHandler*) { return true; }

    using executor_type = asio::associated_executor_t<Handler>;
    executor_type get_executor() const noexcept { return asio::get_associated_executor(handler); }
    using allocator_type = asio::associated_allocator_t<Handler>;
    allocator_type get_allocator() const noexcept { return asio::get_associated_allocator(handler); }
    using cancellation_slot_type = asio::associated_cancellation_slot_t<Handler>;
    cancellation_slot_type get_cancellation_slot() const noexcept {
        return asio::get_associated_cancellation_slot(handler);
    }
};

// The socket under a TLS stream that can hold the records of a message for one write; null otherwise.
template <class NextLayer>
CorkedSocket* corked_socket_of(State<NextLayer>& s) {
    if constexpr (requires { s.ws.next_layer().next_layer().cork(); })
        return &s.ws.next_layer().next_layer();
    else
        return nullptr;
}

template <class NextLayer>
Async<expected<void, std::string>> send_frame_on_strand(std::shared_ptr<State<NextLayer>> s, WsFrame frame) {
    boost::system::error_code ec;
    switch (frame.kind) {
        case FrameKind::Text:
        case FrameKind::Binary: {
            s->ws.text(frame.kind == FrameKind::Text);
            auto token = asio::redirect_error(asio::use_awaitable, ec);
            co_await asio::async_initiate<decltype(token), void(boost::system::error_code, std::size_t)>(
                [&](auto handler) {
                    s->ws.async_write(asio::buffer(frame.data),
                                      ContinuedHandler<decltype(handler)>{std::move(handler)});
                },
                token);
            break;
        }
        case FrameKind::Ping:
            co_await s->ws.async_ping(websocket::ping_data(), asio::redirect_error(asio::use_awaitable, ec));
            break;
        case FrameKind::Pong:
        case FrameKind::Close:
            co_return unexpected(std::string("Only Text, Binary and Ping frames are sent directly"));
    }
    if (ec) co_return unexpected(ec.message());
    co_return expected<void, std::string>{};
}

// A frame whose header and payload TLS takes as one record: Asio gathers a write of up to 8 KiB into
// one buffer before it encrypts it.
inline constexpr std::size_t kOneRecordPayload = 8192 - 14;

// Whether a batch leaves in one TLS record, and so in one socket write without a cork.
inline bool one_record(const std::vector<WsFrame>& frames) {
    return frames.size() == 1 && frames.front().data.size() <= kOneRecordPayload;
}

// Sends the frames in order. Under TLS their records leave together: one socket write per batch
// (or per `CorkedSocket::kHoldBytes`) instead of one per record. A batch of one record is written at
// once, on this thread, without being held first: the echo of a keystroke waits for no other worker.
template <class NextLayer>
Async<expected<void, std::string>> send_all_on_strand(std::shared_ptr<State<NextLayer>> s,
                                                      std::vector<WsFrame> frames) {
    // A batch abandoned half way (its task cancelled) must not leave the socket corked: later frames,
    // a Close among them, would never leave.
    struct Cork {
        CorkedSocket* socket;
        explicit Cork(CorkedSocket* s) : socket(s) {
            if (socket) socket->cork();
        }
        ~Cork() {
            if (socket) socket->uncork();
        }
    } cork(one_record(frames) ? nullptr : corked_socket_of(*s));
    expected<void, std::string> sent;
    for (auto& frame : frames) {
        sent = co_await send_frame_on_strand(s, std::move(frame));
        if (!sent) break;
    }
    if (CorkedSocket* corked = std::exchange(cork.socket, nullptr)) {
        boost::system::error_code ec;
        co_await corked->async_flush(asio::redirect_error(asio::use_awaitable, ec));
        if (ec && sent) sent = unexpected(ec.message());
    }
    co_return sent;
}

template <class NextLayer>
Async<expected<void, std::string>> send_on_strand(std::shared_ptr<State<NextLayer>> s, WsFrame frame) {
    std::vector<WsFrame> frames;
    frames.push_back(std::move(frame));
    co_return co_await send_all_on_strand(std::move(s), std::move(frames));
}

template <class NextLayer>
Async<void> close_on_strand(std::shared_ptr<State<NextLayer>> s) {
    if (s->ws.is_open()) {
        boost::system::error_code ec;
        co_await s->ws.async_close(websocket::close_code::normal,
                                   asio::redirect_error(asio::use_awaitable, ec));
    }
    close_socket(*s);
}

// Whether everything that `caller` runs is serialised by `strand`: the strand itself, or a strand whose
// inner executor it is.
inline bool runs_on(const asio::any_io_executor& caller, const Strand& strand) {
    const asio::any_io_executor target(strand);
    if (caller == target) return true;
    if (const auto* outer = caller.target<Strand>()) return outer->get_inner_executor() == target;
    return false;
}

template <class NextLayer>
class BeastWebSocket final : public WebSocket {
public:
    BeastWebSocket(std::shared_ptr<State<NextLayer>> state, async::Receiver<WsRead> incoming)
        : state_(std::move(state)), incoming_(std::move(incoming)) {}

    ~BeastWebSocket() override {
        if (closed_) return;
        // Ends the reader's pending read so that it lets go of the stream.
        auto s = state_;
        asio::post(s->strand, [s] { close_socket(*s); });
    }

    const PeerAddress& peer() const override { return state_->peer; }
    std::optional<PeerAddress> local() const override { return state_->local; }
    async::Receiver<WsRead>& incoming() override { return incoming_; }

    Async<expected<void, std::string>> send(WsFrame frame) override {
        auto s = state_;
        // A coroutine whose own executor is the stream's strand, or a strand over it (a task spawned on
        // executor()), writes directly: the write's completions then stay on the strand. Merely running
        // inside a strand handler is not enough: a caller resumed inline there would continue the write
        // off the strand.
        const asio::any_io_executor caller = co_await asio::this_coro::executor;
        if (runs_on(caller, s->strand)) co_return co_await send_on_strand(s, std::move(frame));
        auto sending = async::spawn_on(s->strand, send_on_strand(s, std::move(frame)));
        co_return co_await std::move(sending);
    }

    Async<expected<void, std::string>> send_all(std::vector<WsFrame> frames) override {
        auto s = state_;
        const asio::any_io_executor caller = co_await asio::this_coro::executor;
        if (runs_on(caller, s->strand)) co_return co_await send_all_on_strand(s, std::move(frames));
        auto sending = async::spawn_on(s->strand, send_all_on_strand(s, std::move(frames)));
        co_return co_await std::move(sending);
    }

    std::optional<asio::any_io_executor> executor() const override { return state_->strand; }

    void abort() override {
        auto s = state_;
        asio::post(s->strand, [s] { close_socket(*s); });
    }

    void set_message_limit(std::size_t bytes) override {
        auto s = state_;
        asio::post(s->strand, [s, bytes] { s->ws.read_message_max(bytes); });
    }

    Async<void> close() override {
        if (closed_) co_return;
        closed_ = true;
        auto s = state_;
        auto closing = async::spawn_on(s->strand, close_on_strand(s));
        co_await std::move(closing);
        while (co_await incoming_.receive()) {
        }
    }

private:
    std::shared_ptr<State<NextLayer>> state_;
    async::Receiver<WsRead> incoming_;
    bool closed_ = false;
};

// Starts the reader of an upgraded stream and wraps it; `capacity` bounds the received frames that
// wait for the consumer. Messages up to `hand_over_bytes` are handled on the reader's thread (on a
// loop of one thread, where nothing can overlap, every message may be).
template <class NextLayer>
std::shared_ptr<WebSocket> start(std::shared_ptr<State<NextLayer>> state, std::size_t capacity,
                                 std::size_t hand_over_bytes = kHandOverBytes) {
    auto [tx, rx] = async::make_channel<WsRead>(capacity);
    asio::co_spawn(state->strand, read_loop(state, std::move(tx), hand_over_bytes), asio::detached);
    return std::make_shared<BeastWebSocket<NextLayer>>(std::move(state), std::move(rx));
}

}  // namespace quarn::common::ws::beast_detail

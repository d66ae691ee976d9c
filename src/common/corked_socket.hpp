#pragma once
// A TCP socket that gathers small writes into one. It sits under a TLS stream: the TLS layer writes
// each record (at most 16 KiB) as its own operation, so a 64 KiB message would cost five socket writes
// and five completions, each of which may wait for a worker on a busy machine. While the socket is
// corked, writes are copied into a buffer and complete at once; `async_flush` uncorks and sends them
// with one write. Uncorked, a write goes out at once, and writes made while one is on the wire join
// the next one; made in a wake that a HandOverScope released, one the socket takes whole completes on
// that thread once the wake returns. The bytes on the wire are the same either way.
//
// Like any Asio stream it is not thread-safe: every operation runs on one strand (or one coroutine),
// and so do the completions of its own writes.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace quarn::common {

class CorkedSocket {
public:
    using Socket = boost::asio::ip::tcp::socket;
    using executor_type = Socket::executor_type;
    using next_layer_type = Socket;
    using lowest_layer_type = Socket::lowest_layer_type;
    using Handler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
    using Executor = boost::asio::any_io_executor;

    // Held bytes beyond which a write waits until they are on the wire.
    static constexpr std::size_t kHoldBytes = std::size_t{256} << 10;

    explicit CorkedSocket(Socket socket);
    CorkedSocket(CorkedSocket&&) noexcept = default;
    CorkedSocket& operator=(CorkedSocket&&) = delete;
    CorkedSocket(const CorkedSocket&) = delete;
    CorkedSocket& operator=(const CorkedSocket&) = delete;
    // Closes the socket, dropping held bytes and ending a write still on the wire.
    ~CorkedSocket();

    executor_type get_executor() noexcept;
    Socket& next_layer() noexcept;
    lowest_layer_type& lowest_layer() noexcept;

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return next_layer().async_read_some(buffers, std::forward<Token>(token));
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const ConstBuffers& bufs) {
                const std::size_t n = append(bufs);
                Executor ex = boost::asio::get_associated_executor(handler, get_executor());
                auto slot = boost::asio::get_associated_cancellation_slot(handler);
                write(n, Handler(std::move(handler)), std::move(ex), slot);
            },
            token, buffers);
    }

    // Holds writes until the matching `async_flush`. Corks nest.
    void cork() noexcept;
    // Lifts one cork without waiting, for a batch given up half way: what it holds goes out on its own,
    // and a failure is reported by the next write or flush.
    void uncork() noexcept;

    // Lifts one cork and completes once everything written before it is on the wire (or failed).
    template <class Token>
    auto async_flush(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler) {
                Executor ex = boost::asio::get_associated_executor(handler, get_executor());
                auto slot = boost::asio::get_associated_cancellation_slot(handler);
                flush(Handler(std::move(handler)), std::move(ex), slot);
            },
            token);
    }

private:
    struct Core;

    template <class ConstBuffers>
    std::size_t append(const ConstBuffers& buffers) {
        const std::size_t n = boost::asio::buffer_size(buffers);
        auto& held = held_buffer();
        const std::size_t at = held.size();
        held.resize(at + n);
        boost::asio::buffer_copy(boost::asio::buffer(held.data() + at, n), buffers);
        return n;
    }

    std::vector<std::uint8_t>& held_buffer() noexcept;
    // A cancelled wait cancels the socket's operations: a message cut short leaves the stream unusable.
    void write(std::size_t appended, Handler handler, Executor ex, boost::asio::cancellation_slot slot);
    void flush(Handler handler, Executor ex, boost::asio::cancellation_slot slot);

    std::shared_ptr<Core> core_;
};

// The WebSocket close tears down the socket underneath once TLS has said goodbye.
void teardown(boost::beast::role_type role, CorkedSocket& socket, boost::system::error_code& ec);

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, CorkedSocket& socket, TeardownHandler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, socket.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace quarn::common

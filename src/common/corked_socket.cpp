#include "common/corked_socket.hpp"

#include <sys/socket.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <deque>

#include "common/async/hand_over.hpp"

namespace quarn::common {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Completes a handler from outside its initiating function: after the current handler, on the same
// thread where its executor allows.
void complete_later(CorkedSocket::Handler handler, const CorkedSocket::Executor& ex, error_code ec,
                    std::size_t n) {
    asio::defer(ex, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
}

}  // namespace

struct CorkedSocket::Core : std::enable_shared_from_this<Core> {
    explicit Core(Socket s) : socket(std::move(s)), executor(socket.get_executor()) {}

    struct Waiter {
        std::uint64_t until;  // done once this many bytes are written
        std::size_t reported;
        Handler handler;
        Executor executor;
        asio::cancellation_slot slot;
    };

    void wait(std::uint64_t until, std::size_t reported, Handler handler, Executor ex,
              asio::cancellation_slot slot) {
        if (slot.is_connected()) {
            slot.assign([weak = weak_from_this()](asio::cancellation_type) {
                if (auto self = weak.lock()) {
                    error_code ignored;
                    self->socket.cancel(ignored);
                }
            });
        }
        waiters.push_back(Waiter{until, reported, std::move(handler), std::move(ex), slot});
    }

    Socket socket;
    // The executor of the latest caller: our own writes complete there, serialised with the callers.
    asio::any_io_executor executor;
    std::vector<std::uint8_t> held;
    std::vector<std::uint8_t> on_wire;
    int corks = 0;
    bool writing = false;
    error_code failure;
    std::uint64_t appended = 0;
    std::uint64_t written = 0;
    std::deque<Waiter> waiters;

    void start_write() {
        writing = true;
        on_wire.swap(held);
        held.clear();
        asio::async_write(
            socket, asio::buffer(on_wire),
            asio::bind_executor(
                executor, [self = shared_from_this()](error_code ec, std::size_t) { self->on_written(ec); }));
    }

    // Writes the held bytes without waiting; true when the socket took them all. What it took counts as
    // written; the rest stays held. An error is left to the next asynchronous write to meet.
    bool send_held_now() {
        std::size_t sent = 0;
        while (sent < held.size()) {
            const auto n = ::send(socket.native_handle(), held.data() + sent, held.size() - sent,
                                  MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        written += sent;
        held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(sent));
        return held.empty();
    }

    void on_written(error_code ec) {
        writing = false;
        std::deque<Waiter> done;
        if (ec) {
            failure = ec;
            held.clear();
            done.swap(waiters);
        } else {
            written += on_wire.size();
            while (!waiters.empty() && waiters.front().until <= written) {
                done.push_back(std::move(waiters.front()));
                waiters.pop_front();
            }
            // Someone waits for the held bytes, or nobody holds them back any more.
            if (!held.empty() && (corks == 0 || !waiters.empty())) start_write();
        }
        for (auto& w : done) {
            if (w.slot.is_connected()) w.slot.clear();
            asio::dispatch(w.executor, [h = std::move(w.handler), ec, n = ec ? 0 : w.reported]() mutable {
                std::move(h)(ec, n);
            });
        }
    }
};

CorkedSocket::CorkedSocket(Socket socket) : core_(std::make_shared<Core>(std::move(socket))) {}

CorkedSocket::~CorkedSocket() {
    if (!core_) return;
    error_code ignored;
    core_->socket.close(ignored);
}

CorkedSocket::executor_type CorkedSocket::get_executor() noexcept {
    return core_->socket.get_executor();
}

CorkedSocket::Socket& CorkedSocket::next_layer() noexcept {
    return core_->socket;
}

CorkedSocket::lowest_layer_type& CorkedSocket::lowest_layer() noexcept {
    return core_->socket.lowest_layer();
}

std::vector<std::uint8_t>& CorkedSocket::held_buffer() noexcept {
    return core_->held;
}

void CorkedSocket::cork() noexcept {
    ++core_->corks;
}

void CorkedSocket::uncork() noexcept {
    auto& c = *core_;
    if (c.corks > 0) --c.corks;
    if (c.corks == 0 && !c.writing && !c.failure && !c.held.empty()) c.start_write();
}

void CorkedSocket::write(std::size_t n, Handler handler, Executor ex, asio::cancellation_slot slot) {
    auto& c = *core_;
    if (c.failure) {
        c.held.clear();
        complete_later(std::move(handler), ex, c.failure, 0);
        return;
    }
    c.appended += n;
    c.executor = ex;
    if (n == 0 || ((c.corks > 0 || c.writing) && c.held.size() < kHoldBytes)) {
        complete_later(std::move(handler), ex, error_code{}, n);
        return;
    }
    // An echo on its way out: what the socket takes at once completes on this thread when the writer's
    // wake returns, so that the writer is ready for the next one without waiting for another worker.
    if (!c.writing && c.corks == 0 && async::in_hand_over() && c.send_held_now()) {
        async::complete_after_hand_over([h = std::move(handler), ex = std::move(ex), n]() mutable {
            asio::dispatch(ex, [h = std::move(h), n]() mutable { std::move(h)(error_code{}, n); });
        });
        return;
    }
    c.wait(c.appended, n, std::move(handler), std::move(ex), slot);
    if (!c.writing) c.start_write();
}

void CorkedSocket::flush(Handler handler, Executor ex, asio::cancellation_slot slot) {
    auto& c = *core_;
    if (c.corks > 0) --c.corks;
    if (c.failure || c.written >= c.appended) {
        complete_later(std::move(handler), ex, c.failure, 0);
        return;
    }
    c.executor = ex;
    c.wait(c.appended, 0, std::move(handler), std::move(ex), slot);
    if (!c.writing) c.start_write();
}

void teardown(boost::beast::role_type role, CorkedSocket& socket, error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, socket.next_layer(), ec);
}

}  // namespace quarn::common

#include "server/screen/ipc_client.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/async/hand_over.hpp"
#include "common/async/select.hpp"
#include "common/async/task.hpp"
#include "common/async/timer.hpp"
#include "common/logging.hpp"
#include "screen_ctl/endpoint.hpp"

namespace quarn::server::screen {

namespace async = common::async;
namespace asio = boost::asio;

namespace {

// What the pump asks of one read; frames larger than this are read whole into a larger buffer.
constexpr std::size_t kPumpRead = 64 * 1024;

auto log() {
    static auto logger = common::logger_for("quarn_server::screen::ipc");
    return logger;
}

std::string system_text(int code) {
    return fmt::format("{} (os error {})", std::strerror(code), code);
}

std::string io_text(const sc::IoError& error) {
    if (error.kind == sc::IoError::Kind::System) return system_text(error.code);
    return error.message;
}

// Closes the descriptor unless released.
struct FdGuard {
    int fd = -1;
    ~FdGuard() {
        if (fd >= 0) ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

bool set_read_timeout(int fd, std::chrono::milliseconds timeout) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

// Writes all of `bytes`; a peer that has gone is an error, never a SIGPIPE. The pump's reads make the
// shared socket non-blocking, so a full socket buffer is waited out here.
Result<void> send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd writable{fd, POLLOUT, 0};
            if (::poll(&writable, 1, -1) < 0 && errno != EINTR) return quarn::unexpected(system_text(errno));
            continue;
        }
        if (n < 0) return quarn::unexpected(system_text(errno));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Reads exactly what it is asked for, with no read-ahead: what follows the Hello stays in the socket
// for the pump.
class UnbufferedReader final : public sc::ByteReader {
public:
    explicit UnbufferedReader(int fd) : fd_(fd) {}
    quarn::expected<std::size_t, sc::IoError> read_some(std::span<std::byte> buffer) override {
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) return quarn::unexpected(sc::IoError{sc::IoError::Kind::System, errno, ""});
        }
    }

private:
    int fd_;
};

// Marks the client dead and releases every waiter when the pump ends, however it ends (the runtime's
// shutdown aborts it too).
struct PumpEnd {
    std::shared_ptr<IpcClient::Shared> shared;
    ~PumpEnd() {
        // Dead first: a task woken by its closed slot that asks for a client must find this one dead.
        shared->dead.store(true, std::memory_order_release);
        std::map<std::uint64_t, IpcClient::Waiter> dropped;
        {
            std::lock_guard lock(shared->mutex);
            dropped.swap(shared->pending);
        }
    }
};

std::uint32_t frame_length(const char* prefix) {
    const auto* b = reinterpret_cast<const unsigned char*>(prefix);
    return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
           static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

// Hands a response to its waiter, if it still waits. `hand_over`: the waiter runs at once on this
// worker, before this returns, instead of on whichever worker is free.
void deliver(IpcClient::Shared& shared, sc::Response& response, bool hand_over) {
    std::optional<async::Sender<sc::ResponsePayload>> slot;
    {
        std::lock_guard lock(shared.mutex);
        if (auto it = shared.pending.find(response.id); it != shared.pending.end()) {
            slot.emplace(std::move(it->second.slot));
            shared.pending.erase(it);
        }
    }
    if (!slot) return;
    std::optional<async::HandOverScope> scope;
    if (hand_over) scope.emplace();
    // A waiter that has gone away meanwhile drops the payload.
    (void)slot->try_send(std::move(response.result));
}

// Takes every frame off the socket until it ends; then marks the client dead and releases every
// waiter. Owns the read half. Frames that are whole in the buffer are taken before the next read; the
// answer to the last of them is handed over to its waiter, the others go to free workers.
Async<void> pump(std::shared_ptr<asio::local::stream_protocol::socket> socket,
                 std::shared_ptr<IpcClient::Shared> shared, EventSender events) {
    PumpEnd end{shared};
    std::string buffer(kPumpRead, '\0');
    std::size_t begin = 0, end_of_data = 0;
    for (;;) {
        // Every frame already whole in the buffer.
        for (;;) {
            const std::size_t available = end_of_data - begin;
            if (available < 4) break;
            const std::uint32_t n = frame_length(buffer.data() + begin);
            if (n > sc::kFrameCap) {
                log()->debug("ctl pump: read error: frame length {} exceeds the {}-byte cap", n,
                             sc::kFrameCap);
                co_return;
            }
            if (available < 4 + std::size_t{n}) break;
            auto frame = sc::decode_frame(std::string_view(buffer).substr(begin + 4, n));
            begin += 4 + std::size_t{n};
            if (!frame) {
                log()->debug("ctl pump: read error: {}", frame.error());
                co_return;
            }
            if (auto* response = std::get_if<sc::Response>(&*frame)) {
                const bool last = end_of_data - begin < 4 ||
                                  end_of_data - begin < 4 + std::size_t{frame_length(buffer.data() + begin)};
                deliver(*shared, *response, last);
            } else if (auto* event = std::get_if<sc::Event>(&*frame)) {
                events.send(std::move(*event));
            }
            // A Hello or a Request from the screen server means nothing here.
        }
        // What is left goes to the front, with room for the rest of its frame behind it.
        if (begin == end_of_data) {
            begin = end_of_data = 0;
            // A large frame once read, the buffer goes back to its usual size.
            if (buffer.size() > 4 * kPumpRead) buffer.assign(kPumpRead, '\0');
        } else if (begin > 0) {
            std::memmove(buffer.data(), buffer.data() + begin, end_of_data - begin);
            end_of_data -= begin;
            begin = 0;
        }
        if (end_of_data >= 4)
            buffer.resize(std::max(buffer.size(), 4 + std::size_t{frame_length(buffer.data())}));
        auto [error, got] = co_await socket->async_read_some(
            asio::buffer(buffer.data() + end_of_data, buffer.size() - end_of_data),
            asio::as_tuple(asio::use_awaitable));
        if (error == asio::error::eof) {
            if (end_of_data < 4)
                log()->debug("ctl pump: connection closed by peer");
            else
                log()->debug("ctl pump: read error: failed to fill whole buffer");
            co_return;
        }
        if (error) {
            log()->debug("ctl pump: read error: {}", error.message());
            co_return;
        }
        end_of_data += got;
    }
}

// How long the deadline watch waits between looks while requests come and go.
constexpr auto kWatchTick = std::chrono::seconds(1);

// Raises the flag of every request whose deadline has passed, at each one's deadline. One per client,
// started by its first request: a request waits on its slot alone, with no timer of its own. The watch
// sleeps until rung once a look finds nothing waiting and no request made since the last one.
Async<void> watch_deadlines(std::weak_ptr<IpcClient::Shared> weak, async::Receiver<std::monostate> bell) {
    std::uint64_t seen = 0;
    for (;;) {
        std::optional<async::Clock::time_point> next;
        {
            auto shared = weak.lock();
            if (!shared || shared->dead.load(std::memory_order_acquire)) co_return;
            const auto now = async::Clock::now();
            std::vector<std::shared_ptr<async::Interrupt>> due;
            {
                std::lock_guard lock(shared->mutex);
                auto at = now + kWatchTick;
                for (const auto& [id, waiter] : shared->pending) {
                    if (waiter.deadline <= now)
                        due.push_back(waiter.expired);
                    else
                        at = std::min(at, waiter.deadline);
                }
                const bool idle = due.empty() && shared->pending.empty() && shared->requests == seen;
                seen = shared->requests;
                shared->watch_at = idle ? async::Clock::time_point::max() : at;
                if (!idle) next = at;
            }
            // The waiter takes the flag as its time-out and removes its own entry.
            for (auto& flag : due)
                flag->trigger();
        }
        if (!next) {
            if (!co_await bell.receive()) co_return;
            continue;
        }
        auto woken = co_await async::select(async::sleep_until(*next), bell.receive());
        if (woken.index() == 1 && !std::get<1>(woken)) co_return;
    }
}

}  // namespace

IpcClient::IpcClient(sc::Hello hello, int write_fd, std::shared_ptr<Shared> shared,
                     asio::any_io_executor executor)
    : hello_(std::move(hello)),
      writer_fd_(write_fd),
      shared_(std::move(shared)),
      executor_(std::move(executor)) {
    buffer_.reserve(128);
}

IpcClient::~IpcClient() {
    // Nobody can wait for an answer any more: end the connection, which ends the pump too.
    ::shutdown(writer_fd_, SHUT_RDWR);
    ::close(writer_fd_);
}

Result<std::shared_ptr<IpcClient>> IpcClient::connect(const std::string& path, EventSender events,
                                                      asio::any_io_executor executor, Options options) {
    const auto address = sc::socket_address(path);
    if (!address) return quarn::unexpected(fmt::format("connect ctl socket {}: {}", path, address.error()));
    FdGuard write_half{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (write_half.fd < 0)
        return quarn::unexpected(fmt::format("connect ctl socket {}: {}", path, system_text(errno)));
    int rc;
    do {
        rc = ::connect(write_half.fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return quarn::unexpected(fmt::format("connect ctl socket {}: {}", path, system_text(errno)));

    // Anyone may create a socket at the endpoint's path: only a screen server of this user is spoken to.
    ucred peer{};
    socklen_t peer_len = sizeof peer;
    if (::getsockopt(write_half.fd, SOL_SOCKET, SO_PEERCRED, &peer, &peer_len) != 0)
        return quarn::unexpected(fmt::format("connect ctl socket {}: {}", path, system_text(errno)));
    if (peer.uid != ::getuid())
        return quarn::unexpected(std::string("screen-server control socket belongs to another user"));

    FdGuard read_half{::fcntl(write_half.fd, F_DUPFD_CLOEXEC, 0)};
    if (read_half.fd < 0) return quarn::unexpected("clone socket: " + system_text(errno));
    if (!set_read_timeout(read_half.fd, options.hello_timeout))
        return quarn::unexpected("set read timeout: " + system_text(errno));
    UnbufferedReader reader(read_half.fd);
    auto first = sc::read_frame(reader);
    if (!set_read_timeout(read_half.fd, std::chrono::milliseconds(0)))
        return quarn::unexpected("clear read timeout: " + system_text(errno));
    if (!first) return quarn::unexpected("read ctl Hello: " + io_text(first.error()));
    if (!*first) return quarn::unexpected(std::string("ctl endpoint closed before Hello"));
    auto* hello = std::get_if<sc::Hello>(&**first);
    if (!hello) return quarn::unexpected(std::string("expected Hello as the first ctl frame"));

    auto socket = std::make_shared<asio::local::stream_protocol::socket>(executor);
    boost::system::error_code assigned;
    socket->assign(asio::local::stream_protocol(), read_half.fd, assigned);
    if (assigned) return quarn::unexpected("clone socket: " + assigned.message());
    read_half.release();

    auto shared = std::make_shared<Shared>();
    auto [bell, bell_receiver] = async::make_unbounded_channel<std::monostate>();
    shared->watch_bell = std::move(bell);
    shared->watch_bell_receiver.emplace(std::move(bell_receiver));
    std::shared_ptr<IpcClient> client(
        new IpcClient(std::move(*hello), write_half.release(), shared, executor));
    (void)async::spawn(executor, pump(std::move(socket), shared, std::move(events)));
    return client;
}

std::string IpcClient::write_request(std::uint64_t id, sc::Cmd command) {
    // Out of the coroutine: GCC 12 mishandles temporaries of this kind inside coroutine bodies.
    const sc::Frame frame(sc::Request{id, std::move(command)});
    std::lock_guard lock(writer_mutex_);
    buffer_.assign(4, '\0');
    std::string failure;
    if (auto ok = sc::encode_frame_to(frame, buffer_); !ok) {
        failure = std::move(ok.error());
    } else if (const std::size_t n = buffer_.size() - 4; n > sc::kFrameCap) {
        failure = "frame too large to send";
    } else {
        for (int i = 0; i < 4; ++i)
            buffer_[static_cast<std::size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xFF);
        if (auto written = send_all(writer_fd_, buffer_); !written) {
            // The peer is gone or stopped reading; a frame may be half written: the connection is done.
            failure = written.error();
            shared_->dead.store(true, std::memory_order_release);
            ::shutdown(writer_fd_, SHUT_RDWR);
        }
    }
    if (buffer_.capacity() > 64 * 1024) std::string().swap(buffer_);
    return failure;
}

Async<Result<sc::ResponsePayload>> IpcClient::request_with_timeout(sc::Cmd command,
                                                                   std::chrono::milliseconds timeout) {
    if (dead()) co_return quarn::unexpected(std::string("ctl connection is dead"));
    const std::uint64_t id = next_id_.fetch_add(1, std::memory_order_relaxed);

    // The slot is in place before a byte goes out, so an immediate answer is never lost.
    auto channel = async::make_channel<sc::ResponsePayload>(1);
    auto expired = std::make_shared<async::Interrupt>();
    const auto now = async::Clock::now();
    const auto deadline = timeout >= std::chrono::duration_cast<std::chrono::milliseconds>(
                                         async::Clock::time_point::max() - now)
                              ? async::Clock::time_point::max()
                              : now + timeout;
    std::optional<async::Receiver<std::monostate>> start_watch;
    bool ring = false;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->pending.emplace(id, Waiter{std::move(channel.first), deadline, expired});
        ++shared_->requests;
        if (!shared_->watching) {
            shared_->watching = true;
            start_watch = std::move(shared_->watch_bell_receiver);
            shared_->watch_bell_receiver.reset();
        } else {
            // A sleeping watch, or one that looks only after this deadline, is rung.
            ring = deadline < shared_->watch_at;
        }
    }
    if (start_watch) (void)async::spawn(executor_, watch_deadlines(shared_, std::move(*start_watch)));
    if (ring) (void)shared_->watch_bell.send(std::monostate{});
    auto forget = [this, id] {
        std::lock_guard lock(shared_->mutex);
        shared_->pending.erase(id);
    };

    const std::string failure = write_request(id, std::move(command));
    if (!failure.empty()) {
        forget();
        co_return quarn::unexpected("ctl write failed: " + failure);
    }

    auto received = co_await channel.second.receive(*expired);
    if (!received) {
        forget();
        co_return quarn::unexpected(fmt::format("ctl request {} timed out", id));
    }
    if (!*received) co_return quarn::unexpected(std::string("ctl connection lost mid-request"));
    co_return std::move(**received);
}

}  // namespace quarn::server::screen

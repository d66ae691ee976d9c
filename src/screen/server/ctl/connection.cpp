#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "common/async/thread_name.hpp"
#include "screen/server/args.hpp"
#include "screen/server/ctl/dispatch.hpp"
#include "screen/server/ctl/state.hpp"
#include "screen/server/logging.hpp"

namespace quarn::screen::server::ctl {

namespace sc = screen_ctl;

namespace {

// Collects a frame's bytes for the queue.
class StringWriter final : public sc::ByteWriter {
public:
    quarn::expected<void, sc::IoError> write_all(std::span<const std::byte> bytes) override {
        out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return {};
    }
    std::string out;
};

void connection_loop(const std::shared_ptr<CtlState>& state, const std::shared_ptr<Connection>& connection) {
    const auto log = logging::log();
    sc::FdStream stream(connection->fd());
    while (!state->stopping.load()) {
        auto frame = sc::read_frame(stream);
        if (!frame) {
            // A frame that cannot be read leaves the stream at an unknown place: the connection ends
            // whole, so the peer sees the end instead of waiting for answers that never come.
            if (log) log->debug("ctl: connection read error: {}", frame.error().message);
            break;
        }
        if (!*frame) break;  // the peer closed
        const auto* request = std::get_if<sc::Request>(&**frame);
        if (!request) continue;  // hello, response and event frames are not ours to act on
        auto result = dispatch(*state, request->cmd);
        auto bytes = encode_framed(sc::Frame(sc::Response{request->id, std::move(result)}));
        if (!bytes) {
            if (log)
                log->debug("ctl: cannot send the response to request {}: {}", request->id, bytes.error());
            break;
        }
        if (!connection->enqueue(std::move(*bytes))) {
            if (log)
                log->warn("ctl: dropping connection: its outgoing queue passed {} bytes", kOutgoingBound);
            break;
        }
    }
    drop_connection(*state, connection);
}

}  // namespace

// ---- Connection -----------------------------------------------------------------------------------

Connection::~Connection() {
    ::close(fd_);
}

bool Connection::enqueue(std::string bytes) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        if (!queue_.empty() && queued_ + bytes.size() > bound_) return false;
        queued_ += bytes.size();
        queue_.push_back(std::move(bytes));
    }
    ready_.notify_one();
    return true;
}

void Connection::close() {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        closed_ = true;
        queue_.clear();
        queued_ = 0;
    }
    ready_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);
}

bool Connection::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

std::size_t Connection::queued_bytes() const {
    std::lock_guard lock(mutex_);
    return queued_;
}

void Connection::write_loop() {
    for (;;) {
        std::string bytes;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
            if (closed_) return;
            bytes = std::move(queue_.front());
            queue_.pop_front();
        }
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (auto log = logging::log())
                    log->debug("ctl: dropping dead connection ({})", std::strerror(errno));
                close();
                return;
            }
            done += static_cast<std::size_t>(n);
        }
        std::lock_guard lock(mutex_);
        queued_ -= std::min(queued_, bytes.size());
    }
}

// ---- Frames and broadcast --------------------------------------------------------------------------

quarn::expected<std::string, std::string> encode_framed(const sc::Frame& frame) {
    StringWriter writer;
    if (auto ok = sc::write_frame(writer, frame); !ok)
        return quarn::unexpected(std::move(ok.error().message));
    return std::move(writer.out);
}

void broadcast(CtlState& state, const sc::Frame& frame) {
    auto bytes = encode_framed(frame);
    const auto log = logging::log();
    if (!bytes) {
        if (log) log->warn("ctl: event not sent: {}", bytes.error());
        return;
    }
    std::lock_guard lock(state.connections_mutex);
    std::erase_if(state.connections, [&](const std::shared_ptr<Connection>& c) {
        if (c->closed()) return true;
        if (c->enqueue(*bytes)) return false;
        if (log)
            log->warn("ctl: dropping a connection that stopped reading: its outgoing queue passed {} bytes",
                      kOutgoingBound);
        c->close();
        return true;
    });
}

void drop_connection(CtlState& state, const std::shared_ptr<Connection>& connection) {
    connection->close();
    std::lock_guard lock(state.connections_mutex);
    std::erase(state.connections, connection);
}

bool register_and_serve(const std::shared_ptr<CtlState>& state, int fd) {
    auto connection = std::make_shared<Connection>(fd);
    // The hello is queued before the connection is listed for broadcasts, so that it is always the
    // first frame the peer reads, also while events are being sent to every connection.
    sc::Hello hello{1,
                    kVersion,
                    static_cast<std::uint32_t>(::getpid()),
                    state->session_id,
                    state->backend->udp_port(),
                    {"v4", "tokens", "multi-source"}};
    auto greeting = encode_framed(sc::Frame(std::move(hello)));
    if (!greeting || !connection->enqueue(std::move(*greeting))) return false;
    {
        std::lock_guard lock(state->connections_mutex);
        state->connections.push_back(connection);
    }
    {
        std::lock_guard lock(state->threads_mutex);
        state->live_threads += 2;
    }
    const auto thread_ended = [](CtlState& s) {
        {
            std::lock_guard lock(s.threads_mutex);
            --s.live_threads;
        }
        s.threads_done.notify_all();
    };
    bool writer_started = false;
    try {
        std::thread([state, connection, thread_ended] {
            ::quarn::common::async::set_current_thread_name("quarn-screen-ctl-wr");
            connection->write_loop();
            thread_ended(*state);
        }).detach();
        writer_started = true;
        std::thread([state, connection, thread_ended] {
            ::quarn::common::async::set_current_thread_name("quarn-screen-ctl-conn");
            connection_loop(state, connection);
            thread_ended(*state);
        }).detach();
    } catch (const std::system_error&) {
        thread_ended(*state);
        if (!writer_started) thread_ended(*state);
        drop_connection(*state, connection);
        return false;
    }
    return true;
}

bool stop_connections(CtlState& state, std::chrono::milliseconds limit) {
    std::vector<std::shared_ptr<Connection>> connections;
    {
        std::lock_guard lock(state.connections_mutex);
        connections.swap(state.connections);
    }
    for (const auto& c : connections)
        c->close();
    std::unique_lock lock(state.threads_mutex);
    return state.threads_done.wait_for(lock, limit, [&] { return state.live_threads == 0; });
}

}  // namespace quarn::screen::server::ctl

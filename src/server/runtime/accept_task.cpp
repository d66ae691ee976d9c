#include "server/runtime/accept_task.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <list>
#include <mutex>
#include <unordered_map>

#include "common/async/semaphore.hpp"
#include "common/async/timer.hpp"
#include "server/runtime/env.hpp"

namespace quarn::server::runtime {

namespace {

common::async::Semaphore& connection_slots() {
    // Created on first use and never closed: it outlives every connection task.
    static auto* slots = new common::async::Semaphore(kConnectionSlots);
    return *slots;
}

PreLoginPool& pre_login_pool() {
    static auto* pool = new PreLoginPool(connection_slots(), {});
    return *pool;
}

class CloseAfterHandshake final : public ConnectionService {
public:
    bool is_auth_limited(const std::string&) override { return false; }
    Async<Status> handle(TlsStream stream, std::shared_ptr<const ServerContext>) override {
        co_await stream.shutdown();
        co_return Status{};
    }
};

}  // namespace

struct PreLoginPool::State {
    using Clock = std::chrono::steady_clock;
    struct Entry {
        std::uint64_t id;
        std::string source;
        int fd;  // a duplicate of the connection's socket, ours to shut down and close
        Clock::time_point since;
    };
    struct Source {
        std::shared_ptr<common::async::Semaphore> turns;
        std::size_t users = 0;
    };

    State(common::async::Semaphore& s, Options o) : slots(s), options(o) {}

    common::async::Semaphore& slots;
    const Options options;
    mutable std::mutex mutex;
    std::list<Entry> entries;  // oldest first
    std::uint64_t next_id = 0;
    std::unordered_map<std::string, Source> sources;

    std::shared_ptr<common::async::Semaphore> join_source(const std::string& source) {
        std::lock_guard lock(mutex);
        auto& entry = sources[source];
        if (!entry.turns) entry.turns = std::make_shared<common::async::Semaphore>(options.per_source);
        ++entry.users;
        return entry.turns;
    }
    void leave_source(const std::string& source) {
        std::lock_guard lock(mutex);
        auto it = sources.find(source);
        if (it != sources.end() && --it->second.users == 0) sources.erase(it);
    }

    // Ends the connection of an entry: its peer sees the socket shut down, its task's reads fail.
    static void evict(const Entry& entry, const char* why) {
        server_log()->trace("Evicting an unauthenticated connection from {} ({})", entry.source, why);
        ::shutdown(entry.fd, SHUT_RDWR);
    }

    std::uint64_t enter(std::string source, int fd) {
        std::lock_guard lock(mutex);
        const auto now = Clock::now();
        while (!entries.empty() && (entries.size() >= options.capacity ||
                                    now - entries.front().since >= options.deadline)) {
            const auto& oldest = entries.front();
            evict(oldest, entries.size() >= options.capacity ? "pool full" : "too slow");
            ::close(oldest.fd);
            entries.pop_front();
        }
        const std::uint64_t id = next_id++;
        entries.push_back(Entry{id, std::move(source), fd, now});
        return id;
    }
    void leave(std::uint64_t id) {
        std::lock_guard lock(mutex);
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            if (it->id != id) continue;
            ::close(it->fd);
            entries.erase(it);
            return;
        }
    }
};

namespace {

class PoolAdmission final : public Admission {
public:
    PoolAdmission(std::shared_ptr<PreLoginPool::State> state, std::uint64_t id, std::string source,
                  common::async::SemaphorePermit turn)
        : state_(std::move(state)), id_(id), source_(std::move(source)), turn_(std::move(turn)) {}
    ~PoolAdmission() override { leave_pool(); }

    const std::string& source() const override { return source_; }
    bool logged_in() override {
        if (!in_pool_) return slot_.valid();
        leave_pool();
        auto slot = state_->slots.try_acquire();
        if (!slot) return false;
        slot_ = std::move(*slot);
        return true;
    }

private:
    void leave_pool() {
        if (!std::exchange(in_pool_, false)) return;
        state_->leave(id_);
        turn_.release();
        state_->leave_source(source_);
    }

    std::shared_ptr<PreLoginPool::State> state_;
    std::uint64_t id_;
    std::string source_;
    common::async::SemaphorePermit turn_;
    common::async::SemaphorePermit slot_;
    bool in_pool_ = true;
};

}  // namespace

PreLoginPool::PreLoginPool(common::async::Semaphore& slots, Options options)
    : state_(std::make_shared<State>(slots, options)) {}

PreLoginPool::~PreLoginPool() = default;

Async<std::shared_ptr<Admission>> PreLoginPool::admit(std::string source, int fd) {
    auto state = state_;
    auto turns = state->join_source(source);
    // Leaves the source again on every way out but a place handed out, an abandoned wait included.
    struct Member {
        std::shared_ptr<State> state;
        const std::string* source;
        ~Member() {
            if (state) state->leave_source(*source);
        }
    } member{state, &source};
    auto turn = co_await common::async::with_timeout(state->options.source_wait, turns->acquire());
    if (!turn) co_return nullptr;
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) co_return nullptr;
    const auto id = state->enter(source, own);
    member.state.reset();  // the place leaves the source when it ends
    co_return std::make_shared<PoolAdmission>(std::move(state), id, source, std::move(*turn));
}

std::size_t PreLoginPool::size() const {
    std::lock_guard lock(state_->mutex);
    return state_->entries.size();
}

std::size_t free_connection_slots() {
    return connection_slots().available_permits();
}

std::shared_ptr<ConnectionService> close_after_handshake_connections() {
    return std::make_shared<CloseAfterHandshake>();
}

Async<void> run_connection_task(TcpConnection connection, std::shared_ptr<const ServerContext> context,
                                AcceptOptions options) {
    const PeerAddress peer = connection.peer();
    const std::string peer_text = peer.to_string();
    if (auto nodelay = connection.set_nodelay(); !nodelay)
        server_log()->warn("Failed to enable TCP_NODELAY for {}: {}", peer_text, nodelay.error());

    ConnectionService& connections = *context->connections;
    const std::string source = connections.source_of(peer, connection.local());
    if (connections.is_auth_limited(source)) {
        server_log()->trace("Dropping connection from {} (auth failure lockout)", peer_text);
        co_return;
    }
    auto admission = co_await pre_login_pool().admit(source, connection.native_handle());
    if (!admission) {
        server_log()->trace("Dropping connection from {} (too many unfinished logins from {})", peer_text,
                            source);
        co_return;
    }

    auto stream = co_await accept_tls(std::move(connection), *context->tls, options.handshake_timeout);
    if (!stream) {
        const auto& failure = stream.error();
        switch (failure.kind) {
            case TlsHandshakeFailure::Kind::TimedOut:
                server_log()->trace("TLS handshake timed out for {}", peer_text);
                break;
            case TlsHandshakeFailure::Kind::EndedEarly:
                server_log()->trace("TLS handshake ended early for {}: {} ({})", peer_text, failure.message,
                                    failure.error_kind);
                break;
            case TlsHandshakeFailure::Kind::Failed:
                server_log()->warn("TLS handshake failed for {}: {} ({})", peer_text, failure.message,
                                   failure.error_kind);
                break;
        }
        co_return;
    }

    stream->set_admission(admission);
    auto outcome = co_await connections.handle(std::move(*stream), context);
    if (!outcome)
        server_log()->trace("Connection error debug details from {}: {}", peer_text, outcome.error());
}

}  // namespace quarn::server::runtime

/*
 * Runs one client connection from the WebSocket upgrade to its clean-up. handle upgrades the
 * stream, serve performs the handshake, and run_after_handshake either passes a request connection
 * to its handler or starts a writer task and reads messages itself. Replies do not touch the
 * socket directly: send_message puts them in a weighed queue that the writer drains. A watchdog
 * beside the reader interrupts it when the peer falls silent or the primary connection closes.
 * Clean-up has to run before the queue's sender is dropped, and the writer is joined after that.
 */
#include "server/connection/connection.hpp"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/this_coro.hpp>

#include "common/async/interrupt.hpp"
#include "common/async/select.hpp"
#include "common/async/timer.hpp"
#include "common/latency.hpp"
#include "core/protocol/messages.hpp"
#include "server/config/store.hpp"
#include "server/connection/codec.hpp"
#include "server/connection/limits.hpp"
#include "server/connection/log.hpp"
#include "server/connection/registry.hpp"
#include "server/connection/websocket.hpp"
#include "server/connection/writer.hpp"

namespace quarn::server::connection {

namespace protocol = core::protocol;
namespace async = common::async;
using core::ConnectionKind;
using Kind = ConnectionError::Kind;

namespace {

auto log() {
    return connection_log();
}

}  // namespace

const char* connection_kind_name(ConnectionKind kind) {
    // The switch has no default label, so a compiler that warns about unhandled enumerators points
    // here when a kind is added. The return after it serves values outside the enumeration.
    switch (kind) {
        case ConnectionKind::Primary:
            return "Primary";
        case ConnectionKind::Terminal:
            return "Terminal";
        case ConnectionKind::Request:
            return "Request";
        case ConnectionKind::Debug:
            return "Debug";
        case ConnectionKind::RelayPrimary:
            return "RelayPrimary";
        case ConnectionKind::RelayRequest:
            return "RelayRequest";
    }
    return "Unknown";
}

// Links the queue's overflow callback to the socket that has to be closed. The queue exists before
// the socket is known, so trip and attach may come in either order. The mutex guards `socket` and
// `tripped`; the other two fields are set before the queue is created and then just read.
struct Connection::OutboundOverflow {
    std::mutex mutex;
    // Weak, so the callback does not keep a finished connection's socket open.
    std::weak_ptr<WebSocket> socket;
    // Never goes back to false. It lets attach abort a socket that arrives after the overflow.
    bool tripped = false;
    std::string peer_text;
    std::size_t limit = 0;

    // On the thread of the send that overflowed the queue, which has already dropped what it held.
    void trip(std::size_t queued) {
        log()->warn(
            "Closing connection {}: the client stopped reading; {} bytes were queued for it (limit {})",
            peer_text, queued, limit);
        std::shared_ptr<WebSocket> open;
        {
            std::lock_guard lock(mutex);
            tripped = true;
            // A strong pointer is taken under the lock and used after it, so the socket cannot
            // vanish before abort, and abort does not run with the mutex held.
            open = socket.lock();
        }
        if (open) open->abort();
    }
    void attach(const std::shared_ptr<WebSocket>& stream) {
        {
            std::lock_guard lock(mutex);
            socket = stream;
            // If trip came first, it found no socket to abort, so that is done below. If it comes
            // later, it finds the socket stored here. Both sides use the same mutex, so neither
            // order misses the abort.
            if (!tripped) return;
        }
        stream->abort();
    }
};

Connection::Connection(runtime::PeerAddress peer, ConnectionServices services)
    : peer_(std::move(peer)),
      peer_text_(peer_.to_string()),
      services_(std::move(services)),
      overflow_(std::make_shared<OutboundOverflow>()) {
    // Must be filled in before the channel is made, because trip reads these fields without the
    // lock.
    overflow_->peer_text = peer_text_;
    overflow_->limit = services_.outbound_limit;
    // The queue is limited by the weight of its messages, not their number. With a limit of
    // 8,000,000 the lag mark passed last is 2,000,000. The callback captures the shared overflow
    // state instead of `this`, so it stays valid if a sender outlives the connection.
    auto [tx, rx] = async::make_weighed_channel<protocol::Message>(
        services_.outbound_limit, queued_weight,
        [overflow = overflow_](std::size_t queued) { overflow->trip(queued); },
        // Past a quarter of its queue the client lags: sessions wait for it to catch up before they
        // queue more output for it.
        services_.outbound_limit / 4);
    outbound_ = std::move(tx);
    outbound_rx_ = std::move(rx);
}

Connection::~Connection() = default;

// ---- lifecycle ------------------------------------------------------------------------------------

Async<Status> Connection::handle(runtime::TlsStream stream) {
    // Has to be read before the stream is moved into accept_websocket.
    admission_ = stream.admission();
    auto socket = co_await accept_websocket(std::move(stream), kUpgradeTimeout);
    if (!socket) {
        // A timeout gets its own wording, without the socket's message.
        if (socket.error().timed_out)
            co_return unexpected(ConnectionError(
                Kind::Protocol, fmt::format("WebSocket upgrade timed out for {}", peer_text_)));
        co_return unexpected(ConnectionError(
            Kind::Protocol,
            fmt::format("WebSocket upgrade failed for {}: {}", peer_text_, socket.error().message)));
    }
    co_return co_await serve(std::move(*socket));
}

// Closes the socket on each way out and keeps the outcome until that is done.
Async<Status> Connection::serve(std::shared_ptr<WebSocket> socket) {
    auto handshake = co_await perform_handshake(*socket);
    if (!handshake) {
        co_await socket->close();
        co_return unexpected(
            ConnectionError(handshake.error().kind,
                            fmt::format("Handshake failed for {}: {}", peer_text_, handshake.error())));
    }
    // A tunnelled handshake ends as a success before any of the connection's own state is set, so
    // there is nothing to clean up.
    if (handshake->tunnelled) {
        co_await socket->close();
        co_return Status{};
    }
    // The reader, the writer and the clean-up work from these members, so they are filled in
    // before any of them starts.
    kind_ = handshake->kind;
    relayed_request_ = handshake->relayed_request;
    supports_binary_output_ = handshake->supports_binary_output;
    auth_token_ = std::move(handshake->auth_token);
    issued_primary_token_ = handshake->issued_primary_token;
    authorized_session_ = handshake->authorized_session;
    primary_alive_ = std::move(handshake->primary_alive);
    crypto_ = handshake->crypto;
    auto result = co_await run_after_handshake(socket, crypto_);
    co_await socket->close();
    co_return result;
}

Async<Status> Connection::run_after_handshake(std::shared_ptr<WebSocket> socket,
                                              std::shared_ptr<SharedCrypto> crypto) {
    if (kind_ == ConnectionKind::Request) {
        // The refusal is the starting value and stands unless a handler is installed. Clean-up
        // runs in both cases.
        Status result = unexpected(ConnectionError(
            Kind::Refused, "Persistent request connections are not available on this server"));
        // The handler gets the socket itself; no writer task is started for this kind.
        if (services_.request_connection)
            result = co_await services_.request_connection(*this, socket, crypto);
        co_await cleanup_connection();
        if (!result)
            co_return unexpected(
                ConnectionError(result.error().kind,
                                fmt::format("Request connection {} failed: {}", peer_text_, result.error())));
        co_return Status{};
    }

    // The receiver can be taken once, so this path must run at most once per connection. Messages
    // queued before now are still in it.
    auto queue = take_outbound_receiver();
    // From here an overflow can abort the socket. If the queue overflowed earlier, the socket is
    // aborted at once.
    overflow_->attach(socket);
    // The fallback for the writer when the socket names no executor of its own.
    const auto executor = co_await boost::asio::this_coro::executor;
    // On the stream's own executor, so that its writes need no hop to another thread.
    auto writer =
        async::spawn(socket->executor().value_or(executor),
                     run_writer(std::move(*queue), socket, crypto, supports_binary_output_, peer_text_));

    Status loop_result;
    if (kind_ == ConnectionKind::Primary) {
        // The relay takes precedence and the session manager is used without one. The two flags
        // record which registration took place, so that clean-up undoes that one.
        if (services_.relay) {
            co_await services_.relay->register_client(outbound());
            registered_client_ = true;
        } else if (services_.sessions) {
            services_.sessions->register_client(outbound());
            registered_with_sessions_ = true;
        }
        // Registration comes first, so whatever is sent to registered clients while the snapshots
        // are gathered is queued for this one as well.
        loop_result = co_await send_initial_snapshots();
        if (loop_result)
            log()->info("Primary connection {} registered and initial snapshots sent", peer_text_);
    }
    // If the snapshots failed, the reader is skipped, but the whole tear-down below still runs.
    if (loop_result) {
        const bool child = primary_alive_.has_value();
        if (child) log()->trace("Terminal connection {} registered as primary child", peer_text_);
        loop_result = co_await reader_loop(*socket, child);
    }

    // Must come before the reset below, because clean-up uses this connection's sender to say
    // which client or viewer to remove.
    co_await cleanup_connection();
    {
        std::lock_guard lock(outbound_mutex_);
        // With its own sender gone and the registered copies removed by clean-up, the writer can
        // reach the end of its queue and finish.
        outbound_.reset();
    }
    // A peer that stops reading must not keep the connection (and its slot) forever.
    auto joined = co_await async::with_timeout(kCloseTimeout, writer.join());
    if (!joined) {
        // Aborting the socket breaks off a write that the peer is not accepting, so the second
        // join can do without a time limit.
        socket->abort();
        co_await writer.join();
    }
    log()->info("Client disconnected: {} ({})", peer_text_, connection_kind_name(kind_));
    // A reader error is reported after the tear-down, with its kind kept and the peer named in the
    // text.
    if (!loop_result)
        co_return unexpected(
            ConnectionError(loop_result.error().kind,
                            fmt::format("{} connection {} failed while processing incoming messages: {}",
                                        connection_kind_name(kind_), peer_text_, loop_result.error())));
    co_return Status{};
}

// Gathers all messages first and sends them in one go at the end, so a failed session or tab group
// list leaves nothing half sent. Where both exist the relay's lists are used in place of the
// session manager's; with neither, the lists go out empty and the client still gets each message.
Async<Status> Connection::send_initial_snapshots() {
    auto& config = *services_.config;
    const auto& relay = services_.relay;
    const auto& sessions = services_.sessions;
    // Messages are built as named values first: a braced temporary inside co_await trips GCC 12.
    std::vector<protocol::Message> queue;

    const auto snapshot = co_await config.snapshot();
    queue.emplace_back(protocol::ServerInfo{snapshot.server.server_id, config::public_server_info(snapshot)});

    std::vector<core::TerminalProfile> profiles;
    if (relay)
        profiles = co_await relay->list_terminal_profiles();
    else if (sessions)
        profiles = co_await sessions->terminal_profiles();
    queue.emplace_back(protocol::TerminalProfileList{std::move(profiles)});

    std::vector<core::RelayServerInfo> servers;
    if (relay) servers = co_await relay->relay_server_list();
    queue.emplace_back(protocol::RelayServerList{std::move(servers)});

    // Starts as a successful empty list, so a server with neither feature does not count as
    // failed.
    expected<std::vector<core::SessionInfo>, std::string> session_list = std::vector<core::SessionInfo>{};
    if (relay)
        session_list = co_await relay->list_sessions();
    else if (sessions)
        session_list = co_await sessions->list_sessions();
    if (!session_list) co_return unexpected(ConnectionError(Kind::Handler, session_list.error()));
    queue.emplace_back(protocol::SessionList{std::move(*session_list)});

    expected<std::vector<core::TabGroup>, std::string> groups = std::vector<core::TabGroup>{};
    if (relay)
        groups = co_await relay->list_tab_groups();
    else if (sessions)
        groups = co_await sessions->list_tab_groups();
    if (!groups) co_return unexpected(ConnectionError(Kind::Handler, groups.error()));
    queue.emplace_back(protocol::TabGroupList{std::move(*groups)});

    std::vector<core::TabInfo> tabs;
    if (relay)
        tabs = co_await relay->list_all_tab_infos();
    else if (sessions)
        tabs = co_await sessions->all_tab_infos();
    queue.emplace_back(protocol::TabInfoList{std::nullopt, std::move(tabs)});

    // A second snapshot, because the settings may have changed during the awaits above; the
    // project list is drawn from it.
    const auto fresh = co_await config.snapshot();
    const std::optional<std::string> own_id = fresh.server.server_id;
    std::vector<RelayFeature::SharedServerLists> shared;
    // Fetched once and used for the three kinds of list below.
    if (relay) shared = co_await relay->shared_server_lists();

    // The server's own list goes first, under its own id, then one message for each shared server
    // under that server's id. Commands and apps follow the same pattern.
    protocol::RecentProjectDirectoryList own_projects{own_id, {}};
    if (sessions) own_projects.directories = co_await sessions->recent_project_directories(fresh);
    queue.emplace_back(std::move(own_projects));
    for (auto& server : shared)
        queue.emplace_back(protocol::RecentProjectDirectoryList{server.server_id, server.recent_projects});

    protocol::TerminalCommandHistoryList own_commands{own_id, {}};
    if (sessions) own_commands.commands = co_await sessions->recent_terminal_commands();
    queue.emplace_back(std::move(own_commands));
    for (auto& server : shared)
        queue.emplace_back(protocol::TerminalCommandHistoryList{server.server_id, server.recent_commands});

    protocol::KnownAppList own_apps{own_id, {}};
    if (sessions) own_apps.apps = co_await sessions->known_apps();
    queue.emplace_back(std::move(own_apps));
    for (auto& server : shared)
        queue.emplace_back(protocol::KnownAppList{server.server_id, server.known_apps});

    // A feature switched off at start for a bad setting is named where the user looks: the status.
    for (const auto& problem : config.section_problems())
        queue.emplace_back(protocol::Error{
            core::ErrorCode::ServerError,
            fmt::format(
                "Turned off at start: {}, because {} in {}. Set it right in the server's settings; the "
                "file keeps it as written.",
                problem.feature, problem.message, config.path().string())});

    // Stops at the first message the queue does not take; the caller then ends the connection
    // without reading.
    for (auto& message : queue)
        if (auto ok = co_await send_message(std::move(message)); !ok) co_return ok;
    co_return Status{};
}

// What the reader loop shares with its watchdog.
struct ActivityWatch {
    // None holds while the connection runs; the other values say why the watchdog interrupted the
    // reader.
    enum class Reason { None, Idle, PrimaryClosed };
    explicit ActivityWatch(async::Clock::time_point now) : last_activity(now.time_since_epoch().count()) {}

    void touch() {
        // Relaxed order is enough, since the time stands alone and no other data is published
        // through it.
        last_activity.store(async::Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    }
    // Computed afresh at each call, so a message moves the deadline without waking the watchdog.
    async::Clock::time_point idle_deadline() const {
        return async::Clock::time_point(
                   async::Clock::duration(last_activity.load(std::memory_order_relaxed))) +
               kIdleLimit;
    }
    void stop(Reason why) {
        // The reason must be stored before the trigger, because the reader looks at it as soon as
        // the interrupt wakes it.
        reason.store(why);
        interrupt.trigger();
    }

    async::Interrupt interrupt;
    // The clock's raw tick count, from which idle_deadline rebuilds the time point.
    std::atomic<async::Clock::rep> last_activity;
    // A received message is being handled: the peer is not silent however long that takes (its
    // heartbeats wait in the socket's queue meanwhile).
    std::atomic<bool> handling{false};
    std::atomic<Reason> reason{Reason::None};
};

namespace {

// Wakes once per idle period (and when the primary's state changes), not once per message, and
// interrupts the reader's receive when the connection has to end.
Async<void> watch_activity(std::shared_ptr<ActivityWatch> watch,
                           std::optional<async::WatchReceiver<bool>> primary_alive) {
    // Sleeps to the known deadline, then looks again. With a limit of 60 s, a start at 0 and a
    // message at 45, it wakes at 60, finds the deadline moved to 105 and sleeps on; if nothing
    // else arrives, it stops the connection at 105.
    for (;;) {
        const auto deadline = watch->idle_deadline();
        if (async::Clock::now() >= deadline) {
            if (watch->handling.load()) {
                // Grants a full new period while a message is being handled, and the loop then
                // computes the new deadline.
                watch->touch();
                continue;
            }
            watch->stop(ActivityWatch::Reason::Idle);
            co_return;
        }
        if (!primary_alive) {
            co_await async::sleep_until(deadline);
            continue;
        }
        // Whichever comes first ends the wait. When the sleep wins, the loop goes round and tests
        // the deadline again.
        auto won = co_await async::select(async::sleep_until(deadline), primary_alive->changed());
        if (won.index() == 1) {
            // A change that leaves the primary alive just continues. A failed changed() or a value
            // of false both count as the primary being closed.
            if (std::get<1>(won) && *primary_alive->borrow()) continue;
            watch->stop(ActivityWatch::Reason::PrimaryClosed);
            co_return;
        }
    }
}

// Runs `body` with the watchdog beside it; the watchdog is stopped however the body ends.
Async<Status> with_watchdog(std::shared_ptr<ActivityWatch> watch,
                            std::optional<async::WatchReceiver<bool>> primary_alive, Async<Status> body) {
    const auto executor = co_await boost::asio::this_coro::executor;
    // The watchdog shares ownership of the watch, so its state remains valid even if the body
    // unwinds first.
    auto watchdog = async::spawn(executor, watch_activity(std::move(watch), std::move(primary_alive)));
    // The watchdog holds nothing of the body's, so an unwinding body only has to stop it.
    struct StopOnExit {
        async::TaskHandle<void>& task;
        // Covers exits by exception or cancellation. A destructor cannot await, so it aborts
        // without joining.
        ~StopOnExit() { task.abort(); }
    } stop_watchdog{watchdog};
    auto result = co_await std::move(body);
    watchdog.abort();
    // On the normal path the watchdog has fully ended before the result goes back.
    co_await watchdog.join();
    co_return result;
}

}  // namespace

Async<Status> Connection::reader_loop(WebSocket& socket, bool child) {
    auto watch = std::make_shared<ActivityWatch>(async::Clock::now());
    std::optional<async::WatchReceiver<bool>> primary;
    // Other connections get no primary to follow, which leaves them with the idle rule alone.
    if (child) primary = primary_alive_;
    // Named first: GCC 12 mishandles argument temporaries inside a co_await expression.
    auto body = read_messages(socket, child, *watch);
    // `watch` is copied and not moved: the body holds a plain reference to the same object, so
    // this frame must keep its pointer until the body ends.
    auto watched = with_watchdog(watch, std::move(primary), std::move(body));
    co_return co_await std::move(watched);
}

Async<Status> Connection::read_messages(WebSocket& socket, bool child, ActivityWatch& watch) {
    for (;;) {
        // The result has three layers. An empty `received` means the watchdog interrupted, an
        // empty item means the stream ended, and an item holding an error means the read failed.
        auto received = co_await socket.incoming().receive(watch.interrupt);
        if (!received) {
            if (watch.reason.load() == ActivityWatch::Reason::PrimaryClosed) {
                log()->info("Closing terminal connection {} because its primary connection closed",
                            peer_text_);
                // The client is told why before the connection ends; an idle client gets no
                // message. Both endings count as success.
                co_await send_error(core::ErrorCode::AuthenticationFailed, "Primary connection closed");
                co_return Status{};
            }
            if (child)
                log()->warn("Terminal connection {} idle for {}s without heartbeat; closing", peer_text_,
                            kIdleLimit.count());
            else
                log()->warn("Connection {} idle for {}s without heartbeat; closing", peer_text_,
                            kIdleLimit.count());
            co_return Status{};
        }
        // Anything that arrives proves the peer alive, pings and malformed frames included, so
        // this comes before the item is examined.
        watch.touch();
        auto& item = *received;
        if (!item) {
            log()->debug("{}", child ? "Terminal connection closed by peer" : "Connection closed by peer");
            co_return Status{};
        }
        if (!*item) {
            const auto& error = item->error();
            // A peer that simply disappears is an ordinary end, not a failure.
            if (error.kind == WsReadError::Kind::PeerGone) {
                log()->debug("{}",
                             child ? "Terminal connection closed by peer" : "Connection closed by peer");
                co_return Status{};
            }
            if (error.kind == WsReadError::Kind::TooLarge) {
                log()->error("Message too large: more than {} bytes", kMaxFrameBytes + 1);
                co_return unexpected(ConnectionError(Kind::TooLarge, "Message too large"));
            }
            co_return unexpected(ConnectionError(
                Kind::Protocol,
                fmt::format("Failed to read message from {}: {}", peer_text_, error.message)));
        }
        // Set around the whole of decoding and handling, so a slow request is not mistaken for a
        // silent peer.
        watch.handling.store(true);
        auto outcome = co_await decode_incoming_frame(std::move(**item), child);
        watch.handling.store(false);
        // Starts the idle period again from the end of the handling, not from the arrival of the
        // frame.
        watch.touch();
        if (!outcome) co_return unexpected(outcome.error());
        if (*outcome == FrameOutcome::End) co_return Status{};
    }
}

// Just an oversized frame gives an error and fails the connection. A malformed message is answered
// with an error reply and reading goes on; End stands for a close frame or a writer that is gone.
Async<expected<Connection::FrameOutcome, ConnectionError>> Connection::decode_incoming_frame(WsFrame frame,
                                                                                             bool child) {
    const auto picked = common::latency::now_if_enabled();
    std::optional<protocol::Message> message;
    const std::size_t n = frame.data.size();
    switch (frame.kind) {
        case FrameKind::Close:
            log()->info("Client {} closed the WebSocket connection", peer_text_);
            co_return FrameOutcome::End;
        case FrameKind::Ping:
        // Nothing to do here: read_messages has already counted the frame as activity.
        case FrameKind::Pong:
            co_return FrameOutcome::Continue;
        case FrameKind::Binary: {
            // The size is tested before any decoding work is spent on the frame.
            if (n > kMaxFrameBytes) {
                log()->error("Message too large: {} bytes", n);
                co_return unexpected(ConnectionError(Kind::TooLarge, "Message too large"));
            }
            // decoder_ belongs to the connection and is passed for each binary frame, as is the
            // negotiated crypto, which is null without encryption.
            auto decoded = decode_websocket_binary_frame(frame.data, crypto_, decoder_);
            if (!decoded) {
                log()->error("Failed to deserialize binary message from {} ({} bytes): {}", peer_text_, n,
                             decoded.error().message);
                co_await send_error(core::ErrorCode::InvalidMessage, "Invalid message format");
                co_return FrameOutcome::Continue;
            }
            // A frame can be valid and still yield no message; reading simply continues.
            if (!*decoded) co_return FrameOutcome::Continue;
            message = std::move(**decoded);
            break;
        }
        case FrameKind::Text: {
            // Once encryption is agreed, plain text is not even parsed; otherwise a message could
            // get round the encryption. The connection stays open.
            if (crypto_) {
                log()->error(
                    "Received unencrypted text frame from {} after message encryption was negotiated",
                    peer_text_);
                co_await send_error(core::ErrorCode::InvalidMessage,
                                    "Unencrypted message after encryption negotiation");
                co_return FrameOutcome::Continue;
            }
            if (n > kMaxFrameBytes) {
                log()->error("Message too large: {} bytes", n);
                co_return unexpected(ConnectionError(Kind::TooLarge, "Message too large"));
            }
            auto parsed = protocol::Message::deserialize(frame.data);
            if (!parsed) {
                log()->error("Failed to deserialize text message from {} ({} bytes): {}", peer_text_, n,
                             parsed.error().message);
                co_await send_error(core::ErrorCode::InvalidMessage, "Invalid message format");
                co_return FrameOutcome::Continue;
            }
            message = std::move(*parsed);
            break;
        }
    }
    // A default time point means that tracing is off. The trace has to be taken before the message
    // is moved into handle_message below.
    if (picked != common::latency::TimePoint{}) {
        if (const auto* input = message->get_if<protocol::Input>())
            common::latency::trace_input(input->session_id.bytes(),
                                         {frame.received_at, frame.received_on, picked});
    }
    // `message` is set at this point, because both cases that break out of the switch fill it and
    // the others return.
    auto handled = co_await handle_message(std::move(*message));
    if (!handled) {
        // With the writer gone no reply can be sent, so reading stops without an error. Other
        // handler errors are logged, and the connection carries on.
        if (handled.error().is(Kind::WriterClosed)) {
            if (child)
                log()->info("Stopping terminal connection {} after writer channel closed", peer_text_);
            else
                log()->info("Stopping connection {} after writer channel closed", peer_text_);
            co_return FrameOutcome::End;
        }
        if (child)
            log()->error("Error handling terminal message from {}: {}", peer_text_, handled.error());
        else
            log()->error("Error handling message: {}", handled.error());
    }
    co_return FrameOutcome::Continue;
}

// ---- replies and session access --------------------------------------------------------------------

Outbound Connection::outbound() const {
    // Returns a copy of the sender, or an empty one after the tear-down has dropped it.
    std::lock_guard lock(outbound_mutex_);
    return outbound_ ? *outbound_ : Outbound{};
}

Async<Status> Connection::send_message(protocol::Message message) {
    // There is no co_await below, so the lock is released on the thread that took it; keep it that
    // way. An overflow may run trip inside send, which uses a different mutex.
    std::lock_guard lock(outbound_mutex_);
    if (!outbound_ || !outbound_->send(std::move(message)))
        co_return unexpected(ConnectionError::writer_closed());
    co_return Status{};
}

Async<void> Connection::send_error(core::ErrorCode code, std::string_view text) {
    std::lock_guard lock(outbound_mutex_);
    // Best effort: the caller is already reporting a problem, so a refused send is ignored.
    if (outbound_) (void)outbound_->send(protocol::Error{code, std::string(text)});
    co_return;
}

// Primary, request and relay connections pass at once, and a debug connection needs an existing
// attachment. A terminal connection that is not attached gets its stream started here, so its
// first operation works without a separate attach.
Async<expected<bool, ConnectionError>> Connection::ensure_session_access(core::SessionId session) {
    switch (kind_) {
        case ConnectionKind::Primary:
        case ConnectionKind::Request:
        case ConnectionKind::RelayPrimary:
        case ConnectionKind::RelayRequest:
            co_return true;
        case ConnectionKind::Debug:
            co_return is_attached(session);
        case ConnectionKind::Terminal:
            break;
    }
    if (is_attached(session)) co_return true;
    log()->info("Terminal connection {} implicitly starting stream for session {} before terminal operation",
                peer_text_, session.to_string());
    // No session manager means no access, which is answered with false and not with an error.
    if (!services_.sessions) co_return false;
    if (auto started = co_await services_.sessions->start_session_stream(*this, session); !started)
        co_return unexpected(started.error());
    // Attachment is tested again, because a successful start alone does not prove that the session
    // was attached.
    co_return is_attached(session);
}

bool Connection::has_valid_auth_token(const std::optional<std::string>& token) const {
    return token == auth_token_;
}

// ---- state kept by feature handlers ---------------------------------------------------------------

void Connection::attach_session(core::SessionId session) {
    // tables_mutex_ guards the attached and watched sessions, the shared server id and the
    // background task.
    std::lock_guard lock(tables_mutex_);
    attached_sessions_.insert(session);
}

bool Connection::detach_session(core::SessionId session) {
    std::lock_guard lock(tables_mutex_);
    return attached_sessions_.erase(session) > 0;
}

bool Connection::is_attached(core::SessionId session) const {
    std::lock_guard lock(tables_mutex_);
    return attached_sessions_.contains(session);
}

std::vector<core::SessionId> Connection::attached_sessions() const {
    std::lock_guard lock(tables_mutex_);
    // A copy, so callers can go through it without the lock while the set changes.
    return {attached_sessions_.begin(), attached_sessions_.end()};
}

void Connection::add_watched_session(core::SessionId session) {
    std::lock_guard lock(tables_mutex_);
    watched_sessions_.insert(session);
}

bool Connection::remove_watched_session(core::SessionId session) {
    std::lock_guard lock(tables_mutex_);
    return watched_sessions_.erase(session) > 0;
}

std::optional<std::string> Connection::shared_server_id() const {
    std::lock_guard lock(tables_mutex_);
    return shared_server_id_;
}

void Connection::put_screen_grant(std::string source, ScreenStreamGrant grant) {
    // The grants have a mutex of their own because the table is shared with the children from
    // make_request_child, whereas tables_mutex_ belongs to one connection.
    std::lock_guard lock(screen_grants_->mutex);
    // A newer grant for the same source replaces the older one.
    screen_grants_->table.insert_or_assign(std::move(source), std::move(grant));
}

std::optional<ScreenStreamGrant> Connection::take_screen_grant(const std::string& source) {
    // Finding and erasing happen under one lock, so two callers cannot both take the same grant.
    std::lock_guard lock(screen_grants_->mutex);
    auto it = screen_grants_->table.find(source);
    if (it == screen_grants_->table.end()) return std::nullopt;
    ScreenStreamGrant grant = std::move(it->second);
    screen_grants_->table.erase(it);
    return grant;
}

bool Connection::set_background_task(async::TaskHandle<void> task) {
    std::unique_lock lock(tables_mutex_);
    if (background_task_.valid()) {
        // The lock is released first, so abort does not run while it is held. The existing task
        // stays, and the refused one is ended here, so the caller has nothing left to stop.
        lock.unlock();
        task.abort();
        return false;
    }
    background_task_ = std::move(task);
    return true;
}

bool Connection::has_background_task() const {
    std::lock_guard lock(tables_mutex_);
    return background_task_.valid();
}

// The child always has the kind Request, with session tables of its own but this connection's
// token, authorized session and grants. No lock is needed while it is filled in, since nobody else
// has it yet.
std::shared_ptr<Connection> Connection::make_request_child(Outbound replies) const {
    auto child = std::make_shared<Connection>(peer_, services_);
    child->kind_ = ConnectionKind::Request;
    child->relayed_request_ = relayed_request_;
    child->auth_token_ = auth_token_;
    child->authorized_session_ = authorized_session_;
    // Shares the table and does not copy it, so a grant stored through the child can be taken
    // through this connection.
    child->screen_grants_ = screen_grants_;
    // The constructor made a queue of the child's own. Its receiver is dropped and the sender
    // replaced, so replies go where the caller wants them.
    child->outbound_rx_.reset();
    child->outbound_ = std::move(replies);
    return child;
}

// Sets three of the values that serve otherwise takes from the handshake, and leaves the rest
// alone.
void Connection::set_admitted(ConnectionKind kind, std::optional<std::string> auth_token,
                              bool supports_binary_output) {
    kind_ = kind;
    auth_token_ = std::move(auth_token);
    supports_binary_output_ = supports_binary_output;
}

std::optional<async::Receiver<protocol::Message>> Connection::take_outbound_receiver() {
    auto taken = std::move(outbound_rx_);
    // An optional that was moved from still holds a value, so without the reset a second call
    // would return a used-up receiver instead of nothing.
    outbound_rx_.reset();
    return taken;
}

// ---- clean-up -------------------------------------------------------------------------------------

Async<void> Connection::cleanup_connection() {
    // The sender identifies this connection in the removals below, so it is fetched while it still
    // exists.
    const Outbound self = outbound();
    std::set<core::SessionId> watched, attached;
    std::optional<std::string> shared_server;
    std::map<std::string, ScreenStreamGrant> grants;
    async::TaskHandle<void> background;
    {
        std::lock_guard lock(tables_mutex_);
        // The tables are emptied under the lock and worked through after it, so no await happens
        // with the lock held and a second run would find nothing left.
        watched.swap(watched_sessions_);
        attached.swap(attached_sessions_);
        shared_server = std::move(shared_server_id_);
        // Moving from an optional does not empty it, so the reset is needed to clear the id.
        shared_server_id_.reset();
        background = std::move(background_task_);
        background_task_ = {};
    }

    {
        // Taken after the other lock is released, so the two are never held together here.
        std::lock_guard lock(screen_grants_->mutex);
        grants.swap(screen_grants_->table);
    }

    if (services_.remove_watches_if_owner)
        for (const auto& session : watched)
            services_.remove_watches_if_owner(session, self);

    if (services_.sessions)
        for (const auto& session : attached)
            co_await services_.sessions->remove_viewer(session, self);

    // Undone just when this connection registered itself that way, as the flag records.
    if (registered_with_sessions_ && services_.sessions) services_.sessions->unregister_client(self);
    if (services_.relay) {
        if (shared_server) {
            co_await services_.relay->unregister_shared_server(*shared_server, peer_.ip);
        } else if (kind_ == ConnectionKind::Primary && registered_client_) {
            co_await services_.relay->unregister_client(self);
        }
    }

    // Only a primary whose handshake issued the token gives it up; a connection that merely uses a
    // token leaves it in force. Web access under it is withdrawn before the registry releases the
    // primary.
    if (kind_ == ConnectionKind::Primary && auth_token_ && issued_primary_token_) {
        if (services_.revoke_web_access) services_.revoke_web_access(*auth_token_);
        services_.registry->release_primary(*auth_token_);
    }

    if (services_.relay) {
        co_await services_.relay->release_upstream_udp_pairings(peer_text_);
        // Streams of shared servers' screens: their tokens and the hub's pairings.
        for (auto& entry : grants) {
            auto& grant = entry.second;
            if (!grant.relayed()) continue;
            // The three values are read without a check, so relayed() has to imply that they are
            // all set.
            std::string server = *grant.shared_server, token = *grant.remote_token, pairing = *grant.pairing;
            co_await services_.relay->end_relayed_screen_stream(std::move(server), std::move(token),
                                                                std::move(pairing));
        }
    }

    // One call covers all grants, as it goes by the peer's text. A failure is logged and does not
    // stop the clean-up.
    if (!grants.empty() && services_.revoke_screen_tokens) {
        if (auto revoked = co_await services_.revoke_screen_tokens(peer_text_); !revoked)
            log()->warn("screen-stream grant revocation for {} failed: {}", peer_text_, revoked.error());
    }

    // The task may still run during the steps above. It is aborted but not joined, and the handle
    // is empty if no task was ever set.
    background.abort();
}

}  // namespace quarn::server::connection

// Debug connections: one per session whose debug launch streams.

#include "client/connection/client_shared.hpp"
#include "client/connection/codec.hpp"
#include "common/ws/client_log.hpp"
#include "core/protocol/stream_messages.hpp"

namespace quarn::client::connection {

namespace protocol = core::protocol;
namespace ws = common::ws;
namespace async = common::async;
using boost::asio::awaitable;
using Clock = std::chrono::steady_clock;

namespace {

// Only logs how the connection ended: a read error at error level, any other end at info level.
// Unlike primary_reader, it sends no event of its own when the read loop returns.
awaitable<void> debug_reader(std::shared_ptr<ws::WebSocket> socket, FrameReader::Options options,
                             std::chrono::milliseconds batch_deadline, core::SessionId session_id) {
    FrameReader reader(std::move(options));
    const auto end = co_await run_frame_reader(*socket, reader, batch_deadline);
    if (end.kind == ReaderEnd::Kind::ReadError)
        ws::client_log()->error("Failed to read from debug connection: {}", end.error);
    else
        ws::client_log()->info("Debug connection closed for session={}", session_id.to_string());
}

}  // namespace

awaitable<expected<void, std::string>> StreamingClient::start_debug_session(
    core::SessionId session_id) const {
    using Result = expected<void, std::string>;
    // This coroutine holds its own reference to the shared state, because the client object it was
    // called on may be gone by the time a co_await resumes.
    auto shared = shared_;
    auto& s = *shared;
    if (!s.active()) co_return Result(unexpected(std::string("connection is no longer active")));
    {
        // The lock covers the lookup alone and is released before the connect, since a std::mutex
        // must not be held across a co_await that may resume on another thread. A session already
        // in the map counts as success, and no second connection is opened for it.
        std::lock_guard lock(s.debugs_mutex);
        if (s.debugs.contains(session_id)) co_return Result{};
    }
    const auto& context = *s.context;
    const auto started = Clock::now();
    ws::client_log()->info("Debug connection: starting WebSocket connect to {} for session {}", context.url,
                           session_id.to_string());
    auto opened = co_await open_session_connection(
        context, core::ConnectionKind::Debug, std::nullopt, "debug websocket connect",
        fmt::format("Debug handshake with {} for session {} timed out after {}s", context.url,
                    session_id.to_string(), ws::seconds_text(context.timings.handshake)));
    if (!opened) co_return Result(unexpected(opened.error()));
    ws::client_log()->info("Debug connection: handshake completed for session {} in {}s",
                           session_id.to_string(), ws::seconds_since(started));
    // The connect and the handshake both wait on the network, and the client may have been closed
    // meanwhile, so the flag is looked at again before a StreamStart goes out.
    if (!s.active()) co_return Result(unexpected(std::string("connection is no longer active")));

    // StreamStart is written straight to the socket while no writer task exists, which puts it
    // ahead of anything queued on the channel made below.
    const protocol::Message start = protocol::StreamStart{session_id, std::nullopt};
    if (auto sent = co_await send_encoded(*opened->socket, opened->crypto, start); !sent)
        co_return Result(unexpected(sent.error()));

    auto [tx, rx] = async::make_unbounded_channel<protocol::Message>();
    TerminalConnectionHandle handle;
    handle.sender = std::move(tx);
    // Reader and writer run on the stream's strand: no hop to another thread per frame.
    const auto stream_executor = opened->socket->executor().value_or(context.executor);
    handle.writer = async::spawn(stream_executor, session_writer(StreamKind::Debug, opened->socket,
                                                                 opened->crypto, std::move(rx), session_id));
    handle.reader = async::spawn(
        stream_executor,
        debug_reader(opened->socket, session_reader_options(context, opened->crypto, "debug", session_id),
                     context.timings.batch_deadline, session_id));
    {
        // From here on end_debug_session and close_all_terminal_sessions can find the handle and
        // stop its two tasks.
        std::lock_guard lock(s.debugs_mutex);
        s.debugs.insert_or_assign(session_id, std::move(handle));
    }
    ws::client_log()->info("Client debug stream_start session={}", session_id.to_string());
    co_return Result{};
}

awaitable<void> StreamingClient::end_debug_session(core::SessionId session_id) const {
    auto shared = shared_;
    auto& s = *shared;
    // The handle is moved out under the lock and shut down after it. Of two calls at the same
    // time, one finds the entry and the other returns without doing anything.
    std::optional<TerminalConnectionHandle> handle;
    {
        std::lock_guard lock(s.debugs_mutex);
        if (auto it = s.debugs.find(session_id); it != s.debugs.end()) {
            handle = std::move(it->second);
            s.debugs.erase(it);
        }
    }
    if (!handle) co_return;
    handle->ended->store(true);
    (void)handle->sender.send(protocol::StreamEnd{session_id});
    handle->sender = {};
    handle->abort();
    ws::client_log()->info("Client debug stream_end session={}", session_id.to_string());
}

}  // namespace quarn::client::connection

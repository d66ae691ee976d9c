// The primary connection: the connect sequence, its reader and writer, and the routing of outgoing
// messages.

#include <fmt/format.h>

#include "client/connection/client_shared.hpp"
#include "client/connection/codec.hpp"
#include "common/async/spawn_blocking.hpp"
#include "common/async/timer.hpp"
#include "common/ws/client_handshake.hpp"
#include "common/ws/client_log.hpp"
#include "common/ws/phase_watch.hpp"
#include "core/protocol/debug_messages.hpp"

namespace quarn::client::connection {

namespace protocol = core::protocol;
namespace ws = common::ws;
namespace async = common::async;
using boost::asio::awaitable;
using Clock = std::chrono::steady_clock;

namespace {

// Turns the end of the read loop into at most one event: a stream end becomes Disconnected, a read
// error becomes StreamError with its text, and a Close frame sends nothing from here.
awaitable<void> primary_reader(std::shared_ptr<ws::WebSocket> socket, FrameReader::Options options,
                               std::chrono::milliseconds batch_deadline) {
    FrameReader reader(std::move(options));
    const auto end = co_await run_frame_reader(*socket, reader, batch_deadline);
    switch (end.kind) {
        case ReaderEnd::Kind::StreamEnded: {
            ws::client_log()->info("Server closed connection");
            StreamingMessage event = streaming::Disconnected{};
            co_await reader.send_client_event(std::move(event));
            break;
        }
        case ReaderEnd::Kind::CloseFrame:
            break;
        case ReaderEnd::Kind::ReadError: {
            ws::client_log()->error("Failed to read from server: {}", end.error);
            StreamingMessage event = streaming::StreamError{end.error};
            co_await reader.send_client_event(std::move(event));
            break;
        }
    }
}

// Drains the queue until it closes or a write fails. The two failures are treated differently: a
// message that cannot be encoded has put nothing on the wire, so it is logged and skipped, while a
// failed write is reported as one StreamError and ends the task.
awaitable<void> primary_writer(std::shared_ptr<ws::WebSocket> socket,
                               std::shared_ptr<ws::SharedCrypto> crypto,
                               async::Receiver<protocol::Message> queue, ClientEventSender events,
                               std::uint64_t epoch) {
    while (auto message = co_await queue.receive()) {
        // Reset for each message, because send_encoded sets the flag on failure but does not clear
        // it on success.
        bool encode_failed = false;
        auto sent = co_await send_encoded(*socket, crypto, *message, &encode_failed);
        if (sent) continue;
        if (encode_failed) {
            ws::client_log()->error("Failed to serialize message: {}", sent.error());
            continue;
        }
        ws::client_log()->error("Failed to write to server: {}", sent.error());
        ClientEvent event{streaming::StreamError{sent.error()}, epoch};
        (void)co_await events.send(std::move(event));
        // The queue's receiver is destroyed with this coroutine, so messages still waiting in it
        // are not sent.
        co_return;
    }
}

}  // namespace

// Encodes the whole message before the first frame is sent, so an encoding failure leaves the
// stream untouched. After a send failure some frames may already have gone out. `encode_failed`
// tells the two cases apart and may be null when the caller does not care. On success the result
// is the number of frames.
awaitable<expected<std::size_t, std::string>> send_encoded(ws::WebSocket& socket,
                                                           const std::shared_ptr<ws::SharedCrypto>& crypto,
                                                           const protocol::Message& message,
                                                           bool* encode_failed) {
    auto frames = encode_websocket_messages(message, crypto);
    if (!frames) {
        if (encode_failed) *encode_failed = true;
        co_return unexpected(frames.error());
    }
    const std::size_t count = frames->size();
    for (auto& frame : *frames) {
        // Each send is awaited before the next, which keeps the frames of a message in order, and
        // the first failure skips the rest.
        auto sent = co_await socket.send(std::move(frame));
        if (!sent) co_return unexpected(sent.error());
    }
    co_return count;
}

// Connects and logs in on behalf of one session, with the token that the primary handshake
// brought. The caller gets the socket and its crypto together, or an error text. No task is
// started here, so StreamStart and the reader and writer are up to the caller.
awaitable<expected<OpenedConnection, std::string>> open_session_connection(
    const RequestContext& context, core::ConnectionKind kind, std::optional<core::SessionId> target,
    const char* phase, std::string timeout_message) {
    using Result = expected<OpenedConnection, std::string>;
    auto connector = ws::tls_connector_for_url(context.url, context.tls);
    if (!connector) co_return Result(unexpected(connector.error()));
    ws::PhaseGuard watch(phase, context.url);
    auto connected = co_await ws::connect_websocket(context.executor, context.url, std::move(*connector),
                                                    context.timings.connect);
    // Finished before the result is looked at, so the watch ends on a failed connect as well and
    // does not run on into the handshake.
    watch.finish();
    if (!connected) co_return Result(unexpected(connected.error()));
    // Read after the connect and not before it, so that the login uses the token held now and not
    // one from before the wait.
    auto token = context_auth_token(*context.auth_token);
    if (!token) co_return Result(unexpected(token.error()));
    ws::HandshakeRequest request{context.url, context.secret_key, kind, std::move(*token),
                                 target,      std::nullopt};
    auto handshake = co_await async::with_timeout(
        context.timings.handshake, ws::perform_handshake(*connected->socket, std::move(request)));
    // Two layers of failure: an empty outer value means that the time limit passed and yields the
    // caller's text, while an inner error is the handshake's own and is passed on as it is.
    if (!handshake) co_return Result(unexpected(std::move(timeout_message)));
    if (!*handshake) co_return Result(unexpected(handshake->error()));
    co_return OpenedConnection{std::move(connected->socket), std::move((*handshake)->crypto)};
}

// The order is fixed by what each step needs: the connector, the socket, the handshake, the
// context built from the handshake's answer, the tasks that use the context, and last the events.
// A failure up to the handshake goes to the caller as an error; no event is sent for it and no
// task of this client has been started.
awaitable<expected<StreamingClient, std::string>> StreamingClient::connect(ConnectParams params) {
    using Result = expected<StreamingClient, std::string>;
    const std::string url = params.url;
    // The job captures copies, so it refers to nothing in this coroutine's frame while it runs
    // elsewhere.
    auto connector_job = [url, tls = params.tls] { return ws::tls_connector_for_url(url, tls); };
    // Optional because the value is assigned inside the try and used after it. The catch leaves
    // the function, so the dereferences below find a value. The inner optional is the connector
    // itself and is passed on as it stands.
    std::optional<expected<std::optional<ws::TlsConnector>, std::string>> connector;
    try {
        connector = co_await async::spawn_blocking(std::move(connector_job));
    } catch (const std::exception& e) {
        co_return Result(unexpected(fmt::format("TLS connector task failed: {}", e.what())));
    }
    if (!*connector) co_return Result(unexpected(connector->error()));

    const auto connect_started = Clock::now();
    ws::PhaseGuard watch("primary websocket connect", url);
    ws::client_log()->info("Streaming primary connection: starting WebSocket connect to {}", url);
    auto connected =
        co_await ws::connect_websocket(params.executor, url, std::move(**connector), params.timings.connect);
    watch.finish();
    if (!connected) co_return Result(unexpected(connected.error()));
    ws::client_log()->info("Streaming primary connection: WebSocket connected to {} in {}s", url,
                           ws::seconds_since(connect_started));

    const auto handshake_started = Clock::now();
    // The primary logs in without a token or a target. Its answer supplies the token with which
    // the later connections of this client log in.
    ws::HandshakeRequest request{url,          params.secret_key, core::ConnectionKind::Primary,
                                 std::nullopt, std::nullopt,      std::nullopt};
    auto handshake = co_await async::with_timeout(
        params.timings.handshake, ws::perform_handshake(*connected->socket, std::move(request)));
    if (!handshake)
        co_return Result(unexpected(fmt::format("Primary handshake with {} timed out after {}s", url,
                                                ws::seconds_text(params.timings.handshake))));
    if (!*handshake) co_return Result(unexpected(handshake->error()));
    ws::HandshakeInfo info = std::move(**handshake);
    ws::client_log()->info("Streaming primary connection: handshake completed for {} in {}s", url,
                           ws::seconds_since(handshake_started));

    auto context = std::make_shared<RequestContext>();
    context->executor = params.executor;
    context->url = url;
    context->tls = params.tls;
    // Later connections of this client check the server against the key it has just logged in with.
    if (connected->server_key && !context->tls.pinned_key) context->tls.pinned_key = connected->server_key;
    context->secret_key = params.secret_key;
    // Written without the token's mutex, since no other task has seen this context yet. Once the
    // tasks below are spawned, access goes through the lock, as in send_message.
    context->auth_token->token = info.auth_token;
    context->server_id = info.server_id;
    context->events = params.events;
    context->epoch = params.epoch;
    context->timings = params.timings;

    auto shared = std::make_shared<Shared>();
    shared->context = context;
    shared->server_id = info.server_id;
    shared->server_version = info.server_version;
    shared->server_protocol_version = info.server_protocol_version;
    shared->server_key = connected->server_key;
    // The writer queue is unbounded, so a send on it has no full state to handle. Request commands
    // are bounded: send_message is told when that queue is full, and the two awaiting senders wait
    // for room.
    auto [writer_tx, writer_rx] = async::make_unbounded_channel<protocol::Message>();
    auto [command_tx, command_rx] = async::make_channel<RequestCommand>(kRequestCommandCapacity);
    shared->primary_writer = std::move(writer_tx);
    shared->request_commands = std::move(command_tx);

    // Reader and writer each get a copy of this shared pointer, so the socket lives until the last
    // of them has let go of it.
    auto socket = std::move(connected->socket);
    FrameReader::Options reader_options{
        params.events, params.epoch, info.crypto, context->session_servers, true, "the primary connection"};
    {
        std::lock_guard lock(shared->tasks_mutex);
        // Reader and writer run on the stream's strand: no hop to another thread per frame.
        const auto stream_executor = socket->executor().value_or(params.executor);
        shared->tasks.push_back(
            async::spawn(stream_executor,
                         primary_reader(socket, std::move(reader_options), params.timings.batch_deadline)));
        shared->tasks.push_back(async::spawn(
            stream_executor,
            primary_writer(socket, info.crypto, std::move(writer_rx), params.events, params.epoch)));
        // Runs on the client's executor and not on the stream's strand: it is not given the
        // primary's socket and would only take time from its reader and writer.
        shared->tasks.push_back(
            async::spawn(params.executor, run_request_connections(context, std::move(command_rx))));
    }

    // The event channel is bounded, so connect waits here while it is full. The receiver has to be
    // drained while connect is awaited, not just after it returned.
    auto events = params.events;
    ClientEvent connected_event{streaming::Connected{}, params.epoch};
    (void)co_await events.send(std::move(connected_event));
    // A different version does not fail the connect: the application gets Connected first, then
    // the mismatch, and the client is returned all the same.
    if (info.server_protocol_version != ws::kProtocolVersion) {
        ClientEvent mismatch{streaming::ProtocolMismatch{info.server_version, ws::kProtocolVersion,
                                                         info.server_protocol_version},
                             params.epoch};
        (void)co_await events.send(std::move(mismatch));
    }
    co_return StreamingClient(std::move(shared));
}

// Picks one of three routes, tested in this order: request messages go to the request queue,
// terminal messages to the writer of their session, and the rest to the primary writer. It does
// not wait for the network; success means that the message was queued, not that it was sent.
expected<void, std::string> StreamingClient::send_message(protocol::Message message) const {
    auto& s = *shared_;
    if (!s.active()) return unexpected(std::string("connection is no longer active"));
    if (message.is_request_message()) {
        // This function is no coroutine and cannot wait for room, hence try_send. Full passes with
        // time and Closed does not, so the caller gets a different text for each.
        auto queued = s.request_commands.try_send(request_command::Request{std::move(message)});
        if (queued) return {};
        if (queued.error().kind == async::TrySendErrorKind::Full)
            return unexpected(std::string("Request queue is full; apply backpressure and retry"));
        return unexpected(std::string("Request connection is closed"));
    }
    if (message.is_terminal_client_message()) {
        const auto session_id = message.session_id();
        if (!session_id) return unexpected(std::string("Terminal message has no session_id"));
        // Held through the send, so that the handle cannot be removed from the map between the
        // lookup and its use.
        std::lock_guard lock(s.terminals_mutex);
        auto it = s.terminals.find(*session_id);
        if (it == s.terminals.end())
            return unexpected(fmt::format("No terminal connection for session {}", session_id->to_string()));
        if (!it->second.sender.send(std::move(message)))
            return unexpected(
                fmt::format("Failed to send terminal message for session {}", session_id->to_string()));
        return {};
    }
    // The primary's token goes with these, whatever the caller filled in.
    auto current_token = [&] {
        // Returns a copy made under the lock, so the string is not read while another thread
        // replaces it.
        std::lock_guard lock(s.context->auth_token->mutex);
        return s.context->auth_token->token;
    };
    if (auto* proxy = message.get_if<protocol::RequestReverseProxy>()) proxy->auth_token = current_token();
    if (auto* list = message.get_if<protocol::ListReverseProxies>()) list->auth_token = current_token();
    if (!s.primary_writer.send(std::move(message))) return unexpected(std::string("Failed to send message"));
    return {};
}

// Waits for room when the command queue is full, where send_message would return an error. The
// message goes to the request queue whatever its type, as is_request_message is not asked here.
// Body and message travel in one command, so they cannot be separated on the way.
awaitable<expected<void, std::string>> StreamingClient::send_request_with_body(
    protocol::Message message, transport::OutboundBody body) const {
    auto shared = shared_;
    if (!shared->active()) co_return unexpected(std::string("Request connection is closed"));
    RequestCommand command = request_command::RequestWithBody{std::move(body), std::move(message)};
    auto sent = co_await shared->request_commands.send(std::move(command));
    if (!sent) co_return unexpected(std::string("Request connection is closed"));
    co_return expected<void, std::string>{};
}

// Same path as send_request_with_body, with a sink in place of the body. The sink is shared
// because it outlives this call: the request connection feeds it chunk by chunk as the answer
// arrives.
awaitable<expected<void, std::string>> StreamingClient::send_request_with_stream(
    protocol::Message message, std::shared_ptr<StreamSink> sink) const {
    auto shared = shared_;
    if (!shared->active()) co_return unexpected(std::string("Request connection is closed"));
    RequestCommand command = request_command::RequestWithStream{std::move(message), std::move(sink)};
    auto sent = co_await shared->request_commands.send(std::move(command));
    if (!sent) co_return unexpected(std::string("Request connection is closed"));
    co_return expected<void, std::string>{};
}

// Ends more than the terminal sessions: it marks the client inactive, stops the primary's reader
// and writer and the request task, and aborts the terminal and debug connections. A second call
// finds the task list and both maps empty.
void StreamingClient::close_all_terminal_sessions() const {
    auto& s = *shared_;
    // Cleared first, so that a send_message or start_debug_session begun from here on is refused
    // while the rest is torn down.
    s.context->active->store(false, std::memory_order_release);
    {
        std::lock_guard lock(s.tasks_mutex);
        for (auto& task : s.tasks)
            task.abort();
        s.tasks.clear();
    }
    {
        std::lock_guard lock(s.requested_mutex);
        s.requested.clear();
    }
    // Swaps the map out under its mutex and aborts the handles after the unlock, so no abort runs
    // with the lock held and other users of the map wait for the swap at most.
    auto abort_all = [](std::mutex& mutex, std::map<core::SessionId, TerminalConnectionHandle>& map) {
        std::map<core::SessionId, TerminalConnectionHandle> taken;
        {
            std::lock_guard lock(mutex);
            taken.swap(map);
        }
        for (auto& [id, handle] : taken) {
            handle.ended->store(true);
            handle.abort();
        }
    };
    abort_all(s.terminals_mutex, s.terminals);
    abort_all(s.debugs_mutex, s.debugs);
}

bool StreamingClient::is_active() const {
    return shared_->active();
}
// The reference points into the shared state, not into this object, and is valid while something
// holds that state. connect fills the fields behind these getters before it hands the client out,
// and they are read without a lock.
const std::optional<std::string>& StreamingClient::server_id() const {
    return shared_->server_id;
}
const std::string& StreamingClient::server_version() const {
    return shared_->server_version;
}
std::uint32_t StreamingClient::server_protocol_version() const {
    return shared_->server_protocol_version;
}
const std::optional<std::string>& StreamingClient::server_key() const {
    return shared_->server_key;
}

}  // namespace quarn::client::connection

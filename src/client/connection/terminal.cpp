// Terminal connections: one connection of its own per viewed session.

#include <fmt/format.h>

#include "client/connection/client_shared.hpp"
#include "client/connection/codec.hpp"
#include "common/async/timer.hpp"
#include "common/latency.hpp"
#include "common/ws/client_log.hpp"
#include "core/protocol/stream_messages.hpp"

namespace quarn::client::connection {

namespace protocol = core::protocol;
namespace ws = common::ws;
namespace async = common::async;
using boost::asio::awaitable;
using Clock = std::chrono::steady_clock;

namespace {

awaitable<void> terminal_reader(std::shared_ptr<ws::WebSocket> socket, FrameReader::Options options,
                                std::shared_ptr<RequestContext> context,
                                async::Sender<RequestCommand> commands,
                                std::shared_ptr<std::atomic<bool>> ended, core::SessionId session_id) {
    const auto started = Clock::now();
    FrameReader reader(std::move(options));
    const auto end = co_await run_frame_reader(*socket, reader, context->timings.batch_deadline);
    // The application ended this connection itself: nothing to report.
    if (ended->load()) co_return;
    if (end.kind == ReaderEnd::Kind::ReadError)
        ws::client_log()->error("Failed to read from terminal connection session={} url={} after {}s: {}",
                                session_id.to_string(), context->url, ws::seconds_since(started), end.error);
    else
        ws::client_log()->info("Terminal connection closed for session={} url={} after {}s",
                               session_id.to_string(), context->url, ws::seconds_since(started));
    StreamingMessage event = streaming::TerminalConnectionClosed{session_id};
    co_await reader.send_client_event(std::move(event));
    RequestCommand release = request_command::ReleaseSessionRoute{session_id};
    (void)co_await commands.send(std::move(release));
}

bool is_requested(StreamingClient::Shared& s, core::SessionId session_id, std::uint64_t token) {
    std::lock_guard lock(s.requested_mutex);
    auto it = s.requested.find(session_id);
    return it != s.requested.end() && it->second == token;
}

void withdraw(StreamingClient::Shared& s, core::SessionId session_id, std::uint64_t token) {
    std::lock_guard lock(s.requested_mutex);
    if (auto it = s.requested.find(session_id); it != s.requested.end() && it->second == token)
        s.requested.erase(it);
}

}  // namespace

awaitable<void> session_writer(StreamKind kind, std::shared_ptr<ws::WebSocket> socket,
                               std::shared_ptr<ws::SharedCrypto> crypto,
                               async::Receiver<protocol::Message> queue, core::SessionId session_id) {
    const bool terminal = kind == StreamKind::Terminal;
    while (auto message = co_await queue.receive()) {
        const auto started = Clock::now();
        const auto* input = message->get_if<protocol::Input>();
        const std::size_t input_bytes = input ? input->data.size() : 0;
        bool encode_failed = false;
        auto sent = co_await send_encoded(*socket, crypto, *message, &encode_failed);
        if (!sent && encode_failed) {
            if (terminal)
                ws::client_log()->error("Failed to serialize terminal message: {}", sent.error());
            else
                ws::client_log()->error("Failed to serialize debug message: {}", sent.error());
            continue;
        }
        if (!sent) {
            if (terminal)
                ws::client_log()->error("Failed to write to terminal connection: {}", sent.error());
            else
                ws::client_log()->error("Failed to write to debug connection: {}", sent.error());
            co_return;
        }
        if (terminal && input && common::latency::enabled()) {
            common::latency::app_trace_hop(session_id.bytes(), common::latency::AppHop::Sent);
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
            if (common::latency::sample("client:input-socket-write", session_id.bytes(), ms, 10.0, 4.0))
                ws::client_log()->trace(
                    "[latency] input encode+websocket write was slow session={} bytes={} frames={} ms={:.3f}",
                    session_id.short_string(), input_bytes, *sent, ms);
        }
    }
}

FrameReader::Options session_reader_options(const RequestContext& context,
                                            std::shared_ptr<ws::SharedCrypto> crypto, const char* what,
                                            core::SessionId session_id) {
    return FrameReader::Options{context.events,
                                context.epoch,
                                std::move(crypto),
                                nullptr,
                                false,
                                fmt::format("the {} connection of session {}", what, session_id.to_string())};
}

awaitable<expected<void, std::string>> StreamingClient::start_terminal_session(core::SessionId session_id,
                                                                               std::uint16_t rows,
                                                                               std::uint16_t cols) const {
    using Result = expected<void, std::string>;
    auto shared = shared_;
    auto& s = *shared;
    if (!s.active()) co_return Result(unexpected(std::string("connection is no longer active")));
    {
        std::lock_guard lock(s.terminals_mutex);
        if (s.terminals.contains(session_id)) co_return Result{};
    }
    const std::uint64_t token = ++s.token_counter;
    {
        std::lock_guard lock(s.requested_mutex);
        // Another attempt is under way.
        if (!s.requested.try_emplace(session_id, token).second) co_return Result{};
    }
    const auto& context = *s.context;
    auto still_wanted = [&] { return s.active() && is_requested(s, session_id, token); };
    auto fail = [&](std::string error) {
        withdraw(s, session_id, token);
        return Result(unexpected(std::move(error)));
    };

    auto opened = co_await open_session_connection(
        context, core::ConnectionKind::Terminal, session_id, "terminal websocket connect",
        fmt::format("Terminal handshake with {} for session {} timed out after {}s", context.url,
                    session_id.to_string(), ws::seconds_text(context.timings.handshake)));
    // Withdrawn meanwhile (ended, or the client closed): not an error.
    if (opened && !still_wanted()) co_return Result{};
    if (!opened) co_return fail(opened.error());

    const protocol::Message start = protocol::StreamStart{session_id, core::TerminalSize{rows, cols}};
    if (auto sent = co_await send_encoded(*opened->socket, opened->crypto, start); !sent)
        co_return fail(sent.error());

    auto [tx, rx] = async::make_unbounded_channel<protocol::Message>();
    TerminalConnectionHandle handle;
    handle.sender = std::move(tx);
    // Reader and writer run on the stream's strand: no hop to another thread per frame.
    const auto stream_executor = opened->socket->executor().value_or(context.executor);
    handle.writer = async::spawn(stream_executor, session_writer(StreamKind::Terminal, opened->socket,
                                                                 opened->crypto, std::move(rx), session_id));
    handle.reader =
        async::spawn(stream_executor,
                     terminal_reader(opened->socket,
                                     session_reader_options(context, opened->crypto, "terminal", session_id),
                                     s.context, s.request_commands, handle.ended, session_id));

    bool registered = false;
    {
        std::lock_guard lock(s.requested_mutex);
        auto it = s.requested.find(session_id);
        if (it != s.requested.end() && it->second == token && s.active()) {
            std::lock_guard terminals(s.terminals_mutex);
            s.terminals.insert_or_assign(session_id, handle);
            registered = true;
        } else {
            handle.ended->store(true);
            handle.abort();
        }
    }
    // Queued after the lock is released: the command queue may make us wait.
    if (registered) {
        RequestCommand retain = request_command::RetainSessionRoute{session_id};
        (void)co_await s.request_commands.send(std::move(retain));
    }
    co_return Result{};
}

awaitable<void> StreamingClient::end_terminal_session(core::SessionId session_id) const {
    auto shared = shared_;
    auto& s = *shared;
    {
        std::lock_guard lock(s.requested_mutex);
        s.requested.erase(session_id);
    }
    std::optional<TerminalConnectionHandle> handle;
    {
        std::lock_guard lock(s.terminals_mutex);
        if (auto it = s.terminals.find(session_id); it != s.terminals.end()) {
            handle = std::move(it->second);
            s.terminals.erase(it);
        }
    }
    if (!handle) co_return;
    handle->ended->store(true);
    (void)handle->sender.send(protocol::StreamEnd{session_id});
    // Dropping the last sender lets the writer send what is queued and end; its tasks go after a delay.
    handle->sender = {};
    async::spawn(
        s.context->executor,
        [handle = std::move(*handle), delay = s.context->timings.terminal_abort_delay]() -> awaitable<void> {
            co_await async::sleep_for(delay);
            handle.abort();
        });
    RequestCommand release = request_command::ReleaseSessionRoute{session_id};
    (void)co_await s.request_commands.send(std::move(release));
}

bool StreamingClient::has_terminal_connection(core::SessionId session_id) const {
    auto& s = *shared_;
    {
        std::lock_guard lock(s.requested_mutex);
        if (s.requested.contains(session_id)) return true;
    }
    std::lock_guard lock(s.terminals_mutex);
    return s.terminals.contains(session_id);
}

}  // namespace quarn::client::connection

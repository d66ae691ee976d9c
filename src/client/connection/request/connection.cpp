/*
 * Runs one persistent encrypted connection that carries many requests at once. run_connected
 * creates the connection object; run() opens the socket, logs in and starts a single loop. The
 * loop takes requests from a shared queue and passes them as commands to a writer task, and it
 * feeds received frames to a multiplexer that turns them into events. Whole responses go on to a
 * separate response processor, while pieces of a streamed download go straight to the request's
 * sink. The table of pending requests ties both directions together, and whatever is left in it
 * when the connection is lost is reported as failed.
 */
#include "client/connection/request/connection.hpp"

#include <fmt/format.h>

#include <unordered_map>
#include <utility>

#include "client/connection/request/response_processor.hpp"
#include "common/async/deadline_watch.hpp"
#include "common/async/select.hpp"
#include "common/async/task.hpp"
#include "common/async/timer.hpp"
#include "common/ws/client_handshake.hpp"
#include "common/ws/client_log.hpp"
#include "common/ws/phase_watch.hpp"
#include "core/protocol/file_messages.hpp"
#include "transport/inbound.hpp"
#include "transport/message.hpp"
#include "transport/outbound.hpp"
#include "transport/spool.hpp"
#include "transport/ws_link.hpp"

namespace quarn::client::connection {

namespace protocol = core::protocol;
namespace async = common::async;
namespace ws = common::ws;
using boost::asio::awaitable;
using transport::RequestId;
using Clock = std::chrono::steady_clock;

namespace {

using Status = expected<void, std::string>;

// Frames taken in a row while the socket has more ready, before the writer and the queue are looked at.
constexpr int kReadyFrameBurst = 64;
// After a frame of bulk data the loop waits for the next frame only, until a short deadline, instead
// of parking on every source: each losing branch of a select unwinds when it is cancelled, and a stream
// would pay that per frame. New requests and the writer's status are looked at after each frame, or
// once the deadline passes, which also ends the flow.
constexpr std::size_t kBulkFrameBytes = 32768;
// An upper bound only: the wait is shorter when the tick or a held window update falls due sooner.
// With credit due in 2 ms it lasts 2 ms, not 5.
constexpr std::chrono::milliseconds kFlowWait{5};

// A read error is not bulk, so no flow wait follows one. The limit is inclusive: a frame of 32768
// bytes counts, one of 32767 does not.
bool bulk(const ws::WsRead& item) {
    return item && item->data.size() >= kBulkFrameBytes;
}

// Received responses waiting for the response processor.
constexpr std::size_t kResponseQueueCapacity = 64;

// Lives from just before the request is handed to the writer until it is closed, cancelled or
// failed. `last_activity` is renewed by touch() for incoming events and read by the idle check.
// `identity` names the request in a failure report. `sink` is null for a request that does not
// stream, and again once the response was delivered to it.
struct PendingRequest {
    Clock::time_point last_activity;
    RequestIdentity identity;
    std::shared_ptr<StreamSink> sink;
};

// How the connection ended: `lost` when its pending requests will never be answered.
struct Ending {
    // When true, run() reports the requests still pending as failed; when false they are dropped
    // without a report.
    bool lost = false;
    std::string error;  // empty: a normal end
};

Ending normal_end() {
    return Ending{false, {}};
}
// The text must not be empty, because run() tells failure from success by the text and not by
// `lost`.
Ending lost(std::string error) {
    return Ending{true, std::move(error)};
}

// The members carry no lock because their use is split in time: open() fills them before the loop
// starts, the loop then works on them alone on the stream's strand, and run() touches them again
// only after it has joined the loop.
class RequestConnection : public std::enable_shared_from_this<RequestConnection> {
public:
    RequestConnection(std::shared_ptr<RequestContext> context, RequestRoute route,
                      std::shared_ptr<RouteControl> control,
                      std::shared_ptr<async::Receiver<OutgoingRequest>> queue)
        : context_(std::move(context)),
          route_(std::move(route)),
          control_(std::move(control)),
          queue_(std::move(queue)) {}

    // Also covers the ways out that skip the cleanup in run(): an open() that failed after it had
    // started the writer, and a run cancelled while the loop was waiting.
    ~RequestConnection() {
        writer_.abort();
        // The processor delivers what it has and ends once the last sender is gone.
        responses_ = {};
    }

    awaitable<Status> run() {
        // A failed open is returned but not reported per request: nothing is pending yet, and the
        // requests are still untouched in the shared queue.
        if (auto opened = co_await open(); !opened) co_return opened;
        // The loop runs on the stream's strand, beside the socket's reader and the writer: no hop to
        // another thread per frame and per credit.
        auto task =
            async::spawn(socket_->executor().value_or(context_->executor), run_loop(shared_from_this()));
        // A run cancelled while it waits stops the loop too; the loop keeps this object alive until it
        // has unwound on its own strand.
        struct AbortLoop {
            async::TaskHandle<Ending>& task;
            ~AbortLoop() { task.abort(); }
        } abort_loop{task};
        auto joined = co_await task.join();
        // A join that brings no Ending counts as a loss, so the pending requests are reported in
        // that case too.
        const Ending ending = joined ? std::move(*joined) : lost("Request connection loop was stopped");
        writer_.abort();
        if (ending.lost) {
            // Nothing will answer these any more.
            auto pending = std::move(pending_);
            // The table is emptied before the first co_await of the reports. The clear() is needed
            // because a moved-from map is valid but may hold anything.
            pending_.clear();
            for (auto& [id, request] : pending) {
                std::string error = "request connection was lost";
                co_await report_request_failure(std::move(error), *context_, std::move(request.identity));
            }
        }
        if (ending.error.empty()) co_return Status{};
        co_return unexpected(ending.error);
    }

private:
    // ---- connecting ----------------------------------------------------------------------------------

    awaitable<Status> open() {
        // Builds the connection in the order of need: socket, login, writer, in-bound side,
        // response processor. An early return leaves what already exists to the destructor, which
        // stops the writer.
        const auto& context = *context_;
        auto connector = ws::tls_connector_for_url(context.url, context.tls);
        if (!connector) co_return unexpected(connector.error());
        ws::PhaseGuard watch("request websocket connect", context.url);
        auto connected = co_await ws::connect_websocket(context.executor, context.url, std::move(*connector),
                                                        context.timings.connect);
        watch.finish();
        if (!connected) co_return unexpected(connected.error());
        socket_ = std::move(connected->socket);

        // A closed client logs in no more: its token may already be gone.
        if (!context.is_active()) co_return unexpected(std::string("Client connection is closed"));
        auto token = context_auth_token(*context.auth_token);
        if (!token) co_return unexpected(token.error());
        ws::HandshakeRequest request{context.url,       context.secret_key, core::ConnectionKind::Request,
                                     std::move(*token), std::nullopt,       std::nullopt};
        // A relay route changes just the connection kind and the target server. Address, key and
        // token are the same as for a direct request connection.
        if (const auto* relay = std::get_if<RelayRoute>(&route_)) {
            request.kind = core::ConnectionKind::RelayRequest;
            request.target_server_id = relay->server_id;
        }
        auto handshake = co_await async::with_timeout(context.timings.handshake,
                                                      ws::perform_handshake(*socket_, std::move(request)));
        if (!handshake) co_return unexpected(std::string("Persistent request handshake timed out"));
        if (!*handshake) co_return unexpected(handshake->error());
        crypto_ = (*handshake)->crypto;
        // handle_incoming dereferences crypto_ for each binary frame, so a handshake that brought
        // none has to end here.
        if (!crypto_) co_return unexpected(std::string("Request connection did not negotiate encryption"));

        const auto& limits = context.request_limits;
        // Checked before either multiplexer is built from the limits, so a bad setting comes back
        // as an error of this connection attempt.
        if (auto valid = limits.validate(); !valid) co_return unexpected(valid.error().message());
        auto outbound = transport::OutboundMultiplexer::create(limits, context.executor);
        if (!outbound) co_return unexpected(outbound.error().message());
        // create() returns two halves: the multiplexer moves into the writer task, and this sender
        // stays behind as the loop's way to reach it.
        commands_ = std::move(outbound->second);
        // One slot is enough, as writer_task reports once, when it ends. Its try_send therefore
        // does not meet a full channel.
        auto [status_tx, status_rx] = async::make_channel<Status>(1);
        status_ = std::move(status_rx);
        writer_ =
            async::spawn(socket_->executor().value_or(context.executor),
                         writer_task(std::move(outbound->first), socket_, crypto_, std::move(status_tx)));

        // A download's folder stream goes to its sink piece by piece, never into memory or a spool file.
        auto streamed = [](const protocol::Message& message) {
            return message.is<protocol::DownloadResult>();
        };
        // The spool budget is made here, per connection, so connections running side by side do
        // not draw on a common one.
        auto inbound = transport::InboundMultiplexer::create(
            limits, std::make_shared<transport::SpoolBudget>(limits), streamed);
        if (!inbound) co_return unexpected(inbound.error().message());
        // Filled before the loop is spawned, which is why the loop's handlers dereference it
        // without a check.
        inbound_.emplace(std::move(*inbound));

        auto [responses_tx, responses_rx] =
            async::make_channel<transport::ReceivedMessage>(kResponseQueueCapacity);
        // The processor's task handle is not kept: the destructor ends it by dropping this sender
        // and not by an abort, so queued responses are not cut off.
        responses_ = std::move(responses_tx);
        (void)spawn_response_processor(context_, std::move(responses_rx));
        ws::client_log()->info("Persistent {} request connection to {} ready", route_label(route_),
                               context.url);
        co_return Status{};
    }

    // Static, with all it needs passed by value: the task holds no reference to the connection
    // object, which may be destroyed while the aborted writer is still unwinding.
    static awaitable<void> writer_task(transport::OutboundMultiplexer multiplexer,
                                       std::shared_ptr<ws::WebSocket> socket,
                                       std::shared_ptr<ws::SharedCrypto> crypto,
                                       async::Sender<Status> status) {
        auto result = co_await transport::run_request_writer(std::move(multiplexer), std::move(socket),
                                                             std::move(crypto));
        (void)status.try_send(std::move(result));
    }

    // ---- the loop: writer status, in-bound frames, new requests, the tick, in that order --------------

    static awaitable<Ending> run_loop(std::shared_ptr<RequestConnection> self) {
        // `self` lives in this coroutine's frame and keeps the object alive while loop(), which
        // has only a bare `this`, is suspended.
        co_return co_await self->loop();
    }

    // First come the checks that do not wait, and the select is reached only when none of them
    // found work. A branch that did something starts a new turn, so the sources of higher priority
    // are looked at again before the next one of lower priority.
    awaitable<Ending> loop() {
        const auto tick = context_->timings.request.tick;
        auto next_tick = Clock::now();  // the first tick is immediate
        int burst = 0;
        bool flowing = false;  // the last turn handled a frame of bulk data
        async::DeadlineWatch flow(co_await boost::asio::this_coro::executor);
        for (;;) {
            if (auto report = status_.try_receive()) co_return writer_report(std::move(*report));
            // Keeps a busy server from starving the rest: after 64 ready frames in a row this
            // block is skipped once, so that credits, the queue and the tick get their look, and
            // then the count starts anew.
            if (burst < kReadyFrameBurst) {
                if (auto ready = socket_->incoming().try_receive()) {
                    ++burst;
                    // Taken before the call below, which moves the frame away.
                    flowing = bulk(*ready);
                    if (auto ended = co_await handle_incoming(std::move(*ready))) co_return std::move(*ended);
                    continue;
                }
            }
            burst = 0;
            // Has to come before any of the waits below. A server that has used up its window
            // sends nothing until it gets credit, so waiting with collected credit in hand could
            // leave both sides idle.
            if (auto ended = co_await flush_credits()) co_return std::move(*ended);
            if (auto request = queue_->try_receive()) {
                if (auto ended = co_await send_request(std::move(*request))) co_return std::move(*ended);
                continue;
            } else if (request.error() == async::TryReceiveError::Closed) {
                co_return normal_end();
            }
            if (Clock::now() >= next_tick) {
                // Counted from now and not from the old due time, so missed ticks do not pile up.
                // With a tick of 1 s and a turn that comes 3 s late, on_tick runs once, not three
                // times.
                next_tick = Clock::now() + tick;
                if (auto ended = co_await on_tick()) co_return std::move(*ended);
                continue;
            }
            // Held window updates wake the loop when they fall due.
            auto wake_at = next_tick;
            // The earlier of the two wins: with the tick 800 ms away and credit due in 20 ms, the
            // loop wakes after 20 ms.
            if (auto due = inbound_ ? inbound_->credit_due() : std::nullopt)
                wake_at = std::min(wake_at, *due);
            // The flag is cleared as it is read, so a flow wait that times out is followed by the
            // full select, unless another bulk frame was taken in between.
            if (std::exchange(flowing, false)) {
                auto next = co_await flow.receive_until(socket_->incoming(),
                                                        std::min(wake_at, Clock::now() + kFlowWait));
                // Three layers: no outer value means that the deadline passed, no inner value that
                // the socket's channel closed, and the read result itself may still be an error,
                // which handle_incoming sorts out.
                if (!next) continue;  // the deadline passed
                if (!*next) co_return lost("Request connection closed by server");
                flowing = bulk(**next);
                if (auto ended = co_await handle_incoming(std::move(**next))) co_return std::move(*ended);
                continue;
            }
            // The order of the arguments is both the priority when several are ready and the
            // numbering of the cases below, so the two must be changed together.
            auto won = co_await async::select_biased(status_.receive(), socket_->incoming().receive(),
                                                     queue_->receive(), async::sleep_until(wake_at));
            switch (won.index()) {
                case 0: {
                    auto report = std::get<0>(std::move(won));
                    // writer_task sends its report before its sender goes away. A channel closed
                    // without a report thus means that the writer was stopped before it could
                    // finish.
                    if (!report) co_return lost("Request writer status channel closed");
                    co_return writer_report(std::move(*report));
                }
                case 1: {
                    auto item = std::get<1>(std::move(won));
                    if (!item) co_return lost("Request connection closed by server");
                    flowing = bulk(*item);
                    if (auto ended = co_await handle_incoming(std::move(*item))) co_return std::move(*ended);
                    break;
                }
                case 2: {
                    auto request = std::get<2>(std::move(won));
                    if (!request) co_return normal_end();
                    if (auto ended = co_await send_request(std::move(*request))) co_return std::move(*ended);
                    break;
                }
                default:
                    break;  // the tick is looked at on the next turn
            }
        }
    }

    // Even a writer that ended without an error is a loss here: the loop is still running, and its
    // commands can no longer be sent.
    static Ending writer_report(Status report) {
        if (report) return lost("Request writer stopped");
        return lost(fmt::format("Request writer failed: {}", report.error()));
    }

    // ---- in-bound ------------------------------------------------------------------------------------

    awaitable<std::optional<Ending>> handle_incoming(ws::WsRead item) {
        // An empty result keeps the loop going, an Ending stops it. Read errors, Close and Text
        // frames and frames that cannot be decoded end the whole connection, whereas trouble with
        // a single request is settled in handle_event and leaves the others running.
        if (!item) {
            if (item.error().kind == ws::WsReadError::Kind::PeerGone)
                co_return lost("Request connection closed by server");
            co_return lost(item.error().message);
        }
        ws::WsFrame& frame = *item;
        switch (frame.kind) {
            // Ignored here, and not counted as activity: a server that only pings does not keep a
            // silent request from its idle timeout.
            case ws::FrameKind::Ping:
            case ws::FrameKind::Pong:
                co_return std::nullopt;
            case ws::FrameKind::Close:
                co_return lost(fmt::format("Request connection closed: {}",
                                           frame.data.empty()
                                               ? std::string("no reason given")
                                               : std::string(frame.data.begin(), frame.data.end())));
            case ws::FrameKind::Text:
                co_return lost(fmt::format("Unexpected request WebSocket frame: {}({} bytes)",
                                           ws::frame_kind_name(frame.kind), frame.data.size()));
            case ws::FrameKind::Binary:
                break;
        }
        auto decoded = transport::decode_request_message(frame.data, *crypto_);
        if (!decoded) co_return lost(decoded.error());
        // Decoding succeeded but gave no request frame, so there is nothing to pass on.
        if (!*decoded) co_return std::nullopt;
        transport::RequestFrame& request_frame = **decoded;
        // A window update is about what this side may send, so it goes to the writer and not into
        // the in-bound multiplexer.
        if (request_frame.kind == transport::FrameKind::WindowUpdate) {
            const auto credit = transport::window_update_credit(request_frame);
            if (!credit) co_return lost("invalid window update");
            co_return co_await command(
                transport::WindowUpdate(request_frame.request_id, request_frame.message_sequence, *credit));
        }
        // One frame can yield several events. They are handled in order, and the first Ending
        // drops the rest.
        auto events = co_await inbound_->accept_async(std::move(request_frame));
        if (!events) co_return lost(events.error().message());
        for (auto& event : *events)
            if (auto ended = co_await handle_event(std::move(event))) co_return ended;
        co_return std::nullopt;
    }

    // The window updates of the loop's turn, one per message.
    awaitable<std::optional<Ending>> flush_credits() {
        // Joins two sources: credit that the multiplexer held back and that is now due, and the
        // updates that handle_event collected during the turn.
        if (inbound_) {
            for (const auto& update : inbound_->take_due_credit(Clock::now()))
                credits_.add(update);
        }
        if (credits_.empty()) co_return std::nullopt;
        for (auto& update : credits_.take())
            if (auto ended = co_await command(transport::SendFrame(std::move(update)))) co_return ended;
        co_return std::nullopt;
    }

    // The loop's one way to the writer. A refused send means that the writer is gone, which is why
    // callers hand a returned Ending straight on.
    awaitable<std::optional<Ending>> command(transport::OutboundCommand next) {
        auto sent = co_await commands_.send(std::move(next));
        if (!sent) co_return lost("Request writer stopped");
        co_return std::nullopt;
    }

    // Finds the request and restarts its idle clock. Null means it is no longer pending, as when a
    // late frame arrives after a local cancel. The pointer is good until the entry is erased;
    // inserting other requests does not move it.
    PendingRequest* touch(RequestId id) {
        auto it = pending_.find(id);
        if (it == pending_.end()) return nullptr;
        it->second.last_activity = Clock::now();
        return &it->second;
    }

    // The request will bring no answer: forget it and tell the application.
    awaitable<void> fail_request(RequestId id, std::string error) {
        // Taking the entry out before the co_await ensures that the request is reported once at
        // most. The in-bound state is discarded even when no entry is found, but then there is
        // nothing left to report.
        auto node = pending_.extract(id);
        inbound_->discard_request(id);
        if (node.empty()) co_return;
        co_await report_request_failure(std::move(error), *context_, std::move(node.mapped().identity));
    }

    awaitable<std::optional<Ending>> handle_event(transport::InboundEvent event) {
        if (auto* opened = std::get_if<transport::RequestOpened>(&event)) {
            touch(opened->request_id);
            co_return std::nullopt;
        }
        if (auto* progress = std::get_if<transport::BodyProgress>(&event)) {
            touch(progress->request_id);
            co_return std::nullopt;
        }
        if (auto* started = std::get_if<transport::StreamedMessageStarted>(&event)) {
            touch(started->request_id);
            co_return std::nullopt;
        }
        if (auto* chunk = std::get_if<transport::StreamedBodyChunk>(&event))
            co_return co_await on_chunk(*chunk);
        if (auto* received = std::get_if<transport::MessageReceived>(&event))
            co_return co_await on_message(std::move(received->message));
        if (auto* closed = std::get_if<transport::RequestClosed>(&event)) {
            // The regular end of a request: the entry goes without a report, and later events for
            // this id get null from touch().
            pending_.erase(closed->request_id);
            co_return std::nullopt;
        }
        if (auto* cancelled = std::get_if<transport::RequestCancelled>(&event)) {
            const RequestId id = cancelled->request_id;
            std::string error = fmt::format("request cancelled by server: {}", cancelled->reason);
            co_await fail_request(id, std::move(error));
            // fail_request clears the pending entry and the in-bound state only. This command
            // tells the out-bound side, which would otherwise still hold the request.
            co_return co_await command(transport::CancelRequest(id, "request cancelled by peer"));
        }
        if (auto* failed = std::get_if<transport::RequestFailed>(&event)) {
            const RequestId id = failed->request_id;
            std::string error = failed->error;
            co_await fail_request(id, std::move(error));
            co_return co_await command(transport::CancelRequest(id, "request failed by peer"));
        }
        if (auto* rejected = std::get_if<transport::RequestRejected>(&event)) {
            const RequestId id = rejected->request_id;
            std::string text = rejected->error.message();
            ws::client_log()->warn("Response to request {} refused: {}", id.to_string(), text);
            std::string error = text;
            co_await fail_request(id, std::move(error));
            // Here this side refused the response, so the server is sent the reason as a failure
            // and not a plain cancel. The text is needed twice, hence the copy above.
            co_return co_await command(transport::FailRequest(id, std::move(text)));
        }
        if (auto* send = std::get_if<transport::FrameToSend>(&event)) {
            credits_.add(send->frame);  // goes out at the end of the loop's turn
            co_return std::nullopt;
        }
        // Takes the same way to the writer as a window update frame read in handle_incoming.
        if (auto* credit = std::get_if<transport::CreditGranted>(&event))
            co_return co_await command(
                transport::WindowUpdate(credit->request_id, credit->message_sequence, credit->credit));
        co_return std::nullopt;
    }

    awaitable<std::optional<Ending>> on_chunk(const transport::StreamedBodyChunk& chunk) {
        PendingRequest* pending = touch(chunk.request_id);
        // Chunks for a request already forgotten, or for one without a sink, are dropped, and the
        // connection goes on.
        if (!pending || !pending->sink) co_return std::nullopt;
        // True from the sink means go on. It is called on the loop itself, so a slow sink holds up
        // every other request on this connection.
        if ((*pending->sink)(stream_event::Chunk{chunk.bytes})) co_return std::nullopt;
        // The sink stopped its own download: cancelled towards the server, not reported.
        const RequestId id = chunk.request_id;
        // Logged before the erase, because `pending` points into the entry that the erase
        // destroys. The id was copied for the same reason.
        ws::client_log()->warn("stream sink stopped the request; cancelling kind={} request={}",
                               pending->identity.kind, id.to_string());
        pending_.erase(id);
        inbound_->discard_request(id);
        co_return co_await command(transport::CancelRequest(id, "client cancelled folder download"));
    }

    awaitable<std::optional<Ending>> on_message(transport::ReceivedMessage message) {
        PendingRequest* pending = touch(message.request_id);
        // A streaming request has its response delivered twice: first a copy through the sink,
        // followed by End, and then the message itself through the response processor like any
        // other.
        if (pending && pending->sink) {
            ws::client_log()->info("stream response completed: {} kind={} request={}",
                                   message.message.msg_name(), pending->identity.kind,
                                   message.request_id.to_string());
            // Moving the sink out leaves null in the entry, so a later chunk for this request is
            // dropped and cannot reach the sink after End.
            auto sink = std::move(pending->sink);
            (*sink)(stream_event::Response{message.message});
            (*sink)(stream_event::End{});
        }
        // Waits while 64 responses are queued. The loop reads no frames meanwhile, so a slow
        // processor slows down the connection and memory does not fill up.
        auto delivered = co_await responses_.send(std::move(message));
        if (!delivered) co_return lost("Response processor stopped");
        co_return std::nullopt;
    }

    // ---- out-bound -----------------------------------------------------------------------------------

    awaitable<std::optional<Ending>> send_request(OutgoingRequest request) {
        if (!context_->is_active()) co_return normal_end();
        const RequestId id = RequestId::random();
        // Taken before the encoding, which moves the message away when there is no body.
        auto identity = RequestIdentity::of(request.message);
        if (identity.kind == "UploadStart" || identity.kind == "DownloadStart")
            ws::client_log()->info("transfer request queued kind={} request={} route={} stream_sink={}",
                                   identity.kind, id.to_string(), route_label(route_),
                                   request.sink != nullptr);
        auto encoded = request.body.is_none()
                           ? transport::encode_message(std::move(request.message))
                           : transport::encode_message_with_body(request.message, std::move(request.body));
        // Reported here because the request is not in pending_ yet, and run() would not find it.
        // The failure also ends the connection, so run() reports the other pending requests after
        // it.
        if (!encoded) {
            std::string error = fmt::format("Failed to serialize message: {}", encoded.error().message());
            co_await report_request_failure(error, *context_, std::move(identity));
            co_return lost(std::move(error));
        }
        // Entered before the first command, so that a writer lost during the sends below still
        // leaves an entry to report, and an early answer finds its request.
        pending_.emplace(id, PendingRequest{Clock::now(), std::move(identity), std::move(request.sink)});
        // A request is opened, carries one message and is then finished for sending. The entry in
        // pending_ stays until the server's side is done.
        if (auto ended = co_await command(transport::StartRequest(id))) co_return ended;
        if (auto ended = co_await command(transport::StartMessage(id, 0, std::move(*encoded))))
            co_return ended;
        co_return co_await command(transport::FinishRequest(id));
    }

    // ---- the tick ------------------------------------------------------------------------------------

    std::chrono::milliseconds idle_limit(const std::string& kind) const {
        // The kind is compared by its text, and one not listed falls back to the general limit.
        // Renaming a message without changing it here would quietly take away its own limit.
        const auto& timings = context_->timings.request;
        if (kind == "BootSimulator" || kind == "ShutdownSimulator") return timings.simulator_idle;
        if (kind == "UploadStart" || kind == "DownloadStart") return timings.transfer_idle;
        return timings.idle;
    }

    // Forgets and reports the request first, then tells the writer. The same reason goes to the
    // application and to the out-bound side.
    awaitable<std::optional<Ending>> cancel_pending(RequestId id, const char* reason) {
        std::string error = reason;
        co_await fail_request(id, std::move(error));
        co_return co_await command(transport::CancelRequest(id, reason));
    }

    awaitable<std::optional<Ending>> on_tick() {
        // Lets the loop notice a closed client even when no new request arrives: it ends at the
        // next tick.
        if (!context_->is_active()) co_return normal_end();
        const auto now = Clock::now();
        // A draining connection ends at the first tick that finds nothing pending and nothing
        // queued. Otherwise it has until the drain limit: with a limit of 30 s, a request still
        // unanswered at the first tick after that is cancelled.
        if (const auto drain = control_->drain_started()) {
            if (pending_.empty() && queue_->size() == 0) co_return normal_end();
            if (now - *drain >= context_->timings.request.drain) {
                // The ids are collected first, because cancel_pending erases entries and suspends,
                // which must not happen while the map is being iterated.
                std::vector<RequestId> ids;
                for (const auto& [id, request] : pending_)
                    ids.push_back(id);
                for (const RequestId id : ids)
                    if (auto ended = co_await cancel_pending(id, "relay request connection drain timeout"))
                        co_return ended;
                // A normal end, since the pending requests have just been reported one by one and
                // run() must not do it again.
                co_return normal_end();
            }
        }
        // The comparison is inclusive, and the check runs once per tick. With a limit of 60 s and
        // a tick of 1 s, a silent request is cancelled roughly 60 to 61 s after its last activity.
        std::vector<RequestId> idle;
        for (const auto& [id, request] : pending_)
            if (now - request.last_activity >= idle_limit(request.identity.kind)) idle.push_back(id);
        for (const RequestId id : idle) {
            // at() finds the entry: the ids are distinct, and no other coroutine removes entries
            // while the loop waits in cancel_pending.
            ws::client_log()->warn("request idle timeout; cancelling kind={} request={}",
                                   pending_.at(id).identity.kind, id.to_string());
            if (auto ended = co_await cancel_pending(id, "request idle timeout")) co_return ended;
        }
        co_return std::nullopt;
    }

    std::shared_ptr<RequestContext> context_;
    RequestRoute route_;
    std::shared_ptr<RouteControl> control_;
    // Shared with the caller, so requests not yet taken by the loop do not vanish with this
    // connection while the caller keeps the queue.
    std::shared_ptr<async::Receiver<OutgoingRequest>> queue_;

    std::shared_ptr<ws::WebSocket> socket_;
    std::shared_ptr<ws::SharedCrypto> crypto_;
    transport::OutboundSender commands_;
    async::Receiver<Status> status_;
    async::TaskHandle<void> writer_;
    std::optional<transport::InboundMultiplexer> inbound_;
    // Filled by handle_event during a turn and emptied by flush_credits.
    transport::CreditBatch credits_;
    async::Sender<transport::ReceivedMessage> responses_;
    std::unordered_map<RequestId, PendingRequest> pending_;
};

}  // namespace

// Returns once the connection has ended: success for a normal end, the error text for a failed
// open or a loss. The object has to be owned by a shared_ptr, because run() calls
// shared_from_this, which throws otherwise.
awaitable<expected<void, std::string>> run_connected(
    std::shared_ptr<RequestContext> context, RequestRoute route, std::shared_ptr<RouteControl> control,
    std::shared_ptr<async::Receiver<OutgoingRequest>> queue) {
    auto connection = std::make_shared<RequestConnection>(std::move(context), std::move(route),
                                                          std::move(control), std::move(queue));
    co_return co_await connection->run();
}

}  // namespace quarn::client::connection

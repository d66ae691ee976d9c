#include "server/connection/request_connection.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/async/deadline_watch.hpp"
#include "common/async/runtime.hpp"
#include "common/async/select.hpp"
#include "common/async/spawn_on.hpp"
#include "common/async/task.hpp"
#include "common/async/timer.hpp"
#include "core/crypto/message_crypto.hpp"
#include "core/protocol/messages.hpp"
#include "server/connection/codec.hpp"
#include "server/connection/connection.hpp"
#include "server/connection/log.hpp"
#include "server/connection/request_upload.hpp"
#include "server/connection/websocket.hpp"
#include "server/features/files.hpp"
#include "server/features/files_transfer.hpp"
#include "transport/inbound.hpp"
#include "transport/message.hpp"
#include "transport/spool.hpp"
#include "transport/ws_link.hpp"

namespace quarn::server::connection {

namespace protocol = core::protocol;
namespace async = common::async;
using transport::InboundEvent;
using transport::OutboundCommand;
using transport::RequestId;

namespace {

auto log() {
    return connection_log();
}

// Frames taken without a select in a row while the socket has more ready; then the writer's status and
// the primary are looked at again.
constexpr int kReadyFrameBurst = 64;
// After a frame of bulk data (an upload's chunk) the loop waits for the next frame only, until a short
// deadline, instead of a select whose losing branches unwind on every frame. The writer and the primary
// are looked at before each such wait; held credit shortens the deadline, and a deadline that passes
// ends the flow.
constexpr std::size_t kBulkFrameBytes = 32768;
constexpr std::chrono::milliseconds kFlowWait{5};

bool bulk(const WsRead& item) {
    return item && item->data.size() >= kBulkFrameBytes;
}

// Finished request tasks are forgotten once this many are recorded.
constexpr std::size_t kRunningPruneThreshold = 64;

Async<void> writer_task(transport::OutboundMultiplexer multiplexer, std::shared_ptr<WebSocket> socket,
                        std::shared_ptr<SharedCrypto> crypto, async::Sender<Status> status) {
    auto result =
        co_await transport::run_request_writer(std::move(multiplexer), std::move(socket), std::move(crypto));
    (void)status.try_send(result ? Status{} : Status{unexpected(ConnectionError(std::move(result).error()))});
}

std::string close_details(const Bytes& reason) {
    if (reason.empty()) return "no reason given";
    return std::string(reason.begin(), reason.end());
}

class RequestConnection {
public:
    RequestConnection(Connection& parent, std::shared_ptr<WebSocket> socket,
                      std::shared_ptr<SharedCrypto> crypto, std::shared_ptr<features::WorkspaceFiles> files,
                      RequestConnectionOptions options)
        : parent_(parent),
          socket_(std::move(socket)),
          crypto_(std::move(crypto)),
          files_(std::move(files)),
          options_(std::move(options)),
          primary_alive_(parent.primary_alive()) {}

    ~RequestConnection() { shutdown(); }

    Async<Status> run() {
        auto started = co_await start();
        if (!started) co_return started;
        log()->info("Persistent request connection {} ready", parent_.peer_text());
        // The loop runs on the stream's strand, beside the socket's reader and the writer: no hop to
        // another thread per frame and per credit.
        Status ended;
        if (auto strand = socket_->executor()) {
            ended = co_await async::spawn_on(*strand, loop());
        } else {
            ended = co_await loop();
        }
        shutdown();
        co_return ended;
    }

private:
    Async<Status> start() {
        const auto& limits = options_.limits;
        if (auto valid = limits.validate(); !valid) co_return unexpected(valid.error().message());
        executor_ = co_await boost::asio::this_coro::executor;
        // Request tasks and body producers run on the runtime itself, not on this connection's strand.
        if (auto* runtime = async::Runtime::current()) executor_ = runtime->executor();

        auto outbound = transport::OutboundMultiplexer::create(limits, executor_);
        if (!outbound) co_return unexpected(outbound.error().message());
        commands_ = std::move(outbound->second);
        auto [status_tx, status_rx] = async::make_channel<Status>(1);
        status_ = std::move(status_rx);
        // The writer runs on the stream's strand: its sends need no hop to another thread.
        writer_ =
            async::spawn(socket_->executor().value_or(executor_),
                         writer_task(std::move(outbound->first), socket_, crypto_, std::move(status_tx)));

        auto budget = std::make_shared<transport::SpoolBudget>(limits);
        auto streamed = [](const protocol::Message& message) { return message.is<protocol::UploadStart>(); };
        auto inbound = transport::InboundMultiplexer::create(limits, std::move(budget), streamed);
        if (!inbound) co_return unexpected(inbound.error().message());
        inbound_.emplace(std::move(*inbound));

        auto execution = std::make_shared<RequestExecution>();
        execution->files = files_;
        execution->connection_permits = std::make_shared<async::Semaphore>(options_.connection_permits);
        execution->process_permits =
            options_.process_permits ? options_.process_permits : process_request_permits();
        execution->response_idle = options_.response_idle;
        execution->voice_response_idle = options_.voice_response_idle;
        execution_ = std::move(execution);
        co_return Status{};
    }

    // ---- the main loop -------------------------------------------------------------------------------

    Async<Status> writer_report(std::optional<Status> report) {
        if (!report) co_return unexpected(std::string("Request writer status channel closed"));
        if (*report) co_return unexpected(std::string("Request writer stopped"));
        co_return unexpected(fmt::format("Request writer failed: {}", report->error()));
    }

    Async<Status> loop() {
        int burst = 0;
        bool flowing = false;  // the last frame was bulk data
        async::DeadlineWatch flow(co_await boost::asio::this_coro::executor);
        for (;;) {
            std::optional<WsRead> item;
            auto ready = socket_->incoming().try_receive();
            if (ready && burst < kReadyFrameBurst) {
                ++burst;
                item = std::move(*ready);
            } else {
                if (auto flushed = co_await flush_credits(); !flushed) co_return flushed;
                if (ready || flowing) {
                    // Look at the writer and the primary between bursts; the frame waits its turn.
                    burst = 0;
                    if (auto report = status_.try_receive(); report)
                        co_return co_await writer_report(std::move(*report));
                    if (primary_alive_ && primary_alive_->has_changed()) {
                        if (!*primary_alive_->borrow_and_update())
                            co_return unexpected(std::string("Primary connection closed"));
                    }
                }
                if (ready) {
                    item = std::move(*ready);
                } else if (std::exchange(flowing, false)) {
                    auto until = std::chrono::steady_clock::now() + kFlowWait;
                    if (auto due = inbound_ ? inbound_->credit_due() : std::nullopt)
                        until = std::min(until, *due);
                    auto next = co_await flow.receive_until(socket_->incoming(), until);
                    if (!next) continue;  // the deadline passed
                    item = std::move(*next);
                } else if (auto due = inbound_ ? inbound_->credit_due() : std::nullopt) {
                    // Held window updates go once they fall due, if nothing comes first.
                    burst = 0;
                    auto won = co_await async::select(status_.receive(), socket_->incoming().receive(),
                                                      async::sleep_until(*due));
                    if (won.index() == 0) co_return co_await writer_report(std::move(std::get<0>(won)));
                    if (won.index() == 2) continue;
                    item = std::move(std::get<1>(won));
                } else if (primary_alive_) {
                    burst = 0;
                    auto won = co_await async::select(status_.receive(), primary_alive_->changed(),
                                                      socket_->incoming().receive());
                    if (won.index() == 0) co_return co_await writer_report(std::move(std::get<0>(won)));
                    if (won.index() == 1) {
                        if (std::get<1>(won) && *primary_alive_->borrow()) continue;
                        co_return unexpected(std::string("Primary connection closed"));
                    }
                    item = std::move(std::get<2>(won));
                } else {
                    burst = 0;
                    auto won = co_await async::select(status_.receive(), socket_->incoming().receive());
                    if (won.index() == 0) co_return co_await writer_report(std::move(std::get<0>(won)));
                    item = std::move(std::get<1>(won));
                }
            }
            if (!item) co_return unexpected(std::string("Request peer closed the connection"));
            flowing = bulk(*item);
            if (!*item) {
                if (item->error().kind == WsReadError::Kind::PeerGone)
                    co_return unexpected(std::string("Request peer closed the connection"));
                co_return unexpected(item->error().message);
            }
            WsFrame& frame = **item;
            switch (frame.kind) {
                case FrameKind::Ping:
                case FrameKind::Pong:
                    continue;
                case FrameKind::Close:
                    co_return unexpected(fmt::format("Request peer closed: {}", close_details(frame.data)));
                case FrameKind::Text:
                    co_return unexpected(
                        fmt::format("Unexpected persistent request frame: {} frame of {} bytes",
                                    frame_kind_name(frame.kind), frame.data.size()));
                case FrameKind::Binary:
                    break;
            }
            if (auto handled = co_await handle_binary(std::move(frame.data)); !handled) co_return handled;
        }
    }

    // ---- one frame -----------------------------------------------------------------------------------

    Async<Status> handle_binary(Bytes data) {
        auto frame = transport::decode_request_message(data, *crypto_);
        if (!frame) co_return unexpected(frame.error());
        if (!*frame) co_return Status{};  // a fragment of a longer plaintext

        if ((*frame)->kind == transport::FrameKind::WindowUpdate) {
            const auto credit = transport::window_update_credit(**frame);
            if (!credit) co_return unexpected(std::string("invalid window update"));
            co_return co_await command(
                transport::WindowUpdate((*frame)->request_id, (*frame)->message_sequence, *credit));
        }

        auto events = co_await inbound_->accept_async(std::move(**frame));
        if (!events) co_return unexpected(events.error().message());
        for (auto& event : *events)
            if (auto handled = co_await handle_event(std::move(event)); !handled) co_return handled;
        co_return Status{};
    }

    // The window updates of the reader's turn, one per message.
    Async<Status> flush_credits() {
        if (inbound_) {
            for (const auto& update : inbound_->take_due_credit(std::chrono::steady_clock::now()))
                credits_.add(update);
        }
        if (credits_.empty()) co_return Status{};
        for (auto& update : credits_.take())
            if (auto sent = co_await command(transport::SendFrame(std::move(update))); !sent) co_return sent;
        co_return Status{};
    }

    Async<Status> command(OutboundCommand next) {
        auto sent = co_await commands_.send(std::move(next));
        if (!sent) co_return unexpected(std::string("Request writer stopped"));
        co_return Status{};
    }

    Async<Status> handle_event(InboundEvent event) {
        if (auto* opened = std::get_if<transport::RequestOpened>(&event)) {
            const RequestId id = opened->request_id;
            if (opened->is_response || pending_.contains(id) || is_running(id))
                co_return unexpected(fmt::format("Unexpected request start for {}", id.to_string()));
            pending_.emplace(id, std::vector<transport::ReceivedMessage>());
            co_return Status{};
        }
        if (auto* received = std::get_if<transport::MessageReceived>(&event)) {
            const RequestId id = received->message.request_id;
            if (received->message.streamed) co_return co_await finish_upload(id);
            auto it = pending_.find(id);
            if (it == pending_.end())
                co_return unexpected(fmt::format("Message for unknown request {}", id.to_string()));
            it->second.push_back(std::move(received->message));
            co_return Status{};
        }
        if (auto* started = std::get_if<transport::StreamedMessageStarted>(&event))
            co_return co_await start_upload(*started);
        if (auto* chunk = std::get_if<transport::StreamedBodyChunk>(&event)) {
            if (auto it = uploads_.find(chunk->request_id); it != uploads_.end())
                co_await it->second->push(std::move(chunk->bytes));
            co_return Status{};
        }
        if (auto* closed = std::get_if<transport::RequestClosed>(&event))
            co_return co_await complete_request(closed->request_id);
        if (auto* cancelled = std::get_if<transport::RequestCancelled>(&event))
            co_return co_await cancel_request(cancelled->request_id);
        if (auto* failed = std::get_if<transport::RequestFailed>(&event)) {
            log()->warn("Request peer reported error for {}: {}", failed->request_id.to_string(),
                        failed->error);
            co_await close_upload(failed->request_id);
            const bool had_task = drop_request(failed->request_id);
            // An answer that was under way would hold its credit and its slot forever.
            if (had_task)
                co_return co_await command(
                    transport::CancelRequest(failed->request_id, "request failed by peer"));
            co_return Status{};
        }
        if (auto* send = std::get_if<transport::FrameToSend>(&event)) {
            credits_.add(send->frame);  // goes out at the end of the reader's turn
            co_return Status{};
        }
        if (auto* credit = std::get_if<transport::CreditGranted>(&event))
            co_return co_await command(
                transport::WindowUpdate(credit->request_id, credit->message_sequence, credit->credit));
        if (auto* rejected = std::get_if<transport::RequestRejected>(&event)) {
            const RequestId id = rejected->request_id;
            const std::string text = rejected->error.message();
            log()->warn("Request {} from {} refused: {}", id.to_string(), parent_.peer_text(), text);
            co_await close_upload(id);
            drop_request(id);
            co_return co_await command(transport::FailRequest(id, text));
        }
        co_return Status{};  // body progress
    }

    // ---- requests ------------------------------------------------------------------------------------

    bool is_running(RequestId id) const {
        auto it = running_.find(id);
        return it != running_.end() && !it->second.is_finished();
    }

    // Forgets everything about a request and stops its task; true when a task was running.
    bool drop_request(RequestId id) {
        pending_.erase(id);
        streaming_.erase(id);
        if (uploads_.erase(id) > 0) log()->info("upload cancelled mid-stream request={}", id.to_string());
        auto it = running_.find(id);
        if (it == running_.end()) return false;
        const bool was_running = !it->second.is_finished();
        it->second.abort();
        running_.erase(it);
        return was_running;
    }

    Async<Status> complete_request(RequestId id) {
        if (streaming_.erase(id) > 0) {
            pending_.erase(id);  // answered when its body ended
            co_return Status{};
        }
        auto it = pending_.find(id);
        if (it == pending_.end()) co_return unexpected(fmt::format("Unknown request {}", id.to_string()));
        auto messages = std::move(it->second);
        pending_.erase(it);
        if (messages.size() != 1) {
            co_await queue_correlated_error(
                id, fmt::format("Expected one request Message, got {}", messages.size()), commands_, 0,
                RoomWait::Never);
            co_return Status{};
        }
        if (!messages.front().message.is_request_message()) {
            co_await queue_correlated_error(
                id, fmt::format("{} is not a Request message", messages.front().message.msg_name()),
                commands_, 0, RoomWait::Never);
            co_return Status{};
        }
        auto [replies, replies_rx] = async::make_unbounded_channel<protocol::Message>();
        auto child = parent_.make_request_child(std::move(replies));
        if (running_.size() >= kRunningPruneThreshold)
            std::erase_if(running_, [](const auto& entry) { return entry.second.is_finished(); });
        running_[id] =
            async::spawn(executor_, run_request_task(std::move(child), std::move(replies_rx),
                                                     std::move(messages.front()), commands_, execution_));
        co_return Status{};
    }

    Async<Status> cancel_request(RequestId id) {
        co_await close_upload(id);
        drop_request(id);
        co_return co_await command(transport::CancelRequest(id, "request cancelled by peer"));
    }

    // ---- streamed uploads ----------------------------------------------------------------------------

    Async<Status> start_upload(const transport::StreamedMessageStarted& started) {
        const RequestId id = started.request_id;
        const auto& upload = started.message.get<protocol::UploadStart>();
        log()->info("upload request received (streaming) request={} task_id={} session={} dst_dir={}",
                    id.to_string(), upload.task_id, upload.session_id.to_string(), upload.dst_dir);
        streaming_.insert(id);
        auto access = co_await parent_.ensure_session_access(upload.session_id);
        if (!access) co_return unexpected(access.error());
        expected<std::filesystem::path, std::string> destination =
            unexpected(std::string("UploadStart is not available on this server"));
        if (files_)
            destination = co_await features::upload_destination(*files_, upload.session_id, upload.dst_dir);
        if (destination)
            log()->info("upload: streaming started request={} destination={}", id.to_string(),
                        destination->string());
        else
            log()->warn("upload: cannot start streaming request={} error={}", id.to_string(),
                        destination.error());
        uploads_[id] = std::make_unique<UploadWriteBehind>(
            std::make_unique<FolderUploadSink>(upload.task_id, upload.session_id, std::move(destination)),
            executor_);
        co_return Status{};
    }

    // An upload given up writes what it was given before the connection goes on.
    Async<void> close_upload(RequestId id) {
        if (auto it = uploads_.find(id); it != uploads_.end()) co_await it->second->close();
    }

    Async<Status> finish_upload(RequestId id) {
        auto node = uploads_.extract(id);
        if (node.empty()) co_return Status{};
        const auto finished = co_await node.mapped()->finish();
        const FolderUploadSink& sink = *finished;
        log()->info("upload: streaming finished request={} files={} bytes={} error={}", id.to_string(),
                    sink.files(), sink.bytes(), sink.error().value_or("none"));
        if (auto ok = co_await command(transport::StartRequest(id, true)); !ok) co_return ok;
        protocol::Message result = sink.result();
        auto sent =
            co_await send_correlated_response_message(std::move(result), id, 0, commands_, RoomWait::Never);
        if (!sent) co_return unexpected(std::string("Request writer stopped"));
        co_return co_await command(transport::FinishRequest(id));
    }

    // ---- the end -------------------------------------------------------------------------------------

    void shutdown() {
        writer_.abort();
        for (auto& [id, task] : running_)
            task.abort();
        running_.clear();
        if (!uploads_.empty())
            log()->warn("Request connection closed with {} streaming upload(s) in flight", uploads_.size());
        uploads_.clear();
        streaming_.clear();
        pending_.clear();
    }

    Connection& parent_;
    std::shared_ptr<WebSocket> socket_;
    std::shared_ptr<SharedCrypto> crypto_;
    std::shared_ptr<features::WorkspaceFiles> files_;
    RequestConnectionOptions options_;
    std::optional<async::WatchReceiver<bool>> primary_alive_;

    boost::asio::any_io_executor executor_;
    transport::OutboundSender commands_;
    async::Receiver<Status> status_;
    async::TaskHandle<void> writer_;
    std::optional<transport::InboundMultiplexer> inbound_;
    transport::CreditBatch credits_;
    std::shared_ptr<const RequestExecution> execution_;

    std::unordered_map<RequestId, std::vector<transport::ReceivedMessage>> pending_;
    std::unordered_map<RequestId, async::TaskHandle<void>> running_;
    std::unordered_map<RequestId, std::unique_ptr<UploadWriteBehind>> uploads_;
    std::unordered_set<RequestId> streaming_;
};

}  // namespace

transport::TransportLimits request_transport_limits() {
    transport::TransportLimits limits;
    limits.spool_dir = transport::default_spool_dir();
    limits.max_metadata_bytes = 10485760;
    limits.memory_body_threshold = 8388608;
    limits.max_body_bytes = 2147483648ULL;
    limits.max_open_requests = 128;
    limits.max_open_messages = 64;
    limits.max_spill_concurrency = 8;
    limits.spool_quota_bytes = 4294967296ULL;
    limits.message_credit = 2;
    limits.connection_credit = 128;
    return limits;
}

Async<Status> handle_persistent_request_connection(Connection& connection, std::shared_ptr<WebSocket> socket,
                                                   std::shared_ptr<SharedCrypto> crypto,
                                                   std::shared_ptr<features::WorkspaceFiles> files,
                                                   RequestConnectionOptions options) {
    if (!crypto)
        co_return unexpected(std::string("Persistent request connections require message encryption"));
    RequestConnection state(connection, std::move(socket), std::move(crypto), std::move(files),
                            std::move(options));
    auto ended = co_await state.run();
    if (!ended)
        log()->info("Persistent request connection {} ended: {}", connection.peer_text(), ended.error());
    co_return ended;
}

RequestConnectionHandler make_request_connection_handler(std::shared_ptr<features::WorkspaceFiles> files,
                                                         RequestConnectionOptions options) {
    return [files = std::move(files), options = std::move(options)](
               Connection& connection, std::shared_ptr<WebSocket> socket,
               std::shared_ptr<SharedCrypto> crypto) -> Async<Status> {
        return handle_persistent_request_connection(connection, std::move(socket), std::move(crypto), files,
                                                    options);
    };
}

}  // namespace quarn::server::connection

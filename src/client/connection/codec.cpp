#include "client/connection/codec.hpp"

#include <fmt/format.h>

#include "common/async/select.hpp"
#include "common/async/timer.hpp"
#include "common/latency.hpp"
#include "common/ws/client_log.hpp"
#include "core/crypto/message_crypto.hpp"
#include "core/protocol/session_messages.hpp"
#include "core/protocol/stream_messages.hpp"

namespace quarn::client::connection {

namespace protocol = core::protocol;
namespace ws = common::ws;
using boost::asio::awaitable;
using Clock = std::chrono::steady_clock;

expected<std::vector<ws::WsFrame>, std::string> encode_websocket_messages(
    const protocol::Message& message, const std::shared_ptr<ws::SharedCrypto>& crypto) {
    auto frames = ws::encode_websocket_messages(message, crypto, true);
    if (!frames) return unexpected(std::move(frames.error().message));
    return std::move(*frames);
}

expected<std::optional<protocol::Message>, std::string> decode_encrypted_websocket_frame(
    std::span<const std::uint8_t> bytes, const std::shared_ptr<ws::SharedCrypto>& crypto,
    protocol::TransportBinaryFrameDecoder& decoder) {
    if (!core::crypto::is_encrypted_message_frame(bytes)) return std::optional<protocol::Message>();
    auto decoded = ws::decode_websocket_binary_frame(bytes, crypto, decoder);
    if (!decoded) return unexpected(std::move(decoded.error().message));
    return std::move(*decoded);
}

awaitable<void> FrameReader::send_client_event(StreamingMessage message) {
    // A closed channel means nobody listens any more: the event is dropped. The reader has nothing else
    // to do meanwhile, so the forwarder to the UI thread runs here rather than after a hop to a worker.
    ClientEvent event{std::move(message), options_.epoch};
    (void)co_await options_.events.send_and_hand_over(std::move(event));
}

awaitable<void> FrameReader::flush_pending_output_message() {
    if (!pending_) co_return;
    PendingOutput batch = std::move(*pending_);
    pending_.reset();
    const auto& key = batch.session_id.bytes();
    common::latency::note_first_output(key);
    common::latency::note_output_enqueued(key);
    if (common::latency::enabled()) {
        const double waited = std::chrono::duration<double, std::milli>(Clock::now() - batch.started).count();
        const auto since_input = common::latency::echo_ms_since_input(key);
        if (common::latency::sample("client:output-batch-flush", key, waited, 40.0, 3.0))
            ws::client_log()->trace(
                "[latency] output batch waited unusually long in reader task wait_ms={:.3f} "
                "since_input_ms={}",
                waited, since_input ? std::to_string(*since_input) : std::string("none"));
    }
    StreamingMessage event =
        streaming::Message{protocol::Output{batch.session_id, batch.start_offset, std::move(batch.data)}};
    co_await send_client_event(std::move(event));
}

awaitable<void> FrameReader::dispatch_stream_message(protocol::Message message) {
    if (options_.session_servers) {
        if (const auto* list = message.get_if<protocol::SessionList>()) {
            std::lock_guard lock(options_.session_servers->mutex);
            auto& servers = options_.session_servers->servers;
            servers.clear();
            for (const auto& session : list->sessions)
                if (session.server_id) servers.emplace(session.id, *session.server_id);
        }
    }
    auto* output = message.get_if<protocol::Output>();
    if (output != nullptr && common::latency::enabled())
        common::latency::app_trace_hop(output->session_id.bytes(), common::latency::AppHop::SocketRead);
    if (output == nullptr) {
        co_await flush_pending_output_message();
        StreamingMessage event = streaming::Message{std::move(message)};
        co_await send_client_event(std::move(event));
        co_return;
    }
    if (pending_ && pending_->session_id == output->session_id &&
        pending_->start_offset + pending_->data.size() == output->start_offset &&
        pending_->data.size() + output->data.size() <= kMaxOutputBatchBytes) {
        pending_->data.insert(pending_->data.end(), output->data.begin(), output->data.end());
        co_return;
    }
    co_await flush_pending_output_message();
    if (output->data.size() > kImmediateOutputBytes) {
        pending_ =
            PendingOutput{output->session_id, output->start_offset, std::move(output->data), Clock::now()};
        co_return;
    }
    common::latency::note_output_enqueued(output->session_id.bytes());
    StreamingMessage event = streaming::Message{std::move(message)};
    co_await send_client_event(std::move(event));
}

awaitable<void> FrameReader::refuse(std::string error) {
    co_await flush_pending_output_message();
    if (options_.reports_stream_errors) {
        StreamingMessage event = streaming::StreamError{std::move(error)};
        co_await send_client_event(std::move(event));
    } else {
        ws::client_log()->error("Dropped a frame on {}: {}", options_.log_label, error);
    }
}

awaitable<bool> FrameReader::handle_websocket_frame(ws::WsFrame frame) {
    const std::size_t n = frame.data.size();
    switch (frame.kind) {
        case ws::FrameKind::Close:
            co_await flush_pending_output_message();
            ws::client_log()->info("Server closed the WebSocket connection");
            if (options_.reports_stream_errors) {
                StreamingMessage event = streaming::Disconnected{};
                co_await send_client_event(std::move(event));
            }
            co_return true;
        case ws::FrameKind::Ping:
        case ws::FrameKind::Pong:
            co_return false;
        case ws::FrameKind::Text:
            if (options_.crypto) {
                std::string error = "Received unencrypted text frame after message encryption was negotiated";
                co_await refuse(std::move(error));
                co_return false;
            }
            break;
        case ws::FrameKind::Binary:
            break;
    }
    if (n > ws::kMaxFrameBytes) {
        std::string error = fmt::format("Message too large: {} bytes", n);
        co_await refuse(std::move(error));
        co_return false;
    }
    std::optional<protocol::Message> message;
    if (frame.kind == ws::FrameKind::Text) {
        auto parsed = protocol::Message::deserialize(frame.data);
        if (!parsed) {
            ws::client_log()->error("Failed to deserialize message: {}", parsed.error().message);
            co_return false;
        }
        message = std::move(*parsed);
    } else {
        auto decoded = ws::decode_websocket_binary_frame(frame.data, options_.crypto, decoder_);
        if (!decoded) {
            // A plain binary frame where encryption was negotiated is passed over.
            if (decoded.error().kind != ws::CodecError::Kind::UnencryptedAfterNegotiation)
                ws::client_log()->error("Failed to deserialize message: {}", decoded.error().message);
            co_return false;
        }
        if (!*decoded) co_return false;
        message = std::move(**decoded);
    }
    co_await dispatch_stream_message(std::move(*message));
    co_return false;
}

awaitable<ReaderEnd> run_frame_reader(ws::WebSocket& socket, FrameReader& reader,
                                      std::chrono::milliseconds batch_deadline) {
    for (;;) {
        std::optional<ws::WsRead> item;
        if (!reader.pending()) {
            item = co_await socket.incoming().receive();
        } else {
            const auto deadline = reader.pending()->started + batch_deadline;
            auto raced = co_await common::async::select_biased(socket.incoming().receive(),
                                                               common::async::sleep_until(deadline));
            if (raced.index() == 1) {
                co_await reader.flush_pending_output_message();
                continue;
            }
            item = std::move(std::get<0>(raced));
        }
        if (!item) {
            co_await reader.flush_pending_output_message();
            co_return ReaderEnd{ReaderEnd::Kind::StreamEnded, {}};
        }
        if (!*item) {
            co_await reader.flush_pending_output_message();
            const auto& error = item->error();
            if (error.kind == ws::WsReadError::Kind::PeerGone)
                co_return ReaderEnd{ReaderEnd::Kind::StreamEnded, error.message};
            if (error.kind == ws::WsReadError::Kind::TooLarge)
                co_return ReaderEnd{
                    ReaderEnd::Kind::ReadError,
                    fmt::format("Message too large: more than {} bytes", ws::kMaxFrameBytes + 1)};
            co_return ReaderEnd{ReaderEnd::Kind::ReadError, error.message};
        }
        if (co_await reader.handle_websocket_frame(std::move(**item)))
            co_return ReaderEnd{ReaderEnd::Kind::CloseFrame, {}};
    }
}

}  // namespace quarn::client::connection

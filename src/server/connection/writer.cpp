#include "server/connection/writer.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/this_coro.hpp>
#include <utility>

#include "common/async/async.hpp"
#include "common/async/interrupt.hpp"
#include "common/async/task.hpp"
#include "common/async/timer.hpp"
#include "common/latency.hpp"
#include "common/logging.hpp"
#include "core/protocol/messages.hpp"
#include "server/connection/codec.hpp"
#include "server/connection/log.hpp"
#include "server/connection/websocket.hpp"

namespace quarn::server::connection {

namespace protocol = core::protocol;
using common::async::Clock;

namespace {

auto log() {
    return connection_log();
}

WsFrame ping_frame() {
    return WsFrame{FrameKind::Ping, {}};
}

}  // namespace

std::size_t queued_weight(const protocol::Message& message) {
    constexpr std::size_t kOverhead = 256;
    switch (message.kind()) {
        case protocol::MessageKind::Output:
            return kOverhead + message.get<protocol::Output>().data.size();
        case protocol::MessageKind::HistorySnapshot:
            return kOverhead + message.get<protocol::HistorySnapshot>().data.size();
        case protocol::MessageKind::HistoryRawChunk:
            return kOverhead + message.get<protocol::HistoryRawChunk>().data.size();
        case protocol::MessageKind::FileContent:
            return kOverhead + message.get<protocol::FileContent>().data.size();
        case protocol::MessageKind::DebugOutput:
            return kOverhead + message.get<protocol::DebugOutput>().data.size();
        default:
            return kOverhead;
    }
}

std::optional<protocol::Message> gather_queued_output(protocol::Message message,
                                                      common::async::Receiver<protocol::Message>& queue,
                                                      std::vector<protocol::Message>& run) {
    const auto* output = std::as_const(message).get_if<protocol::Output>();
    run.push_back(std::move(message));
    if (!output) return std::nullopt;
    const core::SessionId session = output->session_id;
    std::uint64_t end = output->start_offset;
    std::size_t size = output->data.size();
    end = end + size < end ? UINT64_MAX : end + size;
    if (size >= kOutputMergeLimit) return std::nullopt;
    for (;;) {
        auto next = queue.try_receive();
        if (!next) return std::nullopt;
        const auto* more = std::as_const(*next).get_if<protocol::Output>();
        if (!more || more->session_id != session || more->start_offset != end ||
            size + more->data.size() > kOutputMergeLimit)
            return std::move(*next);
        size += more->data.size();
        end = end + more->data.size() < end ? UINT64_MAX : end + more->data.size();
        run.push_back(std::move(*next));
    }
}

namespace {

// Marks a ping as due every interval; the writer sends it when it next runs. It wakes once per interval,
// where a select against a timer would cost a timer and three coroutines for every message.
Async<void> tick_pings(std::shared_ptr<common::async::Interrupt> due, std::chrono::milliseconds interval) {
    for (;;) {
        co_await common::async::sleep_for(interval);
        due->trigger();
    }
}

}  // namespace

Async<void> run_writer(common::async::Receiver<protocol::Message> queue, std::shared_ptr<WebSocket> socket,
                       std::shared_ptr<SharedCrypto> crypto, bool allow_binary, std::string peer_text,
                       WriterOptions options) {
    auto ping_due = std::make_shared<common::async::Interrupt>();
    auto ticker = common::async::spawn(co_await boost::asio::this_coro::executor,
                                       tick_pings(ping_due, options.ping_interval));
    struct StopOnExit {
        common::async::TaskHandle<void>& task;
        ~StopOnExit() { task.abort(); }
    } stop_ticker{ticker};
    auto send_ping = [&]() -> Async<bool> {
        WsFrame ping = ping_frame();
        if (auto sent = co_await socket->send(std::move(ping)); !sent) {
            log()->warn("Failed to send heartbeat ping to {}", peer_text);
            co_return false;
        }
        co_return true;
    };

    // The first ping goes out at once.
    if (!co_await send_ping()) co_return;
    std::optional<protocol::Message> pending;
    for (;;) {
        std::optional<protocol::Message> message;
        if (pending) {
            message = std::move(pending);
            pending.reset();
        } else if (auto ready = queue.try_receive()) {
            // A message that is already queued needs no wait.
            message = std::move(*ready);
        } else if (ready.error() == common::async::TryReceiveError::Closed) {
            log()->debug("Writer task ended for {}", peer_text);
            co_return;
        } else {
            auto received = co_await queue.receive(*ping_due);
            if (!received) {
                ping_due->reset();
                if (!co_await send_ping()) co_return;
                continue;
            }
            if (!*received) {
                log()->debug("Writer task ended for {}", peer_text);
                co_return;
            }
            message = std::move(**received);
        }

        // What is queued already leaves with it, up to kWriteBatchBytes: one write and one wake-up for a
        // burst instead of one per message. Each message keeps its own frames, in order.
        std::vector<common::ws::WsFrame> batch;
        std::size_t batch_bytes = 0;
        std::vector<std::pair<core::SessionId, common::latency::TimePoint>> traced;
        std::vector<protocol::Message> run;
        for (;;) {
            run.clear();
            pending = gather_queued_output(std::move(*message), queue, run);
            message.reset();
            const auto started = common::latency::now_if_enabled();
            const auto* output = std::as_const(run.front()).get_if<protocol::Output>();
            // The Output of a session, traced while latency logging is on.
            std::optional<core::SessionId> output_session;
            if (started != common::latency::TimePoint{} && output) {
                output_session = output->session_id;
                common::latency::trace_hop(output_session->bytes(), common::latency::Hop::WriterPicked);
            }
            auto frames = output ? encode_websocket_output_run(run, crypto, allow_binary)
                                 : encode_websocket_messages(std::move(run.front()), crypto, allow_binary);
            if (!frames) {
                log()->error("Failed to encode message: {}", codec_error_text(frames.error()));
            } else {
                if (output_session) {
                    common::latency::trace_hop(output_session->bytes(), common::latency::Hop::Encoded);
                    traced.emplace_back(*output_session, started);
                }
                for (auto& frame : *frames) {
                    batch_bytes += frame.data.size();
                    batch.push_back(std::move(frame));
                }
            }
            if (batch_bytes >= kWriteBatchBytes) break;
            if (pending) {
                message = std::move(pending);
                pending.reset();
            } else if (auto ready = queue.try_receive()) {
                message = std::move(*ready);
            } else {
                break;
            }
        }
        if (!batch.empty()) {
            if (auto sent = co_await socket->send_all(std::move(batch)); !sent) {
                log()->warn("Failed to write to stream: {}", sent.error());
                co_return;
            }
        }
        for (const auto& [session, started] : traced) {
            const auto& key = session.bytes();
            common::latency::trace_written(key);
            if (common::latency::echo_ms_since_input(key)) {
                const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
                if (common::latency::sample("server:output-socket-write", key, ms, 10.0, 4.0))
                    log()->info("[latency] echo output encode+websocket write was slow");
            }
        }
        if (ping_due->reset() && !co_await send_ping()) co_return;
    }
}

}  // namespace quarn::server::connection

#include "transport/ws_link.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>

#include "common/async/task.hpp"
#include "common/async/timer.hpp"
#include "core/crypto/message_crypto.hpp"

namespace quarn::transport {

namespace ws = common::ws;

namespace {

// Frames handed to the socket per wake-up of the writer, at most.
constexpr std::size_t kBatchBytes = std::size_t{1} << 20;

// Ends a connection whose peer stopped granting credit (or stopped reading): logs why, wakes the
// writer so that it fails with CreditTimeout, and closes a socket whose send is stuck.
Async<void> watch_credit(std::shared_ptr<CreditClock> clock, std::shared_ptr<ws::WebSocket> socket) {
    using namespace std::chrono_literals;
    const auto period = std::clamp<std::chrono::milliseconds>(clock->timeout() / 4, 5ms, 1000ms);
    for (;;) {
        co_await common::async::sleep_for(period);
        if (!clock->expired(CreditClock::Clock::now())) continue;
        spdlog::warn("[transport] Request peer {} granted no credit for {} ms; closing the connection.",
                     socket->peer().to_string(), clock->timeout().count());
        if (clock->is_sending()) socket->abort();
        co_return;
    }
}

}  // namespace

boost::asio::awaitable<quarn::expected<void, std::string>> run_request_writer(
    OutboundMultiplexer multiplexer, std::shared_ptr<ws::WebSocket> socket,
    std::shared_ptr<ws::SharedCrypto> crypto) {
    using Status = quarn::expected<void, std::string>;
    auto clock = multiplexer.credit_clock();
    const auto executor = co_await boost::asio::this_coro::executor;
    struct StopWatch {
        common::async::TaskHandle<void> task;
        ~StopWatch() { task.abort(); }
    } watchdog{common::async::spawn(executor, watch_credit(clock, socket))};

    std::vector<std::uint8_t> plaintext;
    plaintext.reserve(kMaxFrameBytes + 1);
    std::vector<ws::WsFrame> batch;
    // Encodes and encrypts one frame into the batch; false with the error.
    auto add = [&](const RequestFrame& frame, std::string& error) {
        plaintext.clear();
        plaintext.push_back(kRequestTransportTag);
        if (auto encoded = frame.encode_into(plaintext); !encoded) {
            error = encoded.error().message();
            return false;
        }
        std::lock_guard lock(crypto->mutex);
        auto encrypted = crypto->crypto.encrypt_frame(plaintext);
        if (!encrypted) {
            error = encrypted.error().message;
            return false;
        }
        for (auto& piece : *encrypted)
            batch.push_back(ws::WsFrame::binary(std::move(piece)));
        return true;
    };
    for (;;) {
        auto next = co_await multiplexer.next_frame();
        if (!next) co_return quarn::unexpected(next.error().message());
        if (!*next) co_return Status{};
        // Everything else that may go now goes with it, up to a batch.
        batch.clear();
        std::string error;
        std::size_t bytes = (*next)->payload.size();
        if (!add(**next, error)) co_return quarn::unexpected(std::move(error));
        while (bytes < kBatchBytes) {
            auto more = multiplexer.try_next_frame();
            if (!more) co_return quarn::unexpected(more.error().message());
            if (!*more) break;
            bytes += (*more)->payload.size() + kFrameHeaderBytes;
            if (!add(**more, error)) co_return quarn::unexpected(std::move(error));
        }
        clock->sending(true);
        auto sent = co_await socket->send_all(std::move(batch));
        clock->sending(false);
        batch = std::vector<ws::WsFrame>();
        if (!sent) {
            if (clock->stalled())
                co_return quarn::unexpected(
                    TransportError::credit_timeout(static_cast<std::uint64_t>(clock->timeout().count()))
                        .message());
            co_return quarn::unexpected(sent.error());
        }
    }
}

quarn::expected<std::optional<RequestFrame>, std::string> decode_request_message(
    std::span<const std::uint8_t> data, ws::SharedCrypto& crypto) {
    if (!core::crypto::is_encrypted_message_frame(data))
        return quarn::unexpected(std::string("unencrypted frame on encrypted request connection"));
    std::optional<ws::Bytes> plaintext;
    {
        std::lock_guard lock(crypto.mutex);
        auto decrypted = crypto.crypto.decrypt_frame(data);
        if (!decrypted) return quarn::unexpected(decrypted.error().message);
        plaintext = std::move(*decrypted);
    }
    if (!plaintext) return std::optional<RequestFrame>();  // a fragment of a longer plaintext
    if (plaintext->empty()) return quarn::unexpected(std::string("empty encrypted request frame"));
    if ((*plaintext)[0] != kRequestTransportTag)
        return quarn::unexpected(
            fmt::format("unexpected encrypted request transport tag {}", (*plaintext)[0]));
    auto frame = RequestFrame::decode(std::span<const std::uint8_t>(*plaintext).subspan(1));
    {
        // The frame holds a copy; the buffer receives the next plaintext.
        std::lock_guard lock(crypto.mutex);
        crypto.crypto.recycle(std::move(*plaintext));
    }
    if (!frame) return quarn::unexpected(frame.error().message());
    return std::optional<RequestFrame>(std::move(*frame));
}

std::optional<std::uint32_t> window_update_credit(const RequestFrame& frame) {
    if (frame.payload.size() != 4) return std::nullopt;
    return static_cast<std::uint32_t>(frame.payload[0]) | static_cast<std::uint32_t>(frame.payload[1]) << 8 |
           static_cast<std::uint32_t>(frame.payload[2]) << 16 |
           static_cast<std::uint32_t>(frame.payload[3]) << 24;
}

void CreditBatch::add(const RequestFrame& update) {
    const std::uint32_t credit = window_update_credit(update).value_or(0);
    for (auto& p : pending_) {
        if (p.request_id == update.request_id && p.message_sequence == update.message_sequence) {
            p.credit += credit;
            return;
        }
    }
    pending_.push_back(Pending{update.request_id, update.message_sequence, credit});
}

std::vector<RequestFrame> CreditBatch::take() {
    std::vector<RequestFrame> frames;
    frames.reserve(pending_.size());
    for (const auto& p : pending_) {
        std::uint64_t left = p.credit;
        // A sum beyond 32 bits goes as several updates.
        do {
            const auto part = static_cast<std::uint32_t>(std::min<std::uint64_t>(left, UINT32_MAX));
            frames.push_back(RequestFrame::window_update(p.request_id, p.message_sequence, part));
            left -= part;
        } while (left > 0);
    }
    pending_.clear();
    return frames;
}

}  // namespace quarn::transport

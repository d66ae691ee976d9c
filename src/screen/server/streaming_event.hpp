#pragma once
// What the streaming core tells the control socket: streams starting and stopping, encoders, errors,
// per-frame statistics and viewers coming and going. The channel is bounded: when the control side
// falls behind, events past the bound are dropped and counted rather than queued without limit.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "screen/transport/server/session.hpp"

namespace quarn::screen::server {

using Endpoint = common::server::Endpoint;

struct EncoderStatsSample {
    std::optional<std::chrono::steady_clock::time_point> captured;
    std::uint64_t sequence = 0;
    std::uint64_t pickup_us = 0;
    std::uint64_t encode_us = 0;
    std::uint64_t access_units = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t keyframe = 0;
    std::uint8_t passthrough = 0;  // 0 from the capture pipeline, 1 from the passthrough pipeline
};

namespace streaming_event {
struct StreamStarted {
    std::uint16_t stream = 0;
    std::string source;
};
struct StreamStopped {
    std::uint16_t stream = 0;
};
struct EncoderReady {
    std::uint16_t stream = 0;
    std::string encoder;
};
struct PipelineError {
    std::string message;
};
struct EncoderStats {
    EncoderStatsSample sample;
};
struct NetworkReport {
    std::uint16_t stream = 0;
    std::chrono::nanoseconds network{};
    std::chrono::nanoseconds queue_wait{};
    std::chrono::nanoseconds end_to_end{};
    std::uint64_t retransmissions = 0;
};
struct FrameDropReport {
    std::uint16_t stream = 0;
    std::uint32_t frame = 0;
    std::uint64_t retransmissions = 0;
};
struct CaptureStats {
    std::uint64_t access_units = 0;
};
struct ClientConnected {
    Endpoint peer;
    std::string label;
};
struct ClientDisconnected {
    Endpoint peer;
};
}  // namespace streaming_event

// The index is the event's fixed tag.
using StreamingEvent = std::variant<streaming_event::StreamStarted, streaming_event::StreamStopped,
                                    streaming_event::EncoderReady, streaming_event::PipelineError,
                                    streaming_event::EncoderStats, streaming_event::NetworkReport,
                                    streaming_event::FrameDropReport, streaming_event::CaptureStats,
                                    streaming_event::ClientConnected, streaming_event::ClientDisconnected>;

struct EventTimeout {};
struct EventsClosed {};
using NextEvent = std::variant<StreamingEvent, EventTimeout, EventsClosed>;

class StreamingEventChannel {
public:
    static constexpr std::size_t kBound = 8192;

    // False when the event was dropped: the channel is closed or full.
    bool send(StreamingEvent event);
    // The next event before `limit` passes; a closed channel gives its queued events first.
    NextEvent receive(std::chrono::milliseconds limit);
    void close();
    std::uint64_t dropped() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<StreamingEvent> queue_;
    std::uint64_t dropped_ = 0;
    bool closed_ = false;
};

}  // namespace quarn::screen::server

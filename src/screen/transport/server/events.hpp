#pragma once
// The transport's events for the streaming core and the channel that carries them. The channel is
// bounded where a viewer can fill it: queued input (payloads and their slots) shares a byte budget, and
// input over it is dropped and counted; session and stream events always pass.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "screen/common/records.hpp"
#include "screen/transport/server/session.hpp"

namespace quarn::screen::common::server {

namespace event {

struct ClientHello {
    std::string grant_label;
    std::optional<std::string> primary_source;
    Endpoint peer;
    std::uint8_t os = 0;
    std::uint8_t ext_version = 0;
};
struct ClientDisconnected {
    Endpoint peer;
};
struct Management {
    Endpoint peer;
    MgmtRequest request;
};
struct FrameDropped {
    std::uint16_t stream = 0;
    std::uint32_t frame = 0;
    std::uint64_t retransmissions = 0;
};
struct FrameDelivered {
    std::uint16_t stream = 0;
    std::chrono::nanoseconds network{}, queue_wait{}, end_to_end{};
    std::uint64_t retransmissions = 0;
    std::uint32_t trunks = 0;
    std::uint32_t frame = 0;
};
struct Input {
    Endpoint peer;
    std::uint16_t stream = 0;
    std::vector<std::uint8_t> payload;
};
struct Subscribe {
    Endpoint peer;
    std::uint16_t stream = 0;
    std::string spec;
};
struct Unsubscribe {
    Endpoint peer;
    std::uint16_t stream = 0;
};
struct StreamUnwatched {
    std::uint16_t stream = 0;
};
struct ClientClipboard {
    Endpoint peer;
    std::uint16_t stream = 0;
    std::string text;
};

// A saved session's packet numbers come near what the file reserved: write it again.
struct LeaseLow {};

}  // namespace event

using ServerEvent =
    std::variant<event::ClientHello, event::ClientDisconnected, event::Management, event::FrameDropped,
                 event::FrameDelivered, event::Input, event::Subscribe, event::Unsubscribe,
                 event::StreamUnwatched, event::ClientClipboard, event::LeaseLow>;

class EventChannel {
public:
    static constexpr std::size_t kInputBudget = 1048576;

    explicit EventChannel(std::size_t input_budget = kInputBudget) : input_budget_(input_budget) {}

    // False when the event was not queued: the receiver is gone, or it is input over the budget.
    bool send(ServerEvent event);
    // The next event, waiting at most `limit`.
    std::optional<ServerEvent> receive(std::chrono::milliseconds limit);
    // The receiver is gone: later events are dropped.
    void close();

    std::size_t queued_input_bytes() const;
    std::uint64_t dropped_input() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<ServerEvent> queue_;
    std::size_t input_budget_;
    std::size_t input_bytes_ = 0;
    std::uint64_t dropped_input_ = 0;
    std::uint64_t dropped_since_log_ = 0;
    std::chrono::steady_clock::time_point last_drop_log_{};
    bool closed_ = false;
};

}  // namespace quarn::screen::common::server

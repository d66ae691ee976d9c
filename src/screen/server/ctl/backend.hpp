#pragma once
// The only door from the control socket into the streaming core. The last three operations have no
// answer by default: the control dispatch then answers for itself.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "screen/server/source.hpp"
#include "screen/server/streaming_event.hpp"
#include "screen_ctl/records.hpp"

namespace quarn::screen::server::ctl {

struct WarmupAck {
    bool ready = false;
    std::string message;  // why it failed
};

class CtlBackend {
public:
    virtual ~CtlBackend() = default;

    // The port viewers use.
    virtual std::uint16_t udp_port() = 0;
    // Every established media session.
    virtual std::vector<Endpoint> clients() = 0;
    // The established sessions subscribed to `stream`, sorted.
    virtual std::vector<Endpoint> stream_clients(std::uint16_t stream) = 0;
    // (stream id, spec) of every running stream, by stream id.
    virtual std::vector<std::pair<std::uint16_t, std::string>> active_streams() = 0;
    virtual std::vector<SourceEntry> source_catalog() = 0;
    virtual WarmupAck warmup_input(std::chrono::milliseconds timeout) = 0;
    virtual NextEvent next_event(std::chrono::milliseconds timeout) = 0;

    virtual std::optional<screen_ctl::result::Encoders> encoders() { return std::nullopt; }
    virtual std::optional<screen_ctl::InputStatusInfo> input_status() { return std::nullopt; }
    virtual std::optional<screen_ctl::ResponsePayload> set_stream_config(
        const screen_ctl::cmd::SetStreamConfig&) {
        return std::nullopt;
    }
};

}  // namespace quarn::screen::server::ctl

#pragma once
// Screen stream payload types: the UDP endpoint of a stream, the source catalogue and stream events.
// Three of them are tagged unions whose tag and fields sit in the enclosing object (flattened).

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/json/rules.hpp"

namespace quarn::core {

// The codec and pixel format a stream reports when the message leaves them out.
std::string default_screen_codec();   // "h264"
std::string default_screen_format();  // "nv12"

struct StreamEndpointDirect {
    std::string host;  // empty: the host of the server connection the message arrived on
    std::uint16_t port = 0;
    bool operator==(const StreamEndpointDirect&) const = default;
};
QUARN_DESCRIBE_AS(StreamEndpointDirect, "Direct", (host, port))

struct StreamEndpointRelay {
    std::string host;
    std::uint16_t port = 0;
    std::string pairing;
    bool operator==(const StreamEndpointRelay&) const = default;
};
QUARN_DESCRIBE_AS(StreamEndpointRelay, "Relay", (host, port, pairing))

// Where the client sends a stream's datagrams; tagged by "endpoint".
struct StreamEndpoint : std::variant<StreamEndpointDirect, StreamEndpointRelay> {
    using Direct = StreamEndpointDirect;
    using Relay = StreamEndpointRelay;
    using variant::variant;
};
QUARN_JSON_UNION(StreamEndpoint, "StreamEndpoint", json::Tagging::Internal, "endpoint", "direct", "relay")

enum class ScreenSourceKind { Screen, Window, IosSimulator, AndroidDevice };
QUARN_DESCRIBE_ENUM(ScreenSourceKind, Screen, Window, IosSimulator, AndroidDevice)
QUARN_JSON_ENUM_NAMES(ScreenSourceKind, "screen", "window", "ios_simulator", "android_device")

struct ScreenSourceAvailable {
    bool operator==(const ScreenSourceAvailable&) const = default;
};
QUARN_DESCRIBE_AS(ScreenSourceAvailable, "Available", ())
struct ScreenSourceBusy {
    bool operator==(const ScreenSourceBusy&) const = default;
};
QUARN_DESCRIBE_AS(ScreenSourceBusy, "Busy", ())
struct ScreenSourceStreaming {
    bool operator==(const ScreenSourceStreaming&) const = default;
};
QUARN_DESCRIBE_AS(ScreenSourceStreaming, "Streaming", ())
struct ScreenSourceUnavailable {
    std::string reason;
    bool operator==(const ScreenSourceUnavailable&) const = default;
};
QUARN_DESCRIBE_AS(ScreenSourceUnavailable, "Unavailable", (reason))

// Whether a source can be streamed now; tagged by "status".
struct ScreenSourceStatus
    : std::variant<ScreenSourceAvailable, ScreenSourceBusy, ScreenSourceStreaming, ScreenSourceUnavailable> {
    using Available = ScreenSourceAvailable;
    using Busy = ScreenSourceBusy;
    using Streaming = ScreenSourceStreaming;
    using Unavailable = ScreenSourceUnavailable;
    using variant::variant;
};
QUARN_JSON_UNION(ScreenSourceStatus, "ScreenSourceStatus", json::Tagging::Internal, "status", "available",
                 "busy", "streaming", "unavailable")

// One entry of the screen server's source catalogue. Always an object.
struct ScreenSourceInfo {
    std::string spec;
    ScreenSourceKind kind = ScreenSourceKind::Screen;
    std::string title;
    ScreenSourceStatus status;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    bool primary = false;
    bool operator==(const ScreenSourceInfo&) const = default;
};
QUARN_DESCRIBE(ScreenSourceInfo, (spec, kind, title, status, width, height, primary))
QUARN_JSON_RECORD(ScreenSourceInfo, json::plain, json::flatten("status"), json::defaulted("primary"))

struct ScreenStreamDied {
    std::string message;
    bool operator==(const ScreenStreamDied&) const = default;
};
QUARN_DESCRIBE_AS(ScreenStreamDied, "StreamDied", (message))

struct ScreenSourceGone {
    std::string reason;
    bool operator==(const ScreenSourceGone&) const = default;
};
QUARN_DESCRIBE_AS(ScreenSourceGone, "SourceUnavailable", (reason))

// What ended a running stream; tagged by "event".
struct ScreenStreamEvent : std::variant<ScreenStreamDied, ScreenSourceGone> {
    using StreamDied = ScreenStreamDied;
    using SourceUnavailable = ScreenSourceGone;
    using variant::variant;
};
QUARN_JSON_UNION(ScreenStreamEvent, "ScreenStreamEvent", json::Tagging::Internal, "event", "stream_died",
                 "source_unavailable")

}  // namespace quarn::core

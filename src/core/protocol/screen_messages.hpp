#pragma once
// Screen stream and device messages. Payload types of Message; each names its MessageKind.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json/rules.hpp"
#include "core/json/value.hpp"
#include "core/protocol/message_kind.hpp"
#include "core/records/records.hpp"

namespace quarn::core::protocol {

// client -> server: ask for the capturable sources of a server. Answered by ScreenSourcesResult.
struct ListScreenSources {
    static constexpr MessageKind kind = MessageKind::ListScreenSources;
    std::optional<std::string> server_id;
    bool operator==(const ListScreenSources&) const = default;
};
QUARN_DESCRIBE(ListScreenSources, (server_id))

// server -> client: the source catalogue, or why it could not be had.
struct ScreenSourcesResult {
    static constexpr MessageKind kind = MessageKind::ScreenSourcesResult;
    std::vector<ScreenSourceInfo> sources;
    std::optional<std::string> error;
    std::optional<std::string> server_id;
    bool operator==(const ScreenSourcesResult&) const = default;
};
QUARN_DESCRIBE(ScreenSourcesResult, (sources, error, server_id))
QUARN_JSON_RECORD(ScreenSourcesResult, json::plain, json::defaulted("sources"))

// client -> server: ask for a stream of one source. Answered by ScreenStreamReady. The viewer's X display
// and host name let the screen server tell whether the viewer's own window is on the display it
// streams, where input from the viewer would come back to it.
struct StartScreenStream {
    static constexpr MessageKind kind = MessageKind::StartScreenStream;
    std::string source;
    std::optional<std::string> server_id;
    std::optional<std::string> viewer_display;
    std::optional<std::string> viewer_host;
    bool operator==(const StartScreenStream&) const = default;
};
QUARN_DESCRIBE(StartScreenStream, (source, server_id, viewer_display, viewer_host))

// server -> client: where the stream is reached, with its token, codec and pixel format, or why it could not
// be set up.
struct ScreenStreamReady {
    static constexpr MessageKind kind = MessageKind::ScreenStreamReady;
    std::string source;
    std::optional<std::string> server_id;
    StreamEndpoint endpoint;
    std::string token;
    std::string codec = default_screen_codec();
    std::string format = default_screen_format();
    std::optional<std::string> error;
    bool operator==(const ScreenStreamReady&) const = default;
};
QUARN_DESCRIBE(ScreenStreamReady, (source, server_id, endpoint, token, codec, format, error))
QUARN_JSON_RECORD(ScreenStreamReady, json::newtype, json::flatten("endpoint"),
                  json::defaulted("token").secret(), json::defaulted("codec"), json::defaulted("format"))

// client -> server: end a stream and withdraw its token. Answered by ScreenStreamStopped.
struct StopScreenStream {
    static constexpr MessageKind kind = MessageKind::StopScreenStream;
    std::string source;
    std::optional<std::string> server_id;
    bool operator==(const StopScreenStream&) const = default;
};
QUARN_DESCRIBE(StopScreenStream, (source, server_id))

// server -> client: the stop is done, or why it failed.
struct ScreenStreamStopped {
    static constexpr MessageKind kind = MessageKind::ScreenStreamStopped;
    std::string source;
    std::optional<std::string> server_id;
    std::optional<std::string> error;
    bool operator==(const ScreenStreamStopped&) const = default;
};
QUARN_DESCRIBE(ScreenStreamStopped, (source, server_id, error))

// server -> client: a running stream ended: it died, or its source became unavailable.
struct ScreenStreamNotify {
    static constexpr MessageKind kind = MessageKind::ScreenStreamNotify;
    std::string source;
    ScreenStreamEvent event;
    bool operator==(const ScreenStreamNotify&) const = default;
};
QUARN_DESCRIBE(ScreenStreamNotify, (source, event))
QUARN_JSON_RECORD(ScreenStreamNotify, json::newtype, json::flatten("event"))

// server -> client: statistics of the screen server, pushed to a client after it has started a stream.
struct ScreenStreamStats {
    static constexpr MessageKind kind = MessageKind::ScreenStreamStats;
    std::uint64_t frames = 0;
    std::uint64_t avg_pickup_us = 0;
    double avg_encode_ms = 0;
    std::uint64_t delivered = 0;
    std::uint64_t dropped = 0;
    double avg_net_ms = 0;
    bool operator==(const ScreenStreamStats&) const = default;
};
QUARN_DESCRIBE(ScreenStreamStats, (frames, avg_pickup_us, avg_encode_ms, delivered, dropped, avg_net_ms))

// client -> server: boot an iOS simulator. Answered by BootSimulatorResult.
struct BootSimulator {
    static constexpr MessageKind kind = MessageKind::BootSimulator;
    std::string spec;
    std::optional<std::string> server_id;
    bool operator==(const BootSimulator&) const = default;
};
QUARN_DESCRIBE(BootSimulator, (spec, server_id))

// server -> client: outcome of the boot.
struct BootSimulatorResult {
    static constexpr MessageKind kind = MessageKind::BootSimulatorResult;
    std::string spec;
    std::optional<std::string> server_id;
    std::optional<std::string> error;
    bool operator==(const BootSimulatorResult&) const = default;
};
QUARN_DESCRIBE(BootSimulatorResult, (spec, server_id, error))

// client -> server: shut an iOS simulator down. Answered by ShutdownSimulatorResult.
struct ShutdownSimulator {
    static constexpr MessageKind kind = MessageKind::ShutdownSimulator;
    std::string spec;
    std::optional<std::string> server_id;
    bool operator==(const ShutdownSimulator&) const = default;
};
QUARN_DESCRIBE(ShutdownSimulator, (spec, server_id))

// server -> client: outcome of the shutdown.
struct ShutdownSimulatorResult {
    static constexpr MessageKind kind = MessageKind::ShutdownSimulatorResult;
    std::string spec;
    std::optional<std::string> server_id;
    std::optional<std::string> error;
    bool operator==(const ShutdownSimulatorResult&) const = default;
};
QUARN_DESCRIBE(ShutdownSimulatorResult, (spec, server_id, error))

// client -> server: fetch the text on an iOS simulator's clipboard. Answered by CopySimulatorClipboardResult.
struct CopySimulatorClipboard {
    static constexpr MessageKind kind = MessageKind::CopySimulatorClipboard;
    std::string spec;
    bool operator==(const CopySimulatorClipboard&) const = default;
};
QUARN_DESCRIBE(CopySimulatorClipboard, (spec))

// server -> client: the clipboard text, or why it could not be read.
struct CopySimulatorClipboardResult {
    static constexpr MessageKind kind = MessageKind::CopySimulatorClipboardResult;
    std::string spec;
    std::string text;
    std::optional<std::string> error;
    bool operator==(const CopySimulatorClipboardResult&) const = default;
};
QUARN_DESCRIBE(CopySimulatorClipboardResult, (spec, text, error))
QUARN_JSON_RECORD(CopySimulatorClipboardResult, json::plain, json::defaulted("text"))

// client -> server: start an Android virtual device. Answered by BootAndroidEmulatorResult; later
// AndroidEmulatorBooted.
struct BootAndroidEmulator {
    static constexpr MessageKind kind = MessageKind::BootAndroidEmulator;
    std::string avd;
    bool operator==(const BootAndroidEmulator&) const = default;
};
QUARN_DESCRIBE(BootAndroidEmulator, (avd))

// server -> client: outcome of the start request.
struct BootAndroidEmulatorResult {
    static constexpr MessageKind kind = MessageKind::BootAndroidEmulatorResult;
    std::string avd;
    std::optional<std::string> error;
    bool operator==(const BootAndroidEmulatorResult&) const = default;
};
QUARN_DESCRIBE(BootAndroidEmulatorResult, (avd, error))

// server -> client: the started device is now listed as a streamable source.
struct AndroidEmulatorBooted {
    static constexpr MessageKind kind = MessageKind::AndroidEmulatorBooted;
    std::string avd;
    std::string serial;
    bool operator==(const AndroidEmulatorBooted&) const = default;
};
QUARN_DESCRIBE(AndroidEmulatorBooted, (avd, serial))

// server -> client: an emulator was shut down.
struct AndroidEmulatorShutdown {
    static constexpr MessageKind kind = MessageKind::AndroidEmulatorShutdown;
    std::string serial;
    bool operator==(const AndroidEmulatorShutdown&) const = default;
};
QUARN_DESCRIBE(AndroidEmulatorShutdown, (serial))

// client -> server: shut an Android emulator down. Answered by AndroidEmulatorShutdown (only on success),
// then ShutdownAndroidEmulatorResult.
struct ShutdownAndroidEmulator {
    static constexpr MessageKind kind = MessageKind::ShutdownAndroidEmulator;
    std::string serial;
    bool operator==(const ShutdownAndroidEmulator&) const = default;
};
QUARN_DESCRIBE(ShutdownAndroidEmulator, (serial))

// server -> client: outcome of the shutdown.
struct ShutdownAndroidEmulatorResult {
    static constexpr MessageKind kind = MessageKind::ShutdownAndroidEmulatorResult;
    std::string serial;
    std::optional<std::string> error;
    bool operator==(const ShutdownAndroidEmulatorResult&) const = default;
};
QUARN_DESCRIBE(ShutdownAndroidEmulatorResult, (serial, error))

// client -> server: rotate an Android device. Answered by RotateAndroidDeviceResult.
struct RotateAndroidDevice {
    static constexpr MessageKind kind = MessageKind::RotateAndroidDevice;
    std::string serial;
    bool operator==(const RotateAndroidDevice&) const = default;
};
QUARN_DESCRIBE(RotateAndroidDevice, (serial))

// server -> client: outcome of the rotation.
struct RotateAndroidDeviceResult {
    static constexpr MessageKind kind = MessageKind::RotateAndroidDeviceResult;
    std::string serial;
    std::optional<std::string> error;
    bool operator==(const RotateAndroidDeviceResult&) const = default;
};
QUARN_DESCRIBE(RotateAndroidDeviceResult, (serial, error))

}  // namespace quarn::core::protocol

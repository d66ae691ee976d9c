#pragma once
// The vocabulary of the screen-control socket: the screen server's greeting, the tool-path records,
// the commands (`Cmd`), the results (`ResponsePayload`) with their records, and the events (`Event`).
// quarn-server writes commands and reads results and events; quarn-screen-server does the reverse.
//
// JSON form, shared by every record here: a writer puts the tag ("cmd", "result", "event") first and
// then every field in declaration order, an absent optional as null; a reader finds the tag anywhere
// (also as the member's integer index), ignores unknown keys and refuses missing required fields,
// wrong types, out-of-range integers and repeated keys. Results that carry a whole record (`Status`,
// `Paths`, `InputStatusInfo`) and the statistics event put the record's fields beside the tag.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/expected.hpp"
#include "core/json/rules.hpp"
#include "core/records/screen.hpp"

namespace quarn::screen_ctl {

namespace json = core::json;

// An optional field that is always written (null when absent) and reads as absent when missing.
constexpr json::FieldRule nullable(std::string_view f) {
    return json::FieldRule{f, json::Write::Always, json::Read::Default};
}

// ---- Greeting and tool paths ----------------------------------------------------------------------

// The first frame of every control connection, sent by the screen server.
struct Hello {
    std::uint32_t protocol = 0;
    std::string version;
    std::uint32_t pid = 0;
    std::uint64_t session_id = 0;
    std::uint16_t udp_port = 0;
    std::vector<std::string> capabilities;
    bool operator==(const Hello&) const = default;
};
QUARN_DESCRIBE(Hello, (protocol, version, pid, session_id, udp_port, capabilities))

enum class PathOrigin { Auto, Env, Override };
QUARN_DESCRIBE_ENUM(PathOrigin, Auto, Env, Override)
QUARN_JSON_ENUM_NAMES(PathOrigin, "auto", "env", "override")

// One external tool the screen server has located. `value` must be UTF-8 to be written.
struct PathInfo {
    std::optional<std::string> value;
    PathOrigin origin = PathOrigin::Auto;
    bool valid = false;
    std::string detail;
    bool operator==(const PathInfo&) const = default;
};
QUARN_DESCRIBE(PathInfo, (value, origin, valid, detail))
QUARN_JSON_RECORD(PathInfo, json::plain, nullable("value"))

struct Paths {
    PathInfo sdk;
    PathInfo adb;
    PathInfo agent_dir;
    bool operator==(const Paths&) const = default;
};
QUARN_DESCRIBE(Paths, (sdk, adb, agent_dir))

// ---- Commands -------------------------------------------------------------------------------------

namespace cmd {

#define QUARN_SCREEN_CTL_UNIT(Name)                   \
    struct Name {                                     \
        bool operator==(const Name&) const = default; \
    };                                                \
    QUARN_DESCRIBE(Name, ())

QUARN_SCREEN_CTL_UNIT(GetStatus)

struct SetConfig {
    std::optional<std::string> sdk_path;
    std::optional<std::string> adb_path;
    std::optional<std::string> agent_dir;
    bool clear_sdk = false;
    bool clear_adb = false;
    bool clear_agent = false;
    bool operator==(const SetConfig&) const = default;
};
QUARN_DESCRIBE(SetConfig, (sdk_path, adb_path, agent_dir, clear_sdk, clear_adb, clear_agent))
QUARN_JSON_RECORD(SetConfig, json::plain, nullable("sdk_path"), nullable("adb_path"), nullable("agent_dir"),
                  json::defaulted("clear_sdk"), json::defaulted("clear_adb"), json::defaulted("clear_agent"))

QUARN_SCREEN_CTL_UNIT(GetPaths)
QUARN_SCREEN_CTL_UNIT(ListSources)

struct GrantToken {
    std::string token;  // 32 hexadecimal digits
    std::vector<std::string> sources;
    std::string client_label;
    std::uint64_t ttl_ms = 0;
    std::optional<std::string> client_addr;
    // The X display and host name of the viewer's own window, when it said.
    std::optional<std::string> viewer_display;
    std::optional<std::string> viewer_host;
    bool operator==(const GrantToken&) const = default;
};
QUARN_DESCRIBE(GrantToken, (token, sources, client_label, ttl_ms, client_addr, viewer_display, viewer_host))
QUARN_JSON_RECORD(GrantToken, json::plain, json::field("token").secret(), nullable("client_addr"))

struct RevokeToken {
    std::string token;
    bool operator==(const RevokeToken&) const = default;
};
QUARN_DESCRIBE(RevokeToken, (token))
QUARN_JSON_RECORD(RevokeToken, json::plain, json::field("token").secret())

struct RevokeTokens {
    std::string client_label;
    bool operator==(const RevokeTokens&) const = default;
};
QUARN_DESCRIBE(RevokeTokens, (client_label))

#define QUARN_SCREEN_CTL_ONE(Name, field_name)        \
    struct Name {                                     \
        std::string field_name;                       \
        bool operator==(const Name&) const = default; \
    };                                                \
    QUARN_DESCRIBE(Name, (field_name))

QUARN_SCREEN_CTL_ONE(BootSimulator, udid)
QUARN_SCREEN_CTL_ONE(ShutdownSimulator, udid)
QUARN_SCREEN_CTL_ONE(BootAndroidEmulator, avd)
QUARN_SCREEN_CTL_ONE(ShutdownAndroidEmulator, serial)
QUARN_SCREEN_CTL_ONE(RotateAndroidDevice, serial)
QUARN_SCREEN_CTL_ONE(GetClipboard, udid)
QUARN_SCREEN_CTL_UNIT(WarmupInput)
QUARN_SCREEN_CTL_UNIT(GetInputStatus)
QUARN_SCREEN_CTL_UNIT(ResetScreenConsent)
QUARN_SCREEN_CTL_UNIT(GrantScreenConsent)
QUARN_SCREEN_CTL_UNIT(ServiceStatus)
QUARN_SCREEN_CTL_UNIT(ServiceInstall)
QUARN_SCREEN_CTL_UNIT(ServiceRemove)
QUARN_SCREEN_CTL_UNIT(GetEncoders)

// A field without a value leaves that setting unchanged.
struct SetStreamConfig {
    std::optional<std::string> encoder;
    std::optional<std::uint32_t> fps;
    std::optional<std::string> max_resolution;
    std::optional<std::uint32_t> bitrate_kbps;
    std::optional<bool> virtual_display;
    bool operator==(const SetStreamConfig&) const = default;
};
QUARN_DESCRIBE(SetStreamConfig, (encoder, fps, max_resolution, bitrate_kbps, virtual_display))
QUARN_JSON_RECORD(SetStreamConfig, json::plain, nullable("encoder"), nullable("fps"),
                  nullable("max_resolution"), nullable("bitrate_kbps"), nullable("virtual_display"))

QUARN_SCREEN_CTL_UNIT(Shutdown)

}  // namespace cmd

// A request's command; tagged by "cmd". The order is the wire index.
struct Cmd : std::variant<cmd::GetStatus, cmd::SetConfig, cmd::GetPaths, cmd::ListSources, cmd::GrantToken,
                          cmd::RevokeToken, cmd::RevokeTokens, cmd::BootSimulator, cmd::ShutdownSimulator,
                          cmd::BootAndroidEmulator, cmd::ShutdownAndroidEmulator, cmd::RotateAndroidDevice,
                          cmd::GetClipboard, cmd::WarmupInput, cmd::GetInputStatus, cmd::ResetScreenConsent,
                          cmd::GrantScreenConsent, cmd::ServiceStatus, cmd::ServiceInstall,
                          cmd::ServiceRemove, cmd::GetEncoders, cmd::SetStreamConfig, cmd::Shutdown> {
    using variant::variant;
};
QUARN_JSON_UNION(Cmd, "Cmd", json::Tagging::Internal, "cmd", "get_status", "set_config", "get_paths",
                 "list_sources", "grant_token", "revoke_token", "revoke_tokens", "boot_simulator",
                 "shutdown_simulator", "boot_android_emulator", "shutdown_android_emulator",
                 "rotate_android_device", "get_clipboard", "warmup_input", "get_input_status",
                 "reset_screen_consent", "grant_screen_consent", "service_status", "service_install",
                 "service_remove", "get_encoders", "set_stream_config", "shutdown")

// The command's member name ("GrantToken"), as error texts quote it.
std::string_view member_name(const Cmd& command);

// ---- Results and their records --------------------------------------------------------------------

// The kinds and states of sources read and write as in the client protocol's catalogue.
using SourceKind = core::ScreenSourceKind;
using SourceStatus = core::ScreenSourceStatus;

// One source of the catalogue. Unlike the client protocol's entry, an unknown size is written as null.
struct SourceEntry {
    std::string spec;
    SourceKind kind = SourceKind::Screen;
    std::string title;
    SourceStatus status;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    bool primary = false;
    bool operator==(const SourceEntry&) const = default;
};
QUARN_DESCRIBE(SourceEntry, (spec, kind, title, status, width, height, primary))
QUARN_JSON_RECORD(SourceEntry, json::plain, json::flatten("status"), nullable("width"), nullable("height"),
                  json::defaulted("primary"))

struct ActiveStream {
    std::uint16_t stream_id = 0;
    std::string source;
    std::vector<std::string> clients;
    std::optional<std::string> encoder;
    bool operator==(const ActiveStream&) const = default;
};
QUARN_DESCRIBE(ActiveStream, (stream_id, source, clients, encoder))
QUARN_JSON_RECORD(ActiveStream, json::plain, nullable("encoder"))

struct Status {
    std::uint16_t udp_port = 0;
    std::vector<ActiveStream> active_streams;
    std::uint64_t uptime_ms = 0;
    Paths paths;
    bool operator==(const Status&) const = default;
};
QUARN_DESCRIBE(Status, (udp_port, active_streams, uptime_ms, paths))

struct EncoderBackendInfo {
    std::string id;
    std::string label;
    bool available = false;
    std::string reason;
    bool operator==(const EncoderBackendInfo&) const = default;
};
QUARN_DESCRIBE(EncoderBackendInfo, (id, label, available, reason))

struct InputStatusInfo {
    bool uinput_exists = false;
    bool uinput_accessible = false;
    std::string detail;
    std::optional<bool> accessibility_trusted;
    bool operator==(const InputStatusInfo&) const = default;
};
QUARN_DESCRIBE(InputStatusInfo, (uinput_exists, uinput_accessible, detail, accessibility_trusted))
QUARN_JSON_RECORD(InputStatusInfo, json::plain, nullable("accessibility_trusted"))

namespace result {

struct ConfigApplied {
    Paths paths;
    bool operator==(const ConfigApplied&) const = default;
};
QUARN_DESCRIBE(ConfigApplied, (paths))

struct Sources {
    std::vector<SourceEntry> entries;
    bool operator==(const Sources&) const = default;
};
QUARN_DESCRIBE(Sources, (entries))

struct GrantResult {
    bool granted = false;
    bool operator==(const GrantResult&) const = default;
};
QUARN_DESCRIBE(GrantResult, (granted))

struct WarmupInput {
    bool granted = false;
    std::string message;
    bool operator==(const WarmupInput&) const = default;
};
QUARN_DESCRIBE(WarmupInput, (granted, message))

struct Encoders {
    std::vector<EncoderBackendInfo> entries;
    std::string current;
    std::uint32_t fps = 0;
    std::optional<std::uint32_t> fps_override;
    std::optional<std::string> max_resolution;
    std::optional<std::uint32_t> bitrate_kbps;
    std::optional<bool> virtual_display;
    bool operator==(const Encoders&) const = default;
};
QUARN_DESCRIBE(Encoders, (entries, current, fps, fps_override, max_resolution, bitrate_kbps, virtual_display))
QUARN_JSON_RECORD(Encoders, json::plain, nullable("fps_override"), nullable("max_resolution"),
                  nullable("bitrate_kbps"), nullable("virtual_display"))

struct StreamConfig {
    std::string encoder;
    std::optional<std::uint32_t> fps;
    std::optional<std::string> max_resolution;
    std::optional<std::uint32_t> bitrate_kbps;
    std::optional<bool> virtual_display;
    bool operator==(const StreamConfig&) const = default;
};
QUARN_DESCRIBE(StreamConfig, (encoder, fps, max_resolution, bitrate_kbps, virtual_display))
QUARN_JSON_RECORD(StreamConfig, json::plain, nullable("fps"), nullable("max_resolution"),
                  nullable("bitrate_kbps"), nullable("virtual_display"))

struct Clipboard {
    std::string text;
    bool operator==(const Clipboard&) const = default;
};
QUARN_DESCRIBE(Clipboard, (text))

struct Service {
    bool installed = false;
    bool running = false;
    std::string message;
    bool operator==(const Service&) const = default;
};
QUARN_DESCRIBE(Service, (installed, running, message))

struct ScreenConsentReset {
    std::uint32_t cleared = 0;
    bool operator==(const ScreenConsentReset&) const = default;
};
QUARN_DESCRIBE(ScreenConsentReset, (cleared))

struct ScreenConsentGrant {
    bool granted = false;
    std::string message;
    bool operator==(const ScreenConsentGrant&) const = default;
};
QUARN_DESCRIBE(ScreenConsentGrant, (granted, message))

QUARN_SCREEN_CTL_UNIT(Ok)

struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
};
QUARN_DESCRIBE(Error, (message))

}  // namespace result

// A response's result; tagged by "result". `Status`, `Paths` and `InputStatusInfo` stand for the
// members that carry a whole record.
struct ResponsePayload
    : std::variant<Status, result::ConfigApplied, Paths, result::Sources, result::GrantResult,
                   result::WarmupInput, result::Encoders, result::StreamConfig, result::Clipboard,
                   result::Service, InputStatusInfo, result::ScreenConsentReset, result::ScreenConsentGrant,
                   result::Ok, result::Error> {
    using variant::variant;
};
QUARN_JSON_UNION(ResponsePayload, "ResponsePayload", json::Tagging::Internal, "result", "status",
                 "config_applied", "paths", "sources", "grant_result", "warmup_input", "encoders",
                 "stream_config", "clipboard", "service", "input_status", "screen_consent_reset",
                 "screen_consent_grant", "ok", "error")

// The debug rendering that error texts quote: "Ok", "GrantResult { granted: false }",
// "Status(Status { udp_port: 7000, ... })", optionals as None or Some(..).
std::string debug_text(const ResponsePayload& result);

// The answer to `command`: the result member that answers it, or a failure text: the message of an
// "error" result, else "unexpected <member> response: <debug rendering>".
quarn::expected<ResponsePayload, std::string> expect_answer(const Cmd& command, ResponsePayload result);

// ---- Events ---------------------------------------------------------------------------------------

namespace event {

struct StreamStarted {
    std::uint16_t stream_id = 0;
    std::string source;
    bool operator==(const StreamStarted&) const = default;
};
QUARN_DESCRIBE(StreamStarted, (stream_id, source))

struct StreamStopped {
    std::uint16_t stream_id = 0;
    bool operator==(const StreamStopped&) const = default;
};
QUARN_DESCRIBE(StreamStopped, (stream_id))

struct StreamError {
    std::string source;
    std::string message;
    bool operator==(const StreamError&) const = default;
};
QUARN_DESCRIBE(StreamError, (source, message))

struct ClientConnected {
    std::string addr;
    std::string client_label;
    bool operator==(const ClientConnected&) const = default;
};
QUARN_DESCRIBE(ClientConnected, (addr, client_label))

struct ClientDisconnected {
    std::string addr;
    bool operator==(const ClientDisconnected&) const = default;
};
QUARN_DESCRIBE(ClientDisconnected, (addr))

struct PathsChanged {
    Paths paths;
    bool operator==(const PathsChanged&) const = default;
};
QUARN_DESCRIBE(PathsChanged, (paths))

}  // namespace event

// Streaming statistics of one reporting window; its fields stand beside the event's tag.
struct Stats {
    std::uint64_t frames = 0;
    std::uint64_t access_units = 0;
    std::uint64_t avg_pickup_us = 0;
    double avg_encode_ms = 0;
    std::uint64_t delivered = 0;
    std::uint64_t dropped = 0;
    double avg_net_ms = 0;
    std::vector<std::string> clients;
    bool operator==(const Stats&) const = default;
};
QUARN_DESCRIBE(Stats,
               (frames, access_units, avg_pickup_us, avg_encode_ms, delivered, dropped, avg_net_ms, clients))
QUARN_JSON_RECORD(Stats, json::newtype)

// Something that happened in the screen server; tagged by "event".
struct Event : std::variant<event::StreamStarted, event::StreamStopped, event::StreamError,
                            event::ClientConnected, event::ClientDisconnected, event::PathsChanged, Stats> {
    using variant::variant;
};
QUARN_JSON_UNION(Event, "Event", json::Tagging::Internal, "event", "stream_started", "stream_stopped",
                 "stream_error", "client_connected", "client_disconnected", "paths_changed", "stats")

#undef QUARN_SCREEN_CTL_UNIT
#undef QUARN_SCREEN_CTL_ONE

}  // namespace quarn::screen_ctl

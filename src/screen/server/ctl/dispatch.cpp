#include "screen/server/ctl/dispatch.hpp"

#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <thread>

#include "common/spawn.hpp"
#include "common/unicode_trim.hpp"
#include "core/json/debug_quote.hpp"
#include "screen/server/android/tools.hpp"
#include "screen/server/encoder/tunables.hpp"
#include "screen/server/logging.hpp"
#include "screen/server/simulator/coredevice_hid.hpp"
#include "screen/server/simulator/simulator.hpp"
#include "screen_ctl/stream_settings.hpp"
#include "screen_ctl/token.hpp"

namespace quarn::screen::server::ctl {

namespace {

namespace sc = screen_ctl;
namespace cmd = screen_ctl::cmd;
namespace result = screen_ctl::result;
using namespace std::chrono_literals;
using encoder::EncoderBackend;
using encoder::MaxResolution;

using sc::kBitratesMbps;
using sc::kFrameRates;
constexpr auto kResolutions = sc::kMaxResolutions;
// Longer than any grant needs, short enough that now + ttl cannot overflow the clock.
constexpr std::uint64_t kMaxTtlMs = 100ull * 365 * 24 * 3600 * 1000;

sc::ResponsePayload error(std::string message) {
    return result::Error{std::move(message)};
}

std::string debug_quoted_text(std::string_view text) {
    std::string out;
    core::json::debug_quoted(out, text);
    return out;
}

template <class Range, class Show>
std::string list_text(const Range& items, Show show) {
    std::string out = "[";
    for (const auto& item : items) {
        if (out.size() > 1) out += ", ";
        out += show(item);
    }
    return out + "]";
}

// Trimmed of Unicode white space and lower-cased (ASCII).
std::string trim_lower(std::string_view text) {
    std::string out(::quarn::common::trim_unicode_whitespace(text));
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// ---- Commands -------------------------------------------------------------------------------------

sc::ResponsePayload get_status(CtlState& state) {
    sc::Status status;
    {
        std::lock_guard lock(state.encoder_names_mutex);
        for (const auto& [id, spec] : state.backend->active_streams()) {
            sc::ActiveStream stream{id, spec, {}, std::nullopt};
            for (const auto& peer : state.backend->stream_clients(id))
                stream.clients.push_back(common::server::to_string(peer));
            if (auto it = state.encoder_names.find(id); it != state.encoder_names.end())
                stream.encoder = it->second;
            status.active_streams.push_back(std::move(stream));
        }
    }
    status.udp_port = state.backend->udp_port();
    status.uptime_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      std::chrono::steady_clock::now() - state.started)
                                                      .count());
    status.paths = paths();
    return status;
}

sc::ResponsePayload set_config(CtlState& state, const cmd::SetConfig& c) {
    auto& tools = android::tools();
    if (c.sdk_path)
        if (auto r = tools.set_sdk_override(*c.sdk_path); !r) return error(r.error().message());
    if (c.adb_path)
        if (auto r = tools.set_adb_override(*c.adb_path); !r) return error(r.error().message());
    if (c.agent_dir)
        if (auto r = tools.set_agent_dir_override(*c.agent_dir); !r) return error(r.error().message());
    if (c.clear_sdk) (void)tools.set_sdk_override(std::nullopt);
    if (c.clear_adb) (void)tools.set_adb_override(std::nullopt);
    if (c.clear_agent) (void)tools.set_agent_dir_override(std::nullopt);
    auto current = paths();
    broadcast(state, sc::Frame(sc::Event(sc::event::PathsChanged{current})));
    return result::ConfigApplied{std::move(current)};
}

sc::SourceKind control_kind(SourceKind kind) {
    switch (kind) {
        case SourceKind::Display:
            return sc::SourceKind::Screen;
        case SourceKind::Window:
            return sc::SourceKind::Window;
        case SourceKind::Android:
            return sc::SourceKind::AndroidDevice;
        case SourceKind::Simulator:
            return sc::SourceKind::IosSimulator;
    }
    return sc::SourceKind::Screen;
}

sc::SourceStatus control_status(const SourceStatus& status) {
    switch (status.state) {
        case SourceStatus::State::Available:
            return sc::SourceStatus::Available{};
        case SourceStatus::State::Busy:
            return sc::SourceStatus::Busy{};
        case SourceStatus::State::Streaming:
            return sc::SourceStatus::Streaming{};
        case SourceStatus::State::Unavailable:
            return sc::SourceStatus::Unavailable{status.reason};
    }
    return sc::SourceStatus::Available{};
}

sc::ResponsePayload list_sources(CtlState& state) {
    result::Sources out;
    std::size_t desktop = 0, ios = 0, android_count = 0;
    for (const auto& row : state.backend->source_catalog()) {
        switch (row.kind) {
            case SourceKind::Display:
            case SourceKind::Window:
                ++desktop;
                break;
            case SourceKind::Simulator:
                ++ios;
                break;
            case SourceKind::Android:
                ++android_count;
                break;
        }
        out.entries.push_back(sc::SourceEntry{row.id, control_kind(row.kind), row.title,
                                              control_status(row.status), row.width, row.height,
                                              row.primary});
    }
    if (auto log = logging::log())
        log->debug("ListSources: {} entries (desktop={}, ios={}, android={})", out.entries.size(), desktop,
                   ios, android_count);
    return out;
}

std::optional<sc::StreamToken> parse_token(const std::string& text, sc::ResponsePayload& failure) {
    auto token = sc::token_from_hex(text);
    if (!token) failure = error("bad token (want 32 hex chars): " + debug_quoted_text(text));
    return token;
}

sc::ResponsePayload grant_token(CtlState& state, const cmd::GrantToken& c) {
    sc::ResponsePayload failure;
    auto token = parse_token(c.token, failure);
    if (!token) return failure;
    std::optional<common::token::IpAddress> address;
    if (c.client_addr) {
        address = common::token::IpAddress::parse(*c.client_addr);
        if (!address) {
            if (auto log = logging::log()) log->warn("ctl: rejecting unparseable client_addr in GrantToken");
            return error("bad client_addr: invalid IP address syntax");
        }
    }
    const auto ttl = std::chrono::milliseconds(static_cast<std::int64_t>(std::min(c.ttl_ms, kMaxTtlMs)));
    std::optional<common::token::ViewerScreen> viewer;
    if (c.viewer_display && c.viewer_host)
        viewer = common::token::ViewerScreen{*c.viewer_display, *c.viewer_host};
    const bool granted = state.authorizer->grant_inner(*token, c.sources, c.client_label, ttl, address,
                                                       common::token::Clock::now(), std::move(viewer));
    return result::GrantResult{granted};
}

sc::ResponsePayload revoke_token(CtlState& state, const cmd::RevokeToken& c) {
    sc::ResponsePayload failure;
    auto token = parse_token(c.token, failure);
    if (!token) return failure;
    state.authorizer->revoke(*token);
    return result::Ok{};
}

sc::ResponsePayload revoke_tokens(CtlState& state, const cmd::RevokeTokens& c) {
    const auto removed = state.authorizer->revoke_label(c.client_label);
    if (auto log = logging::log())
        log->info("ctl: tokens revoked by label label={} removed={}", c.client_label, removed);
    return result::Ok{};
}

sc::ResponsePayload shutdown_android_emulator(const cmd::ShutdownAndroidEmulator& c) {
    if (!c.serial.starts_with("emulator-"))
        return error(Error::capture("only emulators can be shut down from the host (serial '" + c.serial +
                                    "' is not an emulator)")
                         .message());
    auto r = android::tools().run_adb({"-s", c.serial, "emu", "kill"}, 10s);
    if (!r) return error(r.error().message());
    return result::Ok{};
}

sc::ResponsePayload boot_android_emulator(const cmd::BootAndroidEmulator& c) {
    // The name is a file name under the user's AVD folder: nothing that leaves it is started.
    if (c.avd.empty() || c.avd == "." || c.avd == ".." || c.avd.find('/') != std::string::npos ||
        c.avd.find('\0') != std::string::npos)
        return error(Error::capture("invalid emulator image name '" + c.avd + "'").message());
    auto emulator = android::tools().emulator_path();
    if (!emulator) return error(emulator.error().message());
    if (auto log = logging::log()) log->debug("launching android emulator avd={}", c.avd);
    // In its own session, so that it outlives the screen server and its process group.
    ::quarn::common::SpawnOptions options;
    options.streams = {::quarn::common::ChildStream::null(), ::quarn::common::ChildStream::null(),
                       ::quarn::common::ChildStream::null()};
    options.new_session = true;
    const std::string& program = *emulator;
    auto spawned = ::quarn::common::spawn_process(program, {program, "-avd", c.avd, "-no-window"}, options);
    if (!spawned)
        return error(Error::capture("failed to launch " + program + " -avd " + c.avd +
                                    " -no-window: " + spawned.error().message())
                         .message());
    const pid_t pid = *spawned;
    // The emulator runs on its own; a waiter reaps it when it ends.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return result::Ok{};
}

sc::ResponsePayload rotate_android_device(const cmd::RotateAndroidDevice& c) {
    auto& tools = android::tools();
    auto shell = [&](const std::string& line) { return tools.run_adb({"-s", c.serial, "shell", line}, 10s); };
    auto current_text = shell("settings get system user_rotation");
    if (!current_text) return error(current_text.error().message());
    const std::string trimmed(::quarn::common::trim_unicode_whitespace(*current_text));
    std::uint32_t current = 0;
    const auto [end, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), current);
    if (trimmed.empty() || ec != std::errc() || end != trimmed.data() + trimmed.size()) current = 0;
    const std::uint32_t next = (current + 1) % 4;
    if (auto log = logging::log()) log->debug("rotating android display from={} to={}", current, next);
    if (auto r = shell("settings put system accelerometer_rotation 0"); !r) return error(r.error().message());
    if (auto r = shell("settings put system user_rotation " + std::to_string(next)); !r)
        return error(r.error().message());
    return result::Ok{};
}

// Whether the X display has the XTEST extension, through which input is injected.
bool display_has_xtest() {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return false;
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    bool present = false;
    if (xcb_connection_has_error(connection) == 0) {
        const auto cookie = xcb_query_extension(connection, 5, "XTEST");
        if (auto* reply = xcb_query_extension_reply(connection, cookie, nullptr)) {
            present = reply->present != 0;
            std::free(reply);
        }
    }
    xcb_disconnect(connection);
    return present;
}

sc::ResponsePayload get_input_status(CtlState& state) {
    if (auto answer = state.backend->input_status()) return *answer;
    sc::InputStatusInfo info;
    struct stat st {};
    info.uinput_exists = ::stat("/dev/uinput", &st) == 0;
    info.uinput_accessible = info.uinput_exists && ::access("/dev/uinput", W_OK) == 0;
    const char* display = std::getenv("DISPLAY");
    info.detail = std::string("input is injected through XTest on display ") + (display ? display : "");
    info.accessibility_trusted = display_has_xtest();
    return info;
}

sc::ResponsePayload get_encoders(CtlState& state) {
    if (auto answer = state.backend->encoders()) return *answer;
    const auto tunables = encoder::stream_tunables();
    result::Encoders out;
    for (const auto backend : encoder::kEncoderBackends) {
        const bool available = backend == EncoderBackend::Auto;
        out.entries.push_back({std::string(encoder::backend_id(backend)),
                               std::string(encoder::backend_label(backend)), available,
                               available ? "" : "Windows-only encoder backend"});
    }
    out.current = std::string(encoder::backend_id(tunables.backend));
    out.fps = tunables.fps_override.value_or(state.base_fps);
    out.fps_override = tunables.fps_override;
    if (auto text = encoder::max_resolution_text(tunables.max_resolution))
        out.max_resolution = std::string(*text);
    out.bitrate_kbps = tunables.control_bitrate_kbps;
    out.virtual_display = encoder::virtual_display_override();
    return out;
}

sc::ResponsePayload set_stream_config(CtlState& state, const cmd::SetStreamConfig& c) {
    if (auto answer = state.backend->set_stream_config(c)) return *answer;
    std::optional<EncoderBackend> backend;
    if (c.encoder) {
        const auto name = trim_lower(*c.encoder);
        if (name == "auto") {
            backend = EncoderBackend::Auto;
        } else if (name == "vendor" || name == "nvenc") {
            backend = EncoderBackend::Vendor;
        } else if (name == "d3d12") {
            backend = EncoderBackend::D3d12;
        } else if (name == "mf") {
            backend = EncoderBackend::Mf;
        } else {
            return error("unknown encoder " + debug_quoted_text(*c.encoder) + " (want auto|vendor|d3d12|mf)");
        }
    }
    if (c.fps && std::find(kFrameRates.begin(), kFrameRates.end(), *c.fps) == kFrameRates.end())
        return error("unsupported fps " + std::to_string(*c.fps) + " (want one of " +
                     list_text(kFrameRates, [](auto v) { return std::to_string(v); }) + ")");
    if (c.bitrate_kbps && *c.bitrate_kbps != 0 &&
        std::none_of(kBitratesMbps.begin(), kBitratesMbps.end(),
                     [&](std::uint32_t m) { return *c.bitrate_kbps == m * 1000; }))
        return error("unsupported bitrate " + std::to_string(*c.bitrate_kbps) + " kbps (want 0 or one of " +
                     list_text(kBitratesMbps, [](auto v) { return std::to_string(v); }) + " \u00d7 1000)");
    std::optional<MaxResolution> resolution;
    if (c.max_resolution) {
        const auto name = trim_lower(*c.max_resolution);
        const auto it = std::find(kResolutions.begin(), kResolutions.end(), name);
        if (it == kResolutions.end())
            return error("unknown max resolution " + debug_quoted_text(*c.max_resolution) + " (want one of " +
                         list_text(kResolutions, [](auto v) { return debug_quoted_text(v); }) + ")");
        resolution = static_cast<MaxResolution>(it - kResolutions.begin());
    }

    if (backend) encoder::set_encoder_backend(*backend);
    if (c.fps) encoder::set_fps_override(*c.fps);
    if (resolution) encoder::set_max_resolution(*resolution);
    if (c.bitrate_kbps) encoder::set_control_bitrate(*c.bitrate_kbps);
    if (c.virtual_display) encoder::set_virtual_display_override(*c.virtual_display);

    const auto tunables = encoder::stream_tunables();
    const auto virtual_display = encoder::virtual_display_override();
    result::StreamConfig out;
    out.encoder = std::string(encoder::backend_id(tunables.backend));
    out.fps = tunables.fps_override;
    if (auto text = encoder::max_resolution_text(tunables.max_resolution))
        out.max_resolution = std::string(*text);
    out.bitrate_kbps = tunables.control_bitrate_kbps;
    out.virtual_display = virtual_display;
    if (auto log = logging::log())
        log->info(
            "ctl: stream tunables updated (encoder/fps/resolution/virtual-display: new streams; bitrate: "
            "also "
            "running) encoder={} fps={} max_resolution={} bitrate={} virtual_display={}",
            out.encoder, out.fps ? std::to_string(*out.fps) : "None", out.max_resolution.value_or("None"),
            out.bitrate_kbps ? std::to_string(*out.bitrate_kbps) : "None",
            out.virtual_display ? (*out.virtual_display ? "true" : "false") : "None");
    return out;
}

}  // namespace

sc::Paths paths() {
    auto& tools = android::tools();
    return sc::Paths{tools.sdk_path_info(), tools.adb_path_info(), tools.agent_dir_info()};
}

sc::ResponsePayload dispatch(CtlState& state, const sc::Cmd& command) {
    return std::visit(
        [&](const auto& c) -> sc::ResponsePayload {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, cmd::GetStatus>) {
                return get_status(state);
            } else if constexpr (std::is_same_v<T, cmd::SetConfig>) {
                return set_config(state, c);
            } else if constexpr (std::is_same_v<T, cmd::GetPaths>) {
                return paths();
            } else if constexpr (std::is_same_v<T, cmd::ListSources>) {
                return list_sources(state);
            } else if constexpr (std::is_same_v<T, cmd::GrantToken>) {
                return grant_token(state, c);
            } else if constexpr (std::is_same_v<T, cmd::RevokeToken>) {
                return revoke_token(state, c);
            } else if constexpr (std::is_same_v<T, cmd::RevokeTokens>) {
                return revoke_tokens(state, c);
            } else if constexpr (std::is_same_v<T, cmd::BootSimulator>) {
                if (auto r = simulator::simulators().boot(c.udid); !r) return error(r.error().message());
                // A booted simulator is a new device to the HID library.
                simulator::coredevice_hid::invalidate(c.udid);
                return result::Ok{};
            } else if constexpr (std::is_same_v<T, cmd::ShutdownSimulator>) {
                if (auto r = simulator::simulators().shutdown(c.udid); !r) return error(r.error().message());
                simulator::coredevice_hid::invalidate(c.udid);
                return result::Ok{};
            } else if constexpr (std::is_same_v<T, cmd::BootAndroidEmulator>) {
                return boot_android_emulator(c);
            } else if constexpr (std::is_same_v<T, cmd::ShutdownAndroidEmulator>) {
                return shutdown_android_emulator(c);
            } else if constexpr (std::is_same_v<T, cmd::RotateAndroidDevice>) {
                return rotate_android_device(c);
            } else if constexpr (std::is_same_v<T, cmd::GetClipboard>) {
                auto text = simulator::simulators().pasteboard(c.udid);
                if (!text) return error(text.error());
                return result::Clipboard{std::move(*text)};
            } else if constexpr (std::is_same_v<T, cmd::WarmupInput>) {
                auto ack = state.backend->warmup_input(120s);
                return result::WarmupInput{ack.ready, ack.message};
            } else if constexpr (std::is_same_v<T, cmd::GetInputStatus>) {
                return get_input_status(state);
            } else if constexpr (std::is_same_v<T, cmd::ResetScreenConsent> ||
                                 std::is_same_v<T, cmd::GrantScreenConsent>) {
                return error("screen-recording consent is not needed on X11");
            } else if constexpr (std::is_same_v<T, cmd::ServiceStatus> ||
                                 std::is_same_v<T, cmd::ServiceInstall> ||
                                 std::is_same_v<T, cmd::ServiceRemove>) {
                return error("service management is Windows-only");
            } else if constexpr (std::is_same_v<T, cmd::GetEncoders>) {
                return get_encoders(state);
            } else if constexpr (std::is_same_v<T, cmd::SetStreamConfig>) {
                return set_stream_config(state, c);
            } else {
                static_assert(std::is_same_v<T, cmd::Shutdown>);
                if (auto log = logging::log()) log->info("ctl: shutdown requested by the coordinator");
                state.shutdown_requested.store(true);
                return result::Ok{};
            }
        },
        static_cast<const sc::Cmd::variant&>(command));
}

}  // namespace quarn::screen::server::ctl

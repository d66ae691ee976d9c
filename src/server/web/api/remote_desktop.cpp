#include "server/web/api/remote_desktop.hpp"

#include <filesystem>

#include "common/async/async.hpp"
#include "core/json/debug_quote.hpp"
#include "core/json/writer.hpp"
#include "core/utf8.hpp"
#include "screen_ctl/stream_settings.hpp"
#include "server/config/types.hpp"
#include "server/runtime/services.hpp"
#include "server/screen/supervisor.hpp"
#include "server/web/api/common.hpp"
#include "server/web/api/json_body.hpp"

namespace quarn::server::web::api {

namespace json = ::quarn::core::json;
namespace sc = ::quarn::screen_ctl;
using config::ConfigError;
using config::RemoteDesktopConfig;
using config::TerminalServerConfig;

struct WebRemoteDesktopConfig {
    bool enabled = false;
    std::string platform;
    std::string arch;
    bool requires_permission = true;
    std::optional<bool> permission_granted;
};
QUARN_DESCRIBE(WebRemoteDesktopConfig, (enabled, platform, arch, requires_permission, permission_granted))
QUARN_JSON_RECORD(WebRemoteDesktopConfig, json::camel_keys, config::nullable_field("permission_granted"))

struct RequestPermissionResult {
    bool granted = false;
    std::string message;
};
QUARN_DESCRIBE(RequestPermissionResult, (granted, message))
QUARN_JSON_RECORD(RequestPermissionResult, json::camel_keys)

struct WebPathInfo {
    std::optional<std::string> value;
    std::string origin = "auto";
    bool valid = false;
    std::string detail;
};
QUARN_DESCRIBE(WebPathInfo, (value, origin, valid, detail))
QUARN_JSON_RECORD(WebPathInfo, json::camel_keys, config::nullable_field("value"))

struct WebConfiguredPaths {
    std::optional<std::string> android_sdk_path;
    std::optional<std::string> android_studio_path;
};
QUARN_DESCRIBE(WebConfiguredPaths, (android_sdk_path, android_studio_path))
QUARN_JSON_RECORD(WebConfiguredPaths, json::camel_keys, config::nullable_field("android_sdk_path"),
                  config::nullable_field("android_studio_path"))

struct WebScreenPaths {
    WebPathInfo sdk;
    WebPathInfo agent_dir;
    WebConfiguredPaths configured;
    std::optional<std::string> error;
    std::optional<std::string> push_error;
};
QUARN_DESCRIBE(WebScreenPaths, (sdk, agent_dir, configured, error, push_error))
QUARN_JSON_RECORD(WebScreenPaths, json::camel_keys, config::nullable_field("error"),
                  config::nullable_field("push_error"))

struct WebScreenService {
    bool installed = false;
    bool running = false;
    std::string message;
    std::optional<bool> vdd_installed;
};
QUARN_DESCRIBE(WebScreenService, (installed, running, message, vdd_installed))
QUARN_JSON_RECORD(WebScreenService, json::camel_keys, config::nullable_field("vdd_installed"))

struct WebScreenInput {
    bool uinput_exists = false;
    bool uinput_accessible = false;
    std::string detail;
    std::optional<std::string> error;
};
QUARN_DESCRIBE(WebScreenInput, (uinput_exists, uinput_accessible, detail, error))
QUARN_JSON_RECORD(WebScreenInput, json::camel_keys, config::nullable_field("error"))

struct WebScreenConsentReset {
    bool cleared = false;
    std::optional<std::string> error;
};
QUARN_DESCRIBE(WebScreenConsentReset, (cleared, error))
QUARN_JSON_RECORD(WebScreenConsentReset, json::camel_keys, config::nullable_field("error"))

struct WebEncoderEntry {
    std::string id;
    std::string label;
    bool available = false;
    std::string reason;
};
QUARN_DESCRIBE(WebEncoderEntry, (id, label, available, reason))
QUARN_JSON_RECORD(WebEncoderEntry, json::camel_keys)

// Numbers are read wider than they are stored so that an unlisted value gets the list's message, not
// a range error of the reader.
struct WebConfiguredStream {
    std::optional<std::string> encoder;
    std::optional<std::uint32_t> fps;
    std::optional<std::string> max_resolution;
    std::optional<std::uint32_t> bitrate_mbps;
    bool virtual_display = false;
};
QUARN_DESCRIBE(WebConfiguredStream, (encoder, fps, max_resolution, bitrate_mbps, virtual_display))
QUARN_JSON_RECORD(WebConfiguredStream, json::camel_keys, config::nullable_field("encoder"),
                  config::nullable_field("fps"), config::nullable_field("max_resolution"),
                  config::nullable_field("bitrate_mbps"), json::defaulted("virtual_display"))

struct WebScreenEncoder {
    std::vector<WebEncoderEntry> entries;
    WebConfiguredStream configured;
    std::optional<std::string> current;
    std::optional<std::uint32_t> fps;
    std::optional<std::string> max_resolution;
    std::optional<std::uint32_t> bitrate_kbps;
    std::optional<std::string> error;
    std::optional<std::string> push_error;
};
QUARN_DESCRIBE(WebScreenEncoder,
               (entries, configured, current, fps, max_resolution, bitrate_kbps, error, push_error))
QUARN_JSON_RECORD(WebScreenEncoder, json::camel_keys, config::nullable_field("current"),
                  config::nullable_field("fps"), config::nullable_field("max_resolution"),
                  config::nullable_field("bitrate_kbps"), config::nullable_field("error"),
                  config::nullable_field("push_error"))

namespace {

using Supervisor = std::shared_ptr<screen::ScreenServerSupervisor>;
template <class T>
using Outcome = expected<T, std::string>;

#if defined(__x86_64__)
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#elif defined(__i386__)
constexpr std::string_view kArch = "x86";
#elif defined(__arm__)
constexpr std::string_view kArch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
constexpr std::string_view kArch = "riscv64";
#else
constexpr std::string_view kArch = "unknown";
#endif

// Warming up input may wait for the user to grant access.
constexpr std::chrono::seconds kWarmupTimeout{130};

// The supervisor, or why the screen server cannot be asked. The switch is read from the request's own
// snapshot, so a request right after switching off never reaches a screen server still being stopped.
Outcome<Supervisor> supervisor_for(const WebHandles& handles, bool enabled) {
    if (!enabled) return unexpected(std::string(screen::kRemoteDesktopDisabled));
    Supervisor supervisor;
    if (handles.context)
        supervisor = std::dynamic_pointer_cast<screen::ScreenServerSupervisor>(handles.context->screen);
    if (!supervisor) return unexpected(std::string("the screen-server supervisor is not running"));
    return supervisor;
}

// The supervisor, as the stored switch allows, for the routes that need nothing else of the settings.
Async<Outcome<Supervisor>> supervisor_now(const WebHandles& handles) {
    auto store = config_store(handles);
    if (!store) co_return unexpected(store.error().to_string());
    const TerminalServerConfig snapshot = co_await (*store)->snapshot();
    co_return supervisor_for(handles, snapshot.remote_desktop.enabled);
}

// The screen server's answer to `command`, checked with `expect_answer` when `checked`.
Async<Outcome<sc::ResponsePayload>> send(Outcome<Supervisor> supervisor, sc::Cmd command,
                                         bool checked = true) {
    if (!supervisor) co_return unexpected(std::move(supervisor.error()));
    const sc::Cmd sent = command;
    auto calling = (*supervisor)->call(std::move(command));
    auto answer = co_await std::move(calling);
    if (answer && checked) answer = sc::expect_answer(sent, std::move(*answer));
    co_return answer;
}

Async<Outcome<sc::result::Encoders>> encoders(Outcome<Supervisor> supervisor) {
    if (!supervisor) co_return unexpected(std::move(supervisor.error()));
    auto asking = (*supervisor)->get_encoders();
    co_return co_await std::move(asking);
}

Async<Outcome<sc::InputStatusInfo>> input_status(Outcome<Supervisor> supervisor) {
    if (!supervisor) co_return unexpected(std::move(supervisor.error()));
    auto asking = (*supervisor)->get_input_status();
    co_return co_await std::move(asking);
}

// The screen server's answer to warmup_input, which may wait long for the user to grant access.
Async<Outcome<sc::result::WarmupInput>> warm_up_input(Outcome<Supervisor> supervisor) {
    if (!supervisor) co_return unexpected(std::move(supervisor.error()));
    auto connecting = (*supervisor)->ipc();
    auto client = co_await std::move(connecting);
    if (!client) co_return unexpected(std::move(client.error()));
    const sc::Cmd command{sc::cmd::WarmupInput{}};
    auto asking = (*client)->request_with_timeout(command, kWarmupTimeout);
    auto answer = co_await std::move(asking);
    if (answer) answer = sc::expect_answer(command, std::move(*answer));
    if (!answer) co_return unexpected(std::move(answer.error()));
    co_return std::get<sc::result::WarmupInput>(std::move(*answer));
}

// ---- Remote desktop -------------------------------------------------------------------------------

Async<RouteResult> remote_desktop_answer(const WebHandles& handles, bool enabled) {
    WebRemoteDesktopConfig answer{enabled, "linux", std::string(kArch), true, std::nullopt};
    auto asking = input_status(supervisor_for(handles, enabled));
    const auto status = co_await std::move(asking);
    if (status) answer.permission_granted = status->accessibility_trusted;
    co_return json_answer(answer);
}

// ---- Paths ----------------------------------------------------------------------------------------

WebPathInfo path_info_to_web(const sc::PathInfo& info) {
    WebPathInfo out;
    if (info.value) out.value = core::lossy_utf8(*info.value);
    switch (info.origin) {
        case sc::PathOrigin::Env:
            out.origin = "env";
            break;
        case sc::PathOrigin::Override:
            out.origin = "override";
            break;
        case sc::PathOrigin::Auto:
            break;
    }
    out.valid = info.valid;
    out.detail = info.detail;
    return out;
}

WebConfiguredPaths configured_paths(const RemoteDesktopConfig& settings) {
    WebConfiguredPaths out;
    if (settings.android_sdk_path) {
        out.android_sdk_path = settings.android_sdk_path;
    } else if (settings.adb_path) {
        // {sdk}/platform-tools/adb
        std::string sdk = std::filesystem::path(*settings.adb_path).parent_path().parent_path().string();
        if (!sdk.empty()) out.android_sdk_path = std::move(sdk);
    }
    out.android_studio_path = settings.android_studio_path;
    return out;
}

// "sdk" and "agentDir" from a paths answer; the failure's text otherwise.
Outcome<void> fill_paths(WebScreenPaths& out, Outcome<sc::ResponsePayload> answer) {
    if (!answer) return unexpected(std::move(answer.error()));
    const sc::Paths* paths = std::get_if<sc::Paths>(&*answer);
    if (const auto* applied = std::get_if<sc::result::ConfigApplied>(&*answer)) paths = &applied->paths;
    if (!paths) return unexpected(std::string("the screen server sent no paths"));
    out.sdk = path_info_to_web(paths->sdk);
    out.agent_dir = path_info_to_web(paths->agent_dir);
    return {};
}

// ---- Service ----------------------------------------------------------------------------------------

RouteResult service_response(Outcome<sc::ResponsePayload> answer) {
    WebScreenService service;
    if (!answer) {
        service.message = std::move(answer.error());
    } else if (const auto* s = std::get_if<sc::result::Service>(&*answer)) {
        service = {s->installed, s->running, s->message, std::nullopt};
    } else if (const auto* e = std::get_if<sc::result::Error>(&*answer)) {
        service.message = e->message;
    } else {
        std::string body;
        json::Writer writer(body);
        writer.begin_object();
        writer.key("error");
        writer.string(core::lossy_utf8("unexpected service response: " + sc::debug_text(*answer)));
        writer.end_object();
        return HttpResponse::json_with_status(500, std::move(body));
    }
    return json_answer(service);
}

Async<RouteResult> service_route(RouteCall call, sc::Cmd command) {
    auto finding = supervisor_now(call.handles);
    auto supervisor = co_await std::move(finding);
    auto sending = send(std::move(supervisor), std::move(command), false);
    auto answer = co_await std::move(sending);
    co_return service_response(std::move(answer));
}

// ---- Stream settings ----------------------------------------------------------------------------------

std::string quoted_text(std::string_view text) {
    std::string out;
    json::debug_quoted(out, text);
    return out;
}

// ["auto", "vendor"] or [15, 30, 60].
template <class List>
std::string list_text(const List& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        if constexpr (std::is_convertible_v<decltype(items[i]), std::string_view>)
            out += quoted_text(items[i]);
        else
            out += std::to_string(items[i]);
    }
    return out + "]";
}

template <class List, class T>
bool listed(const List& items, const T& value) {
    return std::find(items.begin(), items.end(), value) != items.end();
}

// The form's values checked against the screen server's lists, texts trimmed (blank is none).
expected<WebConfiguredStream, ConfigError> checked_stream(WebConfiguredStream form) {
    if (form.encoder) form.encoder = trimmed_or_none(*form.encoder);
    if (form.encoder && !listed(sc::kEncoderIds, *form.encoder))
        return unexpected(ConfigError::bad_request("unknown encoder " + quoted_text(*form.encoder) +
                                                   " (want one of " + list_text(sc::kEncoderIds) + ")"));
    if (form.fps && !listed(sc::kFrameRates, *form.fps))
        return unexpected(ConfigError::bad_request("unsupported fps " + std::to_string(*form.fps) +
                                                   " (want one of " + list_text(sc::kFrameRates) + ")"));
    if (form.max_resolution) form.max_resolution = trimmed_or_none(*form.max_resolution);
    if (form.max_resolution && !listed(sc::kMaxResolutions, *form.max_resolution))
        return unexpected(ConfigError::bad_request("unknown max resolution " +
                                                   quoted_text(*form.max_resolution) + " (want one of " +
                                                   list_text(sc::kMaxResolutions) + ")"));
    if (form.bitrate_mbps && !listed(sc::kBitratesMbps, *form.bitrate_mbps))
        return unexpected(
            ConfigError::bad_request("unsupported bitrate " + std::to_string(*form.bitrate_mbps) +
                                     " Mbps (want one of " + list_text(sc::kBitratesMbps) + ")"));
    return form;
}

WebConfiguredStream configured_stream(const RemoteDesktopConfig& settings) {
    WebConfiguredStream out;
    out.encoder = settings.screen_encoder;
    out.fps = settings.screen_fps;
    out.max_resolution = settings.screen_max_resolution;
    if (settings.screen_bitrate_mbps) out.bitrate_mbps = *settings.screen_bitrate_mbps;
    out.virtual_display = settings.screen_virtual_display;
    return out;
}

std::vector<WebEncoderEntry> encoder_entries(const Outcome<sc::result::Encoders>& catalogue) {
    std::vector<WebEncoderEntry> entries;
    if (catalogue) {
        for (const auto& backend : catalogue->entries)
            entries.push_back({backend.id, backend.label, backend.available, backend.reason});
    } else {
        // The screen server cannot be asked: its known back-ends, none available.
        for (const std::string_view id : sc::kEncoderIds)
            entries.push_back({std::string(id), std::string(id), false, ""});
    }
    return entries;
}

}  // namespace

// ---- Routes ---------------------------------------------------------------------------------------

Async<RouteResult> get_remote_desktop(RouteCall call) {
    auto store = config_store(call.handles);
    if (!store) co_return unexpected(store.error());
    const TerminalServerConfig snapshot = co_await (*store)->snapshot();
    co_return co_await remote_desktop_answer(call.handles, snapshot.remote_desktop.enabled);
}

Async<RouteResult> put_remote_desktop(RouteCall call) {
    auto stored = co_await store_form<WebRemoteDesktopConfig>(
        call,
        [](TerminalServerConfig& next, const WebRemoteDesktopConfig& form) -> expected<void, ConfigError> {
            next.remote_desktop.enabled = form.enabled;
            return {};
        });
    if (!stored) co_return unexpected(stored.error());
    co_return co_await remote_desktop_answer(call.handles, stored->remote_desktop.enabled);
}

Async<RouteResult> request_input_permission(RouteCall call) {
    auto finding = supervisor_now(call.handles);
    auto supervisor = co_await std::move(finding);
    auto asking = warm_up_input(std::move(supervisor));
    auto warmed = co_await std::move(asking);
    RequestPermissionResult result;
    if (warmed)
        result = {warmed->granted, std::move(warmed->message)};
    else
        result.message = std::move(warmed.error());
    co_return json_answer(result);
}

Async<RouteResult> get_screen_paths(RouteCall call) {
    auto store = config_store(call.handles);
    if (!store) co_return unexpected(store.error());
    const TerminalServerConfig snapshot = co_await (*store)->snapshot();
    WebScreenPaths answer;
    answer.configured = configured_paths(snapshot.remote_desktop);
    const sc::Cmd command{sc::cmd::GetPaths{}};
    auto sending = send(supervisor_for(call.handles, snapshot.remote_desktop.enabled), command);
    auto paths = co_await std::move(sending);
    if (auto filled = fill_paths(answer, std::move(paths)); !filled) answer.error = filled.error();
    co_return json_answer(answer);
}

Async<RouteResult> put_screen_paths(RouteCall call) {
    auto stored = co_await store_form<WebConfiguredPaths>(
        call, [](TerminalServerConfig& next, const WebConfiguredPaths& form) -> expected<void, ConfigError> {
            auto& section = next.remote_desktop;
            section.android_sdk_path =
                form.android_sdk_path ? trimmed_or_none(*form.android_sdk_path) : std::nullopt;
            section.android_studio_path =
                form.android_studio_path ? trimmed_or_none(*form.android_studio_path) : std::nullopt;
            section.adb_path.reset();
            return {};
        });
    if (!stored) co_return unexpected(stored.error());
    const RemoteDesktopConfig& settings = stored->remote_desktop;
    WebScreenPaths answer;
    answer.configured = configured_paths(settings);
    // Stored first: the screen supervisor pushes the stored paths again at its next start.
    const sc::Cmd command{screen::paths_command(settings)};
    auto sending = send(supervisor_for(call.handles, settings.enabled), command);
    auto paths = co_await std::move(sending);
    if (auto filled = fill_paths(answer, std::move(paths)); !filled) answer.push_error = filled.error();
    co_return json_answer(answer);
}

Async<RouteResult> get_screen_service(RouteCall call) {
    const sc::Cmd command{sc::cmd::ServiceStatus{}};
    auto routing = service_route(call, command);
    co_return co_await std::move(routing);
}

Async<RouteResult> install_screen_service(RouteCall call) {
    const sc::Cmd command{sc::cmd::ServiceInstall{}};
    auto routing = service_route(call, command);
    co_return co_await std::move(routing);
}

Async<RouteResult> remove_screen_service(RouteCall call) {
    const sc::Cmd command{sc::cmd::ServiceRemove{}};
    auto routing = service_route(call, command);
    co_return co_await std::move(routing);
}

Async<RouteResult> get_screen_input(RouteCall call) {
    auto finding = supervisor_now(call.handles);
    auto supervisor = co_await std::move(finding);
    auto asking = input_status(std::move(supervisor));
    auto info = co_await std::move(asking);
    WebScreenInput answer;
    if (info)
        answer = {info->uinput_exists, info->uinput_accessible, std::move(info->detail), std::nullopt};
    else
        answer.error = std::move(info.error());
    co_return json_answer(answer);
}

Async<RouteResult> reset_screen_consent(RouteCall call) {
    auto finding = supervisor_now(call.handles);
    auto supervisor = co_await std::move(finding);
    const sc::Cmd command{sc::cmd::ResetScreenConsent{}};
    auto sending = send(std::move(supervisor), command);
    const auto reset = co_await std::move(sending);
    WebScreenConsentReset answer;
    if (reset)
        answer.cleared = std::get<sc::result::ScreenConsentReset>(*reset).cleared != 0;
    else
        answer.error = reset.error();
    co_return json_answer(answer);
}

Async<RouteResult> get_screen_encoder(RouteCall call) {
    auto store = config_store(call.handles);
    if (!store) co_return unexpected(store.error());
    const TerminalServerConfig snapshot = co_await (*store)->snapshot();
    WebScreenEncoder answer;
    answer.configured = configured_stream(snapshot.remote_desktop);
    auto asking = encoders(supervisor_for(call.handles, snapshot.remote_desktop.enabled));
    const auto catalogue = co_await std::move(asking);
    answer.entries = encoder_entries(catalogue);
    if (catalogue) {
        answer.current = catalogue->current;
        answer.fps = catalogue->fps;
        answer.max_resolution = catalogue->max_resolution;
        answer.bitrate_kbps = catalogue->bitrate_kbps;
    } else {
        answer.error = catalogue.error();
    }
    co_return json_answer(answer);
}

Async<RouteResult> put_screen_encoder(RouteCall call) {
    auto form = parse_body<WebConfiguredStream>(call.request);
    if (!form) co_return unexpected(form.error());
    auto checked = checked_stream(std::move(*form));
    if (!checked) co_return unexpected(checked.error());
    auto store = config_store(call.handles);
    if (!store) co_return unexpected(store.error());
    config::ConfigManager::Change change =
        [&checked](TerminalServerConfig& next) -> expected<void, ConfigError> {
        auto& section = next.remote_desktop;
        section.screen_encoder = checked->encoder;
        section.screen_fps = checked->fps;
        section.screen_max_resolution = checked->max_resolution;
        section.screen_bitrate_mbps.reset();
        if (checked->bitrate_mbps)
            section.screen_bitrate_mbps = static_cast<std::uint8_t>(*checked->bitrate_mbps);
        section.screen_virtual_display = checked->virtual_display;
        return {};
    };
    auto updating = (*store)->update(std::move(change));
    auto stored = co_await std::move(updating);
    if (!stored) co_return unexpected(stored.error());
    const RemoteDesktopConfig& settings = stored->remote_desktop;

    WebScreenEncoder answer;
    answer.configured = configured_stream(settings);
    const sc::Cmd command{screen::stream_config_command(settings)};
    auto sending = send(supervisor_for(call.handles, settings.enabled), command);
    auto pushed = co_await std::move(sending);
    if (pushed) {
        const auto& now = std::get<sc::result::StreamConfig>(*pushed);
        answer.current = now.encoder;
        answer.fps = now.fps.value_or(60);
        answer.max_resolution = now.max_resolution;
        answer.bitrate_kbps = now.bitrate_kbps;
    } else {
        answer.push_error = std::move(pushed.error());
    }
    // The catalogue's own failure is not reported here: the push's outcome is what this answer is about.
    auto asking = encoders(supervisor_for(call.handles, settings.enabled));
    const auto catalogue = co_await std::move(asking);
    answer.entries = encoder_entries(catalogue);
    co_return json_answer(answer);
}

}  // namespace quarn::server::web::api

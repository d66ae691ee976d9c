#include "server/web/api/voice.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <variant>

#include "common/async/spawn_blocking.hpp"
#include "common/secrets/secrets.hpp"
#include "core/json/debug_quote.hpp"
#include "core/utf8.hpp"
#include "server/runtime/env.hpp"
#include "server/runtime/services.hpp"
#include "server/trayicon/tray_menu.hpp"
#include "server/voice/jobs.hpp"
#include "server/voice/supervisor.hpp"
#include "server/web/api/json_body.hpp"
#include "server/web/api/voice_models.hpp"

namespace quarn::server::web::api {

namespace json = ::quarn::core::json;
using config::ConfigError;
using config::TerminalServerConfig;

struct WebAsrServerConfig {
    std::uint16_t port = 0;
    std::string host;
    std::string model_path;
    std::string model_id;
    std::string model_relative_path;
    std::string device;
    std::optional<std::string> access_token_value;
};
QUARN_DESCRIBE(WebAsrServerConfig,
               (port, host, model_path, model_id, model_relative_path, device, access_token_value))
QUARN_JSON_RECORD(WebAsrServerConfig, json::camel_keys, config::nullable_field("access_token_value").secret())

// The same settings as an update sends them.
struct WebAsrServerUpdate {
    std::uint16_t port = 0;
    std::string host;
    std::string model_path;
    std::string model_id;
    std::string model_relative_path;
    std::string device;
    std::optional<std::string> access_token;
};
QUARN_DESCRIBE(WebAsrServerUpdate,
               (port, host, model_path, model_id, model_relative_path, device, access_token))
QUARN_JSON_RECORD(WebAsrServerUpdate, json::camel_keys, json::defaulted("model_id"),
                  json::defaulted("model_relative_path"), config::nullable_field("access_token").secret())

struct WebAsrModelStatus {
    std::string status;
    std::optional<std::string> model_id;
    std::optional<std::string> device;
    std::optional<std::string> message;
};
QUARN_DESCRIBE(WebAsrModelStatus, (status, model_id, device, message))
QUARN_JSON_RECORD(WebAsrModelStatus, json::plain)

struct WebVoiceConfig {
    bool enabled = false;
    bool load_on_startup = false;
    std::string provider;
    config::StringMap provider_config;
    WebAsrServerConfig server;
    WebAsrModelStatus model_status;
    std::vector<std::string> available_devices;
    bool asr_server_reachable = false;
    std::string input_device;
    // The companion program as the server finds it now; none when it is not installed.
    std::optional<std::string> companion_program;
    // The companion addon's own address, when its settings give one (it follows the port otherwise).
    std::optional<std::string> addon_address;
};
QUARN_DESCRIBE(WebVoiceConfig,
               (enabled, load_on_startup, provider, provider_config, server, model_status, available_devices,
                asr_server_reachable, input_device, companion_program, addon_address))
QUARN_JSON_RECORD(WebVoiceConfig, json::camel_keys, json::null_absent("companion_program"),
                  json::null_absent("addon_address"))

struct WebVoiceConfigUpdate {
    bool enabled = false;
    bool load_on_startup = false;
    std::string provider;
    config::StringMap provider_config;
    std::optional<WebAsrServerUpdate> server;
    std::optional<std::string> input_device;
};
QUARN_DESCRIBE(WebVoiceConfigUpdate,
               (enabled, load_on_startup, provider, provider_config, server, input_device))
QUARN_JSON_RECORD(WebVoiceConfigUpdate, json::camel_keys, config::nullable_field("server"),
                  config::nullable_field("input_device"))

// The body of the companion's PUT /v1/config, keys in alphabetical order.
struct AsrServerPush {
    std::string device;
    std::string host;
    std::string model_path;
    std::uint16_t port = 0;
};
QUARN_DESCRIBE(AsrServerPush, (device, host, model_path, port))
QUARN_JSON_RECORD(AsrServerPush, json::plain)

struct AsrConfigPush {
    AsrServerPush server;
};
QUARN_DESCRIBE(AsrConfigPush, (server))
QUARN_JSON_RECORD(AsrConfigPush, json::plain)

namespace {

constexpr std::string_view kProtected = "enc-v2:";

std::shared_ptr<runtime::SpeechSupervisorService> speech_of(const WebHandles& handles) {
    return handles.context ? handles.context->speech : nullptr;
}

WebAsrModelStatus status_to_web(const runtime::VoiceServiceState& state) {
    if (std::holds_alternative<trayicon::VoiceLoading>(state)) return {"loading", {}, {}, {}};
    if (const auto* loaded = std::get_if<trayicon::VoiceLoaded>(&state))
        return {"loaded", loaded->model, loaded->device, {}};
    if (const auto* failed = std::get_if<trayicon::VoiceFailed>(&state))
        return {"error", {}, {}, failed->error};
    return {"not_loaded", {}, {}, {}};
}

Async<runtime::VoiceServiceState> model_state(const WebHandles& handles) {
    auto speech = speech_of(handles);
    if (!speech) co_return trayicon::VoiceIdle{};
    co_return co_await speech->model_status();
}

std::string shown_secret(const std::string& stored) {
    auto plain = common::secrets::decrypt_addon_secret(stored);
    return plain ? *plain : stored;
}

WebVoiceConfig voice_config_to_web(const TerminalServerConfig& config,
                                   const runtime::VoiceServiceState& state, bool reachable) {
    const auto& asr = config.asr;
    WebVoiceConfig web;
    web.enabled = asr.enabled;
    web.load_on_startup = asr.load_on_startup;
    web.provider = asr.provider;
    for (const auto& [key, value] : asr.provider_config)
        web.provider_config[key] = shown_secret(value);
    web.server = {asr.port,
                  asr.bind_address,
                  asr.model_path,
                  asr.model_id,
                  asr.model_relative_path,
                  asr.device.empty() ? std::string("auto") : asr.device,
                  asr.effective_token()};
    web.model_status = status_to_web(state);
    web.available_devices = {"cpu", "mlx"};
    web.asr_server_reachable = reachable;
    web.input_device = asr.input_device;
    if (auto program = voice::asr_server_binary_path()) web.companion_program = std::move(*program);
    web.addon_address = voice::companion_addon_address(config);
    return web;
}

Async<RouteResult> voice_answer(const WebHandles& handles) {
    auto store = config_store(handles);
    if (!store) co_return unexpected(store.error());
    const TerminalServerConfig snapshot = co_await (*store)->snapshot();
    const runtime::VoiceServiceState state = co_await model_state(handles);
    bool reachable = !std::holds_alternative<trayicon::VoiceIdle>(state);
    if (!reachable) {
        if (auto speech = speech_of(handles)) {
            const std::optional<std::string> endpoint = co_await speech->endpoint();
            reachable = endpoint.has_value();
        }
    }
    co_return json_answer(voice_config_to_web(snapshot, state, reachable));
}

// A secret as stored: empty and already protected values as given, others encrypted.
expected<std::string, std::string> protected_value(const std::string& value) {
    if (value.empty() || value.starts_with(kProtected)) return value;
    return common::secrets::encrypt_addon_secret(value);
}

// The companion's answer with its status and body as they came.
HttpResponse relayed(const voice::CompanionResponse& answer) {
    const auto status = static_cast<std::uint16_t>(std::clamp<long>(answer.status, 100, 599));
    return HttpResponse::json_with_status(status, answer.body);
}

Async<expected<voice::CompanionResponse, ConfigError>> to_companion(const WebHandles& handles,
                                                                    const voice::CompanionCall& request) {
    auto supervisor = std::dynamic_pointer_cast<voice::AsrSupervisor>(speech_of(handles));
    if (!supervisor) co_return unexpected(ConfigError::io("the speech companion is not supervised here"));
    auto answer = co_await supervisor->forward(request);
    if (!answer) co_return unexpected(ConfigError::io(answer.error().text));
    co_return std::move(*answer);
}

Async<RouteResult> proxy_asr_post(const WebHandles& handles, std::string path) {
    voice::CompanionCall request{"POST", std::move(path), {}, {}};
    auto answer = co_await to_companion(handles, request);
    if (!answer) co_return unexpected(answer.error());
    co_return relayed(*answer);
}

Async<expected<void, ConfigError>> require_voice_enabled(const WebHandles& handles) {
    auto store = config_store(handles);
    if (!store) co_return unexpected(store.error());
    const TerminalServerConfig snapshot = co_await (*store)->snapshot();
    if (!snapshot.asr.enabled)
        co_return unexpected(ConfigError::bad_request("Voice recognition is not enabled"));
    co_return expected<void, ConfigError>{};
}

// The text after the target's first "?" up to a second one; nothing without a "?".
std::optional<std::string> passed_query(std::string_view target) {
    const std::size_t mark = target.find('?');
    if (mark == std::string_view::npos) return std::nullopt;
    std::string_view query = target.substr(mark + 1);
    return std::string(query.substr(0, query.find('?')));
}

// The browser's upload, passed on with its content type to `path` (and the browser's query).
Async<expected<voice::CompanionResponse, ConfigError>> forward_upload(RouteCall call, std::string path) {
    auto enabled = co_await require_voice_enabled(call.handles);
    if (!enabled) co_return unexpected(enabled.error());
    if (auto query = passed_query(call.request.target)) path += "?" + *query;
    const std::string* type = call.request.header("content-type");
    voice::CompanionCall request{"POST", std::move(path), call.request.body,
                                 type ? *type : std::string("multipart/form-data")};
    co_return co_await to_companion(call.handles, request);
}

}  // namespace

Async<RouteResult> get_voice_config(RouteCall call) {
    co_return co_await voice_answer(call.handles);
}

Async<RouteResult> put_voice_config(RouteCall call) {
    // An empty body is a body that does not read, like any other.
    auto form = json::read_document<WebVoiceConfigUpdate>(call.request.body, {.max_depth = 128});
    if (!form) co_return unexpected(ConfigError::bad_request("invalid JSON body: " + form.error().message()));
    auto store = config_store(call.handles);
    if (!store) co_return unexpected(store.error());

    // Secrets are protected before anything is stored: a failure stores nothing.
    config::StringMap provider_config;
    for (const auto& [key, value] : form->provider_config) {
        auto stored = protected_value(value);
        if (!stored)
            co_return unexpected(
                ConfigError::validation("failed to encrypt ASR provider config: " + stored.error()));
        provider_config[key] = std::move(*stored);
    }
    std::optional<std::string> token;
    if (form->server && form->server->access_token && !form->server->access_token->empty()) {
        auto stored = common::secrets::encrypt_addon_secret(*form->server->access_token);
        if (!stored)
            co_return unexpected(
                ConfigError::validation("failed to encrypt ASR access token: " + stored.error()));
        token = std::move(*stored);
    }

    config::AsrConfig before;
    config::ConfigManager::Change change = [&](TerminalServerConfig& next) -> expected<void, ConfigError> {
        before = next.asr;
        auto& asr = next.asr;
        asr.enabled = form->enabled;
        asr.load_on_startup = form->load_on_startup;
        asr.provider = form->provider;
        asr.provider_config = provider_config;
        if (const auto& server = form->server) {
            asr.model_path = server->model_path;
            asr.model_id = server->model_id;
            asr.model_relative_path = server->model_relative_path;
            asr.device = server->device;
            asr.bind_address =
                trimmed(server->host).empty() ? config::default_asr_bind_address() : server->host;
            asr.port = server->port;
            if (server->access_token) {
                if (server->access_token->empty())
                    asr.access_token.reset();
                else
                    asr.access_token = token;
            }
        }
        if (form->input_device) asr.input_device = *form->input_device;
        return {};
    };
    auto updating = (*store)->update(std::move(change));
    auto stored = co_await std::move(updating);
    if (!stored) co_return unexpected(stored.error());

    // A running companion hears of a new model, device or address at once.
    if (const auto& server = form->server) {
        const auto& asr = stored->asr;
        auto speech = speech_of(call.handles);
        // Not in a conditional expression: GCC 12 mishandles a co_await inside one.
        std::optional<std::string> endpoint;
        if (speech) endpoint = co_await speech->endpoint();
        const bool changed = asr.model_path != before.model_path ||
                             asr.model_relative_path != before.model_relative_path ||
                             asr.device != before.device || !trimmed(server->host).empty();
        if (endpoint && changed) {
            auto resolve = [folder = server->model_path, relative = server->model_relative_path] {
                return resolve_model_path(folder, relative);
            };
            auto model = co_await common::async::spawn_blocking_expected(std::move(resolve));
            const AsrConfigPush push{
                {server->device, server->host, model ? *model : server->model_path, server->port}};
            auto body = json::write_document(push, json::Style::Compact);
            voice::CompanionCall request{"PUT", "/v1/config", body ? *body : std::string("{}"),
                                         std::string("application/json")};
            auto sent = co_await to_companion(call.handles, request);
            if (!sent)
                runtime::server_log()->warn("Failed to push ASR config to server: {}",
                                            sent.error().message());
        }
    }
    co_return co_await voice_answer(call.handles);
}

Async<RouteResult> get_voice_model_status(RouteCall call) {
    const runtime::VoiceServiceState state = co_await model_state(call.handles);
    co_return json_answer(status_to_web(state));
}

Async<RouteResult> load_voice_model(RouteCall call) {
    co_return co_await proxy_asr_post(call.handles, "/v1/model/load");
}

Async<RouteResult> unload_voice_model(RouteCall call) {
    co_return co_await proxy_asr_post(call.handles, "/v1/model/unload");
}

Async<RouteResult> transcribe(RouteCall call) {
    auto answer = co_await forward_upload(call, "/v1/audio/transcriptions");
    if (!answer) co_return unexpected(answer.error());
    co_return relayed(*answer);
}

Async<RouteResult> transcribe_stream(RouteCall call) {
    auto answer = co_await forward_upload(call, "/v1/audio/transcriptions/stream");
    if (!answer) co_return unexpected(answer.error());
    const auto status = static_cast<std::uint16_t>(std::clamp<long>(answer->status, 100, 599));
    co_return HttpResponse::text(status, "OK", core::lossy_utf8(answer->body));
}

Async<RouteResult> start_voice_server(RouteCall call) {
    auto store = config_store(call.handles);
    if (!store) co_return unexpected(store.error());
    auto speech = speech_of(call.handles);
    if (!speech)
        co_return unexpected(ConfigError::bad_request("Failed to start local ASR server: no supervisor"));
    const TerminalServerConfig snapshot = co_await (*store)->snapshot();
    const config::AsrConfig asr = snapshot.asr;
    const runtime::Status started = co_await speech->ensure_running(asr);
    if (!started) {
        std::string quoted;
        json::debug_quoted(quoted, started.error());
        runtime::server_log()->warn("start_voice_server: ensure_running failed: {}", quoted);
        co_return unexpected(
            ConfigError::bad_request("Failed to start local ASR server: " + started.error()));
    }
    const runtime::VoiceServiceState state = co_await speech->model_status();
    co_return json_answer(status_to_web(state));
}

Async<RouteResult> stop_voice_server(RouteCall call) {
    if (auto speech = speech_of(call.handles)) co_await speech->stop();
    const runtime::VoiceServiceState state = co_await model_state(call.handles);
    co_return json_answer(status_to_web(state));
}

}  // namespace quarn::server::web::api

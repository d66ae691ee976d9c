#include "server/web/api/ddns.hpp"

#include <algorithm>
#include <cctype>

#include "common/async/async.hpp"
#include "common/async/spawn_blocking.hpp"
#include "common/secrets/secrets.hpp"
#include "server/addon/host.hpp"
#include "server/runtime/host_network.hpp"
#include "server/runtime/services.hpp"
#include "server/web/api/common.hpp"
#include "server/web/api/json_body.hpp"
#include "server/web/api/network_interfaces.hpp"

namespace quarn::server::web::api {

namespace json = ::quarn::core::json;
using config::ConfigError;
using config::TerminalServerConfig;

struct WebDdnsSyncStatus {
    std::optional<std::string> last_sync;
    std::optional<std::string> last_ip;
    std::optional<std::string> next_sync;
    bool syncing = false;
};
QUARN_DESCRIBE(WebDdnsSyncStatus, (last_sync, last_ip, next_sync, syncing))
QUARN_JSON_RECORD(WebDdnsSyncStatus, json::camel_keys, config::nullable_field("last_sync"),
                  config::nullable_field("last_ip"), config::nullable_field("next_sync"))

struct WebDdnsConfig {
    bool enabled = false;
    std::string provider;
    config::StringMap config;
    std::uint32_t polling_interval_minutes = 0;
    std::string ip_family;
    std::optional<std::string> network_interface;
    WebDdnsSyncStatus sync_status;
    std::string ddns_domain;
};
QUARN_DESCRIBE(WebDdnsConfig, (enabled, provider, config, polling_interval_minutes, ip_family,
                               network_interface, sync_status, ddns_domain))
QUARN_JSON_RECORD(WebDdnsConfig, json::camel_keys, json::defaulted("config"),
                  config::nullable_field("network_interface"))

struct WebDdnsSyncResult {
    bool success = false;
    std::optional<std::string> last_ip;
    std::optional<std::string> error;
};
QUARN_DESCRIBE(WebDdnsSyncResult, (success, last_ip, error))
QUARN_JSON_RECORD(WebDdnsSyncResult, json::camel_keys, config::nullable_field("last_ip"),
                  config::nullable_field("error"))

namespace {

constexpr std::string_view kProtected = common::secrets::kProtectedPrefix;

bool blank(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

WebDdnsConfig ddns_config_to_web(const TerminalServerConfig& config, const WebHandles& handles,
                                 std::optional<std::string> last_ip) {
    const auto& section = config.ddns;
    WebDdnsConfig form;
    form.enabled = section.enabled;
    form.provider = section.provider.value_or("");
    form.polling_interval_minutes = section.polling_interval_minutes;
    form.ip_family = section.ip_family;
    form.network_interface = section.network_interface;
    if (section.provider) {
        if (auto instance = installed_addon(handles, *section.provider)) {
            // Only the settings the addon declares, each with its stored value, else its default.
            for (const auto& field : instance->manifest.config_fields) {
                const auto stored = section.user_config.find(field.key);
                form.config[field.key] = stored != section.user_config.end()
                                             ? shown_secret(stored->second)
                                             : field.default_value.value_or("");
            }
        }
    }
    form.sync_status.last_ip = std::move(last_ip);
    form.ddns_domain = runtime::ddns_domain_from_config(config);
    return form;
}

// The new user_config of `form` for `manifest`: one entry per declared setting, non-empty values
// protected. Required settings must not be blank while updates are on.
expected<config::StringMap, ConfigError> user_config_of(const WebDdnsConfig& form,
                                                        const addon::AddonManifest& manifest) {
    auto value_of = [&](const addon::AddonConfigField& field) {
        const auto sent = form.config.find(field.key);
        return sent != form.config.end() ? sent->second : field.default_value.value_or("");
    };
    if (form.enabled) {
        for (const auto& field : manifest.config_fields)
            if (field.required && blank(value_of(field)))
                return unexpected(ConfigError::validation("required field '" + field.key + "' (" +
                                                          field.label + ") is empty"));
    }
    config::StringMap stored;
    for (const auto& field : manifest.config_fields) {
        std::string value = value_of(field);
        if (!value.empty() && !value.starts_with(kProtected)) {
            auto protected_value = common::secrets::encrypt_addon_secret(value);
            if (!protected_value)
                return unexpected(
                    ConfigError::validation("failed to encrypt addon config: " + protected_value.error()));
            value = std::move(*protected_value);
        }
        stored[field.key] = std::move(value);
    }
    return stored;
}

}  // namespace

Async<RouteResult> get_ddns(RouteCall call) {
    auto store = config_store(call.handles);
    if (!store) co_return unexpected(store.error());
    const TerminalServerConfig snapshot = co_await (*store)->snapshot();
    co_return json_answer(ddns_config_to_web(snapshot, call.handles, std::nullopt));
}

Async<RouteResult> put_ddns(RouteCall call) {
    auto form = parse_body<WebDdnsConfig>(call.request);
    if (!form) co_return unexpected(form.error());
    auto store = config_store(call.handles);
    if (!store) co_return unexpected(store.error());
    const std::optional<std::string> provider = trimmed_or_none(form->provider);
    std::optional<config::StringMap> user_config;
    if (provider) {
        const auto instance = installed_addon(call.handles, *provider);
        if (!instance) co_return unexpected(ConfigError::bad_request("addon not found: " + *provider));
        auto made = user_config_of(*form, instance->manifest);
        if (!made) co_return unexpected(made.error());
        user_config = std::move(*made);
    }
    // Applied to the configuration as it is when the update's turn comes, so a concurrent change of
    // other settings is kept.
    config::ConfigManager::Change change = [&](TerminalServerConfig& next) -> expected<void, ConfigError> {
        auto& ddns = next.ddns;
        ddns.enabled = form->enabled;
        ddns.provider = provider;
        ddns.polling_interval_minutes = form->polling_interval_minutes;
        if (form->ip_family == "ipv4" || form->ip_family == "ipv6" || form->ip_family == "dual")
            ddns.ip_family = form->ip_family;
        ddns.network_interface = std::nullopt;
        if (form->network_interface && !form->network_interface->empty())
            ddns.network_interface = form->network_interface;
        if (user_config) ddns.user_config = *user_config;
        return {};
    };
    auto stored = co_await (*store)->update(std::move(change));
    if (!stored) co_return unexpected(stored.error());
    co_return json_answer(ddns_config_to_web(*stored, call.handles, std::nullopt));
}

Async<RouteResult> get_ddns_interfaces(RouteCall) {
    auto job = [] { return runtime::detect_network_interfaces(); };
    const auto interfaces = co_await common::async::spawn_blocking(std::move(job));
    co_return json_answer(to_web(interfaces));
}

Async<RouteResult> sync_ddns(RouteCall call) {
    WebDdnsSyncResult result;
    if (!call.handles.context || !call.handles.context->ddns) {
        result.error = "DDNS manager is not running";
        co_return json_answer(result);
    }
    auto ddns = call.handles.context->ddns;
    auto refreshed = co_await ddns->refresh_once();
    if (refreshed) {
        result.success = !refreshed->error;
        result.last_ip = refreshed->ip;
        result.error = refreshed->error;
    } else {
        result.error = refreshed.error().to_string();
    }
    co_return json_answer(result);
}

}  // namespace quarn::server::web::api

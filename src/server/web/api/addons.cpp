#include "server/web/api/addons.hpp"

#include <spdlog/spdlog.h>

#include <span>

#include "common/async/spawn_blocking.hpp"
#include "common/logging.hpp"
#include "server/addon/host.hpp"
#include "server/runtime/services.hpp"
#include "server/web/api/addon_export.hpp"
#include "server/web/api/json_body.hpp"

namespace quarn::server::web::api {

namespace json = ::quarn::core::json;
using addon::AddonHost;
using addon::AddonInstance;
using config::ConfigError;
using config::TerminalServerConfig;

struct WebAddonConfigField {
    std::string key;
    std::string label;
    addon::AddonFieldType field_type = addon::AddonFieldType::Text;
    bool required = false;
    std::optional<std::string> default_value;
    std::optional<std::string> description;
};
QUARN_DESCRIBE(WebAddonConfigField, (key, label, field_type, required, default_value, description))
QUARN_JSON_RECORD(WebAddonConfigField, json::camel_keys, config::nullable_field("default_value"),
                  config::nullable_field("description"))

struct WebAddonInfo {
    std::string id;
    std::string name;
    std::string description;
    std::string author;
    std::string email;
    std::string date;
    std::string addon_type;
    bool builtin = false;
    bool modified = false;
    bool enabled = false;
    std::vector<WebAddonConfigField> config_fields;
    config::StringMap user_config;
};
QUARN_DESCRIBE(WebAddonInfo, (id, name, description, author, email, date, addon_type, builtin, modified,
                              enabled, config_fields, user_config))
QUARN_JSON_RECORD(WebAddonInfo, json::camel_keys)

// WebAddonInfo's keys followed by the current source.
struct WebAddonDetail : WebAddonInfo {
    std::string source;
};
QUARN_DESCRIBE(WebAddonDetail, (id, name, description, author, email, date, addon_type, builtin, modified,
                                enabled, config_fields, user_config, source))
QUARN_JSON_RECORD(WebAddonDetail, json::camel_keys)

struct WebAddonSource {
    std::string source;
};
QUARN_DESCRIBE(WebAddonSource, (source))
QUARN_JSON_RECORD(WebAddonSource, json::camel_keys)

struct WebAddonConfigUpdate {
    bool enabled = false;
    config::StringMap user_config;
};
QUARN_DESCRIBE(WebAddonConfigUpdate, (enabled, user_config))
QUARN_JSON_RECORD(WebAddonConfigUpdate, json::camel_keys)

struct WebAddonSourceUpdate {
    std::string source;
};
QUARN_DESCRIBE(WebAddonSourceUpdate, (source))
QUARN_JSON_RECORD(WebAddonSourceUpdate, json::camel_keys)

namespace {

constexpr std::string_view kPrefix = "/api/addons/";

std::shared_ptr<spdlog::logger> log() {
    static const auto logger = common::logger_for("quarn_server::config::api::addon");
    return logger;
}

expected<std::shared_ptr<AddonHost>, ConfigError> addon_host(const WebHandles& handles) {
    if (!handles.context || !handles.context->addon_host)
        return unexpected(ConfigError::io("the addon host is not available"));
    return handles.context->addon_host;
}

ConfigError bad(std::string message) {
    return ConfigError::bad_request(std::move(message));
}

// The id of a route that ends in `suffix`: every repetition of the suffix and then the prefix cut off.
expected<std::string, ConfigError> id_before_suffix(const HttpRequest& request, std::string_view suffix,
                                                    std::string_view refusal) {
    std::string_view path = normalized_path(request.target);
    while (path.ends_with(suffix))
        path.remove_suffix(suffix.size());
    if (!path.starts_with(kPrefix)) return unexpected(bad(std::string(refusal)));
    return std::string(path.substr(kPrefix.size()));
}

bool enabled_without_entry(const AddonInstance& instance) {
    const std::string& type = instance.manifest.type;
    return instance.builtin && (type == "llm" || type == "app" || type == "asr");
}

WebAddonInfo addon_to_web_info(const AddonInstance& instance, const TerminalServerConfig& config) {
    const auto& manifest = instance.manifest;
    WebAddonInfo info{manifest.id,
                      manifest.name,
                      manifest.description,
                      manifest.author,
                      manifest.email,
                      manifest.date,
                      manifest.type,
                      instance.builtin,
                      instance.modified,
                      enabled_without_entry(instance),
                      {},
                      {}};
    for (const auto& field : manifest.config_fields)
        info.config_fields.push_back(WebAddonConfigField{field.key, field.label, field.field_type,
                                                         field.required, field.default_value,
                                                         field.description});
    if (const auto entry = config.addons.entries.find(manifest.id); entry != config.addons.entries.end()) {
        info.enabled = entry->second.enabled;
        for (const auto& [key, value] : entry->second.user_config)
            info.user_config[key] = shown_secret(value);
    }
    return info;
}

RouteResult detail_answer(const AddonInstance& instance, const TerminalServerConfig& config) {
    return json_answer(WebAddonDetail{addon_to_web_info(instance, config), instance.source});
}

RouteResult get_addon_detail(const AddonHost& host, const TerminalServerConfig& config,
                             const std::string& id) {
    log()->debug("API: get_addon_detail('{}')", id);
    const auto instance = host.get_instance(id);
    if (!instance) return unexpected(bad("addon not found: " + id));
    return detail_answer(*instance, config);
}

std::string joined_keys(const config::StringMap& values) {
    std::string keys;
    for (const auto& [key, value] : values) {
        if (!keys.empty()) keys += ", ";
        keys += key;
    }
    return keys;
}

}  // namespace

expected<std::string, ConfigError> addon_id_from_path(std::string_view path) {
    if (!path.starts_with(kPrefix)) return unexpected(bad("invalid addon path"));
    return std::string(path.substr(kPrefix.size()));
}

Async<RouteResult> list_addons(RouteCall call) {
    auto store = config_store(call.handles);
    if (!store) co_return unexpected(store.error());
    auto host = addon_host(call.handles);
    if (!host) co_return unexpected(host.error());
    const TerminalServerConfig snapshot = co_await (*store)->snapshot();
    std::vector<WebAddonInfo> list;
    for (const auto& instance : (*host)->instances())
        list.push_back(addon_to_web_info(instance, snapshot));
    co_return json_answer(list);
}

Async<RouteResult> get_addon(RouteCall call) {
    auto store = config_store(call.handles);
    if (!store) co_return unexpected(store.error());
    auto host = addon_host(call.handles);
    if (!host) co_return unexpected(host.error());
    const TerminalServerConfig snapshot = co_await (*store)->snapshot();
    co_return get_addon_detail(**host, snapshot, std::string(call.param));
}

Async<RouteResult> get_addon_source(RouteCall call) {
    auto id = id_before_suffix(call.request, "/source", "invalid addon path");
    if (!id) co_return unexpected(id.error());
    auto host = addon_host(call.handles);
    if (!host) co_return unexpected(host.error());
    log()->debug("API: get_addon_source('{}')", *id);
    auto source = (*host)->get_source(*id);
    if (!source) co_return unexpected(bad("addon not found: " + *id));
    co_return json_answer(WebAddonSource{std::move(*source)});
}

Async<RouteResult> export_addon(RouteCall call) {
    auto id = id_before_suffix(call.request, "/export", "invalid addon path");
    if (!id) co_return unexpected(id.error());
    auto host = addon_host(call.handles);
    if (!host) co_return unexpected(host.error());
    log()->debug("API: export_addon_zip('{}')", *id);
    const auto instance = (*host)->get_instance(*id);
    if (!instance) co_return unexpected(bad("addon not found: " + *id));
    auto archive = export_addon_zip(*id, *instance);
    if (!archive) co_return unexpected(bad(std::move(archive.error())));
    co_return HttpResponse::bytes_with_headers(
        "application/zip", std::move(*archive),
        {{"Content-Disposition", "attachment; filename=\"" + *id + ".zip\""}});
}

Async<RouteResult> upload_addon(RouteCall call) {
    if (call.request.body.empty()) co_return unexpected(bad("upload body is empty"));
    auto store = config_store(call.handles);
    if (!store) co_return unexpected(store.error());
    auto host = addon_host(call.handles);
    if (!host) co_return unexpected(host.error());
    const TerminalServerConfig snapshot = co_await (*store)->snapshot();
    log()->info("API: upload_addon_zip() {} bytes", call.request.body.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(call.request.body.data());
    // Inflating and writing the files blocks; the host bounds every entry it inflates.
    const std::shared_ptr<AddonHost> addons = *host;
    const std::size_t size = call.request.body.size();
    auto job = [addons, bytes, size] {
        return addons->install_zip(std::span<const std::uint8_t>(bytes, size));
    };
    auto installing = common::async::spawn_blocking(std::move(job));
    auto installed = co_await std::move(installing);
    if (!installed) co_return unexpected(bad(std::move(installed.error())));
    const auto instance = (*host)->get_instance(installed->id);
    if (!instance) co_return unexpected(bad("addon not found: " + installed->id));
    co_return json_answer(addon_to_web_info(*instance, snapshot));
}

Async<RouteResult> put_addon_config(RouteCall call) {
    auto id = id_before_suffix(call.request, "/config", "invalid addon config path");
    if (!id) co_return unexpected(id.error());
    auto form = parse_body<WebAddonConfigUpdate>(call.request);
    if (!form) co_return unexpected(form.error());
    auto store = config_store(call.handles);
    if (!store) co_return unexpected(store.error());
    auto host = addon_host(call.handles);
    if (!host) co_return unexpected(host.error());
    log()->info("API: apply_addon_config('{}') enabled={}, config_keys=[{}]", *id, form->enabled,
                joined_keys(form->user_config));
    if (!(*host)->get_instance(*id)) co_return unexpected(bad("addon not found: " + *id));
    for (const auto& [key, value] : form->user_config)
        if (!value.empty() && !value.starts_with("enc-v2:"))
            log()->debug("API: encrypting config field '{}' for addon '{}'", key, *id);
    auto values = protected_values(form->user_config);
    if (!values)
        co_return unexpected(ConfigError::validation("failed to encrypt addon config: " + values.error()));
    const std::size_t count = values->size();
    // Applied to the configuration as it is when the update's turn comes, so a concurrent change of
    // another section or addon is kept.
    config::ConfigManager::Change change = [&](TerminalServerConfig& next) -> expected<void, ConfigError> {
        next.addons.entries[*id] = config::AddonEntryConfig{form->enabled, std::move(*values)};
        return {};
    };
    auto updating = (*store)->update(std::move(change));
    auto stored = co_await std::move(updating);
    if (!stored) co_return unexpected(stored.error());
    log()->info("API: addon '{}' config saved: enabled={}, fields={}", *id, form->enabled, count);
    co_return get_addon_detail(**host, *stored, *id);
}

Async<RouteResult> put_addon_source(RouteCall call) {
    auto id = id_before_suffix(call.request, "/source", "invalid addon source path");
    if (!id) co_return unexpected(id.error());
    auto form = parse_body<WebAddonSourceUpdate>(call.request);
    if (!form) co_return unexpected(form.error());
    auto store = config_store(call.handles);
    if (!store) co_return unexpected(store.error());
    auto host = addon_host(call.handles);
    if (!host) co_return unexpected(host.error());
    const TerminalServerConfig snapshot = co_await (*store)->snapshot();
    log()->info("API: save_addon_source('{}') {} bytes", *id, form->source.size());
    const std::shared_ptr<AddonHost> addons = *host;
    auto job = [addons, name = *id, source = std::move(form->source)] {
        return addons->save_source_override(name, source);
    };
    auto saving = common::async::spawn_blocking(std::move(job));
    auto saved = co_await std::move(saving);
    if (!saved) co_return unexpected(bad(std::move(saved.error())));
    co_return get_addon_detail(**host, snapshot, *id);
}

Async<RouteResult> reset_addon_source(RouteCall call) {
    auto id = id_before_suffix(call.request, "/source", "invalid addon source path");
    if (!id) co_return unexpected(id.error());
    auto store = config_store(call.handles);
    if (!store) co_return unexpected(store.error());
    auto host = addon_host(call.handles);
    if (!host) co_return unexpected(host.error());
    const TerminalServerConfig snapshot = co_await (*store)->snapshot();
    log()->info("API: reset_addon_source('{}')", *id);
    const std::shared_ptr<AddonHost> addons = *host;
    auto job = [addons, name = *id] { return addons->reset_source_override(name); };
    auto resetting = common::async::spawn_blocking(std::move(job));
    auto reset = co_await std::move(resetting);
    if (!reset) co_return unexpected(bad(std::move(reset.error())));
    co_return get_addon_detail(**host, snapshot, *id);
}

Async<RouteResult> delete_addon(RouteCall call) {
    auto id = addon_id_from_path(normalized_path(call.request.target));
    if (!id) co_return unexpected(id.error());
    auto host = addon_host(call.handles);
    if (!host) co_return unexpected(host.error());
    log()->info("API: delete_addon('{}')", *id);
    const std::shared_ptr<AddonHost> addons = *host;
    auto job = [addons, name = *id] { return addons->delete_addon(name); };
    auto deleting = common::async::spawn_blocking(std::move(job));
    auto deleted = co_await std::move(deleting);
    if (!deleted) co_return unexpected(bad(std::move(deleted.error())));
    co_return HttpResponse::empty(204);
}

}  // namespace quarn::server::web::api

#include "server/web/api/common.hpp"

#include "common/secrets/secrets.hpp"
#include "common/unicode_trim.hpp"
#include "server/addon/host.hpp"
#include "server/runtime/services.hpp"

namespace quarn::server::web::api {

expected<std::shared_ptr<config::ConfigManager>, config::ConfigError> config_store(
    const WebHandles& handles) {
    if (!handles.context || !handles.context->config)
        return unexpected(config::ConfigError::io("the configuration store is not available"));
    return handles.context->config;
}

std::string trimmed(std::string_view text) {
    return std::string(common::trim_unicode_whitespace(text));
}

std::optional<std::string> trimmed_or_none(std::string_view text) {
    std::string value = trimmed(text);
    if (value.empty()) return std::nullopt;
    return value;
}

std::optional<addon::AddonInstance> installed_addon(const WebHandles& handles, const std::string& id) {
    if (!handles.context || !handles.context->addon_host) return std::nullopt;
    return handles.context->addon_host->get_instance(id);
}

std::string shown_secret(const std::string& stored) {
    if (!stored.starts_with(common::secrets::kProtectedPrefix)) return stored;
    auto plain = common::secrets::decrypt_addon_secret(stored);
    return plain ? std::move(*plain) : stored;
}

expected<config::StringMap, std::string> protected_values(const config::StringMap& values) {
    config::StringMap out;
    for (const auto& [key, value] : values) {
        if (value.empty() || value.starts_with(common::secrets::kProtectedPrefix)) {
            out[key] = value;
            continue;
        }
        auto stored = common::secrets::encrypt_addon_secret(value);
        if (!stored) return unexpected(std::move(stored.error()));
        out[key] = std::move(*stored);
    }
    return out;
}

}  // namespace quarn::server::web::api

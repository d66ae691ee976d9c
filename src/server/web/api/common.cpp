#include "server/web/api/common.hpp"

#include "common/unicode_trim.hpp"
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

}  // namespace quarn::server::web::api

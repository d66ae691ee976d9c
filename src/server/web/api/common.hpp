#pragma once
// What the settings routes share: the configuration store of the server run, and ASCII trimming.

#include <memory>
#include <string>
#include <string_view>

#include "server/config/store.hpp"
#include "server/web/router.hpp"

namespace quarn::server::web::api {

// The configuration store, or an I/O error when the server run has none (a bare router in tests).
expected<std::shared_ptr<config::ConfigManager>, config::ConfigError> config_store(const WebHandles& handles);
std::string trimmed(std::string_view text);
// The trimmed text, or nothing when that is empty.
std::optional<std::string> trimmed_or_none(std::string_view text);

}  // namespace quarn::server::web::api

#pragma once
// What the settings routes share: the configuration store and addon host of the server run, the
// protection of addon settings, and white-space trimming.

#include <memory>
#include <string>
#include <string_view>

#include "server/addon/records.hpp"
#include "server/config/store.hpp"
#include "server/web/router.hpp"

namespace quarn::server::web::api {

// The configuration store, or an I/O error when the server run has none (a bare router in tests).
expected<std::shared_ptr<config::ConfigManager>, config::ConfigError> config_store(const WebHandles& handles);
std::string trimmed(std::string_view text);
// The trimmed text, or nothing when that is empty.
std::optional<std::string> trimmed_or_none(std::string_view text);

// The installed addon of that id, or nothing (also when the server run has no addon host).
std::optional<addon::AddonInstance> installed_addon(const WebHandles& handles, const std::string& id);
// An addon setting as the forms show it: an "enc-v2:" value decrypted, kept as stored when that fails.
std::string shown_secret(const std::string& stored);
// The settings with every non-empty value that is not yet "enc-v2:" protected; the error is the
// protector's text.
expected<config::StringMap, std::string> protected_values(const config::StringMap& values);

}  // namespace quarn::server::web::api

#pragma once
// The registry of every addon the server knows: the eleven built-ins compiled into the server and the
// packages users uploaded into the addons folder (<home>/.ostrelterminal/addons), where a file <id>.js
// named after a built-in replaces that built-in's script. Created once at start-up and shared; every
// lookup hands out copies, so no script ever runs under the registry's lock.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "core/expected.hpp"
#include "server/addon/records.hpp"

namespace quarn::server::addon {

// The ids of the built-in addons in registration order.
extern const std::vector<std::string_view> kBuiltinAddonIds;

// The kinds an uploaded package may declare.
extern const std::vector<std::string_view> kAddonKinds;

// <USERPROFILE or HOME>/.ostrelterminal/addons; nothing when the chosen variable is unset or empty.
std::optional<std::filesystem::path> default_addons_dir();

class AddonHost {
public:
    // Registers the built-ins, then loads the folder (reload).
    static std::shared_ptr<AddonHost> with_dir(std::optional<std::filesystem::path> addons_dir);

    // Rebuilds the live table from the built-ins and the folder.
    void reload();

    std::optional<std::string> get_source(const std::string& id) const;
    std::optional<AddonInstance> get_instance(const std::string& id) const;
    std::vector<AddonInstance> instances() const;
    // The default of the live manifest's "timeout" field.
    std::optional<std::string> config_field_default(const std::string& id) const;

    const std::optional<std::filesystem::path>& addons_dir() const { return addons_dir_; }
    expected<std::filesystem::path, std::string> require_dir() const;

    expected<AddonManifest, std::string> install_zip(std::span<const std::uint8_t> bytes);
    expected<void, std::string> delete_addon(const std::string& id);
    expected<void, std::string> save_source_override(const std::string& id, const std::string& source);
    expected<void, std::string> reset_source_override(const std::string& id);

private:
    explicit AddonHost(std::optional<std::filesystem::path> addons_dir)
        : addons_dir_(std::move(addons_dir)) {}
    void register_builtin(const std::string& id, std::string_view manifest_json, std::string_view source);

    std::optional<std::filesystem::path> addons_dir_;
    std::map<std::string, AddonInstance> builtins_;
    mutable std::shared_mutex mutex_;
    std::map<std::string, AddonInstance> instances_;
};

// The checks of an uploaded manifest's id and kind.
expected<void, std::string> validate_upload(const AddonManifest& manifest);

}  // namespace quarn::server::addon

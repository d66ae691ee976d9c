#pragma once
// The records of an addon: its manifest with the settings it can be configured with, and the form in
// which the registry holds an installed addon.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.hpp"
#include "core/json/rules.hpp"

namespace quarn::server::addon {

enum class AddonFieldType { Text, Password, Boolean, Number, Integer, Textarea };
QUARN_DESCRIBE_ENUM(AddonFieldType, Text, Password, Boolean, Number, Integer, Textarea)
QUARN_JSON_ENUM_NAMES(AddonFieldType, "text", "password", "boolean", "number", "integer", "textarea")

// The capitalised name that the registry's debug lines show ("Textarea").
std::string_view debug_name(AddonFieldType type);

struct AddonConfigField {
    std::string key;
    std::string label;
    AddonFieldType field_type = AddonFieldType::Text;
    bool required = false;
    std::optional<std::string> default_value;  // also read as "default"
    std::optional<std::string> description;
    bool operator==(const AddonConfigField&) const = default;
};
QUARN_DESCRIBE(AddonConfigField, (key, label, field_type, required, default_value, description))
QUARN_JSON_RECORD(AddonConfigField, core::json::plain, core::json::defaulted("field_type"),
                  core::json::defaulted("required"),
                  core::json::FieldRule{"default_value", core::json::Write::Always, core::json::Read::Default}
                      .alias("default"),
                  core::json::FieldRule{"description", core::json::Write::Always, core::json::Read::Default})

struct AddonManifest {
    std::string id;
    std::string name;
    std::string description;
    std::string author;
    std::string email;
    std::string date;
    std::string type;
    std::vector<AddonConfigField> config_fields;
    bool operator==(const AddonManifest&) const = default;
};
QUARN_DESCRIBE(AddonManifest, (id, name, description, author, email, date, type, config_fields))
QUARN_JSON_RECORD(AddonManifest, core::json::plain, core::json::defaulted("config_fields"))

struct AddonInstance {
    AddonManifest manifest;
    std::string source;
    bool builtin = false;
    bool modified = false;  // a built-in running a saved source override
    bool operator==(const AddonInstance&) const = default;
};

// The manifest in `text`, or the JSON reader's message.
expected<AddonManifest, std::string> parse_manifest(std::string_view text);
// Pretty-printed with two-space indentation, every key present (absent values as null).
expected<std::string, std::string> write_manifest(const AddonManifest& manifest);

}  // namespace quarn::server::addon

/*
 * Turns manifests into JSON text and back through the rules declared with the records, and names
 * field types for debug output.
 */
#include "server/addon/records.hpp"

#include "core/json/document.hpp"

namespace quarn::server::addon {

std::string_view debug_name(AddonFieldType type) {
    switch (type) {
        case AddonFieldType::Text:
            return "Text";
        case AddonFieldType::Password:
            return "Password";
        case AddonFieldType::Boolean:
            return "Boolean";
        case AddonFieldType::Number:
            return "Number";
        case AddonFieldType::Integer:
            return "Integer";
        case AddonFieldType::Textarea:
            return "Textarea";
    }
    // Reached only by a value outside the enumerators; with no default case, compilers can warn
    // about a newly added one.
    return "Text";
}

expected<AddonManifest, std::string> parse_manifest(std::string_view text) {
    auto manifest = core::json::read_document<AddonManifest>(text);
    if (!manifest) return unexpected(manifest.error().message());
    // The move spares a copy of the strings and fields.
    return std::move(*manifest);
}

expected<std::string, std::string> write_manifest(const AddonManifest& manifest) {
    return core::json::write_document(manifest, core::json::Style::Pretty);
}

}  // namespace quarn::server::addon

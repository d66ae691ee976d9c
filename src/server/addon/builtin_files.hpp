#pragma once
// The manifests and scripts of the built-in addons (src/server/addon/builtin/), embedded at build time.

#include <cstddef>
#include <span>
#include <string_view>

namespace quarn::server::addon {

struct BuiltinFile {
    std::string_view name;  // "openai-llm.json"
    std::string_view text;
};

std::span<const BuiltinFile> builtin_files();

}  // namespace quarn::server::addon

#pragma once
// Paths held as text by the walks: joined without doubling a separator.

#include <string>
#include <string_view>

namespace quarn::server::files {

inline std::string join_path(std::string_view folder, std::string_view name) {
    std::string out(folder);
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
    return out;
}

}  // namespace quarn::server::files

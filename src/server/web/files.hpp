#pragma once
// The Web UI's files, compiled into the program at build time (generated table, sorted by path).

#include <cstddef>
#include <span>
#include <string_view>

namespace quarn::server::web {

struct WebFile {
    std::string_view
        path;  // relative to the Web UI root, "/" separated: "index.js", "licenses/0a1b2c3d4e5f.txt"
    const unsigned char* data;
    std::size_t size;

    std::string_view bytes() const { return {reinterpret_cast<const char*>(data), size}; }
};

// Every file, sorted by path in byte order.
std::span<const WebFile> web_files();
// The file at exactly that path, or null.
const WebFile* find_web_file(std::string_view path);

}  // namespace quarn::server::web

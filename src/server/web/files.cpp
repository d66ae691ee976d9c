/*
 * Finds one embedded Web UI file by binary search, relying on the table's byte order.
 */
#include "server/web/files.hpp"

#include <algorithm>

namespace quarn::server::web {

const WebFile* find_web_file(std::string_view path) {
    const auto files = web_files();
    auto it = std::lower_bound(files.begin(), files.end(), path,
                               [](const WebFile& file, std::string_view key) { return file.path < key; });
    // lower_bound stops at the first path not below the key, so "index" lands on "index.js" and is
    // refused here.
    if (it == files.end() || it->path != path) return nullptr;
    return &*it;
}

}  // namespace quarn::server::web

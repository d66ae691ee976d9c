/*
 * Builds a folder path one component at a time, as mkdir -p does, and then confirms the result.
 */
#include "screen/server/private_dirs.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace quarn::screen::server {

bool make_private_dirs(const std::filesystem::path& folder, int& error) {
    std::filesystem::path partial;
    for (const auto& part : folder) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            error = errno;
            return false;
        }
    }
    // EEXIST also comes back for a plain file, so the last component still needs this check.
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = ENOTDIR;
        return false;
    }
    return true;
}

}  // namespace quarn::screen::server

/*
 * Resolves the home folder in two steps; an empty HOME counts as unset, and a failed lookup gives
 * nullopt.
 */
#include "common/home.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace quarn::common {

std::optional<std::filesystem::path> home_folder() {
    if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* result = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir &&
        *result->pw_dir) {
        // pw_dir points into buf, so the path takes its copy before buf is freed.
        return std::filesystem::path(result->pw_dir);
    }
    return std::nullopt;
}

}  // namespace quarn::common

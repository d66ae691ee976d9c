#pragma once
// A private folder for one benchmark run, inside our per-user folder ($XDG_RUNTIME_DIR/quarn, else
// ~/.ostrelterminal/tmp).

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace quarn::bench {

// The same folder for every call of one run; `prefix` names it.
inline const std::filesystem::path& work_dir(const std::string& prefix) {
    namespace fs = std::filesystem;
    static const fs::path dir = [&prefix] {
        fs::path base;
        if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
            base = fs::path(runtime) / "quarn";
        } else {
            const char* home = std::getenv("HOME");
            base = fs::path(home ? home : ".") / ".ostrelterminal" / "tmp";
        }
        fs::create_directories(base);
        fs::permissions(base, fs::perms::owner_all, fs::perm_options::replace);
        std::string pattern = (base / (prefix + "-XXXXXX")).string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make the benchmark folder");
        return fs::path(pattern);
    }();
    return dir;
}

}  // namespace quarn::bench

/*
 * Collects gitignore rules into one ordered list and answers path queries by scanning that list
 * backwards. build_ignore_matcher() fills it from general to specific: the exclude file, then each
 * folder's file before those of its subfolders. is_ignored() depends on that order, since the last
 * applicable rule set with an opinion decides. Load and scan failures are at most logged, so the
 * matcher is built from whatever could be read.
 */
#include "server/files/fs_watcher/ignore_matcher.hpp"

#include <spdlog/spdlog.h>

#include <system_error>

#include "server/files/fs_watcher/types.hpp"

namespace quarn::server::files::fs_watcher {

namespace fs = std::filesystem;

namespace {

// The error_code overload makes a path that cannot be queried count as no file instead of
// throwing.
bool is_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

}  // namespace

void add_scoped_gitignore(std::vector<ScopedGitignore>& list, const fs::path& scope, const fs::path& file) {
    auto loaded = Gitignore::load(scope, file);
    if (!loaded) {
        if (diagnostics_enabled())
            spdlog::warn("failed to build fs watcher gitignore matcher root={} error={}", scope.string(),
                         loaded.error());
        return;
    }
    if (!loaded->errors().empty() && diagnostics_enabled()) {
        std::string joined;
        for (const auto& error : loaded->errors())
            joined += (joined.empty() ? "" : "; ") + error;
        spdlog::warn("failed to add fs watcher gitignore file path={} error={}", file.string(), joined);
    }
    list.push_back(ScopedGitignore{scope, std::move(*loaded)});
}

void add_gitignore_files(std::vector<ScopedGitignore>& list, const fs::path& directory) {
    // Appended before the recursion below, so a parent's rules precede its children's in the list.
    if (auto file = directory / ".gitignore"; is_file(file)) add_scoped_gitignore(list, directory, file);
    std::error_code ec;
    fs::directory_iterator it(directory, ec);
    if (ec) {
        if (diagnostics_enabled())
            spdlog::debug("failed to scan directory for fs watcher gitignore files directory={} error={}",
                          directory.string(), ec.message());
        return;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto& entry = *it;
        if (entry.path().filename() == ".git") continue;
        std::error_code type_error;
        // Does not follow links, so a link to a folder is not entered and cannot lead the
        // recursion into a cycle.
        const auto status = entry.symlink_status(type_error);
        if (type_error) {
            if (diagnostics_enabled())
                spdlog::debug(
                    "failed to read file type while scanning fs watcher gitignore files path={} error={}",
                    entry.path().string(), type_error.message());
            continue;
        }
        if (fs::is_directory(status)) add_gitignore_files(list, entry.path());
    }
}

IgnoreMatcher build_ignore_matcher(const fs::path& root) {
    IgnoreMatcher matcher{root, {}};
    if (auto exclude = root / ".git" / "info" / "exclude"; is_file(exclude))
        add_scoped_gitignore(matcher.gitignores, root, exclude);
    add_gitignore_files(matcher.gitignores, root);
    return matcher;
}

bool IgnoreMatcher::is_ignored(const fs::path& path) const {
    if (path_is_within(path, root / ".git")) return true;
    if (!path_is_within(path, root)) return false;
    std::error_code ec;
    // A path that no longer exists yields false here and is matched as a file.
    const bool path_is_dir = fs::is_directory(path, ec);
    // With "*.log" in the root file and "!x.log" in a/.gitignore, a/x.log meets the deeper file
    // first and is not ignored.
    for (auto it = gitignores.rbegin(); it != gitignores.rend(); ++it) {
        if (it->rules.empty() || !path_is_within(path, it->root)) continue;
        auto current = path;
        bool is_dir = path_is_dir;
        for (;;) {
            // A scope folder is not tested against its own rules; shallower files decide about it.
            if (paths_equal(current, it->root)) break;
            switch (it->rules.matched_path(current, is_dir)) {
                case Gitignore::Match::Ignore:
                    return true;
                case Gitignore::Match::Whitelist:
                    return false;
                case Gitignore::Match::None:
                    break;
            }
            auto parent = current.parent_path();
            if (parent == current || !path_is_within(parent, it->root)) break;
            current = std::move(parent);
            // A parent is necessarily a folder, so folder-only patterns can hit: for build/out/a.o
            // and "build/", the climb tries the file, build/out, then build, which matches.
            is_dir = true;
        }
    }
    return false;
}

}  // namespace quarn::server::files::fs_watcher

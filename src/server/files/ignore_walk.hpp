#pragma once
// A depth-first walk of a folder that leaves out what a developer's tools leave out: hidden entries
// (names starting with "."), and what the ignore files say, nearest rules first: ".ignore" files
// anywhere, and inside a git repository its ".gitignore" files, ".git/info/exclude" and the user's
// global excludes file (core.excludesFile, else $XDG_CONFIG_HOME/git/ignore, else
// ~/.config/git/ignore). The ignore files of the start folder's parents count too; a ".gitignore" rules
// only up to the repository that holds it. Symbolic links are reported but never followed; ".git" is
// never reported or entered; unreadable folders are passed over. Blocking.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/files/gitignore.hpp"

namespace quarn::server::files {

struct IgnoreWalkEntry {
    std::string_view path;  // the start folder as given, then "/" and the entry's relative path
    std::string_view name;
    bool is_dir = false;
    bool is_symlink = false;
    std::size_t depth = 0;  // 0 for the start folder itself
    bool marked = false;    // what the run's `mark` said of its name
};

enum class WalkStep { Continue, SkipFolder, Stop };

// The global excludes file git would read, when there is one.
std::optional<std::filesystem::path> global_excludes_file();

class IgnoreWalk {
public:
    // Reads the ignore files above `root` and the global excludes file now.
    explicit IgnoreWalk(std::filesystem::path root);
    ~IgnoreWalk();

    // Calls `visit` for the start folder and then every entry that is not left out, in the order the
    // system lists each folder, folders before their contents. SkipFolder keeps the walk out of a
    // folder; Stop ends it. Folders are read and judged ahead on `threads` threads (0: one per core);
    // `visit` is called on the calling thread only, in the same order whatever their number. `mark`,
    // when given, is asked of every entry's name on those threads, ahead of `visit`.
    void run(const std::function<WalkStep(const IgnoreWalkEntry&)>& visit, unsigned threads = 0,
             const std::function<bool(std::string_view name)>& mark = nullptr);

    struct Rules;

private:
    std::filesystem::path root_;
    std::shared_ptr<const Rules> above_;  // the start folder's parents, nearest first
    std::optional<Gitignore> global_;
};

}  // namespace quarn::server::files

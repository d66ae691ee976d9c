/*
 * Finds the filter names that git's configuration lists for a command about to run, and remembers
 * the answer so that a repeated question costs a few `stat` calls instead of a git process.
 * `content_read_filters` derives a key from the folder, global options and environment, tries the
 * memory, and otherwise runs the lookup, which stores its result when every file it rests on can
 * be compared later. The memory is one process-wide map behind a mutex, and an entry is used only
 * while all its marks still match the disk. `remembered_repository` and `remembered_top_level`
 * answer from the same entries and never start git.
 */
#include "server/git/filter_lookup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "server/git/read_safety.hpp"

extern char** environ;

namespace quarn::server::git {

namespace {

namespace fs = std::filesystem;
using namespace std::string_view_literals;

// When the map holds this many entries, the next one stored empties it first; that costs new
// lookups, not wrong answers.
constexpr std::size_t kMostRemembered = 256;
// Bounds the walk towards "/". A repository whose top lies further up is not found among the
// levels, so its lookup is not remembered.
constexpr std::size_t kMostLevels = 64;
// A file changed this recently may change again within the same time stamp, unseen by its stat.
constexpr auto kSettled = std::chrono::seconds(2);

// Global options that leave git where it runs, reading what it reads.
constexpr std::array kHarmlessGlobals = {"--literal-pathspecs"sv, "--no-optional-locks"sv, "--no-pager"sv,
                                         "--no-replace-objects"sv};

// What stat() says of a path, enough to tell that it changed. A folder that git finds as the repository
// is compared by its identity alone: its time stamps move with every write of the index or a ref.
struct Mark {
    // A missing path is a valid mark too: two missing ones are equal, so a file that appears
    // later, such as a new "~/.gitconfig", counts as a change.
    bool exists = false;
    bool identity_only = false;
    dev_t dev = 0;
    ino_t ino = 0;
    mode_t type = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};

    bool operator==(const Mark& other) const {
        if (exists != other.exists) return false;
        if (!exists) return true;
        if (dev != other.dev || ino != other.ino || type != other.type) return false;
        if (identity_only) return true;
        // The change time catches a rewrite that keeps the size and puts the old modification time
        // back.
        return size == other.size && mtime.tv_sec == other.mtime.tv_sec &&
               mtime.tv_nsec == other.mtime.tv_nsec && ctime.tv_sec == other.ctime.tv_sec &&
               ctime.tv_nsec == other.ctime.tv_nsec;
    }
};

// Follows symbolic links, so the mark describes the file git would read. Any failure of `stat`
// counts as missing, not just an absent file.
Mark mark_of(const std::string& path, bool identity_only = false) {
    Mark mark;
    mark.identity_only = identity_only;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return mark;
    mark.exists = true;
    mark.dev = st.st_dev;
    mark.ino = st.st_ino;
    mark.type = st.st_mode & S_IFMT;
    mark.size = st.st_size;
    mark.mtime = st.st_mtim;
    mark.ctime = st.st_ctim;
    return mark;
}

struct Remembered {
    std::vector<std::pair<std::string, Mark>> marks;
    std::vector<std::string> names;
    // The folder, options and environment are in the map key as well; they are kept apart here so
    // that `remembered_repository` can search by folder without knowing the options.
    std::string folder;
    std::vector<std::string> globals;
    std::map<std::string, std::string> env;
    std::string top;  // the work tree's top-level folder
    std::vector<std::string> merge_branches;
};

// Takes a fresh mark of each path, in the mode the kept one was stored with, and one difference is
// enough to fail. It touches the disk, so callers work on a copy of the entry, outside the lock.
bool still_holds(const Remembered& entry) {
    return std::all_of(entry.marks.begin(), entry.marks.end(), [](const auto& kept) {
        return mark_of(kept.first, kept.second.identity_only) == kept.second;
    });
}

struct Memory {
    std::mutex mutex;
    std::unordered_map<std::string, Remembered> entries;
};

Memory& memory() {
    static Memory instance;
    return instance;
}

// The variables by which git finds its repository and configuration, as the child will see them.
std::map<std::string, std::string> git_environment(const std::map<std::string, std::string>& overrides) {
    std::map<std::string, std::string> found;
    const auto wanted = [](std::string_view name) {
        return name.starts_with("GIT_") || name == "HOME" || name == "XDG_CONFIG_HOME";
    };
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const auto eq = text.find('=');
        if (eq == std::string_view::npos || !wanted(text.substr(0, eq))) continue;
        // `emplace` keeps the first value when a variable occurs twice. The overrides below use
        // assignment instead and replace what was inherited.
        found.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
    }
    for (const auto& [name, value] : overrides)
        if (wanted(name)) found[name] = value;
    return found;
}

// The configuration files outside the repository that git may read with `env`: more than it does is
// harmless, as each is only compared.
std::vector<std::string> user_config_files(const std::map<std::string, std::string>& env) {
    std::vector<std::string> files{"/etc/gitconfig"};
    const auto value = [&](const char* name) -> std::string {
        const auto it = env.find(name);
        return it == env.end() ? std::string() : it->second;
    };
    for (const char* name : {"GIT_CONFIG_SYSTEM", "GIT_CONFIG_GLOBAL"})
        if (!value(name).empty()) files.push_back(value(name));
    const std::string home = value("HOME");
    // With HOME "/home/u" and no XDG_CONFIG_HOME the list gets "/home/u/.gitconfig" and
    // "/home/u/.config/git/config"; a non-empty XDG_CONFIG_HOME replaces the second.
    if (!home.empty()) files.push_back(home + "/.gitconfig");
    if (!value("XDG_CONFIG_HOME").empty())
        files.push_back(value("XDG_CONFIG_HOME") + "/git/config");
    else if (!home.empty())
        files.push_back(home + "/.config/git/config");
    return files;
}

// Resolves links, so different spellings of one folder share an entry and the folder can be
// compared with the paths git prints.
std::optional<std::string> real_folder(const fs::path& path) {
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
    return std::string(buffer);
}

// Where a lookup can be remembered: the resolved working folder, the global options it keeps and the
// key it is remembered under. Nothing when git would run elsewhere or read more than the folder decides.
struct Place {
    std::string folder;
    std::vector<std::string> globals;
    std::map<std::string, std::string> env;
    std::string key;
};

std::optional<Place> place_of(const std::vector<std::string>& args, const session::ProcessOptions& options) {
    if (!options.cwd) return std::nullopt;
    auto folder = real_folder(*options.cwd);
    if (!folder) return std::nullopt;
    Place place{std::move(*folder), {}, git_environment(options.env), {}};
    // Walks the global options up to the subcommand: {"-c", "a=b", "--no-pager", "diff"} keeps the
    // first three. An option outside the known list, such as "-C" or "--git-dir", may send git to
    // another repository, so it rules out remembering; so does a "-c" with nothing after it.
    for (std::size_t i = 0; i < args.size() && args[i].starts_with('-'); ++i) {
        if (args[i] == "-c" && i + 1 < args.size()) {
            place.globals.push_back(args[i]);
            place.globals.push_back(args[++i]);
        } else if (std::find(kHarmlessGlobals.begin(), kHarmlessGlobals.end(), args[i]) !=
                   kHarmlessGlobals.end()) {
            place.globals.push_back(args[i]);
        } else {
            return std::nullopt;
        }
    }
    // Arguments, paths and variables cannot contain a zero byte, which makes it an unambiguous
    // separator, and the '\1' marks where the options end. Folder "/r" with "-c", "x=y" and
    // HOME=/h gives "/r\0-c\0x=y\0\1HOME=/h\0". The environment is a sorted map, so equal
    // environments give equal keys.
    place.key = place.folder;
    place.key += '\0';
    for (const auto& value : place.globals) {
        place.key += value;
        place.key += '\0';
    }
    place.key += '\1';
    for (const auto& [name, value] : place.env) {
        place.key += name + "=" + value;
        place.key += '\0';
    }
    return place;
}

std::optional<std::vector<std::string>> remembered_names(const Place& place) {
    Remembered entry;
    {
        std::lock_guard lock(memory().mutex);
        const auto it = memory().entries.find(place.key);
        if (it == memory().entries.end()) return std::nullopt;
        // Copied so that the `stat` calls of `still_holds` run without the lock and a slow disk
        // does not hold up other threads.
        entry = it->second;
    }
    if (!still_holds(entry)) {
        std::lock_guard lock(memory().mutex);
        // Another thread may have stored a fresh entry since the copy was made; erasing that one
        // merely costs another lookup.
        memory().entries.erase(place.key);
        return std::nullopt;
    }
    return std::move(entry.names);
}

void remember(const Place& place, Remembered entry) {
    std::lock_guard lock(memory().mutex);
    if (memory().entries.size() >= kMostRemembered) memory().entries.clear();
    memory().entries.insert_or_assign(place.key, std::move(entry));
}

// A final line break adds no empty line: "a\nb\n" gives two lines. The count of three expected
// from `rev-parse` relies on this.
std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        lines.emplace_back(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return lines;
}

// The lookup, remembered when everything it depends on can be checked later. The marks are taken before
// git runs: a file that changes while it reads then no longer matches them.
quarn::expected<FilterLookup, std::string> look_up(const std::string& program,
                                                   const std::vector<std::string>& args,
                                                   const session::ProcessOptions& options,
                                                   const std::optional<Place>& place) {
    session::ProcessOptions lookup = options;
    // The lookup is a different command, so it must not be fed the input meant for the caller's
    // one.
    lookup.input.reset();
    lookup.capture_stdout = true;
    lookup.capture_stderr = true;
    if (!place) {
        auto listed = session::run_captured(program, filter_lookup_arguments(args), lookup);
        if (!listed) return quarn::unexpected(listed.error());
        return FilterLookup{parse_config_listing(listed->out).filters, false};
    }

    // Taken before the first mark, so that the settling test at the end measures from a moment no
    // later than any of them.
    const auto started = std::chrono::system_clock::now();
    std::vector<std::string> levels;
    // From "/r/a" this collects "/r/a", "/r" and "/". The root is its own parent, which ends the
    // walk.
    for (fs::path level = place->folder; levels.size() < kMostLevels; level = level.parent_path()) {
        levels.push_back(level.string());
        if (level == level.parent_path()) break;
    }
    std::map<std::string, Mark> before;
    for (const auto& level : levels) {
        const std::string dot_git = level == "/" ? "/.git" : level + "/.git";
        // The levels are marked before it is known which one is the top; `keep` later picks the
        // marks that matter. Marking after git had answered would miss a change made in between.
        for (const auto& path : {level, dot_git, dot_git + "/config", dot_git + "/commondir"})
            before.emplace(path, mark_of(path));
    }
    const auto user_files = user_config_files(place->env);
    for (const auto& path : user_files)
        before.emplace(path, mark_of(path));

    std::vector<std::string> top_args = place->globals;
    for (const char* arg :
         {"rev-parse", "--path-format=absolute", "--show-toplevel", "--git-dir", "--git-common-dir"})
        top_args.emplace_back(arg);
    // Runs beside the configuration listing to save waiting for one after the other. It borrows
    // local variables by reference, so `get` comes before any return that follows.
    auto top_run = std::async(std::launch::async, [&program, &top_args, &lookup] {
        return session::run_captured(program, top_args, lookup);
    });
    auto listed = session::run_captured(program, filter_lookup_arguments(args), lookup);
    auto top = top_run.get();
    if (!listed) return quarn::unexpected(listed.error());
    auto listing = parse_config_listing(listed->out);
    FilterLookup found{listing.filters, false};
    // Included files and per-worktree configuration are further sources that the marks do not
    // cover, so such an answer is returned but not remembered. The same goes for a failure of
    // either git run.
    if (!listed->success() || !top || !top->success() || listing.includes || listing.worktree_config)
        return found;

    // A plain work tree whose ".git" folder lies at its top, above or at the working folder.
    const auto lines = split_lines(top->out);
    // The lines are the top level, the git folder and the common folder. A path that itself
    // contains a line break yields more than three and is given up here.
    if (lines.size() != 3) return found;
    const std::string& root = lines[0];
    const std::string git_dir = root == "/" ? "/.git" : root + "/.git";
    // In a linked worktree the git folder lies elsewhere and differs from "<top>/.git", so it is
    // not remembered.
    if (lines[1] != git_dir || lines[2] != git_dir) return found;
    const auto at_root = std::find(levels.begin(), levels.end(), root);
    if (at_root == levels.end()) return found;

    Remembered entry{{}, listing.filters, place->folder, place->globals, place->env, root, listing.merge_branches};
    // Reuses the mark taken before git ran and changes just its mode. `at` throws for an unmarked
    // path, so a path passed here must have been put into `before` above.
    const auto keep = [&](const std::string& path, bool identity_only) {
        Mark mark = before.at(path);
        mark.identity_only = identity_only;
        entry.marks.emplace_back(path, mark);
    };
    // Below the top, an entry added or removed could be a repository git would find first.
    for (auto level = levels.begin(); level != at_root; ++level)
        keep(*level, false);
    keep(git_dir, true);
    if (!before.at(git_dir).exists || before.at(git_dir).type != S_IFDIR) return found;
    keep(git_dir + "/config", false);
    // Usually missing, and marked for that reason: if it appears, git would take its configuration
    // from another folder.
    keep(git_dir + "/commondir", false);
    for (const auto& path : user_files)
        keep(path, false);
    // Every file the keys came from must be one of those compared.
    for (const auto& file : listing.files) {
        // A relative name is taken from the top, so ".git/config" becomes "/r/.git/config". A
        // match on an identity-only mark does not count, as that would not notice changed content.
        const std::string path = file.starts_with('/') ? file : root + "/" + file;
        if (std::none_of(entry.marks.begin(), entry.marks.end(),
                         [&](const auto& kept) { return kept.first == path && !kept.second.identity_only; }))
            return found;
    }
    const auto settled = started - kSettled;
    for (const auto& [path, mark] : entry.marks) {
        if (!mark.exists || mark.identity_only) continue;
        const auto changed = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(mark.ctime.tv_sec) + std::chrono::nanoseconds(mark.ctime.tv_nsec)));
        // With a start at 10.0 s the limit is 8.0 s: a file changed at 8.5 s keeps this answer out
        // of the memory, one changed at 7.0 s does not. A later call can remember it once the file
        // has rested long enough.
        if (changed >= settled) return found;
    }
    remember(*place, std::move(entry));
    return found;
}

}  // namespace

std::optional<std::string> remembered_top_level(const std::string& dir) {
    auto found = remembered_repository(dir);
    if (!found) return std::nullopt;
    return std::move(found->top);
}

std::optional<RememberedRepository> remembered_repository(const std::string& dir) {
    const auto folder = real_folder(dir);
    if (!folder) return std::nullopt;
    // No overrides here: the question is what git would find with this process's own environment.
    const auto env = git_environment({});
    // The variables that move the work tree or the search for it, and the settings that do.
    const auto same_discovery = [&](const std::map<std::string, std::string>& other) {
        for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR", "GIT_CEILING_DIRECTORIES",
                                 "GIT_DISCOVERY_ACROSS_FILESYSTEM"}) {
            const auto a = env.find(name);
            const auto b = other.find(name);
            // Unset and empty are different values. The first test catches a variable set on one
            // side only, the second one set on both to different values.
            if ((a == env.end()) != (b == other.end()) || (a != env.end() && a->second != b->second))
                return false;
        }
        return true;
    };
    const auto moves_work_tree = [](std::string_view setting) {
        // Configuration names ignore case, so "core.workTree" has to match as well.
        std::string lowered(setting);
        std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return lowered.find("core.worktree") != std::string::npos ||
               lowered.find("core.bare") != std::string::npos;
    };
    std::vector<Remembered> candidates;
    {
        std::lock_guard lock(memory().mutex);
        // The key cannot be built without the global options, so all entries are scanned for the
        // folder. Entries that differ in harmless options can all qualify.
        for (const auto& [key, entry] : memory().entries) {
            if (entry.folder != *folder || !same_discovery(entry.env)) continue;
            const bool moved = std::any_of(entry.globals.begin(), entry.globals.end(), moves_work_tree) ||
                               std::any_of(entry.env.begin(), entry.env.end(), [&](const auto& variable) {
                                   return (variable.first.starts_with("GIT_CONFIG_KEY_") ||
                                           variable.first == "GIT_CONFIG_PARAMETERS") &&
                                          moves_work_tree(variable.second);
                               });
            if (!moved) candidates.push_back(entry);
        }
    }
    // The first candidate whose marks still match answers. Stale ones are skipped and stay in the
    // map until `remembered_names` meets them, a new lookup replaces them or the map is emptied.
    for (auto& entry : candidates)
        if (still_holds(entry)) return RememberedRepository{std::move(entry.top), std::move(entry.merge_branches)};
    return std::nullopt;
}

quarn::expected<FilterLookup, std::string> content_read_filters(const std::string& program,
                                                                const std::vector<std::string>& args,
                                                                const session::ProcessOptions& options) {
    const auto place = place_of(args, options);
    // Without a place the memory is neither read nor written, and `look_up` simply runs git. The
    // flag in the result is true when the names came from memory and false after a fresh run.
    if (place) {
        if (auto names = remembered_names(*place)) return FilterLookup{std::move(*names), true};
    }
    return look_up(program, args, options, place);
}

}  // namespace quarn::server::git

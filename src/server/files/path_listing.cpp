/*
 * Turns a requested path into a folder, lists it, and marks the entries with what git says of
 * them. resolve_listing_target settles the folder, list_folder reads and sorts it without running
 * git, and annotate_path_content adds the marks from two git queries. What git answered is kept in
 * process-wide caches keyed by the folder's path, failures included; list_watched_path_content
 * drops the folder's marks first, so that a change on disk shows. finish_path_content_annotation
 * lists the folder a second time after marking and gives a result only if the entries stayed the
 * same.
 */
#include "server/files/path_listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <future>
#include <memory>
#include <system_error>
#include <unordered_set>

#include "common/async/thread_name.hpp"
#include "common/errno_text.hpp"
#include "common/logging.hpp"
#include "common/unicode_trim.hpp"
#include "core/utf8.hpp"
#include "server/features/sessions_git_cli.hpp"

namespace quarn::server::files {

namespace fs = std::filesystem;
using core::FileListItem;

using common::errno_text;

namespace {

auto log() {
    static auto logger = common::logger_for("quarn_server::files::path_listing");
    return logger;
}

const char* os_name(SessionTerminalOs os) {
    switch (os) {
        case SessionTerminalOs::Windows:
            return "Windows";
        case SessionTerminalOs::Linux:
            return "Linux";
        case SessionTerminalOs::Macos:
            return "Macos";
    }
    return "?";
}

// Built at compile time and independent of the locale. Bytes from 0x80 up map to themselves, so
// UTF-8 sequences are ordered by their raw bytes.
constexpr std::array<unsigned char, 256> kAsciiLower = [] {
    std::array<unsigned char, 256> table{};
    for (int c = 0; c < 256; ++c)
        table[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return table;
}();

// Folders first, then names without ASCII case, then the exact bytes.
bool listing_order(const FileListItem& a, const FileListItem& b) {
    // list_folder sets `is_dir` for folders and leaves it empty for the rest, so its presence is
    // the test, not its value.
    const bool a_dir = a.is_dir.has_value(), b_dir = b.is_dir.has_value();
    if (a_dir != b_dir) return a_dir;
    const auto* x = reinterpret_cast<const unsigned char*>(a.name.data());
    const auto* y = reinterpret_cast<const unsigned char*>(b.name.data());
    const std::size_t n = std::min(a.name.size(), b.name.size());
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char lx = kAsciiLower[x[i]], ly = kAsciiLower[y[i]];
        if (lx != ly) return lx < ly;
    }
    // When one name begins the other, the shorter comes first: "log" before "Log.txt".
    if (a.name.size() != b.name.size()) return a.name.size() < b.name.size();
    // Names that differ only in case still get a fixed order, "README" before "readme", which
    // finish_path_content_annotation needs to compare two listings entry by entry.
    return a.name < b.name;
}

// The records are views into `text`, which must outlive them. NUL ends a record rather than
// separating two: "a\0b\0" gives two records and no empty third, and a last record without its NUL
// is kept.
std::vector<std::string_view> split_nul(std::string_view text) {
    std::vector<std::string_view> records;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\0', start);
        if (end == std::string_view::npos) end = text.size();
        records.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return records;
}

// What `git status` reported below a folder: the changed paths, and every folder that holds one.
struct ChangedPaths {
    std::unordered_set<std::string> paths;
    std::unordered_set<std::string> folders;
};
using ChangedSet = std::shared_ptr<const ChangedPaths>;                     // null: git failed
using IgnoredSet = std::shared_ptr<const std::unordered_set<std::string>>;  // null: git failed

// Null and empty answers are stored like others, so a folder outside a repository, or a git that
// fails, does not cost a new process for each listing.
struct GitCaches {
    TtlCache<std::optional<std::string>> roots{std::chrono::seconds(30)};
    TtlCache<ChangedSet> changed{std::chrono::seconds(2)};
    TtlCache<IgnoredSet> ignored{std::chrono::seconds(2)};
};

GitCaches& caches() {
    static GitCaches instance;
    return instance;
}

std::optional<std::string> repository_root(const std::string& dir) {
    // The outer optional says whether the cache knows the folder, the inner one whether a
    // repository was found, so a remembered "none" returns here too.
    if (auto cached = caches().roots.get(dir)) return *cached;
    std::optional<std::string> root;
    if (auto output = features::git::run(dir, {"rev-parse", "--show-toplevel"});
        output && output->success()) {
        // git ends the path with a line break, which must go before the path is used as a folder.
        std::string text(common::trim_unicode_whitespace(output->out));
        if (!text.empty()) root = std::move(text);
    }
    caches().roots.insert(dir, root);
    return root;
}

ChangedSet changed_paths(const std::string& dir, const std::string& root) {
    if (auto cached = caches().changed.get(dir)) return *cached;
    // Without a path relative to the root, "." asks about the whole repository.
    const auto relative = git_relative_path(root, dir).value_or(".");
    ChangedSet result;
    // With -z paths come unquoted and end in NUL, so names with spaces or line breaks survive.
    // -uall names the files inside an untracked folder instead of the folder alone. The paths are
    // relative to the repository's root, the same form annotate_path_content looks up.
    auto output = features::git::run(root, {"status", "--porcelain=v1", "-z", "-uall", "--", relative}, true);
    if (output && output->success()) {
        auto changed = std::make_shared<ChangedPaths>();
        const auto records = split_nul(output->out);
        for (std::size_t i = 0; i < records.size(); ++i) {
            const auto record = records[i];
            // A record is two status letters, a space and the path, so a shorter one than 4 bytes
            // holds no path: " M src/a.cpp" yields "src/a.cpp".
            if (record.size() < 4) continue;
            const std::string path(record.substr(3));
            if (!path.empty()) {
                // Every leading folder is noted, so that a folder in the listing can be marked for
                // a change far below it: "src/a/b.cpp" adds "src" and "src/a".
                for (auto slash = path.find('/'); slash != std::string::npos;
                     slash = path.find('/', slash + 1))
                    changed->folders.insert(path.substr(0, slash));
                changed->paths.insert(path);
            }
            // The source path of a rename or copy follows as a record of its own.
            if (record[0] == 'R' || record[0] == 'C' || record[1] == 'R' || record[1] == 'C') ++i;
        }
        result = std::move(changed);
    }
    caches().changed.insert(dir, result);
    return result;
}

IgnoredSet ignored_names(const std::string& dir, const std::string& root,
                         const std::vector<FileListItem>& items) {
    // The key is the folder alone: the kept answer covers the entries given by the call that
    // filled it.
    if (auto cached = caches().ignored.get(dir)) return *cached;
    const auto relative = git_relative_path(root, dir);
    IgnoredSet result;
    std::string input;
    // The query is all or nothing. check-ignore fails as a whole on a path outside its repository,
    // so one entry without a path relative to the root leaves the result null and git is not run.
    bool all_under_root = relative.has_value();
    for (const auto& item : items) {
        if (!all_under_root) break;
        const auto path = git_relative_path(root, fs::path(dir) / item.name);
        if (!path) {
            all_under_root = false;
            break;
        }
        input += *path;
        input += '\0';
    }
    if (all_under_root) {
        auto output =
            features::git::run_with_input(root, {"check-ignore", "-z", "--stdin", "--"}, std::move(input));
        // check-ignore exits with 1 when none of the paths is ignored. That is an answer, giving
        // an empty set, while null is kept for failure.
        if (output && (output->exit_code == 0 || output->exit_code == 1) && !output->timed_out) {
            auto names = std::make_shared<std::unordered_set<std::string>>();
            // git echoes paths relative to the root, and the prefix takes them back to entry
            // names. For the folder "src" the record "src/build/" loses its slash, then "src/",
            // and leaves "build"; at the root there is nothing to take off.
            const std::string prefix = *relative == "." ? std::string() : *relative + "/";
            for (auto record : split_nul(output->out)) {
                while (!record.empty() && record.back() == '/')
                    record.remove_suffix(1);
                if (record.empty() || !record.starts_with(prefix)) continue;
                record.remove_prefix(prefix.size());
                // The name is copied into the set, as the record is a view into output that ends
                // with this call.
                const auto name = record.substr(0, record.find('/'));
                if (!name.empty()) names->emplace(name);
            }
            result = std::move(names);
        }
    }
    caches().ignored.insert(dir, result);
    return result;
}

// The nearest existing folder at or above `path`, "/" when none is.
std::string nearest_existing_folder(fs::path path) {
    // Each round drops the last component, so the loop ends at the root at the latest. A folder
    // whose state can't be read counts as missing: with "/srv/x/y" and "/srv/x" gone, the answer
    // is "/srv".
    for (;;) {
        std::error_code ec;
        if (fs::is_directory(path, ec)) return path.string();
        if (!path.has_relative_path()) return "/";
        path = path.parent_path();
    }
}

}  // namespace

// ---- paths ------------------------------------------------------------------------------------------

expected<std::string, std::string> expand_home_path_for_os(std::string_view path, SessionTerminalOs os) {
    // Only "~" alone or before a slash is expanded; "~name/x" comes back as given, and so does
    // every path for Windows.
    if (os == SessionTerminalOs::Windows || (path != "~" && !path.starts_with("~/")))
        return std::string(path);
    const char* home = std::getenv("HOME");
    if (home == nullptr || !core::valid_utf8(home)) {
        return unexpected(std::string(path == "~" ? "HOME is not set; cannot expand '~' path"
                                                  : "HOME is not set; cannot expand '~/' path"));
    }
    if (path == "~") return std::string(home);
    return (fs::path(home) / fs::path(std::string(path.substr(2)))).string();
}

// Blank text counts as a root request too, so a caller for whom blank means something else must
// test for it first, as resolve_listing_target does.
bool is_windows_root_request(std::string_view path) {
    const auto trimmed = common::trim_unicode_whitespace(path);
    return trimmed.empty() || trimmed == "/" || trimmed == "\\";
}

// There are three outcomes: an error, a path, or an empty optional for a request that names no
// place in the file system, which resolve_listing_target turns into a target without a filesystem
// path.
expected<std::optional<std::string>, std::string> resolve_filesystem_path(
    const std::optional<std::string>& base, std::string_view candidate, SessionTerminalOs os) {
    // The system's calls take a path as ending at its first NUL, so such a candidate would name
    // another place than its full text.
    if (candidate.find('\0') != std::string_view::npos) return std::optional<std::string>{};
    if (os == SessionTerminalOs::Windows) {
        if (is_windows_root_request(candidate)) return std::optional<std::string>{};
        const auto trimmed = common::trim_unicode_whitespace(candidate);
        const auto letter = trimmed.empty() ? '\0' : trimmed[0];
        // Only a bare drive is handled here: "c:", "c:\" and "c:/" all become "C:\". A longer path
        // such as "c:\x" goes on to the steps below.
        if (trimmed.size() >= 2 && trimmed[1] == ':' &&
            ((letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z')) &&
            (trimmed.size() == 2 || (trimmed.size() == 3 && (trimmed[2] == '\\' || trimmed[2] == '/')))) {
            const char upper = static_cast<char>(letter >= 'a' ? letter - 32 : letter);
            return std::optional<std::string>(std::string{upper, ':', '\\'});
        }
    }
    auto expanded = expand_home_path_for_os(candidate, os);
    if (!expanded) return unexpected(expanded.error());
    // An absolute path ignores the base.
    if (expanded->starts_with('/')) return std::optional<std::string>(std::move(*expanded));
    if (base) {
        const std::string trimmed(common::trim_unicode_whitespace(*base));
        if (!trimmed.empty()) {
            auto base_expanded = expand_home_path_for_os(trimmed, os);
            if (!base_expanded) return unexpected(base_expanded.error());
            // The parts are joined, not normalized: "../x" on the base "/srv/app" gives
            // "/srv/app/../x".
            return std::optional<std::string>((fs::path(*base_expanded) / fs::path(*expanded)).string());
        }
    }
    std::error_code ec;
    // The form with an error code reports a working directory that no longer exists as an error
    // instead of throwing.
    const auto cwd = fs::current_path(ec);
    if (ec) return unexpected(ec.message());
    return std::optional<std::string>((cwd / fs::path(*expanded)).string());
}

expected<ListingTarget, std::string> resolve_listing_target(const std::optional<std::string>& base,
                                                            std::string_view requested,
                                                            SessionTerminalOs os) {
    const bool windows = os == SessionTerminalOs::Windows;
    // The Windows root has no filesystem path, so read_path_content_fast lists it as empty;
    // elsewhere the fallback is the real "/".
    const ListingTarget fallback =
        windows ? ListingTarget{"", std::nullopt, os} : ListingTarget{"/", "/", os};
    const std::string trimmed(common::trim_unicode_whitespace(requested));
    log()->trace("[path_listing] resolving target base_path={} requested_path={} trimmed={} runtime_os={}",
                 base.value_or(""), requested, trimmed, os_name(os));
    // A blank request is kept out of this branch because the base may still supply a folder for
    // it.
    if (windows && !trimmed.empty() && is_windows_root_request(trimmed)) {
        log()->trace("[path_listing] using Windows virtual root for explicit root request");
        return fallback;
    }
    std::string candidate = trimmed;
    if (candidate.empty() && base) candidate = std::string(common::trim_unicode_whitespace(*base));
    if (candidate.empty()) {
        log()->warn(
            "[path_listing] falling back to root: no requested path and no usable base path "
            "requested_path={} "
            "base_path={} fallback={}",
            requested, base.value_or(""), fallback.real_path);
        return fallback;
    }
    if (candidate.starts_with('~'))
        log()->trace(
            "[path_listing] candidate starts with '~'; attempting Unix home expansion before resolution "
            "candidate={} base_path={}",
            candidate, base.value_or(""));
    auto resolved = resolve_filesystem_path(base, candidate, os);
    if (!resolved) return unexpected(resolved.error());
    if (!*resolved) {
        log()->trace("[path_listing] using virtual root target candidate={} runtime_os={}", candidate,
                     os_name(os));
        return ListingTarget{candidate, std::nullopt, os};
    }
    const std::string& path = **resolved;
    std::error_code ec;
    // status() follows symbolic links, so a link to a folder is listed as that folder. A failed
    // query leaves both flags false and leads to the fallback.
    const auto status = fs::status(path, ec);
    const bool exists = fs::exists(status), is_dir = fs::is_directory(status);
    log()->trace(
        "[path_listing] resolved filesystem path candidate={} filesystem_path={} exists={} is_dir={}",
        candidate, path, exists, is_dir);
    if (is_dir) {
        log()->trace("[path_listing] resolved listing target real_path={} runtime_os={}", path, os_name(os));
        // The first path is made valid UTF-8 and may differ from the name on disk; the second
        // keeps the exact bytes and is the one later opened.
        return ListingTarget{core::lossy_utf8(path), path, os};
    }
    // A file lists its folder, a missing folder its nearest existing ancestor.
    const std::string nearest =
        windows ? std::string() : nearest_existing_folder(fs::path(path).parent_path());
    const ListingTarget target = windows ? fallback : ListingTarget{core::lossy_utf8(nearest), nearest, os};
    log()->warn(
        "[path_listing] falling back to nearest folder: resolved path is not an existing directory "
        "candidate={} "
        "filesystem_path={} exists={} is_dir={} fallback={}",
        candidate, path, exists, is_dir, target.real_path);
    return target;
}

// ---- the fast phase ---------------------------------------------------------------------------------

expected<std::vector<FileListItem>, std::string> list_folder(const fs::path& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return unexpected(errno_text(errno));
    std::vector<FileListItem> items;
    for (;;) {
        // readdir() returns null both at the end and on failure, and leaves errno alone at the
        // end. Cleared before each call, errno tells the two apart.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            // Saved before closedir(), which may overwrite errno.
            const int error = errno;
            ::closedir(dir);
            if (error != 0) return unexpected(errno_text(error));
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        bool is_dir = entry->d_type == DT_DIR;
        // Some file systems don't report a type, so the entry itself is asked. Links are not
        // followed here, which agrees with d_type: a link to a folder is not listed as a folder in
        // either case.
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                const int error = errno;
                ::closedir(dir);
                return unexpected(errno_text(error));
            }
            is_dir = S_ISDIR(st.st_mode);
        }
        FileListItem& item = items.emplace_back();
        item.name = core::lossy_utf8(name);
        if (is_dir) item.is_dir = true;
    }
    // Stable, because different names can become equal once their invalid bytes are replaced;
    // those keep the order the system gave them.
    std::stable_sort(items.begin(), items.end(), listing_order);
    mark_git_directory_ignored(folder, items);
    return items;
}

expected<std::vector<FileListItem>, std::string> read_path_content_fast(const ListingTarget& target) {
    // A target without a filesystem path is an empty folder, not an error.
    if (!target.filesystem_path) return std::vector<FileListItem>{};
    return list_folder(*target.filesystem_path);
}

void mark_git_directory_ignored(const fs::path& directory, std::vector<FileListItem>& items) {
    bool inside_git = false;
    // Whole components are compared: "/r/.git/hooks" is inside, "/r/x.git" is not. The marks are
    // only ever set here, never cleared.
    for (const auto& part : directory)
        if (part == ".git") inside_git = true;
    for (auto& item : items)
        if (inside_git || item.name == ".git") item.git_ignored = true;
}

// ---- git marks --------------------------------------------------------------------------------------

bool annotate_path_content(const ListingTarget& target, std::vector<FileListItem>& items) {
    // True means that git's marks were written. False covers a target without a path, an empty
    // folder and a folder outside a repository.
    if (!target.filesystem_path) return false;
    const std::string& dir = *target.filesystem_path;
    if (items.empty()) {
        mark_git_directory_ignored(dir, items);
        return false;
    }
    const auto started = std::chrono::steady_clock::now();
    const auto root = repository_root(dir);
    if (!root) {
        mark_git_directory_ignored(dir, items);
        return false;
    }
    // The two queries are independent: the ignore query runs meanwhile on a thread of its own.
    auto ignoring = std::async(std::launch::async, [&] {
        common::async::set_current_thread_name("quarn-git-ignore");
        // Works on references to this function's locals, so `items` must not change until get()
        // below has returned. Should changed_paths throw, the future's destructor still waits for
        // this thread.
        return ignored_names(dir, *root, items);
    });
    const ChangedSet changed = changed_paths(dir, *root);
    const IgnoredSet ignored = ignoring.get();
    for (auto& item : items) {
        const auto relative = git_relative_path(*root, fs::path(dir) / item.name);
        // When git failed, the set is null and the entry counts as unmodified. A folder is also
        // modified when a changed path lies anywhere below it.
        item.git_modified =
            relative && changed &&
            (changed->paths.contains(*relative) || (item.is_dir && changed->folders.contains(*relative)));
        item.git_ignored = ignored && ignored->contains(item.name);
    }
    log()->trace(
        "[path_listing] git annotation: dir={} items={} changed={} ignored={} elapsed_ms={}", dir,
        items.size(), changed ? changed->paths.size() : 0, ignored ? ignored->size() : 0,
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
            .count());
    // Must follow the loop, which overwrites git_ignored with git's answer for each entry, ".git"
    // included.
    mark_git_directory_ignored(dir, items);
    return true;
}

expected<std::optional<std::vector<FileListItem>>, std::string> finish_path_content_annotation(
    const ListingTarget& target, const std::function<void()>& between_reads) {
    auto items = read_path_content_fast(target);
    if (!items) return unexpected(items.error());
    // An empty optional stands for "no marks to offer", here because annotation did not apply and
    // further down because the folder changed meanwhile.
    if (!annotate_path_content(target, *items)) return std::optional<std::vector<FileListItem>>{};
    if (between_reads) between_reads();
    auto again = read_path_content_fast(target);
    if (!again) return unexpected(again.error());
    // Names and folder flags alone are compared, since the second listing has not been through
    // git. An entry added or removed makes the lengths differ, which counts as a change.
    const bool unchanged = std::equal(items->begin(), items->end(), again->begin(), again->end(),
                                      [](const FileListItem& a, const FileListItem& b) {
                                          return a.name == b.name && a.is_dir == b.is_dir;
                                      });
    if (!unchanged) return std::optional<std::vector<FileListItem>>{};
    // The first listing is returned, as it carries the marks.
    return std::optional(std::move(*items));
}

void clear_git_caches() {
    caches().roots.clear();
    caches().changed.clear();
    caches().ignored.clear();
}

expected<std::vector<FileListItem>, std::string> list_watched_path_content(const ListingTarget& target) {
    // A change on disk brought this listing: what git said of the folder before it is stale.
    if (target.filesystem_path) {
        // The repository's root is kept: a changed entry calls for new marks, and the lookup of
        // the root need not run again.
        caches().changed.erase(*target.filesystem_path);
        caches().ignored.erase(*target.filesystem_path);
    }
    auto items = read_path_content_fast(target);
    // The result is ignored on purpose: without a repository the plain listing is still the
    // answer, and a failed read is passed on as it is.
    if (items) annotate_path_content(target, *items);
    return items;
}

}  // namespace quarn::server::files

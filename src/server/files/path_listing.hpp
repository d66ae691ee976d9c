#pragma once
// Paths that a client typed or clicked, turned into paths on this machine, and folder listings for the
// explorer in two phases: a fast read of the folder (names and kinds, sorted), then git's marks
// (modified, ignored) from `git status` and `git check-ignore`, whose answers are cached for a short
// while because the explorer lists the same folder again and again. Every listing function blocks;
// run them on the blocking pool.

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/expected.hpp"
#include "core/records/files.hpp"
#include "core/records/session.hpp"
#include "server/files/gitignore.hpp"  // git_relative_path

namespace quarn::server::files {

using core::SessionTerminalOs;

// The path rules this server resolves with.
inline constexpr SessionTerminalOs kRuntimeOs = SessionTerminalOs::Linux;

// "~" gives $HOME, "~/rest" gives $HOME joined with rest; anything else (also "~user") is returned as
// it is, and so is every path for Windows. Without $HOME: "HOME is not set; cannot expand '~' path"
// (or "... '~/' path").
expected<std::string, std::string> expand_home_path_for_os(std::string_view path, SessionTerminalOs os);

// An empty path, "/" or "\", once trimmed: the Windows drive list.
bool is_windows_root_request(std::string_view path);

// The file-system path for a path the client sent (not trimmed here): home-expanded, kept when
// absolute, else joined to the trimmed, expanded `base`, else to the server's working folder. Nothing
// is normalised, resolved or checked for existence. No path (Windows) for the drive list, and for a
// path holding a NUL byte, which would silently name another file.
expected<std::optional<std::string>, std::string> resolve_filesystem_path(
    const std::optional<std::string>& base, std::string_view candidate, SessionTerminalOs os = kRuntimeOs);

// What a listing request resolved to: the path reported back, and the folder to read (none for the
// Windows drive list, which lists as empty).
struct ListingTarget {
    std::string real_path;
    std::optional<std::string> filesystem_path;
    SessionTerminalOs runtime_os = kRuntimeOs;
    bool operator==(const ListingTarget&) const = default;
};

// The requested path, trimmed (the trimmed base when the request is empty), resolved. A path that is
// not an existing folder lists its nearest existing ancestor folder (a file lists its own folder);
// "/" when nothing nearer exists, or when there is nothing to resolve at all.
expected<ListingTarget, std::string> resolve_listing_target(const std::optional<std::string>& base,
                                                            std::string_view requested,
                                                            SessionTerminalOs os = kRuntimeOs);

// Every entry of `folder` but "." and "..": folders first (a link to a folder is not one), then by
// name compared without ASCII case, ties broken by the exact bytes. Names are shown with invalid
// UTF-8 replaced. The ".git" rule is applied. The error is the system's text; no partial list.
expected<std::vector<core::FileListItem>, std::string> list_folder(const std::filesystem::path& folder);

// The fast phase: list_folder of the target's folder; empty without one.
expected<std::vector<core::FileListItem>, std::string> read_path_content_fast(const ListingTarget& target);

// Inside a ".git" folder every item is ignored; elsewhere an item named ".git" is. Never unmarks.
void mark_git_directory_ignored(const std::filesystem::path& directory,
                                std::vector<core::FileListItem>& items);

// The annotation phase: marks items modified (a folder when anything below it changed, untracked files
// included) and ignored, as git sees them. True when the folder is in a work tree and the list was not
// empty. git failing counts as "nothing changed, nothing ignored"; it never fails the listing.
bool annotate_path_content(const ListingTarget& target, std::vector<core::FileListItem>& items);

// The second listing of a folder: read, annotate, and read again. The annotated list only when the
// folder is in a work tree, holds entries, and its names and kinds did not change while git ran.
// `between_reads` runs before the second read (tests change the folder there).
expected<std::optional<std::vector<core::FileListItem>>, std::string> finish_path_content_annotation(
    const ListingTarget& target, const std::function<void()>& between_reads = {});

// Forgets every cached git answer (for tests and benchmarks that need git to run again).
void clear_git_caches();

// A listing for a watched folder: read and annotate in one go.
expected<std::vector<core::FileListItem>, std::string> list_watched_path_content(const ListingTarget& target);

// A map from folder to value whose entries live `ttl`. An expired entry stays until overwritten;
// an insertion into a map of 512 or more entries first empties it. Thread-safe.
template <class V>
class TtlCache {
public:
    static constexpr std::size_t capacity = 512;
    using Clock = std::chrono::steady_clock;

    explicit TtlCache(Clock::duration ttl) : ttl_(ttl) {}

    std::optional<V> get(const std::string& key) const {
        std::lock_guard lock(mutex_);
        const auto it = entries_.find(key);
        if (it == entries_.end() || Clock::now() - it->second.first >= ttl_) return std::nullopt;
        return it->second.second;
    }
    void insert(const std::string& key, V value) {
        std::lock_guard lock(mutex_);
        if (entries_.size() >= capacity) entries_.clear();
        entries_.insert_or_assign(key, std::pair{Clock::now(), std::move(value)});
    }
    void erase(const std::string& key) {
        std::lock_guard lock(mutex_);
        entries_.erase(key);
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }
    void clear() {
        std::lock_guard lock(mutex_);
        entries_.clear();
    }

private:
    Clock::duration ttl_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::pair<Clock::time_point, V>> entries_;
};

}  // namespace quarn::server::files

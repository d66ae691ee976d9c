/*
 * Supplies the naming, error text and path rules for the file watcher. Two paths are compared by
 * reducing both to one comparable text form, which serves for comparison and not for opening
 * files. Separate checks resolve a path on disk and refuse roots and top-level system directories
 * by their spelling. Apart from the diagnostics switch, which is read once and then kept, the
 * functions hold no state between calls.
 */
#include "server/files/fs_watcher/types.hpp"

#include <array>
#include <cstdlib>
#include <system_error>

namespace quarn::server::files::fs_watcher {

namespace fs = std::filesystem;

// Other leaves the switch and shares the final return, so a value outside the enum is also named
// "Other" and the view is never empty.
std::string_view change_kind_name(FileSystemChangeKind kind) {
    switch (kind) {
        case FileSystemChangeKind::Created:
            return "Created";
        case FileSystemChangeKind::Modified:
            return "Modified";
        case FileSystemChangeKind::Removed:
            return "Removed";
        case FileSystemChangeKind::NameChanged:
            return "NameChanged";
        case FileSystemChangeKind::Other:
            break;
    }
    return "Other";
}

std::string_view watch_mode_name(WatchMode mode) {
    return mode == WatchMode::Recursive ? "Recursive" : "NonRecursive";
}

std::string FsWatcherError::message() const {
    switch (kind) {
        case Kind::PathNotFound:
            return "path does not exist: " + detail;
        case Kind::NotADirectory:
            return "path is not a directory: " + detail;
        case Kind::AlreadyWatched:
            return "path is already watched: " + detail;
        case Kind::NotWatched:
            return "path is not watched: " + detail;
        case Kind::ForbiddenPath:
            return "refusing to watch a filesystem root or system directory: " + detail;
        case Kind::Watcher:
            return "file system watcher error: " + detail;
        case Kind::SessionFailed:
            break;
    }
    return "session error: " + detail;
}

namespace {

// Replaces invalid UTF-8 with U+FFFD.
std::string valid_utf8(std::string_view text) {
    // Invalid input costs one U+FFFD per byte, and scanning resumes at the next byte: a text
    // ending in the cut-off sequence E2 82 yields two. Valid sequences are copied unchanged.
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The lead byte gives the length; 0 marks a stray continuation byte or a lead of F8 and
        // above.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        bool ok = len > 0 && i + len <= text.size();
        for (std::size_t k = 1; ok && k < len; ++k)
            ok = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        // C0 and C1 could only start overlong forms of ASCII.
        if (ok && len == 2) ok = c >= 0xC2;
        if (ok && len == 3) {
            const auto c1 = static_cast<unsigned char>(text[i + 1]);
            // Rejects overlong forms after E0 and the surrogates U+D800 to U+DFFF after ED.
            ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
        }
        if (ok && len == 4) {
            const auto c1 = static_cast<unsigned char>(text[i + 1]);
            // Rejects overlong forms after F0 and anything above U+10FFFF.
            ok = c <= 0xF4 && !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
        }
        if (!ok) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        out.append(text.substr(i, len));
        i += len;
    }
    return out;
}

}  // namespace

std::string comparable_path(const fs::path& path) {
    std::string text = valid_utf8(path.native());
    for (auto& c : text)
        if (c == '/') c = '\\';
    // Must be tested before the shorter prefix, which also matches it. \\?\UNC\srv\share becomes
    // \\srv\share.
    if (text.starts_with("\\\\?\\UNC\\"))
        text = "\\\\" + text.substr(8);
    else if (text.starts_with("\\\\?\\"))
        text.erase(0, 4);
    // Trailing separators go, so "/a/b/" equals "/a/b"; the root "/" becomes the empty text.
    while (!text.empty() && text.back() == '\\')
        text.pop_back();
    return text;
}

bool paths_equal(const fs::path& a, const fs::path& b) {
    return comparable_path(a) == comparable_path(b);
}

// A path counts as within itself. The separator test keeps "/a/bc" out of "/a/b", and the size
// test before it keeps the index in range. With root "/", r is empty and p[0] is the separator, so
// absolute paths match.
bool path_is_within(const fs::path& path, const fs::path& root) {
    const auto p = comparable_path(path);
    const auto r = comparable_path(root);
    return p == r || (p.size() > r.size() && p.starts_with(r) && p[r.size()] == '\\');
}

expected<fs::path, FsWatcherError> normalize_existing_path(const fs::path& path) {
    std::error_code ec;
    // The second check follows links, so a dangling symlink is reported as not found too.
    if (!fs::exists(fs::symlink_status(path, ec)) || !fs::exists(path, ec))
        return unexpected(FsWatcherError{FsWatcherError::Kind::PathNotFound, path.string()});
    auto canonical = fs::canonical(path, ec);
    // The path exists but cannot be resolved; the caller gets it back as given instead of an
    // error.
    if (ec) return path;
    return canonical;
}

expected<void, FsWatcherError> ensure_watch_path_allowed(const fs::path& path) {
    static constexpr std::array<std::string_view, 19> kSystem = {
        "bin",  "boot", "dev", "etc",  "home", "lib", "lib64", "media", "mnt", "opt",
        "proc", "root", "run", "sbin", "srv",  "sys", "tmp",   "usr",   "var"};
    const auto refused = [&] {
        return unexpected(FsWatcherError{FsWatcherError::Kind::ForbiddenPath, path.string()});
    };
    // An empty path has no relative part either, so it is refused along with "/".
    if (!path.has_relative_path() || path == path.root_path()) return refused();
    std::vector<fs::path> parts;
    // A trailing slash yields an empty last element; dropping it makes "/usr/" count as two parts
    // like "/usr".
    for (const auto& part : path)
        if (!part.empty()) parts.push_back(part);
    // Only the system directory itself is refused: "/usr/local" has three parts and passes.
    if (parts.size() == 2 && parts[0] == path.root_path()) {
        for (auto name : kSystem)
            if (parts[1].native() == name) return refused();
    }
    return {};
}

bool diagnostics_enabled() {
    // Initialised once, even with concurrent first callers; later changes to the environment have
    // no effect. A variable set to empty counts as off.
    static const bool enabled = [] {
        const char* value = std::getenv("QUARN_FS_WATCHER_LOG");
        return value && *value;
    }();
    return enabled;
}

}  // namespace quarn::server::files::fs_watcher

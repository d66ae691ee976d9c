/*
 * Carries out the explorer's changes with system calls and std::filesystem, and hands system
 * errors back as text. Client paths first go through resolve; operations that must act on a link
 * itself then strip trailing slashes. Pasting looks for a free name and lets the creating or
 * renaming call report whether it was still free, searching again when another writer took it. A
 * move between file systems becomes a copy followed by removal of the source. Deleting checks the
 * whole list before it touches the first entry.
 */
#include "server/files/file_ops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "common/errno_text.hpp"
#include "common/logging.hpp"
#include "transport/detail/unique_fd.hpp"
#include "transport/folder_stream.hpp"

namespace quarn::server::files {

namespace fs = std::filesystem;
using transport::detail::UniqueFd;

using common::errno_text;

namespace {

auto log() {
    static auto logger = common::logger_for("quarn_server::session::file_ops");
    return logger;
}

// The text must stay exactly errno_text's: move_one and copy_into recognise a taken name by
// comparing an error with errno_text(EEXIST).
OpResult fail_errno(int error) {
    return unexpected(errno_text(error));
}

// Attempts at a free name when other writers keep taking the one just found.
constexpr int kNameAttempts = 100;

// The path a client sent, resolved; `virtual_root` is the error when it names no path.
expected<fs::path, std::string> resolve(const std::optional<std::string>& base, std::string_view path,
                                        SessionTerminalOs os, std::string virtual_root) {
    // Two layers: the outer one fails when the path cannot be resolved, and an empty inner value
    // means the virtual root, for which each caller supplies its own message.
    auto resolved = resolve_filesystem_path(base, path, os);
    if (!resolved) return unexpected(resolved.error());
    if (!*resolved) return unexpected(std::move(virtual_root));
    return fs::path(**resolved);
}

// Without trailing slashes: "link/" would make the system follow the link.
fs::path without_trailing_slash(fs::path path) {
    std::string text = path.native();
    // Stops at one character so that the root survives: "/a/b//" becomes "/a/b", and "//" becomes
    // "/".
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

// Whether `inner` is `outer` or lies below it, component by component.
bool is_within(const fs::path& inner, const fs::path& outer) {
    // Comparing components avoids the mistake of a text prefix: "/a/b" lies within "/a", but "/ab"
    // does not, because "ab" and "a" differ as components.
    auto a = inner.begin(), b = outer.begin();
    for (; b != outer.end(); ++a, ++b) {
        if (b->empty()) continue;  // a trailing separator
        if (a == inner.end() || *a != *b) return false;
    }
    return true;
}

// lstat looks at the entry itself, so a link whose target is gone still counts as taking the name.
bool lexists(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// rename(2) that never replaces an existing destination. `supported` turns false when the file system
// cannot promise that (EINVAL); the caller then tests and acts.
int rename_noreplace(const fs::path& from, const fs::path& to, bool& supported) {
    // Returns the errno value, or 0 on success, so callers can branch on EEXIST and EXDEV.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL) return errno;
    supported = false;
    // Plain rename(2) silently replaces an existing file, so the destination is tested before it
    // is used.
    if (lexists(to)) return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// `is_dir` must come from a check that does not follow links. A link to a folder then arrives as
// false, and only the link is removed.
OpResult remove_tree_or_entry(const fs::path& path, bool is_dir) {
    std::error_code ec;
    if (is_dir)
        fs::remove_all(path, ec);
    else
        fs::remove(path, ec);
    if (ec) return unexpected(ec.message());
    return {};
}

// Copies from the current offsets to the end of `from`, in the kernel while that works and through
// a buffer otherwise. Both ways advance the descriptors' own offsets, so the buffered loop carries
// on exactly where the kernel copy stopped.
OpResult copy_contents(int from, int to) {
    bool in_kernel = true;
    std::array<char, 1 << 16> buffer;
    for (;;) {
        if (in_kernel) {
            // At most 1 GiB per call: a file of 2.5 GiB takes at least three calls, and one more
            // that returns 0 for the end.
            const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
            if (n > 0) continue;
            if (n == 0) return {};
            if (errno == EINTR) continue;
            // These four mean the kernel cannot copy between this pair of files, so the buffered
            // loop takes over for good. Others, such as a full disk, are real failures.
            if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
                return fail_errno(errno);
            in_kernel = false;
        }
        const ssize_t n = ::read(from, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail_errno(errno);
        if (n == 0) return {};
        std::size_t done = 0;
        // write may accept less than it was given. With 65536 bytes read and 40000 written, the
        // next round sends the remaining 25536 from offset 40000.
        while (done < static_cast<std::size_t>(n)) {
            const ssize_t w = ::write(to, buffer.data() + done, static_cast<std::size_t>(n) - done);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return fail_errno(errno);
            done += static_cast<std::size_t>(w);
        }
    }
}

OpResult special_file(const fs::path& path) {
    return unexpected("Cannot copy special file: " + path.string());
}

// The caller saw a regular file by its path, but the path may name something else by now. The type
// and mode are therefore taken again from the opened descriptor, and O_NOFOLLOW refuses a link.
OpResult copy_regular_file(const fs::path& source, const fs::path& target) {
    // Non-blocking, so that a FIFO put in the file's place cannot hold the open.
    UniqueFd from(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!from) return fail_errno(errno);
    struct stat st {};
    if (::fstat(from.get(), &st) != 0) return fail_errno(errno);
    if (!S_ISREG(st.st_mode)) return special_file(source);
    ::fcntl(from.get(), F_SETFL, ::fcntl(from.get(), F_GETFL) & ~O_NONBLOCK);
    // O_EXCL makes an existing target fail with EEXIST, which the paste loops rely on. Mode 0600
    // keeps the content to the owner until the copy is complete.
    UniqueFd to(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!to) return fail_errno(errno);
    auto copied = copy_contents(from.get(), to.get());
    // Comes after the content because writing can clear the set-user-ID and set-group-ID bits.
    // Unlike the mode given to open, fchmod is not cut down by the umask.
    if (copied && ::fchmod(to.get(), st.st_mode & 07777) != 0) copied = fail_errno(errno);
    // Reached only after this call created the target itself, so what is removed is its own
    // partial copy and not a file that was there before.
    if (!copied) ::unlink(target.c_str());
    return copied;
}

// A free name for `name` in `folder`: the name itself, else "name copy.ext", "name copy 2.ext", ...
expected<fs::path, std::string> free_target(const fs::path& folder, const fs::path& name,
                                            std::string_view requested_folder) {
    const fs::path target = transport::unique_destination_path(folder / name);
    // The proposed name is tested once more, so a search that ended on a taken name becomes an
    // error. Messages use the folder as the client wrote it.
    if (lexists(target))
        return unexpected("No free name for " + name.string() + " in " + std::string(requested_folder));
    return target;
}

// Tries a rename first and copies only across file systems. Each lost race starts a new search for
// a name, up to kNameAttempts times.
OpResult move_one(const fs::path& source, const fs::path& folder, const fs::path& name,
                  std::string_view requested_folder) {
    bool noreplace = true;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        auto target = free_target(folder, name, requested_folder);
        if (!target) return unexpected(target.error());
        log()->warn("file operation: move path src={} dst={}", source.string(), target->string());
        const int error = rename_noreplace(source, *target, noreplace);
        if (error == 0) return {};
        if (error == EEXIST) continue;  // taken meanwhile: the next free name
        if (error != EXDEV) return fail_errno(error);
        // Another file system: copy, then remove the source.
        struct stat st {};
        // The type is read before the copy, without following a link, so that the removal at the
        // end knows what it deals with.
        if (::lstat(source.c_str(), &st) != 0) return fail_errno(errno);
        auto copied = copy_one(source, *target);
        if (!copied && copied.error() == errno_text(EEXIST)) continue;
        if (!copied) return copied;
        // Only a complete copy leads to removal, so a failed one leaves the source whole. If the
        // removal fails, the copy stays and the error is returned.
        return remove_tree_or_entry(source, S_ISDIR(st.st_mode));
    }
    return unexpected("No free name for " + name.string() + " in " + std::string(requested_folder));
}

OpResult copy_into(const fs::path& source, const fs::path& folder, const fs::path& name,
                   std::string_view requested_folder) {
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        auto target = free_target(folder, name, requested_folder);
        if (!target) return unexpected(target.error());
        auto copied = copy_one(source, *target);
        // copy_one gives its error only as text, hence the comparison; a new name is tried only if
        // the target really exists. Any other outcome, success included, is final.
        if (!copied && copied.error() == errno_text(EEXIST) && lexists(*target)) continue;
        return copied;
    }
    return unexpected("No free name for " + name.string() + " in " + std::string(requested_folder));
}

}  // namespace

OpResult create_path(const std::optional<std::string>& base, std::string_view path, bool is_dir,
                     SessionTerminalOs os) {
    auto resolved = resolve(base, path, os, "Cannot create path at virtual root");
    if (!resolved) return unexpected(resolved.error());
    log()->warn("file operation: create path path={} is_dir={}", resolved->string(), is_dir);
    std::error_code ec;
    if (is_dir) {
        fs::create_directories(*resolved, ec);
        if (ec) return unexpected(ec.message());
        return {};
    }
    if (resolved->has_parent_path()) {
        fs::create_directories(resolved->parent_path(), ec);
        if (ec) return unexpected(ec.message());
    }
    // O_EXCL reports an existing entry as an error instead of opening it. The descriptor closes on
    // return, leaving an empty file whose 0666 mode is reduced by the umask.
    UniqueFd file(::open(resolved->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!file) return fail_errno(errno);
    return {};
}

OpResult rename_path(const std::optional<std::string>& base, std::string_view old_path,
                     std::string_view new_path, SessionTerminalOs os) {
    auto from = resolve(base, old_path, os, "Cannot rename virtual root path: " + std::string(old_path));
    if (!from) return unexpected(from.error());
    auto to = resolve(base, new_path, os, "Cannot rename to virtual root path: " + std::string(new_path));
    if (!to) return unexpected(to.error());
    // Has to come before the rename, which would find the path itself at the destination and
    // report that it already exists.
    if (*from == *to) return {};
    const fs::path source = without_trailing_slash(*from), target = without_trailing_slash(*to);
    log()->warn("file operation: rename path old_path={} new_path={}", source.string(), target.string());
    bool noreplace = true;
    const int error = rename_noreplace(source, target, noreplace);
    if (error == EEXIST) return unexpected("Destination already exists: " + std::string(new_path));
    if (error != 0) return fail_errno(error);
    return {};
}

// Compares both the written and the link-resolved form of the path with both forms of each refused
// folder. Where /bin is a link to /usr/bin, for example, either spelling is refused.
bool is_protected_from_delete(const fs::path& path) {
    static constexpr std::array<std::string_view, 19> kSystemFolders = {
        "bin",  "boot", "dev", "etc",  "home", "lib", "lib64", "media", "mnt", "opt",
        "proc", "root", "run", "sbin", "srv",  "sys", "tmp",   "usr",   "var"};
    std::vector<fs::path> refused{"/"};
    std::error_code ec;
    for (const auto name : kSystemFolders) {
        const fs::path folder = fs::path("/") / name;
        refused.push_back(folder);
        // A folder that does not exist here adds no resolved form; its plain name stays refused.
        if (auto real = fs::canonical(folder, ec); !ec) refused.push_back(real);
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        refused.push_back(without_trailing_slash(fs::path(home).lexically_normal()));
        if (auto real = fs::weakly_canonical(home, ec); !ec) refused.push_back(real);
    }
    // Normalising comes first, so "/usr/../etc/" is compared as "/etc".
    std::vector<fs::path> forms{without_trailing_slash(path.lexically_normal())};
    if (auto real = fs::weakly_canonical(path, ec); !ec) forms.push_back(without_trailing_slash(real));
    // Only an exact match refuses: "/usr" is protected by this test, "/usr/share" is not.
    for (const auto& form : forms)
        for (const auto& folder : refused)
            if (form == folder) return true;
    return false;
}

OpResult delete_paths(const std::optional<std::string>& base, const std::vector<std::string>& paths,
                      SessionTerminalOs os) {
    std::vector<fs::path> targets;
    // First pass: resolves and checks without changing anything, so a refused or unresolvable path
    // late in the list stops the deletion before it begins.
    for (const auto& path : paths) {
        auto resolved = resolve(base, path, os, "Cannot delete virtual root path: " + path);
        if (!resolved) return unexpected(resolved.error());
        if (is_protected_from_delete(*resolved)) return unexpected("Refusing to delete " + path);
        fs::path target = without_trailing_slash(*resolved);
        // "dir/.." names the parent: act on the folder it names, never on a ".." entry.
        if (const auto name = target.filename(); name == "." || name == "..")
            target = fs::weakly_canonical(target);
        targets.push_back(std::move(target));
    }
    for (const auto& target : targets) {
        std::error_code ec;
        const auto status = fs::symlink_status(target, ec);
        // Tested before ec, because a missing entry may set ec as well. It also covers overlapping
        // lists: after "a" is deleted, "a/b" is simply gone.
        if (status.type() == fs::file_type::not_found) continue;
        if (ec) return unexpected(ec.message());
        const bool is_dir = status.type() == fs::file_type::directory;
        log()->warn("file operation: delete path path={} is_dir={}", target.string(), is_dir);
        if (auto removed = remove_tree_or_entry(target, is_dir); !removed) return removed;
    }
    return {};
}

OpResult paste_paths(const std::optional<std::string>& base, const std::vector<std::string>& sources,
                     std::string_view destination, bool cut, SessionTerminalOs os) {
    auto folder = resolve(base, destination, os, "Cannot target virtual root as paste destination");
    if (!folder) return unexpected(folder.error());
    std::error_code ec;
    // When the folder cannot be resolved this is empty, and only the comparison of the written
    // paths below applies.
    const fs::path real_folder = fs::weakly_canonical(*folder, ec);
    for (const auto& requested : sources) {
        auto resolved = resolve(base, requested, os, "Cannot paste virtual root path: " + requested);
        if (!resolved) return unexpected(resolved.error());
        // Normalised so that the last component is a usable name: "/a/b/." becomes "/a/b", whose
        // name is "b".
        const fs::path source = without_trailing_slash(resolved->lexically_normal());
        const fs::path real_source = fs::weakly_canonical(source, ec);
        // copy_one creates the target before it lists the source, so a folder pasted into itself
        // would go on copying its own output. The written paths catch "/a" into "/a/b"; the
        // resolved ones catch a destination that reaches "/a/b" through a link.
        if (is_within(folder->lexically_normal(), source) ||
            (!real_folder.empty() && is_within(real_folder, real_source)))
            return unexpected("Cannot paste '" + requested + "' into itself or its descendant");
        const fs::path name = source.filename();
        // Such a name joined to the destination would mean the folder itself or its parent, not a
        // new entry in it.
        if (name.empty() || name == "." || name == "..")
            return unexpected("Invalid source path: " + requested);
        auto pasted = cut ? move_one(source, *folder, name, destination)
                          : copy_into(source, *folder, name, destination);
        if (!pasted) return pasted;
    }
    return {};
}

// Creates the target by calls that fail on an existing name, whatever the type, and calls itself
// for each entry of a folder. A failure partway leaves the entries already copied in place.
OpResult copy_one(const fs::path& source, const fs::path& target) {
    struct stat st {};
    if (::lstat(source.c_str(), &st) != 0) return fail_errno(errno);
    if (S_ISLNK(st.st_mode)) {
        std::error_code ec;
        const auto link = fs::read_symlink(source, ec);
        if (ec) return unexpected(ec.message());
        // The link text is copied unchanged, so a relative link is read from its new place and may
        // lead elsewhere.
        if (::symlink(link.c_str(), target.c_str()) != 0) return fail_errno(errno);
        return {};
    }
    if (S_ISREG(st.st_mode)) return copy_regular_file(source, target);
    if (!S_ISDIR(st.st_mode)) return special_file(source);
    if (::mkdir(target.c_str(), 0777) != 0) return fail_errno(errno);
    DIR* dir = ::opendir(source.c_str());
    if (dir == nullptr) return fail_errno(errno);
    // All names are collected and the folder closed before descending, so a deep tree does not
    // keep one descriptor open per level.
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on an error; only an errno cleared beforehand
        // tells them apart.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            // Saved at once, since closedir may change errno.
            const int error = errno;
            ::closedir(dir);
            if (error != 0) return fail_errno(error);
            break;
        }
        // The view points into readdir's own entry, which the next call may overwrite;
        // emplace_back makes the lasting copy.
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    for (const auto& name : names)
        if (auto copied = copy_one(source / name, target / name); !copied) return copied;
    return {};
}

}  // namespace quarn::server::files

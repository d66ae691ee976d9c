#include "server/features/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "common/async/spawn_blocking.hpp"
#include "common/async/task.hpp"
#include "common/atomic_write.hpp"
#include "common/errno_text.hpp"
#include "common/home.hpp"
#include "common/logging.hpp"
#include "common/unicode_trim.hpp"
#include "core/protocol/messages.hpp"
#include "server/connection/connection.hpp"
#include "server/features/blocking_job.hpp"
#include "server/features/folder_hosting.hpp"
#include "server/features/sessions_files.hpp"
#include "server/files/file_ops.hpp"
#include "server/files/path_listing.hpp"
#include "server/runtime/services.hpp"
#include "server/session/session_manager.hpp"
#include "transport/detail/unique_fd.hpp"
#include "transport/spool.hpp"

namespace quarn::server::features {

namespace protocol = core::protocol;
namespace fs = std::filesystem;
namespace async = common::async;

using common::errno_text;

namespace {

auto log() {
    static auto logger = common::logger_for("quarn_server::features::files");
    return logger;
}

// The file a path finally names, following symbolic links (a dangling link names its missing target).
expected<fs::path, std::string> follow_links(fs::path path) {
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        const auto status = fs::symlink_status(path, ec);
        if (ec && ec != std::errc::no_such_file_or_directory) return unexpected(ec.message());
        if (status.type() != fs::file_type::symlink) return path;
        auto target = fs::read_symlink(path, ec);
        if (ec) return unexpected(ec.message());
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    return unexpected(errno_text(ELOOP));
}

}  // namespace

// ---- saving -----------------------------------------------------------------------------------------

namespace {

using Fd = transport::detail::UniqueFd;

std::string special_file_text(const struct stat& info, const fs::path& target) {
    return std::string(S_ISDIR(info.st_mode) ? "Cannot save over a folder: "
                                             : "Cannot save over a special file: ") +
           target.string();
}

// Copies the first `length` bytes of `from` over the start of `to`.
FileStatus copy_bytes(int from, int to, std::uint64_t length) {
    std::vector<char> buffer(std::min<std::uint64_t>(length, std::uint64_t{1} << 20));
    for (std::uint64_t done = 0; done < length;) {
        const ssize_t n = ::pread(from, buffer.data(), std::min<std::uint64_t>(buffer.size(), length - done),
                                  static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return unexpected(errno_text(errno));
        if (n == 0) return unexpected(std::string("the file ended early"));
        for (ssize_t put = 0; put < n;) {
            const ssize_t m = ::pwrite(to, buffer.data() + put, static_cast<std::size_t>(n - put),
                                       static_cast<off_t>(done) + put);
            if (m < 0 && errno == EINTR) continue;
            if (m < 0) return unexpected(errno_text(errno));
            put += m;
        }
        done += static_cast<std::uint64_t>(n);
    }
    return {};
}

// Every extended attribute of `source` (links not followed) set on `fd`; false when one cannot be.
bool copy_xattrs(const fs::path& source, int fd) {
    ssize_t size = ::llistxattr(source.c_str(), nullptr, 0);
    if (size < 0) return errno == ENOTSUP;
    std::vector<char> names(static_cast<std::size_t>(size));
    if (size > 0 && (size = ::llistxattr(source.c_str(), names.data(), names.size())) < 0) return false;
    for (std::size_t at = 0; at < static_cast<std::size_t>(size);) {
        const char* name = names.data() + at;
        at += std::strlen(name) + 1;
        const ssize_t length = ::lgetxattr(source.c_str(), name, nullptr, 0);
        if (length < 0) return false;
        std::vector<char> value(static_cast<std::size_t>(length));
        if (::lgetxattr(source.c_str(), name, value.data(), value.size()) != length) return false;
        if (::fsetxattr(fd, name, value.data(), value.size(), 0) != 0) return false;
    }
    return true;
}

// Gives the new file `fd` what the old one has: owner and group, permission bits, extended attributes
// (ACLs among them). False when any of them cannot be had.
bool take_metadata(int fd, const struct stat& old, const fs::path& real) {
    struct stat now {};
    if (::fstat(fd, &now) != 0) return false;
    // Owner first: changing it clears set-id bits that the mode then puts back.
    if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) && ::fchown(fd, old.st_uid, old.st_gid) != 0)
        return false;
    if (::fchmod(fd, old.st_mode & 07777) != 0) return false;
    return copy_xattrs(real, fd);
}

// A copy of the first `length` bytes of `fd` in a new private file: ~/.ostrelterminal/tmp/saves, on
// disk, since the file may be large.
expected<std::pair<Fd, fs::path>, std::string> back_up(int fd, std::uint64_t length) {
    const auto home = common::home_folder();
    if (!home) return unexpected(std::string("no home folder for the backup of the old content"));
    const fs::path dir = *home / ".ostrelterminal" / "tmp" / "saves";
    if (auto ready = transport::ensure_private_dir(dir); !ready) return unexpected(ready.error().message());
    std::string name = (dir / "quarn-save-backup-XXXXXX").string();
    Fd backup(::mkostemp(name.data(), O_CLOEXEC));
    if (!backup) return unexpected(errno_text(errno));
    auto copied = copy_bytes(fd, backup.get(), length);
    if (copied && ::fsync(backup.get()) != 0) copied = unexpected(errno_text(errno));
    if (!copied) {
        ::unlink(name.c_str());
        return unexpected(copied.error());
    }
    return std::pair<Fd, fs::path>(std::move(backup), fs::path(name));
}

// Writes the new content over the old one in the same file, so that its owner, mode, attributes and
// other names stay. The new length is reserved and the old bytes copied aside first (a failure there
// leaves the file untouched); a failed write or flush puts the old bytes back.
FileStatus write_in_place(const fs::path& real, std::uint64_t length, const SaveContent& write_content) {
    Fd fd(::open(real.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return unexpected(errno_text(errno));
    struct stat old {};
    if (::fstat(fd.get(), &old) != 0) return unexpected(errno_text(errno));
    if (!S_ISREG(old.st_mode)) return unexpected(special_file_text(old, real));
    const auto old_size = static_cast<std::uint64_t>(old.st_size);

    if (length > 0 && ::fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length)) != 0) {
        const int error = errno;
        if (error != EOPNOTSUPP && error != ENOSYS) return unexpected(errno_text(error));
        // No reservation on this file system: at least the space has to be there.
        struct statvfs space {};
        if (length > old_size && ::fstatvfs(fd.get(), &space) == 0 &&
            length - old_size > static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize)
            return unexpected(errno_text(ENOSPC));
    }
    auto backup = back_up(fd.get(), old_size);
    if (!backup) return unexpected("cannot keep the old content aside: " + backup.error());
    auto& [kept, kept_path] = *backup;

    std::string error;
    if (::lseek(fd.get(), 0, SEEK_SET) != 0) {
        error = errno_text(errno);
    } else if (auto written = write_content(fd.get()); !written) {
        error = written.error();
    } else if (const off_t end = ::lseek(fd.get(), 0, SEEK_CUR);
               end < 0 || ::ftruncate(fd.get(), end) != 0 || ::fsync(fd.get()) != 0) {
        error = errno_text(errno);
    } else {
        ::unlink(kept_path.c_str());
        return {};
    }

    auto restored = copy_bytes(kept.get(), fd.get(), old_size);
    if (restored && (::ftruncate(fd.get(), static_cast<off_t>(old_size)) != 0 || ::fsync(fd.get()) != 0))
        restored = unexpected(errno_text(errno));
    if (!restored)
        return unexpected(error + "; the old content could not be put back (" + restored.error() +
                          ") and is kept in " + kept_path.string());
    ::unlink(kept_path.c_str());
    return unexpected(std::move(error));
}

}  // namespace

FileStatus save_file(const fs::path& target, std::uint64_t length, const SaveContent& write_content) {
    auto real = follow_links(target);
    if (!real) return unexpected(real.error());
    struct stat old {};
    const bool exists = ::lstat(real->c_str(), &old) == 0;
    if (!exists && errno != ENOENT) return unexpected(errno_text(errno));
    // Renaming over a FIFO or a device would replace it with a plain file.
    if (exists && !S_ISREG(old.st_mode)) return unexpected(special_file_text(old, target));

    // A rename replaces one name only, and the new file must take everything the old one had.
    if (exists && old.st_nlink != 1) return write_in_place(*real, length, write_content);
    const fs::path folder = real->parent_path().empty() ? fs::path(".") : real->parent_path();
    const fs::path temp = folder / (".quarn-save-" + common::random_uuid_v4() + ".tmp");
    Fd fd(::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!fd) {
        // A folder we may not write in still lets a writable file be written.
        if (exists) return write_in_place(*real, length, write_content);
        return unexpected(errno_text(errno));
    }
    const auto discard = [&temp] {
        std::error_code ignored;
        fs::remove(temp, ignored);
    };
    if (exists && !take_metadata(fd.get(), old, *real)) {
        discard();
        return write_in_place(*real, length, write_content);
    }
    if (auto written = write_content(fd.get()); !written) {
        discard();
        return written;
    }
    if (::fsync(fd.get()) != 0) {
        const int error = errno;
        discard();
        return unexpected(errno_text(error));
    }
    if (::rename(temp.c_str(), real->c_str()) == 0) return {};
    const int error = errno;
    if (!exists) {
        discard();
        return unexpected(errno_text(error));
    }
    // The folder refuses the rename (a sticky folder, say): the content goes in place from the copy.
    const off_t size = ::lseek(fd.get(), 0, SEEK_END);
    auto saved = size < 0
                     ? FileStatus(unexpected(errno_text(errno)))
                     : write_in_place(*real, static_cast<std::uint64_t>(size), [&](int out) -> FileStatus {
                           auto copied = copy_bytes(fd.get(), out, static_cast<std::uint64_t>(size));
                           if (copied && ::lseek(out, size, SEEK_SET) != size)
                               return unexpected(errno_text(errno));
                           return copied;
                       });
    discard();
    return saved;
}

expected<std::vector<std::uint8_t>, std::string> read_to_end(int fd, std::uint64_t max_size) {
    std::vector<std::uint8_t> data;
    std::size_t filled = 0;
    for (;;) {
        // One byte past the limit tells a file at the limit from a longer one.
        const std::uint64_t cap = max_size == UINT64_MAX ? max_size : max_size + 1;
        if (filled == data.size()) {
            if (data.size() >= cap) break;
            data.resize(static_cast<std::size_t>(
                std::min<std::uint64_t>(cap, std::max<std::size_t>(filled * 2, 65536))));
        }
        const ssize_t n = ::read(fd, data.data() + filled, data.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return unexpected("Failed to read file: " + errno_text(errno));
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    if (filled > max_size)
        return unexpected("File too large: more than " + std::to_string(max_size) + " bytes");
    data.resize(filled);
    return data;
}

// ---- the service ------------------------------------------------------------------------------------

WorkspaceFiles::WorkspaceFiles(std::shared_ptr<session::SessionManager> manager)
    : WorkspaceFiles(std::move(manager), Options{}) {}

WorkspaceFiles::WorkspaceFiles(std::shared_ptr<session::SessionManager> manager, Options options)
    : manager_(std::move(manager)), options_(std::move(options)) {}

Async<expected<std::optional<std::string>, std::string>> WorkspaceFiles::base_folder(core::SessionId id) {
    auto shared = co_await manager_->get_session(id);
    if (!shared) co_return unexpected(session::SessionError::session_not_found(id.to_string()).message());
    auto session = co_await (*shared)->lock();
    if (session->viewing_path) co_return session->viewing_path;
    co_return session->current_working_path;
}

Async<void> WorkspaceFiles::record_recent_file_and_broadcast(core::SessionId id, std::string path) {
    auto shared = co_await manager_->get_session(id);
    if (!shared) co_return;
    {
        auto session = co_await (*shared)->lock();
        session->record_recent_file(path);
    }
    (void)co_await manager_->broadcast_session_list();
}

Async<FileStatus> WorkspaceFiles::forward_input(core::SessionId id, std::vector<std::uint8_t> bytes) {
    auto sent = co_await manager_->forward_input(id, std::move(bytes));
    if (!sent) co_return unexpected(sent.error().message());
    co_return FileStatus{};
}

std::vector<core::FileDiffRange> WorkspaceFiles::diff_ranges(const std::optional<std::string>& base_folder,
                                                             const std::string& file_path) const {
    if (!base_folder || !options_.diff_ranges) return {};
    auto ranges = options_.diff_ranges(*base_folder, file_path);
    if (!ranges || !*ranges) return {};
    return std::move(**ranges);
}

namespace {

using session::SessionError;

std::string session_not_found(core::SessionId id) {
    return SessionError::session_not_found(id.to_string()).message();
}

std::string file_system_error(std::string text) {
    return SessionError::file_system_error(std::move(text)).message();
}

}  // namespace

Async<connection::Status> WorkspaceFiles::handle_file_message(connection::Connection& connection,
                                                              protocol::Message message) {
    if (message.is<protocol::ListPathContent>())
        co_return co_await list_path_content(connection, std::move(message.get<protocol::ListPathContent>()));
    if (message.is<protocol::FetchFile>())
        co_return co_await fetch_file(connection, std::move(message.get<protocol::FetchFile>()));
    if (message.is<protocol::SaveFile>())
        co_return co_await save_file(connection, std::move(message.get<protocol::SaveFile>()));
    if (message.is<protocol::FindFiles>())
        co_return co_await find_files(connection, std::move(message.get<protocol::FindFiles>()));
    if (message.is<protocol::SearchPathNames>())
        co_return co_await search_path_names(connection, std::move(message.get<protocol::SearchPathNames>()));
    if (message.is<protocol::SetFsWatchers>())
        co_return co_await set_fs_watchers(connection, std::move(message.get<protocol::SetFsWatchers>()));
    if (message.is<protocol::CreatePath>() || message.is<protocol::DeletePaths>() ||
        message.is<protocol::PastePaths>() || message.is<protocol::RenamePath>())
        co_return co_await path_operation(connection, std::move(message));
    if (message.is<protocol::StartStaticHttpServer>())
        co_return co_await host_folder(connection, std::move(message.get<protocol::StartStaticHttpServer>()));
    co_await connection.send_error(core::ErrorCode::ServerError,
                                   std::string(message.msg_name()) + " is not available on this server");
    co_return connection::Status{};
}

Async<connection::Status> WorkspaceFiles::list_path_content(connection::Connection& connection,
                                                            protocol::ListPathContent request) {
    const auto id = request.session_id;
    log()->info("Client {} listed path content for session {} path={}", connection.peer_text(),
                id.to_string(), request.path);
    auto access = co_await connection.ensure_session_access(id);
    if (!access) co_return unexpected(access.error());
    if (!*access) co_return connection::Status{};

    auto shared = co_await manager_->get_session(id);
    if (!shared) {
        co_await connection.send_error(core::ErrorCode::ServerError, session_not_found(id));
        co_return connection::Status{};
    }
    std::uint64_t generation = 0;
    std::optional<std::string> viewing, current;
    {
        auto session = co_await (*shared)->lock();
        generation = ++session->viewing_path_generation;
        viewing = session->viewing_path;
        current = session->current_working_path;
    }
    const auto& base = viewing ? viewing : current;
    const std::string requested(common::trim_unicode_whitespace(request.path));
    log()->info(
        "[explorer] server resolving path listing session_id={} requested_path={} viewing_path={} "
        "current_working_path={} selected_base_path={} runtime_os=Linux listing_generation={}",
        id.to_string(), requested, viewing.value_or(""), current.value_or(""), base.value_or(""), generation);

    auto target = files::resolve_listing_target(base, requested);
    if (!target) {
        co_await connection.send_error(core::ErrorCode::ServerError, file_system_error(target.error()));
        co_return connection::Status{};
    }
    auto job = [target = *target] { return files::read_path_content_fast(target); };
    auto listed = co_await run_blocking(std::move(job));
    auto items = listed ? std::move(*listed) : unexpected(listed.error());
    if (!items) {
        co_await connection.send_error(core::ErrorCode::ServerError, file_system_error(items.error()));
        co_return connection::Status{};
    }
    log()->info(
        "[explorer] server returning path listing session_id={} requested_path={} listing_path={} "
        "filesystem_path={} items={} listing_generation={}",
        id.to_string(), requested, target->real_path, target->filesystem_path.value_or(""), items->size(),
        generation);
    {
        auto session = co_await (*shared)->lock();
        if (session->viewing_path_generation == generation) session->viewing_path = target->real_path;
    }
    const bool annotate = !items->empty() && target->filesystem_path;
    protocol::Message reply = protocol::PathContentList{id, target->real_path, std::move(*items), generation};
    if (auto sent = co_await connection.send_message(std::move(reply)); !sent) co_return sent;
    if (annotate) spawn_annotation(id, generation, target->real_path, *target->filesystem_path, connection);
    // The git watch follows the folder the explorer shows.
    async::spawn(manager_->executor(), [manager = manager_, id]() -> Async<void> {
        auto watcher = co_await manager->fs_watcher_manager();
        if (!watcher) co_return;
        if (auto refreshed = co_await watcher->refresh_session_git_watch(id); !refreshed)
            log()->warn("failed to refresh git watch after path listing session_id={} error={}",
                        id.to_string(), refreshed.error());
    });
    co_return connection::Status{};
}

Async<connection::Status> WorkspaceFiles::set_fs_watchers(connection::Connection& connection,
                                                          protocol::SetFsWatchers request) {
    const auto id = request.session_id;
    auto access = co_await connection.ensure_session_access(id);
    if (!access) co_return unexpected(access.error());
    if (!*access) co_return connection::Status{};
    // The connection's clean-up releases the watches it set.
    connection.add_watched_session(id);
    auto watcher = co_await manager_->fs_watcher_manager();
    if (!watcher) {
        co_await connection.send_error(core::ErrorCode::ServerError,
                                       "SetFsWatchers is not available on this server");
        co_return connection::Status{};
    }
    auto updated =
        co_await watcher->update_session_watches(id, std::move(request.watches), connection.outbound());
    if (updated) {
        // Watches set in part: the client hears how many folders were left out, and why.
        if (updated->notice) {
            log()->warn("Fs watchers of session {} set in part: {}", id.to_string(), *updated->notice);
            co_await connection.send_error(core::ErrorCode::ServerError, *updated->notice);
        }
        co_return connection::Status{};
    }
    log()->warn("Failed to apply fs watchers for session {} on connection {}: {}", id.to_string(),
                connection.peer_text(), updated.error().message);
    if (!updated.error().path_not_found)
        co_await connection.send_error(core::ErrorCode::InvalidMessage, updated.error().message);
    co_return connection::Status{};
}

void WorkspaceFiles::spawn_annotation(core::SessionId id, std::uint64_t generation, std::string listed_path,
                                      std::string folder, connection::Connection& listing) {
    files::ListingTarget target{listed_path, std::move(folder), files::kRuntimeOs};
    auto task = [manager = manager_, id, generation, listed_path = std::move(listed_path),
                 target = std::move(target), out = listing.outbound()]() mutable -> Async<void> {
        auto job = [target] { return files::finish_path_content_annotation(target); };
        auto finished = co_await run_blocking(std::move(job));
        auto annotated = finished ? std::move(*finished) : unexpected(finished.error());
        if (!annotated) {
            log()->warn("failed to finish path-listing Git annotation session_id={} error={}", id.to_string(),
                        file_system_error(annotated.error()));
            co_return;
        }
        if (!*annotated) co_return;
        auto shared = co_await manager->get_session(id);
        if (!shared) co_return;
        auto session = co_await (*shared)->lock();
        // The explorer has moved on: these marks belong to a folder it no longer shows.
        if (session->viewing_path != listed_path) co_return;
        (void)out.send(protocol::PathContentList{id, listed_path, std::move(**annotated), generation});
    };
    async::spawn(manager_->executor(), std::move(task));
}

Async<connection::Status> WorkspaceFiles::fetch_file(connection::Connection& connection,
                                                     protocol::FetchFile request) {
    const auto id = request.session_id;
    log()->info("Client {} requested file for session {} path={} max_size={}", connection.peer_text(),
                id.to_string(), request.path, request.max_size);
    auto access = co_await connection.ensure_session_access(id);
    if (!access) co_return unexpected(access.error());
    if (!*access) co_return connection::Status{};
    auto content = co_await read_file(*manager_, id, request.path, request.max_size);
    protocol::Message reply =
        content ? std::move(*content)
                : protocol::FileContent{id, request.path, {}, {}, content.error().message()};
    if (auto sent = co_await connection.send_message(std::move(reply)); !sent) co_return sent;
    co_await record_recent_file_and_broadcast(id, request.path);
    co_return connection::Status{};
}

Async<connection::Status> WorkspaceFiles::save_file(connection::Connection& connection,
                                                    protocol::SaveFile request) {
    const auto id = request.session_id;
    auto access = co_await connection.ensure_session_access(id);
    if (!access) co_return unexpected(access.error());
    if (!*access) co_return connection::Status{};
    auto answer = [&](std::optional<std::string> error) -> Async<connection::Status> {
        if (error)
            log()->warn("SaveFile failed session={} path={} error={}", id.to_string(), request.path, *error);
        protocol::Message reply = protocol::SaveFileResult{id, request.path, std::move(error)};
        co_return co_await connection.send_message(std::move(reply));
    };

    auto base = co_await base_folder(id);
    if (!base) co_return co_await answer(base.error());
    auto resolved = files::resolve_filesystem_path(*base, request.path);
    if (!resolved) co_return co_await answer(file_system_error(resolved.error()));
    if (!*resolved) co_return co_await answer(std::string("Invalid path"));
    auto job = [target = fs::path(**resolved), data = std::move(request.data)]() -> FileStatus {
        std::error_code ec;
        if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
        if (ec) return unexpected(ec.message());
        return features::save_file(target, data.size(), [&data](int fd) -> FileStatus {
            std::size_t done = 0;
            while (done < data.size()) {
                const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    return unexpected(errno_text(errno));
                }
                done += static_cast<std::size_t>(n);
            }
            return {};
        });
    };
    auto saved = co_await run_blocking(std::move(job));
    if (saved && !*saved) co_return co_await answer(file_system_error(saved->error()));
    if (!saved) co_return co_await answer(file_system_error(saved.error()));
    co_await record_recent_file_and_broadcast(id, request.path);
    co_return co_await answer(std::nullopt);
}

Async<connection::Status> WorkspaceFiles::path_operation(connection::Connection& connection,
                                                         protocol::Message message) {
    using Body = std::function<files::OpResult(const std::optional<std::string>& base)>;
    core::SessionId id;
    Body body;
    std::function<protocol::Message(std::optional<std::string>)> result;
    const auto& peer = connection.peer_text();
    if (auto* create = message.get_if<protocol::CreatePath>()) {
        id = create->session_id;
        log()->info("Client {} requested create_path session={} path={} is_dir={}", peer, id.to_string(),
                    create->path, create->is_dir);
        body = [request = *create](const auto& base) {
            return files::create_path(base, request.path, request.is_dir);
        };
        result = [id, path = create->path](auto error) -> protocol::Message {
            return protocol::CreatePathResult{id, path, std::move(error)};
        };
    } else if (auto* remove = message.get_if<protocol::DeletePaths>()) {
        id = remove->session_id;
        log()->info("Client {} requested delete_paths session={} count={}", peer, id.to_string(),
                    remove->paths.size());
        body = [paths = remove->paths](const auto& base) { return files::delete_paths(base, paths); };
        result = [id](auto error) -> protocol::Message {
            return protocol::DeletePathsResult{id, std::move(error)};
        };
    } else if (auto* paste = message.get_if<protocol::PastePaths>()) {
        id = paste->session_id;
        log()->info("Client {} requested paste_paths session={} count={} dst={} is_cut={}", peer,
                    id.to_string(), paste->src_paths.size(), paste->dst_dir, paste->is_cut);
        body = [request = *paste](const auto& base) {
            return files::paste_paths(base, request.src_paths, request.dst_dir, request.is_cut);
        };
        result = [id](auto error) -> protocol::Message {
            return protocol::PastePathsResult{id, std::move(error)};
        };
    } else {
        auto& rename = message.get<protocol::RenamePath>();
        id = rename.session_id;
        log()->info("Client {} requested rename_path session={} old={} new={}", peer, id.to_string(),
                    rename.old_path, rename.new_path);
        body = [request = rename](const auto& base) {
            return files::rename_path(base, request.old_path, request.new_path);
        };
        result = [id](auto error) -> protocol::Message {
            return protocol::RenamePathResult{id, std::move(error)};
        };
    }
    auto access = co_await connection.ensure_session_access(id);
    if (!access) co_return unexpected(access.error());
    if (!*access) co_return connection::Status{};

    std::optional<std::string> error;
    if (auto base = co_await base_folder(id); !base) {
        error = base.error();
    } else {
        auto job = [body = std::move(body), base = std::move(*base)] { return body(base); };
        auto done = co_await run_blocking(std::move(job));
        if (!done)
            error = file_system_error(done.error());
        else if (!*done)
            error = file_system_error(done->error());
    }
    co_return co_await connection.send_message(result(std::move(error)));
}

std::string body_kind_label(const transport::ReceivedBody* body) {
    if (body == nullptr || body->is_none()) return "empty";
    if (const auto* bytes = body->bytes()) return "memory(" + std::to_string(bytes->size()) + " bytes)";
    return "tempfile(" + std::to_string(body->temp_file()->length()) + " bytes)";
}
Async<connection::Status> WorkspaceFiles::host_folder(connection::Connection& connection,
                                                      protocol::StartStaticHttpServer request) {
    const auto id = request.session_id;
    const bool via_relay = connection.relayed_request();
    log()->info("StartStaticHttpServer received: session_id={} path={} via_relay={} request_port_forward={}",
                id.to_string(), request.path, via_relay, request.request_port_forward);
    protocol::StartStaticHttpServerResult answer;
    answer.session_id = id;
    answer.path = request.path;
    auto reply = [&connection](protocol::StartStaticHttpServerResult result) -> Async<connection::Status> {
        protocol::Message message = std::move(result);
        co_return co_await connection.send_message(std::move(message));
    };

    // A shared server's session is hosted by that server, which answers the client through the hub.
    const auto& relay = connection.services().relay;
    if (relay && co_await relay->is_remote_session(id)) {
        log()->info("StartStaticHttpServer for remote session {}, forwarding to shared server",
                    id.to_string());
        auto server = co_await relay->remote_server_for_session(id);
        if (!server) {
            answer.error = "Shared server not available";
            co_return co_await reply(std::move(answer));
        }
        protocol::Message forwarded =
            protocol::StartStaticHttpServer{id, std::move(request.path), request.request_port_forward};
        auto sent = co_await relay->forward_to_shared_server(*server, std::move(forwarded));
        if (!sent) {
            log()->warn("Failed to forward StartStaticHttpServer to shared server {}: {}", *server,
                        sent.error());
            answer.error = "Failed to forward to shared server: " + sent.error();
            co_return co_await reply(std::move(answer));
        }
        co_return connection::Status{};
    }

    auto access = co_await connection.ensure_session_access(id);
    if (!access) co_return unexpected(access.error());
    if (!*access) co_return connection::Status{};

    FolderHostingRoutes routes;
    routes.hosting = options_.hosting ? options_.hosting() : nullptr;
    if (relay && co_await relay->is_shared_server())
        routes.through_hub = [relay](core::SessionId session, std::uint16_t port) {
            return relay->request_shared_port_forward_and_wait(session, port);
        };
    if (const auto& forwards = connection.services().port_forwards)
        routes.proxy =
            [forwards](std::uint16_t port) -> Async<expected<FolderHostingRoutes::Proxy, std::string>> {
            auto forward = co_await forwards->ensure_forward(port);
            if (!forward) co_return unexpected(std::move(forward.error()));
            co_return FolderHostingRoutes::Proxy{forward->proxy_port, forward->reused_existing};
        };
    auto result = co_await host_and_publish_folder(std::move(routes), std::move(request), via_relay);
    co_return co_await reply(std::move(result));
}

std::function<Async<connection::Status>(connection::Connection&, protocol::Message)> file_feature_handler(
    std::shared_ptr<WorkspaceFiles> files) {
    return [files = std::move(files)](connection::Connection& connection, protocol::Message message) {
        return files->handle_file_message(connection, std::move(message));
    };
}

}  // namespace quarn::server::features

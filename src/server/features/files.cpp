#include "server/features/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "common/async/spawn_blocking.hpp"
#include "common/atomic_write.hpp"
#include "common/logging.hpp"
#include "common/unicode_trim.hpp"
#include "core/protocol/messages.hpp"
#include "server/connection/connection.hpp"
#include "server/session/session_manager.hpp"

namespace quarn::server::features {

namespace protocol = core::protocol;
namespace fs = std::filesystem;
namespace async = common::async;

namespace {

auto log() {
    static auto logger = common::logger_for("quarn_server::features::files");
    return logger;
}

std::string errno_text(int error) {
    return std::error_code(error, std::generic_category()).message();
}

// "~" and "~/..." expanded against $HOME.
expected<std::string, std::string> expand_home(std::string_view path) {
    if (path != "~" && !path.starts_with("~/")) return std::string(path);
    const char* home = std::getenv("HOME");
    if (home == nullptr) {
        return unexpected(std::string(path == "~" ? "HOME is not set; cannot expand '~' path"
                                                  : "HOME is not set; cannot expand '~/' path"));
    }
    if (path == "~") return std::string(home);
    return (fs::path(home) / fs::path(std::string(path.substr(2)))).string();
}

// Names compared without ASCII case, then by their bytes.
bool listing_order(const core::FileListItem& a, const core::FileListItem& b) {
    const bool a_dir = a.is_dir.value_or(false), b_dir = b.is_dir.value_or(false);
    if (a_dir != b_dir) return a_dir;
    const auto lower = [](unsigned char c) { return static_cast<unsigned char>(std::tolower(c)); };
    const auto cmp = std::lexicographical_compare_three_way(
        a.name.begin(), a.name.end(), b.name.begin(), b.name.end(),
        [&](unsigned char x, unsigned char y) { return lower(x) <=> lower(y); });
    if (cmp != 0) return cmp < 0;
    return a.name < b.name;
}

// Text with every invalid UTF-8 sequence replaced by U+FFFD, for names shown to the client.
std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        bool ok = len > 0 && i + len <= bytes.size();
        for (std::size_t k = 1; ok && k < len; ++k)
            ok = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
        if (ok && len > 1) {
            // Overlong forms and surrogates are invalid too.
            const auto c1 = static_cast<unsigned char>(bytes[i + 1]);
            if ((len == 2 && c < 0xC2) || (len == 3 && c == 0xE0 && c1 < 0xA0) ||
                (len == 3 && c == 0xED && c1 >= 0xA0) || (len == 4 && c == 0xF0 && c1 < 0x90) ||
                (len == 4 && (c > 0xF4 || (c == 0xF4 && c1 >= 0x90))))
                ok = false;
        }
        if (!ok) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        out.append(bytes.substr(i, len));
        i += len;
    }
    return out;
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

// ---- paths ------------------------------------------------------------------------------------------

expected<std::optional<std::string>, std::string> resolve_filesystem_path(
    const std::optional<std::string>& base, std::string_view candidate) {
    if (candidate.find('\0') != std::string_view::npos) return std::optional<std::string>{};
    auto expanded = expand_home(candidate);
    if (!expanded) return unexpected(expanded.error());
    if (expanded->starts_with('/')) return std::optional<std::string>(std::move(*expanded));
    if (base) {
        const std::string trimmed(common::trim_unicode_whitespace(*base));
        if (!trimmed.empty()) {
            auto base_expanded = expand_home(trimmed);
            if (!base_expanded) return unexpected(base_expanded.error());
            return std::optional<std::string>((fs::path(*base_expanded) / fs::path(*expanded)).string());
        }
    }
    std::error_code ec;
    const auto cwd = fs::current_path(ec);
    if (ec) return unexpected(ec.message());
    return std::optional<std::string>((cwd / fs::path(*expanded)).string());
}

// ---- saving -----------------------------------------------------------------------------------------

FileStatus save_file_atomically(const fs::path& target,
                                const std::function<FileStatus(int fd)>& write_content) {
    auto real = follow_links(target);
    if (!real) return unexpected(real.error());
    const fs::path folder = real->parent_path().empty() ? fs::path(".") : real->parent_path();
    const fs::path temp = folder / (".quarn-save-" + common::random_uuid_v4() + ".tmp");

    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return unexpected(errno_text(errno));
    auto fail = [&](std::string text) -> FileStatus {
        ::close(fd);
        std::error_code ignored;
        fs::remove(temp, ignored);
        return unexpected(std::move(text));
    };
    if (auto written = write_content(fd); !written) return fail(written.error());
    if (::fsync(fd) != 0) return fail(errno_text(errno));
    struct stat old {};
    if (::stat(real->c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        if (::fchmod(fd, old.st_mode & 07777) != 0) return fail(errno_text(errno));
    }
    if (::close(fd) != 0) {
        const int error = errno;
        std::error_code ignored;
        fs::remove(temp, ignored);
        return unexpected(errno_text(error));
    }
    if (::rename(temp.c_str(), real->c_str()) != 0) {
        const int error = errno;
        std::error_code ignored;
        fs::remove(temp, ignored);
        return unexpected(errno_text(error));
    }
    return {};
}

// ---- listing ----------------------------------------------------------------------------------------

expected<std::vector<core::FileListItem>, std::string> list_folder(const fs::path& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return unexpected(errno_text(errno));
    std::vector<core::FileListItem> items;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            const int error = errno;
            ::closedir(dir);
            if (error != 0) return unexpected(errno_text(error));
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        bool is_dir = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                const int error = errno;
                ::closedir(dir);
                return unexpected(errno_text(error));
            }
            is_dir = S_ISDIR(st.st_mode);
        }
        core::FileListItem item;
        item.name = lossy_utf8(name);
        if (is_dir) item.is_dir = true;
        items.push_back(std::move(item));
    }
    std::stable_sort(items.begin(), items.end(), listing_order);
    bool inside_git = false;
    for (const auto& part : folder)
        if (part == ".git") inside_git = true;
    for (auto& item : items)
        if (inside_git || item.name == ".git") item.git_ignored = true;
    return items;
}

// ---- the service ------------------------------------------------------------------------------------

WorkspaceFiles::WorkspaceFiles(std::shared_ptr<session::SessionManager> manager)
    : WorkspaceFiles(std::move(manager), Options{}) {}

WorkspaceFiles::WorkspaceFiles(std::shared_ptr<session::SessionManager> manager, Options options)
    : manager_(std::move(manager)), options_(std::move(options)) {}

FileTask<expected<std::optional<std::string>, std::string>> WorkspaceFiles::base_folder(core::SessionId id) {
    auto shared = co_await manager_->get_session(id);
    if (!shared) co_return unexpected(session::SessionError::session_not_found(id.to_string()).message());
    auto session = co_await (*shared)->lock();
    if (session->viewing_path) co_return session->viewing_path;
    co_return session->current_working_path;
}

FileTask<void> WorkspaceFiles::record_recent_file_and_broadcast(core::SessionId id, std::string path) {
    auto shared = co_await manager_->get_session(id);
    if (!shared) co_return;
    {
        auto session = co_await (*shared)->lock();
        session->record_recent_file(path);
    }
    (void)co_await manager_->broadcast_session_list();
}

FileTask<FileStatus> WorkspaceFiles::forward_input(core::SessionId id, std::vector<std::uint8_t> bytes) {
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

FileTask<FileStatus> WorkspaceFiles::handle_file_message(connection::Connection& connection,
                                                         protocol::Message message) {
    if (message.is<protocol::ListPathContent>())
        co_return co_await list_path_content(connection, std::move(message));
    if (message.is<protocol::SaveFile>()) co_return co_await save_file(connection, std::move(message));
    co_await connection.send_error(core::ErrorCode::ServerError,
                                   std::string(message.msg_name()) + " is not available on this server");
    co_return FileStatus{};
}

FileTask<FileStatus> WorkspaceFiles::list_path_content(connection::Connection& connection,
                                                       protocol::Message message) {
    auto request = std::move(message.get<protocol::ListPathContent>());
    log()->info("Client {} listed path content for session {} path={}", connection.peer_text(),
                request.session_id.to_string(), request.path);
    auto access = co_await connection.ensure_session_access(request.session_id);
    if (!access) co_return unexpected(access.error());
    if (!*access) co_return FileStatus{};

    auto shared = co_await manager_->get_session(request.session_id);
    if (!shared)
        co_return unexpected(
            session::SessionError::session_not_found(request.session_id.to_string()).message());
    std::uint64_t generation = 0;
    std::optional<std::string> base;
    {
        auto session = co_await (*shared)->lock();
        generation = ++session->viewing_path_generation;
        base = session->viewing_path ? session->viewing_path : session->current_working_path;
    }
    std::string candidate(common::trim_unicode_whitespace(request.path));
    if (candidate.empty() && base) candidate = std::string(common::trim_unicode_whitespace(*base));

    // A request for something that is not an existing folder lists the root folder.
    std::string listed = "/";
    if (!candidate.empty()) {
        auto resolved = resolve_filesystem_path(base, candidate);
        if (!resolved)
            co_return unexpected(session::SessionError::file_system_error(resolved.error()).message());
        std::error_code ec;
        if (*resolved && fs::is_directory(**resolved, ec)) listed = **resolved;
    }
    auto job = [listed] { return list_folder(listed); };
    auto items = co_await async::spawn_blocking(std::move(job));
    if (!items) co_return unexpected(session::SessionError::file_system_error(items.error()).message());

    {
        auto session = co_await (*shared)->lock();
        if (session->viewing_path_generation == generation) session->viewing_path = listed;
    }
    protocol::Message reply =
        protocol::PathContentList{request.session_id, listed, std::move(*items), generation};
    co_return co_await connection.send_message(std::move(reply));
}

FileTask<FileStatus> WorkspaceFiles::save_file(connection::Connection& connection,
                                               protocol::Message message) {
    auto request = std::move(message.get<protocol::SaveFile>());
    auto access = co_await connection.ensure_session_access(request.session_id);
    if (!access) co_return unexpected(access.error());
    if (!*access) co_return FileStatus{};

    auto base = co_await base_folder(request.session_id);
    if (!base) co_return unexpected(base.error());
    auto resolved = resolve_filesystem_path(*base, request.path);
    if (!resolved) co_return unexpected(session::SessionError::file_system_error(resolved.error()).message());
    if (!*resolved) {
        protocol::Message reply =
            protocol::SaveFileResult{request.session_id, request.path, std::string("Invalid path")};
        co_return co_await connection.send_message(std::move(reply));
    }
    auto job = [target = fs::path(**resolved), data = std::move(request.data)]() -> FileStatus {
        std::error_code ec;
        if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
        if (ec) return unexpected(ec.message());
        return save_file_atomically(target, [&data](int fd) -> FileStatus {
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
    auto saved = co_await async::spawn_blocking(std::move(job));
    if (!saved) co_return unexpected(session::SessionError::file_system_error(saved.error()).message());
    co_await record_recent_file_and_broadcast(request.session_id, request.path);
    protocol::Message reply = protocol::SaveFileResult{request.session_id, request.path, std::nullopt};
    co_return co_await connection.send_message(std::move(reply));
}

std::function<FileTask<FileStatus>(connection::Connection&, protocol::Message)> file_feature_handler(
    std::shared_ptr<WorkspaceFiles> files) {
    return [files = std::move(files)](connection::Connection& connection, protocol::Message message) {
        return files->handle_file_message(connection, std::move(message));
    };
}

}  // namespace quarn::server::features

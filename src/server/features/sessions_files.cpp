#include "server/features/sessions_files.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "common/async/spawn_blocking.hpp"
#include "common/errno_text.hpp"
#include "common/unicode_trim.hpp"
#include "server/features/sessions_git_cli.hpp"
#include "server/files/path_listing.hpp"

namespace quarn::server::features {

namespace proto = core::protocol;
using session::SessionError;

using common::errno_text;

namespace {

// The folder the session's file views follow.
Async<Result<std::optional<std::string>>> file_base(session::SessionManager& manager, core::SessionId id) {
    auto shared = co_await manager.get_session(id);
    if (!shared) co_return quarn::unexpected(SessionError::session_not_found(id.to_string()));
    auto guard = co_await (*shared)->lock();
    co_return guard->viewing_path ? guard->viewing_path : guard->current_working_path;
}

struct FileRead {
    std::vector<std::uint8_t> data;
    std::optional<std::string> error;
    std::uint64_t size = 0;
};

FileRead read_whole_file(const std::string& path, std::uint64_t max_size) {
    // Non-blocking, so that a FIFO put in the file's place cannot hold the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return {{}, "Failed to read file: " + errno_text(errno)};
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) return {{}, "Failed to read file: " + errno_text(errno)};
    if (!S_ISREG(info.st_mode)) return {{}, "Not a file"};
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (size > max_size)
        return {{}, "File too large: " + std::to_string(size) + " > " + std::to_string(max_size) + " bytes"};
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    auto data = read_to_end(fd, max_size);
    if (!data) return {{}, std::move(data.error())};
    FileRead read;
    read.size = data->size();
    read.data = std::move(*data);
    return read;
}

}  // namespace

Async<Result<std::string>> resolve_fs_watch_path(session::SessionManager& manager, core::SessionId id,
                                                 std::string path) {
    auto base = co_await file_base(manager, id);
    if (!base) co_return quarn::unexpected(base.error());
    auto resolved = files::resolve_filesystem_path(*base, path);
    if (!resolved) co_return quarn::unexpected(SessionError::file_system_error(resolved.error()));
    if (!*resolved) co_return quarn::unexpected(SessionError::file_system_error("Invalid path"));
    co_return **resolved;
}

Async<Result<std::vector<std::string>>> resolve_fs_watch_paths(session::SessionManager& manager,
                                                               core::SessionId id,
                                                               std::vector<std::string> paths) {
    auto base = co_await file_base(manager, id);
    if (!base) co_return quarn::unexpected(base.error());
    for (auto& path : paths) {
        auto resolved = files::resolve_filesystem_path(*base, path);
        if (!resolved) co_return quarn::unexpected(SessionError::file_system_error(resolved.error()));
        if (!*resolved) co_return quarn::unexpected(SessionError::file_system_error("Invalid path"));
        path = std::move(**resolved);
    }
    co_return paths;
}

Async<Result<proto::FileContent>> read_file(session::SessionManager& manager, core::SessionId id,
                                            std::string path, std::uint64_t max_size) {
    auto base = co_await file_base(manager, id);
    if (!base) co_return quarn::unexpected(base.error());
    auto resolved = files::resolve_filesystem_path(*base, path);
    if (!resolved) co_return quarn::unexpected(SessionError::file_system_error(resolved.error()));
    proto::FileContent answer{id, path, {}, {}, std::nullopt};
    if (!*resolved) {
        answer.error = "Invalid path";
        co_return answer;
    }
    auto work = [file = **resolved, folder = *base, max_size, requested = path] {
        auto read = read_whole_file(file, max_size);
        std::vector<core::FileDiffRange> ranges;
        if (!read.error && read.size < 1048576 && folder) {
            auto found = git::worktree_file_diff_ranges(*folder, file);
            if (found) {
                ranges = std::move(*found);
            } else {
                spdlog::debug("file editor git diff ranges unavailable for {}: {}", requested,
                              found.error().message());
            }
        }
        return std::pair{std::move(read), std::move(ranges)};
    };
    auto ran = co_await common::async::spawn_blocking_expected(std::move(work));
    if (!ran) co_return quarn::unexpected(SessionError::file_system_error(ran.error().message));
    auto& [read, ranges] = *ran;
    if (read.error) {
        answer.error = std::move(read.error);
    } else {
        answer.data = std::move(read.data);
        answer.diff_ranges = std::move(ranges);
    }
    co_return answer;
}

// ---- search results --------------------------------------------------------------------------------

void send_find_files_result_chunk(const session::Viewer& sender, core::SessionId id,
                                  const std::string& request_id, const std::string& query,
                                  std::uint32_t& chunk_counter, std::vector<core::FileSearchResult> results,
                                  bool is_final, std::optional<std::string> error) {
    std::size_t matches = 0;
    for (const auto& result : results)
        matches += result.matches.size();
    spdlog::info(
        "FindFiles sending chunk session={} request_id={} query_bytes={} chunk={} final={} files={} "
        "matches={} "
        "error={}",
        id.to_string(), request_id, query.size(), chunk_counter, is_final, results.size(), matches,
        error.has_value());
    proto::FindFilesResult chunk{id,       request_id,         query,           chunk_counter,
                                 is_final, std::move(results), std::move(error)};
    auto channel = sender;
    (void)channel.send(std::move(chunk));
    if (chunk_counter != 4294967295u) ++chunk_counter;
}

bool FindFilesChunker::on_result(core::FileSearchResult result, Clock::time_point now) {
    bytes_ += result.file.size() + result.path.size() + 32;
    for (const auto& match : result.matches)
        bytes_ += match.text.size() + 24;
    buffer_.push_back(std::move(result));
    if (!last_sent_ || bytes_ >= kChunkBytes) {
        send(now);
        return true;
    }
    flush_if_stale(now);
    return true;
}

void FindFilesChunker::flush_if_stale(Clock::time_point now) {
    if (!buffer_.empty() && last_sent_ && now - *last_sent_ >= kChunkDelay) send(now);
}

void FindFilesChunker::send(Clock::time_point now) {
    last_sent_ = now;
    send_find_files_result_chunk(sender_, id_, request_id_, query_, counter_, take_remaining(), false,
                                 std::nullopt);
}

void FindFilesChunker::finish(std::optional<std::string> error) {
    send_find_files_result_chunk(sender_, id_, request_id_, query_, counter_, take_remaining(), true,
                                 std::move(error));
}

void send_search_path_names_result(const session::Viewer& sender, core::SessionId id,
                                   const std::string& request_id, const std::string& root_path,
                                   const std::string& query, std::vector<core::PathNameMatch> results,
                                   std::optional<std::string> error) {
    spdlog::info(
        "SearchPathNames sending result session={} request_id={} query_bytes={} final={} matches={} error={}",
        id.to_string(), request_id, query.size(), true, results.size(), error.has_value());
    proto::SearchPathNamesResult answer{id,   request_id,         root_path,       query,
                                        true, std::move(results), std::move(error)};
    auto channel = sender;
    (void)channel.send(std::move(answer));
}

}  // namespace quarn::server::features

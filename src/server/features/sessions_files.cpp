#include "server/features/sessions_files.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "common/async/spawn_blocking.hpp"
#include "server/features/sessions_git_cli.hpp"
#include "common/unicode_trim.hpp"

namespace quarn::server::features {

namespace proto = core::protocol;
using session::SessionError;

namespace {

std::string errno_text(int error) {
    return std::error_code(error, std::generic_category()).message();
}

// The folder the session's file views follow.
Task<Result<std::optional<std::string>>> file_base(session::SessionManager& manager, core::SessionId id) {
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
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {{}, "Failed to read file: " + errno_text(errno)};
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const auto error = errno_text(errno);
        ::close(fd);
        return {{}, "Failed to read file: " + error};
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return {{}, "Not a file"};
    }
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (size > max_size) {
        ::close(fd);
        return {{}, "File too large: " + std::to_string(size) + " > " + std::to_string(max_size) + " bytes"};
    }
    FileRead read;
    read.size = size;
    // The file may grow meanwhile; what is read never exceeds the maximum.
    read.data.resize(static_cast<std::size_t>(size));
    std::size_t filled = 0;
    while (filled < read.data.size()) {
        const ssize_t n = ::read(fd, read.data.data() + filled, read.data.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const auto error = errno_text(errno);
            ::close(fd);
            return {{}, "Failed to read file: " + error};
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    read.data.resize(filled);
    ::close(fd);
    return read;
}

}  // namespace

Task<Result<std::string>> resolve_fs_watch_path(session::SessionManager& manager, core::SessionId id,
                                                std::string path) {
    auto base = co_await file_base(manager, id);
    if (!base) co_return quarn::unexpected(base.error());
    auto resolved = resolve_filesystem_path(*base, path);
    if (!resolved) co_return quarn::unexpected(SessionError::file_system_error(resolved.error()));
    if (!*resolved) co_return quarn::unexpected(SessionError::file_system_error("Invalid path"));
    co_return **resolved;
}

Task<Result<proto::FileContent>> read_file(session::SessionManager& manager, core::SessionId id,
                                           std::string path, std::uint64_t max_size) {
    auto base = co_await file_base(manager, id);
    if (!base) co_return quarn::unexpected(base.error());
    auto resolved = resolve_filesystem_path(*base, path);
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
    try {
        auto [read, ranges] = co_await common::async::spawn_blocking(std::move(work));
        if (read.error) {
            answer.error = std::move(read.error);
        } else {
            answer.data = std::move(read.data);
            answer.diff_ranges = std::move(ranges);
        }
    } catch (const std::exception& error) {
        co_return quarn::unexpected(SessionError::file_system_error(error.what()));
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

bool FindFilesChunker::on_result(core::FileSearchResult result) {
    buffer_.push_back(std::move(result));
    if (buffer_.size() >= chunk_size)
        send_find_files_result_chunk(sender_, id_, request_id_, query_, counter_, take_remaining(), false,
                                     std::nullopt);
    return true;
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

// ---- uploads ---------------------------------------------------------------------------------------

FolderWriteState::FolderWriteState(std::filesystem::path destination) : destination(std::move(destination)) {}

FolderWriteState::FolderWriteState(FolderWriteState&& other) noexcept
    : destination(std::move(other.destination)),
      decoder(std::move(other.decoder)),
      file(std::exchange(other.file, -1)),
      file_left(other.file_left),
      files_completed(other.files_completed),
      bytes_written(other.bytes_written) {}

FolderWriteState& FolderWriteState::operator=(FolderWriteState&& other) noexcept {
    if (this != &other) {
        if (file >= 0) ::close(file);
        destination = std::move(other.destination);
        decoder = std::move(other.decoder);
        file = std::exchange(other.file, -1);
        file_left = other.file_left;
        files_completed = other.files_completed;
        bytes_written = other.bytes_written;
    }
    return *this;
}

FolderWriteState::~FolderWriteState() {
    if (file >= 0) ::close(file);
}

quarn::expected<void, std::string> consume_chunk(FolderWriteState& state,
                                                 std::span<const std::uint8_t> piece) {
    auto frames = state.decoder.push(piece);
    if (!frames) return quarn::unexpected("bad upload stream: " + frames.error());
    auto close_file = [&state] {
        if (state.file >= 0) ::close(state.file);
        state.file = -1;
    };
    for (auto& frame : *frames) {
        if (auto* begin = std::get_if<transport::FolderFileBegin>(&frame)) {
            close_file();
            // The decoder refuses absolute and ".." paths; this also refuses links leading out.
            auto inside = transport::resolve_stream_path(state.destination, begin->path);
            if (!inside) return quarn::unexpected("bad upload stream: " + inside.error());
            const auto target = transport::unique_destination_path(*inside);
            spdlog::debug("upload: file begin rel_path={} size={} target={}", begin->path, begin->size,
                          target.string());
            std::error_code ec;
            std::filesystem::create_directories(target.parent_path(), ec);
            if (ec) return quarn::unexpected("mkdir failed: " + ec.message());
            const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd < 0) return quarn::unexpected("create failed: " + errno_text(errno));
            state.file = fd;
            state.file_left = begin->size;
        } else if (auto* chunk = std::get_if<transport::FolderChunk>(&frame)) {
            if (state.file < 0) continue;  // no file open: dropped
            std::span<const std::uint8_t> bytes = chunk->data;
            while (!bytes.empty()) {
                const ssize_t n = ::write(state.file, bytes.data(), bytes.size());
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return quarn::unexpected("write failed: " + errno_text(errno));
                bytes = bytes.subspan(static_cast<std::size_t>(n));
            }
            const auto written = static_cast<std::uint64_t>(chunk->data.size());
            state.file_left -= std::min(state.file_left, written);
            state.bytes_written += written;
        } else if (std::holds_alternative<transport::FolderFileEnd>(frame)) {
            ++state.files_completed;
            close_file();
        } else if (auto* error = std::get_if<transport::FolderError>(&frame)) {
            return quarn::unexpected("cancelled: " + error->text);
        }
    }
    return {};
}

}  // namespace quarn::server::features

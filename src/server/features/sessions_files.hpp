#pragma once
// File work in a session's folder: resolving a client's path against the folder the session's file
// views follow, reading one file for the editor (with the lines that differ from HEAD), and the result
// messages of the two searches.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/async.hpp"
#include "core/protocol/file_messages.hpp"
#include "core/protocol/workspace_messages.hpp"
#include "server/features/files.hpp"
#include "server/session/session_manager.hpp"

namespace quarn::server::features {

using session::Result;

// The path a file-system watch of the session uses, resolved against its viewing folder, else its
// working folder.
Async<Result<std::string>> resolve_fs_watch_path(session::SessionManager& manager, core::SessionId id,
                                                 std::string path);
// The same for many paths, with one look at the session; the first failure fails them all.
Async<Result<std::vector<std::string>>> resolve_fs_watch_paths(session::SessionManager& manager,
                                                               core::SessionId id,
                                                               std::vector<std::string> paths);

// One file for the editor: its bytes (at most `max_size`) and, below 1 MiB, the line ranges that
// differ from HEAD. Failures that concern the file are the answer's error.
Async<Result<core::protocol::FileContent>> read_file(session::SessionManager& manager, core::SessionId id,
                                                     std::string path, std::uint64_t max_size);

// ---- search results --------------------------------------------------------------------------------

// Sends one FindFilesResult with the counter's value as its index, then advances the counter (it stays
// at its maximum). A closed connection is ignored.
void send_find_files_result_chunk(const session::Viewer& sender, core::SessionId id,
                                  const std::string& request_id, const std::string& query,
                                  std::uint32_t& chunk_counter, std::vector<core::FileSearchResult> results,
                                  bool is_final, std::optional<std::string> error);

// The find-in-files walker's result callback: the first file with hits goes out at once, alone; later
// ones gather until 50 ms have passed since the last chunk (asked at each result and at
// flush_if_stale()) or until they make about 256 KiB, a few transport frames. A chunk is thus never far
// behind the walk, and a long answer still goes in few messages: a reader slower than the walk does
// not get a flood of them.
// What is left when the walk ends goes with the final chunk.
class FindFilesChunker {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kChunkBytes = 256 * 1024;  // the encoded chunk, roughly
    static constexpr std::chrono::milliseconds kChunkDelay{50};

    FindFilesChunker(session::Viewer sender, core::SessionId id, std::string request_id, std::string query)
        : sender_(std::move(sender)), id_(id), request_id_(std::move(request_id)), query_(std::move(query)) {}

    // Always true: the walk goes on.
    bool on_result(core::FileSearchResult result, Clock::time_point now = Clock::now());
    // Sends what is waiting once kChunkDelay has passed since the last chunk.
    void flush_if_stale(Clock::time_point now = Clock::now());
    // The results not sent yet; the buffer is empty afterwards.
    std::vector<core::FileSearchResult> take_remaining() {
        bytes_ = 0;
        return std::exchange(buffer_, {});
    }
    // Files waiting for the next chunk.
    std::size_t pending() const { return buffer_.size(); }
    // The final chunk, with what is left.
    void finish(std::optional<std::string> error);

    std::uint32_t& chunk_counter() { return counter_; }

private:
    void send(Clock::time_point now);

    session::Viewer sender_;
    core::SessionId id_;
    std::string request_id_;
    std::string query_;
    std::vector<core::FileSearchResult> buffer_;
    std::size_t bytes_ = 0;  // the encoded size of buffer_, roughly
    std::optional<Clock::time_point> last_sent_;
    std::uint32_t counter_ = 0;
};

// Sends the one SearchPathNamesResult of a path-name search (always final). A closed connection is
// ignored.
void send_search_path_names_result(const session::Viewer& sender, core::SessionId id,
                                   const std::string& request_id, const std::string& root_path,
                                   const std::string& query, std::vector<core::PathNameMatch> results,
                                   std::optional<std::string> error);

}  // namespace quarn::server::features

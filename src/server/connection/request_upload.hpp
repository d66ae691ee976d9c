#pragma once
// FolderUploadSink: one folder upload streamed to disk as its body arrives. The body is a folder
// stream; each file is created under the destination (a free name when the path exists) and written
// a block at a time, so an upload is never held in memory. The first error stops the writing; the rest
// of the body is read and dropped, and the result reports what was written before it. A file that
// ends short of its declared size (or is open when the stream stops) is removed and reported in the
// result's error; the other files are still written.
//
// Paths in the stream must be relative, without "..", and stay under the destination once resolved
// (symbolic links included). Files are created relative to their folder's descriptor, which is opened a
// component at a time without following links and kept while the next files share it; a folder reached
// through a link is checked as opened. Dropping a sink closes its open file and removes nothing.

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/async/async.hpp"
#include "common/async/task.hpp"
#include "core/expected.hpp"
#include "core/protocol/file_messages.hpp"
#include "core/records/session_id.hpp"
#include "transport/block_writer.hpp"
#include "transport/detail/unique_fd.hpp"
#include "transport/folder_stream.hpp"

namespace quarn::server::connection {

class FolderUploadSink {
public:
    // `destination` is the created folder, or why the upload cannot start (it then only counts).
    FolderUploadSink(std::string task_id, core::SessionId session,
                     expected<std::filesystem::path, std::string> destination);
    // A sink dropped mid-stream (the upload was cancelled) keeps what it was given of the open file.
    ~FolderUploadSink();
    FolderUploadSink(const FolderUploadSink&) = delete;
    FolderUploadSink& operator=(const FolderUploadSink&) = delete;

    // One chunk of the body.
    void push(std::span<const std::uint8_t> chunk);
    // The body has ended: a file still open is incomplete.
    void finish();
    // Writes what is buffered of the open file: an upload given up keeps what it was given.
    void flush();

    std::uint64_t files() const { return files_; }
    std::uint64_t bytes() const { return bytes_; }
    const std::optional<std::string>& error() const { return error_; }
    // UploadResult{task_id, session_id, files, bytes, error}.
    core::protocol::UploadResult result() const;

private:
    void consume(transport::FolderFrame frame);
    void begin_file(const transport::FolderFileBegin& begin);
    // Makes `folder_` the stream's folder `folder` (made when missing), or says why it cannot be used.
    expected<void, std::string> open_folder(std::string_view folder, std::string_view path);
    expected<void, std::string> open_folder_through_links(std::string_view folder, std::string_view path);
    void fail(std::string text);
    // Closes the open file; one that did not get its declared bytes is removed and reported.
    void close_file();

    std::optional<std::filesystem::path> destination_;
    std::optional<std::string> error_;
    transport::FolderFrameDecoder decoder_;
    transport::detail::UniqueFd file_;
    transport::BlockWriter writer_;       // the open file's bytes, written a block at a time
    transport::detail::UniqueFd root_;    // the destination
    transport::detail::UniqueFd folder_;  // the folder of the last file begun, under the destination
    std::string folder_name_;             // its path in the stream, "" for the destination itself
    std::string file_leaf_;               // the open file's name in `folder_`
    std::string file_name_;               // as the stream names it
    std::uint64_t file_size_ = 0;
    std::uint64_t file_received_ = 0;
    std::optional<std::string> short_files_;  // the first short file, and how many more
    std::uint64_t more_short_files_ = 0;
    std::uint64_t files_ = 0;
    std::uint64_t bytes_ = 0;
    std::string task_id_;
    core::SessionId session_;
};

// Hands a sink its chunks on the blocking pool a batch at a time, so the connection reads on while a
// batch is decoded and written: one batch is written while the next gathers, and the reader waits only
// when the disk is the slower. Dropped mid-stream, it still hands the sink what it was given.
class UploadWriteBehind {
public:
    static constexpr std::size_t kBatchBytes = std::size_t{1} << 20;

    UploadWriteBehind(std::unique_ptr<FolderUploadSink> sink, boost::asio::any_io_executor executor);
    ~UploadWriteBehind();
    UploadWriteBehind(const UploadWriteBehind&) = delete;
    UploadWriteBehind& operator=(const UploadWriteBehind&) = delete;

    Async<void> push(std::vector<std::uint8_t> chunk);
    // Writes what is left and ends the body.
    Async<std::shared_ptr<FolderUploadSink>> finish();
    // Writes what it was given, for an upload given up: what follows on the connection sees it on disk.
    Async<void> close();

private:
    // Writes the gathered chunks once the batch before them is written.
    void write_gathered();

    std::shared_ptr<FolderUploadSink> sink_;
    boost::asio::any_io_executor executor_;
    std::vector<std::vector<std::uint8_t>> gathered_;
    std::size_t gathered_bytes_ = 0;
    std::optional<common::async::TaskHandle<void>> writing_;
};

}  // namespace quarn::server::connection

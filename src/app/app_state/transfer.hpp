#pragma once
// Uploads and downloads of files and folders between this machine and a session's server, and the
// upload of files dropped on a remote session. The bytes move in runtime tasks; results and sampled
// progress come back to the UI thread as UiMessages and server messages.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state/app_state.hpp"
#include "transport/block_writer.hpp"

namespace quarn::app::app_state {

// Progress is sampled this often, so a fast transfer posts at most four progress messages a second.
inline constexpr std::chrono::milliseconds kTransferProgressInterval{250};

// The last component of a remote path ("/" and "\\" both separate); "file" when none is left.
std::string remote_file_name(std::string_view path);
// "1023 B", "1.5 KB", ... up to TB.
std::string format_transfer_bytes(std::uint64_t n);
// The first name, followed by " +<count - 1>" for several items.
std::string transfer_display_name(std::string_view first, std::size_t count);

// One UI event (kTransfers) per open window.
UiEvents transfer_events(const AppState& state);

// Uploads local files and folders into a folder of the session's server as one folder stream.
UiEvents start_upload(AppState& state, const SessionId& session, std::string server_folder,
                      std::vector<std::filesystem::path> entries);
// Downloads remote paths into a local folder. `staging_folder`: a drag-out's folder, reported when done.
// `done` is called once with the download's error (none on success) when it ends.
UiEvents start_download(AppState& state, WindowId window, std::filesystem::path local_folder,
                        const SessionId& session, std::vector<std::string> remote_paths, bool drag_out,
                        std::optional<std::filesystem::path> staging_folder = std::nullopt,
                        std::function<void(std::optional<std::string>)> done = {});

// Finishes a stream transfer; no events for an unknown task.
UiEvents handle_transfer_stream_result(AppState& state, const std::string& task_id, std::uint64_t files,
                                       std::uint64_t bytes, std::optional<std::string> error);
UiEvents handle_transfer_progress(AppState& state, const ui_message::TransferProgress& progress);
// UploadResult and DownloadResult; nullopt for other messages.
std::optional<UiEvents> handle_transfer_message(AppState& state, core::protocol::Message& message);
// A request of this kind ("UploadStart", "DownloadStart") brought no answer: its transfer fails (every
// pending one of that direction when the task is not named).
void fail_pending_transfers(AppState& state, std::string_view kind,
                            const std::optional<std::string>& task_id);

// Uploads dropped files one by one as temporary files that the server types into the session;
// the first error stops the rest and is shown in the window's status line.
boost::asio::awaitable<void> upload_dropped_temp_files(std::shared_ptr<ClientConnection> client,
                                                       ui::Sender<AppMessage> sender, WindowId window,
                                                       SessionId session,
                                                       std::vector<std::filesystem::path> paths,
                                                       bool bracketed_paste);

// Writes a download's folder stream under a local folder as it arrives. Paths that are unsafe or lead
// outside the folder, and files that cannot be created, are refused one by one: logged, their data
// dropped, the stream goes on. Existing files are never overwritten ("<stem> copy<.ext>", ...).
class DownloadWriter {
public:
    DownloadWriter(std::filesystem::path root, std::shared_ptr<transport::FolderStreamControl> control);
    ~DownloadWriter();
    DownloadWriter(const DownloadWriter&) = delete;
    DownloadWriter& operator=(const DownloadWriter&) = delete;

    // One piece of the body; false asks the transport to stop (cancelled).
    bool push(std::span<const std::uint8_t> bytes);
    bool ended() const { return ended_; }
    bool aborted() const { return aborted_; }
    // The local paths of the files written, in order.
    const std::vector<std::filesystem::path>& written() const { return written_; }

private:
    void begin_file(const std::string& stream_path, std::uint64_t size);
    // Closes the open file; false when its last bytes could not be written.
    bool close_file();

    std::filesystem::path root_;
    transport::StreamDestination destination_;  // root_, held open
    std::shared_ptr<transport::FolderStreamControl> control_;
    transport::FolderFrameDecoder decoder_{true};
    int fd_ = -1;
    std::uint64_t file_bytes_ = 0;  // written to the open file so far
    transport::BlockWriter block_;  // the open file's bytes, written a block at a time
    std::vector<std::filesystem::path> written_;
    bool ended_ = false;
    bool aborted_ = false;
};

}  // namespace quarn::app::app_state

#pragma once
// The transfer list: uploads and downloads between this machine and a session's server, newest first,
// with the handles of the transfers whose streams still run. UI thread only; the handles' flags and
// progress are shared with the runtime tasks that move the bytes.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/records/session_id.hpp"
#include "transport/folder_stream.hpp"

namespace quarn::app::app_state {

enum class TransferState : std::uint8_t { Running = 0, Done = 1, Failed = 2, Cancelled = 3 };

struct TransferTask {
    std::string id;
    std::string display_name;
    std::string remote_path;
    std::string local_path;
    std::optional<std::string> error;
    std::optional<std::string> stream_task_id;
    std::optional<std::string> current_file;
    std::uint64_t sequence = 0;
    core::SessionId session_id;
    std::uint64_t bytes_done = 0;
    std::uint64_t bytes_total = 0;
    std::uint64_t files_done = 0;
    bool is_download = false;
    TransferState state = TransferState::Running;
};

// One running stream transfer. `control` carries the cancel flag and the progress (the walk state of
// an upload's reader, the same record for a download's writer).
struct FolderTransferHandle {
    std::vector<std::string> items;
    std::shared_ptr<transport::FolderStreamControl> control =
        std::make_shared<transport::FolderStreamControl>();
    std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
    std::filesystem::path local_folder;
    bool is_download = false;
    bool drag_out = false;
    std::optional<std::filesystem::path> staging_folder;
    // Called once with the transfer's error (none on success) when it ends.
    std::function<void(std::optional<std::string> error)> done;

    // Stops the stream and its progress poller.
    void stop() const {
        control->cancelled = true;
        finished->store(true);
    }
};

struct TransferManager {
    std::vector<TransferTask> tasks;  // newest first
    // Local paths of a finished drag-out download, for the main loop to hand to the drag.
    std::optional<std::vector<std::string>> drag_out_ready;
    std::map<std::string, FolderTransferHandle> handles;
    std::uint64_t count = 0;
    bool list_changed = false;
    // The sidebar's transfers section shows its rows (one flag for every window).
    bool expanded = true;
    // Progress pollers still running (they end once their transfer is finished).
    std::shared_ptr<std::atomic<int>> live_pollers = std::make_shared<std::atomic<int>>(0);

    // Inserts at the front with the next sequence number (the first task gets 1).
    void push_task(TransferTask task);
    TransferTask* find_task(const std::string& id);
    // Stops every handle (a waiting `done` hears "Not connected") and empties the list.
    void reset();
};

}  // namespace quarn::app::app_state

#pragma once
// The explorer's transfers section, without a window: what it shows of the window's session's
// uploads and downloads, where it lies at the bottom of the list, the texts and alphas of its rows,
// and the folder a finished download is revealed in.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state/transfer_manager.hpp"
// Read before this namespace exists (framework.hpp says why).
#include "app/ui/framework.hpp"

namespace quarn::app::ui::sidebar {

using app_state::TransferState;

inline constexpr std::int32_t kTransferHeaderHeight = 24;
inline constexpr std::int32_t kTransferRowHeight = 62;
inline constexpr std::int32_t kTransferBodyMax = 180;

// The shown copy of one task.
struct TransferTaskInfo {
    std::string id;
    std::string display_name;
    std::string path;
    std::optional<std::string> local_path;
    std::optional<std::string> current_item;
    std::uint64_t total = 0;  // 0: unknown
    std::uint64_t done = 0;
    std::uint64_t speed = 0;  // bytes a second
    bool is_download = false;
    TransferState state = TransferState::Running;
};

struct TransfersSectionInfo {
    std::vector<TransferTaskInfo> tasks;
    std::size_t running = 0;
    std::size_t done = 0;
    bool expanded = true;
    bool has_tasks() const { return !tasks.empty(); }
};

// The tasks of the window's active session, in the manager's order.
TransfersSectionInfo transfers_section_info(const app_state::AppState& state, WindowId window);
TransferTaskInfo transfer_task_info(const app_state::TransferTask& task);
// At the bottom of the list's frame: only with tasks, a positive width and a frame at least 24 high.
std::optional<Rect> transfers_section_rect(const Rect& list_frame, const TransfersSectionInfo& info);
// The section below its header, while expanded.
std::optional<Rect> transfers_body_rect(const Rect& list_frame, const TransfersSectionInfo& info);
// The row's third line ("12.0 KB / 1.0 MB · 3.0 KB/s", "1.0 MB · Done", ...).
std::string transfer_status_text(const TransferTaskInfo& task);
// 255 running, 153 done or cancelled, 217 failed.
std::uint8_t transfer_row_alpha(TransferState state);
// The summary's breathing between 45 % and 100 % every 1.2 seconds, at `t_ms` since the epoch.
std::uint8_t transfer_pulse_alpha(std::uint64_t t_ms);
// The path itself or its nearest existing parent; none when nothing of it exists.
std::optional<std::filesystem::path> nearest_existing_folder(const std::filesystem::path& path);
// Opens the nearest existing part of a download's local path in the file manager.
void reveal_download_dest(std::string_view local_path);

}  // namespace quarn::app::ui::sidebar

// The sidebar's requests as the model applies them: the tab it shows, its tabs' data, the pinned
// tree's name filter, debug launches, uploads of dropped files and the transfers section's buttons.

#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <type_traits>
#include <variant>

#include "app/app_state/drag_staging.hpp"
#include "app/app_state/panel_actions.hpp"
#include "app/app_state/transfer.hpp"
#include "app/i18n/i18n.hpp"
#include "core/protocol/debug_messages.hpp"

namespace quarn::app::app_state {

namespace um = ui_message;
namespace fs = std::filesystem;

namespace {

// Empty text counts as blank, since all_of is true for an empty range. The cast is needed because
// passing a negative char to isspace is undefined behaviour.
bool blank(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
}

UiEvents tab_shown(AppState& state, const um::SidebarTabShown& m) {
    WindowState* w = state.find_window(m.window);
    TabInfo* tab = w ? w->active_tab_info() : nullptr;
    if (!tab) return {};
    tab->left_panel_tab = m.tab;
    // Runs after the tab is stored, so the watchers are synced against the new tab and not the one
    // just left. A window without an active session has none to sync.
    if (const auto session = state.active_session_id_for_window(m.window)) state.sync_fs_watchers(*session);
    return {};
}

UiEvents name_filter(AppState& state, um::SidebarNameFilter& m) {
    if (blank(m.query)) {
        // A search still waiting for its delay must not fill the list after it was cleared.
        ++*state.path_search_generation;
        state.clear_search_path_names(m.session);
        return {window_event(m.window, model_event::FileExplorerChanged{})};
    }
    // Without a root there is nowhere to search. The waiting search is dropped as above, but the
    // names already listed stay and no event is sent.
    if (m.root.empty()) {
        ++*state.path_search_generation;
        return {};
    }
    state.request_search_path_names_debounced(m.window, m.session, std::move(m.root), std::move(m.query));
    return {};
}

UiEvents debug_start(AppState& state, um::SidebarDebugStart& m) {
    const std::string name(m.name);
    if (blank(name)) return {};
    // The tab shows a run only once the request left: without a connection nothing started.
    const auto sent = state.send_to_server(core::protocol::DebugStart{m.session, name});
    if (!sent) {
        spdlog::warn("[debug] launch {} not sent: {}", name, sent.error());
        return state.status_message_events(m.window, StatusLevel::Error,
                                           "The launch \"" + name + "\" was not sent: " + sent.error());
    }
    // The run belongs to the session's window, which may differ from the one that asked. The tab
    // is updated there and that window gets the event; the asking window is used only when the
    // session has none.
    const auto window = state.window_id_for_session(m.session);
    WindowState* w = window ? state.find_window(*window) : nullptr;
    if (TabInfo* tab = w ? w->tab_info_for_session(m.session) : nullptr) {
        tab->debug_selected_launch = name;
        // Output of the previous run is dropped so that the tab shows just the new one.
        tab->debug_output.clear();
        tab->debug_running = true;
    }
    return {window_event(window.value_or(m.window), model_event::DebugPanelChanged{})};
}

UiEvents upload(AppState& state, um::SidebarUpload& m) {
    // A path gone since the drag began is left out; what remains travels as one task.
    std::vector<fs::path> entries;
    entries.reserve(m.paths.size());
    for (auto& p : m.paths) {
        std::error_code ec;
        // symlink_status looks at the link itself, so a symbolic link whose target is missing
        // still counts as present. The error_code overload reports failures without throwing, and
        // a path whose status cannot be read is left out too.
        if (fs::exists(fs::symlink_status(p, ec)) && !ec) {
            entries.emplace_back(std::move(p));
        } else {
            spdlog::info("[transfer] dropped path no longer exists, left out: {}", p);
        }
    }
    // Reached with no destination folder, or when every dropped path was left out. If one of three
    // is gone, the other two still go on as a single upload.
    if (m.folder.empty() || entries.empty())
        return state.status_message_events(m.window, StatusLevel::Warning,
                                           std::string(i18n::t("transfer.nothing_to_upload")));
    return start_upload(state, m.session, std::move(m.folder), std::move(entries));
}

// One button with two meanings: on a running transfer it cancels and leaves the entry in the list,
// and on an entry that is no longer running it removes it. Pressing it twice on a running transfer
// therefore cancels and then removes it. An unknown id does nothing.
UiEvents cancel_or_remove(AppState& state, const std::string& id) {
    auto& tasks = state.transfers.tasks;
    const auto it =
        std::find_if(tasks.begin(), tasks.end(), [&](const TransferTask& t) { return t.id == id; });
    if (it == tasks.end()) return {};
    if (it->state != TransferState::Running) {
        // The erase invalidates the iterator, so this branch has to return without touching the
        // task again.
        tasks.erase(it);
        return transfer_events(state);
    }
    it->state = TransferState::Cancelled;
    it->current_file.reset();
    if (auto h = state.transfers.handles.find(id); h != state.transfers.handles.end()) {
        // The handle is moved out and its map entry erased before stop and done run, so whatever
        // they do to the map cannot invalidate the handle in use here.
        FolderTransferHandle handle = std::move(h->second);
        state.transfers.handles.erase(h);
        handle.stop();
        if (handle.done) handle.done(std::string("Transfer cancelled"));
        // Only a drag-out that has a staging folder leaves something to clean up, and it is
        // scheduled after the transfer was told to stop.
        if (handle.drag_out && handle.staging_folder) schedule_staging_cleanup(*handle.staging_folder);
    }
    spdlog::info("[transfer] transfer cancelled: task={}", id);
    return transfer_events(state);
}

}  // namespace

// The intent is taken as non-const because some handlers move strings and paths out of it; a
// caller must not read it again afterwards. Branches that only issue requests return no events and
// fall through to the empty result at the end.
UiEvents apply_intent(AppState& state, um::SidebarIntent& intent) {
    return std::visit(
        [&](auto& m) -> UiEvents {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, um::SidebarTabShown>) {
                return tab_shown(state, m);
            } else if constexpr (std::is_same_v<T, um::SidebarGitRefresh>) {
                state.request_git_refresh_for_viewing_path(m.session, m.path);
            } else if constexpr (std::is_same_v<T, um::SidebarGitFileHistory>) {
                state.request_git_files(m.session);
                state.request_git_branches(m.session);
            } else if constexpr (std::is_same_v<T, um::SidebarDebugLaunches>) {
                state.request_debug_launches(m.session);
            } else if constexpr (std::is_same_v<T, um::SidebarPinnedFolder>) {
                // Leaving the filter's results in place would keep names from the earlier search
                // while the session already views the pinned folder, so they are cleared before
                // the path changes.
                state.clear_search_path_names(m.session);
                state.set_session_viewing_path(m.session, m.path);
                state.request_path_content(m.session, m.path);
            } else if constexpr (std::is_same_v<T, um::SidebarNameFilter>) {
                return name_filter(state, m);
            } else if constexpr (std::is_same_v<T, um::SidebarDebugStart>) {
                return debug_start(state, m);
            } else if constexpr (std::is_same_v<T, um::SidebarUpload>) {
                return upload(state, m);
            } else if constexpr (std::is_same_v<T, um::SidebarTransferCancel>) {
                return cancel_or_remove(state, m.task_id);
            } else if constexpr (std::is_same_v<T, um::SidebarTransfersClear>) {
                // Drops completed, failed and cancelled entries alike, as anything not running
                // goes; running transfers and their handles are untouched.
                std::erase_if(state.transfers.tasks,
                              [](const TransferTask& t) { return t.state != TransferState::Running; });
                return transfer_events(state);
            } else if constexpr (std::is_same_v<T, um::SidebarTransfersToggle>) {
                state.transfers.expanded = !state.transfers.expanded;
                return transfer_events(state);
            }
            return {};
        },
        intent.what);
}

}  // namespace quarn::app::app_state

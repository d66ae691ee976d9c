// The editor's file requests and answers, and the watch set a session asks the server to keep.

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "app/app_state/app_state.hpp"
#include "core/protocol/messages.hpp"

namespace quarn::app::app_state {

namespace protocol = core::protocol;

namespace {

constexpr std::uint64_t kMaxFileSize = 1048576;

bool is_blank(std::string_view s) {
    return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

void AppState::request_file_content(const SessionId& session, std::string path) const {
    if (!client) return;
    (void)send_to_server(protocol::FetchFile{session, std::move(path), kMaxFileSize});
}

void AppState::request_file_content_for_editor(const SessionId& session, std::string path) {
    if (const auto window = window_id_for_session(session)) {
        if (auto* w = find_window(*window)) {
            if (auto* tab = w->tab_info_for_session(session)) {
                tab->file_editor_visible = true;
                if (tab->file_editor_current_file != path) {
                    tab->file_editor_preview = TabInfo::file_editor_preview_by_default(path);
                    tab->file_editor_current_file = path;
                }
                if (tab->file_editor_content && tab->file_editor_content->path != path)
                    tab->file_editor_content.reset();
            }
        }
    }
    sync_fs_watchers(session);
    request_file_content(session, std::move(path));
}

void AppState::request_file_save(const SessionId& session, std::string path,
                                 std::vector<std::uint8_t> content) const {
    if (!client) return;
    (void)send_to_server(protocol::SaveFile{session, std::move(path), std::move(content)});
}

void AppState::set_file_editor_visible(WindowId window) {
    auto* w = find_window(window);
    if (!w) return;
    if (auto* tab = w->active_tab_info()) tab->file_editor_visible = false;
    if (const auto session = active_session_id_for_window(window)) sync_fs_watchers(*session);
}

std::string AppState::session_viewing_or_working_path(const SessionId& session) const {
    if (const auto* info = session_info(session)) {
        if (info->viewing_path && !info->viewing_path->empty()) return *info->viewing_path;
        if (info->current_working_path && !info->current_working_path->empty())
            return *info->current_working_path;
    }
    return "/";
}

void AppState::sync_fs_watchers(const SessionId& session) {
    if (!client) return;
    const auto window = window_id_for_session(session);
    const WindowState* w = window ? find_window(*window) : nullptr;
    const TabInfo* tab = w ? w->tab_info_for_session(session) : nullptr;
    if (!tab) return;
    core::FsWatchConfig watches;
    if (tab->file_editor_visible && tab->file_editor_current_file && !tab->file_editor_current_file->empty())
        watches.file_content = core::FsWatchFileContent{*tab->file_editor_current_file, kMaxFileSize};
    if (tab->left_panel_visible && tab->left_panel_tab == LeftPanelTab::Git) watches.git = core::FsWatchGit{};
    if (tab->left_panel_visible && tab->left_panel_tab == LeftPanelTab::Explorer) {
        const auto add = [&](const std::string& folder) {
            if (std::find(watches.directories.begin(), watches.directories.end(), folder) ==
                watches.directories.end())
                watches.directories.push_back(folder);
        };
        if (tab->explorer_nailed) {
            if (tab->explorer_root) add(*tab->explorer_root);
            for (const auto& folder : tab->explorer_expanded_dirs)
                add(folder);
        }
        const std::string path =
            tab->explorer_path.empty() ? session_viewing_or_working_path(session) : tab->explorer_path;
        if (path != "/") add(path);
    }
    if (auto it = fs_watch_configs.find(session); it != fs_watch_configs.end() && it->second == watches)
        return;
    if (const char* log = std::getenv("QUARN_FS_WATCHER_LOG"); log && *log) {
        spdlog::info(
            "[fs_watcher] sending SetFsWatchers session={} left_panel_visible={} active_left_panel_tab={} "
            "file_content={} git={} directories={}",
            session.to_string(), tab->left_panel_visible, debug_name(tab->left_panel_tab),
            watches.file_content ? watches.file_content->path : std::string("none"), watches.git.has_value(),
            watches.directories.size());
    }
    if (auto sent = send_to_server(protocol::SetFsWatchers{session, watches}); !sent) {
        spdlog::warn("[fs_watcher] failed to send SetFsWatchers session={}: {}", session.to_string(),
                     sent.error());
        return;
    }
    fs_watch_configs[session] = std::move(watches);
}

void AppState::resync_fs_watchers(const SessionId& session) {
    fs_watch_configs.erase(session);
    sync_fs_watchers(session);
}

bool AppState::active_explorer_os_is_windows(WindowId window) const {
    if (const auto session = active_session_id_for_window(window)) {
        if (const auto* info = session_info(*session)) {
            if (info->terminal_os) return *info->terminal_os == core::SessionTerminalOs::Windows;
            if (info->runtime_os) return *info->runtime_os == core::SessionTerminalOs::Windows;
        }
    }
    const auto* w = find_window(window);
    const TabInfo* tab = w ? w->active_tab_info() : nullptr;
    if (!tab) return false;
    const std::string& p = tab->explorer_path;
    const bool bare_drive = p.size() == 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':';
    return p.find('\\') != std::string::npos || bare_drive;
}

void AppState::request_path_content(const SessionId& session, std::string path) const {
    if (!client) {
        spdlog::warn(
            "[explorer] cannot request path content without a streaming client (session {}, path {})",
            session.to_string(), path);
        return;
    }
    spdlog::info("[explorer] sending ListPathContent (session {}, path {})", session.to_string(), path);
    if (auto sent = send_to_server(protocol::ListPathContent{session, path}); !sent)
        spdlog::warn("[explorer] failed to send ListPathContent (session {}, path {}): {}",
                     session.to_string(), path, sent.error());
}

void AppState::set_session_viewing_path(const SessionId& session, const std::string& path) {
    std::optional<std::string> viewing;
    if (!is_blank(path)) viewing = path;
    const auto window = window_id_for_session(session);
    WindowState* w = window ? find_window(*window) : nullptr;
    TabInfo* tab = w ? w->tab_info_for_session(session) : nullptr;
    auto* info = session_info(session);
    spdlog::info(
        "[explorer] updating client viewing path (session {}, old {}, explorer {}, requested {}, new {})",
        session.to_string(), info && info->viewing_path ? *info->viewing_path : std::string("none"),
        tab ? tab->explorer_path : std::string(), path, viewing.value_or("none"));
    if (info) info->viewing_path = viewing;
    if (tab && tab->explorer_path != path) {
        tab->explorer_path = path;
        tab->explorer_items.clear();
    }
}

void AppState::begin_path_navigation(const SessionId& session, const std::string& path) {
    set_session_viewing_path(session, path);
    const auto window = window_id_for_session(session);
    WindowState* w = window ? find_window(*window) : nullptr;
    TabInfo* tab = w ? w->tab_info_for_session(session) : nullptr;
    if (!tab) return;
    const auto first = path.find_first_not_of(" \t\r\n");
    const auto last = path.find_last_not_of(" \t\r\n");
    const std::string trimmed =
        first == std::string::npos ? std::string() : path.substr(first, last - first + 1);
    if (trimmed.empty() || trimmed == "/" || trimmed == "\\") {
        tab->explorer_pending.reset();
        return;
    }
    std::string target = path;
    // Explorer paths keep the separator of the server's OS.
    if (active_explorer_os_is_windows(*window)) std::replace(target.begin(), target.end(), '/', '\\');
    tab->explorer_pending = std::move(target);
}

void AppState::request_path_navigation(const SessionId& session, std::string path) {
    begin_path_navigation(session, path);
    request_path_content(session, std::move(path));
}

UiEvents AppState::handle_file_content(protocol::FileContent& message) {
    UiEvents events;
    if (message.error)
        events.push_back(
            status_message_event(StatusMessage{i18n::t_fmt2("status.error", "FileContent", *message.error),
                                               focused_window_id, StatusLevel::Error}));
    const auto window = window_id_for_session(message.session_id);
    WindowState* w = window ? find_window(*window) : nullptr;
    TabInfo* tab = w ? w->tab_info_for_session(message.session_id) : nullptr;
    if (!tab) return events;
    if (message.error) events.back().target_window = *window;
    bool applied = false;
    if (!message.error) {
        if (tab->file_editor_dirty && tab->file_editor_visible &&
            tab->file_editor_current_file == message.path) {
            // Unsaved edits win; the user learns that the file changed underneath.
            events.push_back(status_message_event(StatusMessage{
                i18n::t_fmt1("status.file_changed_on_disk", message.path), *window, StatusLevel::Warning}));
        } else {
            tab->file_editor_pending_save.reset();
            tab->file_editor_visible = true;
            tab->file_editor_current_file = message.path;
            tab->file_editor_content =
                FileEditorContent{message.path, std::move(message.data), std::move(message.diff_ranges)};
            tab->file_editor_dirty = false;
            applied = true;
        }
    } else {
        tab->file_editor_content.reset();
        tab->file_editor_dirty = false;
    }
    sync_focused_window_cache();
    const bool active = active_session_id_for_window(*window) == message.session_id;
    if (active && (applied || message.error))
        events.push_back(window_event(*window, event_kind::kEditorContent));
    return events;
}

UiEvents AppState::handle_save_file_result(const protocol::SaveFileResult& message) {
    UiEvents events;
    const auto window = window_id_for_session(message.session_id);
    WindowState* w = window ? find_window(*window) : nullptr;
    TabInfo* tab = w ? w->tab_info_for_session(message.session_id) : nullptr;
    if (tab) {
        auto pending = std::exchange(tab->file_editor_pending_save, std::nullopt);
        if (!message.error && pending && pending->first == message.path) {
            tab->file_editor_visible = true;
            tab->file_editor_current_file = message.path;
            tab->file_editor_content = FileEditorContent{
                message.path, std::vector<std::uint8_t>(pending->second.begin(), pending->second.end()), {}};
            tab->file_editor_dirty = false;
        }
    }
    const WindowId target = window.value_or(focused_window_id);
    events.emplace_back(event_kind::kFileSaved, FileSavedEvent{message.path, message.error}, target);
    if (message.error)
        events.push_back(status_message_event(StatusMessage{
            i18n::t_fmt2("status.error", "FileSave", *message.error), target, StatusLevel::Error}));
    return events;
}

}  // namespace quarn::app::app_state

// The explorer, the two searches and the editor's files: requests to the server, the watch set of
// each session, and which answers still apply when they arrive.

#include "app/app_state/state/file_explorer.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>

#include "app/app_state/app_state.hpp"
#include "app/app_state/panel_actions.hpp"
#include "app/app_state/state/git.hpp"
#include "app/platform/desktop.hpp"
#include "common/async/timer.hpp"
#include "common/atomic_write.hpp"
#include "common/unicode_trim.hpp"
#include "core/protocol/messages.hpp"

namespace quarn::app::app_state {

namespace um = ui_message;
namespace protocol = core::protocol;
using i18n::t_fmt1;

namespace {

// Changes only A to Z, whatever the locale; the bytes of multi-byte UTF-8 characters pass through
// untouched.
std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The blanks a typed path or query is trimmed of.
constexpr std::string_view kTypedBlanks = " \t\r\n";

// Note the inverted flag: callers here say whether paths are Windows ones, the utility takes the
// opposite.
std::string normalized(std::string_view path, bool windows_paths) {
    return utils::normalize_path_for_os(path, !windows_paths);
}

// Both parameters are taken by value, so they live in the coroutine's frame and are still valid
// after the sleep.
boost::asio::awaitable<void> after(std::chrono::milliseconds delay, std::function<void()> fire) {
    co_await common::async::sleep_for(delay);
    fire();
}

// One timer for the whole process; while it is empty, delays run on the state's runtime.
DebounceTimer& debounce_timer() {
    static DebounceTimer timer;
    return timer;
}

// Posts the search command once the delay has passed without a newer request.
void debounce(AppState& state, const SharedCounter& generation, UiMessage command) {
    // Each request takes the next number and fires only if it is still the latest. Three quick
    // keystrokes may get 5, 6 and 7; when their delays end the counter reads 7, so only the last
    // one posts its command.
    const std::uint64_t mine = ++*generation;
    // The closure holds the counter, a cloned sender and the command, but no reference to the
    // state, since it runs later and perhaps on another thread.
    auto fire = [generation, mine, sender = state.ui_sender.clone(), command = std::move(command)] {
        if (generation->load() == mine) (void)sender.send(AppMessage::Ui{command});
    };
    // An installed timer takes precedence over the runtime. With neither, the search is not
    // posted.
    if (debounce_timer())
        debounce_timer()(state.search_debounce_delay, std::move(fire));
    else if (state.runtime)
        state.runtime->spawn(after(state.search_debounce_delay, std::move(fire)));
}

}  // namespace

void set_search_debounce_timer(DebounceTimer timer) {
    // An empty timer brings back the delay on the runtime.
    debounce_timer() = std::move(timer);
}

// Windows paths are compared without regard to ASCII case: C:\Src equals c:\src there, while /Src
// and /src stay different elsewhere.
bool explorer_paths_equal(std::string_view a, std::string_view b, bool windows_paths) {
    const std::string x = normalized(a, windows_paths);
    const std::string y = normalized(b, windows_paths);
    return windows_paths ? lower_ascii(x) == lower_ascii(y) : x == y;
}

// Compares against the folder with a separator at its end, so /a/bc is not taken for a descendant
// of /a/b: it does not start with /a/b/.
bool explorer_path_is_same_or_descendant(std::string_view path, std::string_view folder, bool windows_paths) {
    if (explorer_paths_equal(path, folder, windows_paths)) return true;
    const char separator = windows_paths ? '\\' : '/';
    std::string p = normalized(path, windows_paths);
    std::string prefix = normalized(folder, windows_paths);
    // Trailing separators go first so that exactly one is added back. The root folder "/" shrinks
    // to nothing and becomes "/" again, not "//", which no child would start with.
    while (!prefix.empty() && (prefix.back() == '/' || prefix.back() == '\\'))
        prefix.pop_back();
    prefix += separator;
    if (windows_paths) {
        p = lower_ascii(p);
        prefix = lower_ascii(prefix);
    }
    return p.starts_with(prefix);
}

// ---- requests --------------------------------------------------------------------------------------

void AppState::request_file_content(const SessionId& id, const std::string& path) {
    // Does nothing without a connection. The answer arrives as a FileContent message and is placed
    // by on_file_content().
    if (client) (void)client->send_message(protocol::FetchFile{id, path, kFileContentLimit});
}

// Points the tab at the file at once and asks for its content afterwards, so the answer finds the
// editor already expecting this path.
void AppState::request_file_content_for_editor(const SessionId& id, const std::string& path) {
    const auto window = window_id_for_session(id).value_or(focused_window_id);
    if (WindowState* w = find_window(window)) {
        if (TabInfo* tab = w->tab_info_for_session(id)) {
            tab->file_editor_visible = true;
            // The default applies only when the file changes; asking for the same file again keeps
            // the preview as the user set it.
            if (tab->file_editor_current_file != path)
                tab->file_editor_preview = TabInfo::file_editor_preview_by_default(path);
            tab->file_editor_current_file = path;
            // The content of another file must not be shown under the new name. Content of the
            // same file stays on view until the fresh read arrives.
            if (tab->file_editor_content && tab->file_editor_content->path != path)
                tab->file_editor_content.reset();
        }
    }
    // Comes after the tab's fields are set, since the watch set is worked out from them.
    sync_fs_watchers(id);
    request_file_content(id, path);
}

// True means that the message was handed to the connection, not that the file is written; that is
// known only when SaveFileResult arrives.
bool AppState::request_file_save(const SessionId& id, const std::string& path, std::string content) {
    if (!client) return false;
    spdlog::info("[editor] sending SaveFile session={} path={} bytes={}", id.to_string(), path,
                 content.size());
    auto sent = client->send_message(protocol::SaveFile{id, path, {content.begin(), content.end()}});
    if (!sent) spdlog::warn("[editor] SaveFile not sent for {}: {}", path, sent.error());
    return sent.has_value();
}

void AppState::request_create_path(const SessionId& id, const std::string& path, bool is_dir) {
    if (client) (void)client->send_message(protocol::CreatePath{id, path, is_dir});
}

void AppState::request_generate_quarn_config(const SessionId& id, const std::string& folder,
                                             std::string config_type) {
    if (client) (void)client->send_message(protocol::GenerateQuarnConfig{id, folder, std::move(config_type)});
}

void AppState::request_start_static_http_server(const SessionId& id, const std::string& folder) {
    if (!client) return;
    // Forwarding is asked for only when a server other than the local one (index -1) is selected
    // and its address does not count as local.
    const bool forward = server_index != -1 && !local_address_matches(current_server_address());
    (void)client->send_message(protocol::StartStaticHttpServer{id, folder, forward});
}

void AppState::request_path_content(const SessionId& id, const std::string& path) {
    if (!client) {
        spdlog::warn("[explorer] cannot request path content without a streaming client session={} path={}",
                     id.to_string(), path);
        return;
    }
    // The answer is a PathContentList, which handle_path_content_list() may still drop if the
    // explorer has moved on by then.
    spdlog::info("[explorer] sending ListPathContent session={} path={}", id.to_string(), path);
    if (auto sent = client->send_message(protocol::ListPathContent{id, path}); !sent)
        spdlog::warn("[explorer] failed to send ListPathContent session={} path={}: {}", id.to_string(), path,
                     sent.error());
}

// Records the folder as both the one shown and the one awaited. drop_off_target() uses the awaited
// one to turn away listings of folders left in the meantime.
void AppState::begin_path_navigation(const SessionId& id, const std::string& path) {
    set_session_viewing_path(id, path);
    const auto window = window_id_for_session(id);
    WindowState* w = window ? find_window(*window) : nullptr;
    if (!w) return;
    const std::string_view bare = common::trim_chars(path, kTypedBlanks);
    std::string target;
    // A blank path or a bare root sets no target; its listing is accepted by comparison with the
    // shown path instead.
    if (!bare.empty() && bare != "/" && bare != "\\")
        target = normalized(path, explorer_uses_windows_paths(*window));
    // Assigning an empty value also forgets the target of an earlier navigation.
    if (TabInfo* tab = w->tab_info_for_session(id))
        tab->explorer_pending = target.empty() ? std::nullopt : std::optional<std::string>(target);
}

void AppState::request_path_navigation(const SessionId& id, const std::string& path) {
    // The target is set before the request so that the answer has something to be matched with.
    begin_path_navigation(id, path);
    request_path_content(id, path);
}

// A nailed tree asks for each expanded folder again; otherwise only the folder shown is asked for,
// or the session's own folder when the tab has no path yet.
void AppState::refresh_file_explorer(const SessionId& id) {
    const auto window = window_id_for_session(id).value_or(focused_window_id);
    const WindowState* w = find_window(window);
    const TabInfo* tab = w ? w->tab_info_for_session(id) : nullptr;
    std::vector<std::string> folders;
    if (tab && tab->explorer_nailed) {
        folders = tab->explorer_expanded_dirs;
    } else {
        folders.push_back(tab && !tab->explorer_path.empty() ? tab->explorer_path
                                                             : session_viewing_or_working_path(id));
    }
    for (const auto& folder : folders)
        request_path_content(id, folder);
}

// Changes only the client's own state; nothing is sent. A blank path clears the session's viewing
// path, while the tab keeps the text as given.
void AppState::set_session_viewing_path(const SessionId& id, const std::string& path) {
    std::optional<std::string> value;
    // Trimming serves only the test for blanks: the value is stored untrimmed.
    if (!common::trim_chars(path, kTypedBlanks).empty()) value = path;
    const auto window = window_id_for_session(id);
    WindowState* w = window ? find_window(*window) : nullptr;
    TabInfo* tab = w ? w->tab_info_for_session(id) : nullptr;
    core::SessionInfo* info = session_info(id);
    spdlog::info(
        "[explorer] updating client viewing path session={} old={} explorer_path={} requested={} new={}",
        id.to_string(), info && info->viewing_path ? *info->viewing_path : "", tab ? tab->explorer_path : "",
        path, value.value_or(""));
    if (info) info->viewing_path = value;
    // Back in the repository left: its answers are the panel's again.
    if (tab && tab->git_left_root && value && within_git_repo(*tab->git_left_root, *value))
        tab->git_left_root.reset();
    if (tab && tab->explorer_path != path) {
        tab->explorer_path = path;
        // The old folder's entries must not stand under the new path. When the path is unchanged
        // they stay until the next listing replaces them.
        tab->explorer_items.clear();
    }
}

// The folder being viewed wins over the shell's working folder; with neither known the root is
// used, so the result is never empty.
std::string AppState::session_viewing_or_working_path(const SessionId& id) const {
    if (const auto* info = session_info(id)) {
        if (info->viewing_path && !info->viewing_path->empty()) return *info->viewing_path;
        if (info->current_working_path && !info->current_working_path->empty())
            return *info->current_working_path;
    }
    return "/";
}

// Judged by the window's active session: the terminal's system first, then that of the runtime.
// Only when neither is known does the look of the explorer's path decide, for example a backslash
// in it.
bool AppState::explorer_uses_windows_paths(WindowId window) const {
    const auto id = active_session_id_for_window(window);
    if (const auto* info = id ? session_info(*id) : nullptr) {
        if (info->terminal_os) return *info->terminal_os == core::SessionTerminalOs::Windows;
        if (info->runtime_os) return *info->runtime_os == core::SessionTerminalOs::Windows;
    }
    const WindowState* w = find_window(window);
    const TabInfo* tab = w ? w->active_tab_info() : nullptr;
    if (!tab) return false;
    return tab->explorer_path.find('\\') != std::string::npos ||
           is_windows_drive_designator(tab->explorer_path);
}

// Replaces the tab's whole nailed state. The paths are normalized here because
// handle_path_content_list() looks up expanded folders and stores listings by plain string
// comparison with a normalized path.
void AppState::set_explorer_nail_state(WindowId window, bool nailed, std::optional<std::string> root,
                                       std::vector<std::string> expanded,
                                       std::map<std::string, std::vector<core::FileListItem>> listings) {
    const bool windows_paths = explorer_uses_windows_paths(window);
    WindowState* w = find_window(window);
    TabInfo* tab = w ? w->active_tab_info() : nullptr;
    if (!tab) return;
    if (root) root = normalized(*root, windows_paths);
    for (auto& folder : expanded)
        folder = normalized(folder, windows_paths);
    std::map<std::string, std::vector<core::FileListItem>> keyed;
    // If two folders normalize to the same key, the later one in the map's order wins.
    for (auto& [folder, items] : listings)
        keyed[normalized(folder, windows_paths)] = std::move(items);
    tab->explorer_nailed = nailed;
    // A target left from before would otherwise cause listings to be dropped once the explorer is
    // no longer nailed.
    tab->explorer_pending.reset();
    tab->explorer_root = std::move(root);
    tab->explorer_expanded_dirs = std::move(expanded);
    tab->dir_listings = std::move(keyed);
    // The root and the expanded folders are part of the watch set, so it is worked out again.
    if (auto id = active_session_id_for_window(window)) sync_fs_watchers(*id);
}

// Hides the editor in spite of its name. The current file stays recorded in the tab, but with the
// editor hidden the sync below leaves it out of the watch set.
void AppState::set_file_editor_visible(WindowId window) {
    WindowState* w = find_window(window);
    if (TabInfo* tab = w ? w->active_tab_info() : nullptr) tab->file_editor_visible = false;
    if (auto id = active_session_id_for_window(window)) sync_fs_watchers(*id);
}

void AppState::clear_find_files(const SessionId& id) {
    WindowState* w = find_window(window_id_for_session(id).value_or(focused_window_id));
    TabInfo* tab = w ? w->tab_info_for_session(id) : nullptr;
    if (!tab) return;
    // With no request id on record, results still on their way no longer match and
    // on_find_files_result() drops them.
    tab->find_request_id.reset();
    tab->find_conditions = {};
    // The folder stays: the next query searches where this one did.
    tab->find_query.clear();
    tab->find_query_shown.clear();
    tab->find_results.clear();
}

void AppState::clear_search_path_names(const SessionId& id) {
    WindowState* w = find_window(window_id_for_session(id).value_or(focused_window_id));
    TabInfo* tab = w ? w->tab_info_for_session(id) : nullptr;
    if (!tab) return;
    // The id and the query must both go: a late result is accepted when either of them matches.
    tab->path_search_request_id.reset();
    tab->path_search_query.clear();
    tab->path_search_results.clear();
}

// ---- watch sets ------------------------------------------------------------------------------------

void AppState::sync_fs_watchers(const SessionId& id) {
    if (!client) return;
    const auto window = window_id_for_session(id);
    const WindowState* w = window ? find_window(*window) : nullptr;
    const TabInfo* tab = w ? w->tab_info_for_session(id) : nullptr;
    if (!tab) return;
    core::FsWatchConfig watches;
    if (tab->file_editor_visible && tab->file_editor_current_file && !tab->file_editor_current_file->empty())
        watches.file_content = core::FsWatchFileContent{*tab->file_editor_current_file, kFileContentLimit};
    if (tab->left_panel_visible && tab->left_panel_tab == LeftPanelTab::Git) watches.git = core::FsWatchGit{};
    if (tab->left_panel_visible && tab->left_panel_tab == LeftPanelTab::Explorer) {
        // The same folder can come from several places. With root /src, expanded /src and
        // /src/app, and /src shown, the set holds just /src and /src/app.
        auto add = [&](const std::string& folder) {
            if (std::find(watches.directories.begin(), watches.directories.end(), folder) ==
                watches.directories.end())
                watches.directories.push_back(folder);
        };
        if (tab->explorer_nailed) {
            if (tab->explorer_root) add(*tab->explorer_root);
            for (const auto& folder : tab->explorer_expanded_dirs)
                add(folder);
        }
        const std::string shown =
            tab->explorer_path.empty() ? session_viewing_or_working_path(id) : tab->explorer_path;
        // The file system's root is not watched merely for being shown; a nailed root or an
        // expanded folder is added above whatever its path.
        if (shown != "/") add(shown);
    }
    if (auto it = fs_watch_configs.find(id); it != fs_watch_configs.end() && it->second == watches) return;
    // The variable must be set and not empty; it controls only this log line, not the watching.
    if (const char* log = std::getenv("QUARN_FS_WATCHER_LOG"); log && *log) {
        std::string folders;
        for (const auto& d : watches.directories)
            folders += (folders.empty() ? "" : ",") + d;
        spdlog::info(
            "[fs_watcher] sending SetFsWatchers session={} left_panel_visible={} active_left_panel_tab={} "
            "file_content={} git={} directories={}",
            id.to_string(), tab->left_panel_visible, static_cast<int>(tab->left_panel_tab),
            watches.file_content ? watches.file_content->path : "none", watches.git.has_value(), folders);
    }
    if (auto sent = client->send_message(protocol::SetFsWatchers{id, watches}); !sent) {
        spdlog::warn("[fs_watcher] failed to send SetFsWatchers session={}: {}", id.to_string(),
                     sent.error());
        // The set is not recorded after a failed send, so the next sync sees a difference and
        // tries again.
        return;
    }
    fs_watch_configs[id] = std::move(watches);
}

// Forgets what was last sent, so the set goes out again even if it is unchanged.
void AppState::resync_fs_watchers(const SessionId& id) {
    fs_watch_configs.erase(id);
    sync_fs_watchers(id);
}

// ---- debounced searches ----------------------------------------------------------------------------

void AppState::request_find_files_debounced(WindowId window, const SessionId& id, std::string root,
                                            std::string query, std::string include, std::string exclude,
                                            SearchConditions flags) {
    // After the delay the command comes back through the UI queue to handle_find_files(), which
    // checks it against the state of that moment. The window and session travel with it for this
    // reason.
    debounce(*this, find_files_generation,
             um::FindFiles{std::move(root), std::move(query), std::move(include), std::move(exclude),
                           flags.case_sensitive, flags.whole_word, flags.use_regex, window, id});
}

void AppState::request_search_path_names_debounced(WindowId window, const SessionId& id, std::string root,
                                                   std::string query) {
    debounce(*this, path_search_generation,
             um::SearchPathNames{std::move(root), std::move(query), window, id});
}

UiEvents AppState::handle_search_path_names(um::SearchPathNames& m) {
    // The user may have switched sessions during the delay; the search is then no longer wanted.
    if (active_session_id_for_window(m.window) != m.session_id) return {};
    // Tested before the connection, so that clearing the search field empties the results even
    // while disconnected.
    if (common::trim_chars(m.query, kTypedBlanks).empty()) {
        clear_search_path_names(m.session_id);
        return {window_event(m.window, model_event::FileExplorerChanged{})};
    }
    if (!client) return {};
    const std::string request_id = common::random_uuid_v4();
    WindowState* w = find_window(window_id_for_session(m.session_id).value_or(focused_window_id));
    if (TabInfo* tab = w ? w->tab_info_for_session(m.session_id) : nullptr) {
        // The new id and the emptied list belong together: answers only append to the list, so
        // what an earlier query found has to go now.
        tab->path_search_request_id = request_id;
        tab->path_search_query = m.query;
        tab->path_search_results.clear();
    }
    (void)client->send_message(
        protocol::SearchPathNames{m.session_id, request_id, m.root_path, m.query, kPathSearchResultsLimit});
    return {window_event(m.window, model_event::FileExplorerChanged{})};
}

UiEvents AppState::handle_find_files(um::FindFiles& m) {
    // The same rule as for path names: a search whose session is no longer the active one is
    // dropped after its delay.
    if (active_session_id_for_window(m.window) != m.session_id) return {};
    if (common::trim_chars(m.query, kTypedBlanks).empty()) {
        clear_find_files(m.session_id);
        return {window_event(m.window, model_event::FindResultsChanged{})};
    }
    if (!client) return {};
    const std::string request_id = common::random_uuid_v4();
    WindowState* w = find_window(window_id_for_session(m.session_id).value_or(focused_window_id));
    if (TabInfo* tab = w ? w->tab_info_for_session(m.session_id) : nullptr) {
        tab->find_request_id = request_id;
        // Survives clear_find_files(), so the folder is still there for the next query.
        tab->find_root_path = m.root_path;
        tab->find_conditions = {m.query, m.case_sensitive, m.whole_word, m.use_regex};
        // find_query_shown is left alone here; it follows when the first answer arrives, so until
        // then it still names the query answered before.
        tab->find_query = m.query;
        tab->find_results.clear();
    }
    (void)client->send_message(protocol::FindFiles{m.session_id, request_id, m.root_path, m.query, m.include,
                                                   m.exclude, m.case_sensitive, m.whole_word, m.use_regex,
                                                   kFindResultsLimit});
    return {window_event(m.window, model_event::FindResultsChanged{})};
}

// ---- answers ---------------------------------------------------------------------------------------

namespace {

// A session that is in no window falls back to the focused one, so that its errors still have a
// place to appear.
WindowId window_of(const AppState& state, const SessionId& id) {
    return state.window_id_for_session(id).value_or(state.focused_window_id);
}

TabInfo* tab_of(AppState& state, WindowId window, const SessionId& id) {
    WindowState* w = state.find_window(window);
    return w ? w->tab_info_for_session(id) : nullptr;
}

// False when the window has no active session, since an empty optional equals no id.
bool is_active(const AppState& state, WindowId window, const SessionId& id) {
    return state.active_session_id_for_window(window) == id;
}

UiEvents error_status(const AppState& state, WindowId window, std::string_view label,
                      const std::string& error) {
    return state.error_status_events(window, label, error);
}

// Result of a file operation: an error status, or the explorer listed again.
UiEvents operation_result(AppState& state, const SessionId& id, std::string_view label,
                          const std::optional<std::string>& error) {
    if (error) return error_status(state, window_of(state, id), label, *error);
    // Nothing to show yet: the listing asked for here brings its own events when it arrives.
    state.refresh_file_explorer(id);
    return UiEvents{};
}

UiEvents on_find_files_result(AppState& state, protocol::FindFilesResult& m) {
    const WindowId window = window_of(state, m.session_id);
    if (TabInfo* tab = tab_of(state, window, m.session_id)) {
        // Results of a search that was replaced or cleared carry another id and are left out.
        if (tab->find_request_id != m.request_id) return UiEvents{};
        // Results come in chunks. Chunk 0 or an error starts the list afresh and later chunks
        // append: 50 results in chunk 0 and 30 in chunk 1 make 80.
        if (m.error || m.chunk_index == 0) {
            tab->find_query = tab->find_query_shown = m.query;
            tab->find_results.clear();
        }
        if (!m.error) std::move(m.results.begin(), m.results.end(), std::back_inserter(tab->find_results));
    }
    UiEvents events;
    // Results for a session in the background are stored in its tab without an event.
    if (is_active(state, window, m.session_id))
        events.push_back(window_event(window, model_event::FindResultsChanged{}));
    if (m.error) append_events(events, error_status(state, window, "Search", *m.error));
    return events;
}

UiEvents on_search_path_names_result(AppState& state, protocol::SearchPathNamesResult& m) {
    const WindowId window = window_of(state, m.session_id);
    const bool windows_paths = state.explorer_uses_windows_paths(window);
    // Brought into the window's path style before they are stored, like the other paths the
    // explorer keeps.
    for (auto& match : m.results)
        match.path = normalized(match.path, windows_paths);
    if (TabInfo* tab = tab_of(state, window, m.session_id)) {
        // A result passes when either its request id or its query is the current one; it is
        // dropped only when both differ.
        if (tab->path_search_request_id != m.request_id && tab->path_search_query != m.query) {
            spdlog::debug(
                "dropping stale path-name search result session={} request_id={} response_query={} "
                "active_request_id={} active_query={}",
                m.session_id.to_string(), m.request_id, m.query, tab->path_search_request_id.value_or(""),
                tab->path_search_query);
            return UiEvents{};
        }
        // Chunks are only appended here; handle_search_path_names() emptied the list when it sent
        // the request.
        if (!m.error)
            std::move(m.results.begin(), m.results.end(), std::back_inserter(tab->path_search_results));
        if (m.is_final)
            spdlog::debug("completed path-name search session={} request_id={} query={} result_count={}",
                          m.session_id.to_string(), m.request_id, m.query, tab->path_search_results.size());
    }
    UiEvents events;
    if (is_active(state, window, m.session_id)) events = file_explorer_events(window);
    if (m.error) append_events(events, error_status(state, window, "Search", *m.error));
    return events;
}

// Takes reads asked for by the editor as well as the fresh reads that precede a save.
// answer_disk_checks() goes first, because it needs the bytes known before this read, and the code
// below may replace them and moves the data away.
UiEvents on_file_content(AppState& state, protocol::FileContent& m) {
    const WindowId window = window_of(state, m.session_id);
    UiEvents events;
    TabInfo* tab = tab_of(state, window, m.session_id);
    // A save's fresh read: of another file than the editor's it is the save's alone, and the save's
    // question names a read error itself.
    const bool checked = tab && answer_disk_checks(state, window, *tab, m, events);
    const bool editors = tab && tab->file_editor_current_file == m.path;
    if (checked && !editors) return events;
    // A read that answered a save is left out here, as its question to the user already carries
    // the error.
    if (m.error && !checked) append_events(events, error_status(state, window, "FileContent", *m.error));
    bool applied = false;
    if (tab) {
        if (m.error) {
            tab->file_editor_content.reset();
            // With no known bytes, the next save's check reads up to the general limit instead of
            // the old length.
            tab->file_editor_disk.reset();
            tab->file_editor_dirty = false;
        } else if (tab->file_editor_dirty && tab->file_editor_visible && editors) {
            // Unsaved edits are kept; the user is told that the file changed underneath (a save
            // waiting on this read asks instead). The echo of the editor's own write is no news.
            if (!checked && tab->file_editor_disk != m.data)
                append_events(events,
                              state.status_message_events(window, StatusLevel::Warning,
                                                          t_fmt1("status.file_changed_on_disk", m.path)));
        } else {
            // The file is taken over as it stands on disk, and with it the editor's current path,
            // known bytes and content are set together.
            tab->file_editor_pending_save.reset();
            tab->file_editor_visible = true;
            tab->file_editor_current_file = m.path;
            // Copied here before the next line moves the data into the content; the other way
            // round the known bytes would be empty.
            tab->file_editor_disk = m.data;
            tab->file_editor_content = FileEditorContent{m.path, std::move(m.data), std::move(m.diff_ranges)};
            tab->file_editor_dirty = false;
            applied = true;
        }
    }
    state.sync_focused_window_cache();
    // No event when unsaved edits were kept, as the editor's content did not change.
    if (is_active(state, window, m.session_id) && (applied || m.error))
        events.push_back(window_event(window, model_event::EditorContentChanged{}));
    return events;
}

UiEvents on_save_file_result(AppState& state, const protocol::SaveFileResult& m) {
    const WindowId window = window_of(state, m.session_id);
    // finish_diff_save() gets the first look; the editor's part runs only if the result was not
    // for the diff view.
    if (TabInfo* tab = tab_of(state, window, m.session_id); tab && !finish_diff_save(*tab, m)) {
        // Taken out whether the write succeeded or not, since either way it is no longer in
        // flight.
        auto pending = std::exchange(tab->file_editor_pending_save, std::nullopt);
        if (!m.error && pending && pending->first == m.path) {
            std::vector<std::uint8_t> written(pending->second.begin(), pending->second.end());
            tab->file_editor_visible = true;
            tab->file_editor_current_file = m.path;
            // The written text is now what the disk holds, so the next save is compared with it,
            // and an incoming read with the same bytes raises no warning.
            tab->file_editor_disk = written;
            // Text typed while the save was on its way is still unsaved, and a copy of the file must
            // not take its place: the editor in front says itself when it is clean; a tab's kept copy
            // is clean when it is what was written.
            const auto* w = state.find_window(window);
            const bool shown = w && w->active_tab_info() == tab;
            // For example, "abc" was sent and the tab's kept copy has since become "abcd": the tab
            // stays dirty and, when it is not in front, keeps "abcd". Had the copy still been
            // "abc", it would now be clean.
            const bool kept_more = tab->file_editor_dirty && tab->file_editor_content &&
                                   tab->file_editor_content->data != written;
            if (!shown && !kept_more) tab->file_editor_dirty = false;
            if (shown || !kept_more)
                tab->file_editor_content = FileEditorContent{m.path, std::move(written), {}};
        }
    }
    // Sent on failure too, with the error inside, so the view learns that its save has ended.
    UiEvents events{window_event(window, model_event::FileSaved{m.path, m.error})};
    if (m.error) append_events(events, error_status(state, window, "FileSave", *m.error));
    return events;
}

UiEvents on_paste_paths_result(AppState& state, const protocol::PastePathsResult& m) {
    // Only a successful paste uses up cut paths; after a failure they stay and can be pasted
    // again. Copied paths stay in both cases.
    if (!m.error && state.explorer_clipboard_clear_after_paste) {
        state.explorer_clipboard_paths.clear();
        state.explorer_clipboard_clear_after_paste = false;
        state.explorer_clipboard_source.reset();
    }
    return operation_result(state, m.session_id, "PastePaths", m.error);
}

UiEvents on_generate_config_result(AppState& state, const protocol::GenerateQuarnConfigResult& m) {
    if (m.error) return error_status(state, state.focused_window_id, "GenerateQuarnConfig", *m.error);
    // The result may name no session; the focused window's active one is refreshed then, if there
    // is one.
    if (auto id = m.session_id ? m.session_id : state.active_session_id_for_window(state.focused_window_id))
        state.refresh_file_explorer(*id);
    return UiEvents{};
}

}  // namespace

// An empty optional means that the message is not of a kind handled here, while empty events mean
// that it was handled and there is nothing to show. Callers must keep the two apart.
std::optional<UiEvents> AppState::handle_workspace_message(protocol::Message& message) {
    using K = protocol::MessageKind;
    switch (message.kind()) {
        case K::PathContentList:
            return handle_path_content_list(message.get<protocol::PathContentList>());
        case K::FindFilesResult:
            return on_find_files_result(*this, message.get<protocol::FindFilesResult>());
        case K::SearchPathNamesResult:
            return on_search_path_names_result(*this, message.get<protocol::SearchPathNamesResult>());
        case K::FileContent:
            return on_file_content(*this, message.get<protocol::FileContent>());
        case K::SaveFileResult:
            return on_save_file_result(*this, message.get<protocol::SaveFileResult>());
        case K::TempFileUploadResult: {
            const auto& m = message.get<protocol::TempFileUploadResult>();
            if (m.error)
                return error_status(*this, window_of(*this, m.session_id), "TempFileUpload", *m.error);
            // A finished upload changes nothing in this state, so only its failure is shown.
            return UiEvents{};
        }
        case K::CreatePathResult: {
            const auto& m = message.get<protocol::CreatePathResult>();
            return operation_result(*this, m.session_id, "CreatePath", m.error);
        }
        case K::DeletePathsResult: {
            const auto& m = message.get<protocol::DeletePathsResult>();
            return operation_result(*this, m.session_id, "DeletePaths", m.error);
        }
        case K::RenamePathResult: {
            const auto& m = message.get<protocol::RenamePathResult>();
            return operation_result(*this, m.session_id, "RenamePath", m.error);
        }
        case K::PastePathsResult:
            return on_paste_paths_result(*this, message.get<protocol::PastePathsResult>());
        case K::GenerateQuarnConfigResult:
            return on_generate_config_result(*this, message.get<protocol::GenerateQuarnConfigResult>());
        default:
            return std::nullopt;
    }
}

namespace {

// A folder listing as it arrived, placed: its session's window and tab, the path in the window's style.
struct ArrivedListing {
    SessionId id;
    WindowId window;
    bool windows_paths = false;
    std::string path;
    bool active = false;
    // Points into the window's tabs and is not owned; null when the session is in no window.
    TabInfo* tab = nullptr;

    // The key's path is normalized at comparison time, so it may be stored in either style; the
    // session must match as well.
    bool named_by(const std::optional<ListingKey>& key) const {
        return key && key->first == id && normalized(key->second, windows_paths) == path;
    }
    // Clears a git refresh that waits on this listing; true when there was one.
    bool take_refresh_after() const {
        if (!tab || !named_by(tab->refresh_after_listing)) return false;
        // Cleared through the pointer although the method is const, so that one listing triggers
        // the waiting refresh only once.
        tab->refresh_after_listing.reset();
        return true;
    }
};

// A listing older than one already applied for its path is dropped; a git refresh that waited on it still
// runs. True when dropped.
bool drop_stale_generation(AppState& state, const ArrivedListing& l, std::uint64_t generation) {
    // A generation of 0 takes no part in the ordering: such a listing goes on to the other checks
    // without being recorded.
    if (generation == 0) return false;
    if (!l.tab) {
        spdlog::warn("[explorer] dropping listing because its tab no longer exists session={} path={}",
                     l.id.to_string(), l.path);
        return true;
    }
    // Counted per session and path. A path seen for the first time starts at 0, so its first
    // listing passes.
    auto& latest = l.tab->listing_generations[ListingKey{l.id, l.path}];
    // An equal generation passes too: with 7 as the latest, 7 and 8 go through and 6 is dropped.
    if (latest <= generation) {
        latest = generation;
        return false;
    }
    const bool refresh_git = l.take_refresh_after();
    spdlog::info(
        "[explorer] dropping stale listing generation session_id={} window_id={} normalized_path={} "
        "listing_generation={} latest_generation={} should_refresh_git={}",
        l.id.to_string(), l.window.value, l.path, generation, latest, refresh_git);
    // The refresh waited for the listing to arrive, not for its entries, so a stale one sets it
    // off just the same.
    if (refresh_git && l.active) {
        state.refresh_git_data(l.id);
        state.resync_fs_watchers(l.id);
    }
    return true;
}

// The shell's working folder when the session's viewing path follows it (the server moves the viewing
// path along with a "cd" only while the two are the same); empty otherwise.
std::string followed_shell_folder(const AppState& state, const SessionId& id, bool windows_paths) {
    // An unset viewing path counts as following the shell, so only a viewing path that differs
    // from the shell's folder gives an empty result.
    const auto* info = state.session_info(id);
    if (!info || !info->current_working_path || info->current_working_path->empty()) return {};
    const std::string& cwd = *info->current_working_path;
    if (info->viewing_path && !info->viewing_path->empty() &&
        !explorer_paths_equal(*info->viewing_path, cwd, windows_paths))
        return {};
    return cwd;
}

// Outside a nailed explorer a listing applies only to the folder being navigated to, or else to the
// folder shown, or to the shell's folder when a "cd" has moved the session's viewing path there.
// True when dropped.
bool drop_off_target(const AppState& state, const ArrivedListing& l, bool matched_target) {
    TabInfo* tab = l.tab;
    // A nailed tree takes listings of many folders, so there is no single one to hold them
    // against.
    if (!tab || tab->explorer_nailed) return false;
    if (tab->explorer_pending && !matched_target) {
        spdlog::info(
            "[explorer] dropping listing that does not match the latest navigation target "
            "session_id={} "
            "window_id={} response_path={} navigation_target={} current_path={}",
            l.id.to_string(), l.window.value, l.path, *tab->explorer_pending, tab->explorer_path);
        // The awaited folder's own listing can still get through later: begin_path_navigation()
        // also made it the shown path, and without a target the comparison is with that.
        tab->explorer_pending.reset();
        tab->refresh_after_listing.reset();
        return true;
    }
    // Example: the explorer shows /a, a "cd" has moved both the shell and the viewing path to /b,
    // and the listing of /b arrives. It matches nothing the tab shows, yet it is the one wanted.
    const auto session_folder = [&] {
        const std::string folder = followed_shell_folder(state, l.id, l.windows_paths);
        return !folder.empty() && explorer_paths_equal(folder, l.path, l.windows_paths);
    };
    // A tab without a path yet accepts the first listing that comes. The shell's folder is looked
    // up last, only if the cheaper tests fail.
    const bool matches_current = tab->explorer_path.empty() ||
                                 explorer_paths_equal(tab->explorer_path, l.path, l.windows_paths) ||
                                 session_folder();
    if (!tab->explorer_pending && !matches_current) {
        spdlog::info(
            "[explorer] dropping listing that does not match the current path session_id={} "
            "window_id={} "
            "response_path={} current_path={}",
            l.id.to_string(), l.window.value, l.path, tab->explorer_path);
        return true;
    }
    return false;
}

// In a nailed explorer's tree, a listed folder's expanded subfolders that are gone collapse, with what
// was listed below them.
void prune_vanished_folders(TabInfo& tab, const ArrivedListing& l,
                            const std::vector<core::FileListItem>& items) {
    const std::string& path = l.path;
    std::set<std::string> children;
    for (const auto& item : items) {
        // An entry that does not say whether it is a folder counts as none, and ".." is the link
        // upwards, not a child.
        if (!item.is_dir.value_or(false) || item.name == "..") continue;
        if (!l.windows_paths) {
            // The root already ends in its separator: "/" and "src" give /src, while /home and
            // "src" give /home/src.
            children.insert(path == "/" ? "/" + item.name : path + "/" + item.name);
        } else {
            std::string base(common::trim_chars(path, kTypedBlanks));
            std::replace(base.begin(), base.end(), '/', '\\');
            children.insert(base.empty()           ? item.name
                            : base.ends_with('\\') ? base + item.name
                                                   : base + "\\" + item.name);
        }
    }
    std::vector<std::string> stale;
    for (const auto& folder : tab.explorer_expanded_dirs) {
        // Only direct children of the listed folder can be judged by this listing; deeper folders
        // are reached through their vanished ancestor below.
        if (explorer_parent_folder(folder, l.windows_paths) == path && !children.contains(folder))
            stale.push_back(folder);
    }
    // Say /p is listed without "a" while /p/a, /p/a/b and /p/ab are expanded and "ab" is still
    // there. Only /p/a is stale; /p/a/b goes with it and /p/ab stays.
    auto below_stale = [&](const std::string& folder) {
        return std::any_of(stale.begin(), stale.end(), [&](const std::string& gone) {
            return explorer_path_is_same_or_descendant(folder, gone, l.windows_paths);
        });
    };
    std::erase_if(tab.explorer_expanded_dirs, below_stale);
    std::erase_if(tab.dir_listings, [&](const auto& entry) { return below_stale(entry.first); });
}

}  // namespace

// Places the listing, lets two checks drop it, then stores it in the tab and brings git data and
// watches up to date. The checks come before the first change to the viewing path or the entries,
// so a dropped listing leaves what is shown as it was.
UiEvents AppState::handle_path_content_list(protocol::PathContentList& m) {
    spdlog::info("[explorer] client received PathContentList session={} path={} items={} generation={}",
                 m.session_id.to_string(), m.path, m.items.size(), m.listing_generation);
    const auto found = window_id_for_session(m.session_id);
    ArrivedListing l{m.session_id, found.value_or(focused_window_id)};
    l.windows_paths = explorer_uses_windows_paths(l.window);
    l.path = normalized(m.path, l.windows_paths);
    l.active = active_session_id_for_window(l.window) == l.id;
    // No tab is taken from the fallback window: a session that is in no window has none to fill.
    WindowState* w = found ? find_window(l.window) : nullptr;
    l.tab = w ? w->tab_info_for_session(l.id) : nullptr;
    TabInfo* tab = l.tab;
    const SessionId id = l.id;
    const std::string& path = l.path;

    if (drop_stale_generation(*this, l, m.listing_generation)) return {};
    const bool is_nail_root =
        tab && tab->explorer_root && normalized(*tab->explorer_root, l.windows_paths) == path;
    // Worked out before the target is reset further down, since both the drop check and the reset
    // rely on it.
    const bool matched_target =
        tab && tab->explorer_pending && explorer_paths_equal(*tab->explorer_pending, path, l.windows_paths);
    if (drop_off_target(*this, l, matched_target)) return {};

    // In a nailed tree only the root's listing moves the session's viewing path; opening a
    // subfolder must not take the session there.
    if (!tab || !tab->explorer_nailed || is_nail_root) {
        if (auto* info = session_info(id)) info->viewing_path = path;
    }
    std::vector<core::FileListItem> items;
    // The top is the blank path in Windows style, and either blank or "/" otherwise. It gets no
    // ".." entry because nothing lies above it.
    const bool root = l.windows_paths ? common::trim_chars(path, kTypedBlanks).empty()
                                      : (common::trim_chars(path, kTypedBlanks).empty() || path == "/");
    if (!root) items.push_back(core::FileListItem{"..", true, false, false});
    std::move(m.items.begin(), m.items.end(), std::back_inserter(items));

    if (tab && tab->explorer_nailed) {
        // While nailed, the latest listing of whichever folder is kept apart here, and the shown
        // path and entries change only with the root.
        tab->explorer_aux_path = path;
        tab->explorer_aux_items = items;
        if (is_nail_root) {
            tab->explorer_path = path;
            tab->explorer_items = items;
        }
        const auto& expanded_dirs = tab->explorer_expanded_dirs;
        // A late answer for a folder that has been collapsed meanwhile is not put back into the
        // tree.
        if (is_nail_root ||
            std::find(expanded_dirs.begin(), expanded_dirs.end(), path) != expanded_dirs.end()) {
            // Pruned before the listing is stored, so the tree does not keep expanded children
            // that the new entries no longer contain.
            prune_vanished_folders(*tab, l, items);
            tab->dir_listings[path] = items;
        }
    } else if (tab) {
        if (matched_target) tab->explorer_pending.reset();
        tab->explorer_path = path;
        tab->explorer_items = items;
        // Leftovers of a nailed tree are cleared once a listing is applied outside it.
        tab->explorer_aux_path.clear();
        tab->explorer_aux_items.clear();
    }
    const bool refresh_git = l.take_refresh_after();
    if (refresh_git) {
        if (l.active) {
            refresh_git_data(id);
            resync_fs_watchers(id);
        }
    } else if (tab && tab->left_panel_visible && tab->left_panel_tab == LeftPanelTab::Git) {
        // The git part of the watch set names no folder, so after a move to another folder the set
        // can look unchanged and a plain sync would send nothing. It is therefore sent again
        // regardless.
        resync_fs_watchers(id);
    } else {
        sync_fs_watchers(id);
    }
    spdlog::info(
        "[explorer] client applied path listing session_id={} window_id={} applied_path={} items={} "
        "listing_generation={} explorer_nailed={} is_nail_root={} is_active={} should_refresh_git={}",
        id.to_string(), l.window.value, path, items.size(), m.listing_generation, tab && tab->explorer_nailed,
        is_nail_root, l.active, refresh_git);
    // A background session's listing is stored without an event, as its explorer is not on screen.
    return l.active ? file_explorer_events(l.window) : UiEvents{};
}

}  // namespace quarn::app::app_state

#pragma once
// AppState: the application's one model. It holds what the application knows about the selected
// server and its sessions, every window's tabs, the per-session terminal runtimes, the settings of
// client.json and the queues that connect user actions to server answers. It lives on the UI thread
// (global.hpp); other threads reach it only by posting an AppMessage.
//
// Operations are member functions; their definitions are grouped by concern in state/*.cpp.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app_state/client_connection.hpp"
#include "app/app_state/messages.hpp"
#include "app/app_state/session_runtime_state.hpp"
#include "app/app_state/state/screen_stream/screen_stream.hpp"
#include "app/app_state/transfer_manager.hpp"
#include "app/app_state/window_state.hpp"
#include "app/client_config.hpp"
#include "app/i18n/i18n.hpp"
#include "app/local_server.hpp"
#include "common/async/runtime.hpp"
#include "core/protocol/handshake_messages.hpp"
#include "core/protocol/screen_messages.hpp"
#include "core/records/connection.hpp"
#include "core/records/launch.hpp"
#include "core/records/server_lists.hpp"
#include "core/records/session.hpp"
#include "core/records/watch.hpp"
#include "ui/app.hpp"
#include "ui/session_persist_state.hpp"

namespace quarn::app::utils {
class PrivatePages;
}

namespace quarn::core::protocol {
struct ReverseProxyReady;
struct StartStaticHttpServerResult;
struct Output;
struct HistorySnapshot;
struct SessionBufferInfo;
struct HistoryRawChunk;
struct PathContentList;
struct GitRebaseConflictContentResult;
}  // namespace quarn::core::protocol

namespace quarn::app::app_state::rebase {
class RebaseFlow;
}

namespace quarn::app::app_state {

// What a window wants once the session it asked for exists.
struct PendingNewSessionActivation {
    std::optional<std::string> path;  // folder for the new tab's explorer
    WindowId window;
    bool operator==(const PendingNewSessionActivation&) const = default;
};

// A window the main loop must open, with the sessions it takes over.
struct PendingWindowCreation {
    std::vector<SessionId> sessions;
    std::optional<std::string> group_server_id;
    std::int32_t group_id = -1;
    std::optional<std::pair<std::int32_t, std::int32_t>> position;  // screen point where a tab was dropped
    bool operator==(const PendingWindowCreation&) const = default;
};

// A group selection that waits for the next group list.
struct PendingGroupFocus {
    WindowId window;
    std::optional<std::string> server_id;
    TabId tab_id;
};

// A shared folder waiting for the reverse proxy that makes its static server reachable.
struct PendingStaticHttpProxy {
    std::string path;
    std::optional<std::string> share_token;
    SessionId session_id;
    std::uint16_t port = 0;
    bool operator==(const PendingStaticHttpProxy&) const = default;
};

struct GitCheckoutOptions;
struct GitPushOptions;

enum class ConnectionState : std::uint8_t { Connected = 0, Connecting = 1, Failed = 2 };

using SharedCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

class AppState {
public:
    AppState(const ClientConfig& config, ui::Sender<AppMessage> sender,
             std::shared_ptr<common::async::Runtime> runtime);
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;
    AppState(AppState&&) = default;

    // ---- client settings (client.json; kept across resets) -------------------------------------------
    std::string font;
    std::string terminal_font;
    std::string terminal_theme;
    std::string editor_font;
    std::string microphone_device_key;
    std::vector<ClientManagedServer> servers;
    std::int32_t server_index = -1;
    std::uint16_t terminal_font_size = 14;
    std::uint16_t editor_font_size = 12;
    std::uint16_t editor_tab_width = 4;
    bool windows_explorer_context_menu = false;
    bool linux_file_manager_context_menu = false;
    ThemeModeConfig theme_mode = ThemeModeConfig::System;
    WindowTheme window_theme = WindowTheme::Aurora;
    bool language_follows_system = true;
    i18n::Locale locale = i18n::Locale::En;

    // ---- connection --------------------------------------------------------------------------------
    ui::Sender<AppMessage> ui_sender;
    std::shared_ptr<common::async::Runtime> runtime;
    std::shared_ptr<ClientConnection> client;
    std::optional<std::string> connected_server_id;
    std::optional<std::string> local_server_id;
    std::uint64_t connection_epoch = 0;
    std::uint64_t connection_generation = 0;
    ConnectionState connection_state = ConnectionState::Connected;
    // What the last failed connect named as standing in the way (ConnectionError::named), for the window.
    std::optional<std::string> connection_refusal;
    // The local server's connection ended and a new one is being started: how many terminals ended.
    std::optional<std::size_t> local_server_lost;
    // When a lost local server was started again by itself, for the limit on such restarts.
    std::deque<std::chrono::steady_clock::time_point> local_server_restarts;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> last_stale_epoch_logged;

    // ---- server data (cleared on reset) ------------------------------------------------------------
    std::vector<core::SessionInfo> sessions;
    std::vector<core::TerminalProfile> profiles;
    std::vector<core::RelayServerInfo> relay_servers;
    std::map<std::string, std::vector<core::RecentProjectDirectory>> recent_project_dirs;
    std::map<std::string, std::vector<core::TerminalCommandHistory>> command_histories;
    std::map<std::string, std::vector<core::KnownAppInfo>> known_apps;
    std::map<std::string, core::ServerInfo> server_infos;
    std::map<SessionId, std::vector<core::QuickCommand>> quick_commands;
    std::vector<core::TabInfo> tab_infos;  // the last tab list, kept across resets
    std::vector<TabGroup> tab_groups = TabGroup::defaults();
    std::uint32_t next_group_id = 1;

    // ---- windows and the tab model -----------------------------------------------------------------
    std::map<WindowId, std::unique_ptr<WindowState>> windows;  // in creation order
    WindowId focused_window_id{0};
    WindowId main_window_id{0};
    std::map<SessionId, WindowId> session_windows;
    std::vector<PendingWindowCreation> pending_window_creations;
    std::vector<WindowId> windows_to_raise;
    std::deque<WindowId> pending_session_windows;
    std::deque<PendingNewSessionActivation> pending_session_activations;
    std::deque<std::pair<WindowId, SessionId>> pending_split_focus;
    std::optional<PendingGroupFocus> pending_group_focus;
    // Each window's rebase, or its conflicted file resolved outside one (state/rebase/).
    std::map<WindowId, std::shared_ptr<rebase::RebaseFlow>> rebase_flows;
    rebase::RebaseFlow* rebase_flow(WindowId window);
    const rebase::RebaseFlow* rebase_flow(WindowId window) const;
    // A new rebase of `branch` onto `onto` in the window, in place of the window's last flow.
    rebase::RebaseFlow& start_rebase_flow(WindowId window, std::string branch, std::string onto);
    // A flow over one conflicted file outside a rebase, loaded with the server's versions.
    rebase::RebaseFlow& open_conflicted_file_flow(
        WindowId window, const core::protocol::GitRebaseConflictContentResult& content);

    // ---- sessions and their runtimes ---------------------------------------------------------------
    std::map<SessionId, SessionRuntimeState> session_runtimes;
    std::map<SessionId, ui::SessionPersistState> session_persist_states;
    // The session that was active when the application last ended: a window that starts without an
    // active tab shows its tab first (taken by the first tab list that holds it).
    std::optional<SessionId> restore_active_session;
    std::map<SessionId, SharedCounter> resize_generations;
    std::map<WindowId, SharedCounter> window_stream_counters;
    std::map<WindowId, SharedCounter> window_input_counters;
    std::set<SessionId> streamed_sessions;
    std::map<SessionId, core::FsWatchConfig> fs_watch_configs;

    // ---- start-up request --------------------------------------------------------------------------
    std::optional<std::string> pending_startup_cwd;
    std::map<std::string, std::string> pending_startup_env;
    std::optional<std::string> pending_startup_file;
    bool first_session_pending = false;
    std::deque<std::pair<WindowId, std::string>> pending_window_files;

    // ---- feature state that outlives a window ------------------------------------------------------
    std::vector<std::string> explorer_clipboard_paths;
    std::optional<std::string> explorer_clipboard_source;
    bool explorer_clipboard_clear_after_paste = false;
    std::optional<std::uint16_t> pending_settings_port;
    std::optional<PendingStaticHttpProxy> pending_static_share;
    // The forwarding pages of addresses that carry a ticket; made on first use.
    std::shared_ptr<utils::PrivatePages> private_pages;
    // Uploads and downloads (transfer.hpp); emptied on reset.
    TransferManager transfers;

    // ---- timings and seams (tests shorten the waits and record the clipboard) ------------------------
    local_server::ReadinessTimings local_server_timings;
    std::chrono::milliseconds resize_debounce_delay{300};
    std::chrono::milliseconds stream_retry_first{1000};
    std::chrono::milliseconds stream_retry_max{30000};
    // Stream attempts since the last successful start, per session.
    std::map<SessionId, std::uint32_t> stream_retry_attempts;
    // The clock that ages the forwarding pages.
    std::function<std::chrono::steady_clock::time_point()> steady_now = [] {
        return std::chrono::steady_clock::now();
    };
    // The system clipboard; the application installs the platform's. Without one nothing can be copied.
    std::function<quarn::expected<void, std::string>(const std::string&)> set_clipboard_text;

    // ---- remote screens (state/screen_stream/; the three maps are shared with the stream threads) -----
    screen::StreamMap screen_streams = std::make_shared<screen::Locked<screen::SharedStream>>();
    screen::StopFlagMap screen_stream_stop_flags = std::make_shared<screen::Locked<screen::StopFlag>>();
    screen::FrameMap latest_frames = std::make_shared<screen::Locked<screen::LatestFrame>>();
    std::vector<core::ScreenSourceInfo> screen_sources;
    std::map<std::optional<std::string>, std::vector<core::ScreenSourceInfo>> screen_sources_by_server;
    std::map<std::string, std::optional<std::string>> wanted_screen_streams;
    std::map<std::string, std::uint32_t> screen_reconnect_attempts;
    // Sources refused for lack of capture permission: not restarted until asked again.
    std::set<std::string> screen_stream_keys;
    std::optional<core::protocol::ScreenStreamStats> screen_stream_stats;
    std::optional<std::string> android_booted_source;
    std::optional<std::string> android_shutdown_source;
    // The renderer's NV12 path; none while headless.
    std::shared_ptr<screen::Nv12Sink> screen_nv12;
    // The local display's size and scale, reported to the screen server.
    std::function<std::optional<std::pair<std::pair<double, double>, double>>()> screen_local_display;
    // Runs an action after a delay (reconnects, catalogue refreshes); tests record them instead.
    std::function<void(std::chrono::seconds, std::function<void()>)> screen_timer;
    // Starts a stream thread; tests run their own.
    std::function<quarn::expected<void, std::string>(screen::StreamThreadArgs)> spawn_screen_stream_thread;
    static constexpr std::uint32_t kScreenReconnectAttempts = 6;

    // ==== sessions (state/session.cpp) ===============================================================
    const core::SessionInfo* session_info(const SessionId& id) const;
    core::SessionInfo* session_info(const SessionId& id);
    std::optional<std::string> session_encoding(const SessionId& id) const;
    std::optional<std::string> session_terminal_type(const SessionId& id) const;
    SharedTerminal session_terminal(const SessionId& id) const;
    std::vector<core::QuickCommand> session_quick_commands(const SessionId& id) const;
    std::optional<SessionId> active_session_id_for_window(WindowId window) const;
    std::optional<SessionId> active_session_id() const;
    std::optional<std::string> active_server_id_for_window(WindowId window) const;
    std::optional<std::string> default_terminal_profile_id() const;
    bool connection_is_local() const;
    bool session_is_local(const SessionId& id) const;
    bool session_is_local_for_window(WindowId window) const;
    bool active_session_matches_local_server_for_window(WindowId window) const;

    void request_session_list();
    void create_remote_session(std::uint16_t rows, std::uint16_t cols, std::optional<std::string> profile_id,
                               std::optional<SessionId> sibling, std::optional<std::string> server_id);
    void create_remote_session_with_sibling(std::uint16_t rows, std::uint16_t cols,
                                            std::optional<std::string> profile_id,
                                            std::optional<SessionId> sibling);
    void create_remote_session_for_window(WindowId window, std::uint16_t rows, std::uint16_t cols,
                                          std::optional<std::string> profile_id);
    void request_new_session_in_folder(WindowId window, std::string folder,
                                       std::map<std::string, std::string> env,
                                       std::optional<std::string> title, std::optional<std::string> app,
                                       std::optional<std::string> server_id,
                                       std::optional<std::string> activation_path);
    void request_new_session_with_cwd_and_app(WindowId window, std::string folder,
                                              std::optional<std::string> title,
                                              std::optional<std::string> app);
    void request_new_session_with_cwd_and_env(WindowId window, std::string folder,
                                              std::map<std::string, std::string> env,
                                              std::optional<std::string> title);

    // ==== windows and status messages (state/window.cpp) =============================================
    void focus_window(WindowId window);
    // The window's model; an unknown window is a broken invariant (PanicError).
    WindowState& window_state(WindowId window);
    const WindowState& window_state(WindowId window) const;
    // Null for an unknown window.
    WindowState* find_window(WindowId window);
    const WindowState* find_window(WindowId window) const;
    void sync_focused_window_cache();
    bool can_reassign_window_sessions(WindowId window) const;
    void sync_window_title_for_session_if_needed(const SessionId& id) const;
    void show_status_message(WindowId window, StatusLevel level, std::string text) const;
    void show_focused_status_message(StatusLevel level, std::string text) const;
    UiEvents status_message_events(WindowId window, StatusLevel level, std::string text) const;
    // An Error status "{label}: {error}" in the interface language.
    UiEvents error_status_events(WindowId window, std::string_view label, const std::string& error) const;
    std::string terminal_placeholder_message() const;

    // ==== tabs and groups (state/tab.cpp) ============================================================
    std::optional<std::uint32_t> tab_group_id_for_new_session(
        WindowId window, const std::optional<std::string>& server_id) const;
    // Rebuilds every window's tabs from the server's tab list.
    void apply_tab_infos(std::vector<core::TabInfo> list);
    void rebuild_tabs_from_cache();
    std::vector<TabInfo> tabs_for_window(WindowId window) const;
    std::vector<TabGroup> groups_for_window(WindowId window) const;
    std::optional<TabId> active_tab_for_window(WindowId window) const;
    std::optional<std::int32_t> active_group_id_for_window(WindowId window) const;
    std::optional<std::string> active_group_server_id_for_window(WindowId window) const;
    std::string server_display_name(const std::optional<std::string>& server_id) const;
    void activate_tab_in_window(WindowId window, const TabId& tab);
    bool can_move_tab_from_window(WindowId window, const TabId& tab) const;
    bool can_move_tab_to_window(WindowId from, WindowId to, const TabId& tab) const;
    bool can_detach_tab_to_new_window(WindowId window, const TabId& tab) const;
    bool can_merge_tab_into_active_tab(WindowId from, WindowId to, const TabId& tab,
                                       const SessionId& target_session) const;
    bool source_active_group_would_be_empty_after_removing(WindowId window, const TabId& tab) const;
    // A local group; its id.
    std::int32_t create_group(std::string name);

    // ==== server messages (state/streaming_handler.cpp, state/session.cpp, state/tab.cpp) ==========
    UiEvents handle_streaming_message(client::connection::StreamingMessage message);
    UiEvents handle_server_message(core::protocol::Message message);
    UiEvents handle_error_message(const core::protocol::Error& error);
    UiEvents handle_session_list(std::vector<core::SessionInfo> list);
    UiEvents handle_session_created(const SessionId& id);
    UiEvents handle_session_closed(const SessionId& id);
    UiEvents handle_tab_group_list(std::vector<core::TabGroup> groups);
    UiEvents handle_tab_info_list(std::vector<core::TabInfo> tabs);
    UiEvents handle_viewer_count(const SessionId& id, std::uint32_t count);
    UiEvents handle_attention(const SessionId& id, std::optional<core::TerminalAttention> attention);
    // The key of a per-server list: the message's server id, else the local server id, else the address.
    std::string server_list_key(const std::optional<std::string>& server_id) const;

    // ==== UI-channel messages and commands (state/message_handler.cpp) ===============================
    UiEvents handle_app_message(AppMessage message);
    UiEvents handle_ui_message(UiMessage message);
    // 2: group or window unknown; 0: nothing to report; 1: the active tab or the shown sessions changed.
    std::uint8_t select_group_in_window(WindowId window, const std::optional<std::string>& server_id,
                                        std::int32_t group_id, bool prefer_tab, std::optional<TabId> tab);

    // ==== connecting and switching (state/connection_handler.cpp) ====================================
    UiEvents connect_to_server();
    void reset_remote_state(StatusLevel level, std::string text);
    // The primary connection to the local server ended with the server: its sessions ended with it. Says
    // so and starts (and connects to) a local server again, as at start-up; nothing when this was not
    // the local server, the server still runs, or it was lost three times within a minute (then Retry
    // is the user's).
    std::optional<UiEvents> restart_lost_local_server();
    void begin_server_switch(std::int32_t index);
    void set_pending_startup_cwd(std::optional<std::string> folder, std::map<std::string, std::string> env,
                                 std::optional<std::string> file);

    // ==== terminals (state/terminal.cpp) =============================================================
    std::set<SessionId> visible_terminal_sessions_for_window(WindowId window) const;
    core::TerminalSize desired_terminal_size_for_window(WindowId window) const;
    core::TerminalSize desired_terminal_size_for_session(const SessionId& id) const;
    std::optional<WindowId> window_id_for_session(const SessionId& id) const;
    std::optional<WindowId> window_id_showing_runtime(const SessionId& id) const;
    void sync_active_terminal_layout();
    // Starts and ends output streams so that they follow what the window shows.
    void sync_terminal_streams_for_window(WindowId window, const std::set<SessionId>& previously_visible);
    // Repaint events of the window that shows the session (none when no window shows it).
    UiEvents terminal_update_for_runtime(const SessionId& id) const;
    // Rebuilds the session's terminal from its raw history on the blocking pool; only the newest
    // rebuild reports. `pin_viewport` keeps the view on the line it shows.
    void schedule_terminal_rebuild(const SessionId& id, bool pin_viewport);
    // The session's runtime, made at this size with the session's type and encoding when missing.
    SessionRuntimeState& ensure_runtime(const SessionId& id, core::TerminalSize size);
    // A fresh stream of the session's output: runtime reset, parse worker, connection started.
    void start_terminal_stream(const SessionId& id);
    // Another stream attempt after a back-off (1 s doubling to 30 s), ending the old connection first.
    void schedule_stream_retry(const SessionId& id, bool end_first);
    void spawn_parse_worker(const SessionId& id);
    // Debounced (resize_debounce_delay): only the last request of a burst is applied.
    void request_terminal_resize_for_runtime(const SessionId& id, std::uint16_t rows, std::uint16_t cols);
    void resize_session(const SessionId& id, std::uint16_t rows, std::uint16_t cols);
    void send_input_to_session(const SessionId& id, std::vector<std::uint8_t> bytes);
    void apply_environment_to_session(const SessionId& id, std::string environment_id, bool enabled);
    void set_selection_absolute(const SessionId& id, std::size_t start_line, std::size_t start_col,
                                std::size_t end_line, std::size_t end_col);
    void clear_selection(const SessionId& id);
    // The selection as text (wrapped rows joined, trailing blanks dropped) to the clipboard; true when
    // the clipboard took it.
    bool copy_selection(const SessionId& id);
    // Puts `text` on the clipboard: once it is there, shows `copied` on the focused window at `level`;
    // otherwise an error naming the failure. True when the clipboard took the text.
    bool copy_to_clipboard(const std::string& text, std::string copied, StatusLevel level);
    // Scrolls the session's view so that absolute `line` is at its top (older history is fetched).
    void scroll_to_absolute_top_line(const SessionId& id, std::uint64_t line);
    // Ends the session's stream and starts a fresh one (its queued output is dropped).
    void restart_terminal_stream(const SessionId& id);
    UiEvents handle_terminal_rebuilt(app_message::TerminalRebuilt& message);
    UiEvents handle_terminal_stream_started(const SessionId& id);
    UiEvents handle_terminal_stream_failed(const SessionId& id);
    UiEvents handle_terminal_stream_retry(const SessionId& id);

    // ==== explorer, searches and editor files (state/file_explorer.cpp) ==============================
    static constexpr std::uint64_t kFileContentLimit = 1048576;
    static constexpr std::uint64_t kFindResultsLimit = 10000;
    static constexpr std::uint64_t kPathSearchResultsLimit = 1000;
    std::chrono::milliseconds search_debounce_delay{220};
    SharedCounter find_files_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
    SharedCounter path_search_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
    void request_file_content(const SessionId& id, const std::string& path);
    void request_file_content_for_editor(const SessionId& id, const std::string& path);
    // Whether the request went out (false without a connection).
    bool request_file_save(const SessionId& id, const std::string& path, std::string content);
    void request_create_path(const SessionId& id, const std::string& path, bool is_dir);
    void request_generate_quarn_config(const SessionId& id, const std::string& folder,
                                       std::string config_type);
    void request_start_static_http_server(const SessionId& id, const std::string& folder);
    void request_path_content(const SessionId& id, const std::string& path);
    void begin_path_navigation(const SessionId& id, const std::string& path);
    void request_path_navigation(const SessionId& id, const std::string& path);
    void refresh_file_explorer(const SessionId& id);
    void set_session_viewing_path(const SessionId& id, const std::string& path);
    std::string session_viewing_or_working_path(const SessionId& id) const;
    // True when the window's explorer uses Windows paths.
    bool explorer_uses_windows_paths(WindowId window) const;
    void set_explorer_nail_state(WindowId window, bool nailed, std::optional<std::string> root,
                                 std::vector<std::string> expanded,
                                 std::map<std::string, std::vector<core::FileListItem>> listings);
    void set_file_editor_visible(WindowId window);
    void clear_find_files(const SessionId& id);
    void clear_search_path_names(const SessionId& id);
    // Sends the session's watch set when it differs from the last one sent.
    void sync_fs_watchers(const SessionId& id);
    void resync_fs_watchers(const SessionId& id);
    void request_find_files_debounced(WindowId window, const SessionId& id, std::string root,
                                      std::string query, std::string include, std::string exclude,
                                      SearchConditions flags);
    void request_search_path_names_debounced(WindowId window, const SessionId& id, std::string root,
                                             std::string query);
    UiEvents handle_find_files(ui_message::FindFiles& message);
    UiEvents handle_search_path_names(ui_message::SearchPathNames& message);
    // Answers of the explorer, searches and file operations; nullopt for other messages.
    std::optional<UiEvents> handle_workspace_message(core::protocol::Message& message);
    UiEvents handle_path_content_list(core::protocol::PathContentList& message);

    // ==== the git panel (state/git.cpp) ==============================================================
    // Changed files, the first history page (of the branch the history shows), branches, stashes and
    // submodules, in this order.
    void refresh_git_data(const SessionId& id);
    void request_git_files(const SessionId& id);
    // Empty texts are sent as none; `path` asks for one file's history.
    void request_git_logs(const SessionId& id, const std::string& commit, const std::string& branch,
                          const std::string& path = {});
    void request_git_branches(const SessionId& id);
    void request_git_stash_list(const SessionId& id);
    void request_git_submodule_list(const SessionId& id);
    void request_git_stage(const SessionId& id, std::vector<std::string> paths);
    void request_git_unstage(const SessionId& id, std::vector<std::string> paths);
    // Acts on the focused window's active session.
    void request_git_revert(std::string path, std::string commit);
    void request_git_push(const SessionId& id, const GitPushOptions& options);
    void request_git_checkout(const SessionId& id, const GitCheckoutOptions& options);
    void request_git_stash_push(const SessionId& id, std::optional<std::string> message,
                                std::vector<std::string> paths);
    void request_git_rebase_skip(const SessionId& id);
    void request_git_rebase_abort(const SessionId& id);
    void request_git_rebase_conflict_content(const SessionId& id, std::string path);
    void request_git_diff_for_session(const SessionId& id, const std::string& path,
                                      std::optional<std::string> commit, bool cached,
                                      bool compare_with_worktree);
    std::optional<std::string> git_repo_root_for_session(const SessionId& id) const;
    // Navigates the explorer to `path`; the git data is refreshed once its listing arrives.
    void request_git_refresh_for_viewing_path(const SessionId& id, const std::string& path);
    // Git answers; nullopt for other messages.
    std::optional<UiEvents> handle_git_message(core::protocol::Message& message);

    // ==== shared folder links and the server settings page (state/shared_links.cpp) ===================
    bool connected_server_is_local() const;
    // The web administration port the connected server reported, 8780 when none is known.
    std::uint16_t connected_server_config_port() const;
    // Asks the connected server for a proxy to its settings page; the page opens when it is ready.
    UiEvents request_server_settings_page();
    // The id of the selected server entry while a live connection to it stands (none while connecting,
    // disconnected, or on the local server): the entry the server manager offers the settings page for.
    std::optional<std::string> settings_server_id() const;
    UiEvents handle_reverse_proxy_ready(const core::protocol::ReverseProxyReady& message);
    UiEvents handle_static_http_result(const core::protocol::StartStaticHttpServerResult& message);
    // Opens an address that carries a ticket through a private page, removed after its lifetime.
    expected<void, std::string> open_url_privately(std::string_view url);

    // ==== panel answers (state/panel_results.cpp) ====================================================
    // Debug, quick-command, AI-conversation, translation, voice and MCP set-up answers; nullopt for
    // other messages.
    std::optional<UiEvents> handle_panel_message(core::protocol::Message& message);

    // ==== a session's output, attach and history (state/streaming_handler.cpp) ======================
    UiEvents handle_output(core::protocol::Output& message);
    UiEvents handle_history_snapshot(core::protocol::HistorySnapshot& message);
    UiEvents handle_session_buffer_info(const core::protocol::SessionBufferInfo& message);
    UiEvents handle_history_raw_chunk(core::protocol::HistoryRawChunk& message);
    UiEvents handle_terminal_connection_closed(const SessionId& id);
    // Queues output that cannot be applied yet; past the queue's bound the stream is restarted.
    void queue_session_output(const SessionId& id, SessionRuntimeState& rt, std::uint64_t offset,
                              std::vector<std::uint8_t> bytes);

    // ==== other requests (state/misc_requests.cpp) ===================================================
    ClientManagedServer current_server() const;
    std::string current_server_name() const;
    std::string current_server_address() const;
    // Writes client.json from the settings; a failure is logged and shown in the focused window.
    void persist_client_config() const;
    // The server manager's list: the selected server stays selected by id (the local server when it is
    // gone), an entry whose address is unchanged keeps its pinned identity, and client.json is written
    // at once.
    void replace_servers(std::vector<ClientManagedServer> list);
    ClientConfig client_config_snapshot() const;
    std::string server_key_for_session(const SessionId& id) const;
    std::string terminal_command_history_server_key() const;
    std::vector<core::RecentProjectDirectory> recent_project_directories_for_current_session(
        const SessionId& id) const;
    void request_debug_launches(const SessionId& id) const;
    void request_ai_conversations(const SessionId& id) const;
    void request_ai_conversation_messages(const SessionId& id, std::string conversation_id) const;
    void stop_watching_ai_conversation(const SessionId& id, std::string conversation_id) const;
    void request_translate_message(WindowId window, std::uint64_t component_id, const SessionId& id,
                                   std::string message_id, std::string text,
                                   std::optional<std::string> source_file) const;

    // ==== remote screens (state/screen_stream/screen_streams.cpp) ======================================
    void list_screen_sources(const std::optional<std::string>& server_id);
    void refresh_screen_sources_later(std::uint32_t seconds, const std::optional<std::string>& server_id);
    void start_screen_stream(const std::string& source, const std::optional<std::string>& server_id);
    // Forgets the stream locally even without a connection.
    void stop_screen_stream(const std::string& source, const std::optional<std::string>& server_id);
    void remove_screen_stream(const std::string& source);
    bool screen_stream_active(const std::string& source) const;
    std::optional<screen::LatestFrame> screen_frame_latest(const std::string& source) const;
    std::optional<screen::GpuFrameInfo> screen_gpu_frame(const std::string& source) const;
    screen::ScreenDrawState screen_draw_state(const std::string& source) const;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> screen_frame_size(const std::string& source) const;
    std::optional<screen::ScreenCursor> screen_cursor(const std::string& source) const;
    // A window's input for the stream's sender; dropped for an empty list or a source without a stream.
    void send_screen_input(const std::string& source,
                           std::vector<quarn::screen::common::InputEvent> events) const;
    // The bandwidth cap (Mbps, 0 automatic) the stream's pump sends next; nothing without a stream.
    void set_screen_quality(const std::string& source, std::uint8_t level) const;
    // The platform code the stream's host reported when it connected; none without a stream.
    std::optional<std::uint8_t> screen_platform(const std::string& source) const;
    void screen_frame_rendered(const std::string& source) const;
    void discard_screen_frame(const std::string& source);
    std::optional<std::string> screen_server_id(WindowId window) const;
    std::vector<WindowId> screen_source_event_window_ids(const std::optional<std::string>& server_id) const;
    bool display_source_gone_from_catalog(const std::string& source) const;
    UiEvents abandon_invalid_screen_stream(const std::string& source);
    void schedule_screen_stream_reconnect(const std::string& source);
    // Every stream told to stop and the screen state emptied (a connection reset).
    void reset_screen_streams();
    // Screen and device answers; nullopt for other messages.
    std::optional<UiEvents> handle_screen_message(core::protocol::Message& message);
    UiEvents handle_screen_stream_ready(core::protocol::ScreenStreamReady& message);
    UiEvents handle_screen_stream_closed(const std::string& source);
    UiEvents handle_screen_stream_retry(const std::string& source);
    UiEvents handle_screen_subscribe_failed(const std::string& source, std::uint8_t status);
    // The process-wide "QUARN_DUMP_FRAME started its stream" flag.
    static std::shared_ptr<std::atomic<bool>> screen_dump_autostart_done();
    void install_screen_defaults();

    // Sends through the client; an error without one.
    expected<void, std::string> send_to_server(core::protocol::Message message) const;
    // A sender for runtime operations: empty without a client.
    MessageSend message_send() const;
};

}  // namespace quarn::app::app_state

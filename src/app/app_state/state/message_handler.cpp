// The UI channel: messages from connection tasks, workers and the instance socket, and the commands of
// the windows.

#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/app_state/app_state.hpp"
#include "app/app_state/layout.hpp"
#include "app/app_state/panel_actions.hpp"
#include "app/app_state/terminal_actions.hpp"
#include "app/app_state/transfer.hpp"
#include "common/ws/client_tls.hpp"
#include "core/protocol/messages.hpp"
#include "ui/draw_context.hpp"

namespace quarn::app::app_state {

namespace protocol = core::protocol;
namespace um = ui_message;
using i18n::t;
using i18n::t_fmt1;
using i18n::t_fmt2;

namespace {

// Joins the call operators of several lambdas in one object for `std::visit`. The visit compiles
// only if each alternative of the variant is accepted, so a new message type must get its handler
// below.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Lets `Overloaded{...}` deduce its bases from the lambdas, whose types can't be written out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Every session-state file of the local server's folder: <uuid>.json only.
std::map<SessionId, ui::SessionPersistState> load_session_states(const std::string& server_key) {
    std::map<SessionId, ui::SessionPersistState> states;
    const auto folder = session_state_dir(server_key);
    std::error_code ec;
    // The overload taking an error code doesn't throw. A missing folder gives an empty map without
    // a warning, while a folder that exists but can't be opened is logged below.
    if (!std::filesystem::is_directory(folder, ec)) return states;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) {
        spdlog::warn("Failed to read session state dir: {}", ec.message());
        return states;
    }
    for (const auto& entry : it) {
        // Both the extension and the name must fit: "notes.json" fails the id parse, and an id
        // followed by ".tmp" fails here. Such files are passed over silently.
        if (entry.path().extension() != ".json") continue;
        auto id = SessionId::parse(entry.path().stem().string());
        if (!id) continue;
        const auto path = session_state_path(server_key, *id);
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            spdlog::warn("Failed to read session state for {}: {}", id->to_string(), "cannot open the file");
            // The session still gets an entry, with default state, so one unreadable file neither
            // stops the loop nor leaves its id out of the map. A file that can't be parsed ends
            // the same way below.
            states[*id] = {};
            continue;
        }
        // The parentheses around the first iterator keep this from being read as a function
        // declaration.
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto parsed = ui::SessionPersistState::parse(text);
        if (!parsed)
            spdlog::warn("Failed to parse session state for {}: {}", id->to_string(), parsed.error());
        states[*id] = parsed ? std::move(*parsed) : ui::SessionPersistState{};
    }
    return states;
}

// The session whose state file was written last: the one active when the application last ended,
// since every way out saves the active session's state and leaving a tab saves the tab left.
std::optional<SessionId> last_saved_session(const std::string& server_key) {
    // Keeps the newest write time seen so far with its session, so one pass over the folder is
    // enough.
    std::optional<std::pair<std::filesystem::file_time_type, SessionId>> newest;
    std::error_code ec;
    // If the folder can't be opened, the constructor sets the error code and yields the end
    // iterator; the loop doesn't run and the result is empty.
    for (const auto& entry : std::filesystem::directory_iterator(session_state_dir(server_key), ec)) {
        if (entry.path().extension() != ".json") continue;
        const auto id = SessionId::parse(entry.path().stem().string());
        std::error_code time_error;
        // Each entry has its own error code, so a file whose time can't be read is skipped without
        // affecting the others.
        const auto written = entry.last_write_time(time_error);
        if (!id || time_error) continue;
        // With equal write times the file met first wins, and the order in which a directory is
        // walked isn't specified.
        if (!newest || written > newest->first) newest = std::pair{written, *id};
    }
    if (!newest) return std::nullopt;
    return newest->second;
}

template <class T>
void reply(ReplySender<T>& sender, T value) {
    (void)sender.try_send(std::move(value));  // the instance socket's task may be gone
}

// Turns the byte of a split request into a side. The default branch takes 3 and every larger
// value, so 7 also gives Bottom and no byte is rejected.
core::TabSplitPlacement placement_of(std::uint8_t byte) {
    switch (byte) {
        case 0:
            return core::TabSplitPlacement::Left;
        case 1:
            return core::TabSplitPlacement::Right;
        case 2:
            return core::TabSplitPlacement::Top;
        default:
            return core::TabSplitPlacement::Bottom;
    }
}

std::vector<SessionId> session_ids(const TabInfo& tab) {
    std::vector<SessionId> ids;
    for (const auto& s : tab.sessions)
        ids.push_back(s.id);
    return ids;
}

}  // namespace

// ---- AppMessage ------------------------------------------------------------------------------------

UiEvents AppState::handle_app_message(AppMessage message) {
    // The message is taken by value and visited by mutable reference, which lets the handlers move
    // strings, clients and reply senders out of it.
    return std::visit(
        Overloaded{
            [&](AppMessage::Streaming& m) -> UiEvents {
                // Output of a connection that has since been replaced is dropped before it can
                // touch the state. It is logged once per pair of epochs: with the current epoch at
                // 4, the first message from epoch 3 stores {3, 4} and the next ones are silent;
                // once the current epoch is 5, the pair {3, 5} is logged again.
                if (m.epoch != connection_epoch) {
                    const std::pair pair{m.epoch, connection_epoch};
                    if (last_stale_epoch_logged != pair) {
                        spdlog::debug(
                            "Ignoring stale streaming message from connection epoch {} (current {}); further "
                            "messages from this connection will not be logged",
                            m.epoch, connection_epoch);
                        last_stale_epoch_logged = pair;
                    }
                    return {};
                }
                return handle_streaming_message(std::move(m.message));
            },
            [&](AppMessage::ConnectedToServer& m) -> UiEvents {
                // Both numbers must match, so a late success of an abandoned attempt can't replace
                // the current connection. Its client never gets into `client`, which is why its
                // terminal sessions are closed right here.
                if (m.epoch != connection_epoch || m.generation != connection_generation) {
                    spdlog::debug(
                        "Ignoring stale ConnectedToServer from connection epoch {} generation {} (current "
                        "epoch {} "
                        "generation {})",
                        m.epoch, m.generation, connection_epoch, connection_generation);
                    if (m.client) m.client->close_all_terminal_sessions();
                    return {};
                }
                // The server's id counts as local only when the address in use points to this
                // machine. For other servers `local_server_id` is empty, and then no saved states
                // are read, no session is chosen for restoring and no first session is marked
                // pending.
                connected_server_id = m.client->server_id();
                const std::string address = current_server_address();
                local_server_id =
                    common::ws::address_uses_localhost(address) ? connected_server_id : std::nullopt;
                if (local_server_id) {
                    // The saved states and the session to restore are read before the session list
                    // is requested further down, so they are in place when its answer comes.
                    session_persist_states = load_session_states(*local_server_id);
                    restore_active_session = last_saved_session(*local_server_id);
                }
                // The new client is stored before the old one's terminal sessions are closed, so
                // `client` already refers to the new connection during the close. On a first
                // connect there is no old one and nothing is closed.
                if (auto old = std::exchange(client, m.client)) old->close_all_terminal_sessions();
                // A server trusted on first use: its identity is pinned with its entry.
                if (auto key = client->server_key();
                    key && server_index >= 0 && static_cast<std::size_t>(server_index) < servers.size()) {
                    auto& entry = servers[static_cast<std::size_t>(server_index)];
                    // A key is written only into an entry that has none, and only then is the
                    // configuration saved. An entry that already has a key is left as it is here.
                    // The index was checked against the list first, since it may be negative or
                    // past the end.
                    if (!entry.pinned_key) {
                        entry.pinned_key = *key;
                        persist_client_config();
                    }
                }
                // The state is changed and an earlier refusal is forgotten before the events are
                // built, so the sync below describes the new connection.
                connection_state = ConnectionState::Connected;
                connection_refusal.reset();
                first_session_pending = local_server_id.has_value();
                request_session_list();
                (void)client->send_message(protocol::ListTabGroups{});
                (void)client->send_message(protocol::ListTerminalProfiles{});
                (void)client->send_message(protocol::ListRelayServers{});
                // The sync comes first in the list, then the status message, then the change of
                // connection state. The lost-server value is taken out with an exchange, so the
                // restart notice appears for one connect and the next one reports an ordinary
                // connection.
                UiEvents events = full_sync_events(focused_window_id);
                // After a lost local server the news is what ended, not that a connection stands.
                if (const auto lost = std::exchange(local_server_lost, std::nullopt))
                    append_events(events, status_message_events(
                                              focused_window_id, StatusLevel::Warning,
                                              t_fmt1("status.server_restarted", std::to_string(*lost))));
                else
                    append_events(events, status_message_events(focused_window_id, StatusLevel::Success,
                                                                t_fmt1("status.connected", address)));
                events.push_back(window_event(focused_window_id, model_event::ConnectionStateChanged{}));
                return events;
            },
            [&](AppMessage::ConnectionError& m) -> UiEvents {
                // The same test as for a successful connect: the failure of an attempt already
                // given up must not mark the current one as failed.
                if (m.epoch != connection_epoch || m.generation != connection_generation) {
                    spdlog::debug(
                        "Ignoring stale ConnectionError from connection epoch {} generation {} (current "
                        "epoch {} "
                        "generation {})",
                        m.epoch, m.generation, connection_epoch, connection_generation);
                    return {};
                }
                connection_state = ConnectionState::Failed;
                // After a failed attempt the restart notice is no longer due, so a later success
                // reports an ordinary connection.
                local_server_lost.reset();
                // A named error is shown exactly as it came; any other is put into a text together
                // with the server's address.
                reset_remote_state(
                    StatusLevel::Error,
                    m.named ? m.error : t_fmt2("status.connection_error", current_server_address(), m.error));
                // Only a named error is kept as the refusal. It stays until a connect succeeds,
                // which resets it.
                if (m.named) connection_refusal = m.error;
                UiEvents events = full_sync_events(focused_window_id);
                events.push_back(window_event(focused_window_id, model_event::ConnectionStateChanged{}));
                return events;
            },
            [&](AppMessage::Ui& m) -> UiEvents { return handle_ui_message(std::move(m.message)); },
            [&](AppMessage::TerminalUpdated& m) -> UiEvents {
                auto it = session_runtimes.find(m.session_id);
                // The session may have gone between the update being queued and handled; without a
                // runtime there is nothing to redraw.
                if (it == session_runtimes.end()) return {};
                SessionRuntimeState& runtime = it->second;
                const std::uint64_t lines = loaded_total_lines_of(*runtime.terminal_read());
                // A view scrolled back keeps showing the same text while output arrives. With 1000
                // lines loaded and an offset of 50, growth to 1010 lines moves the offset to 60;
                // an offset of 0 stays 0 and follows the newest output. The first comparison also
                // keeps the unsigned subtraction from wrapping when there are fewer lines than
                // before.
                if (lines > runtime.loaded_lines && runtime.scroll_offset > 0)
                    runtime.scroll_offset += lines - runtime.loaded_lines;
                // The new count is stored in every case, also when it shrank, so the next update
                // measures its growth from here. The clamp follows because an offset that was
                // valid for more lines may now be too large.
                runtime.loaded_lines = lines;
                runtime.clamp_scroll_offset();
                sync_window_title_for_session_if_needed(m.session_id);
                return terminal_update_for_runtime(m.session_id);
            },
            [&](AppMessage::TerminalRebuilt& m) -> UiEvents { return handle_terminal_rebuilt(m); },
            [&](AppMessage::IpcQuery& m) -> UiEvents {
                // A client alone doesn't count as connected, since it can be present while the
                // connection state says otherwise; both are checked.
                reply(m.reply,
                      IpcStateSnapshot{windows.size(),
                                       client != nullptr && connection_state == ConnectionState::Connected,
                                       local_server_id.has_value()});
                return {};
            },
            [&](AppMessage::IpcOpenTerminal& m) -> UiEvents {
                // Opening is refused unless this application is connected to a server on this
                // machine. The refusal is sent as an answer too, so the caller learns the reason.
                if (!client || connection_state != ConnectionState::Connected || !local_server_id) {
                    spdlog::debug("IPC: rejected open_terminal (not on the local server)");
                    reply(m.reply, IpcOpenAck{false, "not connected to the local server"});
                    return {};
                }
                spdlog::info("IPC: opening forwarded terminal folder={} file={}", m.folder,
                             m.file.value_or(""));
                request_new_session_with_cwd_and_env(focused_window_id, m.folder, std::move(m.env),
                                                     std::nullopt);
                // The file is only queued with its window here. The queue entry takes the text, so
                // this has to follow the log line that prints it.
                if (m.file) pending_window_files.emplace_back(focused_window_id, std::move(*m.file));
                windows_to_raise.push_back(focused_window_id);
                // The answer confirms that the request was passed on, not that the terminal exists
                // already.
                reply(m.reply, IpcOpenAck{true, ""});
                return {};
            },
            [&](AppMessage::IpcActivate& m) -> UiEvents {
                std::vector<WindowId> ids;
                for (const auto& [id, _] : windows)
                    ids.push_back(id);
                // Puts the focused window first and leaves the others in the order they were
                // collected. For windows 1, 2, 3 with 3 focused the result is 3, 1, 2. The sort
                // has to be stable, because all the unfocused windows compare as equal.
                std::stable_sort(ids.begin(), ids.end(), [&](WindowId a, WindowId b) {
                    return (a == focused_window_id) > (b == focused_window_id);
                });
                windows_to_raise.insert(windows_to_raise.end(), ids.begin(), ids.end());
                reply(m.reply, std::monostate{});
                return {};
            },
        },
        message);
}

// ---- UiMessage -------------------------------------------------------------------------------------

std::uint8_t AppState::select_group_in_window(WindowId window, const std::optional<std::string>& server_id,
                                              std::int32_t group_id, bool prefer_tab,
                                              std::optional<TabId> tab) {
    // The group is matched by id and by server, so a group with the same id on another server
    // doesn't count.
    const bool group_known = std::any_of(tab_groups.begin(), tab_groups.end(), [&](const TabGroup& g) {
        return g.id == group_id && g.server_id == server_id;
    });
    WindowState* w = find_window(window);
    // The result tells callers what to announce: 2 means an unknown group or window and nothing
    // changed, 1 means the active tab changed, 0 means the group was selected while the active tab
    // stayed the same.
    if (!group_known || !w) return 2;
    // An active tab id counts only if the window still has that tab; otherwise there is no
    // previous tab.
    const std::optional<TabId> previous = w->active_tab_info() ? w->active_tab_id : std::nullopt;
    // The selection is stored before the tabs are filtered: `filtered_tab_indices` is given only
    // the list of groups and has to take the selected one from the window.
    w->active_group_id = group_id;
    w->active_group_server_id = server_id;
    const auto shown = w->filtered_tab_indices(tab_groups);
    auto is_shown = [&](const std::optional<TabId>& id) {
        return id && std::any_of(shown.begin(), shown.end(),
                                 [&](std::size_t i) { return w->tabs[i].tab_id == id; });
    };
    // The choice goes from the requested tab to the previous one, then to the first tab shown, and
    // each must be visible in the new group. If the group shows tabs 4 and 7 and the previous tab
    // was 7, it stays on 7; had it been 2, the choice would be 4. An empty group leaves no target.
    std::optional<TabId> target;
    if (prefer_tab && is_shown(tab)) {
        target = tab;
    } else if (is_shown(previous)) {
        target = previous;
    } else if (!shown.empty()) {
        target = w->tabs[shown.front()].tab_id;
    }
    // Also covers going from no tab to no tab. The group may still have changed, so callers
    // refresh the tab strip for 0 as well.
    if ((previous && target && *previous == *target) || (!previous && !target)) return 0;
    if (target) {
        activate_tab_in_window(window, *target);
    } else {
        // The group shows no tab, so the steps of an activation are done by hand: pick a focused
        // session or none, drop the active tab, then sync layout and streams.
        const auto visible = visible_terminal_sessions_for_window(window);
        w->focused_session = visible.empty() ? std::nullopt : std::optional(*visible.begin());
        // Must come before the reset of `active_tab_id`, while the window can still find the tab
        // being left.
        if (TabInfo* left = w->active_tab_info()) left->clear_git_panel_data();
        w->active_tab_id.reset();
        // The layout sync is given no window, so the focus is set before it runs.
        focused_window_id = window;
        sync_active_terminal_layout();
        sync_terminal_streams_for_window(window, visible);
    }
    return 1;
}

UiEvents AppState::handle_ui_message(UiMessage message) {
    // Ends each handler that changes a setting. It has to be called after the member is assigned,
    // since it saves the configuration and builds the events from the current values.
    auto settings_changed = [&]() {
        persist_client_config();
        return full_sync_events(focused_window_id);
    };
    // Shown when a request needs a server and there is no client; the error part of the text stays
    // empty because no attempt has failed.
    auto connection_error = [&]() {
        show_focused_status_message(StatusLevel::Error,
                                    t_fmt2("status.connection_error", current_server_address(), ""));
    };
    // Removes a window's model when a tab move left its selected group empty.
    auto drop_emptied_window = [&](WindowId window, bool emptied) {
        // The last window is kept even if its group is empty. Callers work out `emptied` before
        // moving the tab and call this after the rebuild, because afterwards the moved tab can no
        // longer be taken into account.
        if (windows.size() > 1 && emptied) {
            windows.erase(window);
            sync_focused_window_cache();
            sync_active_terminal_layout();
        }
    };
    return std::visit(
        Overloaded{
            [&](um::SetThemeMode& m) -> UiEvents {
                theme_mode = m.mode;
                return settings_changed();
            },
            [&](um::SetWindowTheme& m) -> UiEvents {
                window_theme = m.theme;
                return settings_changed();
            },
            [&](um::SetTerminalFontSize& m) -> UiEvents {
                terminal_font_size = m.size;
                return settings_changed();
            },
            [&](um::SetTerminalFont& m) -> UiEvents {
                terminal_font = std::move(m.font);
                return settings_changed();
            },
            [&](um::SetTerminalTheme& m) -> UiEvents {
                terminal_theme = std::move(m.theme);
                return settings_changed();
            },
            [&](um::SetLanguage& m) -> UiEvents {
                locale = m.locale;
                // Picking a language by hand ends following the system's. The locale is switched
                // before the sync, so texts looked up from then on are in the new language.
                language_follows_system = false;
                i18n::set_current_locale(m.locale);
                return settings_changed();
            },
            [&](um::SetEditorFont& m) -> UiEvents {
                editor_font = std::move(m.font);
                return settings_changed();
            },
            [&](um::SetEditorFontSize& m) -> UiEvents {
                editor_font_size = m.size;
                return settings_changed();
            },
            [&](um::SetEditorTabWidth& m) -> UiEvents {
                editor_tab_width = m.width;
                return settings_changed();
            },
            [&](um::SetFont& m) -> UiEvents {
                font = std::move(m.font);
                // Passes the member, not the message's field, which the line above has already
                // moved from.
                ui::set_ui_font(font);
                return settings_changed();
            },
            [&](um::SetMicrophoneDevice& m) -> UiEvents {
                microphone_device_key = std::move(m.device_key);
                return settings_changed();
            },
            [&](um::NewSessionInWindow& m) -> UiEvents {
                // The size is worked out for the requesting window before the focus moves to it.
                const auto size = desired_terminal_size_for_window(m.window);
                const WindowState* w = find_window(m.window);
                // A window that can't be found counts as having no group, which leads to the plain
                // creation below.
                const std::int32_t group = w ? w->active_group_id : -1;
                const std::optional<std::string> group_server = w ? w->active_group_server_id : std::nullopt;
                focus_window(m.window);
                // The session is created on the connected server when the window's group has no
                // server, belongs to the connected or local server, or is -1. Only a group of
                // another server takes the second way. The comparison works on optionals, so an
                // unset server id never equals a named one.
                if (!group_server || group_server == connected_server_id || group_server == local_server_id ||
                    group == -1) {
                    create_remote_session_with_sibling(size.rows, size.cols, default_terminal_profile_id(),
                                                       std::nullopt);
                } else {
                    // A group of a relayed server: the session is created there. (The server is addressed by
                    // its id: CreateSession names the owning server by id.)
                    create_remote_session(size.rows, size.cols, std::nullopt, std::nullopt, group_server);
                }
                return full_sync_events(focused_window_id);
            },
            [&](um::CloseTab& m) -> UiEvents {
                focus_window(m.window);
                if (!client) {
                    // The model isn't changed here: the tab is only asked to be closed. An id that
                    // can't be parsed sends nothing, and the sync is returned in every case.
                    connection_error();
                } else if (auto id = SessionId::parse(m.tab_id)) {
                    (void)client->send_message(protocol::CloseTab{*id});
                }
                return full_sync_events(focused_window_id);
            },
            [&](um::ActivateTab& m) -> UiEvents {
                activate_tab_in_window(m.window, m.tab_id);
                return {window_event(m.window, model_event::ActiveSessionChanged{})};
            },
            [&](um::AbortRebaseAndActivateTab& m) -> UiEvents {
                // The order matters: the abort goes out and the rebase mark is cleared on the tab
                // that is active now. After the activation `active_tab_info` would give the tab
                // switched to, and the wrong mark would be cleared.
                request_git_rebase_abort(m.session_id);
                if (WindowState* w = find_window(m.window)) {
                    if (TabInfo* tab = w->active_tab_info()) tab->git_rebase_active = false;
                }
                activate_tab_in_window(m.window, m.tab_id);
                return {window_event(m.window, model_event::ActiveSessionChanged{})};
            },
            [&](um::NewSessionFromTab& m) -> UiEvents {
                const auto size = desired_terminal_size_for_window(m.window);
                // Stays empty if the window or the tab is gone, or if the tab has no active
                // session; the session is then created without a sibling.
                std::optional<SessionId> sibling;
                if (const WindowState* w = find_window(m.window)) {
                    if (const TabInfo* tab = w->find_tab(m.tab_id)) sibling = tab->active_session_id;
                }
                if (!client) {
                    connection_error();
                    return full_sync_events(focused_window_id);
                }
                show_focused_status_message(StatusLevel::Info, std::string(t("status.creating_terminal")));
                // The window is noted for placing and for activating the new session before the
                // request is sent, so both notes exist when the answer arrives.
                pending_session_windows.push_back(m.window);
                pending_session_activations.push_back({std::nullopt, m.window});
                protocol::CreateSession create;
                create.size = size;
                // The group is looked up for the sibling's server. Without a sibling, or with one
                // that isn't known, no server is passed on.
                const auto* info = sibling ? session_info(*sibling) : nullptr;
                create.tab_group_id =
                    tab_group_id_for_new_session(m.window, info ? info->server_id : std::nullopt);
                create.sibling_session_id = sibling;
                (void)client->send_message(std::move(create));
                return full_sync_events(focused_window_id);
            },
            [&](um::SplitTerminal& m) -> UiEvents {
                const auto size = desired_terminal_size_for_session(m.session_id);
                if (!client) {
                    connection_error();
                    return {};
                }
                show_focused_status_message(StatusLevel::Info, std::string(t("status.creating_terminal")));
                // A session that no window shows falls back to the focused window.
                const WindowId window = window_id_showing_runtime(m.session_id).value_or(focused_window_id);
                protocol::SplitTerminal split{m.session_id, placement_of(m.placement), size, m.profile_id};
                // The focus is noted only if the request was sent, since without a request no new
                // pane will come to claim it.
                if (client->send_message(std::move(split)))
                    pending_split_focus.emplace_back(window, m.session_id);
                return {};
            },
            [&](um::DetachTabToNewWindow& m) -> UiEvents {
                // This check also covers the next lines, which use the window and dereference the
                // tab without testing them again.
                if (!can_detach_tab_to_new_window(m.window, m.tab_id)) return {};
                const WindowState& w = window_state(m.window);
                // No window is created here. The sessions, the group and the position are queued,
                // and the group is taken from the source window so that the new one shows the
                // same.
                pending_window_creations.push_back(PendingWindowCreation{session_ids(*w.find_tab(m.tab_id)),
                                                                         w.active_group_server_id,
                                                                         w.active_group_id, m.position});
                return full_sync_events(focused_window_id);
            },
            [&](um::OpenGroupInNewWindow& m) -> UiEvents {
                const WindowState* w = find_window(m.window);
                auto group = std::find_if(tab_groups.begin(), tab_groups.end(), [&](const TabGroup& g) {
                    return g.id == m.group_id && g.server_id == m.server_id;
                });
                if (!w || group == tab_groups.end()) return {};
                std::vector<SessionId> ids;
                for (const auto& tab : w->tabs) {
                    // Group -1 collects the tabs without a group, which carry group id 0. Other
                    // groups are decided by their own list of tab ids, so a tab that has no id yet
                    // is never a member of them.
                    const bool member =
                        m.group_id == -1
                            ? tab.tab_group_id == 0
                            : tab.tab_id && std::find(group->tab_ids.begin(), group->tab_ids.end(),
                                                      *tab.tab_id) != group->tab_ids.end();
                    if (!member) continue;
                    for (const auto& s : tab.sessions) {
                        // A session found in more than one tab is taken once, at its first place.
                        if (std::find(ids.begin(), ids.end(), s.id) == ids.end()) ids.push_back(s.id);
                    }
                }
                pending_window_creations.push_back(
                    PendingWindowCreation{std::move(ids), m.server_id, m.group_id, {}});
                return tab_strip_events(kAllWindows);
            },
            [&](um::MoveTabToWindow& m) -> UiEvents {
                if (!can_move_tab_to_window(m.from, m.to, m.tab_id)) return {};
                // A copy, because the rebuild further down replaces the tabs while this one's
                // sessions and id are still needed.
                const TabInfo tab = *window_state(m.from).find_tab(m.tab_id);
                // Has to be asked before the sessions are reassigned, while the source window
                // still holds the tab.
                const bool emptied = source_active_group_would_be_empty_after_removing(m.from, m.tab_id);
                for (const auto& s : tab.sessions)
                    session_windows[s.id] = m.to;
                const WindowState& target = window_state(m.to);
                // A target window on group -1 leaves the tab's group alone, and so does a missing
                // client; then only the window of the sessions changes.
                if (target.active_group_id != -1 && client && tab.tab_id) {
                    const auto group_server = target.active_group_server_id;
                    const auto group = target.active_group_id;
                    (void)client->send_message(protocol::MoveTabToGroup{group_server, *tab.tab_id,
                                                                        static_cast<std::uint32_t>(group)});
                    // The local lists are changed at once instead of waiting for the server. The
                    // tab is removed from all groups of that server before it is added: with group
                    // 2 holding A and B and group 5 holding C, moving A to 5 gives B in 2 and C, A
                    // in 5. Removing first also prevents a double entry when A was in 5 already.
                    for (auto& g : tab_groups) {
                        if (g.server_id != group_server) continue;
                        std::erase(g.tab_ids, *tab.tab_id);
                        if (g.id == group) g.tab_ids.push_back(*tab.tab_id);
                    }
                    for (auto& [_, w] : windows) {
                        if (TabInfo* t2 = w->find_tab(*tab.tab_id))
                            t2->tab_group_id = static_cast<std::uint32_t>(group);
                    }
                }
                // The rebuild uses the session assignments made above, so it follows them, and the
                // source window can be dropped only after that. The sync is built for both
                // windows, source first.
                focus_window(m.to);
                rebuild_tabs_from_cache();
                drop_emptied_window(m.from, emptied);
                UiEvents events = full_sync_events(m.from);
                append_events(events, full_sync_events(m.to));
                return events;
            },
            [&](um::MergeTabIntoActiveTab& m) -> UiEvents {
                if (!can_merge_tab_into_active_tab(m.from, m.to, m.tab_id, m.target_session)) return {};
                if (!client) {
                    connection_error();
                    return {};
                }
                // Copied because the rebuild below replaces the tabs, while `active` stays a
                // reference and isn't used after it.
                const TabInfo dragged = *window_state(m.from).find_tab(m.tab_id);
                const bool emptied = source_active_group_would_be_empty_after_removing(m.from, m.tab_id);
                const auto moved = session_ids(dragged);
                // A tab without a layout of its own gets one made from its sessions, so that there
                // is always something to insert if it has any that can be laid out.
                auto inserted = dragged.layout ? dragged.layout : layout_for_sessions(moved);
                TabInfo& active = *window_state(m.to).active_tab_info();
                // The insertion works on a copy. If the target session isn't found in it, the
                // handler returns with the active tab unchanged, no session reassigned and nothing
                // sent.
                core::TerminalLayout layout = *active.layout;
                if (!inserted || !replace_layout_leaf_with_layout(layout, m.target_session,
                                                                  std::move(*inserted), m.placement))
                    return {};
                // The sessions are moved one by one first and the full layout is sent last, so
                // that when the server reads the layout, the moves of the sessions it names have
                // already been requested.
                for (const auto& id : moved) {
                    session_windows[id] = m.to;
                    (void)client->send_message(
                        protocol::MoveSessionToTab{active.server_id, id, *active.tab_id});
                }
                (void)client->send_message(protocol::UpdateTerminalLayout{*active.tab_id, layout});
                active.layout = layout;
                // The cached tab list shows the merged layout until the server's next list.
                for (auto& server_tab : tab_infos) {
                    if (server_tab.tab_id == *active.tab_id) server_tab.layout = layout;
                }
                focus_window(m.to);
                rebuild_tabs_from_cache();
                drop_emptied_window(m.from, emptied);
                UiEvents events = full_sync_events(m.from);
                append_events(events, full_sync_events(m.to));
                return events;
            },
            [&](um::FocusWindow& m) -> UiEvents {
                focus_window(m.window);
                return {};
            },
            [&](um::CloseWindow& m) -> UiEvents {
                // Another window inherits the sessions of the one being closed: the focused window
                // if it is a different one, otherwise the first other window found. With windows
                // 1, 2, 3, main window 1 and focus on 3, closing 1 makes 3 the heir and the main
                // window; closing 3 makes 1 the heir.
                WindowId heir = main_window_id;
                if (focused_window_id != m.window && windows.contains(focused_window_id)) {
                    heir = focused_window_id;
                } else {
                    for (const auto& [id, _] : windows) {
                        if (id != m.window) {
                            heir = id;
                            break;
                        }
                    }
                }
                // Every session of the closed window is handed over before the rebuild, which
                // otherwise would still find them assigned to a window that is gone.
                for (auto& [_, window] : session_windows) {
                    if (window == m.window) window = heir;
                }
                // Computed before the next line overwrites `main_window_id`, after which the two
                // could no longer be compared.
                const bool main_changed = m.window == main_window_id && heir != main_window_id;
                if (m.window == main_window_id) main_window_id = heir;
                // When the main window is the only one, it is its own heir and its model is kept.
                if (heir != m.window) windows.erase(m.window);
                focus_window(heir);
                rebuild_tabs_from_cache();
                UiEvents events = full_sync_events(heir);
                // A new main window is announced to all windows, not just to the heir whose sync
                // was built above.
                if (main_changed)
                    events.push_back(window_event(kAllWindows, model_event::TabGroupsChanged{}));
                return events;
            },
            [&](um::SwitchServer& m) -> UiEvents {
                begin_server_switch(m.index);
                persist_client_config();
                return connect_to_server();
            },
            [&](um::ResizeSession& m) -> UiEvents {
                resize_session(m.session_id, m.rows, m.cols);
                return terminal_buffer_events(
                    window_id_showing_runtime(m.session_id).value_or(focused_window_id));
            },
            [&](um::TerminalStreamStarted& m) -> UiEvents {
                return handle_terminal_stream_started(m.session_id);
            },
            [&](um::TerminalStreamFailed& m) -> UiEvents {
                return handle_terminal_stream_failed(m.session_id);
            },
            [&](um::TerminalStreamRetry& m) -> UiEvents {
                return handle_terminal_stream_retry(m.session_id);
            },
            [&](um::SelectGroup& m) -> UiEvents {
                const auto result =
                    select_group_in_window(m.window, m.server_id, m.group_id, false, std::nullopt);
                // An unknown group or window yields no events. Otherwise the tab strip is
                // refreshed, and the change of session is added only if another tab became active.
                if (result == 2) return {};
                UiEvents events = tab_strip_events(m.window);
                if (result == 1)
                    events.push_back(window_event(m.window, model_event::ActiveSessionChanged{}));
                return events;
            },
            [&](um::SelectGroupAndTab& m) -> UiEvents {
                // Differs from SelectGroup in naming a tab: it is chosen if the group shows it,
                // and otherwise the same fallbacks apply.
                const auto result = select_group_in_window(m.window, m.server_id, m.group_id, true, m.tab_id);
                if (result == 2) return {};
                UiEvents events = tab_strip_events(m.window);
                if (result == 1)
                    events.push_back(window_event(m.window, model_event::ActiveSessionChanged{}));
                return events;
            },
            [&](um::MoveTabToGroup& m) -> UiEvents {
                WindowState* w = find_window(m.window);
                TabInfo* tab = w ? w->find_tab(m.tab_id) : nullptr;
                // Group id 0 stands for a tab without a group and can't be a target, even if the
                // list had such an entry.
                const bool group_exists =
                    m.group_id != 0 &&
                    std::any_of(tab_groups.begin(), tab_groups.end(), [&](const TabGroup& g) {
                        return g.id == m.group_id && g.server_id == m.server_id;
                    });
                // The tab must belong to the same server as the group, so a tab can't be moved
                // into another server's group.
                if (!tab || tab->server_id != m.server_id || !group_exists) return {};
                if (client && tab->tab_id) {
                    (void)client->send_message(protocol::MoveTabToGroup{
                        m.server_id, *tab->tab_id, static_cast<std::uint32_t>(m.group_id)});
                }
                // The tab's own group id is updated right away, with or without a client, so the
                // strip built next doesn't wait for the server.
                tab->tab_group_id = static_cast<std::uint32_t>(m.group_id);
                return tab_strip_events(m.window);
            },
            [&](um::CreateGroupWithTab& m) -> UiEvents {
                WindowState* w = find_window(m.window);
                TabInfo* tab = w ? w->find_tab(m.tab_id) : nullptr;
                const std::optional<std::string> server_id = tab ? tab->server_id : std::nullopt;
                if (!client) {
                    const auto id = create_group(std::move(m.name));
                    // Relies on `create_group` having appended the new group at the end of the
                    // list. The tab id is recorded even if the window no longer has that tab.
                    tab_groups.back().tab_ids.push_back(m.tab_id);
                    if (tab) tab->tab_group_id = static_cast<std::uint32_t>(id);
                    if (w) {
                        w->active_group_id = id;
                        // A group made without a client belongs to no server, so the window's
                        // group server is cleared along with the new selection.
                        w->active_group_server_id.reset();
                        w->active_tab_id = m.tab_id;
                    }
                } else {
                    // With a client the group gets its id from the server, so it can't be selected
                    // yet. The window and tab to focus are stored before the request goes out.
                    pending_group_focus = PendingGroupFocus{m.window, server_id, m.tab_id};
                    (void)client->send_message(
                        protocol::CreateTabGroup{server_id, std::move(m.name), m.tab_id});
                }
                return tab_strip_events(m.window);
            },
            [&](um::RefreshAllWindows&) -> UiEvents {
                return {AddressedEvent{model_event::AttentionChanged{}}};
            },
            [&](um::DeliverWindowValue& m) -> UiEvents {
                return {window_event(m.window, model_event::WindowValue{m.value})};
            },
            [&](um::SearchPathNames& m) -> UiEvents { return handle_search_path_names(m); },
            [&](um::FindFiles& m) -> UiEvents { return handle_find_files(m); },
            [&](um::RequestFindFiles& m) -> UiEvents {
                request_find_files_debounced(
                    m.window, m.session_id, std::move(m.root_path), std::move(m.query), std::move(m.include),
                    std::move(m.exclude), SearchConditions{{}, m.case_sensitive, m.whole_word, m.use_regex});
                return {};
            },
            [&](um::ClearFindFiles& m) -> UiEvents {
                // The counter is raised before the results are cleared, so a search begun under
                // the old number can be told apart from a newer one.
                ++*find_files_generation;
                clear_find_files(m.session_id);
                return {window_event(m.window, model_event::FindResultsChanged{})};
            },
            [&](um::ScreenStreamFrame& m) -> UiEvents {
                return screen_stream_frame_events(focused_window_id, std::move(m.source));
            },
            [&](um::ScreenStreamCursor& m) -> UiEvents {
                return screen_stream_frame_events(focused_window_id, std::move(m.source));
            },
            [&](um::ScreenStreamClosed& m) -> UiEvents { return handle_screen_stream_closed(m.source); },
            [&](um::ScreenStreamRetry& m) -> UiEvents { return handle_screen_stream_retry(m.source); },
            [&](um::ScreenStreamSubscribeFailed& m) -> UiEvents {
                return handle_screen_subscribe_failed(m.source, m.status);
            },
            [&](um::ScreenStreamIntent& m) -> UiEvents {
                using Op = um::ScreenStreamIntent::Op;
                // The last branch takes every operation that is neither listing nor starting, so a
                // new one added to `Op` would stop the stream unless it gets a branch of its own.
                if (m.op == Op::ListSources)
                    list_screen_sources(m.server_id);
                else if (m.op == Op::Start)
                    start_screen_stream(m.source, m.server_id);
                else
                    stop_screen_stream(m.source, m.server_id);
                return {};
            },
            [&](um::TransferProgress& m) -> UiEvents { return handle_transfer_progress(*this, m); },
            [&](um::TransferStreamResult& m) -> UiEvents {
                return handle_transfer_stream_result(*this, m.task_id, m.files, m.bytes, std::move(m.error));
            },
            [&](um::StartDownload& m) -> UiEvents {
                return start_download(*this, m.window, std::move(m.folder), m.session,
                                      std::move(m.remote_paths), false, std::nullopt, std::move(m.done));
            },
            [&](um::ShowStatus& m) -> UiEvents { return {status_message_event(std::move(m.message))}; },
            [&](um::SendRequest& m) -> UiEvents {
                return send_request(*this, m.window, std::move(m.message), m.what);
            },
            [&](um::RebaseIntent& m) -> UiEvents { return apply_intent(*this, m); },
            [&](um::ReplaceServers& m) -> UiEvents {
                replace_servers(std::move(m.servers));
                return {};
            },
            [&](um::OpenServerSettings&) -> UiEvents { return request_server_settings_page(); },
            [&](um::TypeIntoSession& m) -> UiEvents { return apply_intent(*this, m); },
            [&](um::PasteIntoSession& m) -> UiEvents { return apply_intent(*this, m); },
            [&](um::PasteImageIntoSession& m) -> UiEvents { return apply_intent(*this, m); },
            [&](um::UploadDroppedFiles& m) -> UiEvents { return apply_intent(*this, m); },
            [&](um::RunTerminalMenuAction& m) -> UiEvents { return apply_intent(*this, m); },
            [&](um::ToggleMouseInput& m) -> UiEvents { return apply_intent(*this, m); },
            [&](um::CloseSession& m) -> UiEvents { return apply_intent(*this, m); },
            [&](um::NewDefaultSessionInWindow& m) -> UiEvents { return apply_intent(*this, m); },
            [&](um::CopySelection& m) -> UiEvents { return apply_intent(*this, m); },
            [&](um::SelectCells& m) -> UiEvents { return apply_intent(*this, m); },
            [&](um::ScrollSession& m) -> UiEvents { return apply_intent(*this, m); },
            [&](um::ScrollSessionToLine& m) -> UiEvents { return apply_intent(*this, m); },
            [&](um::PaneResized& m) -> UiEvents { return apply_intent(*this, m); },
            [&](um::PaneLayoutChanged& m) -> UiEvents { return apply_intent(*this, m); },
            [&](um::FocusSession& m) -> UiEvents { return apply_intent(*this, m); },
            [&](um::ConfirmAgent& m) -> UiEvents { return apply_intent(*this, m); },
            [&](um::DismissAttention& m) -> UiEvents { return apply_intent(*this, m); },
            [&](um::SetContentSplit& m) -> UiEvents { return apply_intent(*this, m); },
            [&](um::SetContentSplitRatio& m) -> UiEvents { return apply_intent(*this, m); },
            [&](um::SwapContentSplitSides& m) -> UiEvents { return apply_intent(*this, m); },
            [&](um::SetLeftPanelVisible& m) -> UiEvents { return apply_intent(*this, m); },
            [&](um::SetChatPanelVisible& m) -> UiEvents { return apply_intent(*this, m); },
            [&](um::OpenFileInEditor& m) -> UiEvents { return apply_intent(*this, m); },
            [&](um::CloseFileEditor& m) -> UiEvents { return apply_intent(*this, m); },
            [&](um::HideFileEditor& m) -> UiEvents { return apply_intent(*this, m); },
            [&](um::ClearSearchGoto& m) -> UiEvents { return apply_intent(*this, m); },
            [&](um::ClearDiffEncoding& m) -> UiEvents { return apply_intent(*this, m); },
            [&](um::AnalyseDiff& m) -> UiEvents { return apply_intent(*this, m); },
            [&](um::StartRebase& m) -> UiEvents { return apply_intent(*this, m); },
            [&](um::CloseRebaseView& m) -> UiEvents { return apply_intent(*this, m); },
            [&](um::RetryConnection& m) -> UiEvents { return apply_intent(*this, m); },
            [&](um::NavigateExplorer& m) -> UiEvents { return apply_intent(*this, m); },
            [&](um::SaveSessionViewState& m) -> UiEvents { return apply_intent(*this, m); },
            [&](um::ChatOpenConversation& m) -> UiEvents { return apply_intent(*this, m); },
            [&](um::VoiceIntent& m) -> UiEvents { return apply_intent(*this, m); },
            [&](um::DeviceIntent& m) -> UiEvents { return apply_intent(*this, m); },
            [&](um::KeepEditorInTab& m) -> UiEvents { return apply_intent(*this, m); },
            [&](um::RefetchEditorFile& m) -> UiEvents { return apply_intent(*this, m); },
            [&](um::SaveEditorFile& m) -> UiEvents { return apply_intent(*this, m); },
            [&](um::SetViewDirty& m) -> UiEvents { return apply_intent(*this, m); },
            [&](um::AnswerDiskChange& m) -> UiEvents { return apply_intent(*this, m); },
            [&](um::DiffViewClosed& m) -> UiEvents { return apply_intent(*this, m); },
            [&](um::TranslateEditorText& m) -> UiEvents { return apply_intent(*this, m); },
            [&](um::StartStagedDownload& m) -> UiEvents { return apply_intent(*this, m); },
            [&](um::ExplorerIntent& m) -> UiEvents { return apply_intent(*this, m); },
            [&](um::SidebarIntent& m) -> UiEvents { return apply_intent(*this, m); },
            [&](um::GitPanelIntent& m) -> UiEvents { return apply_intent(*this, m); },
            [&](um::RenameTab& m) -> UiEvents {
                const auto* w = find_window(m.window);
                const auto* info = w ? w->find_tab(m.tab_id) : nullptr;
                // The name is sent for the tab's active session, so a tab without one can't be
                // renamed. The same silent return covers a missing window, tab or client.
                if (!info || !info->active_session_id || !client) return {};
                // The tab's title isn't changed here, and a failed send is only logged, without a
                // status in the window.
                if (auto sent =
                        send_to_server(protocol::RenameSession{*info->active_session_id, std::move(m.name)});
                    !sent)
                    spdlog::warn("[tab] rename not sent: {}", sent.error());
                return {};
            },
            [&](um::NewSessionInFolder& m) -> UiEvents {
                request_new_session_with_cwd_and_env(m.window, std::move(m.folder), {}, std::nullopt);
                return {};
            },
            [&](um::NewSessionFromProfile& m) -> UiEvents {
                // Starts at a fixed 24 rows by 80 columns, where NewSessionInWindow measures the
                // window; the size can still be changed by a later ResizeSession.
                create_remote_session(24, 80, std::move(m.profile_id), std::nullopt, std::move(m.server_id));
                return {};
            },
        },
        message);
}

}  // namespace quarn::app::app_state

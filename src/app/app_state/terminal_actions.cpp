/*
 * Applies the terminal pane's intents to AppState and runs the model's part of its context menu.
 * An intent changes local state, sends a message to the server or spawns a coroutine, and returns
 * the events its window needs, often none. Menu entries arrive as text ids, some with an index or
 * value after a colon, and run_terminal_menu_action picks them apart. Slow work such as reading a
 * clipboard image gets copies of what it needs, so it does not hold on to AppState. Messages sent
 * through the local send helper vanish quietly without a client, while closing a session or
 * changing the layout reports the missing connection.
 */
#include "app/app_state/terminal_actions.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <filesystem>

#include "app/app_state/helpers.hpp"
#include "app/app_state/paste.hpp"
#include "app/app_state/transfer.hpp"
#include "app/i18n/i18n.hpp"
#include "app/platform/desktop.hpp"
#include "common/async/spawn_blocking.hpp"
#include "common/shell_quote.hpp"
#include "core/protocol/debug_messages.hpp"
#include "core/protocol/session_messages.hpp"
#include "core/protocol/stream_messages.hpp"

namespace quarn::app::app_state {

namespace proto = core::protocol;
namespace um = ui_message;
using i18n::t;

namespace {

// The number after `prefix` in `action`; none when it is not a plain decimal number.
std::optional<std::size_t> index_after(std::string_view action, std::string_view prefix) {
    if (!action.starts_with(prefix)) return std::nullopt;
    // For "quick_command:12" and the prefix "quick_command:" this leaves "12", which parses to 12.
    const auto digits = action.substr(prefix.size());
    std::size_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // Requiring the parse to end at the last character rejects "1x"; "-1", "+1", an empty rest and
    // a number too large for size_t fail as well.
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
    return n;
}

// Without a client the message is dropped with no report, so use this only where the user need not
// learn of it.
void send(const AppState& state, proto::Message message) {
    if (!state.client) return;
    (void)state.client->send_message(std::move(message));
}

// The pane of the session repaints from the model as it is now.
UiEvents pane_changed(const AppState& state, const SessionId& id) {
    // A session that belongs to no window reports its change to the focused window.
    const auto window = state.window_id_for_session(id).value_or(state.focused_window_id);
    return {window_event(window, model_event::TerminalScreenChanged{id})};
}

// A session without a terminal counts as not bracketed.
bool bracketed_paste(const AppState& state, const SessionId& id) {
    auto terminal = state.session_terminal(id);
    return terminal && terminal->read_blocking()->bracketed_paste();
}

// The parameters are taken by value because the coroutine can outlive the call that spawned it;
// references would dangle.
boost::asio::awaitable<void> paste_read_clipboard_image(std::function<std::optional<RgbaImage>()> reader,
                                                        std::shared_ptr<ClientConnection> client,
                                                        ui::Sender<AppMessage> sender, WindowId window,
                                                        SessionId id, bool bracketed) {
    // The read goes through spawn_blocking so that a slow clipboard does not hold up the thread
    // running this coroutine.
    auto reading = common::async::spawn_blocking([reader = std::move(reader)] { return reader(); });
    auto image = co_await std::move(reading);
    // When the reader yields no image, an empty one is still passed on, so paste_clipboard_image
    // decides what happens then.
    co_await paste_clipboard_image(image ? std::move(*image) : RgbaImage{}, std::move(client),
                                   std::move(sender), window, id, bracketed);
}

}  // namespace

// Returns a reference so that start-up can assign the reader. It starts as an empty std::function,
// which callers must test first, since calling an empty one throws.
std::function<std::optional<RgbaImage>()>& clipboard_image_reader() {
    static std::function<std::optional<RgbaImage>()> reader;
    return reader;
}

UiEvents apply_intent(AppState& state, um::TypeIntoSession& m) {
    // Returns before the selection is touched: an intent with no bytes leaves it in place.
    if (m.bytes.empty()) return {};
    if (m.clear_selection) state.clear_selection(m.session);
    state.send_input_to_session(m.session, {m.bytes.begin(), m.bytes.end()});
    return {};
}

UiEvents apply_intent(AppState& state, um::PasteIntoSession& m) {
    paste_clipboard(state, m.session, m.text);
    return {};
}

UiEvents apply_intent(AppState& state, um::PasteImageIntoSession& m) {
    if (!state.runtime || !clipboard_image_reader()) return {};
    const auto window = state.window_id_for_session(m.session).value_or(state.focused_window_id);
    // The client, window and paste mode are read now, on the caller's side. The paste goes to this
    // session with these values even if the focus changes while the clipboard is being read.
    state.runtime->spawn(paste_read_clipboard_image(clipboard_image_reader(), state.client,
                                                    state.ui_sender.clone(), window, m.session,
                                                    bracketed_paste(state, m.session)));
    return {};
}

// Works like the image paste: paths are copied and the paste mode is read before the coroutine
// starts, and an empty drop spawns nothing.
UiEvents apply_intent(AppState& state, um::UploadDroppedFiles& m) {
    if (!state.runtime || m.paths.empty()) return {};
    std::vector<std::filesystem::path> paths(m.paths.begin(), m.paths.end());
    state.runtime->spawn(upload_dropped_temp_files(state.client, state.ui_sender.clone(), m.window, m.session,
                                                   std::move(paths), bracketed_paste(state, m.session)));
    return {};
}

UiEvents apply_intent(AppState& state, um::RunTerminalMenuAction& m) {
    // The result is ignored, so the pane repaints even for an entry the model doesn't know.
    run_terminal_menu_action(state, m.window.is_none() ? state.focused_window_id : m.window, m.session,
                             m.action);
    return pane_changed(state, m.session);
}

UiEvents apply_intent(AppState& state, um::ToggleMouseInput& m) {
    if (auto it = state.session_runtimes.find(m.session); it != state.session_runtimes.end())
        it->second.mouse_input_enabled = !it->second.mouse_input_enabled;
    return {};
}

UiEvents apply_intent(AppState& state, um::CloseSession& m) {
    confirm_close_session(state, m.session);
    return {};
}

UiEvents apply_intent(AppState& state, um::NewDefaultSessionInWindow& m) {
    // The new session doesn't exist yet, so its size comes from the window it will open in.
    const auto size = state.desired_terminal_size_for_window(m.window);
    state.create_remote_session_for_window(m.window, size.rows, size.cols,
                                           state.default_terminal_profile_id());
    return {};
}

UiEvents apply_intent(AppState& state, um::CopySelection& m) {
    // The selection is cleared only after a successful copy; if nothing was copied it stays, and
    // no repaint is asked for.
    if (state.copy_selection(m.session) && m.clear_when_copied) {
        state.clear_selection(m.session);
        return pane_changed(state, m.session);
    }
    return {};
}

UiEvents apply_intent(AppState& state, um::SelectCells& m) {
    state.set_selection_absolute(m.session, m.start_line, m.start_col, m.end_line, m.end_col);
    return pane_changed(state, m.session);
}

UiEvents apply_intent(AppState& state, um::ScrollSession& m) {
    auto it = state.session_runtimes.find(m.session);
    if (it == state.session_runtimes.end() || m.lines == 0) return {};
    auto& rt = it->second;
    // A jump to an absolute line that is still pending gives way to this relative scroll. A scroll
    // of zero lines has returned above and leaves it pending.
    rt.pending_top_line.reset();
    const std::uint64_t max = rt.max_scroll_offset();
    // scroll_offset counts up towards older lines, so negative lines move to the newest output.
    // The value is widened before it is negated, so the lowest 32-bit number gives a step of
    // 2147483648 instead of overflowing. With max 100, an offset of 95 and +10 lines stops at 100;
    // an offset of 5 and -8 lines stops at 0, where a plain unsigned subtraction would wrap round.
    const auto step = static_cast<std::uint64_t>(m.lines < 0 ? -static_cast<std::int64_t>(m.lines) : m.lines);
    if (m.lines < 0)
        rt.scroll_offset = rt.scroll_offset > step ? rt.scroll_offset - step : 0;
    else
        rt.scroll_offset = std::min(max, rt.scroll_offset + step);
    // At the oldest loaded line, more history comes from the server.
    if (rt.scroll_offset == max && rt.hidden_history_line_estimate() > 0)
        state.scroll_to_absolute_top_line(m.session, rt.history_floor);
    return pane_changed(state, m.session);
}

UiEvents apply_intent(AppState& state, um::ScrollSessionToLine& m) {
    if (!state.session_runtimes.contains(m.session)) return {};
    state.scroll_to_absolute_top_line(m.session, m.line);
    return pane_changed(state, m.session);
}

UiEvents apply_intent(AppState& state, um::PaneResized& m) {
    state.request_terminal_resize_for_runtime(m.session, m.rows, m.cols);
    return {};
}

UiEvents apply_intent(AppState& state, um::PaneLayoutChanged& m) {
    // The layout is only sent to the server; nothing in the local state changes here. Without a
    // client the user gets an error in the status line instead.
    if (!state.client) {
        state.show_focused_status_message(
            StatusLevel::Error, i18n::t_fmt1("status.connection_error", state.current_server_address()));
        return {};
    }
    (void)state.client->send_message(
        proto::Message{proto::UpdateTerminalLayout{m.tab_id, std::move(m.layout)}});
    return {};
}

UiEvents apply_intent(AppState& state, um::FocusSession& m) {
    // A request for a session not visible in that window is ignored, so focused_session can't be
    // set here to a hidden pane.
    if (!state.visible_terminal_sessions_for_window(m.window).contains(m.session)) return {};
    if (auto* window = state.find_window(m.window)) window->focused_session = m.session;
    return {};
}

UiEvents apply_intent(AppState& state, um::ConfirmAgent& m) {
    // A failed send is only logged: no status message appears and no local state changes.
    if (auto sent = state.send_to_server(proto::ConfirmSession{m.session}); !sent)
        spdlog::warn("[notification] confirm not sent: {}", sent.error());
    return {};
}

UiEvents apply_intent(AppState& state, um::DismissAttention& m) {
    if (auto sent = state.send_to_server(proto::TerminalAttentionResolved{m.session}); !sent)
        spdlog::warn("[notification] dismissal not sent: {}", sent.error());
    return {};
}

// ---- the context menu --------------------------------------------------------------------------------

const std::vector<core::KnownAppInfo>* known_apps_of(const AppState& state, const core::SessionInfo* info) {
    // The pointer leads into state.known_apps, so it must not be kept once that map's entry may
    // change. A null info uses the key for an absent server id.
    auto it = state.known_apps.find(state.server_list_key(info ? info->server_id : std::nullopt));
    return it == state.known_apps.end() ? nullptr : &it->second;
}

std::optional<std::string> project_config_folder(const core::SessionInfo& info) {
    if (!info.current_working_path || info.current_working_path->empty()) return std::nullopt;
    std::string path = *info.current_working_path;
    // Any one sign is enough: the reported system, a backslash anywhere, or a leading drive such
    // as "C:". So "C:\work" gives "C:\work\.quarn" even when the system wasn't reported, and
    // "/home/a" gives "/home/a/.quarn".
    const bool windows = info.terminal_os == core::SessionTerminalOs::Windows ||
                         path.find('\\') != std::string::npos ||
                         (path.size() >= 2 && is_windows_drive_designator(path.substr(0, 2)));
    if (!windows && path == "/") return "/.quarn";
    const char sep = windows ? '\\' : '/';
    // A path that already ends in the separator doesn't get a second one.
    if (path.back() != sep) path += sep;
    return path + ".quarn";
}

// True means that the entry was recognised, not that it had an effect: a missing terminal or an
// index past the end of a list also returns true.
bool run_terminal_menu_action(AppState& state, WindowId window, const SessionId& id,
                              std::string_view action) {
    // May be null for an unknown session, so each branch that uses it checks first.
    core::SessionInfo* info = state.session_info(id);
    if (action == "copy_all_text") {
        auto terminal = state.session_terminal(id);
        if (!terminal) return true;
        const std::string text = terminal_all_text(*terminal->read_blocking());
        state.copy_to_clipboard(text, std::string(t("status.copied")), StatusLevel::Info);
    } else if (action == "copy_terminal_id") {
        state.copy_to_clipboard("Terminal ID (" + id.to_string() + ")",
                                std::string(t("terminal_menu.terminal_id_copied")), StatusLevel::Info);
    } else if (action == "uart_clear") {
        clear_serial_terminal(state, id);
    } else if (action == "generate_commands") {
        // Without a working path there is no folder, and nothing is requested.
        if (auto folder = info ? project_config_folder(*info) : std::nullopt)
            state.request_generate_quarn_config(id, *folder, "commands");
    } else if (action == "open_in_file_explorer") {
        const std::string path = state.session_viewing_or_working_path(id);
        // The empty check comes first, so the file manager is not opened for a session without a
        // path.
        if (!path.empty() && !utils::reveal_in_file_explorer(path, true))
            spdlog::warn("[terminal] the file manager could not show the session's folder");
    } else if (action == "detach_terminal") {
        send(state, proto::DetachSession{id});
    } else if (action == "toggle_notifications") {
        // The new value is kept locally at once and sent as a plain on or off, not as a "toggle",
        // so a repeated message can't flip it back. Without session info, off is sent here, while
        // toggle_auto_confirm sends on.
        const bool enabled = info ? !info->notification_enabled : false;
        if (info) info->notification_enabled = enabled;
        send(state, proto::SetNotificationEnabled{id, enabled});
        (void)state.ui_sender.send(AppMessage::Ui{UiMessage{ui_message::RefreshAllWindows{}}});
    } else if (action == "toggle_auto_confirm") {
        const bool enabled = info ? !info->auto_confirm_enabled : true;
        if (info) info->auto_confirm_enabled = enabled;
        send(state, proto::SetAutoConfirmEnabled{id, enabled});
    } else if (action.starts_with("split_")) {
        // The order is part of the message: the position in this array becomes the placement
        // number, so "split_left" is 0 and "split_top" is 2. Reordering it would split on the
        // wrong side.
        static constexpr std::string_view kSides[] = {"split_left", "split_right", "split_top",
                                                      "split_bottom"};
        const auto side = std::ranges::find(kSides, action);
        // An unknown side counts as an unknown entry, not as a recognised one without effect.
        if (side == std::end(kSides)) return false;
        const auto placement = static_cast<std::uint8_t>(side - std::begin(kSides));
        (void)state.ui_sender.send(
            AppMessage::Ui{UiMessage{ui_message::SplitTerminal{std::nullopt, id, placement}}});
    } else if (action.starts_with("env_apply:")) {
        // 10 is the length of "env_apply:", and of "env_clear:" below; the rest is passed on as it
        // stands. A renamed prefix needs a new number.
        state.apply_environment_to_session(id, std::string(action.substr(10)), true);
    } else if (action.starts_with("env_clear:")) {
        state.apply_environment_to_session(id, std::string(action.substr(10)), false);
    } else if (action.starts_with("quick_command:")) {
        // The list is fetched again when the entry runs and may be shorter than when the menu was
        // built, hence the bounds check. The server gets the command's name, not its index.
        const auto commands = state.session_quick_commands(id);
        if (auto n = index_after(action, "quick_command:"); n && *n < commands.size())
            send(state, proto::RunQuickCommand{id, commands[*n].name});
    } else if (action.starts_with("mcp_app:") || action.starts_with("known_app:")) {
        const bool mcp = action.starts_with("mcp_app:");
        const auto* apps = known_apps_of(state, info);
        const auto n = index_after(action, mcp ? "mcp_app:" : "known_app:");
        // No list, a malformed number and an index past the end all do nothing, yet the entry
        // counts as handled.
        if (!apps || !n || *n >= apps->size()) return true;
        const std::string& executable = (*apps)[*n].executable;
        // The server takes the executable as plain data, while a known application is typed into
        // the session's shell and so has to be quoted first. If quoting fails, nothing is typed.
        if (mcp) {
            send(state, proto::SetupMcpApp{id, executable});
        } else if (auto quoted = common::shell_quoted_path(executable)) {
            // The carriage return acts as the Enter key and runs the typed command.
            const std::string typed = *quoted + "\r";
            state.send_input_to_session(id, {typed.begin(), typed.end()});
        } else {
            spdlog::warn("[terminal] application not typed: {}", quoted.error());
        }
    } else if (action.starts_with("uart_encoding:")) {
        // 14 is the length of "uart_encoding:", so the rest is the encoding's name.
        send(state, proto::SetSessionEncoding{id, std::string(action.substr(14))});
    } else {
        return false;
    }
    (void)window;
    return true;
}

std::string terminal_all_text(const emulator::Terminal& terminal) {
    const std::size_t lines = terminal.line_count();
    // Without this return, lines - 1 would wrap round to the largest size_t for an empty terminal.
    if (lines == 0) return {};
    // SIZE_MAX as the end column takes in the last line to its end, whatever its width.
    return app_state::terminal_range_text(terminal, 0, 0, lines - 1, SIZE_MAX);
}

void clear_serial_terminal(AppState& state, const SessionId& id) {
    if (auto it = state.session_runtimes.find(id);
        it != state.session_runtimes.end() && it->second.terminal) {
        // The screen is restarted before the parse worker is spawned, so the worker starts on the
        // fresh screen. A session without a local terminal skips both, but the server is still
        // asked to clear.
        it->second.restart_screen();
        state.spawn_parse_worker(id);
    }
    send(state, proto::ClearSessionScreen{id});
}

// Asks the user nothing and removes nothing locally; with a client, the request goes straight to
// the server.
void confirm_close_session(AppState& state, const SessionId& id) {
    if (!state.client) {
        state.show_focused_status_message(
            StatusLevel::Error, i18n::t_fmt2("status.connection_error", state.current_server_address(), ""));
        return;
    }
    (void)state.client->send_message(proto::CloseSession{id});
}

}  // namespace quarn::app::app_state

// Terminals of the sessions that windows show: which sessions stream, the parse workers, rebuilds from raw
// history, sizes, input and selection.

#include <spdlog/spdlog.h>

#include "app/app_state/app_state.hpp"
#include "app/app_state/layout.hpp"
#include "common/async/spawn_blocking.hpp"
#include "common/async/timer.hpp"
#include "common/latency.hpp"
#include "core/protocol/messages.hpp"

namespace quarn::app::app_state {
namespace {

constexpr core::TerminalSize kDefaultSize{24, 80};

bool usable(core::TerminalSize size) {
    return size.rows != 0 && size.cols != 0;
}

core::TerminalSize terminal_size(const SessionRuntimeState& runtime) {
    auto t = runtime.terminal_read();
    return {t->rows(), t->cols()};
}

}  // namespace

std::set<SessionId> AppState::visible_terminal_sessions_for_window(WindowId window) const {
    std::set<SessionId> visible;
    const WindowState* w = find_window(window);
    if (!w) return visible;
    const TabInfo* tab = w->active_tab_info();
    if (tab && tab->layout) collect_terminal_sessions(*tab->layout, visible);
    return visible;
}

core::TerminalSize AppState::desired_terminal_size_for_window(WindowId window) const {
    auto id = active_session_id_for_window(window);
    if (!id) return kDefaultSize;
    if (auto it = session_runtimes.find(*id); it != session_runtimes.end()) {
        auto size = terminal_size(it->second);
        if (usable(size)) return size;
    }
    if (const auto* info = session_info(*id); info && usable(info->size)) return info->size;
    return kDefaultSize;
}

core::TerminalSize AppState::desired_terminal_size_for_session(const SessionId& id) const {
    if (auto it = session_runtimes.find(id); it != session_runtimes.end()) {
        auto size = terminal_size(it->second);
        if (usable(size)) return size;
    }
    if (const auto* info = session_info(id); info && usable(info->size)) return info->size;
    return desired_terminal_size_for_window(window_id_for_session(id).value_or(focused_window_id));
}

std::optional<WindowId> AppState::window_id_for_session(const SessionId& id) const {
    if (auto it = session_windows.find(id); it != session_windows.end()) return it->second;
    for (const auto& [window_id, w] : windows) {
        for (const auto& tab : w->tabs) {
            if ((tab.layout && layout_contains_terminal(*tab.layout, id)) || tab.contains_session(id))
                return window_id;
        }
    }
    return std::nullopt;
}

std::optional<WindowId> AppState::window_id_showing_runtime(const SessionId& id) const {
    for (const auto& [window_id, w] : windows) {
        const TabInfo* tab = w->active_tab_info();
        if (tab && tab->layout && layout_contains_terminal(*tab->layout, id)) return window_id;
    }
    return std::nullopt;
}

void AppState::sync_active_terminal_layout() {
    WindowState* w = find_window(focused_window_id);
    if (!w || !w->focused_session) return;
    if (!visible_terminal_sessions_for_window(focused_window_id).contains(*w->focused_session))
        w->focused_session.reset();
}

}  // namespace quarn::app::app_state

namespace quarn::app::app_state {

namespace um = ui_message;
namespace protocol = core::protocol;
using i18n::t;
using i18n::t_fmt1;
using i18n::t_fmt2;

namespace {

// Applies output on a runtime worker: everything queued is processed under one write lock, then the
// UI thread is told (the sender wakes its loop). Looks run in their place in the queue. `backlog`
// counts what was sent and is not applied yet.
boost::asio::awaitable<void> parse_worker(common::async::Receiver<ParseWork> work, SharedTerminal terminal,
                                          ui::Sender<AppMessage> sender, SessionId session,
                                          std::shared_ptr<std::atomic<std::size_t>> backlog) {
    std::vector<ParseWork> items;
    while (auto item = co_await work.receive()) {
        items.clear();
        items.push_back(std::move(*item));
        while (auto more = work.try_receive())
            items.push_back(std::move(*more));
        bool parsed = false;
        {
            auto guard = co_await terminal->write();
            for (auto& w : items) {
                if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&w)) {
                    guard->process(*bytes);
                    parsed = true;
                } else {
                    std::get<TerminalLook>(w)(*guard);
                }
            }
            if (parsed) guard->set_dirty(true);
        }
        backlog->fetch_sub(items.size(), std::memory_order_release);
        if (parsed && common::latency::enabled())
            common::latency::app_trace_hop(session.bytes(), common::latency::AppHop::Model);
        if (parsed) (void)sender.send(AppMessage::TerminalUpdated{session});
    }
}

// Opens the session's terminal connection; reports success, or the failure so that it is retried.
boost::asio::awaitable<void> stream_task(std::shared_ptr<ClientConnection> client,
                                         ui::Sender<AppMessage> sender, SessionId session,
                                         core::TerminalSize size) {
    auto starting = client->start_terminal_session(session, size.rows, size.cols);
    auto started = co_await std::move(starting);
    if (!started) {
        spdlog::error("Failed to start terminal session {}: {}", session.to_string(), started.error());
        (void)sender.send(AppMessage::Ui{um::TerminalStreamFailed{session}});
        co_return;
    }
    if (client->is_active()) (void)sender.send(AppMessage::Ui{um::TerminalStreamStarted{session}});
}

// Ends a session's connection (when `end_first`), waits, then asks for a new stream.
boost::asio::awaitable<void> retry_task(std::shared_ptr<ClientConnection> client,
                                        ui::Sender<AppMessage> sender, SessionId session,
                                        std::chrono::milliseconds delay, bool end_first) {
    if (end_first && client) co_await client->end_terminal_session(session);
    co_await common::async::sleep_for(delay);
    (void)sender.send(AppMessage::Ui{um::TerminalStreamRetry{session}});
}

boost::asio::awaitable<void> end_stream_task(std::shared_ptr<ClientConnection> client, SessionId session) {
    co_await client->end_terminal_session(session);
}

boost::asio::awaitable<void> resize_debounce(std::shared_ptr<std::atomic<std::uint64_t>> generation,
                                             std::uint64_t mine, std::chrono::milliseconds delay,
                                             ui::Sender<AppMessage> sender, um::ResizeSession request) {
    co_await common::async::sleep_for(delay);
    if (generation->load() == mine) (void)sender.send(AppMessage::Ui{request});
}

}  // namespace

void AppState::sync_terminal_streams_for_window(WindowId window,
                                                const std::set<SessionId>& previously_visible) {
    const auto current = visible_terminal_sessions_for_window(window);
    for (const auto& id : previously_visible) {
        if (current.contains(id) || !streamed_sessions.erase(id)) continue;
        fs_watch_configs.erase(id);
        if (!window_id_showing_runtime(id)) {
            if (auto it = session_runtimes.find(id); it != session_runtimes.end()) {
                it->second.prepare_for_stream_start();
                it->second.parse_worker.reset();  // ends the worker
            }
        }
        // Another window that still shows it starts a new stream at its next synchronisation.
        if (client && runtime) runtime->spawn(end_stream_task(client, id));
    }
    for (const auto& id : current) {
        if (!client) {
            show_focused_status_message(StatusLevel::Error,
                                        t_fmt2("status.connection_error", current_server_address(), ""));
            continue;
        }
        ensure_runtime(id, desired_terminal_size_for_session(id));
        if (!streamed_sessions.contains(id)) start_terminal_stream(id);
    }
}

SessionRuntimeState& AppState::ensure_runtime(const SessionId& id, core::TerminalSize size) {
    auto it = session_runtimes.find(id);
    if (it == session_runtimes.end()) {
        it = session_runtimes
                 .emplace(id, SessionRuntimeState::new_with_encoding(
                                  size.rows, size.cols, session_terminal_type(id), session_encoding(id)))
                 .first;
    }
    return it->second;
}

void AppState::start_terminal_stream(const SessionId& id) {
    if (!client) return;
    const auto size = desired_terminal_size_for_session(id);
    SessionRuntimeState& rt = ensure_runtime(id, size);
    rt.prepare_for_stream_start();
    spawn_parse_worker(id);
    streamed_sessions.insert(id);
    show_focused_status_message(StatusLevel::Info, t_fmt1("status.streaming", short_session_id(id)));
    if (runtime) runtime->spawn(stream_task(client, ui_sender.clone(), id, size));
}

void AppState::schedule_stream_retry(const SessionId& id, bool end_first) {
    if (!runtime) return;
    auto& attempts = stream_retry_attempts[id];
    auto delay = stream_retry_first;
    for (std::uint32_t i = 0; i < attempts && delay < stream_retry_max; ++i)
        delay *= 2;
    delay = std::min(delay, stream_retry_max);
    ++attempts;
    runtime->spawn(retry_task(end_first ? client : nullptr, ui_sender.clone(), id, delay, end_first));
}

void AppState::spawn_parse_worker(const SessionId& id) {
    auto it = session_runtimes.find(id);
    if (it == session_runtimes.end() || !runtime) return;
    auto [tx, rx] = common::async::make_unbounded_channel<ParseWork>();
    it->second.parse_worker = std::move(tx);  // the previous worker ends with its sender
    runtime->spawn(
        parse_worker(std::move(rx), it->second.terminal, ui_sender.clone(), id, it->second.parse_backlog));
}

void AppState::schedule_terminal_rebuild(const SessionId& id, bool pin_viewport) {
    auto it = session_runtimes.find(id);
    if (it == session_runtimes.end() || it->second.raw_history.empty() || !runtime) return;
    SessionRuntimeState& rt = it->second;
    const std::uint64_t generation = ++rt.rebuild_generation;
    rt.rebuild_generation_shared->store(generation);
    rt.rebuild_in_progress = true;
    rt.rebuild_started_at = std::chrono::steady_clock::now();
    rt.held_chunks = rt.held_bytes = 0;
    std::optional<std::uint64_t> top_line;
    if (pin_viewport)
        top_line = rt.pending_top_line ? rt.pending_top_line : rt.absolute_viewport_start_line();
    auto bytes = rt.raw_history.bytes();
    auto history = std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
    auto sender = std::make_shared<ui::Sender<AppMessage>>(ui_sender.clone());
    // The modes and keyboard flags are read once the old terminal has parsed all of the history, so
    // that they belong to its end; new output is held back until the rebuild reports.
    rt.after_parsed([pool = &runtime->blocking_pool(), history, sender,
                     current = rt.rebuild_generation_shared, generation, type = rt.terminal_type,
                     encoding = rt.encoding, top_line, id](const emulator::Terminal& old) {
        if (current->load() != generation) return;
        pool->execute([history, sender, current, generation, type, encoding, top_line, id, rows = old.rows(),
                       cols = old.cols(), modes = old.interactive_modes(), kitty_flags = old.kitty_flags(),
                       kitty_stack = old.kitty_stack()] {
            auto terminal =
                std::make_shared<emulator::Terminal>(new_client_terminal(rows, cols, type, encoding));
            restore_interactive_modes(*terminal, modes);
            constexpr std::size_t kPiece = 65536;
            for (std::size_t at = 0; at < history->size(); at += kPiece) {
                if (current->load() != generation) return;  // a newer rebuild took over
                terminal->process(std::span(*history).subspan(at, std::min(kPiece, history->size() - at)));
            }
            if (current->load() != generation) return;
            // Keys go on being encoded for the protocol the program asked for, even when its request
            // scrolled out of the replayed history.
            restore_kitty_state(*terminal, kitty_flags, kitty_stack);
            (void)sender->send(AppMessage::TerminalRebuilt{std::move(terminal), id, top_line, generation});
        });
    });
}

void AppState::request_terminal_resize_for_runtime(const SessionId& id, std::uint16_t rows,
                                                   std::uint16_t cols) {
    auto& generation = resize_generations[id];
    if (!generation) generation = std::make_shared<std::atomic<std::uint64_t>>(0);
    const std::uint64_t mine = ++*generation;
    if (runtime)
        runtime->spawn(resize_debounce(generation, mine, resize_debounce_delay, ui_sender.clone(),
                                       um::ResizeSession{id, rows, cols}));
}

void AppState::resize_session(const SessionId& id, std::uint16_t rows, std::uint16_t cols) {
    if (auto* info = session_info(id)) info->size = {rows, cols};
    SessionRuntimeState& rt = ensure_runtime(id, {rows, cols});
    bool resized = false;
    const bool anchored = rt.scroll_offset != 0 || rt.pending_top_line.has_value();
    const std::uint64_t anchor =
        rt.pending_top_line ? *rt.pending_top_line : rt.absolute_viewport_start_line();
    {
        auto t = rt.terminal_write();
        if (t->rows() != rows || t->cols() != cols) {
            t->resize(rows, cols);
            resized = true;
        }
    }
    if (resized) {
        if (!anchored) {
            rt.scroll_offset = 0;
            rt.pending_top_line.reset();
        } else if (!rt.raw_history.empty()) {
            rt.pending_top_line = anchor;
        } else {
            rt.scroll_to_absolute_top_line(id, message_send(), anchor);
        }
    }
    const core::TerminalSize size{rows, cols};
    if (client && rt.measured_size != size) {
        if (client->send_message(protocol::Resize{id, size})) rt.measured_size = size;
    }
}

void AppState::send_input_to_session(const SessionId& id, std::vector<std::uint8_t> bytes) {
    if (bytes.empty() || !client) return;
    auto it = session_runtimes.find(id);
    if (it != session_runtimes.end()) {
        SessionRuntimeState& rt = it->second;
        rt.scroll_offset = 0;
        // Until the stream is up the client has no connection to take input: hold it, in order.
        if (rt.holding_input) {
            if (rt.pending_input.size() + bytes.size() > SessionRuntimeState::kPendingInputLimit) {
                spdlog::warn("Input for session {} refused: {} bytes wait for its terminal connection",
                             id.to_string(), rt.pending_input.size());
                return;
            }
            rt.pending_input.insert(rt.pending_input.end(), bytes.begin(), bytes.end());
            return;
        }
    }
    if (common::latency::enabled()) {
        common::latency::stamp_input(id.bytes());
        common::latency::app_trace_key(id.bytes());
    }
    if (auto sent = client->send_message(protocol::Input{id, std::move(bytes), std::nullopt}); !sent)
        spdlog::debug("Input for session {} lost: {}", id.to_string(), sent.error());
}

void AppState::apply_environment_to_session(const SessionId& id, std::string environment_id, bool enabled) {
    if (client)
        (void)client->send_message(protocol::ApplyEnvironment{id, std::move(environment_id), enabled});
}

void AppState::set_selection_absolute(const SessionId& id, std::size_t start_line, std::size_t start_col,
                                      std::size_t end_line, std::size_t end_col) {
    auto terminal = session_terminal(id);
    if (!terminal) return;
    auto t = terminal->write_blocking();
    t->set_selection(std::pair{emulator::AbsolutePosition{start_line, start_col},
                               emulator::AbsolutePosition{end_line, end_col}});
    t->set_dirty(true);
}

void AppState::clear_selection(const SessionId& id) {
    auto terminal = session_terminal(id);
    if (!terminal) return;
    auto t = terminal->write_blocking();
    t->set_selection(std::nullopt);
    t->set_dirty(true);
}

bool AppState::copy_selection(const SessionId& id) {
    auto terminal = session_terminal(id);
    if (!terminal) return false;
    std::string text;
    {
        auto t = terminal->read_blocking();
        auto selection = t->selection_absolute();
        if (!selection) return false;
        const auto [start, end] = *selection;
        text = terminal_range_text(*t, start.line, start.col, end.line, end.col);
    }
    return copy_to_clipboard(text, std::string(t("status.copied")), StatusLevel::Info);
}

bool AppState::copy_to_clipboard(const std::string& text, std::string copied, StatusLevel level) {
    auto placed =
        set_clipboard_text
            ? set_clipboard_text(text)
            : quarn::expected<void, std::string>(quarn::unexpected(std::string("No clipboard is available")));
    if (!placed) {
        spdlog::warn("[terminal] copy to the clipboard failed: {}", placed.error());
        show_focused_status_message(StatusLevel::Error, "Could not copy to the clipboard: " + placed.error());
        return false;
    }
    show_focused_status_message(level, std::move(copied));
    return true;
}

void AppState::restart_terminal_stream(const SessionId& id) {
    streamed_sessions.erase(id);
    if (auto it = session_runtimes.find(id); it != session_runtimes.end())
        it->second.prepare_for_stream_start();
    if (client && runtime)
        runtime->spawn(retry_task(client, ui_sender.clone(), id, std::chrono::milliseconds(0), true));
}

void AppState::scroll_to_absolute_top_line(const SessionId& id, std::uint64_t line) {
    if (auto it = session_runtimes.find(id); it != session_runtimes.end())
        it->second.scroll_to_absolute_top_line(id, message_send(), line);
}

UiEvents AppState::handle_terminal_rebuilt(app_message::TerminalRebuilt& m) {
    auto it = session_runtimes.find(m.session_id);
    if (it == session_runtimes.end() || !it->second.rebuild_in_progress ||
        m.generation != it->second.rebuild_generation || !m.terminal)
        return {};
    SessionRuntimeState& rt = it->second;
    std::optional<std::uint64_t> pinned = rt.pending_top_line;
    if (!pinned && rt.scroll_offset > 0) pinned = rt.absolute_viewport_start_line();
    rt.terminal = share_terminal(std::move(*m.terminal));
    rt.loaded_lines = loaded_total_lines_of(*rt.terminal_read());
    rt.rebuild_in_progress = false;
    rt.rebuild_started_at.reset();
    if (!pinned) rt.clamp_scroll_offset();
    spawn_parse_worker(m.session_id);
    const bool title_changed = rt.flush_pending_output();
    if (pinned) rt.scroll_to_absolute_top_line(m.session_id, message_send(), m.top_line.value_or(*pinned));
    if (title_changed) sync_window_title_for_session_if_needed(m.session_id);
    return terminal_update_for_runtime(m.session_id);
}

UiEvents AppState::handle_terminal_stream_started(const SessionId& id) {
    stream_retry_attempts.erase(id);
    resync_fs_watchers(id);
    core::TerminalSize size{24, 80};
    if (auto it = session_runtimes.find(id); it != session_runtimes.end()) {
        auto t = it->second.terminal_read();
        size = {t->rows(), t->cols()};
    }
    if (size.rows != 0 && size.cols != 0) resize_session(id, size.rows, size.cols);
    if (auto it = session_runtimes.find(id); it != session_runtimes.end()) {
        it->second.holding_input = false;
        if (auto held = std::exchange(it->second.pending_input, {}); !held.empty())
            send_input_to_session(id, std::move(held));
    }
    return terminal_buffer_events(window_id_showing_runtime(id).value_or(focused_window_id));
}

UiEvents AppState::handle_terminal_stream_failed(const SessionId& id) {
    if (streamed_sessions.erase(id) && client) schedule_stream_retry(id, false);
    return {};
}

UiEvents AppState::handle_terminal_stream_retry(const SessionId& id) {
    if (client && !streamed_sessions.contains(id) && window_id_showing_runtime(id)) start_terminal_stream(id);
    return {};
}

UiEvents AppState::terminal_update_for_runtime(const SessionId& id) const {
    UiEvents events;
    if (auto window = window_id_showing_runtime(id))
        events.push_back(window_event(*window, model_event::TerminalScreenChanged{id}));
    return events;
}

}  // namespace quarn::app::app_state

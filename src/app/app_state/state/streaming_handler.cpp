// Server messages and connection events applied to the model.

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>

#include "app/app_state/app_state.hpp"
#include "app/app_state/transfer.hpp"
#include "common/latency.hpp"
#include "core/protocol/messages.hpp"

namespace quarn::app::app_state {

namespace cc = client::connection;
namespace protocol = core::protocol;
using i18n::t_fmt1;
using i18n::t_fmt2;

namespace {

// Lowers a copy one byte at a time, for the word search in handle_error_message. The lambda takes
// unsigned char because std::tolower is undefined for negative values, which a plain char holding
// a non-ASCII byte can have.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Inherits from every lambda it is given and merges their call operators into one overload set, so
// std::visit picks the branch by the type of the alternative. An alternative that no lambda
// accepts is a compile error, not a silently ignored message.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

// Takes the message by value so that a branch can move the payload out of it. Failures come in two
// sizes: losing the connection resets the remote state and resyncs the window, while a failed
// request, a closed terminal stream or a protocol mismatch leaves connection_state as it is.
UiEvents AppState::handle_streaming_message(cc::StreamingMessage message) {
    const WindowId focused = focused_window_id;
    return std::visit(
        Overloaded{
            [&](cc::streaming::Connected&) {
                UiEvents events = full_sync_events(focused);
                append_events(events,
                              status_message_events(focused, StatusLevel::Success,
                                                    t_fmt1("status.connected", current_server_address())));
                return events;
            },
            [&](cc::streaming::Disconnected&) {
                // When restart_lost_local_server returns events, they are the whole answer: the
                // connection is not marked as failed and the remote state is not reset here.
                if (auto restarted = restart_lost_local_server()) return std::move(*restarted);
                // Set before the reset and the full sync, so that both already run with the failed
                // state. The focused window is read again after the reset instead of reusing the
                // copy taken at the top.
                connection_state = ConnectionState::Failed;
                reset_remote_state(StatusLevel::Warning,
                                   t_fmt1("status.disconnected", current_server_address()));
                UiEvents events = full_sync_events(focused_window_id);
                events.push_back(window_event(focused_window_id, model_event::ConnectionStateChanged{}));
                return events;
            },
            [&](cc::streaming::StreamError& e) {
                // Without a client there is no connection to tear down, so the error is just shown
                // and the remote state stays.
                if (!client) return status_message_events(focused, StatusLevel::Error, e.error);
                if (auto restarted = restart_lost_local_server()) return std::move(*restarted);
                connection_state = ConnectionState::Failed;
                reset_remote_state(StatusLevel::Error,
                                   t_fmt2("status.disconnected_error", current_server_address(), e.error));
                UiEvents events = full_sync_events(focused_window_id);
                events.push_back(window_event(focused_window_id, model_event::ConnectionStateChanged{}));
                return events;
            },
            [&](cc::streaming::RequestFailed& e) {
                spdlog::warn("Request failed (non-fatal): kind={} error={}", e.kind, e.error);
                // Only the request that failed is affected: a lost history page may be asked for again.
                if (e.kind == "FetchHistoryRaw" && e.session_id) {
                    // While this flag is set, handle_session_buffer_info sends no further history
                    // request for the session. The failed request brings no chunk that would clear
                    // it, so it is cleared here.
                    if (auto it = session_runtimes.find(*e.session_id); it != session_runtimes.end())
                        it->second.history_request_in_flight = false;
                }
                // Both the kind and the task id are passed on, as a failed request may belong to a
                // transfer that still waits for its answer.
                fail_pending_transfers(*this, e.kind, e.task_id);
                return status_message_events(focused, StatusLevel::Warning,
                                             t_fmt2("status.request_failed", e.kind, e.error));
            },
            [&](cc::streaming::TerminalConnectionClosed& e) {
                return handle_terminal_connection_closed(e.session_id);
            },
            [&](cc::streaming::ProtocolMismatch& e) {
                // A warning and nothing more: the connection stays up. With server protocol 5 and
                // server version 2.1 the first argument reads "5 (server 2.1)", the second is the
                // client's protocol number alone.
                return status_message_events(
                    focused, StatusLevel::Warning,
                    t_fmt2("status.protocol_mismatch",
                           std::to_string(e.server_protocol) + " (server " + e.server_version + ")",
                           std::to_string(e.client_protocol)));
            },
            [&](cc::streaming::Message& m) { return handle_server_message(std::move(m.message)); },
        },
        message);
}

// ---- a session's stream: output, attach and history ----------------------------------------------

namespace {

// Moves the view so that `line` is at its top once nothing older is left to load.
void resolve_pending_top_line(SessionRuntimeState& rt) {
    if (!rt.pending_top_line) return;
    // Both limits are read now, when loading has ended, because the requested line may lie beyond
    // what the loaded history can show; it is then cut to the last possible top line.
    const std::uint64_t max = rt.max_scroll_offset();
    const std::uint64_t line = std::min(rt.max_absolute_viewport_start_line(), *rt.pending_top_line);
    rt.scroll_offset = max > line ? max - line : 0;
    rt.clamp_scroll_offset();
    // The request is used up here; otherwise a later history answer would move the view again
    // after the user had scrolled elsewhere.
    rt.pending_top_line.reset();
}

}  // namespace

// Keeps a chunk that cannot be parsed yet, either because output is on hold or because
// try_apply_output_data did not accept it. When the queue refuses the chunk, the stream is started
// afresh instead of letting the backlog grow.
void AppState::queue_session_output(const SessionId& id, SessionRuntimeState& rt, std::uint64_t offset,
                                    std::vector<std::uint8_t> bytes) {
    if (rt.enqueue_pending_output(offset, std::move(bytes))) return;
    spdlog::warn("[terminal] output waiting for session={} passed {} bytes; restarting its stream",
                 id.to_string(), SessionRuntimeState::kPendingOutputLimit);
    restart_terminal_stream(id);
}

// A chunk takes one of two paths. On hold or not applicable, it goes to the pending queue and the
// UI hears nothing; applied, it may unblock queued chunks, which are flushed at once, and then the
// terminal is updated.
UiEvents AppState::handle_output(protocol::Output& m) {
    const SessionId id = m.session_id;
    if (common::latency::enabled()) {
        const auto& key = id.bytes();
        common::latency::note_first_output(key);
        const auto waited = common::latency::ms_since_output_enqueued(key);
        // A sample is taken just when an input time is known for the session. The measured value
        // is the time since the output was enqueued, or the echo time when that is not available.
        if (auto echo = common::latency::echo_ms_since_input(key)) {
            const double ms = static_cast<double>(waited.value_or(*echo));
            if (common::latency::sample("client:output-to-appstate", key, ms, 10.0, 4.0))
                spdlog::trace(
                    "[latency] UI event loop drained output late (wake or busy) "
                    "stage=client:output-to-appstate "
                    "session={} bytes={} ui_wake_drain_ms={} ms_since_input={}",
                    id.short_string(), m.data.size(), waited.value_or(0),
                    common::latency::ms_since_input(key).value_or(0));
        }
    }
    // Output for a session without a runtime is dropped. The snapshot and buffer info handlers
    // differ here: they create the runtime, since they begin an attach.
    auto it = session_runtimes.find(id);
    if (it == session_runtimes.end()) return {};
    SessionRuntimeState& rt = it->second;
    // During an attach the base screen is not in place yet, and live bytes parsed now would come
    // before it. They wait until handle_session_buffer_info has applied the snapshot and flushes
    // them.
    if (rt.output_on_hold) {
        queue_session_output(id, rt, m.start_offset, std::move(m.data));
        return {};
    }
    // Remembered to tell real progress from a chunk that was accepted without moving the stream:
    // if next_offset ends up where it was, no update event is sent.
    const std::uint64_t before = rt.next_offset;
    const ApplyResult applied = rt.try_apply_output_data(m.start_offset, m.data);
    if (!applied.applied) {
        // The data was handed to try_apply_output_data without a move, so it can still be moved
        // into the queue here.
        queue_session_output(id, rt, m.start_offset, std::move(m.data));
        return {};
    }
    // Parsed in place (nothing was waiting for the parse worker): the emulator holds it now.
    if (common::latency::enabled() && rt.parse_backlog->load() == 0)
        common::latency::app_trace_hop(id.bytes(), common::latency::AppHop::Model);
    // Has to follow the successful apply, because that is what moves next_offset on to where a
    // waiting chunk may start. Either step can change the title, so both results are checked.
    const bool flushed_title = rt.flush_pending_output();
    if (applied.title_changed || flushed_title) sync_window_title_for_session_if_needed(id);
    return rt.next_offset != before ? terminal_update_for_runtime(id) : UiEvents{};
}

UiEvents AppState::handle_history_snapshot(protocol::HistorySnapshot& m) {
    // The snapshot is only stored, with its base offset, and nothing is drawn.
    // handle_session_buffer_info parses it once it knows the server's range; a second snapshot
    // arriving before that replaces the first.
    ensure_runtime(m.session_id, desired_terminal_size_for_session(m.session_id)).snapshot =
        std::pair{m.base_offset, std::move(m.data)};
    return {};
}

// Finishes an attach when output is on hold: it finds where the live stream begins, lays the
// snapshot under it, releases the waiting chunks and asks for older history. For a session already
// running it just updates the known range and settles the case of an empty buffer.
UiEvents AppState::handle_session_buffer_info(const protocol::SessionBufferInfo& m) {
    const SessionId id = m.session_id;
    SessionRuntimeState& rt = ensure_runtime(id, desired_terminal_size_for_session(id));
    rt.history_floor = m.start_offset;
    rt.highest_offset = m.end_offset;
    bool title_changed = false;
    if (rt.output_on_hold) {
        // The reference is the oldest byte already waiting, or the end of the server's buffer when
        // nothing waits. With end_offset 900 and chunks queued at 850 and 870 it is 850.
        std::uint64_t reference = m.end_offset;
        for (const auto& chunk : rt.pending_output)
            reference = std::min(reference, chunk.offset);
        if (rt.pending_output.empty()) reference = m.end_offset;
        // What was held before belongs to the former stream, so offsets and bytes are dropped
        // together. Without a usable snapshot both offsets are still 0 when the flush below
        // starts.
        rt.raw_start = rt.next_offset = 0;
        rt.raw_history.clear();
        // The exchange empties rt.snapshot in any case, so a snapshot that is rejected below
        // cannot be picked up by a later attach.
        if (auto snapshot = std::exchange(rt.snapshot, std::nullopt)) {
            // The base must not lie past the reference. With a reference of 850, a snapshot based
            // at 800 fits, while one based at 860 would already be ahead of the waiting bytes and
            // is dropped.
            if (snapshot->first <= reference) {
                rt.raw_history.assign(snapshot->second);
                // Both offsets get the base itself, not the base plus the snapshot's size: the
                // snapshot's bytes describe a screen and do not count as positions in the output
                // stream.
                rt.raw_start = rt.next_offset = snapshot->first;
                // The snapshot is the screen's base: it is parsed before anything that follows it.
                auto t = rt.terminal_write();
                t->process(snapshot->second);
                t->set_dirty(true);
            } else {
                spdlog::warn(
                    "attach snapshot for session {} dropped: base_offset {} is ahead of pending output at {}",
                    id.to_string(), snapshot->first, reference);
            }
        }
        // From here on handle_output applies chunks directly. The flush comes after the snapshot
        // was parsed, so the queued chunks land on top of it.
        rt.output_on_hold = false;
        title_changed = rt.flush_pending_output();
        // If the reference is already the oldest byte the server has, there is nothing before it
        // to fetch.
        if (reference == m.start_offset) {
            rt.history_request_in_flight = false;
        } else if (client && !rt.history_request_in_flight) {
            // Set before sending, so that another buffer info does not ask for the same page
            // twice. It is cleared by the history chunk or by the RequestFailed branch.
            rt.history_request_in_flight = true;
            (void)client->send_message(
                protocol::FetchHistoryRaw{id, reference, SessionRuntimeState::kHistoryPageBytes});
        }
    } else if (m.end_offset == m.start_offset) {
        // Start and end are equal, so the server holds no history and no page is being waited for.
        rt.history_request_in_flight = false;
        title_changed = rt.flush_pending_output();
    }
    if (title_changed) sync_window_title_for_session_if_needed(id);
    return terminal_update_for_runtime(id);
}

// Merges a history page into raw_history, which covers the stream from raw_start to next_offset. A
// page can extend it at the front, at the back or both, fill it when empty, or, being empty
// itself, mark the end of history.
UiEvents AppState::handle_history_raw_chunk(protocol::HistoryRawChunk& m) {
    const SessionId id = m.session_id;
    auto it = session_runtimes.find(id);
    if (it == session_runtimes.end()) return terminal_update_for_runtime(id);
    SessionRuntimeState& rt = it->second;
    // These three values are compared at the end to decide whether the page changed anything that
    // needs a rebuild.
    const std::size_t length_before = rt.raw_history.size();
    const std::uint64_t start_before = rt.raw_start;
    const std::uint64_t next_before = rt.next_offset;
    bool beyond_limit = false;
    if (m.data.empty()) {
        rt.raw_start = std::min(m.start_offset, rt.raw_start);
    } else if (!rt.raw_history.empty()) {
        if (m.start_offset < rt.raw_start) {
            if (rt.raw_history.size() >= SessionRuntimeState::kRawHistoryLimit) {
                // The trim would drop the page at once: nothing older than what is held is offered.
                beyond_limit = true;
            } else {
                // Just the part before raw_start is new. With raw_start 1000 and a page covering
                // 600 to 1100, n is min(500, 400) = 400, and raw_start becomes 600.
                const std::size_t n = static_cast<std::size_t>(
                    std::min<std::uint64_t>(m.data.size(), rt.raw_start - m.start_offset));
                rt.raw_history.prepend(std::span(m.data).first(n));
                rt.raw_start = m.start_offset;
            }
        }
        if (rt.next_offset < m.end_offset) {
            // The same page with next_offset at 1050 gives from = 450, so its last 50 bytes are
            // appended and next_offset becomes 1100. The check that follows is needed because
            // subspan requires a start inside the data.
            const std::uint64_t from = std::max(rt.next_offset, m.start_offset) - m.start_offset;
            if (from < m.data.size()) rt.raw_history.append(std::span(m.data).subspan(from));
            rt.next_offset = m.end_offset;
        }
    } else {
        rt.raw_history.assign(m.data);
        rt.raw_start = m.start_offset;
        rt.next_offset = m.end_offset;
    }
    if (!m.data.empty()) rt.trim_raw_history_to_limit();
    if (beyond_limit) {
        // Raising the floor to raw_start records that scrolling back ends here. No older page will
        // follow, so a view waiting for its top line is placed now.
        rt.history_floor = std::max(rt.history_floor, rt.raw_start);
        resolve_pending_top_line(rt);
    } else if (m.data.empty() && m.start_offset == m.end_offset && rt.raw_start >= m.start_offset) {
        // An empty page at the start of what is held means the server has nothing older. raw_start
        // was just lowered to at most m.start_offset, so the test passes exactly when they are
        // equal: both at 400 passes, raw_start 300 with a page at 400 does not.
        rt.history_floor = std::max(rt.history_floor, rt.raw_start);
        resolve_pending_top_line(rt);
    }
    rt.history_request_in_flight = false;
    rt.output_on_hold = false;
    // The emulator consumes bytes in order, so older ones cannot be slipped in before those
    // already parsed; the screen has to be rebuilt from raw_history. A page that changed neither
    // size nor offsets skips that work.
    if (!rt.raw_history.empty() && (rt.raw_history.size() != length_before || rt.raw_start != start_before ||
                                    rt.next_offset != next_before))
        schedule_terminal_rebuild(id, false);
    return terminal_update_for_runtime(id);
}

// Forgets what was tied to the dead stream but keeps the runtime itself. The offsets go back to 0
// with the history, as positions in the old stream mean nothing for a new one.
UiEvents AppState::handle_terminal_connection_closed(const SessionId& id) {
    streamed_sessions.erase(id);
    fs_watch_configs.erase(id);
    quick_commands.erase(id);
    if (auto it = session_runtimes.find(id); it != session_runtimes.end()) {
        SessionRuntimeState& rt = it->second;
        rt.raw_history.clear();
        rt.history_floor = rt.highest_offset = rt.raw_start = rt.next_offset = 0;
    }
    spdlog::warn("Terminal connection died for session={}", id.to_string());
    // A pane that still shows the session gets a new stream after a back-off.
    if (client) {
        // A session shown nowhere is not retried; its terminal session is ended on the client
        // instead. The coroutine's lambda copies the client and the id, so it does not refer back
        // to this state.
        if (window_id_showing_runtime(id))
            schedule_stream_retry(id, true);
        else if (runtime)
            runtime->spawn(
                [c = client, id]() -> boost::asio::awaitable<void> { co_await c->end_terminal_session(id); });
    }
    const WindowId window = window_id_showing_runtime(id).value_or(focused_window_id);
    return {window_event(window, model_event::TerminalScreenChanged{id})};
}

// The error does not name the request that caused it, so its target is inferred: first a tab that
// waits for a listing, then the wording. A Git error empties the Git panel, another one refreshes
// the terminal, and both show the status text.
UiEvents AppState::handle_error_message(const protocol::Error& error) {
    const std::string text = t_fmt2("status.error", core::error_code_text(error.code), error.message);
    // Any of these explorer requests may be the one that failed, so the pending mark is cleared in
    // every tab of every window.
    for (auto& [_, w] : windows) {
        for (auto& tab : w->tabs)
            tab.explorer_pending.reset();
    }
    WindowState* waiting = nullptr;
    for (auto& [_, w] : windows) {
        if (const TabInfo* tab = w->active_tab_info(); tab && tab->refresh_after_listing) {
            waiting = w.get();
            break;
        }
    }
    const std::string message = lower(error.message);
    // Needs both a matching code and a matching word: ServerError with "Not a Git repository"
    // counts, the same text under another code does not.
    const bool about_git =
        (error.code == core::ErrorCode::InvalidMessage || error.code == core::ErrorCode::ServerError) &&
        (message.find("git") != std::string::npos || message.find("repository") != std::string::npos ||
         message.find("working path") != std::string::npos);
    UiEvents events;
    // Git holds index.lock while some process writes the index, so such an error says nothing
    // about the repository's content; the panel keeps its data even if a tab is waiting.
    if ((waiting || about_git) && message.find("index.lock") == std::string::npos) {
        const WindowId window = waiting ? waiting->window_id : focused_window_id;
        if (WindowState* w = find_window(window)) {
            if (TabInfo* tab = w->active_tab_info()) {
                // Taken out and put back around the clearing, so that the refresh waiting for a
                // listing outlasts it.
                auto keep = tab->refresh_after_listing;
                tab->clear_git_panel_data();
                tab->refresh_after_listing = std::move(keep);
            }
        }
        sync_focused_window_cache();
        if (find_window(window)) events = git_files_events(window);
    } else {
        events = terminal_buffer_events(focused_window_id);
    }
    append_events(events, status_message_events(focused_window_id, StatusLevel::Error, text));
    return events;
}

// Each kind is either stored in a member or passed to its handler. The message is owned here, so
// large lists are moved out of it rather than copied.
UiEvents AppState::handle_server_message(protocol::Message message) {
    using K = protocol::MessageKind;
    switch (message.kind()) {
        case K::SessionList:
            return handle_session_list(std::move(message.get<protocol::SessionList>().sessions));
        case K::SessionCreated:
            return handle_session_created(message.get<protocol::SessionCreated>().session_id);
        case K::SessionClosed:
            return handle_session_closed(message.get<protocol::SessionClosed>().session_id);
        case K::TabGroupList:
            return handle_tab_group_list(std::move(message.get<protocol::TabGroupList>().groups));
        case K::TabInfoList:
            return handle_tab_info_list(std::move(message.get<protocol::TabInfoList>().tabs));
        case K::TerminalProfileList:
            profiles = std::move(message.get<protocol::TerminalProfileList>().profiles);
            return terminal_profiles_events(focused_window_id);
        case K::RelayServerList: {
            relay_servers = std::move(message.get<protocol::RelayServerList>().servers);
            UiEvents events = terminal_profiles_events(focused_window_id);
            // Goes to all windows, not just the focused one, because server_display_name looks
            // names up in relay_servers and any window may show a tab of such a server.
            events.push_back(window_event(kAllWindows, model_event::TabGroupsChanged{}));
            return events;
        }
        case K::ServerInfo: {
            auto& m = message.get<protocol::ServerInfo>();
            server_infos[server_list_key(m.server_id)] = m.info;
            return {};
        }
        case K::KnownAppList: {
            auto& m = message.get<protocol::KnownAppList>();
            known_apps[server_list_key(m.server_id)] = std::move(m.apps);
            return {};
        }
        case K::RecentProjectDirectoryList: {
            auto& m = message.get<protocol::RecentProjectDirectoryList>();
            recent_project_dirs[server_list_key(m.server_id)] = std::move(m.directories);
            return {window_event(focused_window_id, model_event::RecentProjectsChanged{})};
        }
        case K::TerminalCommandHistoryList: {
            auto& m = message.get<protocol::TerminalCommandHistoryList>();
            command_histories[server_list_key(m.server_id)] = std::move(m.commands);
            return {window_event(focused_window_id, model_event::RecentCommandsChanged{})};
        }
        case K::ViewerJoined: {
            const auto& m = message.get<protocol::ViewerJoined>();
            // Joining and leaving share one handler because both messages carry the resulting
            // count; nothing is added or subtracted here.
            return handle_viewer_count(m.session_id, m.viewer_count);
        }
        case K::ViewerLeft: {
            const auto& m = message.get<protocol::ViewerLeft>();
            return handle_viewer_count(m.session_id, m.viewer_count);
        }
        case K::TerminalAttentionRequired: {
            auto& attention = message.get<protocol::TerminalAttentionRequired>().attention;
            // Copied first, since the attention is moved in the same call and the order in which
            // arguments are evaluated is not fixed.
            const SessionId id = attention.session_id;
            return handle_attention(id, std::move(attention));
        }
        case K::TerminalAttentionResolved:
            return handle_attention(message.get<protocol::TerminalAttentionResolved>().session_id,
                                    std::nullopt);
        case K::Error:
            return handle_error_message(message.get<protocol::Error>());
        case K::ReverseProxyReady:
            return handle_reverse_proxy_ready(message.get<protocol::ReverseProxyReady>());
        case K::StartStaticHttpServerResult:
            return handle_static_http_result(message.get<protocol::StartStaticHttpServerResult>());
        case K::Output:
            return handle_output(message.get<protocol::Output>());
        case K::HistorySnapshot:
            return handle_history_snapshot(message.get<protocol::HistorySnapshot>());
        case K::SessionBufferInfo:
            return handle_session_buffer_info(message.get<protocol::SessionBufferInfo>());
        case K::HistoryRawChunk:
            return handle_history_raw_chunk(message.get<protocol::HistoryRawChunk>());
        case K::ClearSessionScreenResult: {
            const auto& m = message.get<protocol::ClearSessionScreenResult>();
            if (m.error)
                spdlog::warn("[terminal] server-side screen clear for {} failed: {}",
                             short_session_id(m.session_id), *m.error);
            return {};
        }
        default:
            // The handlers are tried in turn and the first that returns a value ends the search.
            // An empty event list is also a value: it means the message was handled but nothing
            // needs redrawing.
            if (auto events = handle_workspace_message(message)) return std::move(*events);
            if (auto events = handle_git_message(message)) return std::move(*events);
            if (auto events = handle_transfer_message(*this, message)) return std::move(*events);
            if (auto events = handle_panel_message(message)) return std::move(*events);
            if (auto events = handle_screen_message(message)) return std::move(*events);
            // Answers of the screen panels are applied by their own handlers; requests the
            // application only sends are dropped.
            return {};
    }
}

}  // namespace quarn::app::app_state

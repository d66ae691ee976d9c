// Answers that only need storing in the tab of their session (debug console and launches, quick
// commands, AI conversations) or passing on to the widget that asked (translations, voice results),
// and the debug connection opened once a debug run has started.

#include "app/app_state/state/panel_results.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "app/app_state/app_state.hpp"
#include "core/protocol/messages.hpp"

namespace quarn::app::app_state {

namespace protocol = core::protocol;

namespace {

// Where a session's answer lands: its window (the focused one when no window shows it), whether it is
// that window's active session, and its tab there.
struct SessionPlace {
    // Taken from a lookup by session id, so it is set even when the session has no tab and the
    // pointer below stays null.
    WindowId window;
    bool active = false;
    // Null when the window is not found, so the handlers test it before they write to the tab.
    TabInfo* tab = nullptr;
};

// The window is settled first and the tab is then looked up in it, so a session that no window
// shows is searched for in the focused window. The tab pointer leads into the state; a place is
// made for one handler call and is not kept beyond it.
SessionPlace place_of(AppState& state, const SessionId& id) {
    SessionPlace place{state.window_id_for_session(id).value_or(state.focused_window_id)};
    // Compared after the fallback as well: a session without a window counts as active just when
    // the focused window has that same id active.
    place.active = state.active_session_id_for_window(place.window) == id;
    if (WindowState* w = state.find_window(place.window)) place.tab = w->tab_info_for_session(id);
    return place;
}

// The debug panel's event when the session is active, then the error status when there is an error.
UiEvents debug_panel_events(const AppState& state, const SessionPlace& place,
                            const std::optional<std::string>& error = std::nullopt) {
    UiEvents events;
    // A session in the background has its data stored without an event, because the panel on
    // screen belongs to another session.
    if (place.active) events.push_back(window_event(place.window, model_event::DebugPanelChanged{}));
    // Sent for a session in the background too, so its failure does not go unnoticed.
    if (error) append_events(events, state.error_status_events(place.window, "Debug", *error));
    return events;
}

// Adds an entry, then drops from the front until the limit holds. It is a loop because
// on_debug_start adds its failure line without trimming: with 2000 entries held, that line makes
// 2001, the next output makes 2002, and two entries leave.
void append_debug_output(TabInfo& tab, std::string stream, std::string text) {
    tab.debug_output.emplace_back(std::move(stream), std::move(text));
    while (tab.debug_output.size() > kDebugOutputLimit)
        tab.debug_output.pop_front();
}

// Keeps the selected launch by name when the new list still has it. With "B" selected, a list of
// "B" and "C" keeps "B", a list of "C" and "D" selects "C", and an empty list clears the
// selection. An answer with an error leaves the old list and the selection alone.
UiEvents on_launch_list(AppState& state, protocol::DebugLaunchListResult& m) {
    const SessionPlace place = place_of(state, m.session_id);
    if (place.tab && !m.error) {
        TabInfo& tab = *place.tab;
        const auto& selected = tab.debug_selected_launch;
        // Decided before the launches are moved into the tab, since the answer's list can't be
        // relied on after that.
        const bool kept =
            selected && std::any_of(m.launches.begin(), m.launches.end(),
                                    [&](const auto& launch) { return launch.name == *selected; });
        tab.debug_launches = std::move(m.launches);
        if (!kept) {
            tab.debug_selected_launch =
                tab.debug_launches.empty() ? std::nullopt : std::optional(tab.debug_launches.front().name);
        }
    }
    return debug_panel_events(state, place, m.error);
}

// Client and id are taken by value: the coroutine can still be suspended after the handler that
// spawned it has returned, and its own shared pointer keeps the connection object alive until it
// ends.
boost::asio::awaitable<void> open_debug_connection(std::shared_ptr<ClientConnection> client, SessionId id) {
    if (auto started = co_await client->start_debug_session(id); !started)
        spdlog::warn("Failed to start debug connection for session={}: {}", id.to_string(), started.error());
}

// The debug connection is opened in the background and the answer is stored without waiting for
// it. The running mark follows the success flag, so a failed start also clears the mark of an
// earlier run.
UiEvents on_debug_start(AppState& state, protocol::DebugStartResult& m) {
    // Without a client or a runtime no connection is opened, but the tab still takes the answer
    // below.
    if (m.success && state.client && state.runtime)
        state.runtime->spawn(open_debug_connection(state.client, m.session_id));
    const SessionPlace place = place_of(state, m.session_id);
    if (place.tab) {
        // The selection follows the launch named in the answer, whether it started or not.
        place.tab->debug_selected_launch = m.launch_name;
        place.tab->debug_running = m.success;
        // The failure stands in the console too; this line does not trim it.
        if (m.error) place.tab->debug_output.emplace_back("stderr", *m.error + "\n");
    }
    return debug_panel_events(state, place, m.error);
}

// Output of a background session is stored too, so its console holds the latest entries when the
// user comes back to it.
UiEvents on_debug_output(AppState& state, protocol::DebugOutput& m) {
    const SessionPlace place = place_of(state, m.session_id);
    if (place.tab) append_debug_output(*place.tab, std::move(m.stream), std::move(m.data));
    return debug_panel_events(state, place);
}

UiEvents on_debug_dap(AppState& state, const protocol::DebugDap& m) {
    const SessionPlace place = place_of(state, m.session_id);
    if (place.tab) {
        // Protocol messages share the console with the program's output. A launch named "web"
        // gives an entry starting with "[DAP web]"; without a name the tag reads "[DAP dap]".
        append_debug_output(*place.tab, "stdout",
                            fmt::format("[DAP {}] {}\n", m.launch_name.value_or("dap"), m.message.to_text()));
    }
    return debug_panel_events(state, place);
}

// The list is held per session in the state and not in the tab, so it is stored even when no tab
// exists. After an error the earlier list stays in place.
UiEvents on_quick_command_list(AppState& state, protocol::QuickCommandListResult& m) {
    if (m.error)
        return state.error_status_events(place_of(state, m.session_id).window, "Quick commands", *m.error);
    state.quick_commands[m.session_id] = std::move(m.commands);
    return {};
}

// Success passes without a word; a failure is shown under the command's name, with "failed" as its
// text when the server gave no reason.
UiEvents on_quick_command_run(AppState& state, const protocol::RunQuickCommandResult& m) {
    if (m.success) return {};
    return state.error_status_events(place_of(state, m.session_id).window,
                                     fmt::format("Quick command {}", m.name), m.error.value_or("failed"));
}

// With the chat panel open, a tab that shows no conversation, or the newest it followed, asks for the
// newest of the list (once): the tool running in the session writes that one.
void follow_newest_conversation(const AppState& state, const SessionId& session, TabInfo& tab) {
    if (!tab.chat_panel_visible || tab.ai_conversations.empty()) return;
    // A shown conversation with another id than the followed one is taken as chosen by the user
    // and stays on screen.
    const bool following = !tab.ai_conversation_id || tab.ai_conversation_id == tab.ai_conversation_following;
    // The front of the list counts as the newest, so the order in which the list arrives matters.
    const std::string& newest = tab.ai_conversations.front().id;
    if (!following || tab.ai_conversation_following == newest) return;
    // Noted before the request goes out, so a further list with the same front returns above and
    // does not ask again. With "a" shown and followed and "b" new at the front, "b" is requested
    // once; when its messages arrive, shown and followed ids agree again.
    tab.ai_conversation_following = newest;
    state.request_ai_conversation_messages(session, newest);
}

// The list is stored first because follow_newest_conversation reads the tab's copy. A background
// tab follows its newest conversation as well; just the event is left out.
UiEvents on_conversation_list(AppState& state, protocol::AiConversationList& m) {
    const SessionPlace place = place_of(state, m.session_id);
    if (place.tab) {
        place.tab->ai_conversations = std::move(m.conversations);
        follow_newest_conversation(state, m.session_id, *place.tab);
    }
    if (!place.active) return {};
    return {window_event(place.window, model_event::AiConversationsChanged{})};
}

// Id and messages are replaced together: on_conversation_update trusts the id to tell which
// conversation the held messages belong to.
UiEvents on_conversation_messages(AppState& state, protocol::AiConversationMessages& m) {
    const SessionPlace place = place_of(state, m.session_id);
    if (place.tab) {
        place.tab->ai_conversation_id = std::move(m.conversation_id);
        place.tab->ai_messages = std::move(m.messages);
    }
    return place.active ? ai_conversation_messages_events(place.window) : UiEvents{};
}

UiEvents on_conversation_update(AppState& state, protocol::AiConversationMessagesUpdate& m) {
    const SessionPlace place = place_of(state, m.session_id);
    // The start index counts within one conversation, so an update for another one than the tab
    // holds is dropped.
    if (!place.tab || place.tab->ai_conversation_id != m.conversation_id) return {};
    // With five messages held, an update of two from index 3 keeps the first three and ends with
    // five again. Index 5 erases nothing and appends; index 7 lies past the end, so the two new
    // messages stand alone.
    auto& held = place.tab->ai_messages;
    // The update replaces everything from its start; a start past the end replaces everything.
    held.erase(held.begin() + static_cast<std::ptrdiff_t>(m.start_index <= held.size() ? m.start_index : 0),
               held.end());
    held.insert(held.end(), std::make_move_iterator(m.messages.begin()),
                std::make_move_iterator(m.messages.end()));
    return place.active ? ai_conversation_messages_events(place.window) : UiEvents{};
}

// Goes to the window and component named in the answer, not to a session's tab. A failure is
// passed on as well, with an empty text beside the error, so the widget that asked is not left
// waiting.
UiEvents on_translation(protocol::TranslateMessageResult& m) {
    // Logged before the event is built, since that moves the message id and the error away.
    if (m.error) spdlog::warn("[translate] message {} failed: {}", m.message_id, *m.error);
    return {window_event(WindowId{m.window_id},
                         model_event::TranslationResult{std::move(m.message_id), m.translation.value_or(""),
                                                        std::move(m.error), m.component_id})};
}

// The two timings and the text are passed on with the error, so success and failure reach the
// window as one kind of event.
UiEvents on_transcription(protocol::TranscribeAudioResult& m) {
    if (m.error) spdlog::warn("[voice] transcription failed: {}", *m.error);
    return {window_event(WindowId{m.window_id},
                         model_event::VoiceTranscriptionResult{m.decompress_ms, m.transcribe_ms,
                                                               std::move(m.text), std::move(m.error)})};
}

// The request id travels back with the answer, which lets the widget match it to the request it
// made.
UiEvents on_polish(protocol::PolishVoiceInputTextResult& m) {
    if (m.error) spdlog::warn("[voice] polish {} failed: {}", m.request_id, *m.error);
    return {window_event(WindowId{m.window_id},
                         model_event::VoicePolishResult{std::move(m.request_id), m.text.value_or(""),
                                                        std::move(m.error), m.component_id})};
}

UiEvents on_mcp_setup(AppState& state, const protocol::SetupMcpAppResult& m) {
    if (!m.error) return {};
    return state.status_message_events(place_of(state, m.session_id).window, StatusLevel::Error,
                                       fmt::format("MCP setup could not be typed: {}", *m.error));
}

}  // namespace

// An empty list and nullopt mean different things: the first says the message was handled and has
// nothing to show, the second that its kind is not one of these. Several handlers move strings and
// lists out of the message, so its payload must not be read after a handled kind.
std::optional<UiEvents> AppState::handle_panel_message(protocol::Message& message) {
    using K = protocol::MessageKind;
    // The type asked of get has to be the one that belongs to the case, so a new kind needs its
    // case and its type added together.
    switch (message.kind()) {
        case K::DebugLaunchListResult:
            return on_launch_list(*this, message.get<protocol::DebugLaunchListResult>());
        case K::DebugStartResult:
            return on_debug_start(*this, message.get<protocol::DebugStartResult>());
        case K::DebugOutput:
            return on_debug_output(*this, message.get<protocol::DebugOutput>());
        case K::DebugDap:
            return on_debug_dap(*this, message.get<protocol::DebugDap>());
        case K::QuickCommandListResult:
            return on_quick_command_list(*this, message.get<protocol::QuickCommandListResult>());
        case K::RunQuickCommandResult:
            return on_quick_command_run(*this, message.get<protocol::RunQuickCommandResult>());
        case K::AiConversationList:
            return on_conversation_list(*this, message.get<protocol::AiConversationList>());
        case K::AiConversationMessages:
            return on_conversation_messages(*this, message.get<protocol::AiConversationMessages>());
        case K::AiConversationMessagesUpdate:
            return on_conversation_update(*this, message.get<protocol::AiConversationMessagesUpdate>());
        case K::TranslateMessageResult:
            return on_translation(message.get<protocol::TranslateMessageResult>());
        case K::TranscribeAudioResult:
            return on_transcription(message.get<protocol::TranscribeAudioResult>());
        case K::PolishVoiceInputTextResult:
            return on_polish(message.get<protocol::PolishVoiceInputTextResult>());
        case K::SetupMcpAppResult:
            return on_mcp_setup(*this, message.get<protocol::SetupMcpAppResult>());
        // The payload has not been touched here, so the caller can still offer the message
        // elsewhere.
        default:
            return std::nullopt;
    }
}

}  // namespace quarn::app::app_state

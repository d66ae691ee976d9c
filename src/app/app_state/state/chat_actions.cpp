// The chat panel's requests as the model sends them: the conversation a tab shows, and the carriage
// return that submits an AI tool's prompt.

#include "app/app_state/chat_actions.hpp"

#include "app/app_state/panel_actions.hpp"
#include "core/protocol/messages.hpp"

namespace quarn::app::app_state {

namespace um = ui_message;
namespace proto = core::protocol;

UiEvents apply_intent(AppState& state, um::ChatOpenConversation& m) {
    constexpr std::string_view kWhat = "Chat request";
    UiEvents events;
    const WindowState* w = state.find_window(m.window);
    const TabInfo* tab = w ? w->active_tab_info() : nullptr;
    // The server keeps sending a watched conversation's new messages until told to stop.
    if (tab && tab->ai_conversation_id && *tab->ai_conversation_id != m.id)
        append_events(
            events,
            send_request(state, m.window,
                         proto::StopWatchingAiConversation{m.session, *tab->ai_conversation_id}, kWhat));
    append_events(
        events, send_request(state, m.window, proto::ReadAiConversation{m.session, std::move(m.id)}, kWhat));
    return events;
}

bool type_carriage_return(ClientConnection& client, const core::SessionId& session) {
    return client.send_message(proto::Input{session, {'\r'}, std::nullopt}).has_value();
}

}  // namespace quarn::app::app_state

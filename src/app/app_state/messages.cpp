/*
 * Builds the event lists that tell windows what changed, and gives the message types their one
 * definition of copy, move and destruction. Builders that return a list hand their window and a
 * braced set of events to for_window, which addresses them in the order written. Single events are
 * wrapped directly, and append_events joins lists so that one batch can carry several changes.
 * Nothing here keeps state or delivers an event; the caller gets values and passes them on.
 */
#include "app/app_state/messages.hpp"

#include <type_traits>
#include <utility>

namespace quarn::ui {

ModelEvent::ModelEvent(const ModelEvent& other) = default;
// Whether this move may throw follows from Any, so a container such as std::vector can pick moving
// or copying when it grows.
ModelEvent::ModelEvent(ModelEvent&& other) noexcept(std::is_nothrow_move_constructible_v<Any>) = default;
ModelEvent& ModelEvent::operator=(const ModelEvent& other) = default;
ModelEvent& ModelEvent::operator=(ModelEvent&& other) noexcept(std::is_nothrow_move_assignable_v<Any>) =
    default;
ModelEvent::~ModelEvent() = default;

}  // namespace quarn::ui

namespace quarn::app::app_state {
namespace ev = model_event;

UiMessage::UiMessage(const UiMessage& other) = default;
// The noexcept condition has to match the declaration in the header, or the definition does not
// compile; change both together.
UiMessage::UiMessage(UiMessage&& other) noexcept(std::is_nothrow_move_constructible_v<UiMessageVariant>) =
    default;
UiMessage& UiMessage::operator=(const UiMessage& other) = default;
UiMessage& UiMessage::operator=(UiMessage&& other) noexcept(
    std::is_nothrow_move_assignable_v<UiMessageVariant>) = default;
UiMessage::~UiMessage() = default;

AppMessage::AppMessage(const AppMessage& other) = default;
AppMessage::AppMessage(AppMessage&& other) noexcept(std::is_nothrow_move_constructible_v<AppMessageVariant>) =
    default;
AppMessage& AppMessage::operator=(const AppMessage& other) = default;
AppMessage& AppMessage::operator=(AppMessage&& other) noexcept(
    std::is_nothrow_move_assignable_v<AppMessageVariant>) = default;
AppMessage::~AppMessage() = default;

namespace {

// The window is stored as given: kAllWindows gets no special handling here and still yields one
// event per list entry, not one per window.
UiEvents for_window(WindowId window, std::initializer_list<ModelEvent> list) {
    UiEvents events;
    events.reserve(list.size());
    // Elements of an initializer_list are const, so each event is copied into the result, even one
    // whose key was moved in by the builder.
    for (const auto& what : list)
        events.push_back(AddressedEvent{what, window});
    return events;
}

}  // namespace

UiEvents full_sync_events(WindowId window) {
    return for_window(
        window,
        {ev::SettingsChanged{}, ev::TabsChanged{}, ev::TabGroupsChanged{}, ev::TerminalLayoutChanged{},
         ev::TerminalScreenChanged{}, ev::LeftPanelShown{}, ev::ChatPanelShown{}, ev::FileExplorerChanged{},
         ev::RecentProjectsChanged{}, ev::RecentCommandsChanged{}, ev::TerminalProfilesChanged{},
         ev::AiConversationsChanged{}, ev::AiConversationMessagesChanged{}, ev::GitFilesChanged{},
         ev::GitHistoryChanged{}, ev::GitBranchesChanged{}, ev::GitStashesChanged{},
         ev::GitSubmodulesChanged{}, ev::FindResultsChanged{}});
}

UiEvents tab_strip_events(WindowId window) {
    return for_window(window, {ev::TabsChanged{}, ev::TabGroupsChanged{}});
}

UiEvents terminal_layout_events(WindowId window) {
    return for_window(window, {ev::TerminalLayoutChanged{}, ev::TerminalScreenChanged{}});
}

UiEvents terminal_buffer_events(WindowId window) {
    return for_window(window, {ev::TerminalScreenChanged{}});
}

UiEvents file_explorer_events(WindowId window) {
    return for_window(window, {ev::FileExplorerChanged{}});
}

UiEvents terminal_profiles_events(WindowId window) {
    return for_window(window, {ev::TerminalProfilesChanged{}});
}

UiEvents ai_conversation_messages_events(WindowId window) {
    return for_window(window, {ev::AiConversationMessagesChanged{}});
}

UiEvents git_files_events(WindowId window) {
    return for_window(window, {ev::GitFilesChanged{}});
}

UiEvents screen_stream_events(WindowId window, std::string source_key) {
    return for_window(window, {ev::ScreenStreamChanged{std::move(source_key)}});
}

UiEvents screen_stream_frame_events(WindowId window, std::string source_key) {
    return for_window(window, {ev::ScreenFrameArrived{std::move(source_key)}});
}

AddressedEvent status_message_event(StatusMessage message) {
    // Taken before the message is moved from, so the address does not depend on what the move
    // leaves behind.
    const WindowId window = message.window;
    return AddressedEvent{std::move(message), window};
}

AddressedEvent window_event(WindowId window, ModelEvent what) {
    return AddressedEvent{std::move(what), window};
}

void append_events(UiEvents& events, UiEvents more) {
    // The events are moved out of `more`, which is this function's own copy: appending a list to
    // itself reads from separate storage, so growth cannot invalidate the source iterators.
    // Existing events stay in front: 2 tab strip events plus 19 full sync events give 21, tabs
    // first. Duplicates are kept, and an empty `more` changes nothing.
    events.insert(events.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

}  // namespace quarn::app::app_state

#include "app/app_state/messages.hpp"

#include <utility>

namespace quarn::app::app_state {
namespace {

UiEvents kinds(WindowId window, std::initializer_list<std::uint32_t> list) {
    UiEvents events;
    events.reserve(list.size());
    for (auto kind : list)
        events.emplace_back(kind, std::optional<WindowId>(window));
    return events;
}

}  // namespace

UiEvents full_sync_events(WindowId window) {
    using namespace event_kind;
    return kinds(window, {kSettings, kTabStrip, kTabStripAndGroups, kTerminalLayout, kTerminalBuffer,
                          kLeftPanelShown, kChatPanelShown, kFileExplorer, kRecentProjects, kRecentCommands,
                          kTerminalProfiles, kAiConversations, kAiConversationMessages, kGitFiles,
                          kGitHistory, kGitBranches, kGitStashes, kGitSubmodules, kFindResults});
}

UiEvents tab_strip_events(WindowId window) {
    return kinds(window, {event_kind::kTabStrip, event_kind::kTabStripAndGroups});
}

UiEvents terminal_layout_events(WindowId window) {
    return kinds(window, {event_kind::kTerminalLayout, event_kind::kTerminalBuffer});
}

UiEvents terminal_buffer_events(WindowId window) {
    return kinds(window, {event_kind::kTerminalBuffer});
}

UiEvents file_explorer_events(WindowId window) {
    return kinds(window, {event_kind::kFileExplorer});
}

UiEvents terminal_profiles_events(WindowId window) {
    return kinds(window, {event_kind::kTerminalProfiles});
}

UiEvents ai_conversation_messages_events(WindowId window) {
    return kinds(window, {event_kind::kAiConversationMessages});
}

UiEvents git_files_events(WindowId window) {
    return kinds(window, {event_kind::kGitFiles});
}

UiEvents screen_stream_events(WindowId window, std::string source_key) {
    UiEvents events;
    events.emplace_back(event_kind::kScreenStream, std::move(source_key), std::optional<WindowId>(window));
    return events;
}

UiEvents screen_stream_frame_events(WindowId window, std::string source_key) {
    UiEvents events;
    events.emplace_back(event_kind::kScreenFrame, std::move(source_key), std::optional<WindowId>(window));
    return events;
}

UIEvent status_message_event(StatusMessage message) {
    const WindowId window = message.window;
    return UIEvent(event_kind::kStatus, std::move(message), std::optional<WindowId>(window));
}

UIEvent window_event(WindowId window, std::uint32_t kind) {
    return UIEvent(kind, std::optional<WindowId>(window));
}

void append_events(UiEvents& events, UiEvents more) {
    events.insert(events.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

}  // namespace quarn::app::app_state

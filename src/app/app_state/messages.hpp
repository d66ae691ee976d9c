#pragma once
// What the application model tells the windows (UI events and their builders, status messages) and
// what reaches the model from other threads and from components (AppMessage, UiMessage).

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/records/session_id.hpp"
#include "ui/ui_event.hpp"
#include "ui/window_id.hpp"

namespace quarn::app::app_state {

using ui::UIEvent;
using ui::WindowId;
using UiEvents = std::vector<UIEvent>;

// A target that addresses every window (2^39).
inline constexpr WindowId kAllWindows{549755813888ULL};

// Kinds of the events the model emits; components react to them by reading the model again.
namespace event_kind {
inline constexpr std::uint32_t kSync0 = 0;
inline constexpr std::uint32_t kTabStrip = 1;
inline constexpr std::uint32_t kTabStripAndGroups = 2;
inline constexpr std::uint32_t kTerminalBuffer = 3;
inline constexpr std::uint32_t kTerminalLayout = 4;
inline constexpr std::uint32_t kSync5 = 5;
inline constexpr std::uint32_t kSync6 = 6;
inline constexpr std::uint32_t kFileExplorer = 7;
inline constexpr std::uint32_t kRecentProjects = 8;
inline constexpr std::uint32_t kRecentCommands = 9;
inline constexpr std::uint32_t kTerminalProfiles = 10;
inline constexpr std::uint32_t kAiConversations = 11;
inline constexpr std::uint32_t kAiConversationMessages = 12;
inline constexpr std::uint32_t kGitFiles = 13;
inline constexpr std::uint32_t kGitHistory = 14;
inline constexpr std::uint32_t kGitCommitFiles = 15;
inline constexpr std::uint32_t kEditorContent = 16;
inline constexpr std::uint32_t kGitDiff = 17;
inline constexpr std::uint32_t kGitCommitMessage = 18;
inline constexpr std::uint32_t kHunkAnalysis = 19;
inline constexpr std::uint32_t kGitBranches = 20;
inline constexpr std::uint32_t kFindResults = 21;
inline constexpr std::uint32_t kAttention = 22;
inline constexpr std::uint32_t kVoiceTranscription = 23;
inline constexpr std::uint32_t kWindowValue = 26;
inline constexpr std::uint32_t kFileSaved = 27;
inline constexpr std::uint32_t kStatus = 28;
inline constexpr std::uint32_t kDebugPanel = 29;
inline constexpr std::uint32_t kActiveSessionChanged = 30;
inline constexpr std::uint32_t kTranslation = 32;
inline constexpr std::uint32_t kVoicePolish = 33;
inline constexpr std::uint32_t kGitRebase = 36;
inline constexpr std::uint32_t kConnectionState = 37;
inline constexpr std::uint32_t kScreenCatalogue = 38;
inline constexpr std::uint32_t kScreenStream = 39;
inline constexpr std::uint32_t kScreenFrame = 40;
inline constexpr std::uint32_t kScreenStats = 41;
inline constexpr std::uint32_t kGitStashes = 42;
inline constexpr std::uint32_t kGitSubmodules = 43;
}  // namespace event_kind

enum class StatusLevel : std::uint8_t { Info = 0, Success = 1, Warning = 2, Error = 3 };

// One status-bar message, already translated and formatted.
struct StatusMessage {
    std::string text;
    WindowId window;
    StatusLevel level = StatusLevel::Info;
    bool operator==(const StatusMessage&) const = default;
};

// ---- Builders: each returns events for one window, in a fixed order --------------------------------

// Everything the window shows: 19 events, kinds 0, 1, 2, 4, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 20,
// 42, 43, 21.
UiEvents full_sync_events(WindowId window);
UiEvents tab_strip_events(WindowId window);                 // 1, 2
UiEvents terminal_layout_events(WindowId window);           // 4, 3
UiEvents terminal_buffer_events(WindowId window);           // 3
UiEvents file_explorer_events(WindowId window);             // 7
UiEvents terminal_profiles_events(WindowId window);         // 10
UiEvents ai_conversation_messages_events(WindowId window);  // 12
UiEvents git_files_events(WindowId window);                 // 13
// 39 / 40 with the source key as payload.
UiEvents screen_stream_events(WindowId window, std::string source_key);
UiEvents screen_stream_frame_events(WindowId window, std::string source_key);
// Kind 28 for the message's own window, the message as payload.
UIEvent status_message_event(StatusMessage message);
// One event of `kind` for `window`, without payload.
UIEvent window_event(WindowId window, std::uint32_t kind);

// Appends `more` to `events`.
void append_events(UiEvents& events, UiEvents more);

// ---- Commands of the UI (UiMessage) ----------------------------------------------------------------

namespace ui_message {
struct ShowStatus {
    StatusMessage message;
};
}  // namespace ui_message

struct UiMessage : std::variant<ui_message::ShowStatus> {
    using ShowStatus = ui_message::ShowStatus;
    using variant::variant;
};

// ---- Messages into the UI thread (AppMessage) ------------------------------------------------------

namespace app_message {
struct Ui {
    UiMessage message;
};
struct TerminalUpdated {
    core::SessionId session_id;
};
}  // namespace app_message

struct AppMessage : std::variant<app_message::Ui, app_message::TerminalUpdated> {
    using Ui = app_message::Ui;
    using TerminalUpdated = app_message::TerminalUpdated;
    using variant::variant;
};

}  // namespace quarn::app::app_state

#pragma once
// The chat panel beside a terminal tab: the conversation of the AI tool running in the tab's session,
// a list of its conversations, and an input whose Enter types the text into the session.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// clang-format off
#include "app/ui/framework.hpp"
#include "app/ui/chat_area/chat_area.hpp"
#include "app/ui/chat/chat_header.hpp"
#include "app/ui/chat/conversation_dropdown.hpp"
#include "app/ui/chat/conversation_view.hpp"
// clang-format on

namespace quarn::app::ui::chat {

// What Enter in the chat input sends: the trimmed text and a carriage return; none for blank input.
std::optional<std::string> chat_text_to_send(std::string_view input);
// The input's completions from a server's command history: the commands in their order, less empty
// ones and ones that hold a line feed.
std::vector<std::string> completions_from_history(const std::vector<core::TerminalCommandHistory>& history);
// Whether the key is the panel's send key: Return or keypad Enter without Control, Shift or Option.
bool is_send_key(const fw::KeyEvent& e);

class ChatPanel : public UIComponent {
public:
    ChatPanel();
    ~ChatPanel() override;

    ChatHeader& header() { return header_; }
    ConversationView& view() { return view_; }
    chat_area::ChatArea& input() { return input_; }
    ConversationDropdown& dropdown() { return dropdown_; }

    void set_colors(const widgets::ThemeColors& theme);
    void set_conversations(std::vector<ConversationInfo> rows);
    // Reads the window's active tab from the model: its conversations and the watched conversation.
    void sync_conversations();
    void sync_messages();
    // Refills the input's completions with the command history of the focused window's active session's
    // server, or of the server the model keeps history for when no session is active.
    void sync_autocomplete();
    const std::vector<std::string>& completions() const { return *completions_; }
    void toggle_dropdown();
    // A row chosen in the dropdown: stop watching the shown conversation and read the chosen one.
    void load_conversation(std::string id);
    // Enter in the input: sends to the window's active session. True when the key was taken.
    bool send_input();

    // The surface the content panel uses: focus, blur and the drop cursor of the input.
    bool input_focused() const { return input_focused_; }
    void set_input_focused(bool focused) { input_focused_ = focused; }
    void clear_in_progress() { input_focused_ = false; }
    void update_drop_cursor(std::int32_t x, std::int32_t y) { drop_cursor = std::pair{x, y}; }
    void clear_drop_cursor() { drop_cursor.reset(); }
    void insert_text_at_drop(const std::string& text);
    std::function<void()> on_blur;
    std::optional<std::pair<std::int32_t, std::int32_t>> drop_cursor;

    // Sends typed bytes to a session (the model's road by default; tests watch it).
    std::function<void(const core::SessionId&, std::string bytes, bool clear_selection)> send_bytes;
    // Runs `task` after `delay` off the UI thread (a task on the application's runtime by default).
    std::function<void(std::chrono::milliseconds delay, std::function<void()> task)> run_later;

    Size measure(const Constraints& c) override { return c.clamp(c.max_w, c.max_h); }
    void arrange(const Rect& rect) override;
    void paint(DrawContext& ctx) override;
    void register_children() override;
    void handle_event(UIEvent& e) override;
    void save_state(fw::SessionPersistState& s) override;
    void restore_state(const fw::SessionPersistState& s) override;
    EventResult on_mouse_up(const MouseEvent& e) override;
    EventResult on_mouse_move(const MouseEvent& e) override;

private:
    ChatHeader header_;
    ConversationView view_;
    chat_area::ChatArea input_;
    ConversationDropdown dropdown_;
    // Shared with the input, which reads it for its completion tail.
    std::shared_ptr<std::vector<std::string>> completions_ = std::make_shared<std::vector<std::string>>();
    ChatColors colors_;
    bool input_focused_ = false;
};

}  // namespace quarn::app::ui::chat

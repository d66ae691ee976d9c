#pragma once
// The AI chat pane. Stand-in body: its input focus, the blur callback and the drop cursor of its
// input area.

#include <functional>
#include <optional>
#include <string>

#include "app/ui/stand_in_pane.hpp"

namespace quarn::app::ui::chat {

class ChatPanel : public StandInPane {
public:
    ChatPanel() : StandInPane("Chat") {}

    bool input_focused() const { return input_focused_; }
    void set_input_focused(bool focused) { input_focused_ = focused; }
    // Drops the half-typed completion and selection of the input.
    void clear_in_progress() { input_focused_ = false; }
    // ChatArea's drop cursor and insertion.
    void update_drop_cursor(std::int32_t x, std::int32_t y) { drop_cursor = std::pair{x, y}; }
    void clear_drop_cursor() { drop_cursor.reset(); }
    void insert_text_at_drop(const std::string& text) {
        input += text;
        drop_cursor.reset();
    }

    std::function<void()> on_blur;
    std::optional<std::pair<std::int32_t, std::int32_t>> drop_cursor;
    std::string input;

private:
    bool input_focused_ = false;
};

}  // namespace quarn::app::ui::chat

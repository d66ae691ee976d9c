#pragma once
// The multi-line input of the commit box (and later of the chat): a soft-wrapped text input that grows
// from its minimum to its maximum height with its text, with an AI button in its top-right corner. The
// host drives AI generation: the button turns busy, a wake thread keeps the loop turning, and the
// generated text is typed out a few characters per turn. A translate button, when enabled, shows a
// translation of the text in place of it (read-only) and toggles back; any edit forgets it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The framework and the widgets first: inside quarn::app they say `ui::` for the framework, which the
// namespace quarn::app::ui hides once declared (so the include sorter must leave them here).
// clang-format off
#include "app/ui/framework.hpp"
#include "app/widgets/text_input/text_input.hpp"
// clang-format on

#include "app/ui/chat_area/helpers.hpp"
#include "app/ui/wake_thread.hpp"

namespace quarn::app::ui::chat_area {

enum class AiButtonStatus : std::uint8_t { Disabled = 0, Idle = 1, Busy = 2 };

class ChatArea : public UIComponent {
public:
    explicit ChatArea(ChatAreaOptions options = {});
    ~ChatArea() override;

    // The edited text, never the translation shown over it.
    std::string value() const { return snapshot_visible_ ? text_ : input_.value(); }
    // Replaces the text; the height follows.
    void set_value(std::string_view text);
    std::uint64_t id() const { return state().id; }
    // The height the text asks for at the current width.
    std::int32_t height() const;
    std::size_t visual_lines() const;
    const ChatAreaOptions& options() const { return options_; }
    widgets::TextInput& input() { return input_; }
    Rect ai_button_frame() const;
    Rect translate_button_frame() const;

    // ---- translation ----
    bool is_translate_btn_visible_for_frame(std::int32_t h) const;
    bool is_translation_snapshot_visible() const { return snapshot_visible_; }
    const std::optional<std::string>& translation_snapshot() const { return snapshot_; }
    // The translate button: hides or shows the translation, or asks the host for one.
    void toggle_translation();
    void clear_translation_snapshot();

    // ---- AI generation ----
    bool ai_generating() const { return ai_generating_; }
    AiButtonStatus ai_status() const { return ai_status_; }
    // Busy look, empty text, and a wake thread ("quarn-commit-ai") every 16 ms until it ends.
    void start_ai_generation(WakeFn wake = default_wake());
    void stop_ai_generation();
    void stop_typing_wake_loop();
    bool typing_wake_running() const { return typing_wake_stop_ != nullptr; }
    // The text is typed out by tick(); generation ends once it is all shown.
    void type_out(std::string text, TypingAnimation::Clock::time_point now);
    // One turn of the typing animation; true when the text changed.
    bool tick(TypingAnimation::Clock::time_point now);
    const TypingAnimation& typing() const { return typing_; }

    // A key the host takes first (true: consumed).
    std::function<bool(const fw::KeyEvent&)> key_hook;
    std::function<void()> on_ai_click;
    // Asked for a translation; the answer comes as a translation event for this box's id.
    std::function<void()> on_translate_click;
    std::function<void()> on_change;
    // The height the text asks for changed: the host lays the input out again.
    std::function<void()> on_height_change;

    Size measure(const Constraints& c) override { return c.clamp(c.max_w, height()); }
    void arrange(const Rect& rect) override;
    void register_children() override;
    void paint(DrawContext& ctx) override;
    void handle_event(UIEvent& e) override;
    EventResult on_mouse_down(const MouseEvent& e) override;
    EventResult on_mouse_up(const MouseEvent& e) override;
    EventResult on_mouse_move(const MouseEvent& e) override;

private:
    void text_changed();
    void show_snapshot(bool show);
    std::int32_t wrap_width() const;

    ChatAreaOptions options_;
    widgets::TextInput input_;
    widgets::IconButton ai_button_;
    widgets::IconButton translate_button_;
    std::optional<std::string> snapshot_;
    bool snapshot_visible_ = false;
    std::string text_;  // the edited text while the translation is shown
    AiButtonStatus ai_status_ = AiButtonStatus::Idle;
    bool ai_generating_ = false;
    TypingAnimation typing_;
    StopFlag typing_wake_stop_;
    std::int32_t last_height_ = 0;
};

}  // namespace quarn::app::ui::chat_area

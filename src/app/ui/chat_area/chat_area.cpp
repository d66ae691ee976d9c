#include "app/ui/chat_area/chat_area.hpp"

#include <algorithm>

namespace quarn::app::ui::chat_area {

namespace {

// A centre circle with eight short rays.
constexpr std::string_view kSparkle =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" viewBox="0 0 16 16" fill="none" )"
    R"(stroke="currentColor" stroke-width="1.3" stroke-linecap="round"><circle cx="8" cy="8" r="2.4"/>)"
    R"(<path d="M8 1.5v2M8 12.5v2M1.5 8h2M12.5 8h2M3.4 3.4l1.4 1.4M11.2 11.2l1.4 1.4M3.4 12.6l1.4-1.4)"
    R"(M11.2 4.8l1.4-1.4"/></svg>)";
constexpr std::string_view kStop =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" viewBox="0 0 16 16" fill="white">)"
    R"(<rect x="3" y="3" width="10" height="10" rx="1.5"/></svg>)";

}  // namespace

ChatArea::ChatArea(ChatAreaOptions options) : options_(std::move(options)), ai_button_(kSparkle, 14) {
    input_.set_multiline();
    input_.set_soft_wrap(true);
    input_.set_borderless(true);
    input_.set_font_size(12);
    input_.set_padding(8, 4, 32, 4);
    if (!options_.placeholder_key.empty()) input_.set_placeholder_key(options_.placeholder_key);
}

ChatArea::~ChatArea() {
    stop_typing_wake_loop();
}

std::int32_t ChatArea::wrap_width() const {
    return std::max(1, frame().w - 40);
}

std::size_t ChatArea::visual_lines() const {
    if (input_.value().empty()) return 1;
    return std::max<std::size_t>(1, input_.line_count_for_width(wrap_width()));
}

std::int32_t ChatArea::height() const {
    return chat_area_height(visual_lines(), options_);
}

Rect ChatArea::ai_button_frame() const {
    const Rect f = frame();
    return Rect{f.x + f.w - 28, f.y + 2, 22, 22};
}

void ChatArea::set_value(std::string_view text) {
    input_.set_value(text);
    input_.move_cursor_to_end(false);
    text_changed();
}

void ChatArea::text_changed() {
    invalidate();
    const std::int32_t h = height();
    if (h != last_height_) {
        last_height_ = h;
        if (on_height_change) on_height_change();
    }
}

// ---- AI generation -----------------------------------------------------------------------------------

void ChatArea::start_ai_generation(WakeFn wake) {
    ai_generating_ = true;
    ai_status_ = AiButtonStatus::Busy;
    ai_button_.set_icon(kStop);
    set_value("");
    stop_typing_wake_loop();
    typing_wake_stop_ =
        start_periodic_wake("quarn-commit-ai", std::chrono::milliseconds(16), std::move(wake));
    invalidate();
}

void ChatArea::stop_typing_wake_loop() {
    stop_wake(typing_wake_stop_);
}

void ChatArea::stop_ai_generation() {
    ai_generating_ = false;
    typing_.clear();
    stop_typing_wake_loop();
    ai_status_ = AiButtonStatus::Idle;
    ai_button_.set_icon(kSparkle);
    ai_button_.invalidate();
    invalidate();
}

void ChatArea::type_out(std::string text, TypingAnimation::Clock::time_point now) {
    typing_.start(std::move(text), now);
}

bool ChatArea::tick(TypingAnimation::Clock::time_point now) {
    if (!ai_generating_ || !typing_.active()) return false;
    const auto shown = typing_.step(now);
    if (!shown) return false;
    const bool done = typing_.finished();
    set_value(*shown);
    if (on_change) on_change();
    if (done) stop_ai_generation();
    return true;
}

// ---- component ---------------------------------------------------------------------------------------

void ChatArea::register_children() {
    register_child(&input_);
    register_child(&ai_button_);
    input_.register_children();
    input_.on_change = [this] {
        text_changed();
        if (on_change) on_change();
    };
    input_.key_down_filter = [this](const fw::KeyEvent& e) {
        return key_hook && key_hook(e) ? EventResult::Consume : EventResult::Bubble;
    };
    ai_button_.set_click_callback([this] {
        if (ai_status_ != AiButtonStatus::Disabled && on_ai_click) on_ai_click();
    });
}

void ChatArea::arrange(const Rect& rect) {
    set_frame(rect);
    input_.arrange(rect);
    ai_button_.arrange(ai_button_frame());
    last_height_ = height();
}

void ChatArea::paint(DrawContext& ctx) {
    const Rect f = frame();
    if (!visible() || f.w <= 0 || f.h <= 0) {
        (void)input_.take_damage();
        (void)ai_button_.take_damage();
        (void)take_damage();
        return;
    }
    const ThemeColors& c = colors();
    ctx.fill_rounded_rect(f, 6, c.bg_sunken);
    ctx.stroke_rounded_rect(f, 6, input_.focused() ? c.accent : c.border);
    input_.paint(ctx);
    ai_button_.set_icon_color(ai_generating_ ? c.error : c.accent);
    ai_button_.paint(ctx);
    (void)take_damage();
}

EventResult ChatArea::on_mouse_down(const MouseEvent& e) {
    if (ai_button_frame().contains(e.x, e.y)) return EventResult::Consume;
    return input_.on_mouse_down(e);
}

EventResult ChatArea::on_mouse_up(const MouseEvent& e) {
    if (ai_button_frame().contains(e.x, e.y)) {
        if (ai_status_ != AiButtonStatus::Disabled && on_ai_click) on_ai_click();
        return EventResult::Consume;
    }
    return input_.on_mouse_up(e);
}

EventResult ChatArea::on_mouse_move(const MouseEvent& e) {
    ai_button_.set_hovered(ai_button_frame().contains(e.x, e.y));
    return input_.on_mouse_move(e);
}

}  // namespace quarn::app::ui::chat_area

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

// A globe: circle, equator, one meridian.
constexpr std::string_view kGlobe =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" viewBox="0 0 16 16" fill="none" )"
    R"(stroke="currentColor" stroke-width="1.2"><circle cx="8" cy="8" r="6"/><path d="M2 8h12"/>)"
    R"(<ellipse cx="8" cy="8" rx="2.6" ry="6"/></svg>)";

}  // namespace

ChatArea::ChatArea(ChatAreaOptions options)
    : options_(std::move(options)), ai_button_(kSparkle, 14), translate_button_(kGlobe, 14) {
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

Rect ChatArea::translate_button_frame() const {
    const Rect f = frame();
    return Rect{f.x + f.w - 28, f.y + 28, 22, 22};
}

void ChatArea::set_value(std::string_view text) {
    clear_translation_snapshot();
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

// ---- translation -------------------------------------------------------------------------------------

bool ChatArea::is_translate_btn_visible_for_frame(std::int32_t h) const {
    return options_.translate_enabled && visual_lines() > 1 && h > 55;
}

void ChatArea::show_snapshot(bool show) {
    if (show == snapshot_visible_ || (show && !snapshot_)) return;
    if (show) {
        text_ = input_.value();
        snapshot_visible_ = true;
        input_.set_value(*snapshot_);
    } else {
        snapshot_visible_ = false;
        input_.set_value(text_);
        text_.clear();
    }
    input_.move_cursor_to_end(false);
    text_changed();
}

void ChatArea::toggle_translation() {
    if (snapshot_visible_) {
        show_snapshot(false);
    } else if (snapshot_) {
        show_snapshot(true);
    } else if (on_translate_click) {
        on_translate_click();
    }
}

void ChatArea::clear_translation_snapshot() {
    if (!snapshot_ && !snapshot_visible_) return;
    show_snapshot(false);
    snapshot_.reset();
    invalidate();
}

void ChatArea::handle_event(UIEvent& e) {
    // The answer to this box's request: a translation (what the button asks for) or a polished text.
    std::optional<std::string> text;
    if (const auto* t = get_if<model_event::TranslationResult>(e); t && t->component_id == id())
        text = t->translation;
    else if (const auto* p = get_if<model_event::VoicePolishResult>(e); p && p->component_id == id())
        text = p->text;
    if (!text) {
        UIComponent::handle_event(e);
        return;
    }
    e.consumed = true;
    if (text->empty()) return;
    show_snapshot(false);
    snapshot_ = std::move(*text);
    show_snapshot(true);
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
    register_child(&translate_button_);
    input_.register_children();
    input_.on_change = [this] {
        if (snapshot_visible_) {
            // The translation is read-only: whatever changed it is undone.
            input_.set_value(*snapshot_);
            return;
        }
        // An edit forgets the translation.
        snapshot_.reset();
        text_changed();
        if (on_change) on_change();
    };
    input_.key_down_filter = [this](const fw::KeyEvent& e) {
        return key_hook && key_hook(e) ? EventResult::Consume : EventResult::Bubble;
    };
    ai_button_.set_click_callback([this] {
        if (ai_status_ != AiButtonStatus::Disabled && on_ai_click) on_ai_click();
    });
    translate_button_.set_click_callback([this] { toggle_translation(); });
}

void ChatArea::arrange(const Rect& rect) {
    set_frame(rect);
    input_.arrange(rect);
    ai_button_.arrange(ai_button_frame());
    translate_button_.arrange(translate_button_frame());
    last_height_ = height();
}

void ChatArea::paint(DrawContext& ctx) {
    const Rect f = frame();
    if (!visible() || f.w <= 0 || f.h <= 0) {
        (void)input_.take_damage();
        (void)ai_button_.take_damage();
        (void)translate_button_.take_damage();
        (void)take_damage();
        return;
    }
    const ThemeColors& c = colors();
    ctx.fill_rounded_rect(f, 6, c.bg_sunken);
    ctx.stroke_rounded_rect(f, 6, input_.focused() ? c.accent : c.border);
    input_.paint(ctx);
    ai_button_.set_icon_color(ai_generating_ ? c.error : c.accent);
    ai_button_.paint(ctx);
    if (is_translate_btn_visible_for_frame(f.h)) {
        translate_button_.set_icon_color(snapshot_visible_ ? c.accent : c.text_muted);
        translate_button_.paint(ctx);
    } else {
        (void)translate_button_.take_damage();
    }
    (void)take_damage();
}

EventResult ChatArea::on_mouse_down(const MouseEvent& e) {
    if (ai_button_frame().contains(e.x, e.y)) return EventResult::Consume;
    if (is_translate_btn_visible_for_frame(frame().h) && translate_button_frame().contains(e.x, e.y))
        return EventResult::Consume;
    return input_.on_mouse_down(e);
}

EventResult ChatArea::on_mouse_up(const MouseEvent& e) {
    if (ai_button_frame().contains(e.x, e.y)) {
        if (ai_status_ != AiButtonStatus::Disabled && on_ai_click) on_ai_click();
        return EventResult::Consume;
    }
    if (is_translate_btn_visible_for_frame(frame().h) && translate_button_frame().contains(e.x, e.y)) {
        toggle_translation();
        return EventResult::Consume;
    }
    return input_.on_mouse_up(e);
}

EventResult ChatArea::on_mouse_move(const MouseEvent& e) {
    ai_button_.set_hovered(ai_button_frame().contains(e.x, e.y));
    translate_button_.set_hovered(is_translate_btn_visible_for_frame(frame().h) &&
                                  translate_button_frame().contains(e.x, e.y));
    return input_.on_mouse_move(e);
}

}  // namespace quarn::app::ui::chat_area

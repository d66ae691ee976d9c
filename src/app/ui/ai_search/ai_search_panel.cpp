/*
 * Runs the view as a state machine over four phases, with the header always on top and one stage
 * below it. set_phase() is the single place where the phase changes: it starts or stops the
 * animated children, lays out the stage and asks for a repaint. Layout, painting and mouse routing
 * each switch on the same phase, so a new phase or child must be added to all of them. The user's
 * actions arrive through callbacks that register_children() connects.
 */
#include "app/ui/ai_search/ai_search_panel.hpp"

#include <algorithm>

#include "app/i18n/i18n.hpp"
#include "ui/app.hpp"

namespace quarn::app::ui::search {
namespace {

// True for empty text too, since find_first_not_of() then finds nothing.
bool blank(std::string_view text) {
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

AiSearchPanel::AiSearchPanel() {
    question_input_.set_placeholder_key("ai_search.question_placeholder");
}

AiSearchPanel::~AiSearchPanel() = default;

// Attaches the children and connects their callbacks; until it has run, the button, the question
// field and the back button do nothing here. The lambdas capture this, so the panel has to stay at
// the same address.
void AiSearchPanel::register_children() {
    for (UIComponent* c : std::initializer_list<UIComponent*>{&header_, &hero_, &question_input_, &waveform_,
                                                              &spinner_, &results_}) {
        register_child(c);
        c->register_children();
    }
    question_input_.on_submit = [this] {
        // Submitting only whitespace is ignored and the phase stays as it is.
        if (blank(question_input_.text())) return;
        // Copied before the phase changes, so the question is already in place when the thinking
        // stage begins.
        question_ = question_input_.text();
        answers_.clear();
        set_phase(AiPhase::Thinking);
    };
    hero_.set_on_click([this] {
        // One button does both: it starts listening, and while listening it stops and goes on to
        // thinking.
        if (phase_ == AiPhase::Listening) {
            run_search();
        } else {
            question_.clear();
            set_phase(AiPhase::Listening);
        }
    });
    header_.set_on_back([this] { go_back(); });
}

// Leaves the typed text in the question field, unlike reset().
void AiSearchPanel::go_back() {
    set_phase(AiPhase::Idle);
    question_.clear();
    answers_.clear();
    results_.set_results({}, {});
    // Called last, so the host finds the panel already idle and emptied.
    if (on_back_) on_back_();
}

void AiSearchPanel::reset() {
    set_phase(AiPhase::Idle);
    question_.clear();
    answers_.clear();
    results_.set_results({}, {});
    question_input_.set_value("");
    // Needed because set_phase() returns early when the panel is already idle and would then skip
    // the layout.
    layout_stage();
    invalidate();
}

void AiSearchPanel::run_search() {
    // The hero button clears the question when listening starts, so stopping it arrives here with
    // a blank one and the sample is used.
    if (blank(question_)) question_ = std::string(kAiSampleQuestion);
    set_phase(AiPhase::Thinking);
}

void AiSearchPanel::set_phase(AiPhase phase) {
    // Setting the current phase again doesn't restart its animation or timestamp.
    if (phase == phase_) return;
    phase_ = phase;
    switch (phase) {
        case AiPhase::Listening:
            hero_.set_recording(true);
            waveform_.start();
            spinner_.stop();
            listening_since_ = std::chrono::steady_clock::now();
            // tick() ends its own chain of frames in still phases, so entering an animated phase
            // has to wake the loop to start a new one.
            wake_loop_at(listening_since_);
            break;
        case AiPhase::Thinking:
            hero_.set_recording(false);
            waveform_.stop();
            spinner_.start();
            thinking_since_ = std::chrono::steady_clock::now();
            wake_loop_at(thinking_since_);
            break;
        case AiPhase::Idle:
        // Neither phase animates, and both can be entered from a running one, so the button,
        // waveform and spinner are all stopped.
        case AiPhase::Results:
            hero_.set_recording(false);
            waveform_.stop();
            spinner_.stop();
            break;
    }
    layout_stage();
    invalidate();
}

std::optional<TimePoint> AiSearchPanel::tick(TimePoint now) {
    // No next time means no more wake-ups. While animating, each call repaints and books the next
    // frame 16 ms later, about 60 per second.
    if (!animating()) return std::nullopt;
    invalidate();
    return now + kFramePeriod;
}

Rect AiSearchPanel::stage_frame() const {
    const Rect f = frame();
    // The area under the 30-pixel header; its height stops at 0 when the panel is shorter than
    // that.
    return Rect{f.x, f.y + 30, f.w, std::max(f.h - 30, 0)};
}

void AiSearchPanel::layout_stage() {
    const Rect f = frame();
    const Rect s = stage_frame();
    const std::int32_t cx = s.x + f.w / 2, cy = s.y + s.h / 2;
    // Every stage child is emptied first and only those of the current phase get a frame back.
    // Otherwise children of the previous phase would keep a stale area that still matches the
    // pointer.
    hero_.arrange(Rect{});
    question_input_.arrange(Rect{});
    waveform_.arrange(Rect{});
    spinner_.arrange(Rect{});
    results_.arrange(Rect{});
    switch (phase_) {
        case AiPhase::Idle: {
            // The stage is centred on cy. The button ends at cy - 28, paint() puts two 18-pixel
            // captions from cy - 16 to cy + 24, and the field starts at cy + 40. Moving one of
            // these means checking the others.
            hero_.arrange(Rect{cx - 28, cy - 84, 56, 56});
            // The field is 260 wide, or as wide as a narrower panel.
            const std::int32_t q = std::min(f.w, 260);
            question_input_.arrange(Rect{cx - q / 2, cy + 40, q, 26});
            break;
        }
        case AiPhase::Listening:
            // Ends at cy - 52, 24 pixels above the button, which is centred here because the
            // question field is gone.
            waveform_.arrange(Rect{f.x + 16, cy - 108, std::max(f.w - 32, 0), 56});
            hero_.arrange(Rect{cx - 28, cy - 28, 56, 56});
            break;
        case AiPhase::Thinking:
            spinner_.arrange(Rect{cx - 24, cy - 24, 48, 48});
            break;
        case AiPhase::Results:
            // Leaves a 16-pixel margin on each side: 46 is the 30-pixel header plus 16, and the 32
            // takes off both margins.
            results_.arrange(Rect{f.x + 16, f.y + 46, std::max(f.w - 32, 0), std::max(s.h - 32, 0)});
            break;
    }
}

void AiSearchPanel::arrange(const Rect& rect) {
    set_frame(rect);
    // Placed here and not in layout_stage(), because the header is the same in every phase.
    header_.arrange(Rect{rect.x, rect.y, rect.w, 30});
    layout_stage();
}

std::int32_t AiSearchPanel::draw_centered_caption(DrawContext& ctx, std::string_view text, std::int32_t y,
                                                  std::int32_t width, Color color, bool bold,
                                                  std::int32_t center_x) {
    const Rect r{center_x - width / 2, y, width, 18};
    ctx.set_font(std::nullopt, widgets::metrics().font_size, bold);
    ctx.set_text_color(color);
    ctx.push_clip(r);
    ctx.draw_text_ex(text, r, 1);
    ctx.pop_clip();
    // The returned y lets the caller stack a second caption under the first.
    return y + 18;
}

void AiSearchPanel::paint(DrawContext& ctx) {
    const Rect f = frame();
    if (visible() && !f.is_empty()) {
        const auto& c = colors();
        ctx.fill_rect(f, c.bg);
        header_.paint(ctx);
        const std::int32_t cx = f.x + f.w / 2;
        switch (phase_) {
            case AiPhase::Idle: {
                hero_.paint(ctx);
                question_input_.paint(ctx);
                // Captions hang from the frame layout_stage() gave the button, so they follow it
                // when the layout changes.
                const std::int32_t y = hero_.frame().bottom() + 12;
                const std::int32_t next =
                    draw_centered_caption(ctx, i18n::t("ai_search.ask"), y, 220, c.text_secondary, false, cx);
                draw_centered_caption(ctx, i18n::t("ai_search.hint"), next + 4, 220, c.text_secondary, false,
                                      cx);
                break;
            }
            case AiPhase::Listening: {
                waveform_.paint(ctx);
                hero_.paint(ctx);
                const std::int32_t y = hero_.frame().bottom() + 12;
                const std::int32_t next = draw_centered_caption(ctx, i18n::t("ai_search.tap_to_stop"), y, 220,
                                                                c.text_secondary, true, cx);
                // A question, if there is one, takes the place of the listening caption.
                if (!question_.empty())
                    draw_centered_caption(ctx, question_, next + 4, 240, c.text, false, cx);
                else
                    draw_centered_caption(ctx, i18n::t("ai_search.listening"), next + 4, 240,
                                          c.text_secondary, true, cx);
                break;
            }
            case AiPhase::Thinking:
                spinner_.paint(ctx);
                draw_centered_caption(ctx, i18n::t("ai_search.thinking"), spinner_.frame().bottom() + 12, 220,
                                      c.text_secondary, false, cx);
                break;
            case AiPhase::Results:
                results_.paint(ctx);
                break;
        }
    }
    widgets::finish_paint(*this);
}

EventResult AiSearchPanel::on_mouse_down(const MouseEvent& e) {
    if (!usable()) return EventResult::Bubble;
    // The header is checked first in every phase, so going back also works during the animations.
    if (header_.frame().contains(e.x, e.y)) return header_.on_mouse_down(e);
    switch (phase_) {
        case AiPhase::Idle:
            if (hero_.hit_test(e.x, e.y)) return hero_.on_mouse_down(e);
            if (question_input_.frame().contains(e.x, e.y)) return question_input_.on_mouse_down(e);
            break;
        case AiPhase::Listening:
            if (hero_.hit_test(e.x, e.y)) return hero_.on_mouse_down(e);
            break;
        case AiPhase::Thinking:
            break;
        case AiPhase::Results:
            if (results_.frame().contains(e.x, e.y)) return results_.on_mouse_down(e);
            break;
    }
    return EventResult::Consume;
}

EventResult AiSearchPanel::on_mouse_up(const MouseEvent& e) {
    if (!usable()) return EventResult::Bubble;
    if (header_.frame().contains(e.x, e.y)) return header_.on_mouse_up(e);
    switch (phase_) {
        case AiPhase::Idle:
            // Goes by the pressed state, not the position, so the button gets its release even
            // when the pointer has slid off it.
            if (hero_.is_pressed()) return hero_.on_mouse_up(e);
            if (question_input_.frame().contains(e.x, e.y)) return question_input_.on_mouse_up(e);
            break;
        case AiPhase::Listening:
            if (hero_.is_pressed()) return hero_.on_mouse_up(e);
            break;
        case AiPhase::Thinking:
            break;
        case AiPhase::Results:
            // No frame check, so a scrollbar drag released in the margin beside the list still
            // ends.
            return results_.on_mouse_up(e);
    }
    return EventResult::Consume;
}

EventResult AiSearchPanel::on_mouse_move(const MouseEvent& e) {
    if (!usable()) return EventResult::Bubble;
    // Moving off the header counts as leaving it, which clears the back button's highlight and
    // cancels a press begun there.
    if (header_.frame().contains(e.x, e.y))
        header_.on_mouse_move(e);
    else
        header_.on_mouse_leave();
    switch (phase_) {
        case AiPhase::Idle:
            hero_.on_mouse_move(e);
            if (question_input_.frame().contains(e.x, e.y)) question_input_.on_mouse_move(e);
            break;
        case AiPhase::Listening:
            hero_.on_mouse_move(e);
            break;
        case AiPhase::Thinking:
            break;
        case AiPhase::Results:
            // Sent wherever the pointer is, so a scrollbar drag goes on outside the list and rows
            // lose their highlight.
            results_.on_mouse_move(e);
            break;
    }
    return EventResult::Consume;
}

// Reaches the children of other phases too, so no highlight is left over after a phase change.
void AiSearchPanel::on_mouse_leave() {
    header_.on_mouse_leave();
    hero_.on_mouse_leave();
    results_.on_mouse_leave();
}

EventResult AiSearchPanel::on_mouse_wheel(const WheelEvent& e) {
    // Only the results scroll; in the other phases the wheel is left to an ancestor.
    if (!usable() || phase_ != AiPhase::Results) return EventResult::Bubble;
    return results_.on_mouse_wheel(e);
}

}  // namespace quarn::app::ui::search

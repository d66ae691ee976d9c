/*
 * Implements two floating bars, one for finding text and one for jumping to a line, on a shared
 * base that handles visibility, the right-aligned panel, hit testing and button hover. User input
 * arrives through the text field's callbacks or the mouse handlers and leaves through the on_...
 * callbacks, each checked for being set before it is called. register_children() has to run before
 * typing has an effect, because it connects the field. Child frames are set in arrange() only
 * while the bar is visible, so an arrange() must follow set_visible(true) before painting and hit
 * tests can match the bar's frame.
 */
#include "app/ui/editor/search_bar.hpp"

#include <charconv>

#include "app/widgets/paint_util.hpp"
#include "app/widgets/theme/style.hpp"

namespace quarn::app::ui::editor {

namespace {

constexpr std::int32_t kHeight = 30;
constexpr std::string_view kChevronUp =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="12" height="12" viewBox="0 0 12 12" fill="none" stroke="currentColor" stroke-width="1.3" stroke-linecap="round" stroke-linejoin="round"><path d="M3 7.5 6 4.5l3 3"/></svg>)";
constexpr std::string_view kChevronDown =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="12" height="12" viewBox="0 0 12 12" fill="none" stroke="currentColor" stroke-width="1.3" stroke-linecap="round" stroke-linejoin="round"><path d="M3 4.5 6 7.5l3-3"/></svg>)";
constexpr std::string_view kCross =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="12" height="12" viewBox="0 0 12 12" fill="none" stroke="currentColor" stroke-width="1.3" stroke-linecap="round"><path d="M3 3l6 6M9 3l-6 6"/></svg>)";

// Strips spaces and tabs from both ends and returns a view into the caller's text, so nothing is
// copied. Text made only of blanks gives an empty view.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

}  // namespace

// ---- FloatingBar -------------------------------------------------------------------------------------

FloatingBar::FloatingBar(std::int32_t width) : width_(width) {
    // Bars start hidden. The qualified call goes straight to the base class and skips the focus
    // handling of the override below.
    fw::UIComponent::set_visible(false);
}

void FloatingBar::set_visible(bool v) {
    if (v == visible()) return;
    // Focus is given up while the bar is still visible, so keystrokes do not keep going to a
    // hidden field.
    if (!v) input_.release_focus();
    fw::UIComponent::set_visible(v);
}

fw::Rect FloatingBar::panel_rect() const {
    if (!visible()) return fw::Rect{};
    const fw::Rect f = frame();
    // Anchored to the right edge of the frame: with x = 100, w = 800 and a width of 338 the panel
    // starts at 562.
    return fw::Rect{f.x + f.w - width_, f.y, width_, kHeight};
}

fw::Size FloatingBar::measure(const fw::Constraints&) {
    // The constraints are ignored: the size is fixed, and a hidden bar asks for no space.
    return visible() ? fw::Size{width_, kHeight} : fw::Size{0, 0};
}

bool FloatingBar::over_button(std::int32_t x, std::int32_t y) const {
    for (const auto* b : buttons_)
        if (b->frame().contains(x, y)) return true;
    return false;
}

bool FloatingBar::hit_test(std::int32_t x, std::int32_t y) const {
    // Only the field and the buttons count as hits. The gaps between them, and the counter, do
    // not, although the panel is painted there.
    return visible() && (input_.frame().contains(x, y) || over_button(x, y));
}

// Compares the pointer with the hover state each button holds and sends enter or leave only on a
// change. It must also be called for positions outside the buttons, or the last one would stay
// lit.
void FloatingBar::hover_buttons(std::int32_t x, std::int32_t y) {
    for (auto* b : buttons_) {
        const bool over = b->frame().contains(x, y);
        if (over != b->hovered()) {
            if (over) {
                b->on_mouse_enter();
            } else {
                b->on_mouse_leave();
            }
        }
    }
}

void FloatingBar::paint_panel(fw::DrawContext& ctx) {
    const auto& c = widgets::colors();
    const fw::Rect p = panel_rect();
    ctx.fill_rounded_rect(p, widgets::metrics().radius, c.bg_elevated);
    ctx.stroke_rounded_rect(p, widgets::metrics().radius, c.border);
}

// ---- SearchBar ---------------------------------------------------------------------------------------

SearchBar::SearchBar()
    : FloatingBar(338), prev_(kChevronUp, 14), next_(kChevronDown, 14), close_(kCross, 14) {
    // Filled here rather than in the base constructor, because the buttons are members of this
    // class and are built after the base. The pointers lead into this object, so it has to stay at
    // one address.
    buttons_ = {&prev_, &next_, &close_};
}

void SearchBar::register_children() {
    register_child(&input_);
    register_child(&prev_);
    register_child(&next_);
    register_child(&close_);
    input_.register_children();
    input_.on_change = [this] {
        // Empty text is reported too, so the host hears when the field is cleared.
        if (on_search) on_search(input_.value());
    };
    input_.on_submit = [this] { search_next(); };
    // Escape asks the host to close; the bar does not hide itself. Enter takes the same step as
    // on_submit, and other keys bubble so that normal typing goes on.
    input_.key_down_filter = [this](const fw::KeyEvent& e) {
        if (e.key.key == fw::Key::Escape) {
            if (on_close) on_close();
            return fw::EventResult::Consume;
        }
        if (e.key.key == fw::Key::Enter || e.key.key == fw::Key::NumpadEnter) {
            search_next();
            return fw::EventResult::Consume;
        }
        return fw::EventResult::Bubble;
    };
}

void SearchBar::set_counter(std::size_t current, std::size_t total) {
    // An unchanged pair costs no repaint, so the host may report it as often as it likes.
    if (current == current_ && total == total_) return;
    current_ = current;
    total_ = total;
    invalidate();
}

void SearchBar::refresh_search_if_needed() {
    // total_ is what the host last passed to set_counter(), so it stays 0 until matches are
    // reported. An empty field starts no search here.
    if (total_ == 0 && !input_.value().empty() && on_search) on_search(input_.value());
}

void SearchBar::search_next() {
    // The search comes before the step, so a host that finds matches inside on_search has them
    // ready when on_next runs.
    refresh_search_if_needed();
    if (on_next) on_next();
}

void SearchBar::arrange(const fw::Rect& f) {
    set_frame(f);
    if (!visible() || f.w <= 0 || f.h <= 0) return;
    // Everything is measured from the right edge r: the field ends at r - 130, the counter painted
    // by paint() fills r - 126 to r - 86, and the first button starts at r - 82. Moving one of
    // them means checking the counter's rectangle as well.
    const std::int32_t r = f.x + f.w, t = f.y;
    input_.arrange(fw::Rect{r - 330, t + 4, 200, 22});
    prev_.arrange(fw::Rect{r - 82, t + 5, 20, 20});
    next_.arrange(fw::Rect{r - 58, t + 5, 20, 20});
    close_.arrange(fw::Rect{r - 34, t + 5, 22, 20});
}

void SearchBar::paint(fw::DrawContext& ctx) {
    const fw::Rect f = frame();
    if (!visible() || f.w <= 0 || f.h <= 0) return;
    ctx.push_clip(f);
    paint_panel(ctx);
    input_.paint(ctx);
    // With no matches the counter is left out instead of showing zeros.
    if (total_ > 0) {
        ctx.set_font(std::nullopt, widgets::metrics().small_font_size, false);
        ctx.set_text_color(widgets::colors().text_muted);
        ctx.draw_text_ex(std::to_string(current_) + " / " + std::to_string(total_),
                         fw::Rect{f.x + f.w - 126, f.y + 4, 40, 22}, 1);
    }
    prev_.paint(ctx);
    next_.paint(ctx);
    close_.paint(ctx);
    ctx.pop_clip();
    widgets::finish_paint(*this);
}

fw::EventResult SearchBar::on_mouse_down(const fw::MouseEvent& e) {
    if (!visible()) return fw::EventResult::Bubble;
    // A press on a button is only claimed here; its callback runs in on_mouse_up().
    if (over_button(e.x, e.y)) return fw::EventResult::Consume;
    if (input_.frame().contains(e.x, e.y)) return input_.on_mouse_down(e);
    return fw::EventResult::Bubble;
}

fw::EventResult SearchBar::on_mouse_up(const fw::MouseEvent& e) {
    if (!visible()) return fw::EventResult::Bubble;
    if (prev_.frame().contains(e.x, e.y)) {
        // Stepping back refreshes an empty result first, just as search_next() does for stepping
        // forward.
        refresh_search_if_needed();
        if (on_prev) on_prev();
        return fw::EventResult::Consume;
    }
    if (next_.frame().contains(e.x, e.y)) {
        search_next();
        return fw::EventResult::Consume;
    }
    if (close_.frame().contains(e.x, e.y)) {
        if (on_close) on_close();
        return fw::EventResult::Consume;
    }
    if (input_.frame().contains(e.x, e.y)) return input_.on_mouse_up(e);
    return fw::EventResult::Bubble;
}

fw::EventResult SearchBar::on_mouse_move(const fw::MouseEvent& e) {
    if (!visible()) return fw::EventResult::Bubble;
    // Runs before the position is tested, so a button the pointer has just left gets its leave
    // call.
    hover_buttons(e.x, e.y);
    if (input_.frame().contains(e.x, e.y)) input_.on_mouse_move(e);
    return hit_test(e.x, e.y) ? fw::EventResult::Handled : fw::EventResult::Bubble;
}

// ---- GotoBar -----------------------------------------------------------------------------------------

GotoBar::GotoBar() : FloatingBar(190), close_(kCross, 14) {
    buttons_ = {&close_};
}

void GotoBar::register_children() {
    register_child(&input_);
    register_child(&close_);
    input_.register_children();
    // Shared by on_submit and the key filter. The filter outlives this method, so it holds its own
    // copy, which carries nothing but this.
    const auto submit = [this] {
        const std::string value = input_.value();  // trim's view must not outlive it
        const std::string_view s = trim(value);
        std::uint32_t n = 0;
        const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
        // The whole trimmed text must be a number that fits 32 bits: " 42 " gives 42, while "42a"
        // stops early, "-3" is not accepted for an unsigned type and "4294967296" is out of range.
        // Rejected input is dropped silently and the bar stays open.
        if (ec == std::errc() && end == s.data() + s.size() && !s.empty() && on_goto_line) on_goto_line(n);
    };
    input_.on_submit = submit;
    input_.key_down_filter = [this, submit](const fw::KeyEvent& e) {
        if (e.key.key == fw::Key::Escape) {
            if (on_close) on_close();
            return fw::EventResult::Consume;
        }
        if (e.key.key == fw::Key::Enter || e.key.key == fw::Key::NumpadEnter) {
            submit();
            return fw::EventResult::Consume;
        }
        return fw::EventResult::Bubble;
    };
}

void GotoBar::arrange(const fw::Rect& f) {
    set_frame(f);
    if (!visible() || f.w <= 0 || f.h <= 0) return;
    // Measured from the right edge: the label drawn in paint() ends at r - 120, the field runs
    // from r - 116 to r - 36, and the button starts at r - 32.
    const std::int32_t r = f.x + f.w, t = f.y;
    input_.arrange(fw::Rect{r - 116, t + 4, 80, 22});
    close_.arrange(fw::Rect{r - 32, t + 5, 20, 20});
}

void GotoBar::paint(fw::DrawContext& ctx) {
    const fw::Rect f = frame();
    if (!visible() || f.w <= 0 || f.h <= 0) return;
    ctx.push_clip(f);
    // The panel goes first because the label, field and button are drawn over it.
    paint_panel(ctx);
    ctx.set_font(std::nullopt, widgets::metrics().small_font_size, false);
    ctx.set_text_color(widgets::colors().text);
    ctx.draw_text_ex("Go to Line:", fw::Rect{f.x + f.w - 182, f.y + 4, 62, 22}, 0);
    input_.paint(ctx);
    close_.paint(ctx);
    ctx.pop_clip();
    widgets::finish_paint(*this);
}

fw::EventResult GotoBar::on_mouse_down(const fw::MouseEvent& e) {
    if (!visible()) return fw::EventResult::Bubble;
    // As in the find bar, the press is claimed and the closing waits for the release.
    if (over_button(e.x, e.y)) return fw::EventResult::Consume;
    if (input_.frame().contains(e.x, e.y)) return input_.on_mouse_down(e);
    return fw::EventResult::Bubble;
}

fw::EventResult GotoBar::on_mouse_up(const fw::MouseEvent& e) {
    if (!visible()) return fw::EventResult::Bubble;
    if (close_.frame().contains(e.x, e.y)) {
        if (on_close) on_close();
        return fw::EventResult::Consume;
    }
    if (input_.frame().contains(e.x, e.y)) return input_.on_mouse_up(e);
    return fw::EventResult::Bubble;
}

fw::EventResult GotoBar::on_mouse_move(const fw::MouseEvent& e) {
    if (!visible()) return fw::EventResult::Bubble;
    hover_buttons(e.x, e.y);
    return fw::EventResult::Handled;
}

}  // namespace quarn::app::ui::editor

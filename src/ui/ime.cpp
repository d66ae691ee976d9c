/*
 * Holds the composition text and caret in one mutex-guarded state, and draws that text over a
 * window's content. The caret is also kept per thread, so the thread that reported it can read it
 * back without the lock. The overlay needs a reported caret and a non-empty preedit whose owner is
 * the window being painted.
 */
#include "ui/ime.hpp"

#include <cmath>
#include <mutex>

#include "ui/draw_context.hpp"

namespace quarn::ui {

namespace {

struct Locked {
    std::mutex mutex;
    ImeState state;
};

Locked& locked() {
    static auto* l = new Locked();  // never destroyed: painting may run during static teardown
    return *l;
}

thread_local ImeCaret t_caret;

constexpr Color kPreeditBackground{0xff333333};
constexpr Color kPreeditText{0xffffffff};
constexpr float kPreeditFontSize = 13.0f;

}  // namespace

ImeState ime_state() {
    auto& l = locked();
    std::lock_guard lock(l.mutex);
    return l.state;
}

void set_focused_ime_insertion_point(std::int32_t x, std::int32_t y, std::int32_t height) {
    // At least 1, so a reported caret passes the overlay's height test.
    height = std::max(height, 1);
    t_caret = ImeCaret{x, y, height};
    auto& l = locked();
    std::lock_guard lock(l.mutex);
    l.state.caret_x = x;
    l.state.caret_y = y;
    l.state.caret_height = height;
}

ImeCaret focused_ime_caret() {
    return t_caret;
}

Rect ime_caret_rect() {
    return Rect{t_caret.x, t_caret.y - t_caret.height, 1, t_caret.height};
}

void set_ime_preedit(std::string text, WindowId owner) {
    auto& l = locked();
    std::lock_guard lock(l.mutex);
    l.state.preedit = std::move(text);
    l.state.owner = owner;
}

void clear_ime_preedit() {
    auto& l = locked();
    std::lock_guard lock(l.mutex);
    l.state.preedit.clear();
}

void draw_ime_preedit_overlay(DrawContext& ctx, WindowId window) {
    // Copied under the lock, then measured and drawn after its release, so painting never holds up
    // the setters.
    ImeState s;
    {
        auto& l = locked();
        std::lock_guard lock(l.mutex);
        if (l.state.preedit.empty()) return;
        s = l.state;
    }
    // Height 0 means that no caret has been reported yet.
    if (s.caret_height <= 0 || window != s.owner) return;
    ctx.set_font(ui_font(), kPreeditFontSize, false);
    ctx.set_text_color(kPreeditText);
    const auto w = static_cast<std::int32_t>(std::ceil(ctx.measure_text(s.preedit).width));
    if (w <= 0) return;
    // The caret's y is its bottom, so the box extends upwards: caret (100, 50), height 16 and text
    // width 30.2 give w = 31 and the box (100, 34, 35, 16), underlined at y = 49.
    const Rect box{s.caret_x, s.caret_y - s.caret_height, w + 4, s.caret_height};
    ctx.fill_rect(box, kPreeditBackground);
    ctx.draw_text_ex(s.preedit, box, 1);
    ctx.draw_line(s.caret_x, s.caret_y - 1, s.caret_x + w + 4, s.caret_y - 1,
                  kPreeditText);  // composition underline
}

}  // namespace quarn::ui

/*
 * Lays out a translation, places it beside an anchor on screen and runs the card's close cross and
 * scrollbar. Showing goes through load, which resets the scroll and builds the layout, then
 * through place_and_show, which needs the width and height that layout gave. New text and a moved
 * anchor take the same placing step without forcing the popup to show again. Painting records the
 * close and viewport rectangles that the mouse handlers test. The popup's dismissal runs hide,
 * which clears the state again.
 */
#include "app/widgets/translation_tip.hpp"

#include <algorithm>
#include <cmath>

#include "app/i18n/i18n.hpp"
#include "app/widgets/paint_util.hpp"
#include "app/widgets/text/text_wrap.hpp"
#include "ui/draw_context.hpp"
#include "ui/platform/window.hpp"

namespace quarn::app::widgets {
namespace {

constexpr float kFontSize = 12.0f;
// Text widths, without the 12 points of padding on each side: a layout 456 wide makes a card of
// 480, and one of 176 makes a card of 200.
constexpr std::int32_t kMaxLayoutWidth = 456;
constexpr std::int32_t kMinLayoutWidth = 176;
constexpr std::int32_t kMaxBodyHeight = 200;

constexpr std::string_view kGlobe =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" viewBox="0 0 16 16" fill="none" stroke="currentColor" stroke-width="1.3"><circle cx="8" cy="8" r="6.3"/><line x1="1.7" y1="8" x2="14.3" y2="8"/><ellipse cx="8" cy="8" rx="2.9" ry="6.3"/></svg>)";
constexpr std::string_view kCross =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="12" height="12" viewBox="0 0 12 12" fill="none" stroke="currentColor" stroke-width="1.2" stroke-linecap="round"><path d="M3.5 3.5l5 5M8.5 3.5l-5 5"/></svg>)";

// Paragraphs wrapped at the width, one line per break; the layout is as wide as asked.
class PlainParagraphLayout : public TipTextLayout {
public:
    TipLayout build(ui::DrawContext& ctx, const std::string& text, std::int32_t width,
                    float font_size) override {
        ctx.set_font(std::nullopt, font_size, false);
        TipLayout out;
        out.width = width;
        out.line_height = static_cast<std::int32_t>(std::ceil(font_size * 1.5f));
        CharWidthMap widths;
        std::size_t start = 0;
        // The test is <= so that empty text still gives one line and a final break gives an empty
        // last line: for "a\n" the start becomes 2, equal to the size, and the loop runs once
        // more.
        while (start <= text.size()) {
            const std::size_t end = std::min(text.find('\n', start), text.size());
            const std::string_view para(text.data() + start, end - start);
            std::size_t from = 0;
            // Each breakpoint is the offset in the paragraph where the next line starts. The rest
            // after the last one is added below the loop, so a paragraph without breakpoints is
            // still one line.
            for (const std::size_t brk :
                 calc_measured_wrap_breakpoints(para, static_cast<float>(width), 4, ctx, widths)) {
                out.lines.emplace_back(para.substr(from, brk - from));
                from = brk;
            }
            out.lines.emplace_back(para.substr(from));
            start = end + 1;
        }
        // The widest measured line may be narrower than the width asked for; rebuild_layout uses
        // the difference to shrink the card.
        for (const auto& line : out.lines)
            out.extent = std::max(out.extent, ceil_i32(ctx.measure_text(line).width));
        out.height = out.line_height * static_cast<std::int32_t>(out.lines.size());
        return out;
    }
    void draw(ui::DrawContext& ctx, const TipLayout& layout, const ThemeColors& colors,
              std::int32_t visible_top, std::int32_t visible_bottom, std::int32_t left,
              std::int32_t top) override {
        ctx.set_font(std::nullopt, kFontSize, false);
        ctx.set_text_color(colors.text);
        for (std::size_t i = 0; i < layout.lines.size(); ++i) {
            const std::int32_t y = top + static_cast<std::int32_t>(i) * layout.line_height;
            // Skips lines wholly outside the visible band. A line that is partly inside is drawn
            // in full and left to the clip set by paint.
            if (y + layout.line_height <= visible_top || y >= visible_bottom) continue;
            ctx.draw_text_ex(layout.lines[i], ui::Rect{left, y, layout.width, layout.line_height}, 0);
        }
    }
};

}  // namespace

std::shared_ptr<TipTextLayout> plain_paragraph_layout() {
    return std::make_shared<PlainParagraphLayout>();
}

std::pair<std::int32_t, std::int32_t> place_tip(const ui::Rect& anchor, std::int32_t anchor_x,
                                                std::int32_t width, std::int32_t height, ui::Size screen) {
    std::int32_t x = anchor_x;
    // On a screen 1000 wide, a card of 480 at 700 would end at 1180, past 996, so it moves to 516.
    // The clamp to 4 comes afterwards and wins when the card is wider than the screen.
    if (anchor_x + width > screen.w - 4) x = screen.w - width - 4;
    x = std::max(x, 4);
    std::int32_t y = anchor.y + anchor.h + 4;
    // On a screen 800 high, an anchor at 700 with height 20 and a card of 100 would reach 824,
    // past 796, so the card goes above, at 596.
    if (anchor.y + anchor.h + height + 4 > screen.h - 4) y = anchor.y - 4 - height;
    y = std::max(y, 4);
    return {x, y};
}

TranslationTip::TranslationTip(std::shared_ptr<TipTextLayout> layout) : text_layout_(std::move(layout)) {}

TranslationTip::~TranslationTip() = default;

void TranslationTip::show(ui::WindowId owner, std::string key, std::optional<std::string> translation,
                          ui::Rect anchor, std::int32_t anchor_x) {
    popup_.ensure_window(&ThemeColors::bg_elevated);
    // show can run many times on one popup, so the dismissal callback is set once, and the card
    // joins the popup's root only while that root has no child.
    if (!dismiss_wired_) {
        popup_.set_on_dismiss([this] { hide(); });
        dismiss_wired_ = true;
    }
    if (popup_.root().child_ptrs().empty()) popup_.root().register_child(this);
    load(owner, std::move(key), std::move(translation), anchor, anchor_x);
    place_and_show(true);
}

void TranslationTip::load(ui::WindowId owner, std::string key, std::optional<std::string> translation,
                          ui::Rect anchor, std::int32_t anchor_x) {
    owner_ = owner;
    tip_ = Tip{std::move(key), std::move(translation)};
    anchor_ = anchor;
    anchor_x_ = anchor_x;
    scroll_ = 0;
    rebuild_layout();
}

void TranslationTip::update_text(std::string translation) {
    // A translation that arrives after hide finds no tip and is dropped.
    if (!tip_) return;
    tip_->translation = std::move(translation);
    scroll_ = 0;
    rebuild_layout();
    // The new text can change the card's size, so an open card is placed again; one that is only
    // loaded just needs a repaint.
    if (popup_.is_open()) {
        place_and_show(false);
    } else {
        invalidate();
    }
}

void TranslationTip::reposition(ui::Rect anchor, std::int32_t anchor_x) {
    if (!popup_.is_open()) return;
    // An unchanged anchor returns early, which spares the window a resize and a repaint.
    if (anchor_ == anchor && anchor_x_ == anchor_x) return;
    anchor_ = anchor;
    anchor_x_ = anchor_x;
    place_and_show(false);
}

std::optional<std::string> TranslationTip::showing_key() const {
    if (!popup_.is_open() || !tip_) return std::nullopt;
    return tip_->key;
}

// Whether the popup was open is read before the state is cleared. on_hide_ runs last, when tip,
// anchor and layout are already gone, and it also runs if the popup was not open.
void TranslationTip::hide() {
    const bool was_open = popup_.is_open();
    tip_.reset();
    anchor_.reset();
    placement_.reset();
    close_hovered_ = false;
    // Closing in the middle of a drag has to release the drag mark here, because on_mouse_up
    // releases it only while dragging_ is set.
    if (dragging_) {
        dragging_ = false;
        set_dragged(false);
    }
    scroll_ = 0;
    max_scroll_ = 0;
    layout_.reset();
    if (was_open) popup_.hide();
    if (on_hide_) on_hide_();
}

void TranslationTip::rebuild_layout() {
    if (!tip_) return;
    const std::string text =
        tip_->translation ? *tip_->translation : std::string(i18n::t("translate.tip.loading"));
    auto ctx = ui::DrawContext::new_measuring();
    // The first pass at full width finds the widest line. If that leaves room, a second pass lays
    // the text out at the widest line's width, but not below the minimum: a widest line of 300
    // gives a card of 324 with the plain layout, one of 100 a card of 200.
    TipLayout lay = text_layout_->build(ctx, text, kMaxLayoutWidth, kFontSize);
    if (lay.extent <= kMaxLayoutWidth - 1)
        lay = text_layout_->build(ctx, text, std::max(lay.extent, kMinLayoutWidth), kFontSize);
    // A text 320 high can scroll by 120 in the body of 200, and the card is 236 high: 28 for the
    // title row above the text and 8 below it.
    max_scroll_ = std::max(lay.height - kMaxBodyHeight, 0);
    scroll_ = std::min(scroll_, max_scroll_);
    width_ = lay.width + 24;
    height_ = std::min(lay.height, kMaxBodyHeight) + 36;
    layout_ = std::move(lay);
}

void TranslationTip::place_and_show(bool force_show) {
    if (!anchor_) return;
    const auto owner = ui::platform::Window::by_id(owner_);
    if (!owner) return;
    const auto [x, y] = place_tip(*anchor_, anchor_x_, width_, height_, owner->screen_size());
    placement_ = ui::Rect{x, y, width_, height_};
    arrange(ui::Rect{0, 0, width_, height_});
    popup_.root().arrange(ui::Rect{0, 0, width_, height_});
    // Opening the popup takes a position in the owner's client coordinates, while an open popup's
    // window is moved with the screen position itself.
    if (force_show || !popup_.is_open()) {
        const auto [cx, cy] = owner->screen_to_client(x, y);
        popup_.show(owner_, cx, cy, static_cast<std::uint32_t>(width_), static_cast<std::uint32_t>(height_));
    } else if (auto w = popup_.window()) {
        w->resize(x, y, width_, height_);
        popup_.request_repaint();
    }
}

std::optional<TranslationTip::ScrollbarGeom> TranslationTip::scrollbar_geom() const {
    const std::int32_t vh = height_ - 36;
    if (max_scroll_ < 1 || vh < 1) return std::nullopt;
    // The thumb takes the share of the track that the body takes of the text. With a body of 200
    // and max_scroll_ 200, g is 40000 / 400 = 100, and a scroll of 100 puts the thumb at 28 + 100
    // * 100 / 200 = 78.
    const std::int32_t g = vh * vh / std::max(max_scroll_ + vh, 1);
    const ui::Rect track{width_ - 5, 28, 3, vh};
    const ui::Rect thumb{width_ - 5, 28 + scroll_ * (vh - std::max(g, 1)) / max_scroll_, 3, std::max(g, 20)};
    return ScrollbarGeom{track, thumb};
}

void TranslationTip::apply_scrollbar_drag(std::int32_t y) {
    if (!dragging_) return;
    const auto geom = scrollbar_geom();
    if (!geom) return;
    const ui::Rect& track = geom->track;
    const std::int32_t thumb_h = geom->thumb.h;
    // Turns the pointer back into a scroll offset, the reverse of scrollbar_geom. In its example a
    // thumb top of 78 is 50 into the track with 100 of room, so the scroll is 200 * 50 / 100 =
    // 100.
    const std::int32_t top = std::clamp(y - drag_grab_, track.y, std::max(track.y, track.bottom() - thumb_h));
    const std::int32_t room = std::max(track.h - thumb_h, 1);
    scroll_ = std::clamp(max_scroll_ * (top - track.y) / room, 0, max_scroll_);
    invalidate();
}

void TranslationTip::paint(ui::DrawContext& ctx) {
    const std::int32_t w = width_;
    const std::int32_t h = height_;
    ctx.fill_rounded_rect(ui::Rect{-1, -1, w + 2, h + 2}, 7, colors().border);
    ctx.fill_rounded_rect(ui::Rect{0, 0, w, h}, 6, colors().bg_elevated);
    ctx.draw_svg_tint(kGlobe, ui::Rect{12, 10, 12, 12}, colors().accent_strong);
    ctx.set_font(std::nullopt, 11.0f, true);
    ctx.set_text_color(colors().accent_strong);
    ctx.draw_text_ex(i18n::t("translate.tip.title"), ui::Rect{28, 8, w - 40, 16}, 1);
    // Kept for close_hit, so the cross can be hit only where the last paint put it.
    close_rect_ = ui::Rect{w - 28, 8, 16, 16};
    if (close_hovered_) ctx.fill_rounded_rect(close_rect_, 3, colors().hover);
    ctx.draw_svg_tint(kCross, ui::Rect{w - 25, 11, 10, 10},
                      close_hovered_ ? colors().text : colors().text_muted);
    if (layout_) {
        viewport_ = ui::Rect{0, 28, w, h - 36};
        ctx.push_clip(viewport_);
        // The text's top moves up by the scroll offset while the visible band stays fixed between
        // the title row and the bottom padding.
        text_layout_->draw(ctx, *layout_, colors(), 28, h - 8, 12, 28 - scroll_);
        ctx.pop_clip();
        if (const auto geom = scrollbar_geom()) {
            ctx.fill_rounded_rect(geom->track, 2, colors().bg_sunken);
            ctx.fill_rounded_rect(geom->thumb, 2, colors().border_strong);
        }
    }
    finish_paint(*this);
}

ui::EventResult TranslationTip::on_mouse_down(const ui::MouseEvent& e) {
    if (!(e.button == ui::MouseButton::left())) return ui::EventResult::Bubble;
    const auto geom = scrollbar_geom();
    // The area that takes a press is the right 12 points of the card, wider than the 3-point
    // track, so the bar is easier to catch.
    if (geom && e.x >= viewport_.right() - 12 && e.y >= geom->track.y && e.y < geom->track.bottom()) {
        dragging_ = true;
        // A press level with the thumb keeps its distance from the thumb's top, so the thumb does
        // not jump; a press elsewhere on the track centres the thumb on the pointer. Passing the
        // thumb's own x makes only the height count.
        drag_grab_ = geom->thumb.contains(geom->thumb.x, e.y) ? e.y - geom->thumb.y : geom->thumb.h / 2;
        set_dragged(true);
        apply_scrollbar_drag(e.y);
    } else if (close_hit(e.x, e.y)) {
        hide();
    }
    return ui::EventResult::Consume;
}

ui::EventResult TranslationTip::on_mouse_move(const ui::MouseEvent& e) {
    // During a drag only y matters: the pointer may leave the bar, and the cross does not react to
    // it.
    if (dragging_) {
        apply_scrollbar_drag(e.y);
        return ui::EventResult::Consume;
    }
    const bool over = close_hit(e.x, e.y);
    if (over != close_hovered_) {
        close_hovered_ = over;
        invalidate();
    }
    set_pointer_shape(over ? CursorKind::Hand : CursorKind::Arrow);
    return ui::EventResult::Handled;
}

ui::EventResult TranslationTip::on_mouse_up(const ui::MouseEvent&) {
    if (dragging_) {
        dragging_ = false;
        set_dragged(false);
        invalidate();
    }
    return ui::EventResult::Consume;
}

void TranslationTip::on_mouse_leave() {
    if (!close_hovered_) return;
    close_hovered_ = false;
    invalidate();
}

ui::EventResult TranslationTip::on_mouse_wheel(const ui::WheelEvent& e) {
    // A text that fits leaves the wheel event to bubble instead of swallowing it.
    if (!usable() || max_scroll_ <= 0) return ui::EventResult::Bubble;
    scroll_ = std::clamp(scroll_ - e.wheel_pixels(48.0f), 0, max_scroll_);
    invalidate();
    return ui::EventResult::Consume;
}

}  // namespace quarn::app::widgets

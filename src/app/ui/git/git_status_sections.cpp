/*
 * Lays out, scrolls and paints the column as a chain of rectangles, where a section's top is the
 * bottom of the one before it. Layout starts by refreshing the header counts and total height from
 * the lists, since that height decides whether width is given up to the scrollbar and how far the
 * offset may go. Wheel turns, track presses and drags change the offset and then lay the children
 * out again, because scrolling here means moving their frames. Painting repeats the visibility
 * tests of the layout and drops the pending damage of children it leaves out.
 */
#include "app/ui/git/git_status_sections.hpp"

#include <algorithm>

#include "app/ui/git/git_icons.hpp"

namespace quarn::app::ui::git {

namespace {

constexpr std::int32_t kH = GitStatusSections::kHeaderHeight;

// Children stay registered while hidden, so an empty rectangle replaces the frame left from the
// previous layout.
void hide(UIComponent& c) {
    c.arrange(Rect{});
}

}  // namespace

GitStatusSections::GitStatusSections()
    : staged_header_("git.staged_changes", icons::kMinus, "git.unstage_all", true),
      staged_list_(false),
      changes_header_("git.changes", icons::kPlus, "git.stage_all", false),
      unstaged_list_(true),
      stashes_header_("git.stashes"),
      submodules_header_("git.submodules") {
    changes_header_.set_extra_action_button(icons::kStash, "git_menu.stash_all");
}

// Gives up 14 pixels on the right once the content is taller than the frame, the same strip in
// which on_mouse_down starts a scrollbar drag. It reads the stored height, so sync_header_counts
// must have run since the lists last changed.
std::int32_t GitStatusSections::content_width() const {
    const Rect f = frame();
    return std::max(0, content_height_ > f.h ? f.w - 14 : f.w);
}

std::int32_t GitStatusSections::staged_list_visible_h() const {
    return staged_header_.collapsed() ? 0 : staged_list_.content_height();
}

std::int32_t GitStatusSections::unstaged_list_visible_h() const {
    // An expanded changes list always shows at least its empty text.
    return changes_header_.collapsed() ? 0 : std::max(unstaged_list_.content_height(), kH);
}

// The first 24 pixels are the changes header, which counts with or without staged files. With 60
// pixels of staged rows, 100 of changes and the other two lists empty, the total is 24 + 60 + 24 +
// 100 = 208. The sum is kept in 64 bits and capped before it is narrowed.
std::int32_t GitStatusSections::status_content_height() const {
    std::int64_t h = kH;
    if (has_staged_items()) h += staged_list_visible_h() + kH;
    h += unstaged_list_visible_h();
    if (!stash_list_.is_empty()) h += kH + (stashes_header_.collapsed() ? 0 : stash_list_.content_height());
    if (!submodule_list_.is_empty())
        h += kH + (submodules_header_.collapsed() ? 0 : submodule_list_.content_height());
    return static_cast<std::int32_t>(std::min<std::int64_t>(h, INT32_MAX));
}

// An unchanged height returns early and skips the clamp, so a caller that has changed the frame
// must clamp for itself, as arrange does.
void GitStatusSections::set_content_height(std::int32_t h) {
    h = std::max(h, 0);
    if (h == content_height_) return;
    content_height_ = h;
    clamp_scroll_offset();
    invalidate();
}

void GitStatusSections::sync_header_counts() {
    staged_header_.set_count(static_cast<std::uint32_t>(staged_list_.item_count()));
    changes_header_.set_count(static_cast<std::uint32_t>(unstaged_list_.item_count()));
    stashes_header_.set_count(static_cast<std::uint32_t>(stash_list_.len()));
    submodules_header_.set_count(static_cast<std::uint32_t>(submodule_list_.len()));
    set_content_height(status_content_height());
}

std::int32_t GitStatusSections::max_scroll() const {
    return std::max(content_height_ - frame().h, 0);
}

void GitStatusSections::clamp_scroll_offset() {
    scroll_offset_ = std::clamp(scroll_offset_, 0, max_scroll());
}

void GitStatusSections::set_scroll_offset(std::int32_t offset) {
    scroll_offset_ = offset;
    clamp_scroll_offset();
    reflow_after_scroll();
}

// Centres the thumb on `y` and turns its place in the track into an offset. For a frame 108 high
// over 216 of content, the track is 100, the thumb 50 and the largest offset 108; a press 54 below
// the top gives (54 - 4 - 25) * 108 / 50 = 54. Returns whether the offset changed but moves no
// children, so callers must reflow on true.
bool GitStatusSections::set_scroll_offset_from_y(std::int32_t y) {
    const Rect f = frame();
    const std::int32_t before = scroll_offset_;
    if (content_height_ <= f.h) {
        scroll_offset_ = 0;
        return before != 0;
    }
    const std::int64_t track = std::max(f.h - 8, 1);
    const std::int64_t thumb = std::max<std::int64_t>(std::int64_t{f.h} * track / content_height_, 18);
    const std::int64_t max = max_scroll();
    // The 18-pixel minimum can make the thumb as long as a short track, so the divisor is held at
    // 1 or above.
    const std::int64_t offset =
        (std::int64_t{y} - f.y - 4 - thumb / 2) * max / std::max<std::int64_t>(track - thumb, 1);
    scroll_offset_ = static_cast<std::int32_t>(std::clamp<std::int64_t>(offset, 0, max));
    return scroll_offset_ != before;
}

// Uses the same 4-pixel margins and 18-pixel minimum as set_scroll_offset_from_y; if they
// differed, the thumb would drift from the pointer during a drag. For 108 over 216 at offset 54,
// the thumb moves 50 * 54 / 108 = 25, so it spans 29 to 79 and is centred on 54 again. The early
// return also keeps the last divisor positive.
Rect scrollbar_thumb_rect(const Rect& f, std::int32_t content_height, std::int32_t offset) {
    if (content_height <= f.h) return Rect{};
    const std::int32_t track = f.h - 8;
    const std::int32_t thumb =
        std::max<std::int32_t>(static_cast<std::int32_t>(std::int64_t{f.h} * track / content_height), 18);
    const std::int32_t d =
        static_cast<std::int32_t>(std::int64_t{std::max(track - thumb, 0)} * offset / (content_height - f.h));
    return Rect{f.x + f.w - 7, f.y + 4 + d, 3, thumb};
}

Rect GitStatusSections::thumb_rect() const {
    return scrollbar_thumb_rect(frame(), content_height_, scroll_offset_);
}

void GitStatusSections::reflow_after_scroll() {
    arrange_status_children();
    invalidate();
}

// ---- layout ------------------------------------------------------------------------------------------

Rect GitStatusSections::unstaged_list_rect() const {
    // With staged rows 60 high and an offset of 10, the list starts -10 + 24 + 60 + 24 = 98 below
    // the frame's top, directly under the changes header at 74.
    const Rect f = frame();
    std::int32_t top = f.y - scroll_offset_ + kH;
    if (has_staged_items()) top += staged_list_visible_h() + kH;
    return Rect{f.x, top, content_width(), unstaged_list_visible_h()};
}

Rect GitStatusSections::stash_header_rect() const {
    if (stash_list_.is_empty()) return Rect{};
    const Rect u = unstaged_list_rect();
    return Rect{u.x, u.y + u.h, u.w, kH};
}

Rect GitStatusSections::stash_list_rect() const {
    if (stash_list_.is_empty() || stashes_header_.collapsed()) return Rect{};
    const Rect h = stash_header_rect();
    return Rect{h.x, h.y + kH, h.w, stash_list_.content_height()};
}

Rect GitStatusSections::submodule_header_rect() const {
    if (submodule_list_.is_empty()) return Rect{};
    const Rect u = unstaged_list_rect();
    std::int32_t top = u.y + u.h;
    if (!stash_list_.is_empty()) {
        const Rect h = stash_header_rect();
        // A collapsed stash list has an empty rectangle whose position means nothing, so the
        // header's bottom edge is used instead.
        top = stashes_header_.collapsed() ? h.y + h.h : stash_list_rect().y + stash_list_rect().h;
    }
    return Rect{u.x, top, u.w, kH};
}

void GitStatusSections::arrange_status_children() {
    // Must come first: the width and tops below depend on the content height and clamped offset
    // this leaves behind.
    sync_header_counts();
    const Rect f = frame();
    const std::int32_t w = content_width();
    if (has_staged_items()) {
        // The pinned header ignores the scroll offset, while everything after it has the offset
        // subtracted.
        staged_header_.arrange(Rect{f.x, f.y, w, kH});
        if (!staged_header_.collapsed())
            staged_list_.arrange(Rect{f.x, f.y - scroll_offset_ + kH, w, staged_list_.content_height()});
        else
            hide(staged_list_);
        changes_header_.arrange(Rect{f.x, f.y - scroll_offset_ + staged_list_visible_h() + kH, w, kH});
    } else {
        hide(staged_header_);
        hide(staged_list_);
        // Without staged files the changes header takes over the pinned place.
        changes_header_.arrange(Rect{f.x, f.y, w, kH});
    }
    unstaged_list_.arrange(unstaged_list_rect());
    stashes_header_.arrange(stash_header_rect());
    stash_list_.arrange(stash_list_rect());
    submodules_header_.arrange(submodule_header_rect());
    const Rect sh = submodule_header_rect();
    if (submodule_list_.is_empty() || submodules_header_.collapsed())
        hide(submodule_list_);
    else
        submodule_list_.arrange(Rect{sh.x, sh.y + kH, sh.w, submodule_list_.content_height()});
}

void GitStatusSections::arrange(const Rect& rect) {
    set_frame(rect);
    // Needed even if the content height stays the same: when a frame over 500 pixels of content
    // grows from 200 to 400, the largest offset falls from 300 to 100.
    clamp_scroll_offset();
    arrange_status_children();
}

void GitStatusSections::register_children() {
    for (UIComponent* c : std::initializer_list<UIComponent*>{
             &staged_header_, &staged_list_, &changes_header_, &unstaged_list_, &stashes_header_,
             &stash_list_, &submodules_header_, &submodule_list_})
        register_child(c);
    staged_header_.register_children();
    changes_header_.register_children();
    staged_list_.register_children();
    unstaged_list_.register_children();
}

// ---- paint -------------------------------------------------------------------------------------------

void GitStatusSections::paint(DrawContext& ctx) {
    const Rect f = frame();
    const auto clear = [](UIComponent& c) { (void)c.take_damage(); };
    if (f.w <= 0 || f.h <= 0) {
        for (UIComponent* c : child_ptrs())
            clear(*c);
        (void)take_damage();
        return;
    }
    const bool staged = has_staged_items();
    GitSectionHeader& pinned = staged ? staged_header_ : changes_header_;
    // Painted before the clip is pushed, because the clip begins beneath it.
    pinned.paint(ctx);
    if (f.h <= kH) {
        for (UIComponent* c : child_ptrs())
            clear(*c);
        (void)take_damage();
        return;
    }
    ctx.push_clip(Rect{f.x, f.y + kH, f.w, f.h - kH});
    // Spans the same height as the clip, so a list can skip rows that would be cut away entirely.
    const VisibleBand band{f.y + kH, f.y + f.h};
    staged_list_.set_visible_band(band);
    unstaged_list_.set_visible_band(band);
    stash_list_.set_visible_band(band);
    submodule_list_.set_visible_band(band);
    const auto paint_if = [&](UIComponent& c, bool shown) {
        if (shown)
            c.paint(ctx);
        else
            clear(c);
    };
    paint_if(staged_list_, staged && !staged_header_.collapsed());
    // The changes header is painted here only when it scrolls; without staged files it was already
    // painted as the pinned one.
    if (staged) changes_header_.paint(ctx);
    if (!staged) clear(staged_header_);
    paint_if(unstaged_list_, !changes_header_.collapsed());
    paint_if(stashes_header_, !stash_list_.is_empty());
    paint_if(stash_list_, !stash_list_.is_empty() && !stashes_header_.collapsed());
    paint_if(submodules_header_, !submodule_list_.is_empty());
    paint_if(submodule_list_, !submodule_list_.is_empty() && !submodules_header_.collapsed());
    ctx.pop_clip();
    if (content_height_ > f.h) {
        const ThemeColors& c = colors();
        ctx.fill_rounded_rect(Rect{f.x + f.w - 7, f.y + 4, 3, f.h - 8}, widgets::metrics().thumb_radius,
                              c.hover);
        ctx.fill_rounded_rect(thumb_rect(), widgets::metrics().thumb_radius, c.border_strong);
    }
    (void)take_damage();
}

// ---- mouse -------------------------------------------------------------------------------------------

EventResult GitStatusSections::on_mouse_wheel(const WheelEvent& e) {
    const Rect f = frame();
    // Bubbles when there is nothing to scroll, but a turn at either end of the range is still
    // consumed.
    if (!f.contains(e.x, e.y) || content_height_ <= f.h) return EventResult::Bubble;
    const std::int32_t before = scroll_offset_;
    scroll_offset_ = std::clamp(scroll_offset_ - e.wheel_pixels(24.0f), 0, max_scroll());
    if (scroll_offset_ != before) reflow_after_scroll();
    return EventResult::Consume;
}

EventResult GitStatusSections::on_mouse_down(const MouseEvent& e) {
    const Rect f = frame();
    // Tested before the children get the press. A press anywhere on the track moves the thumb
    // there at once, and the drag continues from that point.
    if (e.button == MouseButton::left() && content_height_ > f.h && e.x >= f.x + f.w - 14 &&
        e.x < f.x + f.w && e.y >= f.y + 4 && e.y <= f.y + f.h - 4) {
        scrollbar_dragging_ = true;
        set_dragged(true);
        if (set_scroll_offset_from_y(e.y)) reflow_after_scroll();
        return EventResult::Consume;
    }
    return dispatch_mouse_down(e);
}

EventResult GitStatusSections::on_mouse_move(const MouseEvent& e) {
    // Moves are not tested against the strip during a drag, so the pointer may stray sideways
    // without losing the thumb.
    if (scrollbar_dragging_) {
        if (set_scroll_offset_from_y(e.y)) reflow_after_scroll();
        return EventResult::Handled;
    }
    return dispatch_mouse_move(e);
}

EventResult GitStatusSections::on_mouse_up(const MouseEvent& e) {
    // The release belongs to the drag and is not passed on, since the children never received the
    // press.
    if (scrollbar_dragging_) {
        scrollbar_dragging_ = false;
        set_dragged(false);
        invalidate();
        return EventResult::Consume;
    }
    return dispatch_mouse_up(e);
}

}  // namespace quarn::app::ui::git

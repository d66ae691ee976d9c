// The conversation view's answers to the pointer: scrolling, selection, copying, translation, thinking
// headers and diagram zoom and pan.

#include "app/ui/chat/view_actions.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>

#include "app/i18n/i18n.hpp"
#include "app/ui/chat/chat_icons.hpp"
#include "app/ui/chat/conversation_view.hpp"
#include "app/widgets/clipboard.hpp"
#include "ui/platform/cursor.hpp"

namespace quarn::app::ui::chat {

namespace md = markdown;
using quarn::ui::EventResult;
using quarn::ui::MouseButton;

namespace {

// Decodes the character at `i` (a character start); (U+FFFD, 1) for a broken sequence.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
    utf8proc_int32_t c = 0;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                    static_cast<utf8proc_ssize_t>(s.size() - i), &c);
    // A length of 1 for broken input keeps callers moving: a scan that adds the length gets past a
    // bad byte instead of stopping on it.
    if (n <= 0) return {0xfffd, 1};
    return {static_cast<char32_t>(c), static_cast<std::size_t>(n)};
}

bool is_continuation(unsigned char c) {
    return (c & 0xc0) == 0x80;
}

// Steps back one whole UTF-8 character, not one byte: in "aé" (3 bytes) the start before 3 is 1,
// because byte 2 is a continuation byte. Returns 0 at the start of the text.
std::size_t char_start_before(std::string_view s, std::size_t i) {
    if (i == 0) return 0;
    --i;
    while (i > 0 && is_continuation(static_cast<unsigned char>(s[i])))
        --i;
    return i;
}

// 0 inside [lo, hi_exclusive), otherwise the pixels to the nearest one inside: for 10 to 30, the
// value 30 gives 1 and 7 gives 3.
std::int32_t distance(std::int32_t v, std::int32_t lo, std::int32_t hi_exclusive) {
    if (v < lo) return lo - v;
    if (v >= hi_exclusive) return v - hi_exclusive + 1;
    return 0;
}

}  // namespace

// Covers kana and Hangul as well as ideographs. word_range_at takes such a character as a word of
// its own, since these scripts are not reliably split by spaces.
bool is_cjk(char32_t c) {
    return (c >= 0x1100 && c <= 0x11ff) || (c >= 0x3040 && c <= 0x30ff) || (c >= 0x3130 && c <= 0x318f) ||
           (c >= 0x31f0 && c <= 0x31ff) || (c >= 0x3400 && c <= 0x4dbf) || (c >= 0x4e00 && c <= 0x9fff) ||
           (c >= 0xac00 && c <= 0xd7af) || (c >= 0xf900 && c <= 0xfaff) || (c >= 0x20000 && c <= 0x2fa1f);
}

bool is_word_char(char32_t c) {
    if (is_cjk(c)) return false;
    if (c == '_') return true;
    const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    // The two ranges rely on the order of utf8proc's category enum: letters, then marks, then
    // numbers. Marks lie between the ranges and do not count as word characters.
    return (cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO) ||
           (cat >= UTF8PROC_CATEGORY_ND && cat <= UTF8PROC_CATEGORY_NO);
}

// Byte range of the word around `position`, or of the single character there when it is CJK, a
// space or punctuation. In "hello, world" position 8 gives {7, 12} and position 5, the comma,
// gives {5, 6}. A position inside a character moves back to its start.
std::pair<std::size_t, std::size_t> word_range_at(std::string_view text, std::size_t position) {
    if (text.empty()) return {0, 0};
    std::size_t p = std::min(position, text.size());
    while (p > 0 && p < text.size() && is_continuation(static_cast<unsigned char>(text[p])))
        --p;
    // At or past the end, the last character decides, so a click behind the text picks the last
    // word.
    if (p >= text.size()) p = char_start_before(text, text.size());
    const auto [c, len] = decode_at(text, p);
    std::size_t e = p + len;
    if (!is_cjk(c) && is_word_char(c)) {
        while (p > 0) {
            const std::size_t q = char_start_before(text, p);
            if (!is_word_char(decode_at(text, q).first)) break;
            p = q;
        }
        while (e < text.size()) {
            const auto [d, dl] = decode_at(text, e);
            if (!is_word_char(d)) break;
            e += dl;
        }
    }
    return {p, e};
}

// ---- selection -------------------------------------------------------------------------------------

std::optional<std::pair<std::size_t, std::size_t>> ConversationView::selection_range() const {
    // The anchor is where the selection began and the cursor where it is now, so dragging
    // backwards puts the cursor first: anchor 40 and cursor 12 give {12, 40}. Equal ends count as
    // no selection.
    if (!selection_anchor || !selection_cursor || *selection_anchor == *selection_cursor) return std::nullopt;
    return std::pair{std::min(*selection_anchor, *selection_cursor),
                     std::max(*selection_anchor, *selection_cursor)};
}

void ConversationView::clear_selection() {
    selection_anchor.reset();
    selection_cursor.reset();
    // Clearing in the middle of a drag ends the drag too; otherwise the next pointer move would
    // set the cursor again.
    if (selecting_) {
        selecting_ = false;
        set_dragged(false);
    }
}

// Finds the caret position nearest to a point, also when the point is not on text. The first pass
// finds the smallest vertical distance to a fragment; the second looks only at fragments at that
// distance, takes the one that spans x, and failing that the one closest sideways. Offsets inside
// a fragment are relative to its base.
std::optional<std::size_t> ConversationView::point_to_text_offset(std::int32_t x, std::int32_t y) const {
    if (frags_.empty()) return std::nullopt;
    std::int32_t best = INT32_MAX;
    for (const CachedFrag& f : frags_)
        best = std::min(best, distance(y, f.rect.y, f.rect.y + f.rect.h));
    const CachedFrag* nearest = nullptr;
    std::int32_t nearest_dx = INT32_MAX;
    for (const CachedFrag& f : frags_) {
        if (distance(y, f.rect.y, f.rect.y + f.rect.h) != best) continue;
        if (x >= f.rect.x && x <= f.rect.x + f.rect.w) {
            // Without measured boundaries there is nothing to choose between, so the fragment's
            // start stands for all of it.
            if (f.boundaries.empty()) return f.base + f.start;
            const std::int32_t rx = x - f.rect.x;
            for (std::size_t k = 0; k + 1 < f.boundaries.size(); ++k) {
                const auto [off, bx] = f.boundaries[k];
                const auto [next_off, nx] = f.boundaries[k + 1];
                // The first boundary right of the pointer closes the character under it, and the
                // nearer side wins. With boundaries at 0 and 10, 6 gives the right one and 5, a
                // tie, the left one.
                if (nx > rx) return f.base + (std::abs(nx - rx) < std::abs(rx - bx) ? next_off : off);
            }
            return f.base + f.boundaries.back().first;
        }
        const std::int32_t dx = x < f.rect.x ? f.rect.x - x : x - (f.rect.x + f.rect.w);
        if (dx < nearest_dx) {
            nearest_dx = dx;
            nearest = &f;
        }
    }
    if (!nearest) return std::nullopt;
    // Left of the fragment means its start and right of it its end, so dragging past a line's end
    // takes in the whole line.
    return nearest->base + (x < nearest->rect.x ? nearest->start : nearest->end);
}

bool ConversationView::select_word_at_point(std::int32_t x, std::int32_t y) {
    const CachedFrag* run = nullptr;
    std::int32_t best = INT32_MAX;
    for (const CachedFrag& f : frags_) {
        // Unlike point_to_text_offset, this wants the point level with a fragment: a double click
        // between lines or below the text selects no word.
        if (y < f.rect.y || y >= f.rect.y + f.rect.h) continue;
        // The + 1 counts the right edge as inside, with distance 0.
        const std::int32_t dx = distance(x, f.rect.x, f.rect.x + f.rect.w + 1);
        if (dx < best) {
            best = dx;
            run = &f;
        }
    }
    if (!run) return false;
    std::size_t offset;
    const std::int32_t rx = x - run->rect.x;
    const auto& b = run->boundaries;
    // Looks for the character that covers the pointer, not the nearest gap: with boundaries at 0,
    // 10 and 20, 18 still belongs to the character that starts at 10. The search stops one short
    // of the end because the predicate reads the following element.
    auto it = b.size() < 2 ? b.end() : std::find_if(b.begin(), b.end() - 1, [&](const auto& e) {
        return (&e + 1)->second > rx;
    });
    // With no such character, a pointer still inside the fragment takes the last boundary, or the
    // start if there are none; one beyond it takes the fragment's end.
    if (b.size() >= 2 && it != b.end() - 1)
        offset = it->first;
    else if (x < run->rect.x + run->rect.w)
        offset = b.empty() ? run->start : b.back().first;
    else
        offset = run->end;
    const std::string text = conversation_selection_text();
    if (text.empty()) return false;
    const auto [p, e] = word_range_at(text, run->base + offset);
    if (p >= e) return false;
    selection_anchor = p;
    selection_cursor = e;
    // The word now is the whole selection, so a running drag ends here; on_mouse_move would
    // otherwise move its cursor.
    if (selecting_) {
        selecting_ = false;
        set_dragged(false);
    }
    return true;
}

std::optional<std::size_t> ConversationView::visible_selection_edge(bool towards_end) const {
    if (frags_.empty()) return std::nullopt;
    // Each start value loses to any real offset: 0 when looking for the largest end, SIZE_MAX for
    // the smallest start.
    std::size_t v = towards_end ? 0 : SIZE_MAX;
    for (const CachedFrag& f : frags_)
        v = towards_end ? std::max(v, f.base + f.end) : std::min(v, f.base + f.start);
    return v;
}

void ConversationView::invalidate_selection_now() {
    // on_mouse_move measures its 30 ms pause between selection repaints from this time, so
    // repaints made elsewhere count too.
    last_selection_paint_ = Clock::now();
    ++selection_repaints_;
    invalidate();
}

// ---- scrolling -------------------------------------------------------------------------------------

void ConversationView::set_scroll_offset_from_y(std::int32_t y) {
    const auto f = frame();
    const std::int32_t c = content_height();
    if (c > std::max(f.h, 1)) {
        // t is the track, 4 px short of the frame at each end, and l the thumb, which shrinks with
        // the content but not below 18 px.
        const std::int32_t t = std::max(f.h - 8, 1);
        const std::int32_t l =
            std::max(static_cast<std::int32_t>(std::int64_t{t} * std::max(f.h, 1) / c), 18);
        const std::int32_t max = max_scroll_offset();
        // Puts the middle of the thumb under the pointer. With a frame 408 high and content 4000,
        // t is 400 and l is 40; if the maximum is 3600, a pointer 204 below the frame's top gives
        // 3600 * (204 - 20 - 4) / 360 = 1800. The product is 64-bit because a long conversation
        // could overflow 32 bits.
        const std::int64_t v = std::int64_t{max} * (y - f.y - l / 2 - 4) / std::max(t - l, 1);
        set_scroll_offset(static_cast<std::int32_t>(std::clamp<std::int64_t>(v, 0, max)));
        stick_to_bottom_ = scroll_offset_ >= max;
    } else {
        stick_to_bottom_ = false;
        set_scroll_offset(0);
    }
}

EventResult ConversationView::on_mouse_wheel(const quarn::ui::WheelEvent& e) {
    // Comes first so that the scrollbar test and the maximum below are read after the finished
    // layouts are taken in.
    drain_layout_results();
    // With nothing to scroll the event goes on to whoever else handles it.
    if (!is_scrollbar_visible()) return EventResult::Bubble;
    const std::int32_t p = e.wheel_pixels(40.0f);
    const std::int32_t max = max_scroll_offset();
    const std::int32_t before = scroll_offset_;
    set_scroll_offset(std::clamp(scroll_offset_ - p, 0, max));
    stick_to_bottom_ = scroll_offset_ >= max;
    // The text moves under a pointer that stays still, so the selection's end has to be found
    // again from the same point.
    if (selecting_ && scroll_offset_ != before) {
        const auto f = frame();
        auto o = point_to_text_offset(e.x, std::clamp(e.y, f.y, f.y + f.h - 1));
        if (!o && scroll_offset_ > before) o = visible_selection_edge(true);
        if (o) selection_cursor = o;
        invalidate_selection_now();
    }
    invalidate();
    return EventResult::Handled;
}

// ---- diagrams --------------------------------------------------------------------------------------

const md::DiagramRegion* ConversationView::diagram_at(std::int32_t x, std::int32_t y) const {
    // The pointer refers into diagram_regions_ and is good only until that vector changes; code
    // that needs the diagram later keeps its key instead.
    for (const md::DiagramRegion& r : diagram_regions_)
        if (r.visible.contains(x, y)) return &r;
    return nullptr;
}

std::optional<md::DiagramControl> ConversationView::diagram_control_at(std::int32_t x, std::int32_t y) const {
    const md::DiagramRegion* r = diagram_at(x, y);
    return r ? md::diagram_control_at(*r, x, y) : std::nullopt;
}

bool ConversationView::diagram_is_pannable(const md::DiagramKey& key) const {
    auto it = diagram_viewports_.find(key);
    // A diagram can be dragged only when enlarged. A lookup with find() leaves no entry behind for
    // diagrams that were merely hovered.
    return it != diagram_viewports_.end() && it->second.scale > 1.0f;
}

void ConversationView::set_cursor(int shape) const {
    using K = quarn::ui::platform::CursorIcon::Kind;
    // Codes other than 1, 3 and 8 give the arrow, among them the 0 passed when the pointer leaves
    // the view.
    K k = K::Arrow;
    if (shape == 1) k = K::Text;
    if (shape == 3) k = K::Hand;
    if (shape == 8) k = K::Shape8;
    quarn::ui::platform::set_cursor(quarn::ui::platform::CursorIcon::of(k));
}

// ---- pointer ---------------------------------------------------------------------------------------

std::optional<std::size_t> ConversationView::collapsible_header_at(std::int32_t x, std::int32_t y) {
    const auto f = frame();
    if (tree_.size() == 0) return std::nullopt;
    // Items start 12 px below the frame's top, which is why 12 comes off here and goes back on in
    // the row test below. With item 2 starting at 300, a scroll offset of 100 and the frame at 0,
    // top is 200 and the header covers 212 to 231; y = 212 looks up 300, item 2.
    const std::size_t index = tree_.index_at_offset(std::max(y - f.y + scroll_offset_ - 12, 0));
    // The tree and messages_ are separate containers, so the index is checked before it is used on
    // the second.
    if (index >= messages_.size() || !messages_[index].is_collapsible()) return std::nullopt;
    const std::int32_t top = f.y + static_cast<std::int32_t>(tree_.prefix_sum(index)) - scroll_offset_;
    // The right limit of 26 px keeps the header clear of the 14 px strip where on_mouse_down grabs
    // the scrollbar.
    if (y >= top + 12 && y < top + 32 && x >= f.x + 12 && x < f.x + f.w - 26) return index;
    return std::nullopt;
}

// The first match wins: context menu, diagram control, diagram pan, double click, scrollbar,
// translate icon, thinking header, text selection. Moving a check changes which of two overlapping
// targets gets the press. Every press inside the frame is consumed.
EventResult ConversationView::on_mouse_down(const quarn::ui::MouseEvent& e) {
    const auto f = frame();
    if (!f.contains(e.x, e.y)) return EventResult::Bubble;
    if (e.button == MouseButton::right()) {
        // The hit items belong to one version of the view; after a change their indices and
        // positions may no longer fit messages_.
        if (hit_items_version_ != version_) build_hit_items();
        std::optional<std::string> under;
        for (const HitItem& h : hit_items_)
            if (e.y >= h.top && e.y < h.top + h.effective_height) {
                std::string text = message_content_text(messages_[h.index]);
                if (!text.empty()) under = std::move(text);
                break;
            }
        const bool has_message = under.has_value();
        // Keeps the text as it was at the click, so later changes to the messages do not alter
        // what was captured.
        context_text_ = std::move(under);
        menu_->clear_items();
        auto add = [&](std::string_view id, std::string_view label, std::string_view icon, bool enabled) {
            widgets::MenuItem item{std::string(id), std::string(i18n::t(label))};
            item.icon = std::string(icon);
            item.enabled = enabled;
            menu_->add_item(std::move(item));
        };
        // These ids are the action names that context_menu_text compares with; both places have to
        // change together.
        add("copy", "chat_menu.copy", icons::kCopy, selection_range().has_value());
        add("copy_message", "chat_menu.copy_message", icons::kClipboard, has_message);
        add("copy_all", "chat_menu.copy_all", icons::kClipboard, !messages_.empty());
        menu_->show(state().window_id, e.x, e.y);
        return EventResult::Consume;
    }
    if (e.button == MouseButton::left()) {
        if (const md::DiagramRegion* r = diagram_at(e.x, e.y)) {
            if (auto control = md::diagram_control_at(*r, e.x, e.y)) {
                using C = md::DiagramViewport::Control;
                const C c = *control == md::DiagramControl::ZoomIn    ? C::ZoomIn
                            : *control == md::DiagramControl::ZoomOut ? C::ZoomOut
                                                                      : C::Fit;
                // Indexing creates the viewport of a diagram that was not zoomed before.
                diagram_viewports_[r->key].apply(c);
                clear_selection();
                invalidate();
                return EventResult::Consume;
            }
            // A diagram at normal size does not take the press, which falls through to the checks
            // below.
            if (diagram_is_pannable(r->key)) {
                clear_selection();
                // Holds the key and not the region, because the press outlives the current
                // diagram_regions_; on_mouse_move looks the region up again at each step.
                pan_ = std::pair{r->key, std::pair{e.x, e.y}};
                set_dragged(true);
                set_cursor(8);
                return EventResult::Consume;
            }
        }
        if (e.is_double_click) {
            // A quick second click on a thinking header toggles it again, as the first one did.
            if (auto index = collapsible_header_at(e.x, e.y)) {
                toggle_expanded(*index);
                return EventResult::Consume;
            }
            if (!select_word_at_point(e.x, e.y)) clear_selection();
            invalidate();
            return EventResult::Consume;
        }
    }
    // Checked before text, so a press on the strip scrolls and does not start a selection; the
    // view also jumps to that place at once.
    if (is_scrollbar_visible() && e.x >= f.x + f.w - 14 && e.x < f.x + f.w && e.y >= f.y + 4 &&
        e.y <= f.y + f.h - 4) {
        clear_selection();
        scrollbar_dragging_ = true;
        set_dragged(true);
        set_scroll_offset_from_y(e.y);
        invalidate();
        return EventResult::Consume;
    }
    // Holds the message's id rather than an index, which is what toggle_translation searches by.
    if (auto id = hit_translate_icon(e.x, e.y)) {
        clear_selection();
        toggle_translation(*id);
        return EventResult::Consume;
    }
    if (auto index = collapsible_header_at(e.x, e.y)) {
        toggle_expanded(*index);
        return EventResult::Consume;
    }
    if (e.button != MouseButton::left()) return EventResult::Consume;
    if (const auto o = point_to_text_offset(e.x, e.y)) {
        // Shift keeps the anchor and moves the cursor alone: with 10 to 20 selected, a shift click
        // at 35 gives 10 to 35. If there is a cursor but no anchor, the old cursor becomes the
        // anchor.
        if (e.shift && selection_cursor)
            selection_anchor = selection_anchor ? *selection_anchor : *selection_cursor;
        else
            selection_anchor = *o;
        selection_cursor = *o;
        selecting_ = true;
        set_dragged(true);
        invalidate_selection_now();
    } else {
        clear_selection();
        invalidate();
    }
    return EventResult::Consume;
}

// A running pan comes first, then a scrollbar drag, then plain hovering, and last a selection
// drag. The drags go on outside the frame; hovering does not.
EventResult ConversationView::on_mouse_move(const quarn::ui::MouseEvent& e) {
    // Saved before it is overwritten: the hover part compares what lies under the old and the new
    // point.
    const auto previous = hover_point_;
    hover_point_ = std::pair{e.x, e.y};
    const auto f = frame();
    if (pan_) {
        for (const md::DiagramRegion& r : diagram_regions_)
            if (r.key == pan_->first) {
                md::DiagramRegion::pan_by(r, diagram_viewports_[r.key],
                                          static_cast<float>(e.x - pan_->second.first),
                                          static_cast<float>(e.y - pan_->second.second));
                break;
            }
        // Moves on with the pointer, so each step pans by the latest movement alone: a press at
        // 100 followed by 104 and 110 pans by 4 and then 6.
        pan_->second = {e.x, e.y};
        set_cursor(8);
        invalidate();
        return EventResult::Handled;
    }
    if (scrollbar_dragging_) {
        set_scroll_offset_from_y(e.y);
        invalidate();
        return EventResult::Handled;
    }
    if (!selecting_) {
        if (!f.contains(e.x, e.y)) return EventResult::Bubble;
        // Later checks override earlier ones: text, then the translate icon, then a pannable
        // diagram or, before that, a diagram control.
        int cursor = 0;
        for (const CachedFrag& fr : frags_)
            if (e.x >= fr.rect.x && e.x <= fr.rect.x + fr.rect.w && e.y >= fr.rect.y &&
                e.y < fr.rect.y + fr.rect.h) {
                cursor = 1;
                break;
            }
        const auto icon = hit_translate_icon(e.x, e.y);
        if (icon.has_value() != hovered_translate_icon_.has_value()) invalidate();
        hovered_translate_icon_ = icon;
        if (icon) cursor = 3;
        const md::DiagramRegion* now = diagram_at(e.x, e.y);
        // The old point is tested against the current regions, so both results come from the same
        // layout.
        const md::DiagramRegion* before = previous ? diagram_at(previous->first, previous->second) : nullptr;
        const auto control_now = now ? md::diagram_control_at(*now, e.x, e.y) : std::nullopt;
        const auto control_before = before && previous
                                        ? md::diagram_control_at(*before, previous->first, previous->second)
                                        : std::nullopt;
        // Repaints only when the diagram or control under the pointer changes; moving about inside
        // one costs no frame.
        if ((now ? std::optional{now->key} : std::nullopt) !=
                (before ? std::optional{before->key} : std::nullopt) ||
            control_now != control_before)
            invalidate();
        if (control_now)
            cursor = 3;
        else if (now && diagram_is_pannable(now->key))
            cursor = 8;
        set_cursor(cursor);
        return EventResult::Handled;
    }
    // Dragging a selection: scroll when the pointer leaves the frame, by at most 80 px a move.
    std::int32_t edge = 0;
    if (e.y < f.y) edge = e.y - f.y;
    // The + 1 makes the first row below the frame scroll by 1: for a frame from 0 to 400, y = 400
    // gives 1, and y = -5 above it gives -5.
    if (e.y >= f.y + f.h) edge = e.y - (f.y + f.h) + 1;
    bool scrolled = false;
    if (edge != 0) {
        // Limits the size and keeps the direction: 150 px below the frame scrolls by 80, 150 px
        // above by -80.
        const std::int32_t step = std::min(std::abs(edge), 80) * (edge < 0 ? -1 : 1);
        const std::int32_t max = max_scroll_offset();
        const std::int32_t next = std::clamp(scroll_offset_ + step, 0, max);
        if (next != scroll_offset_) {
            set_scroll_offset(next);
            stick_to_bottom_ = scroll_offset_ >= max;
            scrolled = true;
        }
    }
    // The clamp keeps the search on rows inside the frame while the pointer is outside it.
    auto o = point_to_text_offset(e.x, std::clamp(e.y, f.y, f.y + f.h - 1));
    if (!o && scrolled) o = visible_selection_edge(edge > 0);
    const auto before = selection_range();
    if (o) selection_cursor = *o;
    if (selection_range() != before || scrolled) {
        const auto now = Clock::now();
        // Selection repaints are at least 30 ms apart here. The cursor has been updated either
        // way, and the repaint in on_mouse_up shows a last step that was held back.
        if (!last_selection_paint_ || now - *last_selection_paint_ >= std::chrono::milliseconds(30))
            invalidate_selection_now();
    }
    set_cursor(1);
    return EventResult::Handled;
}

EventResult ConversationView::on_mouse_up(const quarn::ui::MouseEvent& e) {
    // A pan and a scrollbar drag end alike and leave the selection alone.
    if (pan_ || scrollbar_dragging_) {
        pan_.reset();
        scrollbar_dragging_ = false;
        set_dragged(false);
        invalidate();
        return EventResult::Consume;
    }
    if (selecting_) {
        selecting_ = false;
        set_dragged(false);
        // Paints without regard to the 30 ms pause, so the final selection is on screen.
        invalidate_selection_now();
        return EventResult::Consume;
    }
    // select_word_at_point ends a selection drag, so the release of a double click gets this far
    // and picks the word from the current layout.
    if (frame().contains(e.x, e.y) && e.button == MouseButton::left() && e.is_double_click) {
        if (!select_word_at_point(e.x, e.y)) clear_selection();
        invalidate();
    }
    return EventResult::Consume;
}

void ConversationView::on_mouse_leave() {
    // With no old point, the next move compares against nothing and repaints if it lands on a
    // diagram.
    hover_point_.reset();
    invalidate();
    // A drag continues outside the view, so its cursor shape stays.
    if (!dragged()) set_cursor(0);
    if (hovered_translate_icon_) {
        hovered_translate_icon_.reset();
        invalidate();
    }
}

// ---- copying ---------------------------------------------------------------------------------------

std::optional<std::string> ConversationView::context_menu_text(
    std::string_view action, const std::optional<std::string>& captured) const {
    if (action == "copy") {
        const auto sel = selection_range();
        // Nothing selected gives no text, which the caller takes as nothing to copy.
        if (!sel) return std::nullopt;
        const std::string text = conversation_selection_text();
        // Folded thinking text is not what the user sees: leave it out.
        std::vector<std::pair<std::size_t, std::size_t>> skipped;
        // Ranges are gathered in message order, and the loop below needs them ascending.
        // text_offsets_ and text_lengths_ are read with the message's index, so they must have an
        // entry for each message.
        for (std::size_t i = 0; i < messages_.size(); ++i)
            if (messages_[i].is_collapsible() && !expanded_.contains(messages_[i].id) && text_lengths_[i] > 0)
                skipped.emplace_back(text_offsets_[i], text_offsets_[i] + text_lengths_[i]);
        std::string out;
        // The selection may be older than the text, so both ends are held within it.
        std::size_t pos = std::min(sel->first, text.size());
        const std::size_t end = std::min(sel->second, text.size());
        // Appends bytes a to b. An empty or reversed range succeeds without adding anything; a
        // range that starts or ends inside a UTF-8 character fails, and the whole copy with it, so
        // no broken text is returned.
        auto take = [&](std::size_t a, std::size_t b) {
            if (a >= b) return true;
            if ((a < text.size() && is_continuation(static_cast<unsigned char>(text[a]))) ||
                (b < text.size() && is_continuation(static_cast<unsigned char>(text[b]))))
                return false;
            out.append(text, a, b - a);
            return true;
        };
        // Copies what lies between the folded parts: selection 10 to 50 with 20 to 30 folded takes
        // 10 to 20, moves pos to 30 and leaves 30 to 50 for the last take. If the fold starts
        // before the selection, the first take is empty.
        for (const auto& [a, b] : skipped) {
            if (b <= pos || a >= end) continue;
            if (!take(pos, std::min(a, end))) return std::nullopt;
            // A fold that reaches past the selection puts pos beyond end, which makes the final
            // take empty.
            pos = std::max(pos, b);
        }
        if (!take(pos, end)) return std::nullopt;
        // A selection that lies wholly in folded text copies nothing.
        if (out.empty()) return std::nullopt;
        return out;
    }
    if (action == "copy_message") {
        if (!captured || captured->empty()) return std::nullopt;
        return captured;
    }
    if (action == "copy_all") {
        std::string out;
        for (std::size_t i = 0; i < messages_.size(); ++i) {
            const ConversationMessage& m = messages_[i];
            std::string sender;
            if (m.is_user()) {
                sender = std::string(i18n::t("chat.sender_you"));
            } else {
                sender = std::string(trim_blank(m.model));
                // A reply whose model name is blank still gets a heading.
                if (sender.empty()) sender = "Model";
            }
            // A blank line separates messages; none comes before the first.
            if (i) out += "\n\n";
            out += sender + " " + m.time + "\n" + message_content_text(m);
        }
        if (out.empty()) return std::nullopt;
        return out;
    }
    return std::nullopt;
}

void ConversationView::show_context_menu(std::string_view action,
                                         const std::optional<std::string>& captured) {
    // Carries out the chosen action by filling the clipboard; the menu itself is opened in
    // on_mouse_down. With no text to copy, the clipboard keeps what it had.
    if (auto text = context_menu_text(action, captured)) widgets::set_clipboard_text(*text);
}

// ---- translation -----------------------------------------------------------------------------------

void ConversationView::toggle_translation(const std::string& message_id) {
    auto it =
        std::find_if(messages_.begin(), messages_.end(), [&](const auto& m) { return m.id == message_id; });
    // An unknown id, such as that of a message removed meanwhile, changes nothing.
    if (it == messages_.end()) return;
    // One request per message until its answer comes: clicking again while it is on its way sends nothing.
    if (!it->translation && !it->markdown.empty() && !translating_.contains(it->id) && request_translation &&
        request_translation(it->id, it->markdown))
        translating_.insert(it->id);
    // Flips even when no request went out. A request counts as on its way only if
    // request_translation returned true, so after a refusal a later click can ask again.
    it->show_translation = !it->show_translation;
    // The selection is a pair of offsets into the conversation's text, and those may no longer fit
    // once the other text is shown.
    clear_selection();
    refresh_message_content_layout(static_cast<std::size_t>(it - messages_.begin()));
}

void ConversationView::apply_translation_result(const std::string& message_id,
                                                const std::optional<std::string>& translation,
                                                const std::optional<std::string>& error) {
    // Comes before the search and the error check, so every answer ends the wait and a failed
    // message can be asked for again.
    translating_.erase(message_id);
    auto it =
        std::find_if(messages_.begin(), messages_.end(), [&](const auto& m) { return m.id == message_id; });
    if (it == messages_.end()) return;
    if (error) {
        // No translation: the bubble shows its own text again (the owner shows the error).
        if (!it->translation && it->show_translation) {
            it->show_translation = false;
            clear_selection();
            refresh_message_content_layout(static_cast<std::size_t>(it - messages_.begin()));
            invalidate();
        }
        // A translation that was already there survives the error and stays shown if it was.
        return;
    }
    const std::size_t index = static_cast<std::size_t>(it - messages_.begin());
    // Following the end applies only when the last message changes and the view was already there;
    // in other cases the reader's place is kept.
    const bool stay_at_bottom = index + 1 == messages_.size() && stick_to_bottom_;
    // Taken before the text and layout change, because it has to describe the view as it was.
    const auto anchor = stay_at_bottom ? std::nullopt : scroll_anchor();
    it->set_translation(translation);
    // Shows the translation even if the user switched back while waiting; an answer with neither
    // text nor error shows the original.
    it->show_translation = it->translation.has_value();
    clear_selection();
    refresh_message_content_layout(index);
    if (stay_at_bottom) {
        scroll_to_bottom_cached();
    } else {
        // Cleared so that the restored place holds, even if the view was at its end while an
        // earlier message was translated.
        stick_to_bottom_ = false;
        restore_scroll_anchor(anchor);
    }
}

}  // namespace quarn::app::ui::chat

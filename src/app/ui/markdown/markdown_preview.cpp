// The widget kit's headers first: inside quarn::app they say `ui::` for the framework, which
// quarn::app::ui hides once declared (so the include sorter must leave them here).
// clang-format off
#include "app/widgets/menu/context_menu.hpp"
#include "app/widgets/paint_util.hpp"
#include "app/ui/markdown/markdown_preview.hpp"
// clang-format on

#include <algorithm>

#include "app/i18n/i18n.hpp"
#include "app/widgets/clipboard.hpp"
#include "ui/draw_context.hpp"
#include "ui/platform/cursor.hpp"

namespace quarn::app::ui::markdown {

using quarn::ui::EventResult;
using quarn::ui::Key;
using quarn::ui::MouseButton;
using quarn::ui::Rect;
using CursorKind = quarn::ui::platform::CursorIcon::Kind;

namespace {

// Inset of the document from the frame's left and top edges. The layout width in paint() takes off
// a literal 32, twice this value, so the two have to change together.
constexpr std::int32_t kPad = 16;
// What a turn of the main loop lays out of a long document's rest: a few milliseconds' work.
constexpr std::int32_t kLayoutSlice = 4000;

constexpr std::string_view kCopyIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 14 14" fill="none" stroke="#000" stroke-width="1.4"><rect x="4.5" y="4.5" width="8" height="8" rx="1.5"/><path d="M9.5 2.5v-0.5a1.5 1.5 0 0 0-1.5-1.5h-5a1.5 1.5 0 0 0-1.5 1.5v5a1.5 1.5 0 0 0 1.5 1.5h0.5"/></svg>)";
constexpr std::string_view kMenuCopyIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="14" height="14" viewBox="0 0 14 14" fill="none" stroke="currentColor" stroke-width="1.2"><rect x="4.5" y="4.5" width="7" height="8" rx="1"/><path d="M9.5 4.5v-2a1 1 0 0 0-1-1h-5a1 1 0 0 0-1 1v6a1 1 0 0 0 1 1h1"/></svg>)";
constexpr std::string_view kCheckIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 14 14" fill="none" stroke="#fff" stroke-width="1.4" stroke-linecap="round" stroke-linejoin="round"><path d="M2.5 7.5l3 3 6-7"/></svg>)";

void set_pointer(CursorKind kind) {
    quarn::ui::platform::set_cursor(quarn::ui::platform::CursorIcon::of(kind));
}

// Changes only the bytes A to Z, so the bytes of multi-byte UTF-8 characters pass through
// untouched and the result does not depend on the locale.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The result is a view into the argument's storage, so it must not outlive the text passed in.
// Blank input gives an empty view.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

}  // namespace

// The menu's callback captures this, and the menu is owned by this object. It reads the selection
// when the item is chosen, not when the menu opened, so a selection cleared in between copies
// nothing.
MarkdownPreview::MarkdownPreview() : menu_(std::make_unique<widgets::ContextMenu>()) {
    state().focusable = true;
    menu_->set_selection_callback([this](const std::string& id) {
        if (id != "copy") return;
        if (auto text = selected_text()) copy(*text);
    });
}

// Defined here because the header only forward-declares ContextMenu, and unique_ptr needs the
// complete type to destroy it.
MarkdownPreview::~MarkdownPreview() = default;

// Drops in one go whatever refers to the old text: the selections are byte offsets into doc_, and
// the regions and the copy target come from the old layout. Font, font size and URL opener stay.
// The next paint() builds the layout and fills the regions again, so until then hit tests find no
// links, code blocks or diagrams.
void MarkdownPreview::reset(std::string_view text) {
    blocks_ = parse(text);
    doc_ = markdown::doc_text(blocks_);
    layout_.reset();
    frags_.clear();
    codes_.clear();
    links_.clear();
    viewports_.clear();
    diagrams_.clear();
    pointer_.reset();
    pan_drag_.reset();
    hovered_link_.reset();
    pressed_link_.reset();
    copy_target_.reset();
    copy_rect_.reset();
    copy_text_.clear();
    copied_ = false;
    selection_ = {};
    previous_selection_.reset();
    line_selected_ = was_line_selected_ = word_selected_ = selecting_ = false;
    scroll_ = 0;
    thumb_drag_.reset();
    track_press_.reset();
    // A reset can come in the middle of a drag. The gesture's own state is gone by now, so
    // on_mouse_up would no longer release the drag.
    if (dragged()) set_dragged(false);
    invalidate();
}

void MarkdownPreview::set_content(std::string_view text) {
    reset(text);
}

void MarkdownPreview::clear() {
    reset({});
    content_height_ = 0;
}

void MarkdownPreview::set_font(std::string_view family) {
    font_ = std::string(family);
    layout_.reset();
    invalidate();
}

// Sizes below 1 become 1, so 0 and -3 both give 1. Dropping the layout makes the next paint()
// measure the text again.
void MarkdownPreview::set_font_size(std::int32_t size) {
    font_size_ = size < 2 ? 1 : size;
    layout_.reset();
    invalidate();
}

// Keeps scroll_ within 0 and the part of the content that does not fit: content 1000 high in a
// frame of 300 allows 0 to 700, and content shorter than the frame allows only 0. The height is
// the last one taken from the layout, which is an estimate while a long document is partly laid
// out.
void MarkdownPreview::set_scroll(std::int32_t value) {
    const std::int32_t max = std::max(content_height_ - frame().h, 0);
    const std::int32_t clamped = std::clamp(value, 0, max);
    if (clamped != scroll_) {
        scroll_ = clamped;
        invalidate();
    }
}

// A plain press leaves an active selection with equal ends until the mouse moves. It counts as no
// selection here, so it is neither painted nor copied.
std::optional<MarkdownPreview::Range> MarkdownPreview::shown_selection() const {
    if (!selection_.active) return std::nullopt;
    const Range r = selection_.range();
    if (r.first == r.second) return std::nullopt;
    return r;
}

// Both ends are capped at the text's size and moved to a character boundary before the cut. An
// empty result becomes nullopt, so callers leave the clipboard alone instead of emptying it.
std::optional<std::string> MarkdownPreview::selected_text() const {
    const auto r = shown_selection();
    if (!r) return std::nullopt;
    const std::size_t s = floor_char_boundary(doc_, std::min(r->first, doc_.size()));
    const std::size_t e = floor_char_boundary(doc_, std::min(r->second, doc_.size()));
    if (s >= e) return std::nullopt;
    return doc_.substr(s, e - s);
}

void MarkdownPreview::clear_selection() {
    if (selection_.active) {
        selection_.active = false;
        invalidate();
    }
}

// Searches the regions recorded by the last paint(), which already include the scroll offset, so x
// and y are in the same coordinates as frame(). The result is a copy and stays valid when the next
// paint clears links_.
std::optional<LinkRegion> MarkdownPreview::link_at(std::int32_t x, std::int32_t y) const {
    for (const auto& link : links_) {
        if (link.rect.contains(x, y)) return link;
    }
    return std::nullopt;
}

std::optional<Rect> MarkdownPreview::copy_button() const {
    return copy_rect_;
}

// Takes the largest size offered whatever the content's height, since the content scrolls inside
// the frame.
quarn::ui::Size MarkdownPreview::measure(const quarn::ui::Constraints& constraints) {
    return constraints.clamp(constraints.max_w, constraints.max_h);
}

void MarkdownPreview::arrange(const Rect& rect) {
    set_frame(rect);
}

bool MarkdownPreview::scrollbar_shown() const {
    return frame().h > 0 && frame().h < content_height_;
}

// The thumb's share of the track equals the frame's share of the content. A frame of 308 leaves a
// track of 300, 4 pixels being kept free at each end; with content 1232 high the thumb is 308 *
// 300 / 1232 = 75. It is at least 18 high for grabbing, but never longer than the track. The
// 64-bit product keeps long documents from overflowing.
std::int32_t MarkdownPreview::thumb_height() const {
    const std::int32_t track = frame().h - 8;
    if (track <= 0 || content_height_ <= 0) return 0;
    const auto h = static_cast<std::int32_t>(std::int64_t{frame().h} * track / content_height_);
    return std::min(std::max(h, 18), track);
}

// Maps the scroll range onto the track's free length. With frame 308, content 1232 and thumb 75,
// the thumb can travel 225 pixels over 924 of scroll, so a scroll of 462 puts it 112 down. The
// drag in on_mouse_move does the reverse, so both must use the same margins.
Rect MarkdownPreview::thumb_rect() const {
    const Rect f = frame();
    const std::int32_t thumb = thumb_height();
    const std::int32_t scrollable = content_height_ - f.h;
    const std::int32_t offset =
        scrollable > 0
            ? static_cast<std::int32_t>(std::int64_t{std::max(f.h - thumb - 8, 0)} * scroll_ / scrollable)
            : 0;
    return Rect{f.right() - 7, f.y + 4 + offset, 3, thumb};
}

void MarkdownPreview::poll_diagram_results() {
    // Only asks for a repaint; paint() sees the same flag and rebuilds the layout. The slice below
    // is skipped in that case, as the rebuild would throw its work away.
    if (layout_ && layout_->diagrams_arrived()) invalidate();
    // The rest of a long document a slice per turn, between frames: the scrollbar soon shows the true
    // height instead of the estimate.
    if (layout_ && !layout_->complete() && !layout_->diagrams_arrived()) {
        // No frame is being drawn at this point, so the text is measured with a context made for
        // that. The repaint afterwards is what carries the new height into content_height_ and the
        // scrollbar.
        auto measuring = quarn::ui::DrawContext::new_measuring();
        extend_layout(measuring, *layout_, blocks_, preview_style(), layout_->next_y + kLayoutSlice);
        invalidate();
    }
}

void MarkdownPreview::paint(quarn::ui::DrawContext& ctx) {
    const Rect f = frame();
    if (f.w < 1 || f.h < 1 || !visible()) {
        widgets::finish_paint(*this);
        return;
    }
    ctx.push_clip(f);
    // The text never gets less than 10 pixels: a frame 42 wide gives 10, and one 43 wide gives 11.
    // Without the floor, a frame narrower than the padding would give a negative number that wraps
    // to a huge unsigned width.
    const std::uint32_t width = f.w < 43 ? 10u : static_cast<std::uint32_t>(f.w - 32);
    const MarkdownStyle style = preview_style();
    // Laid out down to a view's height below the view: a long document's first frame and each scroll
    // lay out only the blocks they show, and the height of those to come is estimated until then.
    const std::int32_t wanted = scroll_ + 2 * f.h;
    // The layout remembers the width, font and size it was built for, and a difference in one of
    // them calls for a full rebuild. Scrolling alone only extends it, and only when the laid-out
    // part ends above the wanted depth.
    if (!layout_ || layout_->width != width || layout_->font != font_ ||
        layout_->size != static_cast<float>(font_size_) || layout_->diagrams_arrived()) {
        layout_ = build_layout(ctx, blocks_, width, font_, style, static_cast<float>(font_size_), wanted);
    } else if (!layout_->complete() && layout_->next_y <= wanted) {
        extend_layout(ctx, *layout_, blocks_, style, wanted);
    }
    content_height_ = layout_->height;
    // The height may have shrunk through a wider frame or a corrected estimate, so the offset is
    // clamped again before the origin is derived from it.
    scroll_ = std::clamp(scroll_, 0, std::max(content_height_ - f.h, 0));
    // The mouse handlers read these lists between paints. They are emptied here and filled again
    // through the pointers in p, so they match what is on screen at the current scroll offset.
    frags_.clear();
    codes_.clear();
    links_.clear();
    diagrams_.clear();
    MarkdownPaint p;
    p.selection = shown_selection();
    p.hovered_link = hovered_link_;
    p.viewports = &viewports_;
    p.diagram_regions = &diagrams_;
    p.owner = 0;
    if (pointer_) p.pointer = *pointer_;
    p.frags = &frags_;
    p.code_regions = &codes_;
    p.link_regions = &links_;
    p.font = font_;
    p.style = style;
    p.size = static_cast<float>(font_size_);
    p.clip_top = f.y;
    p.clip_bottom = f.bottom();
    p.origin_x = f.x + kPad;
    p.origin_y = f.y - scroll_ + kPad;
    draw_layout(ctx, layout_->nodes, blocks_, widgets::colors(), p);

    // The target is kept as the code block's offset because codes_ was just rebuilt. If the block
    // is no longer among the regions, the target is dropped and the button goes with it.
    copy_rect_.reset();
    if (copy_target_) {
        const auto it = std::find_if(codes_.begin(), codes_.end(),
                                     [&](const CodeRegion& c) { return c.offset == *copy_target_; });
        if (it == codes_.end()) {
            copy_target_.reset();
        } else {
            // A 24-pixel square, 4 pixels in from the block's top and right: in a block 300 wide
            // it spans 272 to 296. In a very narrow block it starts 4 pixels from the left edge
            // instead.
            copy_rect_ = Rect{it->rect.x + std::max(it->rect.w - 28, 4), it->rect.y + 4, 24, 24};
        }
    }
    if (scrollbar_shown()) {
        ctx.fill_rounded_rect(Rect{f.right() - 7, f.y + 4, 3, f.h - 8}, widgets::metrics().thumb_radius,
                              widgets::colors().hover);
        ctx.fill_rounded_rect(thumb_rect(), widgets::metrics().thumb_radius, widgets::colors().text_muted);
    }
    if (copy_rect_) {
        const Rect r = *copy_rect_;
        const bool over = pointer_ && r.contains(pointer_->first, pointer_->second);
        if (over || copied_)
            ctx.fill_rounded_rect(r, widgets::metrics().field_radius,
                                  copied_ ? widgets::colors().accent : widgets::colors().hover);
        const Rect icon{r.x + 5, r.y + 5, 14, 14};
        if (copied_) {
            ctx.draw_svg_tint(kCheckIcon, icon, quarn::ui::Color{0xffffffff});
        } else {
            ctx.draw_svg_tint(kCopyIcon, icon,
                              over ? widgets::colors().text : widgets::colors().text_secondary);
        }
    }
    ctx.pop_clip();
    // Painted: no repaint until something changes.
    widgets::finish_paint(*this);
}

void MarkdownPreview::copy(std::string_view text) {
    widgets::set_clipboard_text(text);
}

EventResult MarkdownPreview::on_key_down(const quarn::ui::KeyEvent& e) {
    if (!usable()) return EventResult::Bubble;
    const auto& m = e.modifiers;
    // Accepts either the key or the text it produced, so the shortcut still works when only one of
    // them reports the letter. It is consumed even with nothing selected, so a parent does not act
    // on it.
    const bool c_key = (e.key.key == Key::Char && (e.key.payload == 'c' || e.key.payload == 'C')) ||
                       ascii_lower(e.text) == "c";
    // Command+C is Super+C here, and Control+C as in the editor; Shift or Alt make it another key.
    if (c_key && (m.meta() || m.ctrl()) && !m.shift() && !m.alt()) {
        if (auto text = selected_text()) copy(*text);
        return EventResult::Consume;
    }
    // Taken only while there is a selection to drop; otherwise Escape bubbles and the owner can
    // use it.
    if (e.key.key == Key::Escape && selection_.active) {
        clear_selection();
        return EventResult::Consume;
    }
    return EventResult::Bubble;
}

// A run under the point meets the selection, and the character under the point is selected.
bool MarkdownPreview::over_selection(std::int32_t x, std::int32_t y) const {
    const auto sel = shown_selection();
    if (!sel) return false;
    const bool run = std::any_of(frags_.begin(), frags_.end(), [&](const Frag& f) {
        return f.rect.contains(x, y) && f.start < sel->second && sel->first < f.end;
    });
    if (!run) return false;
    const std::size_t p = hit_test_doc_char(frags_, doc_, x, y);
    return p >= sel->first && p < sel->second;
}

// The text to copy is fetched once, when the pointer enters another block. Moving within the same
// block changes nothing, so the tick shown after a copy stays until the pointer goes elsewhere.
void MarkdownPreview::update_copy_target(std::int32_t x, std::int32_t y) {
    std::optional<std::size_t> target;
    for (const auto& c : codes_) {
        if (c.rect.contains(x, y)) target = c.offset;
    }
    if (target != copy_target_) {
        copy_target_ = target;
        copied_ = false;
        copy_text_ = target && layout_ ? layout_->code_text(*target).value_or("") : std::string();
        invalidate();
    }
}

// The order of the checks decides who gets a press where areas overlap: copy button, context menu,
// diagram controls, diagram panning, scrollbar, double-click, link, and last a new text selection.
// Gestures that last until release set their own state for on_mouse_move and on_mouse_up, and most
// also mark the component as dragged.
EventResult MarkdownPreview::on_mouse_down(const quarn::ui::MouseEvent& e) {
    if (!usable() || !frame().contains(e.x, e.y)) return EventResult::Bubble;
    request_focus();
    if (copy_rect_ && copy_rect_->contains(e.x, e.y) && e.button == MouseButton::left()) {
        if (!copy_text_.empty()) {
            copy(copy_text_);
            copied_ = true;
        }
        invalidate();
        return EventResult::Consume;
    }
    if (e.button == MouseButton::right()) {
        if (over_selection(e.x, e.y)) {
            menu_->clear_items();
            widgets::MenuItem item("copy", std::string(i18n::t("editor_menu.copy")));
            item.icon = std::string(kMenuCopyIcon);
            menu_->add_item(std::move(item));
            menu_->show(state().window_id, e.x, e.y);
        }
        return EventResult::Consume;
    }
    const bool left = e.button == MouseButton::left();
    if (left) {
        // The controls of each diagram are tried before panning starts, since a press on a control
        // inside an enlarged diagram would otherwise begin a pan. The viewport entry is created on
        // first use.
        for (const auto& region : diagrams_) {
            if (auto control = diagram_control_at(region, e.x, e.y)) {
                auto& vp = viewports_[region.key];
                vp.apply(*control == DiagramControl::ZoomIn    ? DiagramViewport::Control::ZoomIn
                         : *control == DiagramControl::ZoomOut ? DiagramViewport::Control::ZoomOut
                                                               : DiagramViewport::Control::Fit);
                clear_selection();
                invalidate();
                return EventResult::Consume;
            }
        }
        for (const auto& region : diagrams_) {
            // Only a diagram enlarged beyond scale 1 can be panned; on others the press goes on to
            // the checks below. Using find here avoids adding a viewport for a diagram that was
            // never zoomed.
            auto it = viewports_.find(region.key);
            if (region.rect.contains(e.x, e.y) && it != viewports_.end() && it->second.scale > 1) {
                clear_selection();
                pan_drag_ = std::make_pair(region.key, std::make_pair(e.x, e.y));
                set_dragged(true);
                return EventResult::Consume;
            }
        }
    }
    // The strip that reacts is 14 pixels wide, though the bar is drawn only 3 wide. A press on the
    // thumb starts a drag, and one beside it is only remembered, since paging happens on release.
    if (scrollbar_shown() && e.x >= frame().right() - 14 && e.x < frame().right() && e.y >= frame().y + 4 &&
        e.y <= frame().bottom() - 4) {
        const Rect thumb = thumb_rect();
        if (e.y >= thumb.y && e.y < thumb.bottom()) {
            thumb_drag_ = std::make_pair(e.y, scroll_);
        } else {
            track_press_ = e.y;
        }
        set_dragged(true);
        return EventResult::Consume;
    }
    if (left && e.is_double_click) {
        pressed_link_.reset();
        selecting_ = false;
        std::size_t p = hit_test_doc_char(frags_, doc_, e.x, e.y);
        // A hit past the end moves back to the start of the last character, so that word_at gets a
        // position within the text.
        if (p >= doc_.size() && !doc_.empty()) p = floor_char_boundary(doc_, doc_.size() - 1);
        const Range word = word_at(doc_, p);
        // The single press before a double-click has already replaced the selection with an empty
        // one, so the comparison uses the one it saved. In "hello world", a double-click on
        // "world" selects 6 to 11. A second one there finds 6 to 11 saved and takes the whole row;
        // a third finds the row saved and returns to the word. was_line_selected_ keeps this
        // alternation going when the row holds just that word.
        const std::optional<Range> reference = previous_selection_ ? previous_selection_ : shown_selection();
        Range chosen = word;
        bool row_rule = false;
        if (reference == word && !was_line_selected_) {
            if (auto row = row_at(frags_, e.y)) {
                chosen = *row;
                row_rule = true;
            }
        }
        line_selected_ = was_line_selected_ = row_rule;
        selection_ = Selection{true, chosen.first, chosen.second};
        previous_selection_ = chosen;
        word_selected_ = true;
        set_dragged(true);
        invalidate();
        return EventResult::Consume;
    }
    // Saved before the selection is overwritten below, for a double-click that may follow.
    previous_selection_ = shown_selection();
    was_line_selected_ = line_selected_;
    line_selected_ = false;
    word_selected_ = false;
    // A link is opened on release, not here. Returning now also leaves the current selection in
    // place.
    if (auto link = link_at(e.x, e.y)) {
        pressed_link_ = link->link_id;
        return EventResult::Consume;
    }
    const std::size_t p = hit_test_doc(frags_, doc_, e.x, e.y);
    selection_ = Selection{true, p, p};
    selecting_ = true;
    set_dragged(true);
    invalidate();
    return EventResult::Consume;
}

// Running gestures are handled before the frame check, so a drag goes on when the pointer leaves
// the component. Hover state is updated only when no such gesture is active.
EventResult MarkdownPreview::on_mouse_move(const quarn::ui::MouseEvent& e) {
    pointer_ = std::make_pair(e.x, e.y);
    if (pan_drag_) {
        for (const auto& region : diagrams_) {
            if (region.key == pan_drag_->first) {
                DiagramRegion::pan_by(region, viewports_[region.key],
                                      static_cast<float>(e.x - pan_drag_->second.first),
                                      static_cast<float>(e.y - pan_drag_->second.second));
            }
        }
        // Panning is incremental, so the start point moves along: from a press at 100,100 a move
        // to 110,105 pans by 10,5, and the next move counts from there.
        pan_drag_->second = {e.x, e.y};
        set_pointer(CursorKind::Shape8);
        invalidate();
        return EventResult::Consume;
    }
    if (thumb_drag_) {
        // Works from the scroll offset at the press rather than the last move, so rounding does
        // not add up. With 924 to scroll and 225 of free track, dragging 45 pixels down adds 184.
        // The minimum of 1 prevents a division by zero when the thumb fills the track.
        const std::int32_t range = std::max(content_height_ - frame().h, 0);
        const std::int32_t track = std::max(frame().h - thumb_height() - 8, 1);
        set_scroll(thumb_drag_->second +
                   static_cast<std::int32_t>(std::int64_t{range} * (e.y - thumb_drag_->first) / track));
        return EventResult::Consume;
    }
    if (track_press_) {
        set_pointer(CursorKind::Arrow);
        return EventResult::Consume;
    }
    if (selecting_) {
        const std::size_t p = hit_test_doc(frags_, doc_, e.x, e.y);
        if (p != selection_.cursor) {
            selection_.cursor = p;
            invalidate();
        }
        return EventResult::Consume;
    }
    if (!frame().contains(e.x, e.y)) return EventResult::Bubble;
    const auto link = link_at(e.x, e.y);
    const std::optional<std::size_t> hovered = link ? std::optional(link->link_id) : std::nullopt;
    if (hovered != hovered_link_) {
        hovered_link_ = hovered;
        invalidate();
    }
    update_copy_target(e.x, e.y);
    const bool over_copy = copy_rect_ && copy_rect_->contains(e.x, e.y);
    bool over_control = false, over_diagram = false, pannable = false;
    for (const auto& region : diagrams_) {
        if (!region.rect.contains(e.x, e.y)) continue;
        over_diagram = true;
        over_control |= diagram_control_at(region, e.x, e.y).has_value();
        auto it = viewports_.find(region.key);
        pannable |= it != viewports_.end() && it->second.scale > 1;
    }
    if (scrollbar_shown() && e.x >= frame().right() - 14) {
        set_pointer(CursorKind::Arrow);
    } else if (over_control || link || over_copy) {
        set_pointer(CursorKind::Hand);
    } else if (over_diagram) {
        set_pointer(pannable ? CursorKind::Shape8 : CursorKind::Arrow);
    } else {
        set_pointer(CursorKind::Text);
    }
    // The hover look of the button and the diagrams depends on the pointer's position, which is
    // seen only when painting.
    if (over_copy || over_diagram) invalidate();
    return EventResult::Consume;
}

// The link's url must begin with '#', as on_mouse_up checks; substr(1) would throw on an empty
// one. "# Install" becomes "install". The whole anchor list is searched for that id before the
// link's own anchor is tried as a fallback.
void MarkdownPreview::scroll_to_link(const LinkRegion& link) {
    if (!layout_) return;
    const std::string id = ascii_lower(trim(std::string_view(link.url).substr(1)));
    const auto find = [&]() -> const AnchorRegion* {
        for (const auto& a : layout_->anchors) {
            if (a.id == id) return &a;
        }
        if (link.anchor) {
            for (const auto& a : layout_->anchors) {
                if (a.id == *link.anchor) return &a;
            }
        }
        return nullptr;
    };
    const AnchorRegion* target = find();
    // A heading not laid out yet: the rest of the document first.
    if (!target && !layout_->complete()) {
        auto measuring = quarn::ui::DrawContext::new_measuring();
        extend_layout(measuring, *layout_, blocks_, preview_style());
        // set_scroll clamps to this height, so it has to be updated first; with the old estimate,
        // a heading near the end could be cut short.
        content_height_ = layout_->height;
        target = find();
    }
    if (target) set_scroll(target->y);
}

EventResult MarkdownPreview::on_mouse_up(const quarn::ui::MouseEvent& e) {
    if (pan_drag_) {
        pan_drag_.reset();
        set_dragged(false);
        invalidate();
        return EventResult::Consume;
    }
    if (word_selected_) {
        word_selected_ = false;
        set_dragged(false);
        return EventResult::Consume;
    }
    if (pressed_link_) {
        const auto pressed = *pressed_link_;
        pressed_link_.reset();
        const auto link = link_at(e.x, e.y);
        // Releasing on something else cancels the click. The region is looked up again and matched
        // by id, since a paint since the press may have rebuilt links_.
        if (link && link->link_id == pressed) {
            const std::string_view url = link->url;
            if (url.starts_with('#')) {
                scroll_to_link(*link);
            } else if ((url.starts_with("http://") || url.starts_with("https://") ||
                        url.starts_with("mailto:")) &&
                       open_url_) {
                open_url_(url);
            }
        }
        return EventResult::Consume;
    }
    if (thumb_drag_) {
        thumb_drag_.reset();
        set_dragged(false);
        return EventResult::Consume;
    }
    if (track_press_) {
        const std::int32_t press = *track_press_;
        track_press_.reset();
        set_dragged(false);
        if (scrollbar_shown() && e.x >= frame().right() - 14 && e.x < frame().right()) {
            const Rect thumb = thumb_rect();
            // A page is 40 pixels less than the frame, so some lines stay in view: a frame of 308
            // scrolls by 268. It is at least 1 in tiny frames. Releasing outside the strip cancels
            // the paging.
            const std::int32_t page = std::max(frame().h, 41) - 40;
            if (press < thumb.y) {
                scroll_by(-page);
            } else if (press >= thumb.bottom()) {
                scroll_by(page);
            }
        }
        return EventResult::Consume;
    }
    if (selecting_) {
        selecting_ = false;
        set_dragged(false);
        // A click without movement ends with no selection, which is how clicking in the text
        // deselects.
        if (selection_.anchor == selection_.cursor) selection_.active = false;
        invalidate();
        return EventResult::Consume;
    }
    return EventResult::Bubble;
}

// Forgetting the pressed link keeps a later release from opening it. The copy button disappears at
// the next paint because its target is gone. Pan, thumb and selection drags are left running.
void MarkdownPreview::on_mouse_leave() {
    hovered_link_.reset();
    pressed_link_.reset();
    copy_target_.reset();
    pointer_.reset();
    copied_ = false;
    set_pointer(CursorKind::Arrow);
    invalidate();
}

EventResult MarkdownPreview::on_mouse_wheel(const quarn::ui::WheelEvent& e) {
    if (!usable() || !frame().contains(e.x, e.y)) return EventResult::Bubble;
    // The sign is flipped because scroll_ grows towards the end of the document. The event is
    // consumed even at either end, so a surrounding view does not start scrolling.
    scroll_by(-e.wheel_pixels(48.0f));
    return EventResult::Consume;
}

}  // namespace quarn::app::ui::markdown

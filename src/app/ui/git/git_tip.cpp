/*
 * Formats a commit's details and shows them in a popup card beside an anchor, with scrolling, text
 * selection, copying and a translate button. show() stores the data through load(), which has
 * rebuild_layout() turn the text into blocks, measure them and set the card's size, scroll range
 * and button rects; the popup is then placed and opened. paint() draws from that layout and fills
 * fragments_, which the mouse handlers need to map a point to a text offset. Selection ends are
 * byte offsets into doc_text_, so they are cleared whenever the text is replaced. hide() drops all
 * content, and the pointer leaving the card ends there unless it is still over the anchor, the
 * card or the strip to its left.
 */
#include "app/ui/git/git_tip.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>

#include "app/i18n/i18n.hpp"
#include "app/ui/git/git_icons.hpp"
#include "app/ui/markdown/tip_layout.hpp"
#include "app/widgets/clipboard.hpp"
#include "common/unicode_trim.hpp"
#include "ui/platform/app.hpp"

namespace quarn::app::ui::git {
namespace {

// Body top in card coordinates. With kChrome at 74 this leaves 37 below the body for the footer,
// so the body height is the card height less 74.
constexpr std::int32_t kBodyTop = 37;
constexpr std::int32_t kChrome = 74;  // header above the body and footer below it

constexpr std::string_view kGlobe =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="14" height="14" viewBox="0 0 16 16" fill="none" stroke="currentColor" stroke-width="1.3"><circle cx="8" cy="8" r="6.3"/><line x1="1.7" y1="8" x2="14.3" y2="8"/><ellipse cx="8" cy="8" rx="2.9" ry="6.3"/></svg>)";

// Cuts at the first max_parts - 1 separators and leaves the rest, further separators included, in
// the last part. "2024-03-05 14:30:00 +0800" at spaces with 3 gives the day, the time and "+0800".
// There is at least one part even for empty input, so callers may read index 0 unchecked. The
// parts are views into `s` and must not outlive its text.
std::vector<std::string_view> split(std::string_view s, char sep, std::size_t max_parts) {
    std::vector<std::string_view> out;
    while (out.size() + 1 < max_parts) {
        const auto at = s.find(sep);
        if (at == std::string_view::npos) break;
        out.push_back(s.substr(0, at));
        s.remove_prefix(at + 1);
    }
    out.push_back(s);
    return out;
}

std::string_view month_abbrev(std::string_view month) {
    static constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const bool number = !month.empty() && std::all_of(month.begin(), month.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) != 0;
    });
    if (!number) return kMonths[0];
    std::uint64_t n = 0;
    for (char c : month) {
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
        // Leaving as soon as the value passes 12 also keeps a long run of digits from overflowing
        // n.
        if (n > 12) return "???";
    }
    return n >= 1 ? kMonths[n - 1] : std::string_view("???");
}

// In UTF-8 the continuation bytes have the form 10xxxxxx, so an offset is a boundary when its byte
// does not match that or when it is the end of the text. An offset past the end is rejected.
bool is_char_boundary(std::string_view text, std::size_t i) {
    return i == text.size() || (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80);
}

// Rounded up, so a rect made from this width does not cut off the last fraction of the text.
std::int32_t text_w(DrawContext& ctx, std::string_view text) {
    return static_cast<std::int32_t>(std::ceil(ctx.measure_text(text).width));
}

}  // namespace

std::string short_hash(std::string_view hash) {
    return std::string(hash.substr(0, 12));
}

std::string format_author_date(std::string_view date, std::string_view exact_time, bool english) {
    if (exact_time.empty()) return std::string(date);
    // Three parts split the time zone off from the time; it is not shown. Text without a space
    // stays one part and is shown as written.
    const auto parts = split(exact_time, ' ', 3);
    std::string formatted;
    if (parts.size() == 1) {
        formatted = std::string(exact_time);
    } else {
        const std::string_view day = parts[0];
        // Keeps hours and minutes, "14:30:00" becoming "14:30"; a shorter time is taken whole.
        const std::string_view time = parts[1].substr(0, 5);
        const auto ymd = split(day, '-', 3);
        // English reorders the day, "2024-03-05" becoming "Mar 05, 2024". A day with fewer than
        // three parts falls to the other branch and is shown as written.
        if (ymd.size() >= 3 && english) {
            formatted = std::string(month_abbrev(ymd[1])) + " " +
                        std::string(ymd[2].substr(0, ymd[2].find('-'))) + ", " + std::string(ymd[0]) + " " +
                        std::string(time);
        } else {
            formatted = std::string(day) + " " + std::string(time);
        }
    }
    if (formatted.empty()) return std::string(date);
    return std::string(date) + " (" + formatted + ")";
}

std::string format_author_date(std::string_view date, std::string_view exact_time) {
    return format_author_date(date, exact_time, i18n::current_locale() == i18n::Locale::En);
}

// Anchor x 900 and width 200 put the card at 1108. A card 320 wide would then end at 1428, so on a
// screen 1280 wide it goes to the left at 900 - 8 - 320 = 572.
std::int32_t tip_screen_x(const Rect& anchor, std::int32_t width, std::int32_t screen_width) {
    const std::int32_t right = anchor.x + anchor.w + 8;
    return right + width > screen_width ? anchor.x - 8 - width : right;
}

std::vector<markdown::Block> tip_blocks(std::string_view text) {
    const auto nl = text.find('\n');
    // Without a line break nl is npos, so the subject takes the whole text and the body below is
    // empty.
    const std::string_view subject = common::trim_ascii_whitespace(text.substr(0, nl));
    const std::string_view body = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    std::vector<markdown::Block> blocks;
    if (!subject.empty()) blocks.emplace_back(markdown::HeadingBlock{markdown::parse_inline(subject), 3});
    for (auto& b : markdown::parse(body))
        blocks.push_back(std::move(b));
    // Keeps the result from being empty, so the layout has a block to work with even for an empty
    // message.
    if (blocks.empty()) blocks.emplace_back(markdown::ParagraphBlock{});
    return blocks;
}

GitTip::GitTip() = default;

// The popup's root holds a plain pointer to this card, registered in show(). It is taken out here,
// while popup_ still exists, because members are destroyed after this body has run.
GitTip::~GitTip() {
    popup_.root().state().remove_child_ptr(this);
}

bool GitTip::is_showing_hash(std::string_view hash) const {
    return popup_.is_open() && data_ && data_->hash == hash;
}

// The selection goes before the new data comes in, since its offsets refer to the old doc_text_.
// This touches no window, so the content and size can be had without opening the popup.
void GitTip::load(GitTipData data) {
    copied_ = false;
    clear_selection();
    data_ = std::move(data);
    rebuild_layout();
}

// The order matters: load() sets width_ and height_, which the placement, the arranged frames and
// the popup size below all use. `anchor` is in screen coordinates, while the popup is placed in
// the parent's client coordinates.
void GitTip::show(WindowId parent, std::uint64_t owner_id, GitTipData data, Rect anchor) {
    // Hovering the same commit again leaves the open card alone, with its scroll position,
    // selection and any translation shown.
    if (is_showing_hash(data.hash)) return;
    popup_.ensure_window(&ThemeColors::bg_elevated);
    // The callback is installed once and stays for the life of the card, across every later
    // show().
    if (!dismiss_wired_) {
        popup_.set_on_dismiss([this] { hide(); });
        dismiss_wired_ = true;
    }
    // The root keeps its child between shows, so the card is registered just the first time.
    if (popup_.root().child_ptrs().empty()) popup_.root().register_child(this);
    load(std::move(data));
    parent_ = parent;
    owner_id_ = owner_id;

    const auto window =
        parent == WindowId::none() ? std::nullopt : ::quarn::ui::platform::Window::by_id(parent);
    if (!window) {
        // The list's window closed between the hover and this show.
        spdlog::debug("GitTip parent window not found");
        // load() has already stored the data, so hide() is needed to clear it again and to close a
        // card still open for another commit.
        hide();
        return;
    }
    const auto [cx, cy] = window->screen_to_client(anchor.x, anchor.y);
    const std::int32_t sx = tip_screen_x(anchor, width_, window->screen_size().w);
    // Kept in screen coordinates, because on_mouse_leave() tests the screen position of the cursor
    // against this rect and the safe area.
    tip_screen_rect_ = Rect{sx, anchor.y, width_, height_};
    safe_area_ = anchor.union_with(*tip_screen_rect_);
    arrange(Rect{0, 0, width_, height_});
    popup_.root().arrange(Rect{0, 0, width_, height_});
    // cx is the anchor's client x. Adding sx - anchor.x carries the screen distance between anchor
    // and card over to client coordinates, while y stays level with the anchor's top.
    popup_.show(parent, cx + (sx - anchor.x), cy, static_cast<std::uint32_t>(width_),
                static_cast<std::uint32_t>(height_));
}

// Returns the card to its empty state; calling it twice does no harm. It also serves as the
// popup's dismiss callback and as the way out when show() finds no parent window.
void GitTip::hide() {
    data_.reset();
    copied_ = false;
    copied_ticks_ = 0;
    clear_selection();
    // Each set_dragged(true) needs its set_dragged(false), so a card that closes in the middle of
    // a drag ends the drag here. clear_selection() does the same for a text selection.
    if (scrollbar_dragging_) {
        scrollbar_dragging_ = false;
        set_dragged(false);
    }
    translate_hovered_ = false;
    scroll_offset_ = 0;
    max_scroll_ = 0;
    fragments_.clear();
    layout_.reset();
    blocks_.clear();
    doc_text_.clear();
    safe_area_.reset();
    tip_screen_rect_.reset();
    // The card may be hidden before its popup was ever shown, as show() does without a parent
    // window.
    if (popup_.is_open()) popup_.hide();
}

void GitTip::tick() {
    if (!copied_) return;
    // A copy sets the counter to 0. The next 89 ticks raise it to 89, and the 90th finds 89 >= 89
    // and takes the success colour away.
    if (copied_ticks_ >= kCopiedTicks - 1) {
        copied_ = false;
        copied_ticks_ = 0;
        repaint();
    } else {
        ++copied_ticks_;
    }
}

bool GitTip::contains_safe_screen_point(std::int32_t x, std::int32_t y) const {
    return safe_area_ && safe_area_->contains(x, y);
}

// The strip ends just before the card: for a card at x 572 it covers 472 to 571, over the card's
// own height.
bool GitTip::near_left_edge(std::int32_t x, std::int32_t y) const {
    if (!tip_screen_rect_) return false;
    const Rect& r = *tip_screen_rect_;
    return x >= r.x - 100 && x < r.x && y >= r.y && y < r.bottom();
}

// Used after the text in data_ changed, for instance when the translation is switched on. A new
// text usually means a new size, so the frames and the open popup follow the layout.
void GitTip::recompute_size_and_repaint() {
    rebuild_layout();
    arrange(Rect{0, 0, width_, height_});
    popup_.root().arrange(Rect{0, 0, width_, height_});
    if (popup_.is_open()) {
        popup_.resize(static_cast<std::uint32_t>(width_), static_cast<std::uint32_t>(height_));
        // Width and height alone are updated; the position stays the one show() worked out.
        if (tip_screen_rect_) {
            tip_screen_rect_->w = width_;
            tip_screen_rect_->h = height_;
        }
    }
    repaint();
}

void GitTip::repaint() {
    invalidate();
    popup_.request_repaint();
}

// Lays the text out at the full width first and a second time at a smaller width when everything
// fits into less. blocks_, doc_text_ and layout_ are replaced together, because paint() and hit
// testing use them side by side. Without data the previous layout and size stay.
void GitTip::rebuild_layout() {
    if (!data_) return;
    blocks_ = tip_blocks(data_->text);
    doc_text_ = markdown::doc_text(blocks_);
    auto ctx = DrawContext::new_measuring();
    // The same font and size paint() sets for the header and the hash, so the widths measured here
    // match what is drawn.
    ctx.set_font(std::nullopt, widgets::metrics().small_font_size, false);
    const std::int32_t header =
        text_w(ctx, "@" + data_->author + ", " + format_author_date(data_->date, data_->exact_time));
    const std::int32_t hash_w = text_w(ctx, short_hash(data_->hash));
    const auto font = ::quarn::ui::ui_font();
    const auto style = markdown::tip_style();
    markdown::Layout lay = markdown::build_layout(ctx, blocks_, kMaxLayoutWidth, font, style,
                                                  widgets::metrics().small_font_size);
    // The widest of header, body and footer. The translate button ends at hash_w + 62 in the card,
    // which is hash_w + 46 after the left margin of 16.
    const std::int32_t fit = std::max({header, lay.content_extent(), hash_w + 46});
    std::int32_t layout_w = kMaxLayoutWidth;
    // A fit of 200 gives a layout of 200 and a card of 232. A fit of 120 is raised to 168, giving
    // 200. From 288 up the first layout stays and the card is 320 wide.
    if (fit < kMaxLayoutWidth) {
        layout_w = std::max(fit, kMinLayoutWidth);
        lay = markdown::build_layout(ctx, blocks_, static_cast<std::uint32_t>(layout_w), font, style,
                                     widgets::metrics().small_font_size);
    }
    const std::int32_t content_h = lay.height;
    width_ = layout_w + 32;
    height_ = std::max(std::min(content_h + kChrome, kMaxHeight), 58);
    // Content 800 high is capped at a card of 600, whose body shows 526, so 274 remain to scroll.
    // Content 100 high gets a card of 174 and nothing to scroll.
    max_scroll_ = std::max(content_h - (std::min(content_h + kChrome, kMaxHeight) - kChrome), 0);
    // A shorter text may end above the old scroll position, so the offset is pulled back into the
    // new range.
    scroll_offset_ = std::min(scroll_offset_, max_scroll_);
    body_rect_ = Rect{0, kBodyTop, width_, std::max(height_ - kChrome, 0)};
    // paint() sets the same two rects again. Having them here lets clicks be tested before the
    // first paint.
    copy_rect_ = Rect{hash_w + 20, height_ - 29, 18, 17};
    translate_rect_ = Rect{hash_w + 42, height_ - 29, 20, 17};
    layout_ = std::move(lay);
    // The fragments describe the old text. Until paint() fills them again, point_to_text_offset()
    // finds nothing.
    fragments_.clear();
}

std::optional<GitTip::ScrollbarGeom> GitTip::scrollbar_geom() const {
    const Rect body{0, kBodyTop, width_, std::max(height_ - kChrome, 0)};
    // Nothing to scroll means no scrollbar, which also keeps max_scroll_ from being zero in the
    // division below.
    if (max_scroll_ < 1 || body.h < 1) return std::nullopt;
    // The thumb takes the visible share of the track. A body of 526 with 274 to scroll gives 526 *
    // 526 / 800 = 345; at the full offset the top is 37 + 181 = 218, so the thumb ends at 563 with
    // the track.
    const std::int32_t g = body.h * body.h / std::max(max_scroll_ + body.h, 1);
    const std::int32_t top = body.y + scroll_offset_ * (body.h - std::max(g, 1)) / max_scroll_;
    const std::int32_t len = std::max(g, 20);
    return ScrollbarGeom{Rect{body.right() - 5, body.y, 3, body.h}, Rect{body.right() - 5, top, 3, len}, len};
}

// Turns the pointer's y back into a scroll offset. With the track at 37, 526 high, a thumb of 345
// and a grab of 10, y 137 puts the thumb at 127, and 274 * 90 / 181 scrolls to 136.
void GitTip::apply_scrollbar_drag(std::int32_t y) {
    if (!scrollbar_dragging_) return;
    const auto geom = scrollbar_geom();
    if (!geom) return;
    const Rect& track = geom->track;
    const std::int32_t p =
        std::clamp(y - scrollbar_grab_, track.y, std::max(track.y, track.bottom() - geom->thumb_len));
    scroll_offset_ =
        std::clamp(max_scroll_ * (p - track.y) / std::max(track.h - geom->thumb_len, 1), 0, max_scroll_);
    repaint();
}

// The pointer may be dragged backwards, so the two ends are put in order. Equal ends count as no
// selection.
std::optional<std::pair<std::size_t, std::size_t>> GitTip::selection_range() const {
    if (!selection_anchor_ || !selection_end_ || *selection_anchor_ == *selection_end_) return std::nullopt;
    return std::pair{std::min(*selection_anchor_, *selection_end_),
                     std::max(*selection_anchor_, *selection_end_)};
}

void GitTip::clear_selection() {
    selection_anchor_.reset();
    selection_end_.reset();
    if (selecting_) {
        selecting_ = false;
        set_dragged(false);
    }
}

std::optional<std::size_t> GitTip::point_to_text_offset(std::int32_t x, std::int32_t y) const {
    if (fragments_.empty()) return std::nullopt;
    return markdown::hit_test_doc(fragments_, doc_text_, x, y);
}

// The copy button takes the full hash, not the 12 bytes shown. The translate button switches
// between message and translation once there is one and asks the owner otherwise.
bool GitTip::handle_action_click(std::int32_t x, std::int32_t y) {
    if (copy_rect_.contains(x, y)) {
        if (data_) widgets::set_clipboard_text(data_->hash);
        copied_ = true;
        copied_ticks_ = 0;
        repaint();
        return true;
    }
    if (!translate_rect_.contains(x, y)) return false;
    if (!data_) return true;
    if (data_->translation) {
        data_->showing_translation = !data_->showing_translation;
        data_->text = data_->showing_translation ? *data_->translation : data_->message;
        // The offsets belong to the text just replaced, and the layout must follow the new one.
        clear_selection();
        recompute_size_and_repaint();
    } else if (on_translate) {
        // Calling a copy keeps the callable alive even if the handler assigns on_translate anew
        // while it runs.
        auto cb = on_translate;
        cb(data_->hash, data_->message);
    }
    return true;
}

bool GitTip::hit_test(std::int32_t x, std::int32_t y) const {
    return visible() && frame().contains(x, y);
}

void GitTip::paint(DrawContext& ctx) {
    if (!data_) {
        widgets::finish_paint(*this);
        return;
    }
    const ThemeColors& c = colors();
    const std::int32_t w = width_;
    const std::int32_t h = height_;
    // The larger rect is drawn first and the card covers its middle, which leaves a rim one unit
    // wide in the border colour.
    ctx.fill_rounded_rect(Rect{-1, -1, w + 2, h + 2}, widgets::metrics().radius + 1, c.border);
    ctx.fill_rounded_rect(Rect{0, 0, w, h}, widgets::metrics().radius, c.bg_elevated);

    ctx.set_font(std::nullopt, widgets::metrics().small_font_size, false);
    const std::string who = "@" + data_->author;
    const std::int32_t who_w = text_w(ctx, who);
    ctx.set_text_color(c.accent_strong);
    ctx.draw_text_ex(who, Rect{16, 12, who_w, 17}, 0);
    ctx.set_text_color(c.text_muted);
    // The date starts right after the author and stops 16 before the card's edge; a long author
    // name leaves it a width of 0 rather than a negative one.
    ctx.draw_text_ex(", " + format_author_date(data_->date, data_->exact_time),
                     Rect{16 + who_w, 12, std::max(w - 16 - (16 + who_w), 0), 17}, 0);

    body_rect_ = Rect{0, kBodyTop, w, std::max(h - kChrome, 0)};
    // draw_layout() is handed this list through paint.frags and fills it for the positions drawn
    // now, so after scrolling the hit tests match the screen again.
    fragments_.clear();
    if (layout_) {
        // Keeps scrolled text out of the header and the footer.
        ctx.push_clip(body_rect_);
        markdown::MarkdownPaint paint;
        paint.selection = selection_range();
        paint.pointer = markdown::PointerStatic{};
        paint.frags = &fragments_;
        paint.font = layout_->font;
        paint.style = markdown::tip_style();
        paint.size = layout_->size;
        paint.clip_top = body_rect_.y;
        paint.clip_bottom = body_rect_.bottom();
        paint.origin_x = 16;
        paint.origin_y = kBodyTop - scroll_offset_;
        markdown::draw_layout(ctx, layout_->nodes, blocks_, c, paint);
        ctx.pop_clip();
    }
    if (const auto geom = scrollbar_geom()) {
        ctx.fill_rounded_rect(geom->track, widgets::metrics().thumb_radius, c.bg_sunken);
        ctx.fill_rounded_rect(geom->thumb, widgets::metrics().thumb_radius, c.border_strong);
    }

    ctx.set_font(std::nullopt, widgets::metrics().small_font_size, false);
    const std::string hash = short_hash(data_->hash);
    const std::int32_t hash_w = text_w(ctx, hash);
    ctx.set_text_color(c.accent_strong);
    ctx.draw_text_ex(hash, Rect{16, h - 29, hash_w, 17}, 0);
    copy_rect_ = Rect{hash_w + 20, h - 29, 18, 17};
    ctx.draw_svg_tint(icons::kCopy, Rect{hash_w + 20, h - 27, 12, 12},
                      copied_ ? c.success : c.text_secondary);
    translate_rect_ = Rect{hash_w + 42, h - 29, 20, 17};
    if (translate_hovered_) ctx.fill_rounded_rect(translate_rect_, widgets::metrics().box_radius, c.hover);
    ctx.draw_svg_tint(kGlobe, Rect{hash_w + 45, h - 28, 14, 14},
                      data_->showing_translation ? c.accent_strong
                      : translate_hovered_       ? c.text
                                                 : c.text_muted);
    widgets::finish_paint(*this);
}

// The checks run in order of priority: scrollbar, footer buttons, then text. A click while text is
// selected copies and clears that selection; without one it starts a new selection.
EventResult GitTip::on_mouse_down(const MouseEvent& e) {
    if (!(e.button == MouseButton::left())) return EventResult::Bubble;
    const auto geom = scrollbar_geom();
    const std::int32_t body_right = body_rect_.w > 0 ? body_rect_.right() : width_;
    // The grab zone reaches 12 to either side of the body's right edge, much wider than the 3 wide
    // bar itself.
    if (geom && e.x >= body_right - 12 && e.x <= body_right + 12 && e.y >= geom->track.y &&
        e.y <= geom->track.bottom()) {
        scrollbar_dragging_ = true;
        // A press on the thumb remembers where it was grabbed, so the thumb does not jump. A press
        // elsewhere on the track takes its middle, which brings the thumb's centre to the pointer.
        scrollbar_grab_ =
            e.y >= geom->thumb.y && e.y < geom->thumb.bottom() ? e.y - geom->thumb.y : geom->thumb_len / 2;
        set_dragged(true);
        apply_scrollbar_drag(e.y);
        return EventResult::Consume;
    }
    if (handle_action_click(e.x, e.y)) return EventResult::Consume;
    if (const auto range = selection_range()) {
        const std::size_t end = std::min(range->second, doc_text_.size());
        // Both ends must lie between whole UTF-8 characters; otherwise nothing is copied, though
        // the selection is still cleared.
        if (range->first <= end && is_char_boundary(doc_text_, range->first) &&
            is_char_boundary(doc_text_, end))
            widgets::set_clipboard_text(std::string_view(doc_text_).substr(range->first, end - range->first));
        clear_selection();
    } else if (const auto at = point_to_text_offset(e.x, e.y)) {
        // Both ends start equal, so selection_range() reports nothing until the pointer moves to
        // another offset.
        selection_anchor_ = at;
        selection_end_ = at;
        selecting_ = true;
        set_dragged(true);
    } else {
        clear_selection();
    }
    repaint();
    return EventResult::Consume;
}

EventResult GitTip::on_mouse_move(const MouseEvent& e) {
    if (scrollbar_dragging_) {
        apply_scrollbar_drag(e.y);
        return EventResult::Consume;
    }
    if (selecting_) {
        // A point that maps to no text keeps the last end.
        if (const auto at = point_to_text_offset(e.x, e.y)) {
            selection_end_ = at;
            repaint();
        }
        widgets::set_pointer_shape(widgets::CursorKind::Text);
        return EventResult::Handled;
    }
    const bool over_translate = translate_rect_.contains(e.x, e.y);
    if (over_translate || copy_rect_.contains(e.x, e.y)) {
        widgets::set_pointer_shape(widgets::CursorKind::Hand);
    } else if (std::any_of(fragments_.begin(), fragments_.end(), [&](const markdown::Frag& f) {
                   return e.y >= f.rect.y && e.y < f.rect.bottom() && e.x >= f.rect.x &&
                          e.x <= f.rect.right();
               })) {
        widgets::set_pointer_shape(widgets::CursorKind::Text);
    } else {
        widgets::set_pointer_shape(widgets::CursorKind::Arrow);
    }
    // Repaints on a change of hover alone, not on every move.
    if (over_translate != translate_hovered_) {
        translate_hovered_ = over_translate;
        repaint();
    }
    return EventResult::Handled;
}

EventResult GitTip::on_mouse_up(const MouseEvent& e) {
    if (scrollbar_dragging_) {
        scrollbar_dragging_ = false;
        set_dragged(false);
        repaint();
        return EventResult::Consume;
    }
    if (e.button == MouseButton::left() && selecting_) {
        selecting_ = false;
        set_dragged(false);
        // A press and release at one offset selected nothing, so the ends are dropped. A real
        // selection stays for the next click to copy.
        if (selection_anchor_ == selection_end_) {
            selection_anchor_.reset();
            selection_end_.reset();
        }
        repaint();
    }
    return EventResult::Consume;
}

void GitTip::on_mouse_leave() {
    if (translate_hovered_) {
        translate_hovered_ = false;
        repaint();
    }
    // A thumb drag may run outside the card without closing it.
    if (scrollbar_dragging_) return;
    // The position is read anew in screen coordinates, as the safe area and the left strip are
    // kept in those.
    const auto [x, y] = ::quarn::ui::platform::cursor_pos();
    if (contains_safe_screen_point(x, y) || near_left_edge(x, y)) return;
    hide();
}

EventResult GitTip::on_mouse_wheel(const WheelEvent& e) {
    // A card with nothing to scroll passes the wheel on.
    if (!usable() || max_scroll_ <= 0) return EventResult::Bubble;
    scroll_offset_ = std::clamp(scroll_offset_ - e.wheel_pixels(48.0f), 0, max_scroll_);
    repaint();
    return EventResult::Consume;
}

}  // namespace quarn::app::ui::git

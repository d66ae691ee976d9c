/*
 * Stacks the file groups under a summary row, scrolls them and passes mouse events to the group
 * under the pointer. group_offsets_ holds the running heights, from which the visible range, the
 * content height and the scrollbar follow. A change of content or folding updates the offsets
 * first, then clamps the scroll and then calls place_groups(), since each step reads what the one
 * before wrote. Groups outside the view keep empty frames, and placed_ remembers which ones have
 * real frames. While searching_ is false, an empty state with a button takes the place of the
 * results.
 */
#include "app/ui/search/search_result_list.hpp"

#include <algorithm>
#include <map>

#include "app/i18n/i18n.hpp"

namespace quarn::app::ui::search {
namespace {

constexpr std::string_view kMagnifier =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="28" height="28" viewBox="0 0 28 28" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round"><circle cx="12" cy="12" r="7"/><path d="M17.5 17.5l6 6"/></svg>)";
constexpr std::string_view kSparkle =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="14" height="14" viewBox="0 0 14 14" fill="none" stroke="currentColor" stroke-width="1.3" stroke-linejoin="round"><path d="M7 1.5l1.4 4.1 4.1 1.4-4.1 1.4L7 12.5 5.6 8.4 1.5 7l4.1-1.4z"/></svg>)";

}  // namespace

// Expects n + 1 ascending offsets for n groups, group i reaching from offsets[i] to offsets[i +
// 1]. With {0, 66, 88, 154}, top 70 and height 50, the first end above 70 is 88 (group 1) and all
// three starts lie below 120, so the result is {1, 3}. The second index is exclusive, and groups
// that merely touch an edge of the band are left out.
std::pair<std::size_t, std::size_t> visible_group_range(const std::vector<std::int32_t>& offsets,
                                                        std::int32_t top, std::int32_t height) {
    if (offsets.size() < 2) return {0, 0};
    const std::size_t n = offsets.size() - 1;
    // First group that ends below the band's top; groups up to the last that starts before its bottom.
    const auto first = static_cast<std::size_t>(std::upper_bound(offsets.begin() + 1, offsets.end(), top) -
                                                (offsets.begin() + 1));
    const auto last = static_cast<std::size_t>(
        std::lower_bound(offsets.begin(), offsets.begin() + static_cast<std::ptrdiff_t>(n), top + height) -
        offsets.begin());
    // A band above or below all groups gives an empty range, so loops over it do nothing.
    if (first >= last) return {first, first};
    return {first, std::min(last, n)};
}

// Takes the pointer as the centre of the thumb. With top 0, h 208 and content 1000, the track is
// 200, the thumb 41 and the largest offset 792; pointer 104 gives 792 * (104 - 20 - 4) / 159 =
// 398. The thumb arithmetic must stay equal to that in paint(), or the thumb would not follow the
// pointer.
std::int32_t scroll_offset_for_pointer(std::int32_t pointer_y, std::int32_t top, std::int32_t h,
                                       std::int32_t content_height) {
    if (h >= 1 && h >= content_height) return 0;
    const std::int32_t track = std::max(h - 8, 1);
    const std::int32_t thumb =
        std::max(static_cast<std::int32_t>(std::int64_t{h} * track / std::max(content_height, 1)), 18);
    const std::int32_t max_offset = std::max(content_height - h, 0);
    // The product is formed in 64 bits because a long list times a pointer distance can pass the
    // 32-bit range. The divisor is at least 1, for views so short that the thumb fills the track.
    const std::int64_t offset =
        std::int64_t{max_offset} * (pointer_y - thumb / 2 - top - 4) / std::max(track - thumb, 1);
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(offset, 0, max_offset));
}

SearchResultList::SearchResultList(WindowId window)
    : window_(window), ai_button_(std::string(i18n::t("search.ai_search"))) {
    ai_button_.set_icon(std::make_shared<const widgets::IconPainter>(
        [](DrawContext& ctx, std::int32_t x, std::int32_t y, std::int32_t size, Color color) {
            ctx.draw_svg_tint(kSparkle, Rect{x, y, size, size}, color);
        }));
    // Reads on_ai_search_ at the time of the click, so the handler may be set or replaced after
    // construction; an empty one is skipped.
    ai_button_.set_click_callback([this] {
        if (on_ai_search_) on_ai_search_();
    });
}

SearchResultList::~SearchResultList() = default;

// Only the button is registered here; set_results() and append_results() register each group as
// they create it.
void SearchResultList::register_children() {
    register_child(&ai_button_);
}

std::string SearchResultList::summary_text() const {
    return i18n::t_fmt2("search.results_summary", std::to_string(total_matches_),
                        std::to_string(files_.size()));
}

// Matches old groups to new results by path, so a file that is found again keeps its fold state,
// hover and layout cache. The order of the groups follows results, not the earlier list.
void SearchResultList::set_results(const std::vector<SearchFileResult>& results, bool searching,
                                   const SearchConditions& conditions) {
    searching_ = searching;
    conditions_ = conditions;
    std::map<std::string, std::unique_ptr<SearchResultFile>, std::less<>> previous;
    for (auto& group : files_) {
        // The path is copied out before ownership of its group is handed over. If two groups share
        // a path, the map keeps the first.
        auto path = group->file_path();
        previous.emplace(std::move(path), std::move(group));
    }
    files_.clear();
    files_.reserve(results.size());
    total_matches_ = 0;
    for (const auto& result : results) {
        std::unique_ptr<SearchResultFile> group;
        if (auto it = previous.find(result.path); it != previous.end()) {
            group = std::move(it->second);
            // The entry now holds a null pointer. Erasing it makes a second result with the same
            // path build a group of its own instead of taking that null.
            previous.erase(it);
        } else {
            // Kept groups were registered when they were made, so only new ones go through these
            // steps.
            group = std::make_unique<SearchResultFile>(window_);
            register_child(group.get());
            group->propagate_window_id(window_);
        }
        // Also called for kept groups: it returns early when nothing changed but still takes over
        // the current open handler.
        group->update(result, conditions, on_open_result_);
        total_matches_ += group->match_count();
        files_.push_back(std::move(group));
    }
    previous.clear();  // dropped groups unlink themselves
    index_.clear();
    for (std::size_t i = 0; i < files_.size(); ++i) {
        // emplace keeps the first index when a path occurs twice.
        index_.emplace(files_[i]->file_path(), i);
        files_[i]->set_frame(Rect{});
    }
    // Agrees with the frames just emptied: nothing is placed, so place_groups() has none to clear
    // and arranges the view afresh.
    placed_ = {0, 0};
    recompute_content_height();
    clamp_scroll_offset();
    place_groups();
    invalidate();
}

// Adds groups at the end without touching the existing ones. The first loop runs before any
// change, so a false return leaves the list as it was. New groups get the conditions of the last
// set_results().
bool SearchResultList::append_results(const std::vector<SearchFileResult>& more) {
    for (const auto& result : more) {
        if (index_.contains(result.path)) return false;
    }
    // Noted before the height grows, to tell below whether this chunk made the scrollbar appear.
    const bool overflowed = content_height_ > frame().h;
    for (const auto& result : more) {
        if (index_.contains(result.path)) {
            // The same path twice in one chunk: keep the first, as a refill would keep its group.
            continue;
        }
        auto group = std::make_unique<SearchResultFile>(window_);
        register_child(group.get());
        group->propagate_window_id(window_);
        group->update(result, conditions_, on_open_result_);
        total_matches_ += group->match_count();
        index_.emplace(result.path, files_.size());
        // Continues from the last offset, so the vector must already hold its leading 0. With
        // offsets {0, 66}, a new group of 44 adds 110.
        group_offsets_.push_back(group_offsets_.back() + group->content_height());
        files_.push_back(std::move(group));
    }
    content_height_ = files_.empty() ? 0 : group_offsets_.back() + kRowHeight;
    clamp_scroll_offset();
    // The content width changes when the scrollbar appears: every placed group is placed again then.
    if (overflowed != (content_height_ > frame().h)) placed_ = {0, files_.size()};
    place_groups();
    invalidate();
    return true;
}

// Builds the offsets without the summary row, which only content_height_ includes: heights 66 and
// 22 give {0, 66, 88} and a content height of 110. Summing in 64 bits and capping at half the
// 32-bit range leaves room for the additions made to these values later.
void SearchResultList::recompute_content_height() {
    group_offsets_.assign(1, 0);
    group_offsets_.reserve(files_.size() + 1);
    std::int64_t sum = 0;
    for (const auto& group : files_) {
        sum += group->content_height();
        group_offsets_.push_back(static_cast<std::int32_t>(std::min<std::int64_t>(sum, INT32_MAX / 2)));
    }
    content_height_ = files_.empty() ? 0 : group_offsets_.back() + kRowHeight;
}

// Must follow any change of content or frame height. When everything fits, the upper bound is 0
// and the list returns to the top.
void SearchResultList::clamp_scroll_offset() {
    scroll_offset_ = std::clamp(scroll_offset_, 0, std::max(content_height_ - frame().h, 0));
}

void SearchResultList::set_scroll_offset(std::int32_t offset) {
    scroll_offset_ = offset;
    clamp_scroll_offset();
    place_groups();
    invalidate();
}

// The offsets leave out the summary row, so the band moves up by one row to match. At scroll 0 and
// height 220 it spans -22 to 198, and a group at offset 198 starts exactly at the lower edge of
// the view.
std::pair<std::size_t, std::size_t> SearchResultList::visible_group_range() const {
    return search::visible_group_range(group_offsets_, scroll_offset_ - kRowHeight, frame().h);
}

// Adds the summary row, relative to the top of the content. An index past the offsets gives the
// place right below that row.
std::int32_t SearchResultList::group_top_y(std::size_t i) const {
    if (i >= group_offsets_.size()) return kRowHeight;
    return group_offsets_[i] + kRowHeight;
}

// With a scrollbar, 11 pixels stay free: the bar begins 7 pixels from the right edge, which leaves
// a gap of 4 beside it.
std::int32_t SearchResultList::content_width() const {
    return frame().w - (content_height_ > frame().h ? 11 : 8);
}

// Clears the frames that left the view, then arranges those in it. If placed_ was {2, 6} and the
// view is now {4, 8}, groups 2 and 3 are emptied and 4 to 7 arranged. placed_ must cover every
// group with a real frame, or an old frame would stay behind.
void SearchResultList::place_groups() {
    const Rect f = frame();
    const auto [first, last] = visible_group_range();
    // Only the groups placed before and those in view are touched: a scroll or a chunk costs the view.
    for (std::size_t i = placed_.first; i < std::min(placed_.second, files_.size()); ++i) {
        if (i < first || i >= last) files_[i]->set_frame(Rect{});
    }
    for (std::size_t i = first; i < last; ++i)
        files_[i]->arrange(Rect{f.x, f.y - scroll_offset_ + group_top_y(i), std::max(content_width(), 0),
                                files_[i]->content_height()});
    placed_ = {first, last};
}

void SearchResultList::arrange(const Rect& rect) {
    set_frame(rect);
    // A new frame height changes both the largest scroll offset and the visible range, so clamping
    // comes before placing.
    clamp_scroll_offset();
    place_groups();
    const Size b = ai_button_.measure(Constraints{0, 0, rect.w, 40});
    // An empty frame takes the button out of hit tests while results are shown.
    ai_button_.arrange(searching_ ? Rect{} : Rect{rect.x + (rect.w - b.w) / 2, rect.y + 68, b.w, b.h});
}

void SearchResultList::set_scroll_offset_from_y(std::int32_t y) {
    // The result is already within bounds, so no clamp follows.
    scroll_offset_ = scroll_offset_for_pointer(y, frame().y, frame().h, content_height_);
    place_groups();
    invalidate();
}

bool SearchResultList::is_file_drag_pending() const {
    return std::any_of(files_.begin(), files_.end(),
                       [](const auto& g) { return g->pending_drag().has_value(); });
}

std::optional<sidebar::FileDragInfo> SearchResultList::take_pending_file_drag() {
    for (auto& g : files_) {
        // Hands out the first drag found and clears it in its group, so the same drag is not taken
        // twice.
        if (g->pending_drag()) return g->take_pending_drag();
    }
    return std::nullopt;
}

void SearchResultList::paint(DrawContext& ctx) {
    const Rect f = frame();
    if (!visible() || f.is_empty()) {
        widgets::finish_paint(*this);
        return;
    }
    const auto& c = colors();
    ctx.push_clip(f);
    ctx.draw_line(f.x, f.y, f.right(), f.y, c.border_subtle);
    if (!searching_) {
        ctx.draw_svg_tint(kMagnifier, Rect{f.x + (f.w - 28) / 2, f.y + 8, 28, 28}, c.text_muted);
        ctx.set_font(std::nullopt, widgets::metrics().font_size, false);
        ctx.set_text_color(c.text_muted);
        ctx.draw_text_ex(i18n::t("search.empty"), Rect{f.x, f.y + 40, f.w, 20}, 1);
        const Size b = ai_button_.measure(Constraints{0, 0, f.w, 40});
        // Placed again here because set_results() can change searching_ without a call to
        // arrange().
        ai_button_.arrange(Rect{f.x + (f.w - b.w) / 2, f.y + 68, b.w, b.h});
        ai_button_.paint(ctx);
    } else if (files_.empty()) {
        ctx.set_font(std::nullopt, widgets::metrics().font_size, false);
        ctx.set_text_color(c.text_muted);
        ctx.draw_text_ex(i18n::t("search.no_results"), Rect{f.x, f.y + 20, f.w, 20}, 1);
    } else {
        const std::int32_t cw = content_width();
        // The summary scrolls with the content and is out of sight once the offset reaches one
        // row.
        if (scroll_offset_ < kRowHeight) {
            ctx.set_font(std::nullopt, widgets::metrics().caption_font_size, false);
            ctx.set_text_color(c.text_muted);
            ctx.draw_text_ex(summary_text(),
                             Rect{f.x + 8, f.y - scroll_offset_, std::max(cw - 16, 0), kRowHeight}, 0);
        }
        const auto [first, last] = visible_group_range();
        // Each group gets the view's edges, so a group with thousands of lines paints just the
        // rows that show.
        for (std::size_t i = first; i < last; ++i)
            files_[i]->paint_rows(ctx, f.y, f.bottom());
        if (content_height_ > f.h) {
            const std::int32_t track = f.h - 8;
            ctx.fill_rounded_rect(Rect{f.x + f.w - 7, f.y + 4, 3, track}, widgets::metrics().thumb_radius,
                                  c.hover);
            // The height is in proportion to the visible share, but at least 18 pixels so that the
            // thumb can still be grabbed in a long list.
            const std::int32_t thumb =
                std::max(static_cast<std::int32_t>(std::int64_t{f.h} * track / content_height_), 18);
            // Maps the offset onto the free part of the track. With height 208 and content 1000,
            // offset 0 puts the thumb at 4 and the largest offset, 792, at 4 + 159 = 163; its
            // height of 41 then ends at 204, 4 pixels above the bottom.
            const std::int32_t thumb_y =
                f.y + 4 +
                static_cast<std::int32_t>(std::int64_t{track - thumb} * scroll_offset_ /
                                          std::max(content_height_ - f.h, 1));
            ctx.fill_rounded_rect(Rect{f.x + f.w - 7, thumb_y, 3, thumb}, widgets::metrics().thumb_radius,
                                  c.border_strong);
        }
    }
    ctx.pop_clip();
    for (auto& g : files_)
        widgets::finish_paint(*g);
    widgets::finish_paint(*this);
}

// Looks only through the visible range, since the other groups have empty frames. The list keeps
// ownership: the pointer may dangle after the next set_results().
SearchResultFile* SearchResultList::group_at(std::int32_t x, std::int32_t y) {
    const auto [first, last] = visible_group_range();
    for (std::size_t i = first; i < last; ++i) {
        if (files_[i]->frame().contains(x, y)) return files_[i].get();
    }
    return nullptr;
}

EventResult SearchResultList::on_mouse_down(const MouseEvent& e) {
    const Rect f = frame();
    // The zone that takes hold is 14 pixels wide although the bar is 3, and it is tested before
    // the groups because it overlaps their right edge.
    if (content_height_ > f.h && e.x >= f.right() - 14 && e.y >= f.y + 4 && e.y <= f.bottom() - 4) {
        scrollbar_dragging_ = true;
        set_dragged(true);
        // A press on the track moves the thumb's centre to the pointer at once, and the drag goes
        // on from there.
        set_scroll_offset_from_y(e.y);
        return EventResult::Consume;
    }
    if (!searching_) {
        if (ai_button_.frame().contains(e.x, e.y)) return ai_button_.on_mouse_down(e);
        return EventResult::Consume;
    }
    if (auto* g = group_at(e.x, e.y)) return g->on_mouse_down(e);
    return EventResult::Consume;
}

EventResult SearchResultList::on_mouse_move(const MouseEvent& e) {
    // Comes first so that a drag keeps scrolling when the pointer strays off the bar or over a
    // group.
    if (scrollbar_dragging_) {
        set_scroll_offset_from_y(e.y);
        return EventResult::Consume;
    }
    if (!searching_) {
        const bool over = ai_button_.frame().contains(e.x, e.y);
        // The button gets enter and leave calls only when the state changes, worked out from its
        // frame.
        if (over != ai_button_.hovered()) over ? ai_button_.on_mouse_enter() : ai_button_.on_mouse_leave();
        return EventResult::Consume;
    }
    SearchResultFile* under = group_at(e.x, e.y);
    // Goes through all groups, not just the visible ones, because the hovered group may have been
    // scrolled out of view. Clearing before the move below leaves at most one group hovered.
    for (auto& g : files_) {
        if (g.get() != under && (g->header_hovered() || g->hovered_line())) g->on_mouse_leave();
    }
    if (under) under->on_mouse_move(e);
    return EventResult::Consume;
}

EventResult SearchResultList::on_mouse_up(const MouseEvent& e) {
    if (scrollbar_dragging_) {
        scrollbar_dragging_ = false;
        set_dragged(false);
        return EventResult::Consume;
    }
    if (!searching_) {
        if (ai_button_.pressed()) {
            const bool inside = ai_button_.frame().contains(e.x, e.y);
            if (inside) return ai_button_.on_mouse_up(e);
            // Released outside the button: it is let go without a click.
            ai_button_.set_pressed(false);
        }
        return EventResult::Consume;
    }
    // A drag prepared by a group that the pointer left still ends with its release.
    SearchResultFile* target = group_at(e.x, e.y);
    for (auto& g : files_) {
        // The group with the drag replaces the one under the pointer, so the drop does not fold or
        // open anything in another group.
        if (g->pending_drag()) target = g.get();
    }
    if (!target) return EventResult::Consume;
    // A changed height is the sign that the release folded or unfolded the group. All groups after
    // it then shift, so the offsets are rebuilt before clamping and placing.
    const std::int32_t before = target->content_height();
    target->on_mouse_up(e);
    if (target->content_height() != before) {
        recompute_content_height();
        clamp_scroll_offset();
        place_groups();
        invalidate();
    }
    return EventResult::Consume;
}

// Leaves scrollbar_dragging_ alone, so a drag of the thumb lasts until the button is released.
void SearchResultList::on_mouse_leave() {
    for (auto& g : files_)
        g->on_mouse_leave();
    if (ai_button_.hovered()) ai_button_.on_mouse_leave();
}

EventResult SearchResultList::on_mouse_wheel(const WheelEvent& e) {
    // When everything fits, the event goes on to the parent. Otherwise it is consumed, even at
    // either end of the list.
    if (content_height_ <= frame().h) return EventResult::Bubble;
    set_scroll_offset(scroll_offset_ - e.wheel_pixels(22.0f));
    return EventResult::Consume;
}

}  // namespace quarn::app::ui::search

/*
 * Shows a row of tabs in pages when it is wider than its space, and keeps page position, hover and
 * busy animation across refreshes of the list. offset_ is the position in the row where the page
 * begins, and pages_ stacks the offsets to return to on the left. set_tabs and scroll_page choose
 * the offset, but arrange turns it into tab frames, viewport and button visibility, so a layout
 * must follow set_tabs; scroll_page runs it itself. While a tab is busy, tick advances a shared
 * pulse and names the time of the next one. The launcher places and paints two buttons of its own.
 */
#include "app/ui/tab/tab_strip.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quarn::app::ui::tab {

namespace {

constexpr std::string_view kChevronLeft =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 12 12"><path d="M7.5 2.5L4 6l3.5 3.5" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round"/></svg>)";
constexpr std::string_view kChevronRight =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 12 12"><path d="M4.5 2.5L8 6l-3.5 3.5" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round"/></svg>)";
constexpr std::string_view kPlusIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 14 14"><path d="M7 2v10M2 7h10" stroke="currentColor" stroke-width="1.5" stroke-linecap="round"/></svg>)";
constexpr std::string_view kChevronDown =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10"><path d="M2 3.5L5 6.5 8 3.5" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round"/></svg>)";

constexpr auto kBusyPeriod = std::chrono::milliseconds(50);

}  // namespace

// ---- ScrollButton -----------------------------------------------------------------------------------

void ScrollButton::paint(DrawContext& ctx) {
    const Rect f = frame();
    // A hidden button neither paints nor, in on_mouse_up, takes clicks, so it cannot block what
    // lies at its place.
    if (!shown_ || f.is_empty()) return;
    const bool hover = hovered();
    ctx.fill_rounded_rect(f, widgets::metrics().field_radius, hover ? colors().hover : colors().bg_secondary);
    ctx.draw_svg_tint(left_ ? kChevronLeft : kChevronRight,
                      Rect{f.x + (f.w - 12) / 2, f.y + (f.h - 12) / 2, 12, 12},
                      hover ? colors().text : colors().text_muted);
}

EventResult ScrollButton::on_mouse_up(const MouseEvent& e) {
    if (!shown_ || !frame().contains(e.x, e.y)) return EventResult::Bubble;
    if (on_click_) on_click_();
    return EventResult::Consume;
}

// ---- TabStrip ---------------------------------------------------------------------------------------

TabStrip::TabStrip(WindowId window, Clock clock)
    : window_(window), clock_(std::move(clock)), left_(true), right_(false) {}

std::vector<std::int32_t> TabStrip::measure_tab_widths(const std::vector<std::unique_ptr<Tab>>& tabs) {
    std::vector<std::int32_t> widths;
    widths.reserve(tabs.size());
    for (const auto& t : tabs)
        widths.push_back(t->measure(Constraints{100, 32, 200, 32}).w);
    return widths;
}

// Neighbouring tabs are separated by a gap of 1: widths 100, 120 and 150 start at 0, 101 and 222.
std::vector<std::int32_t> TabStrip::tab_starts(const std::vector<std::int32_t>& widths) {
    std::vector<std::int32_t> starts;
    starts.reserve(widths.size());
    std::int32_t x = 0;
    for (const auto w : widths) {
        starts.push_back(x);
        x += w + 1;
    }
    return starts;
}

std::optional<std::size_t> TabStrip::tab_index_at_offset(const std::vector<std::int32_t>& starts,
                                                         std::int32_t x) {
    // Searches from the end for the last tab starting at or before x, so a gap counts to the tab
    // on its left: with starts 0 and 101, x = 100 gives index 0. A negative x or an empty row
    // gives nothing.
    for (std::size_t i = starts.size(); i-- > 0;)
        if (starts[i] <= x) return i;
    return std::nullopt;
}

// The left button's 20 come off first, because the need for a right button depends on what
// remains. With 400 available and a total of 754, offset 0 leaves 380 with only the right button,
// offset 302 leaves 360 with both, and offset 604 leaves 380 with only the left.
PageMetrics TabStrip::page_metrics(std::int32_t available, std::int32_t offset, std::int32_t total) {
    std::int32_t visible = available;
    if (offset > 0) visible -= 20;
    visible = std::max(0, visible);
    const bool right = visible < total - offset;
    if (right) visible = std::max(0, visible - 20);
    return PageMetrics{visible, right, offset > 0};
}

std::optional<std::size_t> TabStrip::index_of(const std::optional<core::SessionId>& id) const {
    // An empty id would match the first placeholder, so the callers here ask only with an id that
    // is set.
    for (std::size_t i = 0; i < tabs_.size(); ++i)
        if (tabs_[i]->id() == id) return i;
    return std::nullopt;
}

void TabStrip::arrange(const Rect& f) {
    set_frame(f);
    const auto widths = measure_tab_widths(tabs_);
    const auto starts = tab_starts(widths);
    std::int32_t total = 0;
    for (const auto w : widths)
        total += w;
    // One gap fewer than there are tabs, so the total ends at the right edge of the last one.
    if (!widths.empty()) total += static_cast<std::int32_t>(widths.size()) - 1;
    const std::int32_t available = std::max(0, f.w - 8);
    if (total <= available) {
        offset_ = 0;
        pages_.clear();
    } else {
        const auto active = active_ ? index_of(active_) : std::nullopt;
        // The active tab is brought into view only at the first layout and when the width changes.
        // Other layouts keep the offset, so a refresh does not undo the user's scrolling.
        if ((!arranged_ || f.w != last_width_) && active) {
            // Page forward from the start until the active tab is on the page.
            pages_.clear();
            std::int32_t a = 0;
            // Five tabs of 150 start at 0, 151, 302, 453 and 604. With 400 available the first
            // page shows 380, which cuts tab 2, so the next page starts at 302; that one shows 360
            // and cuts tab 4. For active tab 3 the loop stops at 302, for tab 4 it goes on to 604.
            for (;;) {
                const auto pm = page_metrics(available, a, total);
                std::optional<std::size_t> next;
                for (std::size_t j = 0; j < starts.size(); ++j) {
                    // Requiring a start beyond a makes each step advance; a tab wider than the
                    // page would otherwise be picked again without end.
                    if (starts[j] > a && starts[j] + widths[j] > a + pm.visible_width) {
                        next = j;
                        break;
                    }
                }
                if (!next || *next > *active) break;
                pages_.push_back(a);
                a = starts[*next];
            }
            offset_ = a;
        }
        // Titles may have changed the widths since the offset was chosen, so it is moved back to
        // the start of the tab it falls in.
        const auto at = tab_index_at_offset(starts, offset_);
        offset_ = at ? starts[*at] : 0;
    }
    arranged_ = true;
    last_width_ = f.w;

    const auto pm = page_metrics(available, offset_, total);
    left_.set_shown(pm.left_shown);
    right_.set_shown(pm.right_shown);
    const std::int32_t start = f.x + (pm.left_shown ? 24 : 4);
    // A hidden button gets an empty frame, and the tabs then begin 4 from the edge instead of 24.
    left_.arrange(pm.left_shown ? Rect{f.x + 4, f.y + 4, 20, 32} : Rect{});
    right_.arrange(pm.right_shown ? Rect{f.x + f.w - 24, f.y + 4, 20, 32} : Rect{});
    viewport_ = Rect{start, f.y + 4, pm.visible_width, 32};
    // Tabs off the page get frames too, which may lie outside the viewport or under a button; the
    // clip in paint and the child order deal with those.
    for (std::size_t i = 0; i < tabs_.size(); ++i)
        tabs_[i]->arrange(Rect{start - offset_ + starts[i], f.y + 4, widths[i], 32});
}

void TabStrip::scroll_page(int direction) {
    if (direction < 0) {
        // Going left returns to the remembered offsets, so the same pages reappear. Without any,
        // the strip goes to its start.
        if (pages_.empty()) {
            offset_ = 0;
        } else {
            offset_ = pages_.back();
            pages_.pop_back();
        }
    } else {
        // The next page begins with the first tab that is not fully visible, so a tab cut off on
        // this page is shown from its beginning on the next.
        const auto widths = measure_tab_widths(tabs_);
        const auto starts = tab_starts(widths);
        std::optional<std::size_t> next;
        for (std::size_t j = 0; j < starts.size(); ++j) {
            if (starts[j] > offset_ && starts[j] + widths[j] > offset_ + viewport_.w) {
                next = j;
                break;
            }
        }
        if (!next) return;
        pages_.push_back(offset_);
        offset_ = starts[*next];
    }
    // Must come after the new offset is set: it moves the frames and renews viewport_, which the
    // next step to the right reads.
    arrange(frame());
    force_invalidate();
    request_redraw();
}

std::vector<Rect> TabStrip::visible_tab_frames() const {
    std::vector<Rect> out;
    for (const auto& t : tabs_) {
        // A partly hidden tab contributes just its visible part and a hidden one nothing, so
        // positions in the result need not match those in tabs_.
        const Rect r = t->frame().intersection(viewport_);
        if (!r.is_empty()) out.push_back(r);
    }
    return out;
}

void TabStrip::set_tabs(const std::vector<TabItem>& items, std::optional<core::SessionId> active) {
    // Where the pages were, by the identity of the tab at each offset.
    const auto old_starts = tab_starts(measure_tab_widths(tabs_));
    // Keeps the tab's id and its index; the index is the fallback if that tab is missing from the
    // new list.
    const auto remember = [&](std::int32_t offset) -> std::pair<std::optional<core::SessionId>, std::size_t> {
        const auto i = tab_index_at_offset(old_starts, offset);
        if (!i) return {std::nullopt, 0};
        return {tabs_[*i]->id(), *i};
    };
    const auto at_offset = remember(offset_);
    std::vector<std::pair<std::optional<core::SessionId>, std::size_t>> at_pages;
    for (const auto p : pages_)
        at_pages.push_back(remember(p));
    std::vector<std::pair<bool, bool>> hovers;
    for (const auto& t : tabs_)
        hovers.emplace_back(t->hovered(), t->close_hovered());

    // The children are raw pointers to the tabs, so they are dropped before any tab can be
    // destroyed.
    state().clear_children();
    std::vector<std::unique_ptr<Tab>> candidates = std::move(tabs_);
    tabs_.clear();
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& item = items[i];
        // Reusing the object for a known id preserves its hover, busy phase and open dialogs. A
        // match is removed from the candidates, so several placeholders without an id do not share
        // one object.
        auto it = std::find_if(candidates.begin(), candidates.end(),
                               [&](const std::unique_ptr<Tab>& t) { return t && t->id() == item.id; });
        std::unique_ptr<Tab> tab;
        if (it != candidates.end()) {
            tab = std::move(*it);
            candidates.erase(it);
            tab->set_title(item.title);
            tab->set_status(item.status);
        } else {
            tab = std::make_unique<Tab>(window_, item);
            // A new tab inherits the hover of whichever tab was at this position, as the pointer
            // may still be resting there.
            if (i < hovers.size()) {
                tab->set_hovered(hovers[i].first);
                tab->set_close_hovered(hovers[i].second);
            }
        }
        tab->set_active(item.id && active && *item.id == *active);
        tab->set_badge(item.badge, item.platform);
        tabs_.push_back(std::move(tab));
    }
    candidates.clear();
    register_children();

    const auto starts = tab_starts(measure_tab_widths(tabs_));
    // A surviving tab is found by its id even if it moved. For a vanished one the old index is
    // used, limited to the last tab: index 4 becomes 3 when four tabs remain.
    const auto locate =
        [&](const std::pair<std::optional<core::SessionId>, std::size_t>& at) -> std::int32_t {
        if (tabs_.empty()) return 0;
        if (at.first)
            if (const auto i = index_of(at.first)) return starts[*i];
        return starts[std::min(at.second, tabs_.size() - 1)];
    };
    offset_ = locate(at_offset);
    std::vector<std::int32_t> pages;
    for (const auto& at : at_pages)
        if (const auto p = locate(at); p < offset_) pages.push_back(p);
    // Reordered or removed tabs can leave the offsets unsorted or equal. Sorted, unique and all
    // below offset_, the last entry is again the nearest page to the left.
    std::sort(pages.begin(), pages.end());
    pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
    pages_ = std::move(pages);
    active_ = active;

    if (any_busy()) {
        // The start time is kept while any tab stays busy, so a refresh does not restart the pulse
        // in mid-cycle.
        if (!busy_start_) {
            busy_start_ = clock_();
            last_pulse_.reset();
            // Set by an event, outside a tick: the first pulse is due at once.
            wake_loop_at(*busy_start_);
        }
    } else {
        busy_start_.reset();
        last_pulse_.reset();
    }
    if (pressed_index && *pressed_index >= items.size()) clear_drag_state();
    invalidate();
}

bool TabStrip::any_busy() const {
    return std::any_of(tabs_.begin(), tabs_.end(), [](const auto& t) { return t->is_busy(); });
}

bool TabStrip::tick_busy_pulse(std::chrono::steady_clock::time_point now) {
    if (!any_busy() || !busy_start_) return false;
    if (last_pulse_ && now - *last_pulse_ < kBusyPeriod) return false;
    last_pulse_ = now;
    const double seconds = std::chrono::duration<double>(now - *busy_start_).count();
    // One cycle lasts 1.8 seconds and the cosine makes it smooth: the phase is 0 at the start, 0.5
    // after 0.45 s, 1 after 0.9 s and 0 again at 1.8 s. A time before the start counts as 0.
    const double u = std::fmod(std::max(0.0, seconds), 1.8) / 1.8;
    const auto p =
        static_cast<float>(std::clamp((1.0 - std::cos(2.0 * std::numbers::pi * u)) / 2.0, 0.0, 1.0));
    for (auto& t : tabs_)
        if (t->is_busy()) t->set_busy_phase(p);
    invalidate();
    return true;
}

std::optional<TimePoint> TabStrip::tick(TimePoint now) {
    tick_busy_pulse(now);
    // Without a busy tab no further wake-up is requested; set_tabs starts the pulse again.
    if (!busy_start_ || !any_busy()) return std::nullopt;
    return last_pulse_ ? *last_pulse_ + kBusyPeriod : now;
}

std::optional<core::SessionId> TabStrip::dragging_tab_id() const {
    if (!dragged_index || *dragged_index >= tabs_.size()) return std::nullopt;
    return tabs_[*dragged_index]->id();
}

void TabStrip::clear_drag_state() {
    pressed_index.reset();
    press_point.reset();
    dragged_index.reset();
}

void TabStrip::paint(DrawContext& ctx) {
    if (frame().is_empty()) return;
    ctx.push_clip(viewport_);
    for (auto& t : tabs_)
        t->paint(ctx);
    // The clip ends before the buttons are painted, since they lie outside the viewport.
    ctx.pop_clip();
    left_.paint(ctx);
    right_.paint(ctx);
}

void TabStrip::register_children() {
    state().clear_children();
    // The buttons first: a tab scrolled under one must not take its clicks.
    register_child(&left_);
    register_child(&right_);
    for (auto& t : tabs_)
        register_child(t.get());
    // The callbacks hold this strip's address, as the child list holds those of its members, so
    // the strip must not move once registered.
    left_.set_on_click([this] { scroll_page(-1); });
    right_.set_on_click([this] { scroll_page(1); });
}

// ---- TabLauncher ------------------------------------------------------------------------------------

TabLauncher::TabLauncher() : plus_(kPlusIcon, 14), menu_(kChevronDown, 10) {}

void TabLauncher::arrange(const Rect& f) {
    set_frame(f);
    // Empty frames for both buttons keep them from staying at their former place when the launcher
    // is collapsed.
    if (f.is_empty()) {
        plus_.arrange(Rect{});
        menu_.arrange(Rect{});
        return;
    }
    const std::int32_t y = f.y + (f.h - 28) / 2;
    plus_.arrange(Rect{f.x, y, 28, 28});
    // The second button begins 4 before the first one ends, so the pair is 44 wide.
    menu_.arrange(Rect{f.x + 24, y, 20, 28});
}

void TabLauncher::paint(DrawContext& ctx) {
    if (frame().is_empty()) return;
    // The buttons are always 28 high and would stick out of a lower frame: at height 20 they start
    // 4 above it.
    ctx.push_clip(frame());
    plus_.paint(ctx);
    menu_.paint(ctx);
    ctx.pop_clip();
}

void TabLauncher::register_children() {
    state().clear_children();
    register_child(&plus_);
    register_child(&menu_);
}

}  // namespace quarn::app::ui::tab

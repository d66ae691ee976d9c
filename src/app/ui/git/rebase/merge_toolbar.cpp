/*
 * Lays out and paints a toolbar whose parts give way as the width shrinks, and turns the merge
 * session's state into the Save label and the hunk counter. save_state() and counter_state()
 * derive their results from the flow on each call, and layout() turns them into positions and
 * shown flags that paint() then uses. Clicks leave through the on_save and on_nav callbacks,
 * except for the mode toggle, which acts on the flow itself. layout() runs on arrange and again on
 * each visible paint, since the flow can change without a new arrange.
 */
#include "app/ui/git/rebase/merge_toolbar.hpp"

#include <algorithm>

#include "app/i18n/i18n.hpp"
#include "app/ui/git/rebase/commit_queue.hpp"

namespace quarn::app::ui::git::rebase {

using commit_queue::blend;

namespace {

constexpr std::string_view kUp =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 12 12"><path d="M6 10V2M2.5 5.5L6 2l3.5 3.5" fill="none" stroke="#000" stroke-width="1.4" stroke-linecap="round" stroke-linejoin="round"/></svg>)";
constexpr std::string_view kDown =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 12 12"><path d="M6 2v8M2.5 6.5L6 10l3.5-3.5" fill="none" stroke="#000" stroke-width="1.4" stroke-linecap="round" stroke-linejoin="round"/></svg>)";

// Changes ASCII letters only. Bytes of multi-byte UTF-8 characters fall outside a to z and pass
// through unchanged.
std::string upper(std::string s) {
    for (char& ch : s)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    return s;
}

}  // namespace

// Grows the prefix one UTF-8 character at a time and measures the whole prefix each time, not a
// sum of character widths. Yields an empty string when the width is not positive or the text is
// too long and not even the ellipsis fits.
std::string truncate_with_ellipsis(std::string_view text, std::int32_t max_width, float size, bool bold) {
    if (max_width <= 0) return {};
    if (widgets::measure_text_width(text, size, bold) <= max_width) return std::string(text);
    const std::int32_t e = widgets::measure_text_width("…", size, bold);
    if (max_width < e) return {};
    std::size_t end = 0;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t next = at + 1;
        // Continuation bytes have the form 10xxxxxx. Skipping them keeps a cut from landing inside
        // a character: "é" is two bytes, so next moves from 0 to 2.
        while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80)
            ++next;
        if (widgets::measure_text_width(text.substr(0, next), size, bold) > max_width - e) break;
        end = next;
        at = next;
    }
    return std::string(text.substr(0, end)) + "…";
}

void NavButton::paint(DrawContext& ctx) {
    const Rect f = frame();
    if (!visible() || f.is_empty()) {
        widgets::finish_paint(*this);
        return;
    }
    ctx.fill_rounded_rect(f, widgets::metrics().field_radius,
                          pressed()   ? colors().active
                          : hovered() ? colors().hover
                                      : colors().bg_sunken);
    ctx.stroke_rounded_rect(f, widgets::metrics().field_radius, colors().border_subtle);
    ctx.draw_svg_tint(up_ ? kUp : kDown, Rect{f.x + (f.w - 12) / 2, f.y + (f.h - 12) / 2, 12, 12},
                      hovered() || pressed() ? colors().text : colors().text_muted);
    widgets::finish_paint(*this);
}

EventResult NavButton::on_mouse_down(const MouseEvent& e) {
    if (!usable() || !frame().contains(e.x, e.y)) return EventResult::Bubble;
    set_pressed(true);
    return EventResult::Consume;
}

EventResult NavButton::on_mouse_up(const MouseEvent& e) {
    // Only a press that began on this button counts, so a release after a press elsewhere goes on
    // to others.
    if (!pressed()) return EventResult::Bubble;
    set_pressed(false);
    // Releasing outside the frame cancels the click, yet the event is still consumed because the
    // press was taken here.
    if (usable() && frame().contains(e.x, e.y) && on_click_) on_click_();
    return EventResult::Consume;
}

// The button callbacks look up on_nav and on_save when clicked, so the owner may assign them after
// construction. They capture this, so the toolbar has to stay at the same address.
MergeToolbar::MergeToolbar(FlowRef flow)
    : flow_(flow),
      toggle_(flow),
      prev_(true,
            [this] {
                if (on_nav) on_nav(-1);
            }),
      next_(false,
            [this] {
                if (on_nav) on_nav(1);
            }),
      save_(std::string(i18n::t("rebase.btn.save"))) {
    save_.set_click_callback([this] {
        if (on_save) on_save();
    });
}

void MergeToolbar::set_flow(FlowRef flow) {
    flow_ = flow;
    toggle_.set_flow(std::move(flow));
}

void MergeToolbar::set_colors(const ThemeColors& c) {
    save_.set_colors(c.accent, c.accent_hover, c.accent_hover, c.text_on_accent, c.text_on_accent,
                     c.text_on_accent, std::nullopt);
}

void MergeToolbar::register_children() {
    register_child(&toggle_);
    toggle_.register_children();
    register_child(&prev_);
    register_child(&next_);
    register_child(&save_);
}

// Raw mode can be saved at once, whatever the hunks look like. In the other modes Save needs a
// selected file with a session whose conflicts are all resolved; until then the label tells how
// many are left.
std::pair<std::string, bool> MergeToolbar::save_state() const {
    const std::string save(i18n::t("rebase.btn.save"));
    if (!flow_) return {save, false};
    if (flow_->mode == MergeMode::Raw) return {save, true};
    if (!flow_->selected_file) return {save, false};
    const MergeSession* s = flow_->find_session(*flow_->selected_file);
    if (!s || s->all_resolved()) return {save, s != nullptr};
    // With conflicts at hunks 1, 3 and 5 and a resolution for 3 only, left is 2.
    std::size_t left = 0;
    for (std::size_t k : s->conflict_indexes())
        if (!s->resolutions.contains(k)) ++left;
    return {i18n::t_fmt1("rebase.toolbar.n_left", std::to_string(left)), false};
}

// Gives nothing when there is no selected file, no session or no conflict, and the counter then
// takes no room.
std::optional<std::pair<std::string, bool>> MergeToolbar::counter_state() const {
    if (!flow_ || !flow_->selected_file) return std::nullopt;
    const MergeSession* s = flow_->find_session(*flow_->selected_file);
    if (!s) return std::nullopt;
    const auto conflicts = s->conflict_indexes();
    if (conflicts.empty()) return std::nullopt;
    if (s->all_resolved()) return std::pair{std::string(i18n::t("rebase.toolbar.resolved")), true};
    // The position counts conflicts, not hunks: with conflicts at 1, 3 and 5 and hunk 3 focused,
    // pos is 1 and the text is "2/3". If the focused hunk is no conflict, or nothing is focused,
    // the first unresolved conflict is used.
    std::size_t pos = 0;
    const std::optional<std::size_t> hunk =
        hunk_views_ ? hunk_views_->of(*s, *flow_->selected_file).focused_hunk : std::nullopt;
    const auto focused = hunk ? std::find(conflicts.begin(), conflicts.end(), *hunk) : conflicts.end();
    if (focused != conflicts.end()) {
        pos = static_cast<std::size_t>(focused - conflicts.begin());
    } else {
        for (std::size_t i = 0; i < conflicts.size(); ++i)
            if (!s->resolutions.contains(conflicts[i])) {
                pos = i;
                break;
            }
    }
    return std::pair{std::to_string(pos + 1) + "/" + std::to_string(conflicts.size()), false};
}

void MergeToolbar::arrange(const Rect& rect) {
    set_frame(rect);
    layout();
}

// Works from the right edge inwards: Save, then the toggle, then whatever room is left for the
// file name, counter and arrows. The order matters, since each step uses the widths found before
// it.
void MergeToolbar::layout() {
    const Rect f = frame();
    const auto [label, enabled] = save_state();
    save_.set_label(label);
    save_.set_enabled(enabled);
    const Constraints loose{0, 0, 10000, 100};
    const std::int32_t save_w = save_.measure(loose).w;
    const Size tsize = toggle_.measure(loose);
    const bool ai = flow_ && flow_->mode == MergeMode::Ai;
    // The 32 px cover the 12 px right margin, the 8 px gap to the toggle and 12 px on the left.
    // With Save at 60 and the toggle at 200, Save appears from a width of 292. In AI mode it stays
    // hidden.
    save_shown_ = !f.is_empty() && !ai && f.w >= save_w + tsize.w + 32;
    save_.set_visible(save_shown_);
    std::int32_t toggle_right = f.x + f.w - 12;
    if (save_shown_) {
        save_.arrange(Rect{f.x + f.w - 12 - save_w, f.y + 9, save_w, 25});
        toggle_right = f.x + f.w - 12 - save_w - 8;
    } else {
        // An empty frame leaves no stale rectangle that could still be hit.
        save_.arrange(Rect{});
    }
    const std::int32_t toggle_x = toggle_right - tsize.w;
    toggle_.arrange(f.is_empty() ? Rect{} : Rect{toggle_x, f.y + 8, tsize.w, tsize.h});
    const std::int32_t room = toggle_x - f.x - 20;
    // The arrows need 48 px: two 20 px buttons and the 8 px between them.
    const bool nav = room > 47;
    const auto counter = counter_state();
    counter_w_ =
        counter ? widgets::measure_text_width(counter->first, widgets::metrics().small_font_size) + 8 : 0;
    // The counter is dropped before the arrows. With a counter_w_ of 30 it needs a room of 78,
    // while the arrows alone need 48.
    counter_shown_ = nav && counter && room >= counter_w_ + 48;
    // The name and folder get what remains, never less than zero. A room of 200 with arrows and a
    // 30 px counter leaves 200 - 48 - 30 - 8 = 114.
    std::int32_t area = std::max(0, room - (nav ? 48 : 0) - (counter_shown_ ? counter_w_ : 0) - 8);
    label_w_ = 0;
    if (flow_ && flow_->selected_file) {
        const std::string& path = *flow_->selected_file;
        const std::size_t slash = path.rfind('/');
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        const std::int32_t name_w = widgets::measure_text_width(name, widgets::metrics().font_size, true);
        const std::int32_t folder_w =
            slash == std::string::npos
                ? 0
                : widgets::measure_text_width(path.substr(0, slash + 1), widgets::metrics().small_font_size) +
                      6;
        label_w_ = std::min(area, name_w + folder_w);
    }
    // Without a label the counter starts at the left margin; otherwise it follows the 12 px
    // margin, the label and an 8 px gap.
    counter_x_ = label_w_ == 0 ? f.x + 12 : f.x + label_w_ + 20;
    const std::int32_t nav_x = counter_x_ + (counter_shown_ ? counter_w_ : 0);
    prev_.set_visible(nav);
    next_.set_visible(nav);
    prev_.arrange(nav ? Rect{nav_x, f.y + 11, 20, 20} : Rect{});
    next_.arrange(nav ? Rect{nav_x + 28, f.y + 11, 20, 20} : Rect{});
    const std::int32_t badge_w = widgets::measure_text_width(
        upper(std::string(i18n::t("rebase.toolbar.saved"))), widgets::metrics().badge_font_size, true);
    // The badge starts 56 px after nav_x, past both arrows and their gaps, and is 12 px wider than
    // its text, which makes the 68. A further 8 px must stay free before the toggle.
    badge_shown_ = flow_ && flow_->selected_file && flow_->resolved_files.contains(*flow_->selected_file) &&
                   toggle_x - 8 >= nav_x + badge_w + 68;
}

void MergeToolbar::paint(DrawContext& ctx) {
    const Rect f = frame();
    if (!visible() || f.is_empty()) {
        widgets::finish_paint(*this);
        return;
    }
    // Must come before any drawing, because the flags and widths used below have to match the flow
    // as it is now.
    layout();
    const ThemeColors& c = colors();
    ctx.fill_rounded_rect_ex(f, fw::Radii{8, 8, 0, 0}, c.bg_secondary);
    ctx.draw_line(f.x, f.y + f.h - 1, f.x + f.w, f.y + f.h - 1, c.border_subtle);
    if (flow_ && flow_->selected_file && label_w_ > 0) {
        const std::string& path = *flow_->selected_file;
        const std::size_t slash = path.rfind('/');
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        const std::string shown = truncate_with_ellipsis(name, label_w_, 12.0f, true);
        const std::int32_t nw = widgets::measure_text_width(shown, widgets::metrics().font_size, true);
        ctx.set_font(std::nullopt, widgets::metrics().font_size, true);
        ctx.set_text_color(c.text);
        ctx.draw_text_ex(shown, Rect{f.x + 12, f.y, nw, f.h}, 0);
        if (slash != std::string::npos) {
            // The folder takes what the name leaves over. This can be negative when the name fills
            // the label, in which case truncation returns an empty string.
            const std::int32_t left = label_w_ - nw - 6;
            const std::string folder = truncate_with_ellipsis(path.substr(0, slash + 1), left, 11.0f);
            ctx.set_font(std::nullopt, widgets::metrics().small_font_size, false);
            ctx.set_text_color(c.text_muted);
            ctx.draw_text_ex(folder, Rect{f.x + 12 + nw + 6, f.y, std::max(0, left), f.h}, 0);
        }
    }
    if (counter_shown_) {
        // layout() has just set counter_shown_ from the same state, so counter holds a value here.
        const auto counter = counter_state();
        ctx.set_font(std::nullopt, widgets::metrics().small_font_size, false);
        ctx.set_text_color(counter->second ? c.success : c.warning);
        ctx.draw_text_ex(counter->first, Rect{counter_x_, f.y, counter_w_, f.h}, 0);
    }
    if (badge_shown_) {
        const std::string text = upper(std::string(i18n::t("rebase.toolbar.saved")));
        const std::int32_t tw = widgets::measure_text_width(text, widgets::metrics().badge_font_size, true);
        const Rect badge{next_.frame().x + 28, f.y + 14, tw + 12, 14};
        ctx.fill_rounded_rect(badge, widgets::metrics().field_radius, blend(c.bg_elevated, c.success, 0.14f));
        ctx.set_font(std::nullopt, widgets::metrics().badge_font_size, true);
        ctx.set_text_color(c.success);
        ctx.draw_text_ex(text, badge, 1);
    }
    prev_.paint(ctx);
    next_.paint(ctx);
    toggle_.paint(ctx);
    if (save_shown_) save_.paint(ctx);
    widgets::finish_paint(*this);
}

EventResult MergeToolbar::on_mouse_down(const MouseEvent& e) {
    if (!usable()) return EventResult::Bubble;
    const EventResult r = UIComponent::on_mouse_down(e);
    if (r == EventResult::Consume) invalidate();
    return r;
}

EventResult MergeToolbar::on_mouse_up(const MouseEvent& e) {
    if (!usable()) return EventResult::Bubble;
    const EventResult r = UIComponent::on_mouse_up(e);
    invalidate();
    return r;
}

EventResult MergeToolbar::on_mouse_move(const MouseEvent& e) {
    if (!usable()) return EventResult::Bubble;
    const EventResult r = UIComponent::on_mouse_move(e);
    invalidate();
    return r;
}

}  // namespace quarn::app::ui::git::rebase

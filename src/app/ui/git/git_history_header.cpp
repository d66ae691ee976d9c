/*
 * Draws the bar above the commit history and handles its clicks in two modes, chosen by whether
 * file_history_path_ is set. With a path it shows an exit button and the file's name and folder;
 * without one it shows the branch selector and, under the pointer, the fetch, pull and push
 * buttons. The header does the hit-testing itself and passes pressed and hover states on to its
 * children. Paint and the mouse handlers test the mode first, so they must agree on it.
 */
#include "app/ui/git/git_history_header.hpp"

#include "app/ui/git/git_icons.hpp"
#include "app/ui/git/git_row_list.hpp"
#include "app/ui/git/git_status_list.hpp"

namespace quarn::app::ui::git {

namespace {

// Right and bottom edges are out, so a 22-pixel box at x = 12 takes x from 12 to 33.
bool inside(const Rect& r, std::int32_t x, std::int32_t y) {
    return x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h;
}

}  // namespace

// buttons_ points at this object's own members, in the order that btn_frame and on_mouse_up rely
// on: fetch, pull, push.
GitHistoryHeader::GitHistoryHeader()
    : fetch_button_(icons::kFetch, 14),
      pull_button_(icons::kArrowDown, 14),
      push_button_(icons::kArrowUp, 14),
      exit_button_(icons::kChevronLeft, 16),
      buttons_{&fetch_button_, &pull_button_, &push_button_} {
    fetch_button_.set_tooltip_key("git_history.fetch");
    pull_button_.set_tooltip_key("git_history.pull");
    push_button_.set_tooltip_key("git_history.push");
}

void GitHistoryHeader::set_branch_name(std::string name) {
    selector_.set_branch(std::move(name), false);
}

// Shares the selector with set_branch_name; the second argument tells it that the text is a commit
// hash and not a branch.
void GitHistoryHeader::set_detached(std::string short_hash) {
    selector_.set_branch(std::move(short_hash), true);
}

// An empty optional brings back the branch selector and the buttons.
void GitHistoryHeader::set_file_history(std::optional<std::string> path) {
    file_history_path_ = std::move(path);
    invalidate();
}

// The exit button is left out, so a file's history can be left even while git data is unavailable.
void GitHistoryHeader::set_git_data_available(bool available) {
    git_data_available_ = available;
    selector_.set_visible(available);
    for (auto* b : buttons_)
        b->set_visible(available);
    invalidate();
}

// For i = 0, 1, 2 the boxes start at w - 82, w - 58 and w - 34; each is 22 wide with a 2-pixel
// gap, and the last ends 12 pixels from the right edge.
Rect GitHistoryHeader::btn_frame(std::size_t i) const {
    const Rect f = frame();
    return Rect{f.x + f.w - 82 + 24 * static_cast<std::int32_t>(i), f.y + 3, 22, 22};
}

std::optional<std::size_t> GitHistoryHeader::hit_btn(std::int32_t x, std::int32_t y) const {
    for (std::size_t i = 0; i < 3; ++i)
        if (inside(btn_frame(i), x, y)) return i;
    return std::nullopt;
}

bool GitHistoryHeader::in_exit_box(std::int32_t x, std::int32_t y) const {
    const Rect f = frame();
    return inside(Rect{f.x + 12, f.y + 3, 22, 22}, x, y);
}

bool GitHistoryHeader::in_selector(std::int32_t x, std::int32_t y) const {
    return inside(selector_.frame(), x, y);
}

void GitHistoryHeader::arrange(const Rect& rect) {
    set_frame(rect);
    const auto [x, y, w, h] = rect;
    (void)h;
    // 94 is the left margin of 12 plus the 82 pixels kept for the buttons, so the selector ends
    // where the first button starts. The exit button overlaps it, which works because the two
    // belong to different modes.
    selector_.arrange(Rect{x + 12, y + 2, std::max(w - 94, 0), 24});
    exit_button_.arrange(Rect{x + 12, y + 3, 22, 22});
    for (std::size_t i = 0; i < 3; ++i)
        buttons_[i]->arrange(btn_frame(i));
}

void GitHistoryHeader::register_children() {
    for (UIComponent* c : std::initializer_list<UIComponent*>{&selector_, &fetch_button_, &pull_button_,
                                                              &push_button_, &exit_button_})
        register_child(c);
}

void GitHistoryHeader::paint(DrawContext& ctx) {
    const Rect f = frame();
    // Damage is taken on this path too, as it is at the end of a full paint.
    if (f.w <= 0 || f.h <= 0) {
        (void)take_damage();
        return;
    }
    const ThemeColors& c = colors();
    ctx.push_clip(f);
    ctx.fill_rect(Rect{f.x, f.y + f.h - 1, f.w, 1}, c.border_subtle);
    if (!file_history_path_) {
        if (git_data_available_) selector_.paint(ctx);
        // Buttons that are not drawn still have their damage taken; the same goes for the children
        // of the mode not shown.
        for (auto* b : buttons_) {
            if (git_data_available_ && hovered_)
                b->paint(ctx);
            else
                (void)b->take_damage();
        }
        (void)exit_button_.take_damage();
    } else {
        exit_button_.paint(ctx);
        ctx.draw_svg_tint(icons::kHistory, Rect{f.x + 40, f.y + f.h / 2 - 7, 14, 14}, c.text_muted);
        const auto [name, folder] = split_row_path(*file_history_path_);
        // The font is set before text_width measures through the same context, so the width fits
        // the bold name.
        ctx.set_font(std::nullopt, widgets::metrics().font_size, true);
        ctx.set_text_color(c.accent);
        const std::int32_t name_w = text_width(ctx, name);
        ctx.draw_text_ex(name, Rect{f.x + 58, f.y, name_w + 1, f.h}, 0);
        if (!folder.empty()) {
            ctx.set_font(std::nullopt, widgets::metrics().font_size, false);
            ctx.set_text_color(c.text_muted);
            const std::int32_t fx = f.x + 58 + name_w;
            // The second clip cuts a long folder at the header's right edge; max keeps its width
            // from going negative when the name alone passes that edge.
            ctx.push_clip(Rect{fx, f.y, std::max(f.x + f.w - fx, 0), f.h});
            const std::string text = "  " + folder + "/";
            ctx.draw_text_ex(text, Rect{fx, f.y, text_width(ctx, text) + 1, f.h}, 0);
            ctx.pop_clip();
        }
        (void)selector_.take_damage();
        for (auto* b : buttons_)
            (void)b->take_damage();
    }
    ctx.pop_clip();
    (void)take_damage();
}

EventResult GitHistoryHeader::on_mouse_down(const MouseEvent& e) {
    if (file_history_path_) {
        // A press changes just the button's look; the callbacks run on release.
        if (in_exit_box(e.x, e.y)) exit_button_.set_pressed(true);
    } else if (git_data_available_ && !in_selector(e.x, e.y)) {
        if (const auto i = hit_btn(e.x, e.y)) buttons_[*i]->set_pressed(true);
    }
    // Consumed even where nothing was hit, so a press on the bar does not bubble to what lies
    // around it.
    return EventResult::Consume;
}

EventResult GitHistoryHeader::on_mouse_up(const MouseEvent& e) {
    if (file_history_path_) {
        if (in_exit_box(e.x, e.y)) {
            exit_button_.set_pressed(false);
            if (on_exit_file_history) on_exit_file_history();
        }
        return EventResult::Consume;
    }
    // Reached in branch mode alone; without git data the selector and buttons ignore the release,
    // but it is still consumed.
    if (!git_data_available_) return EventResult::Consume;
    if (in_selector(e.x, e.y)) {
        (void)selector_.on_mouse_up(e);
    } else if (const auto i = hit_btn(e.x, e.y)) {
        buttons_[*i]->set_pressed(false);
        // The index follows the order of buttons_: 0 fetches, 1 pulls, 2 pushes. A callback that
        // was not set is skipped.
        const auto& action = *i == 0 ? on_fetch : *i == 1 ? on_pull : on_push;
        if (action) action();
    }
    return EventResult::Consume;
}

EventResult GitHistoryHeader::on_mouse_move(const MouseEvent& e) {
    const bool over = inside(frame(), e.x, e.y);
    // Entering or leaving the bar shows or hides the three buttons, hence the repaint.
    if (over != hovered_) {
        hovered_ = over;
        invalidate();
    }
    if (file_history_path_) {
        const bool on_exit = in_exit_box(e.x, e.y);
        // Enter and leave are sent on a change of state, not on every move.
        if (on_exit != exit_hovered_) {
            exit_hovered_ = on_exit;
            if (on_exit)
                exit_button_.on_mouse_enter();
            else
                exit_button_.on_mouse_leave();
            invalidate();
        }
        // Returns before the selector and the buttons, which are not shown in this mode.
        return EventResult::Handled;
    }
    const bool on_selector = git_data_available_ && in_selector(e.x, e.y);
    if (on_selector != selector_.hover()) {
        if (on_selector)
            selector_.on_mouse_enter();
        else
            selector_.on_mouse_leave();
    }
    for (std::size_t i = 0; i < 3; ++i) {
        const bool h = hovered_ && git_data_available_ && inside(btn_frame(i), e.x, e.y);
        if (h != buttons_[i]->hovered()) {
            if (h)
                buttons_[i]->on_mouse_enter();
            else
                buttons_[i]->on_mouse_leave();
        }
    }
    return EventResult::Handled;
}

void GitHistoryHeader::on_mouse_leave() {
    // Tested before the flag is cleared, since the buttons have to be painted away only if they
    // were showing.
    if (hovered_) invalidate();
    hovered_ = false;
    // Children of both modes are told, so no hover state survives a later change of mode.
    selector_.on_mouse_leave();
    exit_hovered_ = false;
    exit_button_.on_mouse_leave();
    for (auto* b : buttons_)
        b->on_mouse_leave();
}

}  // namespace quarn::app::ui::git

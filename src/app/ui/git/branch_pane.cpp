/*
 * Lays a filter input above the branch list and passes on what happens in either. Text typed into
 * the input becomes the list's filter, and an action chosen in the list reaches the pane's
 * matching callback, where there is one, before on_dismiss runs. This wiring is made in
 * register_children, so neither child reports to the pane before that. Positions are derived from
 * frame() on each call, and arrange hands them to both children.
 */
#include "app/ui/git/branch_pane.hpp"

#include "app/i18n/i18n.hpp"

namespace quarn::app::ui::git {

BranchPane::BranchPane() {
    input_.set_placeholder_key("git.filter_branches");
}

void BranchPane::reset_filter() {
    input_.set_value("");
    list_.set_filter("");
}

Rect BranchPane::search_rect() const {
    const Rect f = frame();
    return Rect{f.x + 8, f.y + 6, f.w - 16, input_.preferred_height()};
}

Rect BranchPane::list_rect() const {
    const Rect f = frame();
    const Rect s = search_rect();
    const std::int32_t top = s.y + s.h + 6;
    // The height stops at zero when the pane is too short: a 28 px input in a pane 30 px high at y
    // 0 puts top at 40, and the list gets 0 instead of -10.
    return Rect{f.x, top, f.w, std::max(f.y + f.h - top, 0)};
}

void BranchPane::dismiss() {
    if (on_dismiss) {
        // A copy is called, so a handler that clears or replaces on_dismiss does not destroy the
        // function it is running in.
        auto cb = on_dismiss;
        cb();
    }
}

void BranchPane::register_children() {
    register_child(&input_);
    register_child(&list_);
    input_.register_children();
    list_.register_children();
    input_.on_change = [this] { list_.set_filter(input_.value()); };
    input_.key_down_filter = [this](const fw::KeyEvent& e) {
        if (e.key.key != fw::Key::Escape) return EventResult::Bubble;
        dismiss();
        return EventResult::Consume;
    };
    // Each action closes the pane once it has been passed on (the callbacks are read when they run, so
    // the owner may install them later).
    list_.on_branch_click = [this](const std::string& name, bool remote) {
        if (on_branch_click) on_branch_click(name, remote);
        dismiss();
    };
    list_.on_checkout_ref = [this](const std::string& name, bool tag) {
        if (on_checkout_ref) on_checkout_ref(name, tag);
        dismiss();
    };
    list_.on_show_tags_changed = [this](bool tags) {
        if (on_show_tags_changed) on_show_tags_changed(tags);
    };
    // Holds a pointer to the member, not the function stored there at wiring time; the five
    // callbacks that take just a name share it.
    const auto forward = [this](std::function<void(const std::string&)> BranchPane::*cb) {
        return [this, cb](const std::string& name) {
            if (this->*cb) (this->*cb)(name);
            dismiss();
        };
    };
    list_.on_new_branch = forward(&BranchPane::on_new_branch);
    list_.on_new_worktree = forward(&BranchPane::on_new_worktree);
    list_.on_merge = forward(&BranchPane::on_merge);
    list_.on_view_history = forward(&BranchPane::on_view_history);
    list_.on_push = forward(&BranchPane::on_push);
    list_.on_delete_branch = [this](const std::string& name, bool worktree) {
        if (on_delete_branch) on_delete_branch(name, worktree);
        dismiss();
    };
    // The pane has no callback of its own for a rebase, so this one only closes it.
    list_.on_rebase_started = [this] { dismiss(); };
}

void BranchPane::arrange(const Rect& rect) {
    set_frame(rect);
    // Without this case search_rect would give the input a width of -16 for an empty frame.
    if (rect.is_empty()) {
        input_.arrange(Rect{});
        list_.arrange(Rect{});
        return;
    }
    input_.arrange(search_rect());
    list_.arrange(list_rect());
}

bool BranchPane::hit_test(std::int32_t x, std::int32_t y) const {
    return visible() && frame().contains(x, y);
}

void BranchPane::paint(DrawContext& ctx) {
    const Rect f = frame();
    if (!visible() || f.w <= 0 || f.h <= 0) {
        (void)input_.take_damage();
        (void)list_.take_damage();
        (void)take_damage();
        return;
    }
    const ThemeColors& c = colors();
    ctx.fill_rect(f, c.bg_elevated);
    input_.paint(ctx);
    list_.paint(ctx);
    ctx.draw_line(f.x, f.y + f.h - 1, f.x + f.w, f.y + f.h - 1, c.border_subtle);
    (void)take_damage();
}

EventResult BranchPane::on_key_down(const fw::KeyEvent& e) {
    // A focused input gets the key first, Escape included, which its key_down_filter turns into a
    // dismissal; the check below serves the unfocused case.
    if (input_.focused()) return input_.on_key_down(e);
    if (e.key.key == fw::Key::Escape) {
        dismiss();
        return EventResult::Consume;
    }
    return EventResult::Bubble;
}

}  // namespace quarn::app::ui::git

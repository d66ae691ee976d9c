/*
 * Asks what to do about a detached HEAD: move to an existing branch, create one, skip or cancel.
 * show builds the dropdown's options from the branches, and perform_move turns the selected index
 * back into an action, so the two must agree on the order of entries. Each outcome hides the
 * dialog first and then reaches on_action or on_cancel. The open_ flag separates a close made by
 * the dialog itself from one that came from its window.
 */
#include "app/ui/git/detached_dialog.hpp"

#include <algorithm>

#include "app/i18n/i18n.hpp"
#include "app/ui/git/git_icons.hpp"
#include "app/widgets/dialogs/dialog_dropdown.hpp"

namespace quarn::app::ui::git {

DetachedDialog::DetachedDialog()
    : FormDialog(std::string(i18n::t("dialog.cancel")), std::string(i18n::t("dialog.detached.move"))),
      dropdown_(std::string(i18n::t("dialog.detached.field")), {}, 0),
      skip_btn_(widgets::DialogButton::cancel(std::string(i18n::t("dialog.detached.skip")))) {}

void DetachedDialog::show(WindowId owner, std::int32_t owner_x, std::int32_t owner_y, std::int32_t owner_w,
                          std::int32_t owner_h, std::string head_hash, std::vector<std::string> branches) {
    // The dropdown and the Escape filter are attached on the first opening only, while the
    // handlers below are assigned each time.
    if (!children_registered_) {
        children_registered_ = true;
        widgets::attach_dropdown(dialog_, dropdown_);
        // Escape that only closed the branch list keeps the dialog.
        dialog_.escape_close_filter = [this] { return !std::exchange(escape_closed_list_, false); };
    }
    // The window closed by other means than the dialog's own buttons is a cancel.
    dialog_.on_hide = [this] {
        // hide() clears open_ before it hides the window, so a close that began there returns
        // here. Without this check a move or skip would be reported as a cancel as well.
        if (!open_) return;
        open_ = false;
        dropdown_.destroy_popup();
        notify_cancel();
    };
    cancel_btn_.set_click([this](const MouseEvent&) { perform_cancel(); });
    skip_btn_.set_click([this](const MouseEvent&) { perform_action({DetachedAction::Kind::Skip, {}}); });
    confirm_btn_.set_click([this](const MouseEvent&) { perform_move(); });

    head_hash_ = std::move(head_hash);
    branches_ = std::move(branches);
    std::vector<std::string> options;
    // Two more than the branches, for the prompt at index 0 and the create entry at the end.
    // Branches main and dev give prompt 0, main 1, dev 2, create 3.
    options.reserve(branches_.size() + 2);
    options.emplace_back(i18n::t("dialog.detached.select_branch"));
    options.insert(options.end(), branches_.begin(), branches_.end());
    options.emplace_back(i18n::t("dialog.detached.create_branch"));
    dropdown_.set_options_preserving_selection(std::move(options), i18n::t("dialog.detached.select_branch"));
    // Starts each opening at the prompt, whatever selection the call above kept, so that a branch
    // has to be picked before a move.
    dropdown_.set_selected_index(0);
    (void)dropdown_.take_pending_change();

    open_window(owner, owner_x, owner_y, owner_w, owner_h, kHeaderHeight,
                {&dropdown_, &cancel_btn_, &skip_btn_, &confirm_btn_});
    focus_card();
}

void DetachedDialog::hide() {
    dropdown_.close_popup();
    open_ = false;
    release_card_focus();
    dialog_.hide();
}

void DetachedDialog::perform_action(DetachedAction action) {
    // Hiding comes before the callback, so a handler that opens this dialog again does not have it
    // closed on return.
    hide();
    if (on_action) {
        auto cb = on_action;
        cb(std::move(action));
    }
}

void DetachedDialog::perform_cancel() {
    hide();
    notify_cancel();
}

void DetachedDialog::notify_cancel() {
    if (on_cancel) {
        auto cb = on_cancel;
        cb();
    }
}

void DetachedDialog::perform_move() {
    const std::size_t i = dropdown_.selected_index();
    const std::size_t count = dropdown_.options().size();
    // With the prompt still selected the confirm button does nothing and the dialog stays open.
    if (i == 0 || count < 2) return;
    // The last entry is create and the ones between are branches shifted by one for the prompt.
    // With four options, index 3 creates a branch and index 2 gives branches_[1].
    if (i + 1 == count) {
        perform_action({DetachedAction::Kind::CreateBranch, {}});
        return;
    }
    perform_action({DetachedAction::Kind::MoveTo, branches_.at(i - 1)});
}

Rect DetachedDialog::cancel_btn_frame() const {
    return Rect{20, kHeight - 44, button_widths().first, 24};
}

Rect DetachedDialog::skip_btn_frame() const {
    const std::int32_t w = std::max(64, skip_btn_.measure_width());
    // Placed from the right, 8 px before the move button, so it shifts when either label gets
    // wider. With the move button at x 280 and a skip width of 70, it starts at 202.
    return Rect{move_btn_frame().x - 8 - w, kHeight - 44, w, 24};
}

void DetachedDialog::sync_children_data() {
    dropdown_.arrange(Rect{20, 76, 340, 50});
    cancel_btn_.arrange(cancel_btn_frame());
    skip_btn_.arrange(skip_btn_frame());
    confirm_btn_.arrange(move_btn_frame());
}

void DetachedDialog::paint(DrawContext& ctx) {
    if (!open_) return;
    const ThemeColors& c = colors();
    // The clip covers the card, icon and texts only; it is popped before the dropdown and buttons
    // paint.
    ctx.push_clip(frame());
    paint_card(ctx, i18n::t("dialog.detached.title"), Rect{52, 20, 308, 18});
    ctx.draw_svg_tint(icons::kWarning, Rect{20, 20, 20, 20}, c.warning);
    ctx.set_font(std::nullopt, widgets::metrics().small_font_size, false);
    ctx.set_text_color(c.text_secondary);
    ctx.draw_text_ex(i18n::t_fmt1("dialog.detached.subtitle", head_hash_), Rect{52, 40, 308, 18}, 0);
    widgets::finish_paint(*this);
    ctx.pop_clip();
    dropdown_.paint(ctx);
    cancel_btn_.paint(ctx);
    skip_btn_.paint(ctx);
    confirm_btn_.paint(ctx);
}

EventResult DetachedDialog::on_key_down(const fw::KeyEvent& e) {
    if (e.key.key == fw::Key::Escape) {
        if (dropdown_.is_popup_open()) {
            // The key is the list's: it closes, the dialog stays.
            dropdown_.close_popup();
            // Makes the window's Escape filter refuse one close. The filter clears the flag as it
            // reads it, so the next Escape can close the dialog.
            escape_closed_list_ = true;
        } else if (open_) {
            perform_cancel();
        }
        return EventResult::Consume;
    }
    return EventResult::Bubble;
}

EventResult DetachedDialog::on_mouse_up(const MouseEvent& e) {
    if (release_on_child(e)) return EventResult::Consume;
    // Unlike a plain hide(), a release outside the card also reports the cancel, so the owner gets
    // an answer.
    if (!hit_test(e.x, e.y) && open_) perform_cancel();
    return EventResult::Consume;
}

}  // namespace quarn::app::ui::git

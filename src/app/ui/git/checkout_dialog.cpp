/*
 * Asks how to check out a remote branch or tag and hands the answer to on_confirm as one
 * CheckoutChoice. show resets the fields for the given source before it opens the window, and the
 * confirm button and the input's submit both end in perform_confirm. Whether the source is a tag
 * decides the layout: the track box is then left out and the rows below it move up. Escape or a
 * release outside the card closes the dialog without a report.
 */
#include "app/ui/git/checkout_dialog.hpp"

#include <algorithm>
#include <cctype>

#include "app/i18n/i18n.hpp"
#include "app/widgets/paint_util.hpp"

namespace quarn::app::ui::git {

namespace {

std::string trimmed(std::string_view s) {
    // isspace is undefined for negative values, which the bytes of a UTF-8 character can have
    // where char is signed, hence the cast; toupper below needs it for the same reason.
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return std::string(s);
}

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::string label(std::string_view key) {
    return std::string(i18n::t(key));
}

}  // namespace

std::string checkout_branch_proposal(std::string_view ref) {
    if (ref.starts_with("remotes/")) ref.remove_prefix(8);
    // The first slash ends the remote's name and later ones belong to the branch. A ref that ends
    // at that slash, such as "origin/", gives an empty name, which perform_confirm does not accept
    // while create is checked.
    const auto slash = ref.find('/');
    return std::string(slash == std::string_view::npos ? ref : ref.substr(slash + 1));
}

std::string new_branch_proposal(std::string_view ref) {
    const auto slash = ref.rfind('/');
    return std::string(slash == std::string_view::npos ? ref : ref.substr(slash + 1));
}

CheckoutDialog::CheckoutDialog()
    : FormDialog(label("dialog.cancel"), label("dialog.checkout")),
      create_(label("dialog.checkout.option_create")),
      track_(label("dialog.checkout.option_track")),
      force_(label("dialog.checkout.option_force")),
      merge_(label("dialog.checkout.option_merge")) {
    create_.set_flag("(-B)");
    track_.set_flag("(--track)");
    force_.set_flag("(-f)");
    merge_.set_flag("(--merge)");
}

void CheckoutDialog::show(WindowId owner, std::int32_t owner_x, std::int32_t owner_y, std::int32_t owner_w,
                          std::int32_t owner_h, std::string source, bool is_tag) {
    input_.on_submit = [this] { perform_confirm(); };
    cancel_btn_.set_click([this](const MouseEvent&) { hide(); });
    confirm_btn_.set_click([this](const MouseEvent&) { perform_confirm(); });
    // Covers a window that is hidden by other means than hide(), so that open_ and the input's
    // focus do not outlast it.
    dialog_.on_hide = [this] {
        open_ = false;
        input_.release_focus();
    };
    source_ = std::move(source);
    // Has to be set before open_window, because height(), sync_children_data and paint all depend
    // on it.
    is_tag_ = is_tag;
    input_.set_value(checkout_branch_proposal(source_));
    // The boxes are set anew on each opening, so choices from an earlier checkout do not carry
    // over to this source.
    create_.checked = true;
    track_.checked = !is_tag_;
    track_.set_visible(!is_tag_);
    force_.checked = false;
    merge_.checked = false;

    open_window(owner, owner_x, owner_y, owner_w, owner_h, kHeaderHeight,
                {&input_, &create_, &track_, &force_, &merge_, &cancel_btn_, &confirm_btn_});
    input_.take_focus();
    // With the whole proposal selected, typing replaces it.
    input_.select_all();
}

void CheckoutDialog::hide() {
    input_.release_focus();
    open_ = false;
    dialog_.hide();
}

void CheckoutDialog::perform_confirm() {
    const std::string name = trimmed(input_.value());
    // A blank name only matters when a branch is to be created; with create unchecked it is passed
    // on empty.
    if (create_.checked && name.empty()) {
        input_.take_focus();
        return;
    }
    // The values follow the member order of CheckoutChoice. Five of them are adjacent bools, so a
    // swapped pair would still compile and send the wrong option.
    const CheckoutChoice choice{
        source_, name, is_tag_, create_.checked, track_.checked && !is_tag_, force_.checked, merge_.checked};
    if (on_confirm) {
        auto cb = on_confirm;
        cb(choice);
    }
    hide();
}

void CheckoutDialog::sync_children_data() {
    input_.arrange(Rect{20, 82, 340, 32});
    create_.arrange(Rect{18, 126, 344, 24});
    // The boxes stand 24 px apart. For a tag the track box gets an empty rect and force and merge
    // each move up one row, which matches the 24 px that height() takes off (280 to 256).
    track_.arrange(is_tag_ ? Rect{} : Rect{18, 150, 344, 24});
    force_.arrange(Rect{18, is_tag_ ? 150 : 174, 344, 24});
    merge_.arrange(Rect{18, is_tag_ ? 174 : 198, 344, 24});
    cancel_btn_.arrange(cancel_btn_frame());
    confirm_btn_.arrange(confirm_btn_frame());
}

void CheckoutDialog::paint(DrawContext& ctx) {
    if (!open_) return;
    const ThemeColors& c = colors();
    ctx.push_clip(frame());
    paint_card(ctx, i18n::t("dialog.checkout"), Rect{20, 20, 340, 18});
    ctx.set_font(std::nullopt, widgets::metrics().font_size, false);
    ctx.set_text_color(c.text_secondary);
    ctx.draw_text_ex(i18n::t_fmt1("dialog.checkout.subtitle", source_), Rect{20, 36, 340, 16}, 0);
    ctx.set_font(std::nullopt, widgets::metrics().caption_font_size, true);
    ctx.set_text_color(c.text_muted);
    ctx.draw_text_ex(upper(i18n::t("dialog.checkout.field_label")), Rect{20, 64, 340, 14}, 0);
    widgets::finish_paint(*this);
    ctx.pop_clip();
    input_.paint(ctx);
    create_.paint(ctx);
    if (!is_tag_) track_.paint(ctx);
    force_.paint(ctx);
    merge_.paint(ctx);
    cancel_btn_.paint(ctx);
    confirm_btn_.paint(ctx);
}

EventResult CheckoutDialog::on_key_down(const fw::KeyEvent& e) {
    if (e.key.key == fw::Key::Escape) {
        if (open_) hide();
        return EventResult::Consume;
    }
    input_.on_key_down(e);
    // Read after the input has had the key, since a submit may already have hidden the dialog.
    if (open_) request_redraw();
    return EventResult::Consume;
}

EventResult CheckoutDialog::on_mouse_up(const MouseEvent& e) {
    // Children come first: a release that one of them takes must not also count as a click outside
    // the card.
    if (release_on_child(e)) return EventResult::Consume;
    if (!hit_test(e.x, e.y) && open_) hide();
    return EventResult::Consume;
}

}  // namespace quarn::app::ui::git

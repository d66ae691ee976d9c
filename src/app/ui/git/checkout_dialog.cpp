#include "app/ui/git/checkout_dialog.hpp"

#include <algorithm>
#include <cctype>

#include "app/i18n/i18n.hpp"
#include "ui/focus_manager.hpp"

namespace quarn::app::ui::git {

namespace {

std::string trimmed(std::string_view s) {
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
    const auto slash = ref.find('/');
    return std::string(slash == std::string_view::npos ? ref : ref.substr(slash + 1));
}

std::string new_branch_proposal(std::string_view ref) {
    const auto slash = ref.rfind('/');
    return std::string(slash == std::string_view::npos ? ref : ref.substr(slash + 1));
}

CheckoutDialog::CheckoutDialog()
    : create_(label("dialog.checkout.option_create")),
      track_(label("dialog.checkout.option_track")),
      force_(label("dialog.checkout.option_force")),
      merge_(label("dialog.checkout.option_merge")),
      cancel_btn_(widgets::DialogButton::cancel(label("dialog.cancel"))),
      confirm_btn_(widgets::DialogButton::primary(label("dialog.checkout"))) {
    create_.set_flag("(-B)");
    track_.set_flag("(--track)");
    force_.set_flag("(-f)");
    merge_.set_flag("(--merge)");
}

CheckoutDialog::~CheckoutDialog() {
    dialog_.root().state().remove_child_ptr(this);
}

void CheckoutDialog::register_children() {
    input_.register_children();
    for (widgets::Checkbox* box : {&create_, &track_, &force_, &merge_})
        box->register_children();
    cancel_btn_.register_children();
    confirm_btn_.register_children();
}

void CheckoutDialog::show(WindowId owner, std::int32_t owner_x, std::int32_t owner_y, std::int32_t owner_w,
                          std::int32_t owner_h, std::string source, bool is_tag) {
    input_.on_submit = [this] { perform_confirm(); };
    cancel_btn_.set_click([this](const MouseEvent&) { hide(); });
    confirm_btn_.set_click([this](const MouseEvent&) { perform_confirm(); });
    dialog_.on_hide = [this] {
        open_ = false;
        input_.release_focus();
    };
    source_ = std::move(source);
    is_tag_ = is_tag;
    input_.set_value(checkout_branch_proposal(source_));
    create_.checked = true;
    track_.checked = !is_tag_;
    track_.set_visible(!is_tag_);
    force_.checked = false;
    merge_.checked = false;

    dialog_.set_header_h(kHeaderHeight);
    dialog_.ensure_window(&ThemeColors::bg_elevated);
    if (dialog_.root().state().child_count() == 0) {
        dialog_.root().register_child(this);
        for (UIComponent* c : std::initializer_list<UIComponent*>{&input_, &create_, &track_, &force_,
                                                                  &merge_, &cancel_btn_, &confirm_btn_})
            register_child(c);
        register_children();
    }
    set_open(true);
    arrange(Rect{0, 0, kWidth, height()});
    dialog_.root().arrange(Rect{0, 0, kWidth, height()});
    dialog_.show(owner, owner_x, owner_y, owner_w, owner_h, kWidth, height());
    input_.take_focus();
    input_.select_all();
}

void CheckoutDialog::set_open(bool open) {
    open_ = open;
    state().damage = frame();
    state().dirty = true;
}

void CheckoutDialog::hide() {
    input_.release_focus();
    open_ = false;
    dialog_.hide();
}

void CheckoutDialog::perform_confirm() {
    const std::string name = trimmed(input_.value());
    if (create_.checked && name.empty()) {
        input_.take_focus();
        return;
    }
    const CheckoutChoice choice{
        source_, name, is_tag_, create_.checked, track_.checked && !is_tag_, force_.checked, merge_.checked};
    if (on_confirm) {
        auto cb = on_confirm;
        cb(choice);
    }
    hide();
}

std::pair<std::int32_t, std::int32_t> CheckoutDialog::button_widths() const {
    return {std::max(64, cancel_btn_.measure_width()), std::max(64, confirm_btn_.measure_width())};
}

Rect CheckoutDialog::confirm_btn_frame() const {
    const std::int32_t w = button_widths().second;
    return Rect{360 - w, height() - 44, w, 24};
}

Rect CheckoutDialog::cancel_btn_frame() const {
    const auto [cancel, confirm] = button_widths();
    return Rect{352 - cancel - confirm, height() - 44, cancel, 24};
}

void CheckoutDialog::sync_children_data() {
    input_.arrange(Rect{20, 82, 340, 32});
    create_.arrange(Rect{18, 126, 344, 24});
    track_.arrange(is_tag_ ? Rect{} : Rect{18, 150, 344, 24});
    force_.arrange(Rect{18, is_tag_ ? 150 : 174, 344, 24});
    merge_.arrange(Rect{18, is_tag_ ? 174 : 198, 344, 24});
    cancel_btn_.arrange(cancel_btn_frame());
    confirm_btn_.arrange(confirm_btn_frame());
}

void CheckoutDialog::arrange(const Rect& rect) {
    set_frame(Rect{rect.x, rect.y, kWidth, height()});
    sync_children_data();
}

bool CheckoutDialog::hit_test(std::int32_t x, std::int32_t y) const {
    return open_ && x >= 0 && x < kWidth && y >= 0 && y < height();
}

void CheckoutDialog::paint(DrawContext& ctx) {
    if (!open_) return;
    const ThemeColors& c = colors();
    const std::int32_t h = height();
    ctx.push_clip(frame());
    ctx.fill_rounded_rect(Rect{-1, -1, kWidth + 2, h + 2}, 9, c.border);
    ctx.fill_rounded_rect(Rect{0, 0, kWidth, h}, 8, c.bg_elevated);
    ctx.set_font(std::nullopt, 14.0f, false);
    ctx.set_text_color(c.text);
    ctx.draw_text_ex(i18n::t("dialog.checkout"), Rect{20, 20, 340, 18}, 0);
    ctx.set_font(std::nullopt, 12.0f, false);
    ctx.set_text_color(c.text_secondary);
    ctx.draw_text_ex(i18n::t_fmt1("dialog.checkout.subtitle", source_), Rect{20, 36, 340, 16}, 0);
    ctx.set_font(std::nullopt, 10.0f, true);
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
    if (open_) request_redraw();
    return EventResult::Consume;
}

EventResult CheckoutDialog::on_mouse_up(const MouseEvent& e) {
    for (UIComponent* child : children())
        if (child->visible() && child->hit_test(e.x, e.y) && child->enabled() &&
            child->on_mouse_up(e) == EventResult::Consume)
            return EventResult::Consume;
    if (!hit_test(e.x, e.y) && open_) hide();
    return EventResult::Consume;
}

}  // namespace quarn::app::ui::git

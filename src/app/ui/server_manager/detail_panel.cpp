#include "app/ui/server_manager/detail_panel.hpp"

#include <algorithm>

#include "app/i18n/i18n.hpp"
#include "app/widgets/clipboard.hpp"
#include "app/widgets/paint_util.hpp"
#include "common/share_link.hpp"
#include "ui/draw_context.hpp"

namespace quarn::app::ui::server_manager {

namespace {

using quarn::ui::EventResult;
using quarn::ui::Rect;
namespace widgets = quarn::app::widgets;

constexpr std::string_view kClipboardIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 14 14" fill="none" stroke="currentColor" )"
    R"(stroke-width="1.2"><rect x="3" y="2.5" width="8" height="10" rx="1.2"/>)"
    R"(<rect x="5" y="1.2" width="4" height="2.6" rx="0.6"/></svg>)";
constexpr std::string_view kGearIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 14 14" fill="none" stroke="currentColor" )"
    R"(stroke-width="1.2"><circle cx="7" cy="7" r="2"/><path d="M7 1v2M7 11v2M1 7h2M11 7h2M2.8 2.8l1.4 )"
    R"(1.4M9.8 9.8l1.4 1.4M2.8 11.2l1.4-1.4M9.8 4.2l1.4-1.4"/></svg>)";
constexpr std::string_view kServerIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 32 32" fill="none" stroke="currentColor" )"
    R"(stroke-width="1.6"><rect x="5" y="6" width="22" height="8" rx="2"/><rect x="5" y="18" width="22" )"
    R"(height="8" rx="2"/><circle cx="10" cy="10" r="1"/><circle cx="10" cy="22" r="1"/></svg>)";

constexpr std::array<std::string_view, DetailPanel::kFields> kFieldLabels = {
    "server_manager.field.title", "server_manager.field.address", "server_manager.field.secret_key",
    "server_manager.field.ca_pem"};

bool blank(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    });
}

}  // namespace

DetailPanel::DetailPanel(std::shared_ptr<DetailAction> action)
    : action_(std::move(action)),
      strict_tls_(std::string(i18n::t("server_manager.field.strict_tls"))),
      cancel_button_(widgets::DialogButton::cancel("Cancel")),
      save_button_(widgets::DialogButton::primary("Save")),
      paste_button_(kClipboardIcon, 14),
      settings_button_(kGearIcon, 14) {
    for (auto& input : inputs_)
        input = std::make_unique<widgets::TextInput>();
    inputs_[2]->set_secret(true);
    inputs_[3]->set_multiline();
    inputs_[3]->set_soft_wrap(true);
    inputs_[3]->on_change = [this] { update_strict_tls_from_ca(); };
    inputs_[1]->on_change = [this] {
        if (address_error_ && !blank(inputs_[1]->text())) {
            address_error_.reset();
            invalidate();
        }
    };
    for (auto& input : inputs_)
        input->key_down_filter = [this](const quarn::ui::KeyEvent& e) { return tab_key(e); };
    cancel_button_.set_click([this](const quarn::ui::MouseEvent&) { *action_ = DetailAction::Cancel; });
    save_button_.set_click([this](const quarn::ui::MouseEvent&) { *action_ = DetailAction::Save; });
    paste_button_.set_click_callback([this] { apply_pending_import(); });
    settings_button_.set_click_callback([this] { *action_ = DetailAction::OpenSettings; });
}

void DetailPanel::register_children() {
    for (auto& input : inputs_) {
        register_child(input.get());
        input->register_children();
    }
    for (quarn::ui::UIComponent* c : std::initializer_list<quarn::ui::UIComponent*>{
             &strict_tls_, &cancel_button_, &save_button_, &paste_button_, &settings_button_}) {
        register_child(c);
        c->register_children();
    }
}

void DetailPanel::set_data(DetailView view, const std::vector<ManagedServer>& servers) {
    servers_ = servers;
    set_view(view);
}

void DetailPanel::set_view(DetailView view) {
    if (view == view_) return;
    view_ = view;
    synced_ = Synced::Stale;
    invalidate();
}

void DetailPanel::hide_inputs() {
    for (auto& input : inputs_)
        input->release_focus();
    focused_field_.reset();
    synced_ = Synced::Stale;
}

bool DetailPanel::in_sync(DetailView view) const {
    switch (view.kind) {
        case DetailView::Kind::Empty:
            return synced_ == Synced::Empty;
        case DetailView::Kind::Add:
            return synced_ == Synced::Add;
        case DetailView::Kind::Edit:
            return synced_ == Synced::Edit && synced_index_ == view.index;
    }
    return false;
}

const ManagedServer* DetailPanel::entry(DetailView view) const {
    if (view.kind != DetailView::Kind::Edit || view.index >= servers_.size()) return nullptr;
    return &servers_[view.index];
}

void DetailPanel::sync_inputs_for_view(DetailView view) {
    if (in_sync(view)) return;
    const ManagedServer* e = entry(view);
    const std::array<std::string, kFields> values =
        e ? std::array<std::string, kFields>{e->name, e->address, e->secret_key, e->ca_pem}
          : std::array<std::string, kFields>{};
    for (std::size_t i = 0; i < kFields; ++i)
        inputs_[i]->set_value(values[i]);
    strict_tls_.set_enabled(!blank(values[3]));
    strict_tls_.checked = strict_tls_.enabled() && e && e->strict_tls;
    if (inputs_[2]->is_secret() && !inputs_[2]->is_obscured()) inputs_[2]->toggle_obscure();
    pending_import_.reset();
    address_error_.reset();
    if (view.kind == DetailView::Kind::Add) {
        if (auto text = widgets::clipboard_text())
            pending_import_ = decode_share_code(*text, common::share_link::default_share_key());
    }
    focused_field_.reset();
    synced_ = view.kind == DetailView::Kind::Empty ? Synced::Empty
              : view.kind == DetailView::Kind::Add ? Synced::Add
                                                   : Synced::Edit;
    synced_index_ = view.index;
    layout_children();
}

void DetailPanel::apply_pending_import() {
    if (!pending_import_) return;
    const SharedServer s = *pending_import_;
    inputs_[0]->set_value(s.name);
    inputs_[1]->set_value(s.address);
    inputs_[2]->set_value(s.secret_key);
    inputs_[3]->set_value(s.ca_pem);
    strict_tls_.set_enabled(!blank(s.ca_pem));
    strict_tls_.checked = false;
    invalidate();
}

DetailValues DetailPanel::values() const {
    return DetailValues{inputs_[0]->value(), inputs_[1]->value(), inputs_[2]->value(), inputs_[3]->value(),
                        strict_tls_.checked};
}

bool DetailPanel::refuse_blank_address() {
    if (!blank(inputs_[1]->value())) {
        address_error_.reset();
        return false;
    }
    address_error_ = "Enter the server's address";
    set_focused_field(1);
    invalidate();
    return true;
}

void DetailPanel::update_strict_tls_from_ca() {
    const bool has_ca = !blank(inputs_[3]->text());
    strict_tls_.set_enabled(has_ca);
    if (!has_ca) strict_tls_.checked = false;
    strict_tls_.invalidate();
}

void DetailPanel::set_focused_field(std::size_t index) {
    if (index >= kFields) return;
    focused_field_ = index;
    inputs_[index]->take_focus();
}

std::optional<std::size_t> DetailPanel::sync_focus_from_widgets() {
    focused_field_.reset();
    for (std::size_t i = 0; i < kFields; ++i) {
        if (inputs_[i]->focused()) {
            focused_field_ = i;
            break;
        }
    }
    return focused_field_;
}

void DetailPanel::set_connected_server(std::optional<std::string> id) {
    if (id == connected_server_) return;
    connected_server_ = std::move(id);
    layout_children();
    invalidate();
}

bool DetailPanel::settings_available() const {
    const ManagedServer* e = entry(view_);
    return e && connected_server_ && *connected_server_ == e->id;
}

void DetailPanel::reset_hover() {
    hovered_field_.reset();
    for (quarn::ui::UIComponent* c : children()) {
        c->set_mouse_over(false);
        c->set_hovered(false);
    }
}

// ---- Geometry ----------------------------------------------------------------------------------------

DetailPanel::FieldFrame DetailPanel::form_field_frame(std::size_t index) const {
    const Rect f = frame();
    const std::int32_t b = f.y + 40 + 59 * static_cast<std::int32_t>(index);
    return FieldFrame{Rect{f.x + 20, b, f.w - 40, 15},
                      Rect{f.x + 20, b + 19, f.w - 40, index == 3 ? 64 : 28}};
}

Rect DetailPanel::strict_tls_frame() const {
    const Rect f = frame();
    const Rect ca = input_rect(3);
    return Rect{f.x + 16, ca.y + ca.h + 12, f.w - 32, 22};
}

Rect DetailPanel::paste_btn_frame() const {
    const Rect f = frame();
    return Rect{f.x + f.w - 44, f.y + 12, 24, 24};
}

std::pair<std::int32_t, std::int32_t> DetailPanel::button_widths() const {
    return {std::max(72, cancel_button_.measure_width()), std::max(72, save_button_.measure_width())};
}

void DetailPanel::arrange(const Rect& rect) {
    set_frame(rect);
    layout_children();
}

void DetailPanel::layout_children() {
    const Rect f = frame();
    const bool shown = view_.kind != DetailView::Kind::Empty;
    for (std::size_t i = 0; i < kFields; ++i) {
        inputs_[i]->arrange(input_rect(i));
        if (inputs_[i]->visible() != shown) inputs_[i]->set_visible(shown);
    }
    strict_tls_.arrange(shown ? strict_tls_frame() : Rect{});
    const auto [wc, ws] = button_widths();
    cancel_button_.arrange(shown ? Rect{f.x + f.w - wc - ws - 28, f.y + f.h - 48, wc, 28} : Rect{});
    save_button_.arrange(shown ? Rect{f.x + f.w - ws - 20, f.y + f.h - 48, ws, 28} : Rect{});
    paste_button_.arrange(shown && pending_import_ ? paste_btn_frame() : Rect{});
    settings_button_.arrange(shown && settings_available() ? paste_btn_frame() : Rect{});
}

// ---- Painting ----------------------------------------------------------------------------------------

void DetailPanel::paint(quarn::ui::DrawContext& ctx) {
    const Rect f = frame();
    if (f.is_empty()) return;
    ctx.push_clip(f);
    ctx.fill_rect(f, widgets::colors().bg);
    if (view_.kind == DetailView::Kind::Empty) {
        if (synced_ != Synced::Empty) {
            hide_inputs();
            sync_inputs_for_view(view_);
        }
        const std::int32_t cx = f.x + f.w / 2, cy = f.y + f.h / 2;
        ctx.draw_svg_tint(kServerIcon, Rect{cx - 16, cy - 32, 32, 32}, widgets::colors().text_muted);
        ctx.set_font(std::nullopt, widgets::metrics().font_size, false);
        ctx.set_text_color(widgets::colors().text_muted);
        for (const auto& [key, top] : {std::pair{"server_manager.empty_hint_1", cy + 2},
                                       std::pair{"server_manager.empty_hint_2", cy + 18}}) {
            const std::string_view text = i18n::t(key);
            const std::int32_t w = widgets::text_width(ctx, text, widgets::metrics().font_size);
            ctx.draw_text_centered(text, Rect{cx - w / 2, top, w, 14});
        }
        ctx.pop_clip();
        widgets::finish_paint(*this);
        return;
    }
    sync_inputs_for_view(view_);
    std::string heading;
    if (view_.kind == DetailView::Kind::Add) {
        heading = i18n::t("server_manager.add_server");
    } else {
        const ManagedServer* e = entry(view_);
        heading =
            std::string(i18n::t("server_manager.edit_server")) + " \"" + (e ? e->name : "Unknown") + "\"";
    }
    ctx.set_font(std::nullopt, widgets::metrics().font_size, true);
    ctx.set_text_color(widgets::colors().text);
    ctx.draw_text_ex(heading, Rect{f.x + 20, f.y + 16, f.w - 40, 12}, 0);
    paste_button_.paint(ctx);
    settings_button_.paint(ctx);
    for (std::size_t i = 0; i < kFields; ++i) {
        ctx.set_font(std::nullopt, widgets::metrics().small_font_size, true);
        ctx.set_text_color(widgets::colors().text_secondary);
        const FieldFrame field = form_field_frame(i);
        ctx.draw_text_ex(i18n::t(kFieldLabels[i]), field.label, 0);
        inputs_[i]->paint(ctx);
        if (i == 1 && address_error_) {
            ctx.set_font(std::nullopt, widgets::metrics().small_font_size, false);
            ctx.set_text_color(widgets::colors().error);
            ctx.draw_text_ex(*address_error_, field.label, 2);
            ctx.stroke_rounded_rect(field.input, widgets::metrics().field_radius, widgets::colors().error);
        }
    }
    strict_tls_.paint(ctx);
    if (!strict_tls_.enabled())
        ctx.fill_rect(strict_tls_.frame(), widgets::with_alpha(widgets::colors().bg, 0x99));
    ctx.fill_rect(Rect{f.x + 20, f.y + f.h - 60, f.w - 40, 1}, widgets::colors().border_subtle);
    cancel_button_.paint(ctx);
    save_button_.paint(ctx);
    ctx.pop_clip();
    widgets::finish_paint(*this);
}

// ---- Pointer and keys --------------------------------------------------------------------------------

EventResult DetailPanel::on_mouse_down(const quarn::ui::MouseEvent& e) {
    if (view_.kind == DetailView::Kind::Empty) return EventResult::Bubble;
    for (quarn::ui::UIComponent* c : children()) {
        if (c->hit_test(e.x, e.y) && c->enabled() && c->on_mouse_down(e) == EventResult::Consume)
            return EventResult::Consume;
    }
    return EventResult::Bubble;
}

EventResult DetailPanel::on_mouse_up(const quarn::ui::MouseEvent& e) {
    if (view_.kind == DetailView::Kind::Empty) return EventResult::Bubble;
    for (quarn::ui::UIComponent* c : children()) {
        if (c->hit_test(e.x, e.y) && c->enabled()) c->on_mouse_up(e);
    }
    for (std::size_t i = 0; i < kFields; ++i) {
        if (!inputs_[i]->visible() || !input_rect(i).contains(e.x, e.y)) continue;
        // The show/hide control of the secret field is the input's own.
        if (inputs_[i]->is_secret() && inputs_[i]->hit_test_eye(e.x, e.y)) break;
        set_focused_field(i);
        break;
    }
    invalidate();
    return EventResult::Consume;
}

EventResult DetailPanel::on_mouse_move(const quarn::ui::MouseEvent& e) {
    hovered_field_.reset();
    for (std::size_t i = 0; i < kFields && view_.kind != DetailView::Kind::Empty; ++i) {
        if (input_rect(i).contains(e.x, e.y)) hovered_field_ = i;
    }
    return dispatch_mouse_move(e);
}

void DetailPanel::on_mouse_leave() {
    hovered_field_.reset();
    quarn::ui::UIComponent::on_mouse_leave();
}

EventResult DetailPanel::tab_key(const quarn::ui::KeyEvent& e) {
    if (e.key != quarn::ui::KeyCode::of(quarn::ui::Key::Tab) || view_.kind == DetailView::Kind::Empty)
        return EventResult::Bubble;
    const std::size_t from = sync_focus_from_widgets().value_or(0);
    const std::size_t to = e.modifiers.shift() ? (from + kFields - 1) % kFields : (from + 1) % kFields;
    set_focused_field(to);
    invalidate();
    return EventResult::Consume;
}

EventResult DetailPanel::on_key_down(const quarn::ui::KeyEvent& e) {
    const auto field = sync_focus_from_widgets();
    if (!field) return EventResult::Bubble;
    return inputs_[*field]->on_key_down(e);
}

}  // namespace quarn::app::ui::server_manager

#include "app/ui/server_manager/server_manager.hpp"

#include <algorithm>
#include <cmath>

#include "app/i18n/i18n.hpp"
#include "app/widgets/paint_util.hpp"
#include "ui/draw_context.hpp"

namespace quarn::app::ui::server_manager {

namespace {

using quarn::ui::EventResult;
using quarn::ui::MouseEvent;

constexpr std::string_view kPlusIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16"><path d="M8 3v10M3 8h10" )"
    R"(stroke="currentColor" stroke-width="1.5" stroke-linecap="round" fill="none"/></svg>)";
constexpr std::string_view kTrashIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 14 14" fill="none" stroke="currentColor" )"
    R"(stroke-width="1.2" stroke-linecap="round"><path d="M2 3.5h10M5.5 3.5V2h3v1.5M3.5 3.5l.6 8.5h5.8l.6-8.5)"
    R"(M6 6v4M8 6v4"/></svg>)";

bool left(const MouseEvent& e) {
    return e.button == quarn::ui::MouseButton::left();
}

}  // namespace

// ---- AddButton ---------------------------------------------------------------------------------------

void AddButton::paint(quarn::ui::DrawContext& ctx) {
    const Rect f = frame();
    if (!f.is_empty()) {
        if (hovered())
            ctx.fill_rounded_rect(f, widgets::metrics().field_radius, widgets::colors().accent_subtle);
        ctx.draw_svg_tint(kPlusIcon, Rect{f.x + (f.w - 16) / 2, f.y + (f.h - 16) / 2, 16, 16},
                          hovered() ? widgets::colors().accent : widgets::colors().text_muted);
    }
    widgets::finish_paint(*this);
}

EventResult AddButton::on_mouse_down(const MouseEvent&) {
    return EventResult::Consume;
}

EventResult AddButton::on_mouse_up(const MouseEvent& e) {
    if (!frame().contains(e.x, e.y)) return EventResult::Bubble;
    if (on_click) on_click();
    return EventResult::Consume;
}

// ---- ServerItem --------------------------------------------------------------------------------------

void ServerItem::set_dragging(bool dragging) {
    if (dragging_ == dragging) return;
    dragging_ = dragging;
    invalidate();
}

void ServerItem::set_delete_hovered(bool hovered) {
    if (delete_hovered_ == hovered) return;
    delete_hovered_ = hovered;
    invalidate();
}

Rect ServerItem::delete_rect() const {
    const Rect f = frame();
    return Rect{f.x + f.w - 28, f.y + (f.h - 24) / 2, 24, 24};
}

void ServerItem::paint(quarn::ui::DrawContext& ctx) {
    const Rect f = frame();
    if (f.is_empty()) return widgets::finish_paint(*this);
    if (dragging_) {
        ctx.fill_rounded_rect(f, widgets::metrics().radius, widgets::colors().bg_elevated);
        ctx.stroke_rounded_rect(f, widgets::metrics().radius, widgets::colors().accent);
    } else if (selected) {
        ctx.fill_rounded_rect(f, widgets::metrics().radius, widgets::colors().accent_subtle);
    } else if (hovered()) {
        ctx.fill_rounded_rect(f, widgets::metrics().radius, widgets::colors().hover);
    }
    ctx.push_clip(Rect{f.x + 8, f.y, std::max(f.w - 40, 0), f.h});
    ctx.set_font(std::nullopt, widgets::metrics().font_size, false);
    ctx.set_text_color(widgets::colors().text);
    ctx.draw_text_ex(title, Rect{f.x + 8, f.y, f.w - 40, 22}, 0);
    ctx.set_font(std::nullopt, widgets::metrics().small_font_size, false);
    ctx.set_text_color(widgets::colors().text_muted);
    ctx.draw_text_ex(subtitle, Rect{f.x + 8, f.y + 22, f.w - 40, 18}, 0);
    ctx.pop_clip();
    if ((hovered() || delete_hovered_) && !dragging_) {
        const Rect d = delete_rect();
        if (delete_hovered_)
            ctx.fill_rounded_rect(d, widgets::metrics().field_radius, widgets::colors().error);
        ctx.draw_svg_tint(
            kTrashIcon, Rect{f.x + f.w - 23, d.y + 5, 14, 14},
            delete_hovered_ ? quarn::ui::Color::rgba(0xff, 0xff, 0xff) : widgets::colors().text_muted);
    }
    widgets::finish_paint(*this);
}

EventResult ServerItem::on_mouse_down(const MouseEvent&) {
    return EventResult::Consume;
}

EventResult ServerItem::on_mouse_up(const MouseEvent& e) {
    if (!frame().contains(e.x, e.y)) return EventResult::Bubble;
    if (delete_hovered_) {
        if (on_delete) on_delete();
    } else if (on_select) {
        on_select();
    }
    return EventResult::Consume;
}

EventResult ServerItem::on_mouse_move(const MouseEvent& e) {
    const Rect f = frame();
    const Rect d = delete_rect();
    set_delete_hovered(e.x >= f.x + f.w - 28 && e.x < f.x + f.w - 4 && e.y >= d.y && e.y < d.y + 24);
    return EventResult::Handled;
}

void ServerItem::on_mouse_leave() {
    set_hovered(false);
    set_delete_hovered(false);
}

// ---- ServerList --------------------------------------------------------------------------------------

ServerList::ServerList() : add_button_() {}

void ServerList::register_children() {
    register_child(&add_button_);
}

void ServerList::sync_items(const std::vector<ManagedServer>& servers,
                            const std::shared_ptr<ListAction>& action) {
    while (items_.size() > servers.size()) {
        state().remove_child_ptr(items_.back().get());
        items_.pop_back();
    }
    while (items_.size() < servers.size()) {
        items_.push_back(std::make_unique<ServerItem>());
        register_child(items_.back().get());
    }
    for (std::size_t i = 0; i < items_.size(); ++i) {
        items_[i]->on_select = [action, i] { *action = ListAction{ListAction::Kind::Select, i}; };
        items_[i]->on_delete = [action, i] { *action = ListAction{ListAction::Kind::Delete, i}; };
        items_[i]->title = servers[i].name;
        items_[i]->subtitle = servers[i].address;
    }
}

std::int32_t ServerList::content_height() const {
    return items_.empty() ? 0 : kPitch * static_cast<std::int32_t>(items_.size()) + 6;
}

void ServerList::arrange(const Rect& rect) {
    set_frame(rect);
    sync_layout();
}

void ServerList::sync_layout() {
    const Rect f = frame();
    add_button_.arrange(Rect{f.x + f.w - 36, f.y + 4, 24, 24});
    scroll_offset_ = std::clamp(scroll_offset_, 0, max_offset());
    const std::int32_t width = std::max(f.w - (is_scrollbar_visible() ? 18 : 8), 0);
    const std::int32_t band_top = f.y + kHeader;
    const std::int32_t band_bottom = band_top + visible_height();
    for (std::size_t i = 0; i < items_.size(); ++i) {
        ServerItem& item = *items_[i];
        const std::int32_t y = f.y + kFirstRow - scroll_offset_ + kPitch * static_cast<std::int32_t>(i);
        if (y > band_bottom || y + kRowHeight < band_top) {
            item.arrange(Rect{});
            item.set_delete_hovered(false);
        } else {
            item.arrange(Rect{f.x + 4, y, width, kRowHeight});
        }
        item.selected = has_selection && selected_index == i;
    }
}

void ServerList::clear_hover() {
    for (auto& item : items_) {
        item->set_mouse_over(false);
        item->set_hovered(false);
        item->set_delete_hovered(false);
    }
    add_button_.set_mouse_over(false);
    add_button_.set_hovered(false);
}

void ServerList::cancel_drag() {
    drag_ = Drag{};
    scrollbar_dragging_ = false;
    set_dragged(false);
    for (auto& item : items_)
        item->set_dragging(false);
}

std::size_t ServerList::insertion_slot(std::int32_t y) const {
    const double slot = std::round(static_cast<double>(scroll_offset_ + y - frame().y - kFirstRow) / kPitch);
    return static_cast<std::size_t>(std::clamp(slot, 0.0, static_cast<double>(items_.size())));
}

std::int32_t ServerList::thumb_height() const {
    const std::int32_t t = track_height();
    const std::int32_t content = std::max(content_height(), 1);
    return std::min(t, std::max(visible_height() * t / content, 18));
}

Rect ServerList::scrollbar_thumb_frame() const {
    if (!is_scrollbar_visible()) return Rect{};
    const Rect f = frame();
    const std::int32_t thumb = thumb_height();
    const std::int32_t top =
        f.y + kFirstRow + (track_height() - thumb) * scroll_offset_ / (content_height() - visible_height());
    return Rect{f.x + f.w - 7, top, 3, thumb};
}

void ServerList::set_scroll_offset(std::int32_t offset) {
    scroll_offset_ = std::clamp(offset, 0, max_offset());
    sync_layout();
    invalidate();
}

void ServerList::set_scroll_offset_from_y(std::int32_t y) {
    const std::int32_t thumb = thumb_height();
    set_scroll_offset(max_offset() * (y - thumb / 2 - frame().y - kFirstRow) /
                      std::max(track_height() - thumb, 1));
}

void ServerList::update_target(std::int32_t y) {
    const std::size_t slot = insertion_slot(y);
    drag_.to = drag_.from < slot ? slot - 1 : slot;
}

void ServerList::paint(quarn::ui::DrawContext& ctx) {
    const Rect f = frame();
    if (f.is_empty()) return widgets::finish_paint(*this);
    ctx.fill_rect(f, widgets::colors().bg_elevated);
    ctx.draw_line(f.x, f.y + kHeader, f.x + f.w, f.y + kHeader, widgets::colors().border_subtle);
    ctx.set_font(std::nullopt, widgets::metrics().small_font_size, true);
    ctx.set_text_color(widgets::colors().text_muted);
    ctx.draw_text_ex("SERVERS", Rect{f.x + 12, f.y, f.w - 12, kHeader}, 0);
    add_button_.paint(ctx);
    ctx.push_clip(Rect{f.x, f.y + kHeader, f.w, f.h - kHeader});
    const bool dragging = drag_.phase == Drag::Phase::Dragging && drag_.from < items_.size();
    for (std::size_t i = 0; i < items_.size(); ++i) {
        ServerItem& item = *items_[i];
        if (dragging && i == drag_.from) continue;
        if (!dragging || item.frame().is_empty()) {
            item.paint(ctx);
            continue;
        }
        // The other rows make room for the dragged one at its target.
        const Rect home = item.frame();
        Rect shown = home;
        if (i < drag_.from && i >= drag_.to) shown.y += kPitch;
        if (i > drag_.from && i <= drag_.to) shown.y -= kPitch;
        item.set_frame(shown);
        item.paint(ctx);
        item.set_frame(home);
    }
    if (dragging) {
        ServerItem& item = *items_[drag_.from];
        const Rect home = item.frame();
        const std::int32_t y = std::clamp(drag_.cursor_y - drag_.grab_offset, f.y + kHeader,
                                          f.y + std::max(f.h, kHeader) - kRowHeight);
        const std::int32_t width = std::max(f.w - (is_scrollbar_visible() ? 18 : 8), 0);
        item.set_frame(Rect{f.x + 4, y, width, kRowHeight});
        item.set_dragging(true);
        item.paint(ctx);
        item.set_dragging(false);
        item.set_frame(home);
    }
    ctx.pop_clip();
    if (is_scrollbar_visible()) {
        ctx.fill_rounded_rect(Rect{f.x + f.w - 7, f.y + kFirstRow, 3, std::max(f.h - 41, 1)},
                              widgets::metrics().thumb_radius, widgets::colors().hover);
        ctx.fill_rounded_rect(scrollbar_thumb_frame(), widgets::metrics().thumb_radius,
                              widgets::colors().border_strong);
    }
    widgets::finish_paint(*this);
}

EventResult ServerList::on_mouse_down(const MouseEvent& e) {
    const Rect f = frame();
    if (left(e) && is_scrollbar_visible() && e.x >= f.x + f.w - 14 && e.x < f.x + f.w &&
        e.y >= f.y + kFirstRow && e.y <= f.y + std::max(f.h - kHeader, 0) + 29) {
        scrollbar_dragging_ = true;
        set_dragged(true);
        set_scroll_offset_from_y(e.y);
        return EventResult::Consume;
    }
    if (left(e) && !items_.empty() && e.y >= f.y + kHeader && e.y < f.y + f.h) {
        const std::int32_t m = e.y + scroll_offset_ - f.y - kFirstRow;
        if (m >= 0 && static_cast<std::size_t>(m / kPitch) < items_.size() && m % kPitch < kRowHeight) {
            const std::size_t row = static_cast<std::size_t>(m / kPitch);
            const Rect r = items_[row]->frame();
            if (e.x >= f.x + 4 && e.x < r.x + r.w && !items_[row]->delete_rect().contains(e.x, e.y))
                drag_ = Drag{row, row, e.y, 0, e.y, Drag::Phase::Pending};
        }
    }
    for (auto& item : items_) {
        if (item->hit_test(e.x, e.y)) item->on_mouse_down(e);
    }
    if (add_button_.hit_test(e.x, e.y)) add_button_.on_mouse_down(e);
    return EventResult::Consume;
}

EventResult ServerList::on_mouse_move(const MouseEvent& e) {
    if (scrollbar_dragging_) {
        set_scroll_offset_from_y(e.y);
        return EventResult::Consume;
    }
    if (drag_.phase == Drag::Phase::Pending && std::abs(e.y - drag_.start_y) >= 4) {
        drag_.phase = Drag::Phase::Dragging;
        drag_.grab_offset =
            e.y + scroll_offset_ - kPitch * static_cast<std::int32_t>(drag_.from) - frame().y - kFirstRow;
        set_dragged(true);
        clear_hover();
    }
    if (drag_.phase == Drag::Phase::Dragging) {
        const Rect f = frame();
        if (content_height() > visible_height()) {
            if (e.y < f.y + 69) {
                scroll_offset_ = std::max(scroll_offset_ - 14, 0);
            } else if (e.y > f.y + visible_height() - 3) {
                scroll_offset_ = std::min(scroll_offset_ + 14, max_offset());
            }
        }
        drag_.cursor_y = e.y;
        update_target(e.y);
        sync_layout();
        invalidate();
        return EventResult::Consume;
    }
    return dispatch_mouse_move(e);
}

EventResult ServerList::on_mouse_up(const MouseEvent& e) {
    if (scrollbar_dragging_) {
        scrollbar_dragging_ = false;
        set_dragged(false);
        return EventResult::Consume;
    }
    const Drag drag = drag_;
    drag_ = Drag{};
    if (drag.phase == Drag::Phase::Dragging) {
        set_dragged(false);
        sync_layout();
        invalidate();
        if (on_reorder) on_reorder(drag.from, drag.to);
        return EventResult::Consume;
    }
    if (add_button_.hit_test(e.x, e.y)) return add_button_.on_mouse_up(e);
    for (auto& item : items_) {
        if (item->hit_test(e.x, e.y)) return item->on_mouse_up(e);
    }
    return EventResult::Bubble;
}

EventResult ServerList::on_mouse_wheel(const quarn::ui::WheelEvent& e) {
    scroll_offset_ = std::clamp(scroll_offset_ - e.wheel_pixels(20.0f), 0, max_offset());
    if (drag_.phase == Drag::Phase::Dragging) update_target(drag_.cursor_y);
    sync_layout();
    invalidate();
    return EventResult::Consume;
}

// ---- ServerManager -----------------------------------------------------------------------------------

ServerManager::ServerManager()
    : servers_(std::make_shared<std::vector<ManagedServer>>()),
      view_(std::make_shared<DetailView>()),
      list_action_(std::make_shared<ListAction>()),
      detail_action_(std::make_shared<DetailAction>(DetailAction::None)),
      detail_(detail_action_) {
    list_.add_button().on_click = [action = list_action_] { *action = ListAction{ListAction::Kind::Add, 0}; };
    list_.on_reorder = [this](std::size_t from, std::size_t to) { reorder(from, to); };
    set_frame(Rect{0, 0, kWidth, kHeight});
    arrange(Rect{0, 0, kWidth, kHeight});
}

ServerManager::~ServerManager() {
    list_.cancel_drag();
    dialog_.root().state().remove_child_ptr(this);
}

void ServerManager::register_children() {
    if (children_registered_) return;
    children_registered_ = true;
    for (quarn::ui::UIComponent* c :
         std::initializer_list<quarn::ui::UIComponent*>{&close_button_, &list_, &detail_}) {
        register_child(c);
        c->register_children();
    }
}

void ServerManager::set_servers(std::vector<ManagedServer> servers) {
    *servers_ = std::move(servers);
    sync_children();
    invalidate();
}

void ServerManager::set_connected_server(std::optional<std::string> id) {
    detail_.set_connected_server(std::move(id));
}

bool ServerManager::hit_test(std::int32_t x, std::int32_t y) const {
    return open_ && x >= 0 && x < kWidth && y >= 0 && y < kHeight;
}

void ServerManager::set_open(bool open) {
    open_ = open;
    if (!open) {
        *view_ = DetailView::empty();
        list_.set_scroll_offset(0);
        list_.cancel_drag();
        list_.clear_hover();
        detail_.reset_hover();
        detail_.hide_inputs();
        sync_children();
    }
    state().damage = frame();
    state().dirty = true;
    invalidate();
}

void ServerManager::show(quarn::ui::WindowId owner, std::int32_t owner_x, std::int32_t owner_y,
                         std::int32_t owner_w, std::int32_t owner_h) {
    dialog_.show_body(
        *this, {kWidth, kHeight, kHeaderHeight, Rect{518, 2, 32, 32}}, &ThemeColors::bg_elevated,
        [this] { set_open(true); },
        [this] {
            if (open_) set_open(false);
        },
        owner, owner_x, owner_y, owner_w, owner_h);
}

void ServerManager::hide() {
    set_open(false);
    dialog_.hide();
}

void ServerManager::notify_servers_change() {
    if (on_servers_change) on_servers_change(*servers_);
}

void ServerManager::arrange(const Rect& rect) {
    set_frame(Rect{rect.x, rect.y, kWidth, kHeight});
    close_button_.arrange(Rect{518, 2, 32, 32});
    list_.arrange(Rect{0, 36, 200, 420});
    detail_.arrange(Rect{200, 36, 360, 420});
}

void ServerManager::sync_children() {
    list_.sync_items(*servers_, list_action_);
    list_.has_selection = view_->kind == DetailView::Kind::Edit;
    list_.selected_index = view_->index;
    list_.sync_layout();
    detail_.set_data(*view_, *servers_);
}

void ServerManager::paint(quarn::ui::DrawContext& ctx) {
    if (!open_ || frame().is_empty()) return widgets::finish_paint(*this);
    sync_children();
    ctx.fill_rounded_rect(Rect{-1, -1, kWidth + 2, kHeight + 2}, widgets::metrics().panel_radius + 1,
                          widgets::colors().border);
    ctx.fill_rounded_rect(Rect{0, 0, kWidth, kHeight}, widgets::metrics().panel_radius,
                          widgets::colors().bg_elevated);
    ctx.fill_rounded_rect(Rect{0, 0, kWidth, 48}, widgets::metrics().panel_radius,
                          widgets::colors().bg_elevated);
    ctx.fill_rect(Rect{0, 24, kWidth, 12}, widgets::colors().bg_elevated);
    const std::string_view title = i18n::t("server_manager.title");
    ctx.set_font(std::nullopt, widgets::metrics().title_font_size, true);
    ctx.set_text_color(widgets::colors().text);
    const std::int32_t w = widgets::text_width(ctx, title, widgets::metrics().title_font_size, true);
    ctx.draw_text_centered(title, Rect{(kWidth - w) / 2, 0, w, 36});
    ctx.draw_line(0, 36, kWidth, 36, widgets::colors().border_subtle);
    close_button_.paint(ctx);
    ctx.fill_rect(Rect{200, 36, 1, 420}, widgets::colors().border);
    list_.paint(ctx);
    detail_.paint(ctx);
    widgets::finish_paint(*this);
}

EventResult ServerManager::on_key_down(const quarn::ui::KeyEvent& e) {
    if (const auto field = detail_.sync_focus_from_widgets()) detail_.input(*field).on_key_down(e);
    invalidate();
    return EventResult::Consume;
}

EventResult ServerManager::on_mouse_down(const MouseEvent& e) {
    for (quarn::ui::UIComponent* c : children()) {
        if (c->hit_test(e.x, e.y) && c->enabled() && c->on_mouse_down(e) == EventResult::Consume)
            return EventResult::Consume;
    }
    return EventResult::Bubble;
}

EventResult ServerManager::on_mouse_up(const MouseEvent& e) {
    for (quarn::ui::UIComponent* c : children()) {
        if (c->hit_test(e.x, e.y) && c->enabled()) c->on_mouse_up(e);
    }
    if (close_button_.take_action()) {
        hide();
        return EventResult::Consume;
    }
    const ListAction list_action = std::exchange(*list_action_, ListAction{});
    bool changed = false;
    switch (list_action.kind) {
        case ListAction::Kind::None:
            break;
        case ListAction::Kind::Add:
            *view_ = DetailView::add();
            break;
        case ListAction::Kind::Select:
            if (list_action.index < servers_->size()) *view_ = DetailView::edit(list_action.index);
            break;
        case ListAction::Kind::Delete:
            changed = delete_server(*servers_, *view_, list_action.index);
            break;
    }
    if (changed) notify_servers_change();
    if (list_action.kind != ListAction::Kind::None) sync_children();
    switch (std::exchange(*detail_action_, DetailAction::None)) {
        case DetailAction::None:
            break;
        case DetailAction::Save:
            // An entry without an address could never connect: the form stays open with its error.
            if (detail_.refuse_blank_address()) break;
            save_detail(*servers_, *view_, detail_.values());
            detail_.hide_inputs();
            sync_children();
            notify_servers_change();
            break;
        case DetailAction::Cancel:
            *view_ = DetailView::empty();
            detail_.hide_inputs();
            sync_children();
            break;
        case DetailAction::OpenSettings:
            hide();
            if (on_open_settings) on_open_settings();
            return EventResult::Consume;
    }
    invalidate();
    return EventResult::Consume;
}

void ServerManager::reorder(std::size_t from, std::size_t to) {
    if (!reorder_servers(*servers_, *view_, from, to)) return;
    sync_children();
    notify_servers_change();
    invalidate();
}

void post_changes_to_model(ServerManager& manager, quarn::ui::Sender<app_state::AppMessage> sender) {
    using app_state::AppMessage;
    using app_state::UiMessage;
    manager.on_servers_change = [sender](std::vector<ManagedServer> servers) {
        (void)sender.send(AppMessage{AppMessage::Ui{
            UiMessage{app_state::ui_message::ReplaceServers{managed_servers_to_config(servers)}}}});
    };
    manager.on_open_settings = [sender] {
        (void)sender.send(AppMessage{AppMessage::Ui{UiMessage{app_state::ui_message::OpenServerSettings{}}}});
    };
}

}  // namespace quarn::app::ui::server_manager

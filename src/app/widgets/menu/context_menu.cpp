/*
 * Shows a menu in a popup, opens submenus as the pointer moves over rows and carries a click back
 * to the root menu. Root and submenus share the panel code; a panel owns its popup and its open
 * child, so closing runs down the chain and hides the deepest popup first. Pointer positions
 * become rows through the painter's row list, and choosing an item hides the root before the
 * choice is reported. A thread-local pointer names the menu that a press outside may close; a root
 * sets it at the end of show and withdraws it in hide and in its destructor.
 */
#include "app/widgets/menu/context_menu.hpp"

#include <stdexcept>

#include "app/widgets/menu/menu_painter.hpp"
#include "app/widgets/paint_util.hpp"
#include "ui/draw_context.hpp"

namespace quarn::app::widgets {

namespace {
thread_local DismissibleMenu* g_active_menu = nullptr;
}

DismissibleMenu* active_menu() {
    return g_active_menu;
}

void dismiss_active_menu(std::int32_t x, std::int32_t y) {
    if (g_active_menu != nullptr) g_active_menu->hide_if_outside(x, y);
}

// Ends in hide rather than dismiss, so this path does not call on_dismiss_ itself.
void force_hide_active_menu() {
    if (g_active_menu != nullptr) g_active_menu->force_hide();
}

// ---- Shared panel ----------------------------------------------------------------------------------

MenuPanel::MenuPanel(std::vector<MenuEntry> entries) : entries_(std::move(entries)) {}

MenuPanel::~MenuPanel() {
    // The popup (and its root) is a member and goes first: leave its child list now.
    popup_.root().state().remove_child_ptr(this);
}

void MenuPanel::ensure_popup(bool) {
    popup_.ensure_window(&ThemeColors::bg_elevated);
    // Later shows reuse the popup, so the child registration and the handler are set up once. A
    // submenu's handler also goes to the root, which closes the whole chain.
    if (registered_) return;
    registered_ = true;
    popup_.root().register_child(this);
    popup_.set_on_dismiss([this] { root_menu().dismiss(); });
}

void MenuPanel::compute_size() {
    auto ctx = ui::DrawContext::new_measuring();
    size_ = menu_painter::compute_menu_size(entries_, ctx);
}

void MenuPanel::close_child() {
    // A child still inside its popup_.show must survive a nested call, because its show writes
    // being_shown_ after that returns.
    if (!child_ || child_->being_shown()) return;
    child_->hide();
    child_.reset();
}

bool MenuPanel::contains_screen_point(std::int32_t x, std::int32_t y) const {
    if (popup_.is_open() && popup_.contains_screen_point(x, y)) return true;
    return child_ && child_->contains_screen_point(x, y);
}

ui::Size MenuPanel::measure(const ui::Constraints& constraints) {
    return constraints.clamp(size_.w, size_.h);
}

void MenuPanel::paint(ui::DrawContext& ctx) {
    menu_painter::paint_menu(ctx, entries_, size_.w, size_.h, hovered_,
                             [](const MenuItem& item) { return item.submenu.has_value(); });
    finish_paint(*this);
}

bool MenuPanel::hit_test(std::int32_t x, std::int32_t y) const {
    return frame().contains(x, y) && popup_.is_open();
}

ui::EventResult MenuPanel::on_mouse_move(const ui::MouseEvent& e) {
    const auto rows = menu_painter::compute_item_rects(entries_, size_.w);
    const std::int32_t row = menu_painter::item_row_at(rows, e.x - frame().x, e.y - frame().y);
    // Work happens only when the row changes, so moving within a parent row does not rebuild its
    // submenu. A separator, a disabled row or empty space gives -1, which closes an open child.
    if (row != hovered_) {
        hovered_ = row;
        const MenuItem* item =
            row >= 0 ? &*entries_[rows[static_cast<std::size_t>(row)].entry].item : nullptr;
        if (item != nullptr && item->submenu) {
            close_child();
            const auto owner = owning_window();
            if (!owner) {
                throw std::logic_error(dynamic_cast<ContextMenu*>(this)
                                           ? "ContextMenu parent window not set"
                                           : "SubmenuPopup parent window not set");
            }
            const auto [px, py] = popup_.window_pos();
            // The child gets its own copy of the entries, independent of this panel's list.
            child_ = std::make_unique<SubmenuPopup>(*item->submenu, root_menu());
            // Places the child at this menu's right edge, level with the row: with the popup at
            // (100, 200), a width of 170 and two items above the row, that is (270, 256).
            child_->show(*owner, px + size_.w, py + rows[static_cast<std::size_t>(row)].rect.y);
        } else {
            close_child();
        }
        invalidate();
    }
    set_pointer_shape(row >= 0 ? CursorKind::Hand : CursorKind::Arrow);
    return ui::EventResult::Consume;
}

void MenuPanel::on_mouse_leave() {
    // An open child is left alone here, so the pointer can cross from the parent row into the
    // submenu.
    if (hovered_ == -1) return;
    hovered_ = -1;
    set_pointer_shape(CursorKind::Arrow);
    invalidate();
}

ui::EventResult MenuPanel::on_mouse_down(const ui::MouseEvent& e) {
    if (e.button == ui::MouseButton::left()) state().pressed = true;
    return ui::EventResult::Consume;
}

ui::EventResult MenuPanel::on_mouse_up(const ui::MouseEvent& e) {
    // A release with no left press on this panel before it is consumed without choosing anything.
    if (!state().pressed) return ui::EventResult::Consume;
    state().pressed = false;
    on_mouse_click(e);  // may destroy this submenu (its root hides): nothing is touched after it
    return ui::EventResult::Consume;
}

void MenuPanel::on_mouse_click(const ui::MouseEvent& e) {
    ContextMenu& root = root_menu();
    const auto rows = menu_painter::compute_item_rects(entries_, size_.w);
    const std::int32_t row = menu_painter::item_row_at(rows, e.x - frame().x, e.y - frame().y);
    if (row < 0) {
        root.dismiss();
        return;
    }
    // Copied because root.hide() destroys an open submenu together with its entries; when this
    // panel is that submenu, a reference would dangle in select. The root reference is fetched
    // earlier for the same reason.
    const MenuItem item = *entries_[rows[static_cast<std::size_t>(row)].entry].item;
    // An item with both a submenu and an action does run the action on a click.
    if (item.submenu && !item.action) return;  // the submenu opens on hover
    // Hiding comes first, so the action or callback runs with the menu closed and may show a menu
    // again without this hide undoing it.
    root.hide();
    root.select(item);
}

// ---- Root menu -------------------------------------------------------------------------------------

ContextMenu::ContextMenu() : MenuPanel({}) {}

ContextMenu::~ContextMenu() {
    // Withdraws the pointer only if it is this menu's; another menu shown since then stays active.
    if (g_active_menu == this) g_active_menu = nullptr;
}

void ContextMenu::clear_items() {
    entries_.clear();
}

void ContextMenu::add_item(MenuItem item) {
    entries_.emplace_back(std::move(item));
}

void ContextMenu::add_separator() {
    entries_.push_back(MenuEntry::separator());
}

void ContextMenu::show(ui::WindowId window, std::int32_t x, std::int32_t y) {
    if (entries_.empty()) return;
    ensure_popup(true);
    hovered_ = -1;
    close_child();
    // The size must be known before the frame, the root's layout and the popup, which all use it.
    compute_size();
    set_frame(ui::Rect{0, 0, size_.w, size_.h});
    popup_.root().arrange(ui::Rect{0, 0, size_.w, size_.h});
    owner_ = window;
    popup_.show(window, x, y, static_cast<std::uint32_t>(size_.w), static_cast<std::uint32_t>(size_.h));
    g_active_menu = this;
}

void ContextMenu::hide() {
    close_child();
    hovered_ = -1;
    popup_.hide();
    if (g_active_menu == this) g_active_menu = nullptr;
}

void ContextMenu::dismiss() {
    hide();
    if (on_dismiss_) {
        // Copied so that the callback may replace on_dismiss_ or destroy the menu while it runs.
        auto cb = on_dismiss_;
        cb();
    }
}

void ContextMenu::hide_if_outside(std::int32_t x, std::int32_t y) {
    if (popup_.is_open() && !contains_screen_point(x, y)) dismiss();
}

void ContextMenu::select(const MenuItem& item) {
    // An action pointer that holds an empty function counts as no action and falls through to the
    // selection callback.
    if (item.action && *item.action) {
        // The extra shared_ptr keeps the function alive even if the action clears the menu's
        // items.
        auto action = item.action;
        (*action)();
    } else if (on_select_) {
        auto cb = on_select_;
        cb(item.id);
    }
}

// ---- Submenus --------------------------------------------------------------------------------------

SubmenuPopup::SubmenuPopup(std::vector<MenuEntry> entries, ContextMenu& root)
    : MenuPanel(std::move(entries)), root_(&root) {}

void SubmenuPopup::show(ui::WindowId window, std::int32_t screen_x, std::int32_t screen_y) {
    ensure_popup(true);
    hovered_ = -1;
    close_child();
    compute_size();
    set_frame(ui::Rect{0, 0, size_.w, size_.h});
    popup_.root().arrange(ui::Rect{0, 0, size_.w, size_.h});
    auto owner = ui::platform::Window::by_id(window);
    if (!owner) throw std::logic_error("submenu parent window not found");
    // popup_.show takes client coordinates of the owner window, while the parent row's position
    // was worked out on the screen.
    const auto [cx, cy] = owner->screen_to_client(screen_x, screen_y);
    being_shown_ = true;
    popup_.show(window, cx, cy, static_cast<std::uint32_t>(size_.w), static_cast<std::uint32_t>(size_.h));
    being_shown_ = false;
}

void SubmenuPopup::hide() {
    close_child();
    hovered_ = -1;
    popup_.hide();
}

}  // namespace quarn::app::widgets

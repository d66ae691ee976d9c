#pragma once
// The one menu widget of every right-click and drop-down menu: a list of entries shown in a popup at
// a point, nested submenus that open on hover, and the choice reported to the item's own action or
// to the menu's selection callback by the item's id. At most one menu per UI thread is "active";
// dismiss_active_menu closes it when the user presses elsewhere.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/widgets/menu/menu_item.hpp"
#include "app/widgets/popup/popup.hpp"
#include "app/widgets/theme/style.hpp"
#include "ui/uicomponent.hpp"

namespace quarn::app::widgets {

// What the dismissal routine needs of the active menu.
class DismissibleMenu {
public:
    virtual ~DismissibleMenu() = default;
    virtual bool contains_screen_point(std::int32_t x, std::int32_t y) const = 0;
    virtual void hide_if_outside(std::int32_t x, std::int32_t y) = 0;
    virtual void force_hide() = 0;
};

class ContextMenu;
class SubmenuPopup;

// What a menu and its submenus share: the entries, their popup, hover and the open child.
class MenuPanel : public ui::UIComponent {
public:
    MenuPanel(std::vector<MenuEntry> entries);
    ~MenuPanel() override;

    const std::vector<MenuEntry>& entries() const { return entries_; }
    std::int32_t hovered_row() const { return hovered_; }
    const SubmenuPopup* open_child() const { return child_.get(); }
    Popup& popup() { return popup_; }
    ui::Size size() const { return size_; }
    // Hides and drops the open submenu, unless it is being shown right now.
    void close_child();
    // The popup or, recursively, an open submenu holds the screen point.
    bool contains_screen_point(std::int32_t x, std::int32_t y) const;

    ui::Size measure(const ui::Constraints& constraints) override;
    void arrange(const ui::Rect& rect) override { set_frame(rect); }
    void paint(ui::DrawContext& ctx) override;
    bool hit_test(std::int32_t x, std::int32_t y) const override;
    ui::EventResult on_mouse_move(const ui::MouseEvent& e) override;
    ui::EventResult on_mouse_down(const ui::MouseEvent& e) override;
    ui::EventResult on_mouse_up(const ui::MouseEvent& e) override;
    void on_mouse_leave() override;
    void on_mouse_click(const ui::MouseEvent& e) override;

protected:
    virtual ContextMenu& root_menu() = 0;
    // The window the menu belongs to (set when the root menu is shown).
    virtual std::optional<ui::WindowId> owning_window() const = 0;
    void compute_size();
    void ensure_popup(bool register_self);

    std::vector<MenuEntry> entries_;
    Popup popup_;
    ui::Size size_;
    std::int32_t hovered_ = -1;
    std::unique_ptr<SubmenuPopup> child_;
    bool registered_ = false;
};

class ContextMenu : public MenuPanel, public DismissibleMenu {
public:
    explicit ContextMenu();
    ~ContextMenu() override;

    void clear_items();
    void add_item(MenuItem item);
    void add_separator();
    void set_selection_callback(std::function<void(const std::string& id)> cb) { on_select_ = std::move(cb); }
    void set_dismiss_callback(std::function<void()> cb) { on_dismiss_ = std::move(cb); }

    // Opens with the top-left corner at (x, y) of `window`'s client area; nothing without entries.
    void show(ui::WindowId window, std::int32_t x, std::int32_t y);
    void hide();
    // hide, then the dismissal callback.
    void dismiss();
    bool is_open() const { return popup_.is_open(); }
    std::optional<ui::WindowId> owner() const { return owner_; }

    bool contains_screen_point(std::int32_t x, std::int32_t y) const override {
        return MenuPanel::contains_screen_point(x, y);
    }
    void hide_if_outside(std::int32_t x, std::int32_t y) override;
    void force_hide() override { hide(); }

    // Runs the chosen item: its action, else the selection callback with its id.
    void select(const MenuItem& item);

protected:
    ContextMenu& root_menu() override { return *this; }
    std::optional<ui::WindowId> owning_window() const override { return owner_; }

private:
    std::function<void(const std::string&)> on_select_;
    std::function<void()> on_dismiss_;
    std::optional<ui::WindowId> owner_;
};

class SubmenuPopup : public MenuPanel {
public:
    SubmenuPopup(std::vector<MenuEntry> entries, ContextMenu& root);

    // Opens at a screen point beside its parent row.
    void show(ui::WindowId window, std::int32_t screen_x, std::int32_t screen_y);
    void hide();
    bool being_shown() const { return being_shown_; }

protected:
    ContextMenu& root_menu() override { return *root_; }
    std::optional<ui::WindowId> owning_window() const override { return root_->owner(); }

private:
    friend class MenuPanel;
    ContextMenu* root_;
    bool being_shown_ = false;
};

// The menu shown last on this thread, until it is hidden.
DismissibleMenu* active_menu();
// A press at a screen point: closes the active menu unless the point is inside it or its submenus.
void dismiss_active_menu(std::int32_t x, std::int32_t y);
void force_hide_active_menu();

}  // namespace quarn::app::widgets

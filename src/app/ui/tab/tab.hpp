#pragma once
// One entry of the tab strip: title, activity dot, server badge with its platform, a close button
// under the pointer; clicks become requests to the model (select, close, rename, duplicate, move).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/ui/framework.hpp"
#include "app/widgets/menu/menu_item.hpp"
#include "core/records/session.hpp"

namespace quarn::app::widgets {
class ConfirmDialog;
class InputDialog;
class ContextMenu;
}  // namespace quarn::app::widgets

namespace quarn::app::ui::tab {

using widgets::TabStatus;

// What the strip shows of one tab, in display order.
struct TabItem {
    std::optional<core::SessionId> id;  // none: a placeholder
    std::string title;
    TabStatus status = TabStatus::Idle;
    std::optional<Color> badge;  // the tab's server colour
    std::optional<core::SessionTerminalOs> platform;
    bool operator==(const TabItem&) const = default;
};

// How a tab shows its confirmations, input dialogs and menus. The default opens the widget kit's
// dialogs and menu over the window; tests install their own.
class TabPresenter {
public:
    virtual ~TabPresenter() = default;
    struct Confirm {
        std::string title, message, confirm, cancel;
    };
    virtual void confirm(class Tab& tab, Confirm c, std::function<void()> on_confirm) = 0;
    virtual void input(Tab& tab, std::string title, std::string initial,
                       std::function<void(const std::string&)> on_confirm) = 0;
    virtual void menu(Tab& tab, std::vector<widgets::MenuEntry> entries, std::int32_t x, std::int32_t y,
                      std::function<void(const std::string&)> on_select) = 0;
};
// Null restores the default.
void set_tab_presenter_for_testing(TabPresenter* presenter);

// Width of a tab: 50, or 67 with a badge and a platform, plus 7 per title byte, within 100-200.
std::int32_t tab_width(std::string_view title, bool badge_and_platform);

class Tab : public UIComponent {
public:
    Tab(WindowId window, const TabItem& item);
    ~Tab() override;

    const std::optional<core::SessionId>& id() const { return id_; }
    const std::string& title() const { return title_; }
    TabStatus status() const { return status_; }
    bool active() const { return active_; }
    bool close_hovered() const { return close_hovered_; }
    float busy_phase() const { return busy_phase_; }
    const std::optional<Color>& badge() const { return badge_; }
    const std::optional<core::SessionTerminalOs>& platform() const { return platform_; }
    bool is_busy() const { return status_ == TabStatus::Busy; }

    // Each setter invalidates when the value changes.
    void set_title(std::string title);
    void set_status(TabStatus status);
    void set_active(bool active);
    void set_badge(std::optional<Color> badge, std::optional<core::SessionTerminalOs> platform);
    void set_busy_phase(float phase);
    void set_close_hovered(bool hovered) { close_hovered_ = hovered; }

    Color bg_color(bool hovered) const;
    bool hit_close(std::int32_t x, std::int32_t y) const;
    void show_rename_dialog();
    // What a context-menu entry does, by its id.
    void run_menu_action(const std::string& id);

    Size measure(const Constraints& c) override;
    void arrange(const Rect& rect) override { set_frame(rect); }
    void paint(DrawContext& ctx) override;
    void on_mouse_enter() override;
    void on_mouse_leave() override;
    EventResult on_mouse_move(const MouseEvent& e) override;
    EventResult on_mouse_up(const MouseEvent& e) override;

    // Used by the default presenter.
    widgets::ConfirmDialog& confirm_dialog();
    widgets::InputDialog& input_dialog();
    widgets::ContextMenu& context_menu();
    WindowId window() const { return window_; }

private:
    void show_context_menu(std::int32_t x, std::int32_t y);
    void ask_close();
    void select();
    void ask_new_group();

    WindowId window_;
    std::string title_;
    TabStatus status_ = TabStatus::Idle;
    bool active_ = false;
    bool close_hovered_ = false;
    std::optional<Color> badge_;
    std::optional<core::SessionTerminalOs> platform_;
    std::optional<core::SessionId> id_;
    float busy_phase_ = 0.0f;
    std::unique_ptr<widgets::InputDialog> input_dialog_;
    std::unique_ptr<widgets::ConfirmDialog> confirm_dialog_;
    std::unique_ptr<widgets::ContextMenu> context_menu_;
};

}  // namespace quarn::app::ui::tab

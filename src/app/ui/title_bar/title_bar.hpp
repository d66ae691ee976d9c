#pragma once
// The window's own title bar, left to right: the server button, the group selector, the tab strip,
// the tab launcher, the right menu (sidebar toggle, bell, chat toggle) and the window's caption
// buttons. It rebuilds the tabs and groups from the model on the tab-strip events and takes a
// dropped folder as a request for a new terminal there.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/ui/notification/bell_button.hpp"
#include "app/ui/tab/tab_strip.hpp"
#include "app/widgets/icon_button.hpp"
#include "ui/platform/window.hpp"

namespace quarn::app::widgets {
class ContextMenu;
}

namespace quarn::app::ui::title_bar {

using CaptionButtonAction = ::quarn::ui::platform::CaptionButtonAction;

// The pseudo group of all tabs.
inline constexpr std::uint32_t kAllTabsGroup = 4294967295u;

class ServerButton : public UIComponent {
public:
    explicit ServerButton() {}
    void set_name(std::string name);
    const std::string& name() const { return name_; }
    void set_click_callback(std::function<void()> cb) { on_click_ = std::move(cb); }

    Size measure(const Constraints& c) override;
    void arrange(const Rect& rect) override { set_frame(rect); }
    void paint(DrawContext& ctx) override;
    EventResult on_mouse_down(const MouseEvent& e) override;
    EventResult on_mouse_up(const MouseEvent& e) override;
    void on_mouse_enter() override { set_hovered(true); }
    void on_mouse_leave() override;

private:
    std::string name_;
    bool pressed_ = false;
    std::function<void()> on_click_;
};

class LeftMenu : public UIComponent {
public:
    explicit LeftMenu() : server_button_() {}
    ServerButton& server_button() { return server_button_; }
    void set_server_name(std::string name);

    Size measure(const Constraints& c) override;
    void arrange(const Rect& rect) override;
    void paint(DrawContext& ctx) override { server_button_.paint(ctx); }
    void register_children() override;

private:
    ServerButton server_button_;
};

struct GroupTab {
    std::string title;
    std::optional<core::SessionId> id;
    bool operator==(const GroupTab&) const = default;
};

struct GroupInfo {
    std::string name;  // empty: the ungrouped pseudo group
    std::optional<std::string> server;
    std::uint32_t number = 0;
    std::vector<GroupTab> tabs;
    bool operator==(const GroupInfo&) const = default;
};

class GroupSelector : public UIComponent {
public:
    GroupSelector(WindowId window);
    ~GroupSelector() override;

    void set_groups(std::vector<GroupInfo> groups, std::uint32_t active,
                    std::optional<std::string> active_server);
    const std::vector<GroupInfo>& groups() const { return groups_; }
    widgets::ContextMenu& menu() { return *menu_; }
    // The menu's entries for the current groups.
    std::vector<widgets::MenuEntry> menu_entries() const;
    // What a chosen menu id does.
    void select(const std::string& id);

    std::function<void(std::optional<std::string>, std::uint32_t)> on_select_group;
    std::function<void(std::optional<std::string>, std::uint32_t)> on_move_group_to_new_window;
    std::function<void(std::optional<std::string>, std::uint32_t, core::SessionId)> on_select_tab;

    Size measure(const Constraints& c) override { return c.clamp(35, 28); }
    void arrange(const Rect& rect) override { set_frame(rect); }
    void paint(DrawContext& ctx) override;
    void on_mouse_enter() override { set_hovered(true); }
    void on_mouse_leave() override { set_hovered(false); }
    EventResult on_mouse_up(const MouseEvent& e) override;

private:
    WindowId window_;
    std::vector<GroupInfo> groups_;
    std::uint32_t active_ = kAllTabsGroup;
    std::optional<std::string> active_server_;
    std::unique_ptr<widgets::ContextMenu> menu_;
};

class RightMenu : public UIComponent {
public:
    explicit RightMenu();
    widgets::IconButton& left_panel_button() { return left_panel_; }
    notification::BellButton& bell() { return bell_; }
    widgets::IconButton& chat_button() { return chat_; }
    bool left_panel_active() const { return left_panel_active_; }
    bool chat_active() const { return chat_active_; }
    void set_left_panel_active(bool active);
    void set_copilot_active(bool active);

    Size measure(const Constraints& c) override { return c.clamp(98, 30); }
    void arrange(const Rect& rect) override;
    void paint(DrawContext& ctx) override;
    void register_children() override;
    void handle_event(UIEvent& event) override;

private:
    widgets::IconButton left_panel_;
    notification::BellButton bell_;
    widgets::IconButton chat_;
    bool left_panel_active_ = true;
    bool chat_active_ = false;
};

class CaptionButton : public UIComponent {
public:
    enum class Kind : std::uint8_t { Minimize, Maximize, Restore, Close };
    CaptionButton(Kind kind) : kind_(kind) {}
    Kind kind() const { return kind_; }

    Size measure(const Constraints& c) override { return c.clamp(36, 40); }
    void arrange(const Rect& rect) override { set_frame(rect); }
    void paint(DrawContext& ctx) override;
    void on_mouse_enter() override { set_hovered(true); }
    void on_mouse_leave() override { set_hovered(false); }

private:
    Kind kind_;
};

// Minimise, maximise or restore, close: 36 points each at the bar's right end.
class CaptionButtons : public UIComponent {
public:
    static constexpr std::int32_t kWidth = 108;
    explicit CaptionButtons();

    std::optional<CaptionButtonAction> hit_action(std::int32_t x, std::int32_t y) const;
    void set_maximized(bool maximized);
    bool maximized() const { return maximized_; }
    void set_action_callback(std::function<void(CaptionButtonAction)> cb) { on_action_ = std::move(cb); }
    // The three buttons shown, left to right.
    std::vector<const CaptionButton*> shown() const;

    Size measure(const Constraints& c) override { return c.clamp(kWidth, 40); }
    void arrange(const Rect& rect) override;
    void paint(DrawContext& ctx) override;
    void register_children() override;
    EventResult on_mouse_down(const MouseEvent& e) override;
    EventResult on_mouse_up(const MouseEvent& e) override;
    void on_mouse_leave() override;

private:
    CaptionButton minimize_, maximize_, restore_, close_;
    bool maximized_ = false;
    std::optional<CaptionButtonAction> pressed_;
    std::function<void(CaptionButtonAction)> on_action_;
};

class TitleBar : public UIComponent, public Ticking {
public:
    static constexpr std::int32_t kHeight = 40;
    explicit TitleBar(WindowId window, Clock clock = default_clock());
    ~TitleBar() override;

    // The busy tabs' pulse.
    std::optional<TimePoint> tick(TimePoint now) override { return tab_strip_.tick(now); }

    LeftMenu& left_menu() { return left_menu_; }
    GroupSelector& group_selector() { return group_selector_; }
    tab::TabStrip& tab_strip() { return tab_strip_; }
    tab::TabLauncher& launcher() { return launcher_; }
    RightMenu& right_menu() { return right_menu_; }
    CaptionButtons& caption_buttons() { return caption_buttons_; }

    bool left_part_shown() const { return left_part_shown_; }
    bool tabs_shown() const { return tabs_shown_; }
    bool tabs_empty() const { return tabs_empty_; }
    bool no_native_button_gap() const { return no_gap_; }
    // Each invalidates when the value changes.
    void set_left_part_shown(bool shown);
    void set_tabs_shown(bool shown);
    void set_tabs_empty(bool empty);
    void set_no_native_button_gap(bool no_gap);

    // Reads the window's tabs and groups from the model into the strip and the group selector.
    void refresh_tabs();

    // The rectangles of the bar that take presses (buttons, the group selector when shown, the
    // strip's scroll buttons and visible tabs), in registration order; the rest moves the window.
    std::vector<Rect> interactive_regions();
    // True on an interactive rectangle, or on the server button or group selector while hidden.
    bool on_interactive_part(std::int32_t x, std::int32_t y);

    Size measure(const Constraints& c) override { return c.clamp(c.max_w, kHeight); }
    void arrange(const Rect& rect) override;
    void paint(DrawContext& ctx) override;
    void register_children() override;
    void handle_event(UIEvent& event) override;
    EventResult on_dnd_enter(const fw::DndInfo& info) override;
    EventResult on_dnd_move(const fw::DndInfo& info) override;
    EventResult on_dnd_drop(const fw::DndInfo& info) override;

private:
    std::optional<std::string> dropped_local_directory(const fw::DndInfo& info) const;

    WindowId window_;
    LeftMenu left_menu_;
    GroupSelector group_selector_;
    tab::TabStrip tab_strip_;
    tab::TabLauncher launcher_;
    RightMenu right_menu_;
    CaptionButtons caption_buttons_;
    bool left_part_shown_ = true;
    bool tabs_shown_ = true;
    bool tabs_empty_ = false;
    bool no_gap_ = true;  // the platform's windows are undecorated: no native buttons to leave room for
};

// The strip's items and the selector's groups for a window, as the model has them.
struct WindowTabs {
    std::vector<tab::TabItem> items;
    std::optional<core::SessionId> active;
    std::vector<GroupInfo> groups;
    std::uint32_t active_group = kAllTabsGroup;
    std::optional<std::string> active_group_server;
};
WindowTabs window_tabs(const app_state::AppState& state, WindowId window);

}  // namespace quarn::app::ui::title_bar

#pragma once
// The server manager dialog: the list of servers on the left (add, select, delete, reorder by drag)
// and the detail form of the selected entry on the right. Rows and buttons only record what was
// clicked; the manager acts on it on mouse-up and hands every change of the list to its owner.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Widget headers first: inside quarn::app they say `ui::` for the framework, which the namespace
// quarn::app::ui hides once declared (so the include sorter must leave them here).
// clang-format off
#include "app/widgets/dialogs/close_button.hpp"
#include "app/widgets/dialogs/dialog.hpp"
#include "app/widgets/theme/theme.hpp"
// clang-format on

#include "app/app_state/messages.hpp"
#include "app/ui/server_manager/detail_panel.hpp"
#include "app/ui/server_manager/server_list.hpp"
#include "ui/app.hpp"
#include "ui/uicomponent.hpp"

namespace quarn::app::ui::server_manager {

using quarn::ui::Rect;
using widgets::ThemeColors;

// What the list and its rows recorded for the manager.
struct ListAction {
    enum class Kind { None, Add, Select, Delete };
    Kind kind = Kind::None;
    std::size_t index = 0;
};

class AddButton : public quarn::ui::UIComponent {
public:
    explicit AddButton() {}

    std::function<void()> on_click;

    quarn::ui::Size measure(const quarn::ui::Constraints& c) override { return c.clamp(24, 24); }
    void arrange(const Rect& rect) override { set_frame(rect); }
    void paint(quarn::ui::DrawContext& ctx) override;
    quarn::ui::EventResult on_mouse_down(const quarn::ui::MouseEvent& e) override;
    quarn::ui::EventResult on_mouse_up(const quarn::ui::MouseEvent& e) override;
    void on_mouse_enter() override { set_hovered(true); }
    void on_mouse_leave() override { set_hovered(false); }

private:
};

// One row: the entry's name over its address, and a delete button while hovered.
class ServerItem : public quarn::ui::UIComponent {
public:
    explicit ServerItem() {}
    void set_dragging(bool dragging);
    void set_delete_hovered(bool hovered);
    bool delete_hovered() const { return delete_hovered_; }
    // The delete button's square in the row's frame.
    Rect delete_rect() const;

    std::string title;
    std::string subtitle;
    bool selected = false;
    std::function<void()> on_select;
    std::function<void()> on_delete;

    quarn::ui::Size measure(const quarn::ui::Constraints& c) override { return c.clamp(c.max_w, 40); }
    void arrange(const Rect& rect) override { set_frame(rect); }
    void paint(quarn::ui::DrawContext& ctx) override;
    quarn::ui::EventResult on_mouse_down(const quarn::ui::MouseEvent& e) override;
    quarn::ui::EventResult on_mouse_up(const quarn::ui::MouseEvent& e) override;
    quarn::ui::EventResult on_mouse_move(const quarn::ui::MouseEvent& e) override;
    void on_mouse_enter() override { set_hovered(true); }
    void on_mouse_leave() override;

private:
    bool dragging_ = false;
    bool delete_hovered_ = false;
};

class ServerList : public quarn::ui::UIComponent {
public:
    static constexpr std::int32_t kHeader = 33;
    static constexpr std::int32_t kPitch = 42;
    static constexpr std::int32_t kRowHeight = 40;
    static constexpr std::int32_t kFirstRow = 37;

    struct Drag {
        enum class Phase { Idle, Pending, Dragging };
        std::size_t from = 0;
        std::size_t to = 0;
        std::int32_t start_y = 0;
        std::int32_t grab_offset = 0;
        std::int32_t cursor_y = 0;
        Phase phase = Phase::Idle;
    };

    explicit ServerList();

    // Rows for `servers`, each writing Select or Delete of its index into `action`.
    void sync_items(const std::vector<ManagedServer>& servers, const std::shared_ptr<ListAction>& action);
    void sync_layout();
    void clear_hover();
    // Ends a drag without reordering.
    void cancel_drag();
    // The slot between rows nearest to `y`, 0..count.
    std::size_t insertion_slot(std::int32_t y) const;
    bool is_scrollbar_visible() const { return content_height() > visible_height(); }
    Rect scrollbar_thumb_frame() const;
    void set_scroll_offset_from_y(std::int32_t y);
    void set_scroll_offset(std::int32_t offset);
    std::int32_t scroll_offset() const { return scroll_offset_; }
    std::int32_t content_height() const;
    std::int32_t visible_height() const { return std::max(frame().h - kHeader, 0); }
    std::int32_t max_offset() const { return std::max(content_height() - visible_height(), 0); }
    const Drag& drag() const { return drag_; }
    bool scrollbar_dragging() const { return scrollbar_dragging_; }
    std::vector<std::unique_ptr<ServerItem>>& items() { return items_; }
    AddButton& add_button() { return add_button_; }

    bool has_selection = false;
    std::size_t selected_index = 0;
    std::function<void(std::size_t from, std::size_t to)> on_reorder;

    void register_children() override;
    quarn::ui::Size measure(const quarn::ui::Constraints& c) override { return c.clamp(200, 420); }
    void arrange(const Rect& rect) override;
    void paint(quarn::ui::DrawContext& ctx) override;
    quarn::ui::EventResult on_mouse_down(const quarn::ui::MouseEvent& e) override;
    quarn::ui::EventResult on_mouse_up(const quarn::ui::MouseEvent& e) override;
    quarn::ui::EventResult on_mouse_move(const quarn::ui::MouseEvent& e) override;
    quarn::ui::EventResult on_mouse_wheel(const quarn::ui::WheelEvent& e) override;

private:
    std::int32_t thumb_height() const;
    std::int32_t track_height() const { return std::max(visible_height(), 9) - 8; }
    void update_target(std::int32_t y);

    AddButton add_button_;
    std::vector<std::unique_ptr<ServerItem>> items_;
    std::int32_t scroll_offset_ = 0;
    bool scrollbar_dragging_ = false;
    Drag drag_;
};

class ServerManager : public quarn::ui::UIComponent {
public:
    static constexpr std::int32_t kWidth = 560;
    static constexpr std::int32_t kHeight = 456;
    static constexpr std::int32_t kHeaderHeight = 36;

    explicit ServerManager();
    ~ServerManager() override;

    // Replaces the list (the owner does so before opening).
    void set_servers(std::vector<ManagedServer> servers);
    const std::vector<ManagedServer>& servers() const { return *servers_; }
    // The id of the server the application is connected to (live, not connecting), which the form
    // offers the web settings for; none while there is no such connection.
    void set_connected_server(std::optional<std::string> id);
    DetailView view() const { return *view_; }

    void set_open(bool open);
    bool is_open() const { return open_; }
    // Opens the dialog over the owner window (its rectangle in screen points).
    void show(quarn::ui::WindowId owner, std::int32_t owner_x, std::int32_t owner_y, std::int32_t owner_w,
              std::int32_t owner_h);
    void hide();
    void notify_servers_change();
    widgets::Dialog& dialog() { return dialog_; }
    ServerList& list() { return list_; }
    DetailPanel& detail() { return detail_; }
    widgets::CloseButton& close_button() { return close_button_; }

    // Every accepted change of the list, whole.
    std::function<void(std::vector<ManagedServer>)> on_servers_change;
    // The connected server's web settings were asked for (the manager has hidden itself).
    std::function<void()> on_open_settings;

    void register_children() override;
    bool hit_test(std::int32_t x, std::int32_t y) const override;
    quarn::ui::Size measure(const quarn::ui::Constraints& c) override { return c.clamp(kWidth, kHeight); }
    void arrange(const Rect& rect) override;
    void paint(quarn::ui::DrawContext& ctx) override;
    void request_redraw() override { dialog_.request_repaint(); }
    quarn::ui::EventResult on_key_down(const quarn::ui::KeyEvent& e) override;
    quarn::ui::EventResult on_mouse_down(const quarn::ui::MouseEvent& e) override;
    quarn::ui::EventResult on_mouse_up(const quarn::ui::MouseEvent& e) override;

private:
    void sync_children();
    void reorder(std::size_t from, std::size_t to);

    std::shared_ptr<std::vector<ManagedServer>> servers_;
    std::shared_ptr<DetailView> view_;
    std::shared_ptr<ListAction> list_action_;
    std::shared_ptr<DetailAction> detail_action_;
    widgets::Dialog dialog_;
    widgets::CloseButton close_button_;
    ServerList list_;
    DetailPanel detail_;
    bool open_ = false;
    bool children_registered_ = false;
};

// Wires the manager to the model: every edit of the list posts ReplaceServers (client.json is written
// on the model's next turn), the settings button OpenServerSettings.
void post_changes_to_model(ServerManager& manager, quarn::ui::Sender<app_state::AppMessage> sender);

}  // namespace quarn::app::ui::server_manager

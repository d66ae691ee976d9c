#pragma once
// The two hand-drawn drop-downs of a main window: the profile menu (terminal profiles in collapsible
// groups, one per server) and the server menu (the configured servers, a servers header and a
// settings row). Both live in a popup; the window fills, shows and wires them.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/ui/framework.hpp"
#include "app/widgets/popup/popup.hpp"

namespace quarn::app::ui::menu {

struct ProfileEntry {
    std::string id;
    std::string name;
    bool operator==(const ProfileEntry&) const = default;
};

struct ProfileGroup {
    std::string name;
    std::vector<ProfileEntry> entries;
    std::optional<std::string> server;  // none: the local server
    bool operator==(const ProfileGroup&) const = default;
};

// What both drop-downs share: the popup they live in, the hovered row and the clicks.
class PopupMenu : public UIComponent {
public:
    PopupMenu(WindowId window);

    virtual Size compute_menu_size() const = 0;
    // The menu's drawing, whether or not the popup is open.
    virtual void paint_content(DrawContext& ctx) = 0;
    // What a click at a point of the menu does.
    virtual void click_at(std::int32_t x, std::int32_t y) = 0;
    std::optional<std::size_t> hovered_row() const { return hovered_; }

    // Lays the rows out and opens the popup at (x, y) of the window.
    void show(std::int32_t x, std::int32_t y);
    void hide();
    bool is_open() const { return popup_.is_open(); }
    widgets::Popup& popup() { return popup_; }
    // Lays out the rows without a popup (what show does before opening it).
    void layout();

    Size measure(const Constraints& c) override;
    void paint(DrawContext& ctx) override;
    bool hit_test(std::int32_t x, std::int32_t y) const override;
    EventResult on_mouse_move(const MouseEvent& e) override;
    EventResult on_mouse_up(const MouseEvent& e) override;
    void on_mouse_leave() override;

protected:
    // The row a point lies on that reacts to the pointer.
    virtual std::optional<std::size_t> row_at(std::int32_t x, std::int32_t y) const = 0;

    WindowId window_;
    Size size_;
    std::optional<std::size_t> hovered_;
    widgets::Popup popup_;

private:
    bool registered_ = false;
};

class ProfileMenu : public PopupMenu {
public:
    struct Row {
        enum class Kind : std::uint8_t { Header, Entry, Separator } kind;
        std::size_t group = 0;
        std::size_t entry = 0;
        Rect rect;
    };

    ProfileMenu(WindowId window);

    void set_groups(std::vector<ProfileGroup> groups);
    const std::vector<ProfileGroup>& groups() const { return groups_; }
    bool is_expanded(std::size_t group) const { return expanded_ && *expanded_ == group; }
    const std::optional<std::string>& remembered_server() const { return *remembered_; }
    Size compute_menu_size() const override;
    std::vector<Row> compute_item_rects(std::int32_t width) const;
    const std::vector<Row>& rows() const { return rows_; }
    void paint_content(DrawContext& ctx) override;
    void click_at(std::int32_t x, std::int32_t y) override;
    void arrange(const Rect& rect) override;

private:
    std::optional<std::size_t> row_at(std::int32_t x, std::int32_t y) const override;
    void expand_for_remembered();
    void relayout_open();

    std::vector<ProfileGroup> groups_;
    std::optional<std::size_t> expanded_;
    std::shared_ptr<std::optional<std::string>> remembered_ = std::make_shared<std::optional<std::string>>();
    std::vector<Row> rows_;
};

struct ServerEntry {
    std::string name;
    std::optional<std::string> address;
    bool operator==(const ServerEntry&) const = default;
};

// The server menu's rows for the model: the local server first, then every configured server whose
// id is not "local", each with the index the model knows it by (-1 local); while a server is connected,
// a row for that server's settings page (the local server's too).
struct ServerMenuRows {
    std::vector<ServerEntry> entries;
    std::vector<std::int32_t> server_indices;
    std::size_t selected = 0;
    bool server_settings = false;
};
ServerMenuRows server_menu_rows(const app_state::AppState& state);

class ServerMenu : public PopupMenu {
public:
    struct Row {
        enum class Kind : std::uint8_t {
            Header = 0,
            Server = 1,
            Separator = 2,
            Settings = 3,
            ServerSettings = 4
        } kind;
        std::size_t entry = 0;
        Rect rect;
    };

    ServerMenu(WindowId window);

    void set_rows(ServerMenuRows rows);
    const std::vector<ServerEntry>& entries() const { return rows_data_.entries; }
    std::size_t selected() const { return rows_data_.selected; }
    Size compute_menu_size() const override;
    std::vector<Row> compute_item_rects(std::int32_t width) const;

    std::function<void()> on_header;
    // The chosen server's index in the model (-1 local).
    std::function<void(std::int32_t)> on_server;
    std::function<void()> on_settings;
    std::function<void()> on_server_settings;

    void paint_content(DrawContext& ctx) override;
    void click_at(std::int32_t x, std::int32_t y) override;
    void arrange(const Rect& rect) override;

private:
    std::optional<std::size_t> row_at(std::int32_t x, std::int32_t y) const override;

    ServerMenuRows rows_data_;
    std::vector<Row> rows_;
};

// `text` shortened from the front to "…" and its longest tail that fits `width` at the context's
// font; whole when it fits, empty when not even "…" does.
std::string shorten_from_front(const DrawContext& ctx, std::string_view text, std::int32_t width);

}  // namespace quarn::app::ui::menu

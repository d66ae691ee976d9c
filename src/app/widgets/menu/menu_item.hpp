#pragma once
// Entries of context and drop-down menus.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quarn::app::widgets {

struct MenuEntry;

struct MenuItem {
    std::string id;     // reported on selection
    std::string label;  // already translated
    std::optional<std::vector<MenuEntry>> submenu;
    std::optional<std::string> icon;                // SVG source, tinted through "currentColor"
    std::shared_ptr<std::function<void()>> action;  // runs instead of the menu's selection callback
    bool enabled = true;

    // Defined below, where MenuEntry is complete (the submenu's member needs it).
    MenuItem(std::string item_id, std::string item_label);
    static MenuItem with_submenu(std::string item_id, std::string item_label, std::vector<MenuEntry> entries);
};

// An item or a separator.
struct MenuEntry {
    std::optional<MenuItem> item;  // none: a separator

    MenuEntry(MenuItem i) : item(std::move(i)) {}  // NOLINT: entries are built from items freely
    static MenuEntry separator() { return MenuEntry(); }
    bool is_separator() const { return !item.has_value(); }

private:
    MenuEntry() = default;
};

inline MenuItem::MenuItem(std::string item_id, std::string item_label)
    : id(std::move(item_id)), label(std::move(item_label)) {}

inline MenuItem MenuItem::with_submenu(std::string item_id, std::string item_label,
                                       std::vector<MenuEntry> entries) {
    MenuItem m(std::move(item_id), std::move(item_label));
    m.submenu = std::move(entries);
    return m;
}

}  // namespace quarn::app::widgets

/*
 * Turns the session record, the window's active tab and the clipboard flags into one list of
 * entries, shown in the order they are appended. A missing session record is allowed: the sections
 * that read it fall back to a default or drop out. Entries for apps, quick commands, encodings and
 * profiles carry their target after a colon in the id, as a list index or the target's own id, so
 * a choice can be traced back from the id alone. has_any_leaf decides whether the profile section
 * and each group in it appear, and build_env_menu then walks the same tree.
 */
#include "app/ui/terminal/terminal_context_menu.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>

#include "app/app_state/helpers.hpp"
#include "app/i18n/i18n.hpp"
#include "app/platform/desktop.hpp"
#include "app/widgets/encoding/encoding.hpp"
#include "common/shell_quote.hpp"
#include "core/records/records.hpp"

namespace quarn::app::terminal {

using app_state::AppMessage;
using app_state::StatusLevel;
using app_state::UiMessage;
using i18n::t;
using widgets::MenuEntry;
using widgets::MenuItem;

namespace {

// Marks the serial line's current encoding.
constexpr std::string_view kCheckIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 14 14"><path d="M2.5 7.5l3 3 6-7" fill="none" )"
    R"(stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round"/></svg>)";

// Takes a translation key, not display text; entries named by data, such as apps and profiles,
// construct MenuItem directly so that their names skip the lookup.
MenuItem item(std::string id, std::string_view label_key) {
    return MenuItem(std::move(id), std::string(t(label_key)));
}

// Folds only A to Z, independent of the locale, so "Vim" equals "vim" while bytes outside ASCII
// must match exactly. Strings of different length are unequal.
bool ascii_iequal(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

}  // namespace

// Searches depth first and stops at the first leaf. An empty tree, or one of nothing but nested
// empty groups, gives false.
bool has_any_leaf(const std::vector<core::EnvironmentNodeInfo>& tree) {
    return std::ranges::any_of(tree, [](const core::EnvironmentNodeInfo& node) {
        if (std::holds_alternative<core::EnvironmentLeafNode>(node)) return true;
        return has_any_leaf(std::get<core::EnvironmentGroupNode>(node).children);
    });
}

// Keeps the tree's order and recurses once per group level. A leaf "x" yields the submenu "env:x"
// holding "env_apply:x" and "env_clear:x", so both actions carry the profile id themselves.
std::vector<MenuEntry> build_env_menu(const std::vector<core::EnvironmentNodeInfo>& tree) {
    std::vector<MenuEntry> entries;
    for (const auto& node : tree) {
        if (const auto* leaf = std::get_if<core::EnvironmentLeafNode>(&node)) {
            entries.emplace_back(
                MenuItem::with_submenu("env:" + leaf->id, leaf->name,
                                       {item("env_apply:" + leaf->id, "terminal_menu.apply"),
                                        item("env_clear:" + leaf->id, "terminal_menu.clear")}));
            continue;
        }
        const auto& group = std::get<core::EnvironmentGroupNode>(node);
        // Looks through the whole subtree, not just the direct children: a group holding only an
        // empty group would otherwise open onto nothing.
        if (!has_any_leaf(group.children)) continue;
        entries.emplace_back(
            MenuItem::with_submenu("env_group:" + group.id, group.name, build_env_menu(group.children)));
    }
    return entries;
}

std::vector<MenuEntry> build_terminal_menu(const AppState& state, WindowId window, const SessionId& id,
                                           const TerminalMenuInputs& inputs) {
    // May be null when the model has no record for the id; every later read of info has to allow
    // for that.
    const core::SessionInfo* info = state.session_info(id);
    const bool uart = info && info->is_uart;
    std::vector<MenuEntry> menu;

    if (inputs.clipboard_text) menu.emplace_back(item("paste", "terminal_menu.paste"));
    if (inputs.clipboard_image && !uart) menu.emplace_back(item("paste_image", "terminal_menu.paste_image"));
    // Added only after a paste entry, so the menu never opens with a separator.
    if (!menu.empty()) menu.push_back(MenuEntry::separator());

    if (uart) {
        menu.emplace_back(item("uart_clear", "terminal_menu.clear"));
        // An absent or empty encoding counts as utf8, so the check mark then goes to the entry
        // with that id.
        const std::string current = info->encoding && !info->encoding->empty() ? *info->encoding : "utf8";
        std::vector<MenuEntry> encodings;
        for (const auto& e : widgets::encodings()) {
            MenuItem entry("uart_encoding:" + std::string(e.id), std::string(e.label));
            if (e.id == current) entry.icon = std::string(kCheckIcon);
            encodings.emplace_back(std::move(entry));
        }
        menu.emplace_back(MenuItem::with_submenu("uart_encoding", std::string(t("terminal_menu.encoding")),
                                                 std::move(encodings)));
        menu.push_back(MenuEntry::separator());
    }

    // Null when there is no list for this session. The apps submenu is still added then, just
    // without entries; the MCP submenu below reads the same list.
    const auto* apps = app_state::known_apps_of(state, info);
    {
        std::vector<MenuEntry> entries;
        if (apps) {
            // The id holds the position in this list, so it names the right app only as long as
            // the list keeps its order.
            for (std::size_t i = 0; i < apps->size(); ++i)
                entries.emplace_back(MenuItem("known_app:" + std::to_string(i), (*apps)[i].display_name));
        }
        menu.emplace_back(
            MenuItem::with_submenu("apps", std::string(t("terminal_menu.apps")), std::move(entries)));
    }

    const std::optional<std::string> config_folder = info ? project_config_folder(*info) : std::nullopt;
    {
        std::vector<MenuEntry> entries;
        const auto commands = state.session_quick_commands(id);
        for (std::size_t i = 0; i < commands.size(); ++i)
            entries.emplace_back(MenuItem("quick_command:" + std::to_string(i), commands[i].name));
        // Comes after the saved commands and needs a project folder, so a session without a record
        // never offers it.
        if (config_folder) entries.emplace_back(item("generate_commands", "file_menu.generate_commands"));
        menu.emplace_back(MenuItem::with_submenu(
            "quick_commands", std::string(t("terminal_menu.quick_commands")), std::move(entries)));
    }

    // Profiles need a record with a known terminal_os and at least one leaf; otherwise the whole
    // submenu is left out instead of shown empty.
    if (info && info->terminal_os && has_any_leaf(info->environments_tree))
        menu.emplace_back(MenuItem::with_submenu("envs", std::string(t("terminal_menu.envs")),
                                                 build_env_menu(info->environments_tree)));

    menu.push_back(MenuEntry::separator());
    menu.emplace_back(item("copy_all_text", "terminal_menu.copy_all_text"));
    menu.emplace_back(item("copy_terminal_id", "terminal_menu.copy_terminal_id"));

    {
        std::vector<MenuEntry> entries;
        // Empty when no app is recorded as running, or when there is no record; the filter below
        // treats both cases alike.
        const std::string running = info ? info->app.name : std::string();
        if (apps) {
            for (std::size_t i = 0; i < apps->size(); ++i) {
                const auto& app = (*apps)[i];
                // With nothing running, the apps whose MCP command targets the terminal are
                // listed. With an app running, only in-app targets whose executable has its name
                // qualify: running "Foo" lists an in-app entry with executable "foo" and hides all
                // terminal targets.
                const bool listed = running.empty()
                                        ? app.mcp_command_target == core::McpCommandTarget::Terminal
                                        : app.mcp_command_target == core::McpCommandTarget::InApp &&
                                              ascii_iequal(app.executable, running);
                // Uses the index in the full list, not the position among the listed entries: if
                // only the third app passes the filter, its id is "mcp_app:2".
                if (listed) entries.emplace_back(MenuItem("mcp_app:" + std::to_string(i), app.display_name));
            }
        }
        menu.emplace_back(MenuItem::with_submenu("mcp", "MCP", std::move(entries)));
    }

    menu.emplace_back(MenuItem::with_submenu(
        "split", std::string(t("terminal_menu.split")),
        {item("split_left", "terminal_menu.split_left"), item("split_right", "terminal_menu.split_right"),
         item("split_top", "terminal_menu.split_top"), item("split_bottom", "terminal_menu.split_bottom")}));

    MenuItem reveal = item("open_in_file_explorer", "terminal_menu.open_in_file_explorer");
    // The entry stays in the menu but is greyed out when the window's active session does not
    // match the local server. The test goes by window, not by the id passed in.
    reveal.enabled = state.active_session_matches_local_server_for_window(window);
    menu.emplace_back(std::move(reveal));
    menu.push_back(MenuEntry::separator());

    if (inputs.mouse_reporting) {
        auto rt = state.session_runtimes.find(id);
        // A session without a runtime entry counts as having mouse input on, so the label offers
        // to disable it.
        const bool on = rt == state.session_runtimes.end() || rt->second.mouse_input_enabled;
        menu.emplace_back(
            item("toggle_mouse_input", on ? "terminal_menu.disable_mouse" : "terminal_menu.enable_mouse"));
    }
    // The defaults without a record differ: notifications count as on, auto confirm below as off.
    // Each label names the change a click makes, not the current state.
    const bool notifications = !info || info->notification_enabled;
    menu.emplace_back(item("toggle_notifications", notifications ? "terminal_menu.disable_notifications"
                                                                 : "terminal_menu.enable_notifications"));
    const bool auto_confirm = info && info->auto_confirm_enabled;
    menu.emplace_back(item("toggle_auto_confirm", auto_confirm ? "terminal_menu.disable_auto_confirm"
                                                               : "terminal_menu.enable_auto_confirm"));
    menu.push_back(MenuEntry::separator());

    const auto* window_state = state.find_window(window);
    const auto* tab = window_state ? window_state->active_tab_info() : nullptr;
    // Detaching is offered only when the tab holds more than one session; an unknown window or a
    // window without an active tab leaves the entry out.
    if (tab && tab->sessions.size() > 1) menu.emplace_back(item("detach_terminal", "tab_menu.detach"));
    menu.emplace_back(item("close_terminal", "terminal_menu.close_terminal"));
    return menu;
}

std::string close_dialog_name(const AppState& state, const SessionId& id) {
    const auto* info = state.session_info(id);
    if (!info) return std::string(t("terminal_menu.close_terminal"));
    return info->title.empty() ? id.to_string() : info->title;
}

}  // namespace quarn::app::terminal

#pragma once
// Session, tab and layout records: what the server tells clients about its sessions, tabs, tab groups
// and split layouts.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/box.hpp"
#include "core/json/rules.hpp"
#include "core/records/session_id.hpp"
#include "core/records/terminal_size.hpp"

namespace quarn::core {

// The application that the server sees running in a session; empty when none. A bare JSON string.
struct SessionApp {
    std::string name;
    bool operator==(const SessionApp&) const = default;
};
QUARN_DESCRIBE(SessionApp, (name))
QUARN_JSON_RECORD(SessionApp, json::transparent)

enum class SessionAppStatus { None, Idle, Busy, Selection, ConfirmingNormal, ConfirmingSpecial };
QUARN_DESCRIBE_ENUM(SessionAppStatus, None, Idle, Busy, Selection, ConfirmingNormal, ConfirmingSpecial)
QUARN_JSON_ENUM_NAMES(SessionAppStatus, "none", "idle", "busy", "selection", "confirming_normal",
                      "confirming_special")

enum class SessionTerminalOs { Windows, Linux, Macos };
QUARN_DESCRIBE_ENUM(SessionTerminalOs, Windows, Linux, Macos)
QUARN_JSON_ENUM_NAMES(SessionTerminalOs, "windows", "linux", "macos")

struct EnvironmentProfileInfo {
    std::string id;
    std::string name;
    bool operator==(const EnvironmentProfileInfo&) const = default;
};
QUARN_DESCRIBE(EnvironmentProfileInfo, (id, name))

// One node of the environment-profile tree: a group of nodes or a profile (leaf). JSON: an object
// tagged by "kind" ("group" / "leaf").
struct EnvironmentNodeInfo;

struct EnvironmentGroupNode {
    std::string id;
    std::string name;
    std::vector<EnvironmentNodeInfo> children;
    bool operator==(const EnvironmentGroupNode&) const;
};
QUARN_DESCRIBE_AS(EnvironmentGroupNode, "Group", (id, name, children))

struct EnvironmentLeafNode {
    std::string id;
    std::string name;
    bool operator==(const EnvironmentLeafNode&) const = default;
};
QUARN_DESCRIBE_AS(EnvironmentLeafNode, "Leaf", (id, name))

struct EnvironmentNodeInfo : std::variant<EnvironmentGroupNode, EnvironmentLeafNode> {
    using Group = EnvironmentGroupNode;
    using Leaf = EnvironmentLeafNode;
    using variant::variant;
};
QUARN_JSON_UNION(EnvironmentNodeInfo, "EnvironmentNodeInfo", json::Tagging::Internal, "kind", "group", "leaf")

inline bool EnvironmentGroupNode::operator==(const EnvironmentGroupNode&) const = default;

// What a client is told about one session.
struct SessionInfo {
    SessionId id;
    SessionId tab_id;  // a reader that gets none makes up a fresh random identity
    std::uint32_t group_id = 0;
    std::uint32_t tab_group_id = 0;
    std::string title;
    std::uint64_t sequence = 0;
    std::optional<std::string> session_name;
    TerminalSize size{24, 80};  // the session's current size; never on the wire
    std::uint32_t viewer_count = 0;
    std::optional<std::string> current_working_path;
    std::optional<std::string> viewing_path;
    std::optional<std::string> terminal_type;
    std::optional<std::string> encoding;
    bool is_uart = false;
    std::optional<SessionTerminalOs> terminal_os;
    std::optional<SessionTerminalOs> runtime_os;
    SessionApp app;
    SessionAppStatus app_status = SessionAppStatus::None;
    std::optional<std::string> app_status_summary;
    std::optional<std::string> server_id;
    std::optional<std::string> server_name;
    std::vector<EnvironmentProfileInfo> environments;
    std::vector<EnvironmentNodeInfo> environments_tree;
    std::vector<std::string> recent_files;
    bool notification_enabled = true;
    bool auto_confirm_enabled = false;
    bool operator==(const SessionInfo&) const = default;
};
QUARN_DESCRIBE(SessionInfo,
               (id, tab_id, group_id, tab_group_id, title, sequence, session_name, size, viewer_count,
                current_working_path, viewing_path, terminal_type, encoding, is_uart, terminal_os, runtime_os,
                app, app_status, app_status_summary, server_id, server_name, environments, environments_tree,
                recent_files, notification_enabled, auto_confirm_enabled))
void fresh_session_id(void* id);  // rule default: a new random SessionId
QUARN_JSON_RECORD(SessionInfo, json::plain, json::defaulted("tab_id").default_by(&fresh_session_id),
                  json::defaulted("group_id"), json::defaulted("tab_group_id"), json::defaulted("sequence"),
                  json::skip("size"), json::defaulted("is_uart"), json::defaulted("app"),
                  json::defaulted("app_status"), json::omit_empty("environments"),
                  json::omit_empty("environments_tree"), json::omit_empty("recent_files"),
                  json::defaulted("notification_enabled"), json::defaulted("auto_confirm_enabled"))

enum class TerminalLayoutDirection { Horizontal, Vertical };
QUARN_DESCRIBE_ENUM(TerminalLayoutDirection, Horizontal, Vertical)
QUARN_JSON_ENUM_NAMES(TerminalLayoutDirection, "horizontal", "vertical")

// The split tree of one tab: leaves are sessions. JSON: objects tagged by "kind" ("terminal" / "split").
struct TerminalLayout;

struct TerminalLayoutTerminal {
    SessionId session_id;
    bool operator==(const TerminalLayoutTerminal&) const = default;
};
QUARN_DESCRIBE_AS(TerminalLayoutTerminal, "Terminal", (session_id))

struct TerminalLayoutSplit {
    TerminalLayoutDirection direction = TerminalLayoutDirection::Horizontal;
    float first_percent = 50.0f;  // share of the area, in percent, that `first` receives
    Box<TerminalLayout> first;
    Box<TerminalLayout> second;
    bool operator==(const TerminalLayoutSplit&) const;
};
QUARN_DESCRIBE_AS(TerminalLayoutSplit, "Split", (direction, first_percent, first, second))
QUARN_JSON_RECORD(TerminalLayoutSplit, json::plain, json::defaulted("first_percent"))

struct TerminalLayout : std::variant<TerminalLayoutTerminal, TerminalLayoutSplit> {
    using Terminal = TerminalLayoutTerminal;
    using Split = TerminalLayoutSplit;
    using variant::variant;
};
QUARN_JSON_UNION(TerminalLayout, "TerminalLayout", json::Tagging::Internal, "kind", "terminal", "split")

inline bool TerminalLayoutSplit::operator==(const TerminalLayoutSplit&) const = default;

// Where a split puts the new terminal beside the target.
enum class TabSplitPlacement { Left, Right, Top, Bottom };
QUARN_DESCRIBE_ENUM(TabSplitPlacement, Left, Right, Top, Bottom)
QUARN_JSON_ENUM_NAMES(TabSplitPlacement, "left", "right", "top", "bottom")

// One tab and the sessions shown in it.
struct TabInfo {
    std::optional<std::string> server_id;
    SessionId tab_id;
    std::vector<SessionInfo> sessions;
    TerminalLayout layout;
    bool operator==(const TabInfo&) const = default;
};
QUARN_DESCRIBE(TabInfo, (server_id, tab_id, sessions, layout))
QUARN_JSON_RECORD(TabInfo, json::plain, json::null_absent("server_id"))

// A named group of tabs.
struct TabGroup {
    std::optional<std::string> server_id;
    std::uint32_t id = 0;
    std::string name;
    bool builtin = false;
    std::vector<SessionId> tab_ids;
    bool operator==(const TabGroup&) const = default;
};
QUARN_DESCRIBE(TabGroup, (server_id, id, name, builtin, tab_ids))
QUARN_JSON_RECORD(TabGroup, json::plain, json::null_absent("server_id"), json::defaulted("builtin"),
                  json::omit_empty("tab_ids"))

}  // namespace quarn::core

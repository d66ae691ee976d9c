#pragma once
// Session, tab and profile messages. Payload types of Message; each names its MessageKind.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json/rules.hpp"
#include "core/json/value.hpp"
#include "core/protocol/message_kind.hpp"
#include "core/records/records.hpp"

namespace quarn::core::protocol {

// client -> server; forwarded: start a new terminal session. Answered by SessionCreated.
struct CreateSession {
    static constexpr MessageKind kind = MessageKind::CreateSession;
    std::string shell;
    std::optional<std::string> profile_id;
    TerminalSize size;
    std::map<std::string, std::string> env;
    std::optional<std::string> cwd;
    std::optional<std::string> title;
    std::optional<SessionId> sibling_session_id;
    std::optional<std::string> server_id;
    std::optional<std::uint32_t> tab_group_id;
    std::optional<SessionId> duplicate_session_id;
    std::optional<std::string> app;
    bool operator==(const CreateSession&) const = default;
};
QUARN_DESCRIBE(CreateSession, (shell, profile_id, size, env, cwd, title, sibling_session_id, server_id,
                               tab_group_id, duplicate_session_id, app))
QUARN_JSON_RECORD(CreateSession, json::plain, json::null_absent("profile_id"), json::omit_empty("env"))

// server -> client; server -> server over the relay: the id of the session that a `CreateSession` or
// `SplitTerminal` started.
struct SessionCreated {
    static constexpr MessageKind kind = MessageKind::SessionCreated;
    SessionId session_id;
    bool operator==(const SessionCreated&) const = default;
};
QUARN_DESCRIBE(SessionCreated, (session_id))

// client -> server; forwarded: start a new session beside an existing one, in its tab. Answered by
// SessionCreated.
struct SplitTerminal {
    static constexpr MessageKind kind = MessageKind::SplitTerminal;
    SessionId target_session_id;
    TabSplitPlacement placement = TabSplitPlacement::Left;
    TerminalSize size;
    std::optional<std::string> profile_id;
    bool operator==(const SplitTerminal&) const = default;
};
QUARN_DESCRIBE(SplitTerminal, (target_session_id, placement, size, profile_id))

// client -> server: ask for all sessions (the server's own and its shared servers'). Answered by SessionList.
struct ListSessions {
    static constexpr MessageKind kind = MessageKind::ListSessions;
    bool operator==(const ListSessions&) const = default;
};
QUARN_DESCRIBE(ListSessions, ())
QUARN_JSON_RECORD(ListSessions, json::unit)

// server -> client; server -> server over the relay: all sessions; also sent unasked after the handshake and
// as part of the pushed lists.
struct SessionList {
    static constexpr MessageKind kind = MessageKind::SessionList;
    std::vector<SessionInfo> sessions;
    bool operator==(const SessionList&) const = default;
};
QUARN_DESCRIBE(SessionList, (sessions))

// client -> server: ask for all tab groups. Answered by TabGroupList.
struct ListTabGroups {
    static constexpr MessageKind kind = MessageKind::ListTabGroups;
    bool operator==(const ListTabGroups&) const = default;
};
QUARN_DESCRIBE(ListTabGroups, ())
QUARN_JSON_RECORD(ListTabGroups, json::unit)

// server -> client; server -> server over the relay: all tab groups; also sent unasked after the handshake
// and as part of the pushed lists.
struct TabGroupList {
    static constexpr MessageKind kind = MessageKind::TabGroupList;
    std::vector<TabGroup> groups;
    bool operator==(const TabGroupList&) const = default;
};
QUARN_DESCRIBE(TabGroupList, (groups))

// client -> server; forwarded: create a named tab group, optionally moving one session's tab into it.
// Answered by the pushed lists.
struct CreateTabGroup {
    static constexpr MessageKind kind = MessageKind::CreateTabGroup;
    std::optional<std::string> server_id;
    std::string name;
    std::optional<SessionId> initial_session_id;
    bool operator==(const CreateTabGroup&) const = default;
};
QUARN_DESCRIBE(CreateTabGroup, (server_id, name, initial_session_id))
QUARN_JSON_RECORD(CreateTabGroup, json::plain, json::null_absent("server_id"))

// client -> server; forwarded: delete a tab group; its tabs lose the group. Answered by the pushed lists.
struct DeleteTabGroup {
    static constexpr MessageKind kind = MessageKind::DeleteTabGroup;
    std::optional<std::string> server_id;
    std::uint32_t group_id = 0;
    bool operator==(const DeleteTabGroup&) const = default;
};
QUARN_DESCRIBE(DeleteTabGroup, (server_id, group_id))
QUARN_JSON_RECORD(DeleteTabGroup, json::plain, json::null_absent("server_id"))

// client -> server; forwarded: rename a tab group. Answered by the pushed lists.
struct RenameTabGroup {
    static constexpr MessageKind kind = MessageKind::RenameTabGroup;
    std::optional<std::string> server_id;
    std::uint32_t group_id = 0;
    std::string name;
    bool operator==(const RenameTabGroup&) const = default;
};
QUARN_DESCRIBE(RenameTabGroup, (server_id, group_id, name))
QUARN_JSON_RECORD(RenameTabGroup, json::plain, json::null_absent("server_id"))

// client -> server; forwarded: put the tab of a session into a tab group. Answered by the pushed lists.
struct MoveTabToGroup {
    static constexpr MessageKind kind = MessageKind::MoveTabToGroup;
    std::optional<std::string> server_id;
    SessionId session_id;
    std::uint32_t group_id = 0;
    bool operator==(const MoveTabToGroup&) const = default;
};
QUARN_DESCRIBE(MoveTabToGroup, (server_id, session_id, group_id))
QUARN_JSON_RECORD(MoveTabToGroup, json::plain, json::null_absent("server_id"))

// client -> server; request message: ask for the tabs of one server or of all servers. Answered by
// TabInfoList.
struct GetTabInfoList {
    static constexpr MessageKind kind = MessageKind::GetTabInfoList;
    std::optional<std::string> server_id;
    bool operator==(const GetTabInfoList&) const = default;
};
QUARN_DESCRIBE(GetTabInfoList, (server_id))
QUARN_JSON_RECORD(GetTabInfoList, json::plain, json::null_absent("server_id"))

// server -> client; server -> server over the relay: tabs with their sessions and split layouts; also sent
// unasked after the handshake and as part of the pushed lists.
struct TabInfoList {
    static constexpr MessageKind kind = MessageKind::TabInfoList;
    std::optional<std::string> server_id;
    std::vector<TabInfo> tabs;
    bool operator==(const TabInfoList&) const = default;
};
QUARN_DESCRIBE(TabInfoList, (server_id, tabs))
QUARN_JSON_RECORD(TabInfoList, json::plain, json::null_absent("server_id"))

// client -> server; forwarded: replace the split layout of a tab. Answered by the pushed lists.
struct UpdateTerminalLayout {
    static constexpr MessageKind kind = MessageKind::UpdateTerminalLayout;
    SessionId tab_id;
    TerminalLayout layout;
    bool operator==(const UpdateTerminalLayout&) const = default;
};
QUARN_DESCRIBE(UpdateTerminalLayout, (tab_id, layout))

// client -> server; forwarded: move a session into another tab. Answered by the pushed lists.
struct MoveSessionToTab {
    static constexpr MessageKind kind = MessageKind::MoveSessionToTab;
    std::optional<std::string> server_id;
    SessionId session_id;
    SessionId tab_id;
    bool operator==(const MoveSessionToTab&) const = default;
};
QUARN_DESCRIBE(MoveSessionToTab, (server_id, session_id, tab_id))
QUARN_JSON_RECORD(MoveSessionToTab, json::plain, json::null_absent("server_id"))

// client -> server: ask for the launchable terminal profiles. Answered by TerminalProfileList.
struct ListTerminalProfiles {
    static constexpr MessageKind kind = MessageKind::ListTerminalProfiles;
    bool operator==(const ListTerminalProfiles&) const = default;
};
QUARN_DESCRIBE(ListTerminalProfiles, ())
QUARN_JSON_RECORD(ListTerminalProfiles, json::unit)

// server -> client; server -> server over the relay: the profiles of the server and of its shared servers;
// also sent unasked after the handshake and when the profiles change.
struct TerminalProfileList {
    static constexpr MessageKind kind = MessageKind::TerminalProfileList;
    std::vector<TerminalProfile> profiles;
    bool operator==(const TerminalProfileList&) const = default;
};
QUARN_DESCRIBE(TerminalProfileList, (profiles))

// server -> client; server -> server over the relay: one server's recent project folders; sent unasked after
// the handshake, one message per server, and again when the list changes.
struct RecentProjectDirectoryList {
    static constexpr MessageKind kind = MessageKind::RecentProjectDirectoryList;
    std::optional<std::string> server_id;
    std::vector<RecentProjectDirectory> directories;
    bool operator==(const RecentProjectDirectoryList&) const = default;
};
QUARN_DESCRIBE(RecentProjectDirectoryList, (server_id, directories))
QUARN_JSON_RECORD(RecentProjectDirectoryList, json::plain, json::null_absent("server_id"))

// server -> client; server -> server over the relay: one server's agent command-line apps; sent unasked after
// the handshake, one message per server.
struct KnownAppList {
    static constexpr MessageKind kind = MessageKind::KnownAppList;
    std::optional<std::string> server_id;
    std::vector<KnownAppInfo> apps;
    bool operator==(const KnownAppList&) const = default;
};
QUARN_DESCRIBE(KnownAppList, (server_id, apps))
QUARN_JSON_RECORD(KnownAppList, json::plain, json::null_absent("server_id"))

// client -> server; request message: drop one folder from a server's recent project folders. Answered by
// RecentProjectDirectoryList with the shortened list.
struct RemoveRecentProjectDirectory {
    static constexpr MessageKind kind = MessageKind::RemoveRecentProjectDirectory;
    std::optional<std::string> server_id;
    std::string path;
    bool operator==(const RemoveRecentProjectDirectory&) const = default;
};
QUARN_DESCRIBE(RemoveRecentProjectDirectory, (server_id, path))
QUARN_JSON_RECORD(RemoveRecentProjectDirectory, json::plain, json::null_absent("server_id"))

// server -> client; server -> server over the relay: one server's remembered terminal commands; sent unasked
// after the handshake, one message per server.
struct TerminalCommandHistoryList {
    static constexpr MessageKind kind = MessageKind::TerminalCommandHistoryList;
    std::optional<std::string> server_id;
    std::vector<TerminalCommandHistory> commands;
    bool operator==(const TerminalCommandHistoryList&) const = default;
};
QUARN_DESCRIBE(TerminalCommandHistoryList, (server_id, commands))
QUARN_JSON_RECORD(TerminalCommandHistoryList, json::plain, json::null_absent("server_id"))

// client -> server; forwarded: end one session. Answered by SessionClosed to the session's viewers, then the
// pushed lists.
struct CloseSession {
    static constexpr MessageKind kind = MessageKind::CloseSession;
    SessionId session_id;
    bool operator==(const CloseSession&) const = default;
};
QUARN_DESCRIBE(CloseSession, (session_id))

// client -> server; forwarded: end every session of a tab. Answered by SessionClosed for each of its
// sessions, then the pushed lists.
struct CloseTab {
    static constexpr MessageKind kind = MessageKind::CloseTab;
    SessionId tab_id;
    bool operator==(const CloseTab&) const = default;
};
QUARN_DESCRIBE(CloseTab, (tab_id))

// client -> server; forwarded: set or clear the name of a session. Answered by the pushed lists.
struct RenameSession {
    static constexpr MessageKind kind = MessageKind::RenameSession;
    SessionId session_id;
    std::optional<std::string> session_name;
    bool operator==(const RenameSession&) const = default;
};
QUARN_DESCRIBE(RenameSession, (session_id, session_name))

// server -> client; server -> server over the relay: a session has ended.
struct SessionClosed {
    static constexpr MessageKind kind = MessageKind::SessionClosed;
    SessionId session_id;
    bool operator==(const SessionClosed&) const = default;
};
QUARN_DESCRIBE(SessionClosed, (session_id))

// client -> server; forwarded: take a session out of its session group into a tab of its own. Answered by the
// pushed lists.
struct DetachSession {
    static constexpr MessageKind kind = MessageKind::DetachSession;
    SessionId session_id;
    bool operator==(const DetachSession&) const = default;
};
QUARN_DESCRIBE(DetachSession, (session_id))

// client -> server; request message: set or remove the variables of an environment profile in a session's
// shell. Answered by ApplyEnvironmentResult.
struct ApplyEnvironment {
    static constexpr MessageKind kind = MessageKind::ApplyEnvironment;
    SessionId session_id;
    std::string environment_id;
    bool enabled = false;
    bool operator==(const ApplyEnvironment&) const = default;
};
QUARN_DESCRIBE(ApplyEnvironment, (session_id, environment_id, enabled))

// server -> client: outcome of `ApplyEnvironment`.
struct ApplyEnvironmentResult {
    static constexpr MessageKind kind = MessageKind::ApplyEnvironmentResult;
    SessionId session_id;
    std::string environment_id;
    std::optional<std::string> error;
    bool operator==(const ApplyEnvironmentResult&) const = default;
};
QUARN_DESCRIBE(ApplyEnvironmentResult, (session_id, environment_id, error))

// client -> server; request message: switch the server's notifications for a session on or off. Answered by
// SetNotificationEnabledResult.
struct SetNotificationEnabled {
    static constexpr MessageKind kind = MessageKind::SetNotificationEnabled;
    SessionId session_id;
    bool enabled = false;
    bool operator==(const SetNotificationEnabled&) const = default;
};
QUARN_DESCRIBE(SetNotificationEnabled, (session_id, enabled))

// server -> client: outcome of `SetNotificationEnabled`.
struct SetNotificationEnabledResult {
    static constexpr MessageKind kind = MessageKind::SetNotificationEnabledResult;
    SessionId session_id;
    std::optional<std::string> error;
    bool operator==(const SetNotificationEnabledResult&) const = default;
};
QUARN_DESCRIBE(SetNotificationEnabledResult, (session_id, error))

// client -> server; request message: switch automatic confirmation of a session's prompts on or off. Answered
// by SetAutoConfirmEnabledResult.
struct SetAutoConfirmEnabled {
    static constexpr MessageKind kind = MessageKind::SetAutoConfirmEnabled;
    SessionId session_id;
    bool enabled = false;
    bool operator==(const SetAutoConfirmEnabled&) const = default;
};
QUARN_DESCRIBE(SetAutoConfirmEnabled, (session_id, enabled))

// server -> client: outcome of `SetAutoConfirmEnabled`.
struct SetAutoConfirmEnabledResult {
    static constexpr MessageKind kind = MessageKind::SetAutoConfirmEnabledResult;
    SessionId session_id;
    std::optional<std::string> error;
    bool operator==(const SetAutoConfirmEnabledResult&) const = default;
};
QUARN_DESCRIBE(SetAutoConfirmEnabledResult, (session_id, error))

// client -> server; request message: change the character encoding in which a serial-line session's output is
// decoded. Answered by SetSessionEncodingResult.
struct SetSessionEncoding {
    static constexpr MessageKind kind = MessageKind::SetSessionEncoding;
    SessionId session_id;
    std::string encoding;
    bool operator==(const SetSessionEncoding&) const = default;
};
QUARN_DESCRIBE(SetSessionEncoding, (session_id, encoding))

// server -> client: outcome of `SetSessionEncoding`.
struct SetSessionEncodingResult {
    static constexpr MessageKind kind = MessageKind::SetSessionEncodingResult;
    SessionId session_id;
    std::optional<std::string> error;
    bool operator==(const SetSessionEncodingResult&) const = default;
};
QUARN_DESCRIBE(SetSessionEncodingResult, (session_id, error))

// client -> server; request message: clear the screen of a serial-line session. Answered by
// ClearSessionScreenResult.
struct ClearSessionScreen {
    static constexpr MessageKind kind = MessageKind::ClearSessionScreen;
    SessionId session_id;
    bool operator==(const ClearSessionScreen&) const = default;
};
QUARN_DESCRIBE(ClearSessionScreen, (session_id))

// server -> client: outcome of `ClearSessionScreen`.
struct ClearSessionScreenResult {
    static constexpr MessageKind kind = MessageKind::ClearSessionScreenResult;
    SessionId session_id;
    std::optional<std::string> error;
    bool operator==(const ClearSessionScreenResult&) const = default;
};
QUARN_DESCRIBE(ClearSessionScreenResult, (session_id, error))

}  // namespace quarn::core::protocol

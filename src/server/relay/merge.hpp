#pragma once
// The pure list functions of the relay hub: what each shared server last reported, merged after this
// server's own lists in the orders its clients rely on.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/server_lists.hpp"
#include "core/records/session.hpp"

namespace quarn::server::relay {

// The id of the "All" group (the largest u32).
inline constexpr std::uint32_t kAllGroupId = 4294967295u;

// What the hub keeps of one shared server's lists, as the merge reads them.
struct SharedServerLists {
    std::string id;
    std::string name;
    std::map<core::SessionId, core::SessionInfo> sessions;
    std::map<core::SessionId, core::TerminalLayout> tab_layouts;
    std::vector<core::TabGroup> tab_groups;
    std::vector<core::TerminalProfile> profiles;
};

// The name trimmed; a blank one becomes "Shared Server".
std::string normalize_server_name(std::string_view name);

// By sequence, then by the id's bytes (stable).
void sort_session_infos(std::vector<core::SessionInfo>& sessions);

// Shared servers by name, then id (bytes).
std::vector<const SharedServerLists*> sorted_shared_servers(
    const std::vector<const SharedServerLists*>& servers);

// Each list: the local list followed by every shared server's part, servers in server order.
std::vector<core::SessionInfo> merge_shared_server_sessions(
    std::vector<core::SessionInfo> local, const std::vector<const SharedServerLists*>& servers);
std::vector<core::TabInfo> merge_shared_server_tab_infos(
    std::vector<core::TabInfo> local, const std::vector<const SharedServerLists*>& servers);
// One "All" group (the union of every "All") first, then the others in order; a shared server that
// reported no groups contributes a synthesised "All" and "Ungrouped".
std::vector<core::TabGroup> merge_shared_server_tab_groups(
    std::vector<core::TabGroup> local, const std::vector<const SharedServerLists*>& servers);
std::vector<core::TerminalProfile> merge_shared_server_profiles(
    std::vector<core::TerminalProfile> local, const std::vector<const SharedServerLists*>& servers);
// Sorted by name alone.
std::vector<core::RelayServerInfo> relay_server_infos(const std::vector<const SharedServerLists*>& servers);

// The 16 bytes of the id as 32 lower-case hex digits.
std::string session_id_hex(const core::SessionId& id);

}  // namespace quarn::server::relay

// Tabs, sibling groups, tab groups and split layouts; renaming, detaching and the per-session switches.

#include <spdlog/spdlog.h>

#include <algorithm>
#include <set>

#include "common/async/async.hpp"
#include "common/shell_quote.hpp"
#include "common/unicode_trim.hpp"
#include "server/session/session_manager.hpp"

namespace quarn::server::session {

namespace {

constexpr std::size_t kMaxSessionNameChars = 256;

// The name as stored: trimmed, nothing when blank. Refused when it holds a control character (it reaches
// every client's session list and titles) or is longer than 256 characters.
Result<std::optional<std::string>> checked_session_name(const std::optional<std::string>& name) {
    if (!name) return std::optional<std::string>();
    const std::string_view text = common::trim_ascii_whitespace(*name);
    if (text.empty()) return std::optional<std::string>();
    if (const auto c = common::find_control_character(text))
        return quarn::unexpected(SessionError::invalid_name(common::unsafe_character_reason(*c)));
    const auto chars = std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; });
    if (static_cast<std::size_t>(chars) > kMaxSessionNameChars)
        return quarn::unexpected(SessionError::invalid_name(
            fmt::format("it is {} characters long, at most {} are allowed", chars, kMaxSessionNameChars)));
    return std::optional<std::string>(text);
}

}  // namespace

Async<Result<void>> SessionManager::rename_session(SessionId id, std::optional<std::string> name) {
    auto checked = checked_session_name(name);
    if (!checked) co_return quarn::unexpected(checked.error());
    auto session = co_await get_session(id);
    if (!session) co_return quarn::unexpected(SessionError::session_not_found(id.to_string()));
    std::optional<ObserverHandle> observer;
    std::string title;
    std::optional<std::string> session_name;
    {
        auto guard = co_await (*session)->lock();
        guard->session_name = std::move(*checked);
        observer = guard->observer;
        title = guard->title;
        session_name = guard->session_name;
    }
    if (observer) observer->send(observer_command::Rename{std::move(title), std::move(session_name)});
    co_return co_await broadcast_session_list();
}

Async<Result<SessionId>> SessionManager::split_terminal(SessionId target, core::TabSplitPlacement placement,
                                                        TerminalSize size,
                                                        std::optional<std::string> profile_id) {
    CreateSessionArgs args;
    args.profile_id = std::move(profile_id);
    args.size = size;
    args.sibling_session_id = target;
    auto created = co_await create_session(std::move(args));
    if (!created) co_return quarn::unexpected(created.error());
    const SessionId new_id = *created;

    auto session = co_await get_session(target);
    if (!session) co_return quarn::unexpected(SessionError::session_not_found(target.to_string()));
    SessionId tab_id;
    {
        auto guard = co_await (*session)->lock();
        tab_id = guard->tab_id;
    }
    {
        auto layouts = co_await tab_layouts_.write();
        auto [it, inserted] =
            layouts->try_emplace(tab_id, core::TerminalLayout{core::TerminalLayout::Terminal{target}});
        auto& layout = it->second;
        if (layout_contains_session(layout, new_id)) {
            std::vector<SessionId> ids;
            collect_layout_sessions(layout, ids);
            std::erase(ids, new_id);
            if (auto pruned = prune_layout_to_sessions(layout, ids)) layout = std::move(*pruned);
        }
        if (!replace_terminal_leaf(layout, target, new_id, placement)) {
            co_return quarn::unexpected(SessionError::session_not_found(target.to_string()));
        }
    }
    auto listed = co_await broadcast_session_list();
    if (!listed) co_return quarn::unexpected(listed.error());
    co_return new_id;
}

Async<Result<void>> SessionManager::update_tab_layout(SessionId tab_id, core::TerminalLayout layout) {
    std::vector<SessionId> in_layout;
    collect_layout_sessions(layout, in_layout);
    std::vector<SessionId> in_tab;
    auto handles = co_await session_handles();
    for (auto& [id, session] : handles) {
        auto guard = co_await session->lock();
        if (guard->tab_id == tab_id) in_tab.push_back(id);
    }
    std::sort(in_layout.begin(), in_layout.end());
    in_layout.erase(std::unique(in_layout.begin(), in_layout.end()), in_layout.end());
    std::sort(in_tab.begin(), in_tab.end());
    in_tab.erase(std::unique(in_tab.begin(), in_tab.end()), in_tab.end());
    if (in_layout != in_tab) {
        co_return quarn::unexpected(
            SessionError::invalid_state("tab layout sessions do not match tab sessions"));
    }
    {
        auto layouts = co_await tab_layouts_.write();
        (*layouts)[tab_id] = std::move(layout);
    }
    co_return co_await broadcast_session_list();
}

Async<Result<void>> SessionManager::move_session_to_tab(SessionId session_id, SessionId tab_id) {
    if (session_id == tab_id) co_return Result<void>{};
    SharedSession moved, target;
    {
        auto table = co_await sessions_.read();
        auto it = table->find(session_id);
        if (it == table->end())
            co_return quarn::unexpected(SessionError::session_not_found(session_id.to_string()));
        moved = it->second;
        it = table->find(tab_id);
        if (it == table->end())
            co_return quarn::unexpected(SessionError::session_not_found(tab_id.to_string()));
        target = it->second;
    }
    SessionId old_tab, target_tab;
    std::uint32_t old_group = 0, target_group = 0;
    {
        auto guard = co_await moved->lock();
        old_tab = guard->tab_id;
        old_group = guard->group_id;
    }
    {
        auto guard = co_await target->lock();
        target_tab = guard->tab_id;
        if (guard->group_id == 0) guard->group_id = allocate_group_id();
        target_group = guard->group_id;
    }
    {
        auto guard = co_await moved->lock();
        guard->tab_id = target_tab;
        guard->group_id = target_group;
    }
    if (old_tab != target_tab) co_await rehome_tab_after_session_removed(old_tab);
    if (old_group != 0 && old_group != target_group) co_await maybe_reset_last_sibling_group(old_group);
    co_return co_await broadcast_session_list();
}

Async<void> SessionManager::maybe_reset_last_sibling_group(std::uint32_t group_id) {
    if (group_id == 0) co_return;
    std::vector<SharedSession> members;
    auto handles = co_await session_handles();
    for (auto& [id, session] : handles) {
        auto guard = co_await session->lock();
        if (guard->group_id == group_id) members.push_back(session);
    }
    if (members.size() != 1) co_return;
    auto guard = co_await members.front()->lock();
    if (guard->group_id == group_id) guard->group_id = 0;
}

Async<void> SessionManager::rehome_tab_after_session_removed(SessionId old_tab_id) {
    struct Member {
        SessionId id;
        std::uint64_t sequence;
        SharedSession session;
    };
    std::vector<Member> members;
    auto handles = co_await session_handles();
    for (auto& [id, session] : handles) {
        auto guard = co_await session->lock();
        if (guard->tab_id == old_tab_id) members.push_back(Member{id, guard->sequence, session});
    }
    if (members.empty()) co_return;
    // The oldest session left names the tab from now on.
    const auto& oldest =
        *std::min_element(members.begin(), members.end(),
                          [](const Member& a, const Member& b) { return a.sequence < b.sequence; });
    const SessionId new_tab_id = oldest.id;
    if (new_tab_id == old_tab_id) co_return;
    for (auto& member : members) {
        auto guard = co_await member.session->lock();
        if (guard->tab_id == old_tab_id) guard->tab_id = new_tab_id;
    }
    // The stored split tree goes with the tab; the listing prunes the session that left.
    auto layouts = co_await tab_layouts_.write();
    if (auto it = layouts->find(old_tab_id); it != layouts->end()) {
        auto layout = std::move(it->second);
        layouts->erase(it);
        layouts->try_emplace(new_tab_id, std::move(layout));
    }
}

Async<Result<void>> SessionManager::detach_session(SessionId id) {
    auto session = co_await get_session(id);
    if (!session) co_return quarn::unexpected(SessionError::session_not_found(id.to_string()));
    std::uint32_t old_group = 0;
    SessionId old_tab;
    {
        auto guard = co_await (*session)->lock();
        old_group = guard->group_id;
        old_tab = guard->tab_id;
        guard->group_id = 0;
        guard->tab_id = id;
    }
    if (old_tab == id) {
        // The tab carried this session's id: the sessions left in it get a tab id of their own, so the
        // detached session really is alone in its tab.
        std::vector<SharedSession> others;
        std::optional<std::pair<std::uint64_t, SessionId>> oldest;
        auto handles = co_await session_handles();
        for (auto& [other_id, other] : handles) {
            if (other_id == id) continue;
            auto guard = co_await other->lock();
            if (guard->tab_id != id) continue;
            others.push_back(other);
            if (!oldest || guard->sequence < oldest->first) oldest = std::pair{guard->sequence, other_id};
        }
        if (oldest) {
            for (auto& other : others) {
                auto guard = co_await other->lock();
                if (guard->tab_id == id) guard->tab_id = oldest->second;
            }
            auto layouts = co_await tab_layouts_.write();
            if (auto it = layouts->find(id); it != layouts->end()) {
                auto layout = std::move(it->second);
                layouts->erase(it);
                layouts->insert_or_assign(oldest->second, std::move(layout));
            }
            layouts->insert_or_assign(id, core::TerminalLayout{core::TerminalLayout::Terminal{id}});
        }
    }
    if (old_group != 0) co_await maybe_reset_last_sibling_group(old_group);
    auto listed = co_await broadcast_session_list();
    if (!listed) co_return quarn::unexpected(listed.error());
    spdlog::info("Session detached from group: {} (was group {})", id.short_string(), old_group);
    co_return Result<void>{};
}

// ---- tab groups ---------------------------------------------------------------------------------

Async<Result<std::uint32_t>> SessionManager::create_tab_group(std::string name,
                                                              std::optional<SessionId> initial) {
    std::uint32_t id = 0;
    do {
        id = next_tab_group_id_.fetch_add(1, std::memory_order_seq_cst);
    } while (id == 0 || id == kAllGroupId);
    {
        auto groups = co_await tab_groups_.write();
        (*groups)[id] = std::move(name);
    }
    if (initial) {
        auto moved = co_await set_session_tab_group(*initial, id);
        if (!moved) co_return quarn::unexpected(moved.error());
    } else {
        auto listed = co_await broadcast_session_list();
        if (!listed) co_return quarn::unexpected(listed.error());
    }
    co_return id;
}

Async<Result<void>> SessionManager::rename_tab_group(std::uint32_t group_id, std::string name) {
    if (group_id == 0 || group_id == kAllGroupId) co_return Result<void>{};
    auto groups = co_await tab_groups_.write();
    auto it = groups->find(group_id);
    if (it == groups->end()) co_return Result<void>{};
    it->second = std::move(name);
    co_return co_await broadcast_session_list();
}

Async<Result<void>> SessionManager::delete_tab_group(std::uint32_t group_id) {
    if (group_id == 0 || group_id == kAllGroupId) co_return Result<void>{};
    {
        auto groups = co_await tab_groups_.write();
        groups->erase(group_id);
    }
    auto handles = co_await session_handles();
    for (auto& [id, session] : handles) {
        auto guard = co_await session->lock();
        if (guard->tab_group_id == group_id) guard->tab_group_id = 0;
    }
    co_return co_await broadcast_session_list();
}

Async<Result<void>> SessionManager::set_session_tab_group(SessionId session_id, std::uint32_t group_id) {
    if (group_id == kAllGroupId) co_return Result<void>{};
    if (group_id != 0) {
        auto groups = co_await tab_groups_.read();
        if (!groups->contains(group_id)) co_return Result<void>{};
    }
    auto session = co_await get_session(session_id);
    if (!session) co_return quarn::unexpected(SessionError::session_not_found(session_id.to_string()));
    SessionId tab_id;
    {
        auto guard = co_await (*session)->lock();
        tab_id = guard->tab_id;
    }
    auto handles = co_await session_handles();
    for (auto& [id, other] : handles) {
        auto guard = co_await other->lock();
        if (guard->tab_id == tab_id) guard->tab_group_id = group_id;
    }
    co_return co_await broadcast_session_list();
}

Async<Result<std::vector<SessionId>>> SessionManager::close_tab(SessionId tab_id) {
    // The tab's sessions are found without holding the table, so no session lock is waited for under it;
    // then those still in the table are taken out of it in one step.
    std::vector<SessionId> candidates;
    auto handles = co_await session_handles();
    for (auto& [id, session] : handles) {
        auto guard = co_await session->lock();
        if (guard->tab_id == tab_id) candidates.push_back(id);
    }
    std::vector<std::pair<SessionId, SharedSession>> removed;
    {
        auto table = co_await sessions_.write();
        for (const auto& id : candidates) {
            auto it = table->find(id);
            if (it == table->end()) continue;
            removed.emplace_back(id, std::move(it->second));
            table->erase(it);
        }
    }
    if (removed.empty()) co_return quarn::unexpected(SessionError::session_not_found(tab_id.to_string()));

    std::vector<SessionId> closed;
    std::vector<std::uint32_t> groups;
    for (auto& [id, session] : removed) {
        const auto [tab, group] = co_await shut_down_removed_session(id, session);
        closed.push_back(id);
        groups.push_back(group);
        spdlog::info("Session closed with tab {}: {}", tab_id.short_string(), id.short_string());
    }
    {
        auto layouts = co_await tab_layouts_.write();
        layouts->erase(tab_id);
    }
    std::sort(groups.begin(), groups.end());
    groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
    for (auto group : groups)
        co_await maybe_reset_last_sibling_group(group);
    auto listed = co_await broadcast_session_list();
    if (!listed) co_return quarn::unexpected(listed.error());
    co_return closed;
}

// ---- switches -----------------------------------------------------------------------------------

Async<Result<void>> SessionManager::set_notification_enabled(SessionId id, bool enabled) {
    auto session = co_await get_session(id);
    if (!session) co_return quarn::unexpected(SessionError::session_not_found(id.to_string()));
    {
        auto guard = co_await (*session)->lock();
        guard->notification_enabled = enabled;
        if (guard->observer) guard->observer->send(observer_command::NotificationEnabled{enabled});
    }
    co_return co_await broadcast_session_list();
}

Async<Result<void>> SessionManager::set_auto_confirm(SessionId id, bool enabled) {
    auto session = co_await get_session(id);
    if (!session) co_return quarn::unexpected(SessionError::session_not_found(id.to_string()));
    {
        auto guard = co_await (*session)->lock();
        guard->auto_confirm_enabled = enabled;
        if (guard->observer) guard->observer->send(observer_command::AutoConfirmEnabled{enabled});
    }
    co_return co_await broadcast_session_list();
}

}  // namespace quarn::server::session

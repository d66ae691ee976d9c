// Tabs, sibling groups, tab groups and split layouts, on sessions that run `cat`.

#include "session_test_support.hpp"

namespace quarn::server::session::testing {
namespace {

using core::TabSplitPlacement;
using core::TerminalLayout;

class SessionTabsTest : public SessionTest {
protected:
    SessionId cat(std::optional<SessionId> sibling = std::nullopt) {
        auto id = create("cat", {24, 80}, sibling);
        ids.push_back(id);
        return id;
    }
    SessionId split(SessionId target, TabSplitPlacement placement) {
        auto created = run(manager->split_terminal(target, placement, {24, 80}, std::string("cat")));
        EXPECT_TRUE(created) << (created ? "" : created.error().message());
        ids.push_back(*created);
        return *created;
    }
    // "A".."Z" for the sessions made by this test, in creation order.
    std::string name(const SessionId& id) const {
        auto it = std::find(ids.begin(), ids.end(), id);
        return it == ids.end() ? "?" : std::string(1, static_cast<char>('A' + (it - ids.begin())));
    }
    std::string show(const TerminalLayout& layout) const {
        if (const auto* leaf = std::get_if<TerminalLayout::Terminal>(&layout)) return name(leaf->session_id);
        const auto& s = std::get<TerminalLayout::Split>(layout);
        return std::string(s.direction == core::TerminalLayoutDirection::Horizontal ? "H(" : "V(") +
               show(*s.first) + "," + show(*s.second) + ")";
    }
    // Every tab as "tab-name: tree", in list order.
    std::vector<std::string> tabs() {
        std::vector<std::string> out;
        for (const auto& tab : run(manager->list_tab_infos()))
            out.push_back(name(tab.tab_id) + ": " + show(tab.layout));
        return out;
    }
    std::uint32_t group_of(SessionId id) {
        return with_session(id, [](Session& s) { return s.group_id; });
    }
    SessionId tab_of(SessionId id) {
        return with_session(id, [](Session& s) { return s.tab_id; });
    }

    std::vector<SessionId> ids;
};

TEST_F(SessionTabsTest, SplittingBuildsTheTree) {
    const auto a = cat();
    const auto b = split(a, TabSplitPlacement::Right);
    EXPECT_EQ(tabs(), std::vector<std::string>{"A: H(A,B)"});
    EXPECT_NE(group_of(a), 0u);
    EXPECT_EQ(group_of(a), group_of(b));
    EXPECT_EQ(tab_of(b), a);
    const auto c = split(b, TabSplitPlacement::Bottom);
    split(a, TabSplitPlacement::Top);
    split(c, TabSplitPlacement::Left);
    EXPECT_EQ(tabs(), std::vector<std::string>{"A: H(V(D,A),V(B,H(E,C)))"});

    // Creating next to a sibling without a split placement puts the whole tree left of the new session.
    const auto f = cat(b);
    EXPECT_EQ(tab_of(f), a);
    EXPECT_EQ(tabs(), std::vector<std::string>{"A: H(H(V(D,A),V(B,H(E,C))),F)"});

    auto missing =
        run(manager->split_terminal(SessionId::new_random(), TabSplitPlacement::Left, {24, 80}, "cat"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, SessionError::Kind::SessionNotFound);
}

TEST_F(SessionTabsTest, ALayoutMustNameExactlyTheTabsSessions) {
    const auto a = cat();
    const auto b = split(a, TabSplitPlacement::Right);
    const auto c = split(b, TabSplitPlacement::Bottom);
    auto leaf = [](SessionId id) { return TerminalLayout{TerminalLayout::Terminal{id}}; };
    using Dir = core::TerminalLayoutDirection;

    // Another order and other ratios are accepted.
    TerminalLayout reordered = TerminalLayout::Split{
        Dir::Vertical, 30.0f, leaf(c), TerminalLayout::Split{Dir::Horizontal, 70.0f, leaf(b), leaf(a)}};
    ASSERT_TRUE(run(manager->update_tab_layout(a, reordered)));
    EXPECT_EQ(tabs(), std::vector<std::string>{"A: V(C,H(B,A))"});
    const auto stored = run(manager->list_tab_infos()).front().layout;
    EXPECT_EQ(std::get<TerminalLayout::Split>(stored).first_percent, 30.0f);

    const TerminalLayout missing_one = TerminalLayout::Split{Dir::Vertical, 50.0f, leaf(a), leaf(b)};
    const TerminalLayout extra =
        TerminalLayout::Split{Dir::Vertical, 50.0f, reordered, leaf(SessionId::new_random())};
    for (const auto& bad : {missing_one, extra}) {
        auto refused = run(manager->update_tab_layout(a, bad));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(),
                  "Invalid session state: tab layout sessions do not match tab sessions");
    }
    EXPECT_EQ(tabs(), std::vector<std::string>{"A: V(C,H(B,A))"});

    // A closed session is pruned from the stored tree; the ratios of what is left stay.
    ASSERT_TRUE(run(manager->close_session(c)));
    EXPECT_EQ(tabs(), std::vector<std::string>{"A: H(B,A)"});
    EXPECT_EQ(std::get<TerminalLayout::Split>(run(manager->list_tab_infos()).front().layout).first_percent,
              70.0f);
}

TEST_F(SessionTabsTest, MovingSessionsBetweenTabs) {
    const auto a = cat();
    const auto b = split(a, TabSplitPlacement::Right);
    const auto c = cat();
    const auto old_group = group_of(a);

    // Into a tab of a single ungrouped session: both share a new group, the tab's stored tree lacks the
    // newcomer, so the tab is listed (and from then on stored) with the fallback.
    ASSERT_TRUE(run(manager->move_session_to_tab(b, c)));
    EXPECT_EQ(tab_of(b), c);
    EXPECT_NE(group_of(c), 0u);
    EXPECT_EQ(group_of(b), group_of(c));
    EXPECT_EQ(group_of(a), 0u) << "the old sibling group, left with one member, is reset";
    EXPECT_NE(group_of(c), old_group);
    EXPECT_EQ(tabs(), (std::vector<std::string>{"A: A", "C: H(B,C)"}));

    // Moving a tab's namesake out gives the sessions left behind the id of one of them.
    ASSERT_TRUE(run(manager->move_session_to_tab(c, a)));
    EXPECT_EQ(tab_of(b), b);
    EXPECT_EQ(tabs(), (std::vector<std::string>{"A: H(A,C)", "B: B"}));

    ASSERT_TRUE(run(manager->move_session_to_tab(a, a)));  // into its own tab: nothing happens
    auto unknown = run(manager->move_session_to_tab(a, SessionId::new_random()));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind, SessionError::Kind::SessionNotFound);
}

TEST_F(SessionTabsTest, DetachingGivesTheSessionATabOfItsOwn) {
    const auto a = cat();
    const auto b = split(a, TabSplitPlacement::Right);
    const auto c = split(b, TabSplitPlacement::Bottom);
    ASSERT_TRUE(run(manager->detach_session(c)));
    EXPECT_EQ(tab_of(c), c);
    EXPECT_EQ(group_of(c), 0u);
    EXPECT_EQ(tabs(), (std::vector<std::string>{"A: H(A,B)", "C: C"}));

    // Detaching the session whose id the tab carries moves it out as well.
    ASSERT_TRUE(run(manager->detach_session(a)));
    EXPECT_EQ(tab_of(a), a);
    EXPECT_EQ(tab_of(b), b);
    EXPECT_EQ(group_of(b), 0u);
    EXPECT_EQ(tabs(), (std::vector<std::string>{"A: A", "B: B", "C: C"}));
}

TEST_F(SessionTabsTest, TabGroups) {
    const auto a = cat();
    const auto b = split(a, TabSplitPlacement::Right);
    const auto c = cat();
    auto group = run(manager->create_tab_group("Work", a));
    ASSERT_TRUE(group);
    EXPECT_NE(*group, 0u);
    auto tab_group = [&](SessionId id) {
        return with_session(id, [](Session& s) { return s.tab_group_id; });
    };
    EXPECT_EQ(tab_group(a), *group);
    EXPECT_EQ(tab_group(b), *group) << "membership is per tab";
    EXPECT_EQ(tab_group(c), 0u);

    // Built-in ids and unknown groups are left alone.
    ASSERT_TRUE(run(manager->set_session_tab_group(c, SessionManager::kAllGroupId)));
    ASSERT_TRUE(run(manager->set_session_tab_group(c, 999)));
    ASSERT_TRUE(run(manager->rename_tab_group(999, "x")));
    ASSERT_TRUE(run(manager->delete_tab_group(0)));
    EXPECT_EQ(tab_group(c), 0u);

    ASSERT_TRUE(run(manager->rename_tab_group(*group, "Play")));
    auto groups = run(manager->list_tab_groups());
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[2].name, "Play");
    EXPECT_EQ(groups[2].tab_ids, std::vector<SessionId>{a});

    ASSERT_TRUE(run(manager->delete_tab_group(*group)));
    EXPECT_EQ(tab_group(a), 0u);
    EXPECT_TRUE(exists(a)) << "deleting a group keeps its sessions";

    // A requested group that does not exist, or "All", gives an ungrouped session.
    for (std::uint32_t requested : {SessionManager::kAllGroupId, 4242u}) {
        CreateSessionArgs args;
        args.profile_id = "cat";
        args.tab_group_id = requested;
        auto created = run(manager->create_session(args));
        ASSERT_TRUE(created);
        EXPECT_EQ(tab_group(*created), 0u);
    }
}

TEST_F(SessionTabsTest, ClosingATabClosesEverySessionAndTellsTheViewers) {
    const auto a = cat();
    const auto b = split(a, TabSplitPlacement::Right);
    const auto other = cat();
    ViewerProbe viewer;
    attach(a, viewer);
    attach(b, viewer);
    auto closed = run(manager->close_tab(a));
    ASSERT_TRUE(closed);
    EXPECT_EQ(std::set<SessionId>(closed->begin(), closed->end()), (std::set<SessionId>{a, b}));
    EXPECT_FALSE(exists(a));
    EXPECT_FALSE(exists(b));
    EXPECT_TRUE(exists(other));
    EXPECT_TRUE(wait_until([&] { return viewer.count(MessageKind::SessionClosed) == 2; }));
    EXPECT_EQ(tabs(), std::vector<std::string>{"C: C"});

    auto unknown = run(manager->close_tab(a));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind, SessionError::Kind::SessionNotFound);
}

TEST_F(SessionTabsTest, RenamingTrimsAndBlanksClear) {
    const auto a = cat();
    ASSERT_TRUE(run(manager->rename_session(a, std::string("  build  "))));
    EXPECT_EQ(with_session(a, [](Session& s) { return s.session_name; }),
              std::optional<std::string>("build"));
    ASSERT_TRUE(run(manager->rename_session(a, std::string("   "))));
    EXPECT_EQ(with_session(a, [](Session& s) { return s.session_name; }), std::nullopt);
    EXPECT_FALSE(run(manager->rename_session(SessionId::new_random(), std::nullopt)));
}

TEST_F(SessionTabsTest, RenamingRefusesControlCharactersAndOverlongNames) {
    const auto a = cat();
    ASSERT_TRUE(run(manager->rename_session(a, std::string("keep"))));
    const std::string at_limit = " " + std::string(255, 'x') + "\xC3\xA9 ";  // 256 characters once trimmed
    ASSERT_TRUE(run(manager->rename_session(a, at_limit)));
    ASSERT_TRUE(run(manager->rename_session(a, std::string("keep"))));
    const struct {
        std::string name;
        std::string message;
    } refused[] = {
        {"a\x1b]0;pwned\x07", "Invalid session name: it holds the control character U+001B"},
        {std::string("nul\0x", 5), "Invalid session name: it holds the control character U+0000"},
        {"c1 \xC2\x9B", "Invalid session name: it holds the control character U+009B"},
        {std::string(257, 'y'), "Invalid session name: it is 257 characters long, at most 256 are allowed"},
        {std::string(100 << 20, 'z'),
         "Invalid session name: it is 104857600 characters long, at most 256 are allowed"},
    };
    for (const auto& c : refused) {
        const auto renamed = run(manager->rename_session(a, c.name));
        ASSERT_FALSE(renamed);
        EXPECT_EQ(renamed.error().kind, SessionError::Kind::InvalidName);
        EXPECT_EQ(renamed.error().message(), c.message);
        EXPECT_EQ(with_session(a, [](Session& s) { return s.session_name; }),
                  std::optional<std::string>("keep"));
    }
}

}  // namespace
}  // namespace quarn::server::session::testing

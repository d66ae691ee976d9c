// The git panel without a window: its rules as tables (optimistic list moves, discards, the stack of
// nested repositories, paths, geometry, the commit box's height and typing), its parts painted into a
// recording context, and the panel over a real AppState turning clicks and keys into the model's
// intents.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "app/app_state/global.hpp"
// The panel test support says `ui::` inside quarn::app: read it before quarn::app::ui exists.
// clang-format off
#include "app_widgets/panel/git_fixture.hpp"
#include "app/support/model.hpp"
#include "app/ui/git/git_panel.hpp"
// clang-format on
#include "app_widgets/support/installed_model.hpp"
#include "app_widgets/support/ui_root.hpp"
#include "core/protocol/messages.hpp"
#include "ui/draw_context.hpp"
#include "ui/session_persist_state.hpp"

namespace quarn::app::ui::git {
namespace {

namespace um = app_state::ui_message;
namespace global = app_state::global;
using chat_area::ChatAreaOptions;
using chat_area::TypingAnimation;
using ::quarn::ui::testing::mouse_at;
using Status = GitFileStatus;

// Shared by the part tests, which install their model under this id, and by the restored panel
// near the end, which is given the same id so that it works against the same window as the saved
// one.
constexpr WindowId kWindow{1};

GitStatusItem file(std::string path, Status status = Status::Modified) {
    return GitStatusItem{std::move(path), false, false, status};
}
// Sets both flags. The second one matters: an item with only the first flag, like "sub" in the
// selection test below, can still be staged, while this one is filtered out by stageable_paths().
GitStatusItem dirty_submodule(std::string path) {
    return GitStatusItem{std::move(path), true, true, Status::Modified};
}
// Keeps list order and duplicates, so comparisons against it check where a moved row lands and not
// just which rows are there.
std::vector<std::string> paths_of(const std::vector<GitStatusItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items)
        out.push_back(i.path);
    return out;
}

// ---- rules -------------------------------------------------------------------------------------------

TEST(GitPanelRules, OptimisticMovesOfStageUnstageAndAll) {
    // Both blocks start from these same lists. The move functions return new lists and leave their
    // input alone; what they change in place is the set of staged paths passed beside it.
    const StatusLists start{{file("s.txt")}, {file("a.txt"), dirty_submodule("libs/core"), file("b.txt")}};
    {
        // Mirrors the paths of the staged list. It has to be carried from call to call, because
        // each move updates it along with the lists it returns.
        std::set<std::string> staged{"s.txt"};
        // A dirty submodule cannot be staged: only the file goes.
        const auto wanted = stageable_paths(start, {"libs/core", "b.txt"});
        EXPECT_EQ(wanted, (std::vector<std::string>{"b.txt"}));
        EXPECT_TRUE(stageable_paths(start, {"libs/core"}).empty());
        const auto after = stage_paths(start, staged, wanted);
        // A staged row is appended after those already staged, and the rows left behind keep their
        // order: b.txt follows s.txt, and a.txt still precedes libs/core.
        EXPECT_EQ(paths_of(after.staged), (std::vector<std::string>{"s.txt", "b.txt"}));
        EXPECT_EQ(paths_of(after.changes), (std::vector<std::string>{"a.txt", "libs/core"}));
        const auto back = unstage_paths(after, staged, {"s.txt"});
        EXPECT_EQ(paths_of(back.staged), (std::vector<std::string>{"b.txt"}));
        // Unstaging appends as well: s.txt goes to the end of the changes and not to a sorted
        // position.
        EXPECT_EQ(paths_of(back.changes), (std::vector<std::string>{"a.txt", "libs/core", "s.txt"}));
        // The set followed both moves: {s.txt}, then {b.txt, s.txt} after staging, then {b.txt}
        // after unstaging.
        EXPECT_EQ(staged, (std::set<std::string>{"b.txt"}));
    }
    {
        std::set<std::string> staged{"s.txt"};
        const auto all = stage_all(start, staged);
        // The dirty submodule is listed on both sides.
        EXPECT_EQ(paths_of(all.staged), (std::vector<std::string>{"s.txt", "a.txt", "libs/core", "b.txt"}));
        EXPECT_EQ(paths_of(all.changes), (std::vector<std::string>{"libs/core"}));
        // Starts from the original lists again, not from `all`, but with the set that stage_all()
        // filled. The staged rows come first and the changes follow, so libs/core appears once
        // here, and the set ends up empty.
        const auto none = unstage_all(start, staged);
        EXPECT_TRUE(none.staged.empty());
        EXPECT_EQ(paths_of(none.changes), (std::vector<std::string>{"s.txt", "a.txt", "libs/core", "b.txt"}));
        EXPECT_TRUE(staged.empty());
    }
}

TEST(GitPanelRules, DiscardsPendingTogetherAreOneUnion) {
    std::vector<std::string> pending;
    add_pending_discards(pending, {"a", "b"});
    // First-seen order is kept: "b" and "a" are pending already and are skipped, so only "c" is
    // appended although it stands in the middle of the new batch.
    add_pending_discards(pending, {"b", "c", "a"});
    EXPECT_EQ(pending, (std::vector<std::string>{"a", "b", "c"}));
}

// A stack runs from the outermost repository to the one on show, which is its last entry. The
// boolean in these helpers selects Windows path rules: case is ignored and both separators count
// as the same.
TEST(GitPanelRules, RepositoryStackAndPaths) {
    const std::vector<std::string> stack{"/repo", "/repo/libs/core", "/repo/libs/core/vendor/x"};
    // A late answer about a parent already left is ignored; the shown one keeps the stack; any other
    // replaces it.
    EXPECT_FALSE(stack_after_answer(stack, "/repo/", false));
    // The result is optional. An engaged value is the stack to use from now on, and an empty
    // optional means that the answer is to be ignored.
    EXPECT_EQ(stack_after_answer(stack, "/repo/libs/core/vendor/x", false), stack);
    EXPECT_EQ(stack_after_answer(stack, "/elsewhere", false), (std::vector<std::string>{"/elsewhere"}));
    // No repository at all is an engaged, empty stack. That differs from the ignored answer above,
    // which would leave the old stack standing.
    EXPECT_EQ(stack_after_answer(stack, std::nullopt, false), std::vector<std::string>{});
    EXPECT_FALSE(stack_after_answer({"C:\\Repo", "C:\\Repo\\sub"}, "c:\\repo", true));

    // The trailing slash of the parent must not be doubled. In the Windows cases below, the
    // separators inside the submodule's path are turned into backslashes too, so the result has a
    // single style.
    EXPECT_EQ(submodule_root("/repo/", "libs/core", false), "/repo/libs/core");
    EXPECT_EQ(submodule_root("C:\\repo", "libs\\core", true), "C:\\repo\\libs\\core");
    EXPECT_EQ(submodule_root("C:\\repo", "libs/core", true), "C:\\repo\\libs\\core");
    EXPECT_TRUE(repo_paths_equal("C:\\Work", "c:/work/", true));
    EXPECT_FALSE(repo_paths_equal("/Work", "/work", false));
    // Eight characters at most; a shorter hash is returned whole instead of being read past its
    // end.
    EXPECT_EQ(short_git_hash("0123456789abcdef"), "01234567");
    EXPECT_EQ(short_git_hash("abc"), "abc");

    // One row checks two functions in sequence: the full path built from `path` and `base`, then
    // the directory to change to for that full path. Without a base the path stays relative, and a
    // bare name has no directory to offer.
    struct Case {
        std::string path;
        std::optional<std::string> base;
        bool windows;
        std::string full;
        std::optional<std::string> cd;
    };
    // The "/" row guards the root: joining must not give "//a.txt", and the parent of "/a.txt"
    // must stay "/" instead of becoming empty. The "C:\\w\\" row combines a trailing separator
    // with a forward slash in the path, and both are normalised.
    for (const auto& c : std::vector<Case>{
             {"a.txt", "/r", false, "/r/a.txt", "/r"},
             {"a.txt", "/", false, "/a.txt", "/"},
             {"src/x y/a.txt", "/r/", false, "/r/src/x y/a.txt", "/r/src/x y"},
             {"a.txt", "C:\\w", true, "C:\\w\\a.txt", "C:\\w"},
             {"d/a.txt", "C:\\w\\", true, "C:\\w\\d\\a.txt", "C:\\w\\d"},
             {"a.txt", std::nullopt, false, "a.txt", std::nullopt},
         }) {
        SCOPED_TRACE(c.path + " under " + c.base.value_or("(none)"));
        const auto full = resolve_full_path(c.path, c.base, c.windows);
        EXPECT_EQ(full, c.full);
        // Takes the path computed just above, not the expected one, so a wrong join shows up here
        // as well.
        EXPECT_EQ(cd_target_for_file(full, c.windows), c.cd);
    }
    // The pair is the name first and its directory second, the reverse of their order in the path.
    EXPECT_EQ(split_row_path("src/app/main.cpp"),
              (std::pair<std::string, std::string>{"main.cpp", "src/app"}));
    // A trailing slash is dropped before the split; otherwise the name would come out empty.
    EXPECT_EQ(split_row_path("libs/core/"), (std::pair<std::string, std::string>{"core", "libs"}));
    EXPECT_EQ(split_row_path("README"), (std::pair<std::string, std::string>{"README", ""}));
}

TEST(GitPanelRules, GeometryAndTheSplit) {
    // 300 px tall with the path row: body from 24, the 26 px box in a 42 px area, 234 px below.
    const auto g = git_panel_geometry(Rect{0, 0, 200, 300}, true, 26, 40);
    EXPECT_EQ(g.body, (Rect{0, 24, 200, 276}));
    // The box is inset by 12 px on both sides and 8 px from the top of the body: 24 + 8 = 32, and
    // 200 - 2 * 12 = 176. The area around it is 8 + 26 + 8 = 42 px high.
    EXPECT_EQ(g.commit_box, (Rect{12, 32, 176, 26}));
    EXPECT_EQ(g.commit_area, (Rect{0, 24, 200, 42}));
    // 40 % of 234 is 93.6 and is cut to 93. The splitter is not subtracted before the percentage
    // is taken; its 6 px come out of the history, which gets 234 - 93 - 6 = 135.
    EXPECT_EQ(g.sections, (Rect{0, 66, 200, 93}));  // 40 % of 234
    EXPECT_EQ(g.splitter, (Rect{0, 159, 200, 6}));
    EXPECT_EQ(g.history, (Rect{0, 165, 200, 135}));
    // The split is clamped to 15..85 per cent, so dragging the splitter past either end still
    // leaves both parts some height.
    EXPECT_EQ(split_from_y(g, 0), 15);     // above the commit area
    EXPECT_EQ(split_from_y(g, 1000), 85);  // below the panel
    // The inverse of the layout: the distance from the bottom of the commit area, 66, over the 234
    // px below it, so 117 px down is 50 %.
    EXPECT_EQ(split_from_y(g, 66 + 117), 50);
    // With 40 px the path row leaves a 16 px body, less than the 42 px commit area. Nothing
    // remains to take a percentage of, so there is no split to report.
    const auto cramped = git_panel_geometry(Rect{0, 0, 200, 40}, true, 26, 40);
    EXPECT_FALSE(split_from_y(cramped, 30));
}

TEST(ChatAreaRules, HeightFollowsTheLines) {
    // The first two values bound the height, 26 at least and 80 at most. The two option sets
    // differ only in the third value, and the table shows what that changes.
    const ChatAreaOptions commit{26, 80, true, ""};
    const ChatAreaOptions plain{26, 80, false, ""};
    struct Case {
        std::size_t lines;
        std::int32_t commit, plain;
    };
    // Plain height is 18 px a line plus 8: two lines give 44, three 62, four 80, and forty are
    // capped at 80. With the third option set, two lines or more get at least 56, which shows only
    // at two lines because 62 already exceeds it. No lines count as one.
    for (const auto& c :
         std::vector<Case>{{0, 26, 26}, {1, 26, 26}, {2, 56, 44}, {3, 62, 62}, {4, 80, 80}, {40, 80, 80}}) {
        SCOPED_TRACE(c.lines);
        EXPECT_EQ(chat_area::chat_area_height(c.lines, commit), c.commit);
        EXPECT_EQ(chat_area::chat_area_height(c.lines, plain), c.plain);
    }
}

TEST(ChatAreaRules, TypingRevealsThreeCharactersPerStepNeverTwoWithin15Ms) {
    using namespace std::chrono_literals;
    TypingAnimation typing;
    // Time is passed in by the caller and not read from a clock, so the steps can be counted
    // exactly and the test does not wait.
    auto now = TypingAnimation::Clock::time_point{} + 1s;
    // Thirty characters at three a step make the ten steps expected below; the 16 ms advance in
    // the loop is just over the limit, so each round reveals something.
    typing.start(std::string(30, 'x'), now);
    EXPECT_FALSE(typing.step(now + 15ms)) << "a step within 15 ms of the start";
    int steps = 0;
    std::string shown;
    while (!typing.finished()) {
        now += 16ms;
        ASSERT_LT(steps, 20);
        if (auto s = typing.step(now)) {
            // A step returns the whole text revealed so far, not the new piece, so the last one
            // must equal the full message.
            shown = *s;
            ++steps;
        }
        // The limit also holds between steps and not just after the start. A refused step must
        // change nothing, or the count of ten below would not come out.
        EXPECT_FALSE(typing.step(now + 15ms));
    }
    EXPECT_EQ(steps, 10);
    EXPECT_EQ(shown, std::string(30, 'x'));
    // A character of several bytes is never cut.
    typing.start("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", now);
    // Four characters of two bytes each: three of them are six bytes. Counting bytes instead would
    // stop after three, in the middle of the second character. This also shows that a finished
    // animation can be started again.
    EXPECT_EQ(typing.step(now + 16ms), "\xc3\xa9\xc3\xa9\xc3\xa9");
}

// ---- components without a window -------------------------------------------------------------------

class GitPartsTest : public ::testing::Test {
protected:
    // The parts are built inside the test bodies, so the model is in place before the first of
    // them exists and is removed after the last one is gone.
    void SetUp() override { model.install(kWindow); }
    void TearDown() override { model.uninstall(); }
    // Records at scale 1.0, so drawn coordinates equal layout pixels. Finishing consumes the
    // context, hence the move; a context cannot be painted into again afterwards.
    static std::vector<fw::DrawCommand> paint(UIComponent& c) {
        auto ctx = DrawContext::begin_recording(1.0f);
        c.paint(*ctx);
        return std::move(*ctx).finish_recording();
    }
    // Drops shapes and icons and keeps the drawn strings in paint order, so a comparison also
    // checks which text comes first.
    static std::vector<std::string> texts(const std::vector<fw::DrawCommand>& commands) {
        std::vector<std::string> out;
        for (const auto& c : commands)
            if (const auto* t = std::get_if<fw::cmd::DrawTextEx>(&c)) out.push_back(t->text);
        return out;
    }
    test::InstalledModel model;
};

TEST_F(GitPartsTest, SectionsPinTheFirstHeaderAndScrollTheRest) {
    GitStatusSections s;
    // Children are registered before the column is arranged, and every test here that uses the
    // column keeps that order.
    s.register_children();
    s.unstaged_list().set_items({file("a"), file("b")});
    s.arrange(Rect{0, 100, 200, 400});
    // Without staged rows the changes header is pinned at the top and the staged part is hidden.
    EXPECT_TRUE(s.staged_header().frame().is_empty());
    EXPECT_EQ(s.changes_header().frame(), (Rect{0, 100, 200, 24}));
    EXPECT_EQ(s.unstaged_list().frame(), (Rect{0, 124, 200, 48}));
    // One 24 px header and two 24 px rows. The hidden staged part and the absent stashes add
    // nothing.
    EXPECT_EQ(s.content_height(), 72);

    // One staged row: the staged header is pinned, the changes header scrolls with the content.
    s.staged_list().set_items({file("s")});
    s.stash_list().set_entries({core::GitStashEntry{0, "wip", "main", "today", {}}});
    // Lays the children out again inside the column that arrange() was given, which is enough
    // after a change of rows when the column itself has not moved.
    s.arrange_status_children();
    EXPECT_EQ(s.staged_header().frame(), (Rect{0, 100, 200, 24}));
    EXPECT_EQ(s.staged_list().frame(), (Rect{0, 124, 200, 24}));
    // Follows directly on the staged rows: 100 + 24 for the pinned header + 24 for its one row =
    // 148. The list below it and the stash header continue the same running sum, up to 220.
    EXPECT_EQ(s.changes_header().frame(), (Rect{0, 148, 200, 24}));
    EXPECT_EQ(s.unstaged_list().frame(), (Rect{0, 172, 200, 48}));
    // Stashes arrive with their header collapsed and counted.
    EXPECT_EQ(s.stash_header_rect(), (Rect{0, 220, 200, 24}));
    EXPECT_TRUE(s.stash_list_rect().is_empty());
    EXPECT_EQ(s.stashes_header().count(), 1u);
    // Staged header, one staged row, changes header, two changed rows and the stash header: 144
    // px. The stash itself is not counted while its header is collapsed.
    EXPECT_EQ(s.content_height(), 24 + 24 + 24 + 48 + 24);

    // An expanded empty changes list still takes a row; collapsed, none.
    s.unstaged_list().set_items({});
    s.arrange_status_children();
    // The row is the place where an empty list paints its "No changes" text.
    EXPECT_EQ(s.unstaged_list_visible_h(), 24);
    s.changes_header().set_collapsed(true);
    EXPECT_EQ(s.unstaged_list_visible_h(), 0);
}

TEST_F(GitPartsTest, ScrollbarThumbAndItsDeadEnds) {
    GitStatusSections s;
    s.register_children();
    std::vector<GitStatusItem> rows;
    for (int i = 0; i < 40; ++i)
        rows.push_back(file("f" + std::to_string(i)));
    s.unstaged_list().set_items(rows);
    s.arrange(Rect{0, 0, 200, 200});
    // 1000 px of content in a 200 px column: a 192 px track, a 38 px thumb, 154 px down at offset 800.
    EXPECT_EQ(scrollbar_thumb_rect(Rect{0, 0, 200, 200}, 1000, 800), (Rect{193, 4 + 154, 3, 38}));
    // Content exactly as high as the view needs no scrolling and has no thumb.
    EXPECT_EQ(scrollbar_thumb_rect(Rect{0, 0, 200, 200}, 200, 0), Rect{});
    // The column's own content: a header and 40 rows of 24 px.
    s.set_scroll_offset(800);
    ASSERT_EQ(s.content_height(), 24 + 40 * 24);
    // The offset of 800 set above was clamped to 984 - 200 = 784, the last position at which the
    // content still fills the column.
    EXPECT_EQ(s.thumb_rect(), scrollbar_thumb_rect(Rect{0, 0, 200, 200}, 984, 784));
    // Two pixels above the bottom the strip is not the scrollbar: the press goes to the rows.
    const auto before = s.scroll_offset();
    // The track ends at 4 + 192 = 196, so 198 is below it although the x position is over the bar.
    s.on_mouse_down(mouse_at(195, 198));
    s.on_mouse_up(mouse_at(195, 198));
    EXPECT_EQ(s.scroll_offset(), before);
    // A press in the strip grabs the thumb by its middle.
    s.on_mouse_down(mouse_at(195, 4 + 19));
    // The thumb for 984 px of content is 39 px high, with its middle 19 px down. A press at 4 + 19
    // therefore puts its top at 4, the start of the track, which is offset 0: the column jumps
    // there from 784.
    EXPECT_EQ(s.scroll_offset(), 0);
    // Ends the grab, so that later pointer moves no longer scroll.
    s.on_mouse_up(mouse_at(195, 23));
    // Content that fits lets the wheel bubble.
    GitStatusSections small;
    small.register_children();
    small.arrange(Rect{0, 0, 200, 200});
    WheelEvent wheel;
    wheel.x = 10;
    wheel.y = 10;
    wheel.delta_y = -1;
    // Bubbling hands the wheel on to whatever contains the column; consuming it here would block
    // scrolling there although this column has nowhere to go.
    EXPECT_EQ(small.on_mouse_wheel(wheel), EventResult::Bubble);
}

TEST_F(GitPartsTest, HeaderCountsButtonsAndReleasesOnHiddenButtons) {
    GitStatusSections s;
    s.register_children();
    s.staged_list().set_items({file("s")});
    s.unstaged_list().set_items({file("a"), file("b")});
    s.arrange(Rect{0, 0, 300, 400});
    auto& staged = s.staged_header();
    auto& changes = s.changes_header();
    EXPECT_EQ(staged.count_right_edge(), 300 - 38);
    // The changes header keeps 26 px more free at its right end than the staged one, so its count
    // stands further left.
    EXPECT_EQ(changes.count_right_edge(), 300 - 64);
    // Not hovered: the count and the commit button show, the action buttons do not.
    const auto t = texts(paint(staged));
    // Only text is compared. The commit and action buttons draw no text, so this fixes the title
    // and the count and their order.
    EXPECT_EQ(t, (std::vector<std::string>{"STAGED CHANGES", "1"}));
    int actions = 0, commits = 0;
    staged.on_action = [&] { ++actions; };
    staged.on_commit = [&] { ++commits; };
    // The header is not hovered, so the action button is not painted, yet a release at its place
    // acts. The hit test goes by position and does not ask what is shown.
    staged.on_mouse_up(mouse_at(300 - 30, 10));
    EXPECT_EQ(actions, 1);
    const Rect commit = staged.commit_btn_frame();
    // Laid out from the count leftwards: the count ends at 262, its 5.5 px are rounded up to 6,
    // and the button takes the next 26, which puts it at 230. A wider count moves the button left.
    EXPECT_EQ(commit.x, 300 - 38 - (6 + 26));  // "1" is 5.5 px at 11 points
    staged.on_mouse_up(mouse_at(commit.x + 5, 10));
    EXPECT_EQ(commits, 1);
    // A release elsewhere on the header folds it.
    staged.on_mouse_up(mouse_at(20, 10));
    // Reached only by a release that hits neither button; the two before it must not have folded
    // the header, or this one would have opened it again.
    EXPECT_TRUE(staged.collapsed());
}

TEST_F(GitPartsTest, StatusListPaintsTheRowsOfTheVisibleBandOnly) {
    GitStatusList list(false);
    std::vector<GitStatusItem> items;
    for (int i = 0; i < 1000; ++i)
        items.push_back(file("f" + std::to_string(i) + ".txt"));
    list.set_items(std::move(items));
    // Scrolled: the list starts 4,800 px above the band, which is 100 px high.
    list.arrange(Rect{0, -4800, 200, 24000});
    const auto painted = [&](VisibleBand band) {
        list.set_visible_band(band);
        auto ctx = DrawContext::begin_recording(1.0f);
        list.paint(*ctx);
        std::vector<std::string> names;
        for (const auto& cmd : std::move(*ctx).finish_recording())
            if (const auto* t = std::get_if<fw::cmd::DrawTextEx>(&cmd); t && t->text.ends_with(".txt"))
                names.push_back(t->text);
        return names;
    };
    // 100 / 24 is a little over 4: rows 200 to 203 fit whole, and row 204, which starts at 96, is
    // cut by the end of the band but still painted.
    EXPECT_EQ(painted({0, 100}),
              (std::vector<std::string>{"f200.txt", "f201.txt", "f202.txt", "f203.txt", "f204.txt"}));
    // A band cutting into a row paints it; one past the list paints nothing.
    EXPECT_EQ(painted({10, 30}), (std::vector<std::string>{"f200.txt", "f201.txt"}));
    // The list ends at -4800 + 24000 = 19200, short of this band. The row range has to be clamped,
    // or it would run beyond the last item.
    EXPECT_TRUE(painted({19300, 19400}).empty());
}

TEST_F(GitPartsTest, StatusListSelectionButtonsAndDrag) {
    GitStatusList list(true);
    list.set_repo_root("/repo");
    // Rows are 24 px high, so the y values used below map to rows: 6 is a.txt, 30 is src/b.txt, 54
    // is c.txt and 78 is the submodule.
    list.set_items({file("a.txt"), file("src/b.txt"), file("c.txt"),
                    GitStatusItem{"sub", true, false, Status::Modified}});
    list.arrange(Rect{0, 0, 200, 96});
    std::vector<std::string> clicked;
    list.on_file_click = [&](const std::string& p) { clicked.push_back(p); };
    std::vector<std::pair<GitStatusAction, std::vector<std::string>>> actions;
    list.on_action = [&](GitStatusAction a, std::vector<std::string> p) {
        actions.emplace_back(a, std::move(p));
    };
    // Press and release at one point, so no drag can begin. The default x of 60 lies on the row
    // itself, left of the buttons at its right end.
    const auto click = [&](std::int32_t y, bool ctrl = false, bool shift = false, std::int32_t x = 60) {
        auto e = mouse_at(x, y);
        e.ctrl = ctrl;
        e.shift = shift;
        list.on_mouse_down(e);
        list.on_mouse_up(e);
    };
    // Shift without an anchor selects just the row.
    click(30, false, true);
    EXPECT_EQ(list.selection(), (std::set<std::string>{"src/b.txt"}));
    click(54, true);
    EXPECT_EQ(list.selection(), (std::set<std::string>{"src/b.txt", "c.txt"}));
    // Control on a selected row deselects it.
    click(54, true);
    EXPECT_EQ(list.selection(), (std::set<std::string>{"src/b.txt"}));
    // The range runs from the last clicked row, c.txt, up to a.txt. Control-clicking c.txt off
    // took it out of the selection but still left it as the anchor, which is why it comes back
    // here.
    click(6, false, true);
    EXPECT_EQ(list.selection(), (std::set<std::string>{"a.txt", "src/b.txt", "c.txt"}));
    // The primary button of a selected row stages the selection in list order; the discard button of
    // an unselected row only that row; the selection stays.
    click(30, false, false, 195);
    // This row is the submodule, which is not part of the selection, so its button acts on that
    // row alone. It is the same button as above, at x 195, and stages.
    click(78, false, false, 195);
    ASSERT_EQ(actions.size(), 2u);
    EXPECT_EQ(actions[0],
              (std::pair{GitStatusAction::Stage, std::vector<std::string>{"a.txt", "src/b.txt", "c.txt"}}));
    EXPECT_EQ(actions[1], (std::pair{GitStatusAction::Stage, std::vector<std::string>{"sub"}}));
    EXPECT_EQ(list.selection().size(), 3u);
    // A submodule row has no discard button: a press there is a click on the row.
    click(6 + 24 * 3, false, false, 200 - 42 + 5);
    // The press is 5 px into the place where other rows have their discard button. No action is
    // added, and the click replaces the three selected rows with this one.
    EXPECT_EQ(actions.size(), 2u);
    EXPECT_EQ(list.selection(), (std::set<std::string>{"sub"}));
    // Brings c.txt into the selection beside the submodule. The check on vanished rows below needs
    // it there, and the two drags in between leave the selection as it is.
    click(54, true);
    // The same point in the same row hits the discard button or nothing, depending on the first
    // argument alone. With nothing hit, the press belongs to the row.
    EXPECT_EQ(GitStatusList::hit_action_btn(true, 200 - 42 + 5, 5, 0, 200, false), GitStatusButton::Discard);
    EXPECT_EQ(GitStatusList::hit_action_btn(false, 200 - 42 + 5, 5, 0, 200, false), std::nullopt);
    // A press moved 5 pixels prepares a drag of the file under the pointer; its release is no click.
    clicked.clear();
    list.on_mouse_down(mouse_at(60, 6));
    list.on_mouse_move(mouse_at(60, 11));
    list.on_mouse_up(mouse_at(60, 11));
    // Five pixels are enough to count as a drag, even straight down and still inside the same row,
    // so the release must not open the file.
    EXPECT_TRUE(clicked.empty());
    list.on_mouse_down(mouse_at(60, 6));
    list.on_mouse_move(mouse_at(60, 30));
    const auto drag = list.take_pending_file_drag();
    ASSERT_TRUE(drag);
    // The press was on a.txt, but at y 30 the pointer is over src/b.txt, and that is the file
    // taken. The item carries the path joined to the repository root set above, and the bare name
    // as its label.
    EXPECT_EQ(drag->items, (std::vector<sidebar::FileDragItem>{{"/repo/src/b.txt", "b.txt", false}}));
    // Rows that vanish leave the selection; hover goes.
    list.set_items({file("c.txt")});
    // a.txt, src/b.txt and the submodule are gone from the list. Had the submodule stayed
    // selected, a later action on the selection would name a row that no longer exists.
    EXPECT_EQ(list.selection(), (std::set<std::string>{"c.txt"}));
    EXPECT_FALSE(list.hovered_row());
    // An empty list paints only its empty text.
    list.set_items({});
    EXPECT_EQ(texts(paint(list)), (std::vector<std::string>{"No changes"}));
}

TEST_F(GitPartsTest, StashExpansionIsKeptByNumberAndTheWipLabel) {
    GitStashList stashes;
    // `files` is just a number of entries to invent. It decides how many rows the stash adds when
    // it is expanded.
    const auto entry = [](std::uint32_t n, std::string message, std::size_t files) {
        core::GitStashEntry e{n, std::move(message), "main", "2 days ago", {}};
        for (std::size_t i = 0; i < files; ++i)
            e.files.push_back(core::GitChangedFile{"f" + std::to_string(i), Status::Modified});
        return e;
    };
    stashes.set_entries({entry(0, "", 2), entry(1, "two", 1)});
    stashes.arrange(Rect{0, 0, 300, 200});
    int toggles = 0;
    stashes.on_toggle = [&] { ++toggles; };
    std::vector<std::pair<StashButton, std::uint32_t>> actions;
    stashes.on_stash_action = [&](StashButton b, std::uint32_t n) { actions.emplace_back(b, n); };
    // A click on the empty part of the second stash expands it; its content grows by its files.
    stashes.on_mouse_up(mouse_at(100, 30));
    EXPECT_EQ(stashes.expanded(), (std::set<std::uint32_t>{1}));
    EXPECT_EQ(stashes.content_height(), 24 * 2 + 24);  // two stashes, one file shown
    EXPECT_EQ(toggles, 1);
    // A button on a row acts and does not expand.
    stashes.on_mouse_up(mouse_at(300 - 12 - 10, 10));
    // The button at the right end, 10 px inside the 12 px margin, is Drop. The callback gets the
    // number stored in the entry, which is what identifies a stash here.
    EXPECT_EQ(actions, (std::vector<std::pair<StashButton, std::uint32_t>>{{StashButton::Drop, 0}}));
    EXPECT_EQ(toggles, 1);
    // After a refresh where stash 1 became 0 and a new 1 came, number 1 stays expanded.
    stashes.set_entries({entry(0, "two", 1), entry(1, "three", 3)});
    // Expansion belongs to the number and not to the content: the stash called "two" was opened as
    // number 1 and is now number 0 and closed, while "three" has taken over its number and is
    // open.
    EXPECT_EQ(stashes.expanded(), (std::set<std::uint32_t>{1}));
    stashes.set_entries({entry(0, "only", 1)});
    // Number 1 no longer exists and is dropped from the set; if it were kept, the next stash to
    // get that number would appear already open.
    EXPECT_TRUE(stashes.expanded().empty());
    stashes.set_entries({entry(0, "", 0)});
    const auto t = texts(paint(stashes));
    // A stash without a message is labelled from its branch, so the row is not left blank.
    EXPECT_NE(std::find(t.begin(), t.end(), "WIP on main"), t.end());
}

TEST_F(GitPartsTest, RepositoryBreadcrumbLabelsAndHits) {
    EXPECT_EQ(repo_label("/srv/app"), "app");
    EXPECT_EQ(repo_label("C:\\repo\\"), "repo");
    // The root has no last component to show, so the path itself is the label.
    EXPECT_EQ(repo_label("/"), "/");
    RepoStackBreadcrumbs crumbs;
    crumbs.set_entries({"/work/app", "/work/app/libs/core"});
    crumbs.arrange(Rect{0, 0, 300, 24});
    EXPECT_EQ(crumbs.labels(), (std::vector<std::string>{"app", "core"}));
    std::vector<std::size_t> chosen;
    crumbs.on_select = [&](std::size_t i) { chosen.push_back(i); };
    crumbs.on_mouse_up(mouse_at(14, 12));  // "app" spans [12, 29)
    // Between two labels nothing is chosen; the expected list below has two indexes for three
    // releases.
    crumbs.on_mouse_up(mouse_at(35, 12));  // the gap
    crumbs.on_mouse_up(mouse_at(50, 12));  // "core" starts at 29 + 6 + 12
    EXPECT_EQ(chosen, (std::vector<std::size_t>{0, 1}));
}

// ---- the panel over the model ------------------------------------------------------------------------

class GitPanelTest : public testing::GitPanelFixture {
protected:
    // Plays an answer from git. The event carries no data, so root and files must be in the tab
    // before it is handled: the panel reads them from there. A root of nullopt stands for a
    // directory outside any repository.
    void changed_files(std::optional<std::string> root, std::vector<core::GitChangedFile> files) {
        tab().git_repo_root = std::move(root);
        tab().git_changed_files = std::move(files);
        app_state::handle_model_event(*panel, model_event::GitFilesChanged{});
    }
    fw::KeyEvent ctrl_enter() {
        fw::KeyEvent e;
        e.key.key = fw::Key::Enter;
        e.modifiers.bits = fw::Modifiers::kLeftCtrl;
        return e;
    }
};

TEST_F(GitPanelTest, ChangedFilesFillTheListsAndTheStackIgnoresALateParent) {
    // The third field of a changed file decides which list it goes to: true is staged, false is a
    // change.
    changed_files("/repo", {{"a.txt", Status::Modified, true}, {"b.txt", Status::Untracked, false}});
    auto& s = panel->status_sections();
    EXPECT_EQ(paths_of(s.staged_list().items()), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(paths_of(s.unstaged_list().items()), std::vector<std::string>{"b.txt"});
    EXPECT_EQ(panel->repo_stack(), std::vector<std::string>{"/repo"});
    EXPECT_TRUE(panel->main_repo_breadcrumbs_visible());

    // Entering a submodule asks for its repository and shows two breadcrumbs.
    panel->enter_submodule("libs/core");
    // intents() returns what was posted since the previous call and takes it away, so later checks
    // in these tests can expect a size of one, or read element 0, without counting older requests.
    const auto switched = intents<um::GitPanelSwitchRepo>();
    ASSERT_EQ(switched.size(), 1u);
    EXPECT_EQ(switched[0].root, "/repo/libs/core");
    // The stack grows as soon as the submodule is entered, before its repository has answered.
    // That is what makes the parent's answer recognisable as late.
    EXPECT_EQ(panel->repo_stack(), (std::vector<std::string>{"/repo", "/repo/libs/core"}));
    EXPECT_FALSE(panel->main_repo_breadcrumbs_visible());
    EXPECT_TRUE(panel->repo_breadcrumbs().visible());
    // The parent's late answer changes nothing.
    changed_files("/repo", {{"late.txt", Status::Modified, false}});
    // Entering had already emptied the lists, so b.txt is gone too: no file of the parent is shown
    // under the submodule's name while its answer is awaited.
    EXPECT_TRUE(s.unstaged_list().items().empty());
    changed_files("/repo/libs/core", {{"core.c", Status::Modified, false}});
    EXPECT_EQ(paths_of(s.unstaged_list().items()), std::vector<std::string>{"core.c"});
    EXPECT_EQ(panel->repo_stack().size(), 2u);
    // The first breadcrumb goes back.
    panel->repo_breadcrumbs().on_select(0);
    // Choosing a breadcrumb cuts the stack back to that entry and asks for its repository again,
    // since the lists shown belong to the submodule.
    EXPECT_EQ(intents<um::GitPanelSwitchRepo>()[0].root, "/repo");
    EXPECT_EQ(panel->repo_stack(), std::vector<std::string>{"/repo"});
    EXPECT_TRUE(panel->main_repo_breadcrumbs_visible());
}

TEST_F(GitPanelTest, StageButtonsAndAllGoOutAsOneRequestEach) {
    changed_files("/repo", {{"a.txt", Status::Modified, false},
                            {"b.txt", Status::Modified, false},
                            {"libs/core", Status::Modified, false, true, true}});
    auto& changes = panel->status_sections().unstaged_list();
    // Read after the files have arrived, because the list's frame depends on its rows. The first
    // row starts at f.y, so f.y + 10 is inside a.txt.
    const Rect f = changes.frame();
    // The hovered row's plus button.
    changes.on_mouse_move(mouse_at(f.x + f.w - 10, f.y + 10));
    changes.on_mouse_down(mouse_at(f.x + f.w - 10, f.y + 10));
    changes.on_mouse_up(mouse_at(f.x + f.w - 10, f.y + 10));
    auto staged = intents<um::GitPanelStage>();
    ASSERT_EQ(staged.size(), 1u);
    EXPECT_EQ(staged[0].paths, std::vector<std::string>{"a.txt"});
    EXPECT_TRUE(staged[0].stage);
    // No answer has come from git yet: the row has moved on the strength of the request alone.
    EXPECT_EQ(paths_of(panel->status_sections().staged_list().items()), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(panel->status_sections().staged_header().count(), 1u);
    // Stage all: the dirty submodule stays among the changes too.
    panel->stage_all_changes();
    staged = intents<um::GitPanelStage>();
    ASSERT_EQ(staged.size(), 1u);
    // The request names the dirty submodule as well. Staging everything does not filter it out,
    // unlike staging chosen paths, where stageable_paths() removes it.
    EXPECT_EQ(staged[0].paths, (std::vector<std::string>{"b.txt", "libs/core"}));
    EXPECT_EQ(paths_of(changes.items()), std::vector<std::string>{"libs/core"});
    panel->unstage_all_changes();
    staged = intents<um::GitPanelStage>();
    ASSERT_EQ(staged.size(), 1u);
    EXPECT_FALSE(staged[0].stage);
    EXPECT_TRUE(panel->status_sections().staged_list().items().empty());
    // The next answer replaces the optimistic lists with git's truth.
    changed_files("/repo", {{"a.txt", Status::Modified, false}});
    // b.txt and libs/core, still listed by the moves above, are not in the answer and disappear.
    // The lists are replaced and not merged.
    EXPECT_EQ(paths_of(changes.items()), std::vector<std::string>{"a.txt"});
}

TEST_F(GitPanelTest, ControlReturnCommitsOnlyAWrittenMessage) {
    auto& box = panel->commit_input();
    // The box is still empty. The key is consumed all the same, so that it does not go on to the
    // box as an ordinary Return.
    EXPECT_EQ(box.key_down_handler(ctrl_enter()), EventResult::Consume);
    box.set_value("   \n ");
    EXPECT_EQ(box.key_down_handler(ctrl_enter()), EventResult::Consume);
    auto sent = requests();
    EXPECT_TRUE(sent.empty()) << "a blank message was committed";
    box.set_value("Fix the frobnicator\n\nBody line");
    EXPECT_EQ(box.key_down_handler(ctrl_enter()), EventResult::Consume);
    // posted() empties the queue, so it is read once and kept: the first loop looks for the intent
    // that clears the generated message, and the second then hands the same messages to sent_for()
    // to get the requests out of them.
    auto all = model.posted();
    std::vector<core::protocol::GitCommit> commits;
    bool cleared = false;
    for (const auto& m : all)
        if (const auto* x = std::get_if<um::GitPanelIntent>(&m))
            if (std::holds_alternative<um::GitPanelClearGenerated>(x->what)) cleared = true;
    for (const auto& m : sent_for(std::move(all)))
        if (const auto* c = m.get_if<core::protocol::GitCommit>()) commits.push_back(*c);
    ASSERT_EQ(commits.size(), 1u);
    EXPECT_EQ(commits[0].message, "Fix the frobnicator\n\nBody line");
    EXPECT_EQ(commits[0].session_id, session);
    // On a branch this field stays unset; it is filled only when the tab has a detached head, as
    // in the next test.
    EXPECT_FALSE(commits[0].expected_detached_head);
    EXPECT_TRUE(cleared);
    // The message stays until the server has made the commit: a refused one keeps it.
    EXPECT_EQ(box.value(), "Fix the frobnicator\n\nBody line");
    // The event carries the session and the message that was committed, and it is this event, not
    // the sending, that empties the box.
    app_state::handle_model_event(*panel,
                                  model_event::GitCommitted{session, "Fix the frobnicator\n\nBody line"});
    EXPECT_EQ(box.value(), "");
    // Plain Return is the box's own.
    fw::KeyEvent plain;
    plain.key.key = fw::Key::Enter;
    // Bubble leaves the key to the box's own editing, so Return without Control is not taken for a
    // commit.
    EXPECT_EQ(box.key_down_handler(plain), EventResult::Bubble);
}

TEST_F(GitPanelTest, OnADetachedHeadTheDialogSaysWhereTheCommitGoes) {
    const std::string head = "0123456789abcdef0123456789abcdef01234567";
    tab().git_detached_head = head;
    // The second branch is marked as remote by its third field and is missing from the options
    // expected below: only local branches can take the commit.
    tab().git_branches = {
        {"main", false, false, {}}, {"origin/main", false, true, {}}, {"dev", false, false, {}}};
    // `target` and `create` are compared with the request when `sent` is true; otherwise the case
    // expects that no request leaves at all.
    struct Case {
        const char* name;
        std::function<void(DetachedDialog&)> answer;
        std::optional<std::string> target;  // none: nothing sent when `sent` is false
        bool create;
        bool sent;
    };
    const std::vector<Case> cases = {
        {"move to dev",
         [](DetachedDialog& d) {
             // Index 0 is the placeholder and the local branches follow, so 1 is main, 2 is dev
             // and 3 is the entry for a new branch.
             d.dropdown().set_selected_index(2);
             d.perform_move();
         },
         "dev", false, true},
        {"skip",
         [](DetachedDialog& d) {
             // Skip sends the commit without a target branch. It differs from cancelling, where
             // nothing is sent.
             d.perform_action({DetachedAction::Kind::Skip, {}});
         },
         std::nullopt, false, true},
        {"create",
         [this](DetachedDialog& d) {
             d.dropdown().set_selected_index(3);
             // With the entry for a new branch chosen, this sends nothing yet and opens a second
             // dialog that asks for the name.
             d.perform_move();
             ASSERT_NE(panel->input_dialog(), nullptr);
             // The suggested name is "detached-" and the first eight characters of the head. The
             // spaces around the name typed next are trimmed, so "  topic/x " is sent as
             // "topic/x".
             EXPECT_EQ(panel->input_dialog()->input().value(), "detached-01234567");
             panel->input_dialog()->input().set_value("  topic/x ");
             panel->input_dialog()->perform_confirm();
         },
         "topic/x", true, true},
        {"placeholder, then cancel",
         [](DetachedDialog& d) {
             d.perform_move();  // "— select a branch —": the dialog stays
             EXPECT_TRUE(d.is_open());
             d.perform_cancel();
         },
         std::nullopt, false, false},
        {"create, then cancel the name",
         [this](DetachedDialog& d) {
             d.dropdown().set_selected_index(3);
             d.perform_move();
             // Closing the name dialog without confirming must drop the waiting commit too and
             // close the first dialog; both are checked after the answer.
             panel->input_dialog()->hide();
         },
         std::nullopt, false, false},
    };
    auto& box = panel->commit_input();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        box.set_value("On the detached head");
        EXPECT_EQ(box.key_down_handler(ctrl_enter()), EventResult::Consume);
        ASSERT_NE(panel->detached_dialog(), nullptr);
        auto& dialog = *panel->detached_dialog();
        ASSERT_TRUE(dialog.is_open());
        EXPECT_EQ(dialog.head_hash(), "01234567");
        EXPECT_EQ(dialog.dropdown().options(),
                  (std::vector<std::string>{"\u2014 select a branch \u2014", "main", "dev",
                                            "+ Create new branch\u2026"}));
        // Each case starts on the placeholder again, although an earlier one left the dropdown on
        // another entry.
        EXPECT_EQ(dialog.dropdown().selected_index(), 0u);
        EXPECT_TRUE(requests().empty()) << "committed before the answer";
        c.answer(dialog);
        EXPECT_FALSE(dialog.is_open());
        // Cleared on every way out, so an abandoned commit cannot be sent by the answer to a later
        // question.
        EXPECT_FALSE(panel->pending_detached_commit());
        const auto sent = requests();
        if (!c.sent) {
            EXPECT_TRUE(sent.empty());
            EXPECT_EQ(box.value(), "On the detached head") << "a dropped commit keeps its message";
            continue;
        }
        ASSERT_EQ(sent.size(), 1u);
        const auto* commit = sent[0].message.get_if<core::protocol::GitCommit>();
        ASSERT_NE(commit, nullptr);
        EXPECT_EQ(commit->message, "On the detached head");
        // The whole hash goes out, although the dialog shows eight characters of it: the request
        // names the exact commit the user was asked about.
        EXPECT_EQ(commit->expected_detached_head, head);
        EXPECT_EQ(commit->target_branch, c.target);
        EXPECT_EQ(commit->create_branch, c.create);
        EXPECT_EQ(box.value(), "On the detached head") << "the message went before the commit was made";
        app_state::handle_model_event(*panel, model_event::GitCommitted{session, "On the detached head"});
        EXPECT_EQ(box.value(), "");
    }
}

TEST_F(GitPanelTest, TheTranslateButtonShowsATranslationOverTheTextUntilAnEdit) {
    auto& box = panel->commit_input();
    // Takes the messages out of the queue, so a result is what was asked since the last call; an
    // empty one means that no new translation was requested.
    const auto translations = [&] {
        std::vector<um::TranslateEditorText> out;
        for (auto& m : model.posted())
            if (auto* t = std::get_if<um::TranslateEditorText>(&m)) out.push_back(*t);
        return out;
    };
    box.set_value("One line");
    EXPECT_FALSE(box.is_translate_btn_visible_for_frame(box.height())) << "shown for a single line";
    box.set_value("  \n ");
    box.toggle_translation();
    EXPECT_TRUE(translations().empty()) << "a blank box was sent for translation";

    const std::string text = "Fix the parser\n\nIt dropped lines ";
    box.set_value(text);
    EXPECT_TRUE(box.is_translate_btn_visible_for_frame(box.height()));
    box.toggle_translation();
    auto asked = translations();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].component_id, box.id());
    EXPECT_EQ(asked[0].request_key, "git-commit-input-" + std::to_string(box.id()));
    // The text ends in a space, and it is sent exactly as typed: blankness is tested, but the text
    // is not trimmed.
    EXPECT_EQ(asked[0].text, text);
    EXPECT_EQ(asked[0].session, session);
    EXPECT_EQ(asked[0].path, "");

    // Answers for another box, and empty ones, change nothing.
    app_state::handle_model_event(*panel,
                                  model_event::TranslationResult{"x", "Autre", std::nullopt, box.id() + 1});
    app_state::handle_model_event(*panel, model_event::TranslationResult{"x", "", std::nullopt, box.id()});
    EXPECT_FALSE(box.is_translation_snapshot_visible());
    EXPECT_EQ(box.display_text(), text);

    const std::string translated = "Corrige el analizador\n\nPerd\u00eda l\u00edneas";
    app_state::handle_model_event(*panel,
                                  model_event::TranslationResult{"x", translated, std::nullopt, box.id()});
    // The key "x" in the answer is not the one that was asked with, and the answer is still
    // accepted. The box recognises its answer by the component id alone.
    EXPECT_TRUE(box.is_translation_snapshot_visible());
    EXPECT_EQ(box.display_text(), translated);
    EXPECT_EQ(box.value(), text) << "the translation replaced the message";
    // Read-only while shown.
    box.insert_text("typed");
    // The insertion is dropped and not redirected to the hidden message, which the reader could
    // not see changing.
    EXPECT_EQ(box.display_text(), translated);
    EXPECT_EQ(box.value(), text);
    // The button toggles without asking again.
    box.toggle_translation();
    EXPECT_FALSE(box.is_translation_snapshot_visible());
    EXPECT_EQ(box.display_text(), text);
    box.toggle_translation();
    EXPECT_TRUE(box.is_translation_snapshot_visible());
    // The kept snapshot is shown again, so switching back and forth costs one request in all.
    EXPECT_TRUE(translations().empty());
    // What is committed is the message as written.
    EXPECT_EQ(box.key_down_handler(ctrl_enter()), EventResult::Consume);
    const auto sent = requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].message.get_if<core::protocol::GitCommit>()->message, text);
    app_state::handle_model_event(*panel, model_event::GitCommitted{session, text});
    // Emptying the box after the commit changes its text, and the snapshot belongs to the old one.
    EXPECT_FALSE(box.translation_snapshot()) << "a new text kept the old translation";

    // An edit forgets the translation: the next press asks again.
    box.set_value(text);
    app_state::handle_model_event(*panel,
                                  model_event::TranslationResult{"x", translated, std::nullopt, box.id()});
    // Switches back to the message first: while the translation is shown, the insertion below
    // would be ignored and nothing would be edited.
    box.toggle_translation();
    box.insert_text("!");
    EXPECT_FALSE(box.translation_snapshot());
    box.toggle_translation();
    EXPECT_EQ(translations().size(), 1u);
}

TEST_F(GitPanelTest, TwoDiscardsWhileTheQuestionIsOpenAreOneRequest) {
    changed_files("/repo", {{"a.txt", Status::Modified, false}, {"b.txt", Status::Modified, false}});
    panel->handle_status_action(GitStatusAction::Discard, {"a.txt"});
    ASSERT_NE(panel->confirm_dialog(), nullptr);
    // "a.txt" is pending already and is not added twice. The open question covers the new file as
    // well, so one confirmation sends both paths.
    panel->handle_status_action(GitStatusAction::Discard, {"b.txt", "a.txt"});
    EXPECT_EQ(panel->pending_discard_paths(), (std::vector<std::string>{"a.txt", "b.txt"}));
    panel->confirm_dialog()->perform_confirm();
    const auto discards = intents<um::GitPanelDiscard>();
    ASSERT_EQ(discards.size(), 1u);
    EXPECT_EQ(discards[0].paths, (std::vector<std::string>{"a.txt", "b.txt"}));
    // Cancelling forgets what was pending.
    panel->handle_status_action(GitStatusAction::Discard, {"a.txt"});
    panel->confirm_dialog()->perform_cancel();
    // If these paths stayed, the next confirmed discard would take a.txt along although the user
    // had said no to it.
    EXPECT_TRUE(panel->pending_discard_paths().empty());
    EXPECT_TRUE(intents<um::GitPanelDiscard>().empty());
}

TEST_F(GitPanelTest, CdHereTypesOneQuotedWordAndOnlyWhileNoProgramRuns) {
    // The directory name holds a single quote, a command substitution and a double quote, each of
    // which a shell would act on if the name were typed unquoted.
    changed_files("/repo", {{"a'$(touch x)\"b/f.txt", Status::Modified, false}});
    auto& changes = panel->status_sections().unstaged_list();
    EXPECT_EQ(changes.cd_target_for_file("a'$(touch x)\"b/f.txt"), "/repo/a'$(touch x)\"b");
    changes.show_file_context_menu(0, 10, 10);
    changes.run_menu_action("cd_here");
    std::vector<um::TypeIntoSession> typed;
    for (const auto& m : model.posted())
        if (const auto* t = std::get_if<um::TypeIntoSession>(&m)) typed.push_back(*t);
    ASSERT_EQ(typed.size(), 1u);
    // The word stands in single quotes, where $( and the double quote are plain characters. The
    // one character that ends such quoting is the single quote itself: it is written as '\'',
    // which closes the quotes, adds an escaped quote and opens them again. The final \r makes the
    // shell run the line.
    EXPECT_EQ(typed[0].bytes, "cd '/repo/a'\\''$(touch x)\"b'\r");
    {
        // The block ends the access to the global state before the menu action runs, which has to
        // read that state itself to see the program's name.
        auto s = global::instance_mut();
        s->session_info(session)->app.name = "vim";
    }
    changes.run_menu_action("cd_here");
    // The first `cd` was taken out of the queue above, so any typing found here comes from the
    // second attempt.
    for (const auto& m : model.posted())
        EXPECT_FALSE(std::holds_alternative<um::TypeIntoSession>(m)) << "typed while a program runs";
}

TEST_F(GitPanelTest, GeneratedMessageWaitsForItsTabAndTheBoxTextIsKept) {
    // A message for a session that is not the active one stays parked.
    tab().git_generated_message = "Parked message";
    // The id is a fresh random one, so it does not match the session on show. The message stays in
    // the tab and the box stays empty.
    app_state::handle_model_event(*panel, model_event::GitCommitMessageReady{core::SessionId::new_random()});
    EXPECT_EQ(panel->commit_input().value(), "");
    EXPECT_TRUE(tab().git_generated_message);
    // The tab shown: the message goes into the box without animation.
    EXPECT_TRUE(panel->apply_pending_generated_commit_message(false));
    EXPECT_EQ(panel->commit_input().value(), "Parked message");
    // Taking the message does not erase it from the tab; the panel posts an intent and the model
    // does it. Without that intent the same message would be put into the box again.
    EXPECT_EQ(intents<um::GitPanelClearGenerated>().size(), 1u);
    // The box's text survives a save and restore of the session's state.
    fw::SessionPersistState saved;
    panel->save_state(saved);
    GitPanel restored;
    // Given the same window id as the saved panel before its children are registered, so that they
    // find the model of that window.
    restored.propagate_window_id(kWindow);
    restored.register_children();
    restored.restore_state(saved);
    EXPECT_EQ(restored.commit_input().value(), "Parked message");
}

TEST_F(GitPanelTest, TheAiButtonTypesTheMessageOutAndASecondPressStops) {
    auto& box = panel->commit_input();
    box.set_value("old");
    box.start_ai_generation();
    EXPECT_TRUE(box.ai_generating());
    // The old text goes as soon as generation starts and not when the message arrives.
    EXPECT_EQ(box.value(), "");
    // The wake is what keeps ticks coming while the box waits and types. It has to stop with the
    // generation, as checked below, or an idle panel would go on being woken.
    EXPECT_TRUE(box.typing_wake_running());
    tab().git_generated_message = "Add it";
    app_state::handle_model_event(*panel, model_event::GitCommitMessageReady{session});
    auto now = std::chrono::steady_clock::now();
    // "Add it" has six characters and takes two steps, and 20 ms is above the 15 ms limit between
    // them. The bound of ten ends the loop if the typing never finishes, and the checks below then
    // fail.
    for (int i = 0; i < 10 && box.ai_generating(); ++i)
        panel->tick(now += std::chrono::milliseconds(20));
    EXPECT_EQ(box.value(), "Add it");
    EXPECT_FALSE(box.ai_generating());
    EXPECT_FALSE(box.typing_wake_running());
    // The model drops the parked message once the box took it.
    apply_posted();
    // Holds only after apply_posted() has run the posted intents through the model; the panel does
    // not change the tab itself.
    EXPECT_FALSE(tab().git_generated_message);
    // A press while generating stops it; an error parked in the tab ends it too.
    panel->on_ai_button();
    // The same button starts and stops, depending on whether the box is generating.
    EXPECT_TRUE(box.ai_generating());
    panel->on_ai_button();
    EXPECT_FALSE(box.ai_generating());
    panel->on_ai_button();
    tab().git_generation_error = "model unavailable";
    // The same event reports success and failure: the tab holds either a message or an error, and
    // the panel looks there to see which. The error must end the generating state, or the next
    // press would stop instead of starting again.
    app_state::handle_model_event(*panel, model_event::GitCommitMessageReady{session});
    EXPECT_FALSE(box.ai_generating());
}

}  // namespace
}  // namespace quarn::app::ui::git

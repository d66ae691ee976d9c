// The git panel's history under Xvfb: the real application with its local server on a repository that
// git makes, with a merged side line and every commit dated in 2099 (so that "in the future" never
// changes): the history with its graph, and the card of a hovered commit, against reference images in
// a light and a dark look; a history longer than a page, wheeled to its end, where the next page is
// appended without the commit both pages hold; a commit clicked open to its files and closed again; and
// the card reached along its row, copied from and left, and shown again after a click into the branch
// pane's filter.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/support/git_screen.hpp"

namespace quarn::app::test {
namespace {

using namespace std::chrono_literals;

class GitHistoryScreen : public GitScreenTest, public ::testing::WithParamInterface<widgets::testing::Look> {
protected:
    // main: "Initial commit", "Main change", then "Merge side" of the side line ("Side one", "Side two"),
    // then "Newest change".
    void make_repository() {
        GitScreenTest::make_repository(R"(git init -q -b main
echo one > a.txt; git add a.txt; git commit -qm 'Initial commit'
git checkout -qb side
echo two > b.txt; git add b.txt; git commit -qm 'Side one'
echo three >> b.txt; git commit -qam 'Side two'
git checkout -q main
echo four >> a.txt; git commit -qam 'Main change'
git merge -q --no-ff side -m 'Merge side'
echo five >> a.txt; git commit -qam 'Newest change

The body says *why*.'
)");
    }

    // The card's window: the program's new window once the pointer rests on the history's last row.
    std::optional<Geometry> hover_last_commit(int bottom) {
        std::optional<Geometry> card;
        const int y = kSideY + bottom - 10;
        EXPECT_TRUE(wait_for([&] {
            const auto before = visible_windows(pid);
            xdotool({"mousemove", std::to_string(kSideX + 100), std::to_string(y - 2), "mousemove",
                     std::to_string(kSideX + 100), std::to_string(y)});
            return wait_for(
                [&] {
                    for (const auto& id : visible_windows(pid)) {
                        if (id == main_window || std::find(before.begin(), before.end(), id) != before.end())
                            continue;
                        if (const auto g = window_geometry(id); g && g->h >= 58 && g->w >= 200) card = g;
                    }
                    return card.has_value();
                },
                10s);
        })) << (snap("card"), "no commit card");
        return card;
    }
};

TEST_P(GitHistoryScreen, GraphAndCommitCard) {
    look = GetParam();
    make_repository();
    if (HasFatalFailure()) return;
    start(look_json(look));
    if (HasFatalFailure()) return;
    const auto side = settled_history();
    ASSERT_TRUE(side) << (snap("history"), "the git tab showed no history");
    // The last row is found on the grab that matched: an earlier settled frame may hold fewer rows.
    const auto shown = expect_grab_reference([&] { return grab(kSideX, kSideY, kSideW, kSideH); },
                                             look.file_name("git-history"));
    ASSERT_TRUE(shown);
    const int bottom = history_bottom(*shown);
    ASSERT_GE(bottom, 0) << (snap("history"), "no history rows on the matched grab");

    // The oldest commit's card opens beside the row, right of the sidebar.
    const auto card = hover_last_commit(bottom);
    ASSERT_TRUE(card);
    EXPECT_GE(card->x, kSideX + kSideW - 20);
    EXPECT_LE(card->w, 320);
    const Geometry g = *card;
    expect_grab_reference([&] { return grab(g.x, g.y, g.w, g.h); }, look.file_name("git-tip"));
    park_pointer();
    quit();
}

// The card reached along its row and down into its body, a few words of the message selected and
// copied with a press, and left: it closes. After a click into the branch pane's filter, a hovered commit
// still shows its card.
using GitHistoryCard = GitHistoryScreen;

TEST_F(GitHistoryCard, CanBeReachedCopiedFromAndLeft) {
    make_repository();
    if (HasFatalFailure()) return;
    start(look_json(look));
    if (HasFatalFailure()) return;
    const auto side = settled_history();
    ASSERT_TRUE(side) << (snap("history"), "the git tab showed no history");
    const int bottom = history_bottom(*side);
    const auto card = hover_last_commit(bottom);
    ASSERT_TRUE(card);
    const Geometry g = *card;
    const auto open = [&] {
        const auto ids = visible_windows(pid);
        return std::any_of(ids.begin(), ids.end(), [&](const std::string& id) {
            const auto at = window_geometry(id);
            return id != main_window && at && at->x == g.x && at->y == g.y;
        });
    };
    // Along the row to the card, then down to its body's first line, a step at a time.
    const int row_y = kSideY + bottom - 10;
    for (int x = kSideX + 100; x < g.x + 16; x += 12)
        xdotool({"mousemove", std::to_string(x), std::to_string(row_y)});
    for (int y = row_y; y < g.y + 45; y += 6)
        xdotool({"mousemove", std::to_string(g.x + 16), std::to_string(y)});
    EXPECT_TRUE(open()) << (snap("reached"), "the card closed on the way");
    // "Initial" selected with a drag, then copied by a press.
    set_clipboard("nothing yet");
    xdotool({"mousemove", std::to_string(g.x + 17), std::to_string(g.y + 46), "mousedown", "1", "mousemove",
             std::to_string(g.x + 40), std::to_string(g.y + 46), "mousemove", std::to_string(g.x + 60),
             std::to_string(g.y + 46), "mouseup", "1"});
    xdotool({"mousemove", std::to_string(g.x + 60), std::to_string(g.y + 46), "click", "1"});
    EXPECT_TRUE(wait_for([] {
        const auto text = clipboard();
        return !text.empty() && std::string("Initial commit").starts_with(text);
    })) << "copied: "
        << clipboard();
    EXPECT_TRUE(open()) << "the card closed on the copy";
    // Out of the card, over the terminal: it closes.
    xdotool({"mousemove", std::to_string(g.x + g.w + 40), std::to_string(g.y + g.h + 40)});
    EXPECT_TRUE(wait_for([&] { return !open(); })) << (snap("left"), "the card stayed");

    // A click into the branch pane's filter, the pane closed again: a hovered commit shows its card.
    click_at(kSideX + 40, kHeaderY + 14);
    click_at(kSideX + 60, kHeaderY + 28 + 16);
    click_at(kSideX + 40, kHeaderY + 14);
    park_pointer();
    EXPECT_TRUE(hover_last_commit(bottom)) << "no card after a click into the filter";
    quit();
}

INSTANTIATE_TEST_SUITE_P(Looks, GitHistoryScreen, widgets::testing::looks(widgets::WindowThemeConfig::Cosmos),
                         widgets::testing::look_test_name);

// The history list on screen, right of its graph's lane and left of its scrollbar.
inline constexpr int kListX = kSideX + 26, kListY = kHeaderY + 28, kListW = kSideW - 26 - 16;
inline constexpr int kListH = kY + kHeight - 2 - kListY;

std::optional<xt::Image> history_list() {
    return grab(kListX, kListY, kListW, kListH);
}

// Two rows of a grab alike, pixel for pixel: what a commit listed twice shows.
bool same_rows(const xt::Image& list, std::pair<int, int> a, std::pair<int, int> b) {
    if (a.second - a.first != b.second - b.first) return false;
    const std::size_t row = static_cast<std::size_t>(list.width) * 4;
    return std::equal(list.rgba.begin() + a.first * row, list.rgba.begin() + a.second * row,
                      list.rgba.begin() + b.first * row);
}

using GitHistoryPaging = GitScreenTest;

// 103 commits: a page of 100, then the next one from the 100th on, which lists that commit again.
TEST_F(GitHistoryPaging, TheEndAppendsTheNextPageOnce) {
    make_repository(R"(git init -q -b main
for n in $(seq 1 103); do git commit -q --allow-empty -m "Commit $n"; done
)");
    if (HasFatalFailure()) return;
    start(look_json(look));
    if (HasFatalFailure()) return;
    // The list fills the panel down to its bottom once the first page shows.
    ASSERT_TRUE(wait_for([&] {
        const auto list = history_list();
        if (list && ink_bands(*list).size() >= 6) return true;
        click_at(kGitTabX, kGitTabY);
        return false;
    })) << (snap("history"), "the git tab showed no history");

    // The wheel down to the end: the next page is appended without the commit both pages hold.
    const auto wheel = [&] {
        xdotool({"mousemove", std::to_string(kListX + 60), std::to_string(kListY + 100), "click", "--repeat",
                 "40", "--delay", "5", "5"});
        // (Off the list within the window: the row under the pointer would stay lit.)
        xdotool({"mousemove", std::to_string(kListX + 60), std::to_string(kHeaderY - 40)});
        return history_list();
    };
    const auto end = expect_grab_reference(wheel, look.file_name("git-history-end"));
    ASSERT_TRUE(end);
    const auto rows = ink_bands(*end);
    for (std::size_t i = 1; i < rows.size(); ++i)
        EXPECT_FALSE(same_rows(*end, rows[i - 1], rows[i])) << "row " << i << " repeats the one above";
    quit();
}

using GitHistoryFiles = GitScreenTest;

// A click on a commit lists its three files below it, and a second click folds them away.
TEST_F(GitHistoryFiles, ACommitClickListsItsFiles) {
    make_repository(R"(git init -q -b main
echo one > a.txt; git add a.txt; git commit -qm 'Initial commit'
mkdir docs; echo b > b.txt; echo c > docs/c.md; echo two >> a.txt; git add .; git commit -qm 'Three files'
echo three >> a.txt; git commit -qam 'Newest change'
)");
    if (HasFatalFailure()) return;
    start(look_json(look));
    if (HasFatalFailure()) return;
    std::vector<std::pair<int, int>> rows;
    ASSERT_TRUE(wait_for([&] {
        const auto list = history_list();
        if (list && (rows = ink_bands(*list)).size() == 3) return true;
        click_at(kGitTabX, kGitTabY);
        return false;
    })) << (snap("history"), "the git tab showed no history of three commits");

    // "Three files", the second row.
    const int y = kListY + (rows[1].first + rows[1].second) / 2;
    click_at(kListX + 60, y);
    EXPECT_TRUE(wait_for([&] {
        const auto list = history_list();
        return list && ink_bands(*list).size() == 6;
    })) << (snap("files"), "the commit's files were not listed");
    // The files' badges and names, then the commit below them.
    expect_grab_reference(history_list, look.file_name("git-history-files"));

    click_at(kListX + 60, y);
    EXPECT_TRUE(wait_for([&] {
        const auto list = history_list();
        return list && ink_bands(*list).size() == 3;
    })) << (snap("folded"), "the files stayed");
    quit();
}

}  // namespace
}  // namespace quarn::app::test

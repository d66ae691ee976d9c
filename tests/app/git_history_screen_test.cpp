// The git panel's history under Xvfb: the real application with its local server on a repository that
// git makes, with a merged side line and every commit dated in 2099 (so that "in the future" never
// changes): the history with its graph, and the card of a hovered commit, against reference images in
// a light and a dark look.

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

INSTANTIATE_TEST_SUITE_P(Looks, GitHistoryScreen, widgets::testing::looks(widgets::WindowThemeConfig::Cosmos),
                         widgets::testing::look_test_name);

}  // namespace
}  // namespace quarn::app::test

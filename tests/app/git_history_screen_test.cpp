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

#include "app/support/preview_screen.hpp"

namespace quarn::app::test {
namespace {

using namespace std::chrono_literals;

// The sidebar's Git tab, and the git panel below its path row and that row's border (the path names
// the project's random folder).
inline constexpr int kGitTabX = kX + 68, kGitTabY = kY + 56;
inline constexpr int kSideX = kX + 2, kSideY = kY + 97, kSideW = 214, kSideH = 445;

class GitHistoryScreen : public PreviewScreenTest, public ::testing::WithParamInterface<widgets::testing::Look> {
protected:
    // main: "Initial commit", "Main change", then "Merge side" of the side line ("Side one", "Side two"),
    // then "Newest change".
    void make_repository() {
        const std::string script = R"(set -e
cd "$0"
export GIT_AUTHOR_NAME=Ann GIT_AUTHOR_EMAIL=ann@example.com GIT_COMMITTER_NAME=Ann GIT_COMMITTER_EMAIL=ann@example.com
export GIT_AUTHOR_DATE='2099-03-05 14:30:00 +0000' GIT_COMMITTER_DATE='2099-03-05 14:30:00 +0000'
git init -q -b main
echo one > a.txt; git add a.txt; git commit -qm 'Initial commit'
git checkout -qb side
echo two > b.txt; git add b.txt; git commit -qm 'Side one'
echo three >> b.txt; git commit -qam 'Side two'
git checkout -q main
echo four >> a.txt; git commit -qam 'Main change'
git merge -q --no-ff side -m 'Merge side'
echo five >> a.txt; git commit -qam 'Newest change

The body says *why*.'
)";
        const auto r = quarn::test::run_process({"sh", "-c", script, project.string()});
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    }

    void snap(const std::string& name) {
        if (auto w = grab(kX, kY, kWidth, kHeight))
            xt::write_png(std::string(QUARN_BINARY_DIR) + "/actual-git-history-" + name + ".png", *w);
    }

    // The panel once it shows the git tab with its history rows and two grabs agree (none otherwise); the Git tab is
    // clicked again while it does not (the sidebar opens on its recent folders).
    std::optional<xt::Image> settled_history() {
        std::optional<xt::Image> last, now;
        const bool settled = wait_for([&] {
            last = std::move(now);
            now = grab(kSideX, kSideY, kSideW, kSideH);
            if (!now) return false;
            if (history_bottom(*now) < 0) {
                xdotool({"mousemove", std::to_string(kGitTabX), std::to_string(kGitTabY), "click", "1"});
                park_pointer();
                return false;
            }
            return last && last->rgba == now->rgba;
        });
        if (!settled) return std::nullopt;
        return now;
    }

    // The lowest inked row of the sidebar grab's lower half, where the history ends; -1 before its rows
    // are drawn.
    static int history_bottom(const xt::Image& side) {
        const auto bands = ink_bands(side);
        if (bands.empty() || bands.back().second < side.height / 2 || bands.back().second >= side.height - 2)
            return -1;
        return bands.back().second;
    }

    // A grab against reference `name`: the settled one when the references are being written, else
    // grabbed until it matches. The grab compared, none when there was none.
    template <class Grab>
    std::optional<xt::Image> expect_grab_reference(Grab&& take, const std::string& name) {
        std::optional<xt::Image> shot;
        if (widgets::testing::updating_references()) {
            std::optional<xt::Image> last;
            wait_for([&] {
                last = std::move(shot);
                shot = take();
                return last && shot && last->rgba == shot->rgba;
            });
        } else {
            const auto expected = xt::read_png(std::string(QUARN_APP_REFERENCE_DIR) + "/" + name);
            wait_for([&] {
                shot = take();
                return shot && expected && widgets::testing::matches_reference(*shot, *expected);
            });
        }
        EXPECT_TRUE(shot) << "nothing to grab for " << name;
        if (!shot) return shot;
        widgets::testing::expect_reference(*shot, QUARN_APP_REFERENCE_DIR, name);
        return shot;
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

    widgets::testing::Look look{};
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
    const auto shown =
        expect_grab_reference([&] { return grab(kSideX, kSideY, kSideW, kSideH); }, look.file_name("git-history"));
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

#pragma once
// The git panel of the application under Xvfb on a repository that git makes: where the panel is on
// screen, git run on the project to set things up and to check what the program did, and the panel
// shown with its history.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/support/explorer_screen.hpp"

namespace quarn::app::test {

// The sidebar's Git tab, and the git panel below its path row and that row's border (the path names
// the project's random folder).
inline constexpr int kGitTabX = kX + 68, kGitTabY = kY + 56;
inline constexpr int kSideX = kX + 2, kSideY = kY + 97, kSideW = 214, kSideH = 445;
// The history header's top on screen, below the status sections.
inline constexpr int kHeaderY = kY + 330;

class GitScreenTest : public ExplorerScreenTest {
protected:
    // Runs a shell script in the project folder as Ann, every commit dated in 2099 (so that "in the
    // future" never changes).
    void make_repository(const std::string& script) {
        const std::string prelude = R"(set -e
cd "$0"
export GIT_AUTHOR_NAME=Ann GIT_AUTHOR_EMAIL=ann@example.com GIT_COMMITTER_NAME=Ann GIT_COMMITTER_EMAIL=ann@example.com
export GIT_AUTHOR_DATE='2099-03-05 14:30:00 +0000' GIT_COMMITTER_DATE='2099-03-05 14:30:00 +0000'
)";
        const auto r = quarn::test::run_process({"sh", "-c", prelude + script, project.string()});
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    }
    // git in `folder` (the project by default): its output without the last line break.
    std::string git(const std::vector<std::string>& args, const std::filesystem::path& folder = {}) {
        std::vector<std::string> argv = {"git", "-C", (folder.empty() ? project : folder).string()};
        argv.insert(argv.end(), args.begin(), args.end());
        auto out = quarn::test::run_process(argv).out;
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }
    // Waits until git says `expected`; false when it never does.
    bool until_git(const std::vector<std::string>& args, const std::string& expected,
                   const std::filesystem::path& folder = {}) {
        return wait_for([&] { return git(args, folder) == expected; });
    }

    // The panel once it shows the git tab with its history rows and branch and two grabs agree (none
    // otherwise); the Git tab is clicked again while it does not (the sidebar opens on its recent folders).
    std::optional<xt::Image> settled_history() {
        std::optional<xt::Image> last, now;
        const bool settled = wait_for([&] {
            last = std::move(now);
            now = grab(kSideX, kSideY, kSideW, kSideH);
            if (!now) return false;
            if (history_bottom(*now) < 0 || !branch_named(*now)) {
                xdotool({"mousemove", std::to_string(kGitTabX), std::to_string(kGitTabY), "click", "1"});
                park_pointer();
                return false;
            }
            return last && last->rgba == now->rgba;
        });
        if (!settled) return std::nullopt;
        return now;
    }

    // Whether the history header names the branch: it does once the server has answered with the
    // repository, and its fetch, pull and push buttons act only from then on.
    static bool branch_named(const xt::Image& side) {
        constexpr int kTop = kHeaderY - kSideY + 4;
        const std::uint8_t* bg = side.at(2, kTop);
        for (int y = kTop; y < kTop + 20; ++y)
            for (int x = 2; x < 150; ++x)
                if (!same_pixel(side, x, y, bg)) return true;
        return false;
    }
    // The lowest inked row of the sidebar grab's lower half, where the history ends; -1 before its rows
    // are drawn.
    static int history_bottom(const xt::Image& side) {
        const auto bands = ink_bands(side);
        if (bands.empty() || bands.back().second < side.height / 2 || bands.back().second >= side.height - 2)
            return -1;
        return bands.back().second;
    }
};

}  // namespace quarn::app::test

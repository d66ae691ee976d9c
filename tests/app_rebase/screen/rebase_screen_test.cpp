// An interactive rebase as a user drives it, on a private Xvfb with the real programs: the branch pane's
// menu opens the todo list onto main, a card dragged to the end and another set to drop; the stop on a
// file with three conflicts resolved with one hunk taken as main's in merge mode, one as the commit's in
// split mode and one rewritten in raw mode, saved and continued to the finished page. git then shows the
// new order without the dropped commit and the file holds what was chosen; the queue, conflict and
// finished pages match their references in both looks. Abort at the stop puts HEAD back. "Resolve all
// with AI" writes the fake model's answers and continues, a hunk taken by hand meanwhile comes back with
// one Control+Z, and its Cancel stops the run on the server; a file a merge left in conflict, opened from
// the git panel, resolves in the same editor.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/support/fake_model.hpp"
#include "app/support/preview_screen.hpp"
#include "common/test_process.hpp"

namespace quarn::app::test {
namespace {

// The sidebar's Git tab; the history header's branch selector; the branch pane's second row (main).
constexpr int kGitTabX = kX + 68, kGitTabY = kY + 56;
constexpr int kSelectorX = kX + 55, kSelectorY = kY + 343;
constexpr int kMainRowX = kX + 45, kMainRowY = kY + 453;
// The content area right of the sidebar, and its header's left and right buttons.
constexpr int kContentX = kX + 226, kContentY = kY + 41, kContentW = kWidth - 226;
constexpr int kHeaderY = kY + 61, kLeftButtonX = kX + 269, kRightButtonX = kX + 840;
// The todo list's cards (46 pixels apart), their drag handle and action button.
constexpr int kCardY = kY + 148, kCardPitch = 46, kHandleX = kX + 253, kActionX = kX + 847;
// At the stop: the first file of the list, the editor's mode toggle and Save.
constexpr int kFileRowX = kX + 293, kFileRowY = kY + 218;
constexpr int kToolbarY = kY + 205, kSplitX = kX + 720, kRawX = kX + 763, kSaveX = kX + 845;
// Where the merge mode shows the first hunk's "Use main (target)" and split mode the second's
// "Use … (incoming)".
constexpr int kTakeMainX = kX + 637, kTakeMainY = kY + 285;
constexpr int kTakeIncomingX = kX + 767, kTakeIncomingY = kY + 546;

// The conflict view's "Resolve all with AI", and Cancel in its place while the run goes on.
constexpr int kAiAllX = kX + 800, kAiAllY = kY + 150, kAiCancelX = kX + 850;
// A conflicted file from the git panel: its row, its hunk's "Use feature" and Save.
// (The view beside the terminal keeps 680 pixels, at most 85 % of the 674 right of the sidebar.)
constexpr int kConflictRowX = kX + 50, kConflictRowY = kY + 175, kLayoutX = kX + 747, kLayoutY = kY + 57;
constexpr int kTakeFeatureX = kX + 780, kTakeFeatureY = kY + 215;
constexpr int kConflictSaveX = kX + 845, kConflictSaveY = kY + 155;

// Fixed names and dates: the cards show hashes and relative dates ("in the future" stays true).
const std::vector<std::string> kGitEnv = {
    "GIT_AUTHOR_NAME=Ada Tester",        "GIT_AUTHOR_EMAIL=ada@example.invalid",
    "GIT_COMMITTER_NAME=Ada Tester",     "GIT_COMMITTER_EMAIL=ada@example.invalid",
    "GIT_AUTHOR_DATE=@4070908800 +0000", "GIT_COMMITTER_DATE=@4070908800 +0000"};

// "line 1" to "line 30", lines 3, 15 and 27 followed by `tag` when it is not empty.
std::string list(const std::string& tag) {
    std::string out;
    for (int n = 1; n <= 30; ++n) {
        out += "line " + std::to_string(n);
        if (!tag.empty() && (n == 3 || n == 15 || n == 27)) out += " " + tag;
        out += "\n";
    }
    return out;
}

class RebaseScreenTest : public PreviewScreenTest {
protected:
    std::string git(std::vector<std::string> args) {
        std::vector<std::string> argv = {"env"};
        argv.insert(argv.end(), kGitEnv.begin(), kGitEnv.end());
        argv.insert(argv.end(), {"git", "-C", project.string()});
        argv.insert(argv.end(), args.begin(), args.end());
        auto out = quarn::test::run_process(argv).out;
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }
    void commit(const std::string& name, const std::string& bytes, const std::string& subject) {
        std::ofstream(project / name, std::ios::binary | std::ios::trunc) << bytes;
        git({"add", "-A"});
        git({"commit", "-q", "-m", subject});
    }
    // main: "Start the list", then "Edit the list on main"; feature from the first: "Add notes",
    // "Rework the list" (the three lines main edits too) and "Tweak the readme". feature is checked out.
    void make_repo() {
        git({"init", "-q", "-b", "main"});
        for (const auto& [key, value] :
             std::vector<std::pair<std::string, std::string>>{{"user.name", "Ada Tester"},
                                                              {"user.email", "ada@example.invalid"},
                                                              {"commit.gpgsign", "false"},
                                                              {"core.autocrlf", "false"}})
            git({"config", key, value});
        std::ofstream(project / "README", std::ios::binary) << "Read me.\n";
        commit("list.txt", list(""), "Start the list");
        git({"checkout", "-q", "-b", "feature"});
        commit("notes.txt", "notes\n", "Add notes");
        commit("list.txt", list("feature"), "Rework the list");
        commit("README", "Read me twice.\n", "Tweak the readme");
        git({"checkout", "-q", "main"});
        commit("list.txt", list("main"), "Edit the list on main");
        git({"checkout", "-q", "feature"});
        // An upstream for the finished page's force push to go to.
        git({"branch", "-q", "-u", "main", "feature"});
        feature_tip = git({"rev-parse", "HEAD"});
        // Commits the rebase makes get the same date.
        extra_env = {"GIT_COMMITTER_DATE=@4070908800 +0000"};
    }
    void click_at(int x, int y) {
        xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"});
    }
    // Holds ink: `bands` runs of rows other than its top-left pixel.
    static bool shows_bands(int x, int y, int w, int h, std::size_t bands) {
        const auto area = grab(x, y, w, h);
        return area && ink_bands(*area).size() >= bands;
    }
    // Presses at (x, y) until `changed` holds of the area at (ax, ay, aw, ah), grabbed before.
    bool click_until_changed(int x, int y, int ax, int ay, int aw, int ah) {
        // What the area shows once two grabs agree: a paint still on its way is no answer to the click.
        std::optional<xt::Image> before, last;
        wait_for([&] {
            last = std::move(before);
            before = grab(ax, ay, aw, ah);
            return last && before && last->rgba == before->rgba;
        });
        if (!before) return false;
        return wait_for([&] {
            click_at(x, y);
            return wait_for(
                [&] {
                    const auto now = grab(ax, ay, aw, ah);
                    return now && now->rgba != before->rgba;
                },
                5s);
        });
    }
    // The Git tab, the branch pane, main's menu and its rebase entry, until the todo list shows its
    // three cards.
    void open_todo_list() {
        const auto cards = [] { return shows_bands(kX + 240, kCardY - 19, 640, 3 * kCardPitch, 3); };
        ASSERT_TRUE(wait_for(
            [&] {
                click_at(kGitTabX, kGitTabY);
                if (!wait_for([] { return shows_bands(kX + 10, kY + 330, 200, 26, 1); }, 5s)) return false;
                click_at(kSelectorX, kSelectorY);
                if (!wait_for([] { return shows_bands(kX + 20, kMainRowY - 10, 100, 20, 1); }, 5s))
                    return false;
                xdotool({"mousemove", std::to_string(kMainRowX), std::to_string(kMainRowY), "click", "3"});
                std::optional<Geometry> menu;
                if (!wait_for([&] { return (menu = other_window(pid, main_window)).has_value(); }, 5s))
                    return false;
                // The third entry: "Rebase Current Branch onto 'main'".
                click_at(menu->x + 60, menu->y + 70);
                return wait_for(cards, 10s);
            },
            90s))
            << "the todo list did not show";
        park_pointer();
    }
    // Start Rebase, until the stop lists its file; then (with `open`) the file, until the editor shows
    // it.
    void start_until_stop(bool open = true) {
        // git has stopped, and the page shows the file and the header's "Skip commit" (the todo list's
        // last card, still shown until the click is handled, inks the file row's place too).
        const auto stopped = [&] {
            return !git({"rev-parse", "-q", "--verify", "REBASE_HEAD"}).empty() &&
                   shows_bands(kFileRowX - 30, kFileRowY - 10, 150, 20, 1) &&
                   shows_bands(kX + 700, kY + 50, 80, 22, 1);
        };
        ASSERT_TRUE(wait_for([&] {
            click_at(kRightButtonX, kHeaderY);
            return wait_for(stopped, 10s);
        })) << "no stop on list.txt";
        // Stopped on "Rework the list".
        EXPECT_EQ(git({"rev-parse", "REBASE_HEAD"}), git({"rev-parse", "feature~1"}));
        if (!open) return;
        ASSERT_TRUE(click_until_changed(kFileRowX, kFileRowY, kX + 490, kY + 230, 380, 340))
            << "the editor did not open";
        park_pointer();
    }
    // Conflicts sent to `model`; the repository made and its rebase started until the stop.
    void stop_for_ai(const FakeModel& model) {
        server_sections = ", " + model.llm_section("git_conflict");
        make_repo();
        start(R"({"theme_mode": "light", "window_theme": "Amber"})");
        if (HasFatalFailure()) return;
        open_todo_list();
        if (HasFatalFailure()) return;
        start_until_stop(false);
    }
    void expect_content_reference(int height, const std::string& name) {
        expect_area_reference(kContentX, kContentY, kContentW, height, name);
    }
    // docs/plan.txt left in conflict by a merge of feature into main.
    void make_merge_conflict() {
        git({"init", "-q", "-b", "main"});
        git({"config", "user.name", "Ada Tester"});
        git({"config", "user.email", "ada@example.invalid"});
        std::filesystem::create_directories(project / "docs");
        commit("docs/plan.txt", "plan\nsteps\nend\n", "Start the plan");
        git({"checkout", "-q", "-b", "feature"});
        commit("docs/plan.txt", "plan\nsteps on feature\nend\n", "Plan on feature");
        git({"checkout", "-q", "main"});
        commit("docs/plan.txt", "plan\nsteps on main\nend\n", "Plan on main");
        git({"merge", "-q", "feature"});
        ASSERT_EQ(git({"diff", "--name-only", "--diff-filter=U"}), "docs/plan.txt");
    }
    std::string feature_tip;
};

class RebaseReference : public RebaseScreenTest,
                        public ::testing::WithParamInterface<widgets::testing::Look> {};

TEST_P(RebaseReference, ReorderedDroppedAndResolvedInThreeModesFinishes) {
    const auto& look = GetParam();
    make_repo();
    start(look_json(look));
    if (HasFatalFailure()) return;
    open_todo_list();
    if (HasFatalFailure()) return;

    // The first card ("Add notes") dragged onto the lower half of the last, released once it has left
    // its place: the second card's hash and subject then stand first.
    const int first = kCardY, last = kCardY + 2 * kCardPitch;
    const auto subject = [](int y) { return grab(kX + 320, y - 10, 200, 20); };
    const auto before = subject(first), second = subject(first + kCardPitch);
    ASSERT_TRUE(before && second);
    xdotool({"mousemove", std::to_string(kHandleX), std::to_string(first), "mousedown", "1"});
    for (int y = first + 8; y <= last + 10; y += 12)
        xdotool({"mousemove", std::to_string(kHandleX), std::to_string(y)});
    xdotool({"mousemove", std::to_string(kHandleX), std::to_string(last + 12)});
    EXPECT_TRUE(wait_for([&] {
        const auto now = subject(first);
        return now && now->rgba != before->rgba;
    })) << "the card is not dragged";
    xdotool({"mouseup", "1"});
    park_pointer();
    ASSERT_TRUE(wait_for([&] {
        const auto now = subject(first);
        return now && now->rgba == second->rgba;
    })) << "the card did not move";
    // The new second card ("Tweak the readme") set to Drop, the menu's fifth entry.
    std::optional<Geometry> menu;
    ASSERT_TRUE(wait_for([&] {
        click_at(kActionX, kCardY + kCardPitch);
        return wait_for([&] { return (menu = other_window(pid, main_window)).has_value(); }, 5s);
    })) << "no action menu";
    ASSERT_TRUE(click_until_changed(menu->x + 60, menu->y + 126, kX + 268, kCardY + kCardPitch - 8, 50, 16))
        << "the card was not set to drop";
    park_pointer();
    expect_content_reference(240, look.file_name("rebase-queue"));

    start_until_stop();
    if (HasFatalFailure()) return;
    expect_content_reference(510, look.file_name("rebase-conflict"));

    // Merge mode: the first hunk as main has it.
    ASSERT_TRUE(click_until_changed(kTakeMainX, kTakeMainY, kX + 490, kY + 270, 380, 110));
    // Split mode: the second as the commit has it.
    ASSERT_TRUE(click_until_changed(kSplitX, kToolbarY, kX + 490, kY + 230, 380, 20));
    ASSERT_TRUE(click_until_changed(kTakeIncomingX, kTakeIncomingY, kX + 490, kY + 535, 380, 45));
    // Raw mode: the third's marker lines replaced by one typed line.
    ASSERT_TRUE(click_until_changed(kRawX, kToolbarY, kX + 490, kY + 230, 380, 20));
    click_at(kX + 700, kY + 340);
    keys("super+End");
    for (const char* key :
         {"Up", "Up", "Up", "End", "shift+Up", "shift+Up", "shift+Up", "shift+Up", "shift+Home"})
        keys(key);
    xdotool({"type", "line 27 both"});
    park_pointer();

    std::string expected = list("");
    expected.replace(expected.find("line 3\n"), 6, "line 3 main");
    expected.replace(expected.find("line 15\n"), 7, "line 15 feature");
    expected.replace(expected.find("line 27\n"), 7, "line 27 both");
    ASSERT_TRUE(wait_for([&] {
        click_at(kSaveX, kToolbarY);
        return wait_for([&] { return read_file(project / "list.txt") == expected; }, 5s);
    })) << read_file(project / "list.txt");

    // Continue, until git has finished.
    ASSERT_TRUE(wait_for([&] {
        click_at(kRightButtonX, kHeaderY);
        return wait_for(
            [&] {
                return git({"log", "--format=%s", "main..HEAD"}) == "Add notes\nRework the list";
            },
            10s);
    })) << git({"status"});
    park_pointer();
    EXPECT_EQ(git({"symbolic-ref", "--short", "HEAD"}), "feature");
    EXPECT_EQ(git({"rev-parse", "HEAD~2"}), git({"rev-parse", "main"}));
    EXPECT_EQ(read_file(project / "list.txt"), expected);
    EXPECT_EQ(read_file(project / "notes.txt"), "notes\n");
    EXPECT_EQ(read_file(project / "README"), "Read me.\n");
    expect_content_reference(510, look.file_name("rebase-finished"));
    quit();
}

INSTANTIATE_TEST_SUITE_P(Looks, RebaseReference, widgets::testing::looks(WindowThemeConfig::Cosmos),
                         widgets::testing::look_test_name);

TEST_F(RebaseScreenTest, AbortAtTheStopPutsHeadBack) {
    make_repo();
    start(R"({"theme_mode": "light", "window_theme": "Amber"})");
    if (HasFatalFailure()) return;
    open_todo_list();
    if (HasFatalFailure()) return;
    start_until_stop();
    if (HasFatalFailure()) return;
    ASSERT_NE(git({"rev-parse", "HEAD"}), feature_tip);
    click_at(kLeftButtonX, kHeaderY);
    EXPECT_TRUE(wait_for([&] {
        return git({"rev-parse", "HEAD"}) == feature_tip &&
               git({"symbolic-ref", "--short", "HEAD"}) == "feature";
    })) << git({"status"});
    EXPECT_EQ(read_file(project / "list.txt"), list("feature"));
    EXPECT_EQ(git({"status", "--porcelain"}), "");
    quit();
}

// At the stop, with list.txt resolved and staged, a history file's diff and a file opened from the
// explorer take the content area; git stays in the rebase with the resolution staged, and closing each
// brings the rebase back.
TEST_F(RebaseScreenTest, ADiffOrAFileOpenedAtTheStopLeavesTheRebaseGoing) {
    make_repo();
    start(R"({"theme_mode": "light", "window_theme": "Amber"})");
    if (HasFatalFailure()) return;
    open_todo_list();
    if (HasFatalFailure()) return;
    // The history settled on three rows; before the rebase, the branch's own.
    std::optional<xt::Image> last, now;
    const auto settled_history = [&] {
        last = std::move(now);
        now = grab(kX + 20, kY + 358, 150, 84);
        return last && now && last->rgba == now->rgba && ink_bands(*now).size() == 3;
    };
    ASSERT_TRUE(wait_for(settled_history)) << (snap("history"), "no history before the rebase");
    const auto branch_history = now;
    start_until_stop(false);
    if (HasFatalFailure()) return;
    std::ofstream(project / "list.txt", std::ios::binary | std::ios::trunc) << list("both");
    git({"add", "list.txt"});
    const auto in_rebase = [&] {
        return !git({"rev-parse", "-q", "--verify", "REBASE_HEAD"}).empty() &&
               git({"status", "--porcelain", "--", "list.txt"}) == "M  list.txt";
    };
    ASSERT_TRUE(in_rebase()) << git({"status"});
    // The rebase page's header, with its "Skip commit".
    const auto rebase_shown = [] { return shows_bands(kX + 700, kY + 50, 80, 22, 1); };
    // Where the diff and the editor show their first rows, below their headers.
    const auto pane = [] { return grab(kX + 240, kY + 80, 300, 200); };

    // The history's first commit opened, then its first file: its diff shows where the rebase was.
    const auto before = pane();
    ASSERT_TRUE(before);
    // (One click: a second would fold the commit again.)
    const auto files_shown = [] { return shows_bands(kX + 20, kY + 390, 150, 14, 1); };
    // The stop's history, once it lists its three commits ("Add notes" first) and has settled: the
    // branch's history may still show until the stop's arrives, and a click on it opens another commit.
    ASSERT_TRUE(wait_for([&] { return settled_history() && now->rgba != branch_history->rgba; }))
        << (snap("history"), "no history of three commits");
    const auto stop_history = now;
    click_at(kX + 60, kY + 372);
    // The first commit's files, once the model has them and the history has been painted with them:
    // before that the next commit's row stands where the file row will, and a click there opens it.
    const std::string head = git({"rev-parse", "HEAD"});
    ASSERT_TRUE(wait_for([&] {
        for (const auto& line : log_lines("quarn", "client applied commit file list"))
            if (line.find("commit=" + head + " ") != std::string::npos) return true;
        return false;
    })) << (snap("files"), "the model did not get the commit's files");
    ASSERT_TRUE(wait_for([&] {
        last = std::move(now);
        now = grab(kX + 20, kY + 358, 150, 84);
        return last && now && last->rgba == now->rgba && now->rgba != stop_history->rgba && files_shown();
    })) << (snap("files"), "the commit's files did not show");
    ASSERT_TRUE(wait_for([&] {
        click_at(kX + 70, kY + 397);
        return wait_for(
            [&] {
                const auto now = pane();
                return now && now->rgba != before->rgba && !rebase_shown();
            },
            5s);
    })) << (snap("diff"), "the file's diff did not show");
    park_pointer();
    EXPECT_TRUE(wait_for(in_rebase)) << git({"status"});
    EXPECT_NE(git({"rev-parse", "HEAD"}), feature_tip);
    // Closed, the diff gives the place back to the rebase.
    click_at(kX + 544, kY + 57);
    EXPECT_TRUE(wait_for(rebase_shown)) << "the rebase did not come back";

    // A file opened from the explorer does the same: README, below "..", and .git.
    ASSERT_TRUE(wait_for([&] {
        click_at(kX + 42, kY + 56);
        xdotool({"mousemove", std::to_string(kX + 60), std::to_string(kY + 163), "click", "--repeat", "2",
                 "--delay", "60", "1"});
        return wait_for([&] { return !rebase_shown(); }, 5s);
    })) << (snap("file"), "the file did not open");
    park_pointer();
    EXPECT_TRUE(in_rebase()) << git({"status"});
    click_at(kX + 544, kY + 57);
    EXPECT_TRUE(wait_for(rebase_shown)) << "the rebase did not come back";
    EXPECT_TRUE(in_rebase()) << git({"status"});
    quit();
}

// The fake model's answer for the hunk at line `n`: both sides' words in one line.
std::string ai_answer(int n) {
    return R"({"lines": ["line )" + std::to_string(n) +
           R"( both"], "explanation": "kept both sides", )"
           R"("confidence": 0.9})";
}

// "Resolve all with AI" at the stop: the fake model answers list.txt's three hunks one by one, the file
// is written with its answers and the summary lists it, and Continue finishes the rebase with it.
TEST_F(RebaseScreenTest, ResolveAllWithAiWritesTheAnswersAndContinues) {
    FakeModel model(ai_answer(3));
    if (HasFailure()) return;
    queue_answer(model.port, ai_answer(15));
    queue_answer(model.port, ai_answer(27));
    stop_for_ai(model);
    if (HasFatalFailure()) return;

    std::string expected = list("");
    for (const int n : {3, 15, 27}) {
        const auto line = "line " + std::to_string(n) + "\n";
        expected.replace(expected.find(line), line.size() - 1, "line " + std::to_string(n) + " both");
    }
    ASSERT_TRUE(wait_for([&] {
        click_at(kAiAllX, kAiAllY);
        return wait_for([&] { return read_file(project / "list.txt") == expected; }, 15s);
    })) << read_file(project / "list.txt")
        << model.requests();
    park_pointer();
    // Each hunk went to the model with both sides.
    const auto requests = model.requests();
    for (const char* side : {"line 3 main", "line 15 feature", "line 27 main"})
        EXPECT_NE(requests.find(side), std::string::npos) << side;
    expect_content_reference(510, "rebase-ai-summary-light-amber.png");

    ASSERT_TRUE(wait_for([&] {
        click_at(kRightButtonX, kHeaderY);
        return wait_for(
            [&] {
                return git({"log", "--format=%s", "main..HEAD"}) ==
                       "Tweak the readme\nRework the list\nAdd notes";
            },
            10s);
    })) << git({"status"});
    EXPECT_EQ(read_file(project / "list.txt"), expected);
    EXPECT_EQ(git({"status", "--porcelain"}), "");
    quit();
}

// "Resolve all with AI" while the user takes the first hunk as main has it: the model's answer, held
// until then, replaces it and the file is written with the answers; Control+Z in the merge mode brings
// the hand-made hunk back into its card, and Save writes it over the answer.
TEST_F(RebaseScreenTest, UndoBringsBackTheHunkTheAiAnswerReplaced) {
    FakeModel model(ai_answer(3), true);
    if (HasFailure()) return;
    queue_answer(model.port, ai_answer(15));
    queue_answer(model.port, ai_answer(27));
    stop_for_ai(model);
    if (HasFatalFailure()) return;

    ASSERT_TRUE(wait_for([&] {
        click_at(kAiAllX, kAiAllY);
        return wait_for([&] { return model.requests().find("line 3 main") != std::string::npos; }, 10s);
    })) << model.requests();
    // While the model holds its first answer: the file opened, its first hunk taken as main has it.
    ASSERT_TRUE(click_until_changed(kFileRowX, kFileRowY, kX + 490, kY + 230, 380, 340))
        << "the editor did not open";
    ASSERT_TRUE(click_until_changed(kTakeMainX, kTakeMainY, kX + 490, kY + 270, 380, 110));
    park_pointer();
    const auto mine = grab(kX + 490, kY + 270, 380, 110);
    ASSERT_TRUE(mine);
    model.release();

    const auto with = [](const std::string& first) {
        std::string out = list("");
        out.replace(out.find("line 3\n"), 6, first);
        out.replace(out.find("line 15\n"), 7, "line 15 both");
        out.replace(out.find("line 27\n"), 7, "line 27 both");
        return out;
    };
    ASSERT_TRUE(wait_for([&] { return read_file(project / "list.txt") == with("line 3 both"); }))
        << read_file(project / "list.txt") << model.requests();
    // The card shows the answer in place of the hand-made hunk.
    EXPECT_TRUE(wait_for([&] {
        const auto now = grab(kX + 490, kY + 270, 380, 110);
        return now && now->rgba != mine->rgba;
    }));

    // Control+Z with the merge view focused, until the card shows the hand-made hunk again.
    EXPECT_TRUE(wait_for([&] {
        click_at(kX + 700, kY + 420);
        keys("ctrl+z");
        park_pointer();
        return wait_for(
            [&] {
                const auto now = grab(kX + 490, kY + 270, 380, 110);
                return now && now->rgba == mine->rgba;
            },
            5s);
    })) << "the card does not show the hand-made hunk again";
    // Save writes it over the answer the run wrote.
    EXPECT_TRUE(wait_for([&] {
        click_at(kSaveX, kToolbarY);
        return wait_for([&] { return read_file(project / "list.txt") == with("line 3 main"); }, 5s);
    })) << read_file(project / "list.txt");
    EXPECT_EQ(git({"diff", "--name-only", "--diff-filter=U"}), "");
    quit();
}

// Cancel while "Resolve all with AI" waits on the model's second answer, held until the cancellation
// has reached the server: the run ends there before the third hunk is asked for, and nothing is written.
TEST_F(RebaseScreenTest, CancellingResolveAllStopsTheRunOnTheServer) {
    FakeModel model(ai_answer(3));
    if (HasFailure()) return;
    queue_answer(model.port, ai_answer(15), 0, /*hold=*/true);
    server_log = true;
    stop_for_ai(model);
    if (HasFatalFailure()) return;

    const auto asked = [&] {
        const auto text = model.requests();
        std::size_t n = 0;
        for (std::size_t at = 0; (at = text.find("/chat/completions", at)) != std::string::npos; ++at)
            ++n;
        return n;
    };
    const auto server_says = [&](const std::string& line) {
        const auto logs = app.home() / ".ostrelterminal" / "logs" / "quarn-server";
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(logs, ec))
            if (read_file(entry.path()).find(line) != std::string::npos) return true;
        return false;
    };
    ASSERT_TRUE(wait_for([&] {
        click_at(kAiAllX, kAiAllY);
        return wait_for([&] { return asked() == 2; }, 10s);
    })) << model.requests();
    ASSERT_TRUE(wait_for([&] {
        click_at(kAiCancelX, kAiAllY);
        return wait_for([&] { return server_says("[rebase-ai] Cancelling AI resolve run"); }, 3s);
    })) << "no cancellation reached the server";
    park_pointer();
    model.release();
    EXPECT_TRUE(wait_for([&] { return server_says("[rebase-ai] Run cancelled"); }));
    EXPECT_EQ(asked(), 2u);
    EXPECT_NE(read_file(project / "list.txt").find("<<<<<<<"), std::string::npos);
    quit();
}

// A file left in conflict by a merge, opened from the git panel: its name and folder above the same
// conflict editor, one hunk taken as the merged branch has it and saved; git then holds it resolved.
TEST_F(RebaseScreenTest, ConflictedFileFromTheGitPanelResolvesInTheSameEditor) {
    make_merge_conflict();
    if (HasFatalFailure()) return;
    start(R"({"theme_mode": "light", "window_theme": "Amber"})");
    if (HasFatalFailure()) return;

    ASSERT_TRUE(wait_for(
        [&] {
            click_at(kGitTabX, kGitTabY);
            click_at(kConflictRowX, kConflictRowY);
            // The banner's " · docs", right of where the terminal's prompt and cursor stand.
            return wait_for([] { return shows_bands(kX + 280, kY + 47, 80, 20, 1); }, 5s);
        },
        90s))
        << "the conflicted file did not open";
    // The banner's layout button: the view alone in the content area, where the card has room.
    ASSERT_TRUE(click_until_changed(kLayoutX, kLayoutY, kX + 600, kY + 100, 200, 100));
    park_pointer();
    expect_content_reference(510, "conflicted-file-light-amber.png");

    ASSERT_TRUE(click_until_changed(kTakeFeatureX, kTakeFeatureY, kX + 490, kY + 200, 380, 110));
    ASSERT_TRUE(wait_for([&] {
        click_at(kConflictSaveX, kConflictSaveY);
        return wait_for(
            [&] { return read_file(project / "docs/plan.txt") == "plan\nsteps on feature\nend\n"; }, 5s);
    })) << read_file(project / "docs/plan.txt");
    EXPECT_TRUE(wait_for([&] {
        return git({"diff", "--name-only", "--diff-filter=U"}).empty();
    })) << git({"status"});
    EXPECT_EQ(git({"status", "--porcelain"}), "M  docs/plan.txt");
    quit();
}

// In a 1200-pixel window the conflicted file beside the terminal has room for its hunk's buttons and
// Save: it resolves without leaving the split.
TEST_F(RebaseScreenTest, AConflictedFileBesideTheTerminalHasRoomForItsButtons) {
    make_merge_conflict();
    if (HasFatalFailure()) return;
    start(R"({"theme_mode": "light", "window_theme": "Amber"})");
    if (HasFatalFailure()) return;
    xdotool({"windowsize", main_window, "1200", std::to_string(kHeight)});
    ASSERT_TRUE(
        wait_for([&] { return window_geometry(main_window) && window_geometry(main_window)->w == 1200; }));
    ASSERT_TRUE(wait_for(
        [&] {
            click_at(kGitTabX, kGitTabY);
            click_at(kConflictRowX, kConflictRowY);
            return wait_for([] { return shows_bands(kX + 280, kY + 47, 80, 20, 1); }, 5s);
        },
        90s))
        << "the conflicted file did not open";
    park_pointer();
    // The view keeps 680 pixels right of the sidebar; its hunk's "Use feature" and Save stand where
    // they stand in a view of that width alone.
    ASSERT_TRUE(click_until_changed(kTakeFeatureX + 3, kTakeFeatureY, kX + 490, kY + 200, 380, 110))
        << (snap("take"), "no hunk button to take");
    ASSERT_TRUE(wait_for([&] {
        click_at(kConflictSaveX + 3, kConflictSaveY);
        return wait_for(
            [&] { return read_file(project / "docs/plan.txt") == "plan\nsteps on feature\nend\n"; }, 5s);
    })) << (snap("save"), read_file(project / "docs/plan.txt"));
    EXPECT_EQ(git({"status", "--porcelain"}), "M  docs/plan.txt");
    // (Its close button back on the screen.)
    xdotool({"windowsize", main_window, std::to_string(kWidth), std::to_string(kHeight)});
    ASSERT_TRUE(
        wait_for([&] { return window_geometry(main_window) && window_geometry(main_window)->w == kWidth; }));
    quit();
}

}  // namespace
}  // namespace quarn::app::test

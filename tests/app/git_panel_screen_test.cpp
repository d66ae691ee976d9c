// The git panel's status half under Xvfb: the real application with its local server on a repository
// that git makes (a staged file, modified and untracked ones named with blanks and accented letters,
// a stash, a submodule on a branch and one detached), driven with xdotool and checked with git itself:
// a row's stage button, a stage git refuses, a confirmed discard, a commit typed into the box (refused
// first by a hook, the message kept), a stash of everything with its message dropped again and an older
// one applied, a submodule entered and left through its breadcrumbs, "cd" into folders whose names hold
// quotes, a command substitution or a line feed, the box's text kept across a restart, the AI button
// typing out the model's message, stopped by a second press or ended by an error, a message for another
// tab waiting for it, and the panel against reference images in a light and a dark look.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/support/explorer_screen.hpp"
#include "app/support/fake_model.hpp"

namespace quarn::app::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The sidebar's Git tab; the panel's left edge and width, and the top of its body below the path row.
constexpr int kGitTabX = kX + 68, kGitTabY = kY + 56;
constexpr int kPanelX = kX, kPanelW = 220, kBodyTop = kY + 97;
// The commit box, and the status sections below the commit area, 24 points a row.
constexpr int kBoxX = kPanelX + 12, kBoxY = kBodyTop + 8, kBoxW = kPanelW - 24;
constexpr int kSectionsTop = kBodyTop + 42;
// The splitter below the sections, which start with 40 % of the 461 points below the commit area.
constexpr int kSplitterY = kSectionsTop + 184 + 3;
// The path row above the body.
constexpr int kPathY = kBodyTop - 24;

// The fixture's files as git lists them.
inline const std::string kNotes = "caf\u00e9 notes.txt";
inline const std::string kCommitted = "first line\n";

class GitPanelScreen : public ExplorerScreenTest {
protected:
    // main holds mod.txt, the notes and two submodules made from a repository beside the project: libs/core
    // on its branch main, libs/vendor detached. A stash "Saved work"; then added.txt staged, both files
    // edited and "new file.txt" untracked. Every date is in 2099, so that no relative date changes.
    void make_repository(const std::string& more = "") {
        const std::string script = R"(set -e
export GIT_AUTHOR_NAME=Ann GIT_AUTHOR_EMAIL=ann@example.com GIT_COMMITTER_NAME=Ann GIT_COMMITTER_EMAIL=ann@example.com
export GIT_AUTHOR_DATE='2099-03-05 14:30:00 +0000' GIT_COMMITTER_DATE='2099-03-05 14:30:00 +0000'
export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1
mkdir -p "$1" && cd "$1"
git init -q -b main
echo core > core.c; git add core.c; git commit -qm 'Core'
cd "$0"
git init -q -b main
notes=$(printf 'caf\303\251 notes.txt')
printf 'first line\n' > mod.txt; printf 'notes\n' > "$notes"
git add .; git commit -qm 'Initial commit'
git -c protocol.file.allow=always submodule --quiet add "$1" libs/core
git -c protocol.file.allow=always submodule --quiet add "$1" libs/vendor
git -C libs/vendor checkout -q --detach
git commit -qm 'Submodules'
printf 'stashed\n' >> mod.txt; git stash push -q -m 'Saved work'
printf 'added\n' > added.txt; git add added.txt
printf 'second line\n' >> mod.txt; printf 'more notes\n' >> "$notes"
printf 'new\n' > 'new file.txt'
)" + more;
        const auto r = quarn::test::run_process(
            {"sh", "-c", script, project.string(), (app.home() / "core-origin").string()});
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        // Who commits from the panel.
        write_file(app.home() / ".gitconfig", "[user]\n\tname = Ann\n\temail = ann@example.com\n");
    }
    // git in the project (or `dir`), its output.
    std::string git(std::vector<std::string> args, const fs::path& dir = {}) {
        args.insert(args.begin(),
                    {"git", "-c", "core.quotepath=false", "-C", (dir.empty() ? project : dir).string()});
        return quarn::test::run_process(args).out;
    }
    static std::vector<std::string> lines(const std::string& text) {
        std::vector<std::string> out;
        for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
            out.push_back(text.substr(at, end - at));
        return out;
    }

    // The middle of the 24-point slot `slot` of the status sections, counted from their top.
    static int slot_y(int slot) { return kSectionsTop + 24 * slot + 12; }
    // The sections' right edge (no scrollbar shows once the splitter gave them room).
    int right = kPanelX + kPanelW;
    // A row's buttons: the last one (stage or unstage) and the one before it (discard).
    int primary_x() const { return right - 10; }
    int discard_x() const { return right - 32; }

    // The application on the project with the Git tab shown, once the status sections hold `slots` rows and
    // headers and nothing below them.
    void show_git(int slots) {
        start(look_json(look));
        if (HasFatalFailure()) return;
        open_git_tab(slots);
    }
    // The fixture's repository (and `more` of the script), shown; `model`: the git model the server asks.
    void show_repository(int slots, const std::string& more = "", const FakeModel* model = nullptr) {
        if (model) server_sections = ", " + model->llm_section("git");
        make_repository(more);
        if (HasFatalFailure()) return;
        show_git(slots);
    }
    void open_git_tab(int slots) {
        // The Git tab is clicked until it is the lit one and the sections' first header shows (the sidebar
        // opens on Recent).
        ASSERT_TRUE(wait_for([&] {
            if (!window_in_place()) return false;
            const auto bar = grab(kX, kGitTabY, 220, 1);
            const auto top = sections(1);
            if (bar && !same_pixel(*bar, 58, 0, bar->at(160, 0)) && top && slot_inked(*top, 0)) return true;
            click_at(kGitTabX, kGitTabY);
            return false;
        })) << (snap("tab"), "the Git tab did not show");
        // The splitter dragged to the bottom gives the sections their most: 85 % of the space below the box.
        const std::string x = std::to_string(kPanelX + 100);
        xdotool({"mousemove", x, std::to_string(kSplitterY), "mousedown", "1", "mousemove", x,
                 std::to_string(kSplitterY + 20), "mousemove", x, std::to_string(kY + kHeight - 10),
                 "mouseup", "1"});
        park_pointer();
        wait_for_slots(slots, "rows");
    }
    // Whether a slot of the sections holds ink, left of the button column.
    static bool slot_inked(const xt::Image& sections, int slot) {
        const int y0 = slot * 24;
        const std::uint8_t* bg = sections.at(0, y0 + 12);
        for (int y = y0 + 3; y < y0 + 21; ++y)
            for (int x = 8; x < sections.width - 60; ++x)
                if (!same_pixel(sections, x, y, bg)) return true;
        return false;
    }
    // Waits until the sections hold `slots` rows and headers and nothing below them, in two frames alike.
    void wait_for_slots(int slots, const char* what) {
        std::optional<xt::Image> last;
        ASSERT_TRUE(wait_for([&] {
            if (!window_in_place()) return false;
            auto now = sections(slots + 1);
            if (!now) return false;
            bool ok = true;
            for (int slot = 0; slot <= slots && ok; ++slot)
                ok = slot_inked(*now, slot) == (slot < slots);
            const bool settled = ok && last && last->rgba == now->rgba;
            last = std::move(now);
            return settled;
        })) << (snap(what), "the git panel did not show ")
            << slots << " slots of " << what;
    }
    static std::optional<xt::Image> sections(int slots) {
        return grab(kPanelX, kSectionsTop, kPanelW - 20, 24 * slots);
    }
    // Moves onto a point (twice: a pointer already there sends no motion) and clicks there.
    void hover_click(int x, int y, const std::string& button = "1") {
        xdotool({"mousemove", std::to_string(x + 1), std::to_string(y), "mousemove", std::to_string(x),
                 std::to_string(y)});
        xdotool({"click", button});
    }
    // The program's new window after `act`: a menu, or a dialog once it holds the keyboard focus.
    std::optional<std::pair<std::string, Geometry>> window_after(const std::function<void()>& act,
                                                                 bool dialog = true) {
        const auto before = visible_windows(pid);
        act();
        std::optional<std::pair<std::string, Geometry>> found;
        wait_for([&] { return (found = dialog ? new_dialog(before) : new_window(before)).has_value(); });
        return found;
    }
    // The commit box's text, read through its own Select All and Copy.
    // (A mark the copy replaces, so that an empty box is told from a copy not yet made.)
    std::string box_text() {
        const std::string mark = "(no copy of the box)";
        set_clipboard(mark);
        click_at(kBoxX + 40, kBoxY + 13);
        keys("ctrl+a");
        keys("ctrl+c");
        std::string text = mark;
        wait_for([&] { return (text = clipboard()) != mark; }, 5s);
        return text == mark ? std::string() : text;
    }
    // The program's log holds `needle`.
    bool logged(const std::string& needle) {
        std::error_code ec;
        for (const auto& entry :
             fs::directory_iterator(app.home() / ".ostrelterminal" / "logs" / "quarn", ec)) {
            std::ifstream in(entry.path());
            for (std::string line; std::getline(in, line);)
                if (line.find(needle) != std::string::npos) return true;
        }
        return false;
    }
    // Whether a grab holds a pixel of the error or warning colour.
    static bool has_alarm_colour(const std::optional<xt::Image>& img) {
        if (!img) return false;
        for (int y = 0; y < img->height; ++y)
            for (int x = 0; x < img->width; ++x) {
                const std::uint8_t* p = img->at(x, y);
                if (p[0] > 170 && p[2] < 120 && p[0] - p[1] > 50) return true;
            }
        return false;
    }
    // Waits for an error toast: its icon's stroke in the error colour. The bubble is centred on the whole
    // window below the title bar, so a long message reaches over the sidebar; it may wait its turn
    // behind the connection's messages, three seconds each.
    bool error_shown() {
        const auto error = look.colors().error;
        const std::uint8_t rgb[3] = {error.r(), error.g(), error.b()};
        return wait_for([&] {
            const auto now = grab(kX, kY + 41, kWidth, kHeight - 41);
            return now && holds_pixel(*now, rgb);
        });
    }
    // Ink runs of the path row, split at gaps of 6 points: one per label and separator.
    static std::vector<std::pair<int, int>> path_words() {
        const auto row = grab(kPanelX + 2, kPathY, kPanelW - 4, 24);
        if (!row) return {};
        return ink_words(*row, {4, 20}, 6);
    }
};

TEST_F(GitPanelScreen, StageDiscardAndCommitReachGit) {
    // The staged header, added.txt, the changes header, the notes, mod.txt, new file.txt, then the stashes
    // and submodules headers.
    show_repository(8);
    if (HasFatalFailure()) return;

    // The notes' stage button: slot 3.
    hover_click(primary_x(), slot_y(3));
    EXPECT_TRUE(wait_for([&] {
        return lines(git({"diff", "--cached", "--name-only"})) ==
               std::vector<std::string>{"added.txt", kNotes};
    })) << git({"diff", "--cached", "--name-only"});
    // Two staged rows now: mod.txt is the first change, in slot 4; its discard asks first.
    wait_for_slots(8, "staged");
    if (HasFatalFailure()) return;
    const auto dialog = window_after([&] { hover_click(discard_x(), slot_y(4)); });
    ASSERT_TRUE(dialog) << (snap("discard"), "no confirmation");
    EXPECT_NE(read_file(project / "mod.txt"), kCommitted) << "discarded before the answer";
    const Geometry& d = dialog->second;  // its Discard button in the bottom right corner
    click_at(d.x + d.w - 48, d.y + d.h - 28);
    EXPECT_TRUE(wait_for([&] { return read_file(project / "mod.txt") == kCommitted; }))
        << read_file(project / "mod.txt");

    // A message typed into the box and Control+Return: a commit git refuses (its hook says no) keeps
    // the message in the box; once the hook lets it through the commit takes it and the box empties.
    const auto hook = project / ".git" / "hooks" / "pre-commit";
    fs::create_directories(hook.parent_path());
    std::ofstream(hook) << "#!/bin/sh\necho not yet >&2\nexit 1\n";
    fs::permissions(hook, fs::perms::owner_all);
    click_at(kBoxX + 40, kBoxY + 13);
    xdotool({"type", "Add the notes"});
    keys("ctrl+Return");
    EXPECT_TRUE(error_shown()) << (snap("refused"), "no word of the refused commit");
    EXPECT_EQ(box_text(), "Add the notes") << "the refused commit took the message";
    fs::remove(hook);
    keys("ctrl+Return");
    EXPECT_TRUE(wait_for([&] {
        return git({"log", "-1", "--format=%B"}) == "Add the notes\n\n";
    })) << (snap("commit"), git({"log", "-1", "--format=%B"}));
    EXPECT_EQ(lines(git({"show", "--name-only", "--format="})),
              (std::vector<std::string>{"added.txt", kNotes}));
    EXPECT_EQ(box_text(), "") << "the box kept a message that was committed";
    quit();
}

TEST_F(GitPanelScreen, AStageGitRefusesLeavesTheListsAsGitHasThem) {
    show_repository(8);
    if (HasFatalFailure()) return;
    park_pointer();
    const auto before = sections(9);
    // Another git holds the index.
    std::ofstream(project / ".git" / "index.lock") << "";
    hover_click(primary_x(), slot_y(3));
    park_pointer();
    EXPECT_TRUE(wait_for([&] {
        const auto now = sections(9);
        return before && now && now->rgba == before->rgba;
    })) << (snap("lists"), "the lists kept the refused stage");
    EXPECT_EQ(lines(git({"diff", "--cached", "--name-only"})), std::vector<std::string>{"added.txt"});
    EXPECT_TRUE(error_shown()) << (snap("error"), "no word of the refused stage");
    quit();
}

TEST_F(GitPanelScreen, StashAllWithAMessageThenDropAndApply) {
    show_repository(8);
    if (HasFatalFailure()) return;
    // The changes header's stash button, shown while the pointer is over the header.
    const auto dialog = window_after([&] { hover_click(right - 49, slot_y(2)); });
    ASSERT_TRUE(dialog) << (snap("stash"), "no stash dialog");
    xdotool({"type", "Before the review"});
    keys("Return");
    const std::vector<std::string> both = {"stash@{0}: On main: Before the review",
                                           "stash@{1}: On main: Saved work"};
    ASSERT_TRUE(wait_for([&] { return lines(git({"stash", "list"})) == both; })) << git({"stash", "list"});
    // git lists the stash before it puts the working tree back.
    EXPECT_TRUE(wait_for([&] { return read_file(project / "mod.txt") == kCommitted; }))
        << read_file(project / "mod.txt");

    // The stash keeps the index: added.txt stays staged, the changes show "No changes", then the stashes (2)
    // and submodules headers. The stashes open below their header.
    wait_for_slots(6, "stashed");
    if (HasFatalFailure()) return;
    click_at(kPanelX + 40, slot_y(4));
    wait_for_slots(8, "stashes");
    if (HasFatalFailure()) return;
    // The newest stash's drop button, at the row's right end, asks first.
    const auto confirm = window_after([&] { hover_click(right - 22, slot_y(5)); });
    ASSERT_TRUE(confirm) << (snap("drop"), "no confirmation");
    EXPECT_EQ(lines(git({"stash", "list"})).size(), 2u) << "dropped before the answer";
    const Geometry& d = confirm->second;
    click_at(d.x + d.w - 48, d.y + d.h - 28);
    ASSERT_TRUE(wait_for([&] {
        return lines(git({"stash", "list"})) == std::vector<std::string>{"stash@{0}: On main: Saved work"};
    })) << git({"stash", "list"});
    // The fixture's stash is the first row now: its apply button, the first of three.
    wait_for_slots(7, "dropped");
    if (HasFatalFailure()) return;
    hover_click(right - 66, slot_y(5));
    EXPECT_TRUE(wait_for([&] { return read_file(project / "mod.txt") == kCommitted + "stashed\n"; }))
        << read_file(project / "mod.txt");
    EXPECT_EQ(lines(git({"stash", "list"})).size(), 1u) << "apply dropped the stash";
    quit();
}

TEST_F(GitPanelScreen, ASubmoduleOpensWithItsBreadcrumbsAndTheFirstGoesBack) {
    // The dirty submodule joins the changes after the notes.
    show_repository(9, "printf 'edited\\n' >> libs/core/core.c\n");
    if (HasFatalFailure()) return;
    const auto main_words = path_words();
    // The submodules open below their header; libs/core is the first.
    click_at(kPanelX + 40, slot_y(8));
    wait_for_slots(11, "submodules");
    if (HasFatalFailure()) return;
    click_at(kPanelX + 60, slot_y(9));
    // Its own status: the changes header and core.c; two breadcrumbs ("proj>" and "core").
    wait_for_slots(2, "submodule");
    if (HasFatalFailure()) return;
    EXPECT_TRUE(wait_for([&] { return path_words().size() == 2; }))
        << (snap("crumbs"), "path row of ") << path_words().size() << " words";
    const auto crumbs = path_words();
    ASSERT_FALSE(crumbs.empty());
    click_at(kPanelX + 2 + (crumbs[0].first + crumbs[0].second) / 2, kPathY + 12);
    // The submodules stay open.
    wait_for_slots(11, "back");
    if (HasFatalFailure()) return;
    EXPECT_TRUE(wait_for([&] { return path_words() == main_words; }))
        << (snap("path"), "the folder row did not come back");
    quit();
}

TEST_F(GitPanelScreen, CdHereMovesTheShellIntoHostileFolderNames) {
    shell = "/bin/bash";
    const std::string script = R"sh(set -e
export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1
cd "$0"
h='a'"'"'$(touch x)"b'
nl='line
feed'
mkdir "$h" "$nl"; printf 'one\n' > "$h/f.txt"; printf 'two\n' > "$nl/g.txt"
git init -q -b main; git add .
git -c user.name=Ann -c user.email=ann@example.com commit -qm files
printf 'edit\n' >> "$h/f.txt"; printf 'edit\n' >> "$nl/g.txt"
)sh";
    ASSERT_EQ(quarn::test::run_process({"sh", "-c", script, project.string()}).exit_code, 0);
    const fs::path hostile = project / "a'$(touch x)\"b", line_feed = project / "line\nfeed";
    // The changes header, f.txt, g.txt.
    show_git(3);
    if (HasFatalFailure()) return;
    wait_for_prompt();
    if (HasFatalFailure()) return;
    // "cd" comes last in a file's menu, below a separator.
    const auto cd_here = [&](int slot) {
        const auto menu = window_after([&] { hover_click(kPanelX + 60, slot_y(slot), "3"); }, false);
        ASSERT_TRUE(menu) << (snap("menu"), "no menu");
        click_at(menu->second.x + 60, menu->second.y + 5 * 28 + 9 + 14);
    };
    // A shell whose working folder is `dir`.
    const auto shell_in = [](const fs::path& dir) {
        for (const auto& entry : fs::directory_iterator("/proc")) {
            std::error_code ec;
            if (fs::read_symlink(entry.path() / "cwd", ec) == dir &&
                read_file(entry.path() / "comm") == "bash\n")
                return true;
        }
        return false;
    };
    cd_here(1);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(wait_for([&] { return shell_in(hostile); })) << (snap("hostile"), "no shell in the folder");
    cd_here(2);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(wait_for([&] { return shell_in(line_feed); }))
        << (snap("line-feed"), "no shell in the folder");
    for (const auto& dir : {app.home(), project, hostile, line_feed})
        EXPECT_FALSE(fs::exists(dir / "x")) << dir;
    quit();
}

TEST_F(GitPanelScreen, TheBoxKeepsItsTextAcrossARestart) {
    show_repository(8);
    if (HasFatalFailure()) return;
    click_at(kBoxX + 40, kBoxY + 13);
    xdotool({"type", "Half written"});
    // (Read back before quitting: keys typed before the box took the focus would be lost.)
    ASSERT_EQ(box_text(), "Half written");
    quit();
    if (HasFailure()) return;
    // Started again on the server's session, which comes back on its Git tab.
    start(look_json(look), false);
    if (HasFatalFailure()) return;
    open_git_tab(8);
    if (HasFatalFailure()) return;
    EXPECT_EQ(box_text(), "Half written");
    quit();
}

class GitPanelAiScreen : public GitPanelScreen {
protected:
    // The AI button at the box's right end; busy, it shows a stop icon in the error colour.
    static constexpr int kAiX = kBoxX + kBoxW - 17, kAiY = kBoxY + 13;
    static bool ai_busy() { return has_alarm_colour(grab(kAiX - 11, kAiY - 11, 22, 22)); }
    // Presses the AI button; `see_busy`: and waits until it shows its busy look.
    void press_ai(bool see_busy = true) {
        click_at(kAiX, kAiY);
        if (see_busy) EXPECT_TRUE(wait_for(ai_busy)) << (snap("busy"), "the AI button shows no busy state");
    }
    // The model's only answer, `content` after `seconds`.
    static void answer_late(const FakeModel& model, int seconds, const std::string& content) {
        const std::string url = "http://127.0.0.1:" + std::to_string(model.port);
        const auto r = quarn::test::run_process(
            {"python3", "-c",
             "import json, sys, urllib.request\n"
             "post = lambda path, body: urllib.request.urlopen(urllib.request.Request(sys.argv[1] + path, "
             "body, "
             "method='POST')).read()\n"
             "post('/__reset', b'')\n"
             "post('/__respond', json.dumps({'delay': int(sys.argv[2]), 'turn': {'content': "
             "sys.argv[3]}}).encode())",
             url, std::to_string(seconds), content});
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    static bool idle_again() {
        return wait_for([] { return !ai_busy(); });
    }
};

TEST_F(GitPanelAiScreen, TheModelsMessageIsTypedOutIntoTheBox) {
    FakeModel model("feat: add the notes");
    show_repository(8, "", &model);
    if (HasFatalFailure()) return;
    // The model answers at once: the busy look can be over before a grab sees it (the late answers below
    // show it), so the press is seen by the model being asked.
    press_ai(false);
    ASSERT_TRUE(wait_for([&] { return model.requests().find("completions") != std::string::npos; }))
        << (snap("asked"), "the model was not asked");
    ASSERT_TRUE(idle_again()) << (snap("typed"), "the AI button stayed busy");
    EXPECT_EQ(box_text(), "feat: add the notes");
    EXPECT_NE(model.requests().find("added.txt"), std::string::npos) << "the staged file was not described";
    quit();
}

TEST_F(GitPanelAiScreen, ASecondPressStopsTheGeneration) {
    // The model answers after half a minute.
    FakeModel model("feat: too late");
    answer_late(model, 30, "feat: too late");
    show_repository(8, "", &model);
    if (HasFatalFailure()) return;
    press_ai();
    ASSERT_TRUE(wait_for([&] { return model.requests().find("completions") != std::string::npos; }))
        << "the model was not asked";
    click_at(kAiX, kAiY);
    EXPECT_TRUE(idle_again()) << (snap("stopped"), "a second press left the AI button busy");
    EXPECT_FALSE(logged("git commit message generated")) << "stopped only by the answer";
    quit();
}

TEST_F(GitPanelAiScreen, AnErrorEndsTheBusyStateAndIsShown) {
    // No git model configured: the server answers with an error at once.
    show_repository(8);
    if (HasFatalFailure()) return;
    press_ai(false);
    EXPECT_TRUE(error_shown()) << (snap("error"), "no error shown");
    EXPECT_TRUE(idle_again()) << (snap("error"), "an error left the AI button busy");
    EXPECT_EQ(box_text(), "");
    quit();
}

TEST_F(GitPanelAiScreen, AMessageForAnotherTabWaitsUntilItsTabIsShown) {
    FakeModel model("feat: parked");
    // (Late enough that the second tab is the one shown when it arrives.)
    answer_late(model, 15, "feat: parked");
    show_repository(8, "", &model);
    if (HasFatalFailure()) return;
    press_ai();
    std::pair<int, int> first, second;
    open_second_terminal_tab(first, second);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(wait_for([&] { return logged("git commit message generated"); })) << "no message arrived";
    click_at(kGitTabX, kGitTabY);
    EXPECT_EQ(box_text(), "") << "the message reached another tab's box";
    ASSERT_TRUE(show_terminal_tab(first));
    wait_for_slots(8, "first");
    if (HasFatalFailure()) return;
    EXPECT_EQ(box_text(), "feat: parked");
    quit();
}

class GitPanelReference : public GitPanelScreen,
                          public ::testing::WithParamInterface<widgets::testing::Look> {};

TEST_P(GitPanelReference, StatusSections) {
    look = GetParam();
    show_repository(8);
    if (HasFatalFailure()) return;
    park_pointer();
    // The commit area and the sections below the path row, which names the random folder.
    expect_grab_reference([&] { return grab(kPanelX, kBodyTop, kPanelW, 42 + 24 * 8); },
                          look.file_name("git-status"));
    quit();
}

INSTANTIATE_TEST_SUITE_P(Looks, GitPanelReference,
                         widgets::testing::looks(widgets::WindowThemeConfig::Cosmos),
                         widgets::testing::look_test_name);

}  // namespace
}  // namespace quarn::app::test

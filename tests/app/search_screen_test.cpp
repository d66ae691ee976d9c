// Find in files in the application's sidebar under Xvfb, with its local quarn-server over a real folder:
// a query typed into the Search tab lists the hits grouped by file with their matches marked (against
// references, light and dark), "Copy Full Path" on a file puts its path on the clipboard, a click on a
// hit opens the file in the editor, "Match Case" searches again at once, and a query of spaces clears
// the list. The summary counts the hits as ripgrep does, a filter typed into the include field waits for
// the next key in the query, three quick keys send one query (the server's log), a header folds its group and
// drags its file out onto the terminal, the root as the folder shows no parent, the box's keys follow their
// session across terminal tabs, and the AI view reaches its thinking stage and ends its ticks.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

// Before the fixture, whose X11 headers define Bool (so the include sorter must leave it here).
// clang-format off
#include "ui/session_persist_state.hpp"
// clang-format on

#include "app/support/explorer_screen.hpp"

namespace quarn::app::test {
namespace {

// Points of the Search tab on screen: its query field, the "Match Case" toggle inside it, and the rows
// of the results below the summary, 22 points apart.
constexpr int kSearchTabX = kX + 94, kQueryX = kX + 60, kQueryY = kY + 112, kMatchCaseX = kX + 128;
constexpr int kListTop = kY + 158, kRowH = 22;
inline int result_row_y(int row) {
    return kListTop + 10 + kRowH * row;
}  // row 0: the summary

class SearchScreenTest : public ExplorerScreenTest {
protected:
    // Whether the result row holds ink right of the expand arrows.
    static bool row_inked(int row) {
        const auto strip = grab(kX + 30, result_row_y(row) - 8, 180, 16);
        if (!strip) return false;
        for (int y = 0; y < strip->height; ++y)
            for (int x = 0; x < strip->width; ++x)
                if (!same_pixel(*strip, x, y, strip->at(0, 0))) return true;
        return false;
    }
    // The rows from the first on that hold ink, up to the first empty one.
    static int inked_rows() {
        int rows = 0;
        while (rows < 12 && row_inked(rows))
            ++rows;
        return rows;
    }
    // Whether the row is a file's header: its hit count's badge at the right end.
    static bool row_is_header(int row) {
        const auto badge = grab(kX + 182, result_row_y(row) - 8, 28, 16);
        return badge && !ink_bands(*badge).empty();
    }
    // Types `query` into the Search tab's field until the list shows `rows` inked rows (typed again over
    // a selection of the field should the clicks have come before the tab showed).
    bool search_for(const std::string& query, int rows) {
        return wait_for([&] {
            click_at(kSearchTabX, kExplorerTabY);
            click_at(kQueryX, kQueryY);
            keys("ctrl+a");
            xdotool({"type", query});
            return wait_for([&] { return inked_rows() == rows; }, 10s);
        });
    }
};

class SearchScreen : public SearchScreenTest, public ::testing::WithParamInterface<widgets::testing::Look> {};

TEST_P(SearchScreen, TypedQueryListsGroupedHitsThatCopyAndOpen) {
    look = GetParam();
    std::filesystem::create_directories(project / "src");
    std::ofstream(project / "notes.txt") << "first line\nthe needle is here\nlast line\n";
    std::ofstream(project / "src" / "main.c") << "int needle = 1;\n/* Needle */\nint x = needle;\n";
    start(look_json(look));
    if (HasFatalFailure()) return;
    wait_for_rows(3);  // "..", "src", "notes.txt"
    if (HasFatalFailure()) return;

    // "needle", caseless: the summary, "main.c" with three hits, "notes.txt" with one.
    ASSERT_TRUE(search_for("needle", 7)) << (snap("search"), "no grouped hits");
    expect_grab_reference([&] { return grab(kX, kListTop, 220, kRowH * 7); }, look.file_name("search-hits"));
    if (HasFatalFailure()) return;

    // "Copy Full Path", the first entry of a file's menu. The menu opens at the pointer and reaches past
    // the sidebar's edge over the terminal, whose empty rows show its background otherwise.
    const int menu_y = result_row_y(1);
    const auto menu_shown = [&] {
        const auto strip = grab(kX + 236, menu_y + 30, 170, 1);
        return strip && !same_pixel(*strip, 0, 0, strip->at(169, 0));
    };
    ASSERT_TRUE(wait_for([&] {
        xdotool({"mousemove", std::to_string(kX + 60), std::to_string(menu_y), "click", "3"});
        return wait_for(menu_shown, 10s);
    })) << (snap("search-menu"), "no menu of the file");
    click_at(kX + 130, menu_y + 14);
    EXPECT_TRUE(wait_for([&] { return clipboard() == (project / "src" / "main.c").string(); }))
        << "the clipboard holds \"" << clipboard() << "\"";
    ASSERT_TRUE(wait_for([&] { return !menu_shown(); })) << "the menu stayed open";

    // A click on "int x = needle;" opens main.c in the editor.
    click_at(kX + 80, result_row_y(4));
    EXPECT_TRUE(wait_for([&] {
        const auto top = grab(kX + 260, kY + 76, 280, 40);
        return top && !ink_bands(*top).empty();
    })) << (snap("search-open"), "the editor did not show the file");

    // "Match Case" drops "Needle": one row fewer.
    click_at(kMatchCaseX, kQueryY);
    EXPECT_TRUE(wait_for([&] { return inked_rows() == 6; }))
        << (snap("search-case"), "Match Case changed nothing");

    // A query of spaces empties the list: no group arrow or line number is left at the rows' left edge
    // (the placeholder in their place is centred).
    click_at(kQueryX, kQueryY);
    keys("ctrl+a");
    xdotool({"type", "   "});
    EXPECT_TRUE(wait_for([&] {
        const auto edge = grab(kX + 4, result_row_y(1) - 10, 34, kRowH * 5);
        return edge && ink_bands(*edge).empty();
    })) << (snap("search-spaces"), "spaces left the hits");
    quit();
}

// Three quick keys send one query of three characters; a click on a header folds its group; a header
// dragged five pixels and on to the terminal types its file's path there.
TEST_F(SearchScreenTest, QuickKeysSendTheWholeQueryAHeaderFoldsAndDragsOut) {
    std::filesystem::create_directories(project / "src");
    std::ofstream(project / "src" / "three.txt") << "needle\nneedle\nNeedle\n";
    std::ofstream(project / "src" / "one.txt") << "a needle\n";
    server_log = true;
    start(look_json(look));
    if (HasFatalFailure()) return;
    wait_for_rows(2);  // "..", "src"
    if (HasFatalFailure()) return;
    const auto typed = cat_into_file();
    if (HasFailure()) return;

    // xdotool types the three keys 12 ms apart, well inside the 220 ms the query waits. The summary,
    // then each file's header and hits, in the order the server found them.
    ASSERT_TRUE(search_for("nee", 1 + 4 + 2)) << (snap("nee"), "no hits listed");
    const std::string requested = "requested FindFiles";
    ASSERT_TRUE(wait_for([&] { return !server_lines(requested).empty(); }));
    EXPECT_NE(server_lines(requested).back().find(" query_bytes=3 "), std::string::npos)
        << server_lines(requested).back();

    // The header of "three.txt" folds its hits away. (Folds last while the chunks of one answer arrive,
    // which the server's answer is too quick to show here; a new search starts the list over.)
    ASSERT_TRUE(row_is_header(1)) << (snap("groups"), "no header first");
    const int three = row_is_header(3) ? 3 : 1;
    click_at(kX + 60, result_row_y(three));
    ASSERT_TRUE(wait_for([&] { return inked_rows() == 1 + 1 + 2; }))
        << (snap("collapse"), "the group did not fold");

    // Pressed on the first header, moved five pixels, then over the terminal and released there: the
    // terminal's second row, where cat reads, shows the path past the cursor's cell.
    const auto echoed = [&] {
        const auto row = grab(kX + 230, kY + 68, 300, 14);
        if (!row) return false;
        const std::uint8_t* bg = row->at(row->width - 1, 0);
        for (int x = 40; x < row->width; ++x)
            for (int y = 0; y < row->height; ++y)
                if (!same_pixel(*row, x, y, bg)) return true;
        return false;
    };
    click_at(kX + 700, kY + 300);  // the keys that end cat go to the terminal
    const auto move = [&](int px, int py) { xdotool({"mousemove", std::to_string(px), std::to_string(py)}); };
    const int y = result_row_y(1);
    ASSERT_TRUE(wait_for([&] {
        move(kX + 60, y);
        xdotool({"mousedown", "1"});
        move(kX + 60, y + 5);
        move(kX + 400, kY + 300);
        move(kX + 700, kY + 300);
        move(kX + 702, kY + 302);
        xdotool({"mouseup", "1"});
        park_pointer();
        return wait_for(echoed, 15s);
    })) << (snap("drag"), "the drag typed nothing");
    keys("Return");
    const std::string prefix = "'" + (project / "src").string() + "/";
    EXPECT_TRUE(wait_for([&] {
        const auto text = read_file(typed);
        return text.starts_with(prefix) && text.ends_with(".txt'\n");
    })) << read_file(typed);
    keys("ctrl+d");
    quit();
}

// The summary counts the lines with a match and their files as ripgrep counts them over the same plain
// folder (nothing hidden or ignored), with the hits arriving in several chunks of files. A filter typed
// into the include field searches nothing; the next key in the query searches with it.
TEST_F(SearchScreenTest, TheSummaryCountsAsRipgrepAndTheIncludeFilterWaitsForTheQuery) {
    if (quarn::test::run_process({"rg", "--version"}).exit_code != 0) GTEST_SKIP() << "no rg";
    // 80 C files with one matching line each, 40 text files with two (one holding two matches and a
    // capital), and a file without one: more files than one chunk holds.
    std::filesystem::create_directories(project / "src");
    std::filesystem::create_directories(project / "docs");
    for (int i = 0; i < 80; ++i)
        std::ofstream(project / "src" / ("f" + std::to_string(i) + ".c"))
            << "int needle = " << i << ";\nint x;\n";
    for (int i = 0; i < 40; ++i)
        std::ofstream(project / "docs" / ("n" + std::to_string(i) + ".txt"))
            << "a needle, a needle\nnone\nNEEDLE\n";
    std::ofstream(project / "readme.txt") << "nothing here\n";
    server_log = true;
    start(look_json(look));
    if (HasFatalFailure()) return;
    wait_for_rows(4);  // "..", "docs", "src", "readme.txt"
    if (HasFatalFailure()) return;

    // ripgrep's count of matching lines per file, caseless and literal as the box searches by default.
    const auto rg = quarn::test::run_process(
        {"rg", "--no-config", "--count", "--ignore-case", "--fixed-strings", "needl", project.string()});
    ASSERT_EQ(rg.exit_code, 0) << rg.err;
    long lines = 0, files = 0;
    std::istringstream counts(rg.out);
    for (std::string row; std::getline(counts, row);) {
        lines += std::stol(row.substr(row.rfind(':') + 1));
        ++files;
    }
    // The summary row against the picture of "<lines> results in <files> files" (left of where the
    // scrollbar shows).
    ASSERT_TRUE(wait_for([&] {
        click_at(kSearchTabX, kExplorerTabY);
        click_at(kQueryX, kQueryY);
        keys("ctrl+a");
        xdotool({"type", "needl"});
        return wait_for([&] { return row_is_header(1); }, 10s);
    })) << (snap("needl"), "no hits listed");
    const auto summary = [] { return grab(kX, kListTop, 180, kRowH); };
    const std::string counted = std::to_string(lines) + "-results-in-" + std::to_string(files) + "-files";
    expect_grab_reference(summary, look.file_name("search-summary-" + counted));
    if (HasFatalFailure()) return;

    // The replace row and the filters shown, "*.c" typed into the include field: once the box has
    // settled, no request went out and the hits are the same.
    const std::string requested = "requested FindFiles";
    ASSERT_TRUE(wait_for([&] { return !server_lines(requested).empty(); }));
    const auto sent = server_lines(requested).size();
    const auto box = [] { return grab(kX, kY + 96, 220, 140); };
    // The box once three grabs in a row are alike.
    const auto settled = [&] {
        std::optional<xt::Image> last, now;
        int alike = 0;
        EXPECT_TRUE(wait_for([&] {
            last = std::move(now);
            now = box();
            alike = last && now && last->rgba == now->rgba ? alike + 1 : 0;
            return alike >= 3;
        })) << "the search box never settled";
        return now;
    };
    // Each click opens a row the next click aims at: the next waits until the box has shown it.
    for (const auto& [x, y] : {std::pair{kX + 202, kQueryY}, std::pair{kX + 18, kY + 168}}) {
        const auto before = settled();
        click_at(x, y);
        EXPECT_TRUE(wait_for([&] {
            const auto shown = box();
            return before && shown && shown->rgba != before->rgba;
        })) << (snap("rows"), "the click at ")
            << x << "," << y << " showed nothing";
    }
    settled();
    click_at(kX + 60, kY + 196);
    xdotool({"type", "*.c"});
    settled();
    EXPECT_EQ(server_lines(requested).size(), sent) << server_lines(requested).back();

    // One key at the query's end: one request, of the six characters, with the filter.
    click_at(kQueryX, kQueryY);
    keys("End");
    xdotool({"type", "e"});
    ASSERT_TRUE(wait_for([&] { return server_lines(requested).size() > sent; }))
        << (snap("include"), "the key searched nothing");
    const auto lines_now = server_lines(requested);
    EXPECT_EQ(lines_now.size(), sent + 1);
    EXPECT_NE(lines_now.back().find(" query_bytes=6 include='*.c' "), std::string::npos) << lines_now.back();
    quit();
}

// The terminal's shell moves to another folder than the one the program was started on: the search
// runs in the shell's folder, and the folder bar names it.
TEST_F(SearchScreenTest, TheSearchRunsInTheActiveShellsFolderAndNamesIt) {
    std::ofstream(project / "a.txt") << "needle\n";
    const auto elsewhere = app.home() / "a-much-longer-folder-name";
    std::filesystem::create_directories(elsewhere);
    std::ofstream(elsewhere / "b1.txt") << "needle\n";
    std::ofstream(elsewhere / "b2.txt") << "one needle\n";
    shell = "/bin/bash";  // its prompt tells the server the folder
    start(look_json(look));
    if (HasFatalFailure()) return;
    wait_for_rows(2);  // "..", "a.txt"
    if (HasFatalFailure()) return;
    wait_for_prompt();
    if (HasFatalFailure()) return;
    click_at(kX + 700, kY + 300);
    xdotool({"type", "cd " + elsewhere.string()});
    keys("Return");
    // The program knows the shell's folder once its sidebar asks for that folder's listing.
    ASSERT_TRUE(wait_for([&] {
        for (const auto& line : log_lines("quarn", "sending ListPathContent"))
            if (line.find("path=" + elsewhere.string()) != std::string::npos) return true;
        return false;
    })) << "the program did not learn the shell's folder";

    // The summary, then each of the two files with its hit; the start folder's one file gives three.
    ASSERT_TRUE(search_for("needle", 5)) << (snap("elsewhere"), "the search did not list the shell's folder");
    // The folder bar's first word is the folder's name: far wider than "proj".
    const auto bar = grab(kX + 24, kY + 74, 196, 20);
    ASSERT_TRUE(bar);
    const auto words = ink_words(*bar, {0, bar->height}, 6);
    ASSERT_FALSE(words.empty());
    EXPECT_GT(words[0].second - words[0].first, 100) << (snap("bar"), "the folder bar names another folder");
    quit();
}

// "Search in Folder" on the breadcrumb's root: the folder bar names "/" and no parent folder beside it.
TEST_F(SearchScreenTest, TheRootAsTheFolderShowsItselfWithoutAParent) {
    std::ofstream(project / "main.c") << "\n";
    start(look_json(look));
    if (HasFatalFailure()) return;
    wait_for_rows(2);  // "..", "main.c"
    if (HasFatalFailure()) return;
    // The inked words of the folder bar right of its icon.
    const auto bar_words = [] {
        const auto bar = grab(kX + 24, kY + 74, 196, 20);
        return bar ? ink_words(*bar, {0, bar->height}, 6) : std::vector<std::pair<int, int>>{};
    };
    // The breadcrumb's menu of "/" (its first segment); on a local session "Search in Folder" is its
    // fifth entry.
    const Menu crumb_menu = {"copy_full_path", "copy_relative_path", "open_vscode", "reveal",
                             "search",         "host_http",          "|",           "cd_here"};
    std::optional<std::pair<std::string, Geometry>> menu;
    ASSERT_TRUE(wait_for([&] {
        const auto before = visible_windows(pid);
        xdotool({"mousemove", std::to_string(kX + 14), std::to_string(kY + 84), "click", "3"});
        return wait_for([&] { return (menu = new_window(before)).has_value(); }, 10s);
    })) << (snap("crumb-menu"), "no menu of the root segment");
    ASSERT_EQ(menu->second.h, menu_offset(crumb_menu, "")) << "not the menu of a local folder";
    xdotool({"mousemove", std::to_string(menu->second.x + 60),
             std::to_string(menu->second.y + menu_offset(crumb_menu, "search")), "click", "1"});
    park_pointer();
    // One word, "/", as narrow as the character.
    ASSERT_TRUE(wait_for([&] {
        const auto words = bar_words();
        return words.size() == 1 && words[0].second - words[0].first < 10;
    })) << (snap("root"), "the folder bar shows ")
        << bar_words().size() << " words";
    quit();
}

// The search box's persisted keys follow their session: set in one terminal tab, changed in a new
// tab from "+", and back as they were in the first; the file of the first session's state holds them.
TEST_F(SearchScreenTest, PersistedKeysComeBackWithTheirSession) {
    std::ofstream(project / "main.c") << "int needle;\n";
    start(look_json(look));
    if (HasFatalFailure()) return;
    wait_for_rows(2);  // "..", "main.c"
    if (HasFatalFailure()) return;
    ASSERT_TRUE(search_for("needle", 3)) << (snap("needle"), "no hit listed");
    // Match Case, Whole Word and Regex in the field; the replace row; the filter rows below it, typed into.
    for (int x : {kMatchCaseX, kMatchCaseX + 22, kMatchCaseX + 44, kX + 202})
        click_at(x, kQueryY);
    click_at(kX + 18, kY + 168);
    click_at(kX + 60, kY + 196);
    xdotool({"type", "*.c"});
    click_at(kX + 60, kY + 224);
    xdotool({"type", "build"});
    click_at(kX + 700, kY + 300);  // the fields lose the focus and their carets
    const auto box = [] { return grab(kX, kY + 96, 220, 140); };
    // The box as set is taken once the pointer shows over "+" of the title bar's launcher: the program
    // handles input in order, so the frame with that hover holds every click and key above. (Two equal
    // grabs prove nothing: a lagging program shows an older box, still, for as long as it lags.)
    const int plus_x = kX + kWidth - 108 - 98 - 40 + 8, plus_y = kY + 20;
    const auto plus = [&] { return grab(plus_x - 6, plus_y - 6, 12, 12); };
    const auto plus_idle = plus();
    ASSERT_TRUE(plus_idle);
    xdotool({"mousemove", std::to_string(plus_x), std::to_string(plus_y)});
    ASSERT_TRUE(wait_for([&] {
        const auto now = plus();
        return now && now->rgba != plus_idle->rgba;
    })) << (snap("plus-hover"), "no hover over \"+\"");
    const std::optional<xt::Image> set = box();
    ASSERT_TRUE(set);
    park_pointer();

    // "+" opens a second terminal tab, whose box is changed: another query, Match Case off, no replace
    // row.
    std::pair<int, int> first, second;
    open_second_terminal_tab(first, second);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(wait_for([&] {
        click_at(kSearchTabX, kExplorerTabY);
        click_at(kQueryX, kQueryY);
        keys("ctrl+a");
        xdotool({"type", "other"});
        click_at(kMatchCaseX, kQueryY);
        click_at(kX + 202, kQueryY);
        click_at(kX + 700, kY + 300);
        const auto now = box();
        return now && now->rgba != set->rgba;
    })) << (snap("second"), "the second tab's box did not change");

    // Back to the first tab: its box as it was.
    show_terminal_tab(first);
    EXPECT_TRUE(wait_for([&] {
        const auto now = box();
        return now && now->rgba == set->rgba;
    })) << (snap("first-again"), "the first tab's box did not come back");

    // The first session's file holds the nine keys (it is written after the change, not at once).
    std::optional<::quarn::ui::SessionPersistState> saved;
    const auto find_saved = [&] {
        std::error_code ec;
        for (const auto& server :
             std::filesystem::directory_iterator(app.home() / ".ostrelterminal" / "sessions", ec))
            for (const auto& entry : std::filesystem::directory_iterator(server.path(), ec)) {
                auto state = ::quarn::ui::SessionPersistState::parse(read_file(entry.path()));
                if (state && state->get_str("search_box.query") == "needle" &&
                    state->get_bool("search_box.filters_visible") == true)
                    saved = std::move(*state);
            }
        return saved.has_value();
    };
    ASSERT_TRUE(wait_for(find_saved)) << "no session file with the query";
    EXPECT_EQ(saved->get_str("search_box.include"), "*.c");
    EXPECT_EQ(saved->get_str("search_box.exclude"), "build");
    for (const char* key : {"search_box.case_sensitive", "search_box.whole_word", "search_box.use_regex",
                            "search_box.replace_visible", "search_box.filters_visible"})
        EXPECT_EQ(saved->get_bool(key), true) << key;
    EXPECT_EQ(saved->get_bool("search_panel.ai_active"), false);
    quit();
}

// "AI Search" opens the AI view; two clicks on its hero reach the listening stage, whose ring pulses,
// and the thinking stage, whose spinner turns; the back button leaves the view.
TEST_F(SearchScreenTest, AiSearchListensThinksAndItsBackButtonLeaves) {
    start(look_json(look));
    if (HasFatalFailure()) return;
    wait_for_rows(1);  // ".."
    if (HasFatalFailure()) return;
    // Whether a square of the sidebar around (x, y) holds ink.
    const auto inked = [](int x, int y) {
        const auto square = grab(x - 30, y - 30, 60, 60);
        return square && !ink_bands(*square).empty();
    };
    constexpr int kMidX = kX + 110, kAiButtonY = kY + 240, kIdleHeroY = kY + 295, kStageY = kY + 351;
    // Whether the caption's line at `top` is drawn centred in the sidebar, whole.
    const auto centred = [](int top) {
        const auto line = grab(kX, top, 220, 18);
        if (!line) return false;
        const auto words = ink_words(*line, {0, line->height}, 220);
        return words.size() == 1 && words[0].first > 4 &&
               std::abs(words[0].first - (220 - words[0].second)) <= 3;
    };
    ASSERT_TRUE(wait_for([&] {
        click_at(kSearchTabX, kExplorerTabY);
        if (!wait_for([&] { return inked(kMidX, kAiButtonY); }, 10s)) return false;
        click_at(kMidX, kAiButtonY);
        return wait_for([&] { return inked(kMidX, kIdleHeroY); }, 10s);
    })) << (snap("ai"), "no AI view");
    // Whether the square of `half` around (x, y) keeps changing, frame after frame: more often than the
    // one change of a stage being shown.
    const auto moves = [](int x, int y, int half) {
        std::optional<xt::Image> before;
        int changes = 0;
        return wait_for([&] {
            auto now = grab(x - half, y - half, 2 * half, 2 * half);
            if (before && now && now->rgba != before->rgba) ++changes;
            before = std::move(now);
            return changes >= 4;
        });
    };

    // Listening: the hero moves down to the stage's middle and its ring pulses.
    click_at(kMidX, kIdleHeroY);
    ASSERT_TRUE(wait_for([&] { return centred(kStageY + 28 + 12 + 18 + 4); }))
        << (snap("listening"), "\"Listening…\" is not centred");
    EXPECT_TRUE(moves(kMidX, kStageY, 50)) << (snap("listening"), "the ring stands still");
    // Thinking: the spinner in its place turns, frame after frame.
    click_at(kMidX, kStageY);
    EXPECT_TRUE(wait_for([&] { return centred(kStageY + 24 + 12); }))
        << (snap("thinking"), "the caption is not centred");
    EXPECT_TRUE(moves(kMidX, kStageY, 24)) << (snap("thinking"), "nothing moves");

    // Back: the list's empty state with its "AI Search" button.
    click_at(kX + 200, kY + 87);
    EXPECT_TRUE(wait_for([&] { return inked(kMidX, kAiButtonY) && !inked(kMidX, kStageY); }))
        << (snap("back"), "the AI view stayed");
    quit();
}

INSTANTIATE_TEST_SUITE_P(Looks, SearchScreen, widgets::testing::looks(widgets::WindowThemeConfig::Cosmos),
                         widgets::testing::look_test_name);

}  // namespace
}  // namespace quarn::app::test

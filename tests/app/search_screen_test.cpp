// Find in files in the application's sidebar under Xvfb, with its local quarn-server over a real folder:
// a query typed into the Search tab lists the hits grouped by file with their matches marked (against
// references, light and dark), "Copy Full Path" on a file puts its path on the clipboard, a click on a
// hit opens the file in the editor, "Match Case" searches again at once, and a query of spaces clears
// the list.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/support/explorer_screen.hpp"

namespace quarn::app::test {
namespace {

// Points of the Search tab on screen: its query field, the "Match Case" toggle inside it, and the rows
// of the results below the summary, 22 points apart.
constexpr int kSearchTabX = kX + 94, kQueryX = kX + 60, kQueryY = kY + 112, kMatchCaseX = kX + 128;
constexpr int kListTop = kY + 158, kRowH = 22;
inline int result_row_y(int row) { return kListTop + 10 + kRowH * row; }  // row 0: the summary

class SearchScreen : public ExplorerScreenTest, public ::testing::WithParamInterface<widgets::testing::Look> {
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
    void click_at(int x, int y) {
        xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"});
        park_pointer();
    }
};

TEST_P(SearchScreen, TypedQueryListsGroupedHitsThatCopyAndOpen) {
    look = GetParam();
    std::filesystem::create_directories(project / "src");
    std::ofstream(project / "notes.txt") << "first line\nthe needle is here\nlast line\n";
    std::ofstream(project / "src" / "main.c") << "int needle = 1;\n/* Needle */\nint x = needle;\n";
    start(look_json(look));
    if (HasFatalFailure()) return;
    wait_for_rows(3);  // "..", "src", "notes.txt"
    if (HasFatalFailure()) return;

    // "needle", caseless: the summary, "main.c" with three hits, "notes.txt" with one. (Typed again over
    // a selection of the field should the clicks have come before the tab showed.)
    ASSERT_TRUE(wait_for([&] {
        click_at(kSearchTabX, kExplorerTabY);
        click_at(kQueryX, kQueryY);
        keys("ctrl+a");
        xdotool({"type", "needle"});
        return wait_for([&] { return inked_rows() == 7; }, 10s);
    })) << (snap("search"), "no grouped hits");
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
    EXPECT_TRUE(wait_for([&] { return inked_rows() == 6; })) << (snap("search-case"), "Match Case changed nothing");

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

INSTANTIATE_TEST_SUITE_P(Looks, SearchScreen, widgets::testing::looks(widgets::WindowThemeConfig::Cosmos),
                         widgets::testing::look_test_name);

}  // namespace
}  // namespace quarn::app::test

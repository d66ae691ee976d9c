// The explorer without a window: its path helpers, breadcrumb segments and their collapsing layout,
// the pinned tree and name-search rows, the row under a point and the context menu per target.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/ui/sidebar/breadcrumbs.hpp"
#include "app/ui/sidebar/file_list_actions.hpp"
#include "app/ui/sidebar/file_list_rows.hpp"
#include "ui/draw_context.hpp"
#include "ui/text_measurer.hpp"

namespace quarn::app::ui::sidebar {
namespace {

core::FileListItem dir(std::string name, bool modified = false) {
    return core::FileListItem{std::move(name), true, modified, false};
}
// The folder flag is left empty, not false. The tree tests expect such an item to sort after the
// folders and to have no children.
core::FileListItem file(std::string name) {
    return core::FileListItem{std::move(name), std::nullopt, false, false};
}

// Joins path and depth into one string, such as "/p/src/inner@1", so that a single vector
// comparison checks order, path and nesting together.
std::vector<std::string> paths_of(const std::vector<TreeRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows)
        out.push_back(r.path + "@" + std::to_string(r.depth));
    return out;
}

TEST(ExplorerPaths, HelpersFollowTheShellsPathStyle) {
    struct Case {
        const char* what;
        std::string got, want;
    };
    // The bool argument selects Windows rules. A name without a separator splits the helpers: on
    // Unix resolve_path answers "/" for its parent, while parent_of_path answers an empty string.
    // The truncation results agree with 7 pixels a character: width 42 allows six, one of them the
    // ellipsis, and width 14 would allow two but is raised to three. The accented case must count
    // characters, since each one takes two bytes in UTF-8.
    const Case cases[] = {
        {"parent of /Users/me/", resolve_path("/Users/me/", "..", false), "/Users"},
        {"parent of /Users", resolve_path("/Users", "..", false), "/"},
        {"parent without separator, Unix", resolve_path("work", "..", false), "/"},
        {"parent without separator, Windows", resolve_path("work", "..", true), ""},
        {"parent of nothing", resolve_path("", "..", false), ""},
        {"name at the root", resolve_path("/", "etc", false), "/etc"},
        {"name in a folder", resolve_path("/srv/", "x", false), "/srv/x"},
        {"name on Windows", resolve_path("C:\\work", "a.txt", true), "C:\\work\\a.txt"},
        {"join Windows with blanks", join_explorer_path("C:/work ", "a.txt", true), "C:\\work\\a.txt"},
        {"join Windows drive root", join_explorer_path("C:\\", "a", true), "C:\\a"},
        {"join Unix trailing slashes", join_explorer_path("/srv//", "x", false), "/srv/x"},
        {"join Unix root", join_explorer_path("/", "x", false), "/x"},
        {"parent_of_path", parent_of_path(false, "/a/b"), "/a"},
        {"parent_of_path at root level", parent_of_path(false, "/a"), "/"},
        {"parent_of_path without separator", parent_of_path(false, "a"), ""},
        {"parent_of_path Windows", parent_of_path(true, "C:/w/a.txt"), "C:\\w"},
        {"hint of a nested path", parent_hint_for_path("/a/b/c", false).value_or("none"), "/a/b"},
        {"hint of a top-level path", parent_hint_for_path("/a", false).value_or("none"), "/"},
        {"hint of the root", parent_hint_for_path("/", false).value_or("none"), "none"},
        {"hint of a bare name", parent_hint_for_path("a", false).value_or("none"), "none"},
        {"hint on Windows", parent_hint_for_path("C:\\w\\a", true).value_or("none"), "C:\\w"},
        {"10 characters at width 42", truncate_ellipsis("abcdefghij", 42), "abcde\u2026"},
        {"limit is at least 3", truncate_ellipsis("abcdefghij", 14), "ab\u2026"},
        {"short text unchanged", truncate_ellipsis("abc", 21), "abc"},
        {"whole characters", truncate_ellipsis("\u00e9\u00e9\u00e9\u00e9\u00e9", 21), "\u00e9\u00e9\u2026"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(ExplorerPaths, HostileNamesStayOnOneRowInTheirOrder) {
    EXPECT_EQ(display_name("plain.txt"), "plain.txt");
    // A raw line break would split the row, so it must not survive into the displayed text.
    const std::string newline = display_name("a\nb");
    EXPECT_EQ(newline.find('\n'), std::string::npos);
    // U+202E makes the text after it run right to left, so this name would appear as "evilexe.txt"
    // and hide its real extension. The check on "evil" makes sure that the text in front stays
    // where it was.
    const std::string rlo = display_name("evil\u202etxt.exe");
    EXPECT_EQ(rlo.find("\u202e"), std::string::npos);
    EXPECT_EQ(rlo.find("evil"), 0u);
    // A 4,000-character name is cut to the row's width.
    EXPECT_LE(truncate_ellipsis(std::string(4000, 'x'), 200).size(), 40u);
}

TEST(ExplorerTree, FoldersFirstExpandedFoldersOpenInPlace) {
    // The map holds the folders listed so far. "/p/empty" is cached with no items, while
    // "/p/never" appears in its parent but has no listing of its own; the assertions below depend
    // on that difference.
    const Listings listings{
        {"/p", {file("b.txt"), dir("src"), file("a.txt"), dir("empty"), dir("never")}},
        {"/p/src", {file("main.cpp"), dir("inner")}},
        {"/p/empty", {}},
    };
    const ExpandedSet expanded{"/p", "/p/src"};
    const auto rows = compute_tree_rows("/p", listings, expanded, false);
    // Folders come first by name, then files by name, whatever order the listing had. The children
    // of src follow it directly at depth 1, sorted by the same rule, before the remaining items of
    // depth 0.
    EXPECT_EQ(paths_of(rows),
              (std::vector<std::string>{"/p/empty@0", "/p/never@0", "/p/src@0", "/p/src/inner@1",
                                        "/p/src/main.cpp@1", "/p/a.txt@0", "/p/b.txt@0"}));
    // A cached empty folder cannot open; one never listed can.
    EXPECT_FALSE(rows[0].may_have_children);
    EXPECT_TRUE(rows[1].may_have_children);
    EXPECT_TRUE(rows[2].expanded);
    EXPECT_FALSE(rows[5].may_have_children);
    // The root itself gets no row, so an empty root yields an empty list even though other folders
    // are cached.
    EXPECT_TRUE(compute_tree_rows("/p/empty", listings, expanded, false).empty());
}

TEST(ExplorerTree, SearchRowsShowCachedMatchesFirstAndEachPathOnce) {
    const Listings listings{
        {"/p", {dir("src"), file("readme.md")}},
        {"/p/src", {file("main.cpp"), file("Main.h")}},
    };
    const std::vector<core::PathNameMatch> server{
        {"/p/src/main.cpp", "main.cpp", false},  // already found in the cache
        {"/p/deep/x/main.rs", "main.rs", false},
    };
    // Only "/p" is expanded, yet the files in "/p/src" are found: the search goes through cached
    // listings, not just visible rows. "Main.h" matches "main" because case is ignored. The
    // server's main.cpp repeats a cached path and is dropped, so only main.rs is added at the end.
    // Matches are flat, with depth 0.
    const auto rows = compute_search_rows("/p", listings, {"/p"}, "main", server, false);
    EXPECT_EQ(paths_of(rows),
              (std::vector<std::string>{"/p/src/Main.h@0", "/p/src/main.cpp@0", "/p/deep/x/main.rs@0"}));
    EXPECT_TRUE(compute_search_rows("/p", listings, {"/p"}, "zzz", {}, false).empty());
}

TEST(ExplorerTree, HitItemSkipsTheInlineInputsSlot) {
    // The members are the list's rectangle, the scroll offset, the number of rows and the optional
    // inline slot. Five rows of 28 pixels take 140 of the 280 available, so no scrollbar is in
    // play here.
    RowGeometry g{Rect{0, 100, 200, 280}, 0, 5, std::nullopt};
    EXPECT_EQ(hit_item(g, 10, 100), 0u);
    // The last pixel of the fifth row, 239; one pixel further down, at 240, there is no row left.
    EXPECT_EQ(hit_item(g, 10, 100 + 4 * 28 + 27), 4u);
    EXPECT_EQ(hit_item(g, 10, 100 + 5 * 28), std::nullopt);  // below the last row
    EXPECT_EQ(hit_item(g, 10, 99), std::nullopt);
    g.scroll_offset = 28;
    // The offset is added before dividing by the row height: (100 - 100 + 28) / 28 gives row 1 at
    // the top edge.
    EXPECT_EQ(hit_item(g, 10, 100), 1u);
    g.scroll_offset = 0;
    // An inserted slot pushes the later rows down. The input covers 128 to 155, so row 1 now
    // starts at 156.
    g.inline_slot = InlineSlot{1, 0, true};  // a new item between rows 0 and 1
    EXPECT_EQ(hit_item(g, 10, 100 + 28), std::nullopt);
    EXPECT_EQ(hit_item(g, 10, 100 + 2 * 28), 1u);
    // A rename takes the place of its row and moves nothing, so 156 still belongs to row 2.
    g.inline_slot = InlineSlot{1, 0, false};  // a rename covering row 1
    EXPECT_EQ(hit_item(g, 10, 100 + 28), std::nullopt);
    EXPECT_EQ(hit_item(g, 10, 100 + 2 * 28), 2u);
    // With more rows than fit, the scrollbar's strip is not a row.
    RowGeometry tall{Rect{0, 0, 200, 100}, 0, 50, std::nullopt};
    EXPECT_EQ(hit_item(tall, 195, 50), std::nullopt);
    // Left of the strip the same height counts as usual: 50 / 28 is row 1.
    EXPECT_EQ(hit_item(tall, 150, 50), 1u);
}

class BreadcrumbLayout : public ::testing::Test {
protected:
    // A fixed advance per character makes the widths below independent of the fonts installed on
    // the machine.
    void SetUp() override {
        ::quarn::ui::set_text_measurer(std::make_shared<::quarn::ui::FixedAdvanceTextMeasurer>());
    }
    // The measurer is shared by the whole process, so it is cleared here to keep later tests from
    // measuring with it.
    void TearDown() override { ::quarn::ui::set_text_measurer(nullptr); }
    // 5.5 pixels a character at 11 points: "|" gives a gap of 6 + 2.
    std::vector<LayoutItem> layout(std::string_view path, std::int32_t width) {
        // A measuring context is enough, because the layout needs text widths but no window to
        // draw on.
        auto ctx = DrawContext::new_measuring();
        return compute_layout(ctx, breadcrumb_segments(path, false), Rect{0, 0, width, 24}, true);
    }
    static std::vector<std::string> labels(const std::vector<LayoutItem>& items) {
        std::vector<std::string> out;
        for (const auto& i : items)
            out.push_back(i.label);
        return out;
    }
};

TEST(BreadcrumbSegments, UnixAndWindowsPaths) {
    using S = std::vector<BreadcrumbSegment>;
    // Each segment pairs its label with the full path up to that point, which is where a click on
    // it can lead. An empty Unix path is treated as the root.
    EXPECT_EQ(breadcrumb_segments("/", false), (S{{"/", "/"}}));
    EXPECT_EQ(breadcrumb_segments("", false), (S{{"/", "/"}}));
    EXPECT_EQ(breadcrumb_segments("/Users/me/", false),
              (S{{"/", "/"}, {"Users", "/Users"}, {"me", "/Users/me"}}));
    // With no path on Windows the single segment stands for the list of drives, and its own path
    // stays empty.
    EXPECT_EQ(breadcrumb_segments("", true), (S{{"Drives", ""}}));
    // The target gets a trailing backslash, since a bare "D:" means the current folder of that
    // drive on Windows and not its root.
    EXPECT_EQ(breadcrumb_segments("D:", true), (S{{"D:", "D:\\"}}));
    EXPECT_EQ(breadcrumb_segments("D:\\Projects\\", true), (S{{"D:", "D:\\"}, {"Projects", "D:\\Projects"}}));
    EXPECT_EQ(breadcrumb_segments("C:/Users/me", true),
              (S{{"C:", "C:\\"}, {"Users", "C:\\Users"}, {"me", "C:\\Users\\me"}}));
    EXPECT_EQ(breadcrumb_segments("\\\\server\\share", true),
              (S{{"server", "\\server"}, {"share", "\\server\\share"}}));
}

TEST_F(BreadcrumbLayout, CollapsesBehindTheEllipsis) {
    // Everything fits: every segment, the last without its gap.
    auto all = layout("/a/b", 400);
    EXPECT_EQ(labels(all), (std::vector<std::string>{"/", "a", "b"}));
    EXPECT_EQ(all[0].x, 12);
    // Five long segments in a narrow row: root, "..", and the trailing segments that fit; the second
    // segment is never shown.
    auto narrow = layout("/aaaaaaaaaa/bbbbbbbbbb/cccccccccc/dddddddddd/eeeeeeeeee", 200);
    ASSERT_GE(narrow.size(), 3u);
    EXPECT_EQ(narrow[0].label, "/");
    EXPECT_EQ(narrow[1].kind, LayoutItem::Kind::Ellipsis);
    EXPECT_EQ(narrow.back().label, "eeeeeeeeee");
    for (const auto& item : narrow)
        EXPECT_NE(item.label, "aaaaaaaaaa");
    // Room for the root and ".." but no whole segment: the last one shortened after them.
    auto tight = layout("/aaaa/bbbb/cccccccccccccccccccc", 40 + 40);
    EXPECT_EQ(tight.size(), 3u);
    EXPECT_TRUE(tight.back().label.ends_with(".."));
    // Not even the root and "..": only the last segment, shortened.
    auto tiny = layout("/aaaa/bbbb/cccccccccccccccccccc", 40 + 20);
    ASSERT_EQ(tiny.size(), 1u);
    // The index counts within the full list of segments (root, aaaa, bbbb, cccc...), not within
    // the items shown, so it still finds the right path after collapsing.
    EXPECT_EQ(tiny[0].index, 3u);
    EXPECT_TRUE(tiny[0].label.ends_with(".."));
    // A row this narrow yields no items at all, so callers must cope with an empty layout.
    EXPECT_TRUE(layout("/a", 30).empty());
}

TEST_F(BreadcrumbLayout, TruncateLabelNeverCutsACharacter) {
    auto ctx = DrawContext::new_measuring();
    // The font size matters to the numbers below: at 11 points the fixed measurer gives 5.5 pixels
    // a character.
    ctx.set_font(std::nullopt, 11.0f, false);
    EXPECT_EQ(truncate_label(ctx, "short", 100), "short");
    // The two dots need 11 pixels and so do not fit in 8, but they are returned all the same. The
    // result can therefore be wider than the limit.
    EXPECT_EQ(truncate_label(ctx, "abcdef", 8), "..");
    // 5.5 pixels a narrow character, 11 a wide one: "日本" fits in 22 + 11 for "..".
    EXPECT_EQ(truncate_label(ctx, "日本語のフォルダ", 34), "日本..");
    // Two wide characters and the dots need 33 pixels, one too many here, so a single character
    // stays.
    EXPECT_EQ(truncate_label(ctx, "日本語のフォルダ", 32), "日..");
}

TEST(ExplorerMenu, EntriesPerTarget) {
    // Flattens a menu into one string of ids with "|" for separators, so order and grouping are
    // compared at once. A separator is tested first because its item is not to be read.
    auto ids = [](const std::vector<widgets::MenuEntry>& entries) {
        std::string out;
        for (const auto& e : entries)
            out += e.is_separator() ? std::string("| ") : e.item->id + " ";
        return out;
    };
    // The three flags are the reverse of those in the rich context below, so between them the two
    // menus show each optional entry both present and absent.
    MenuContext context{"/p", false, true, false, {}};
    EXPECT_EQ(
        ids(file_menu_entries({"/p/a.txt", false, true}, context)),
        "open_terminal cd_here | search view_file_history copy_full_path copy_relative_path | cut copy | "
        "new_folder new_file rename | host_http delete ");
    // Empty space: the folder itself, nothing that needs an item.
    EXPECT_EQ(ids(file_menu_entries({"/p", true, false}, context)),
              "open_terminal cd_here | search copy_full_path copy_relative_path | new_folder new_file | "
              "host_http ");
    // A local session, a pasteable clipboard, known apps and a .quarn folder.
    MenuContext rich{"/p", true, false, true, {core::KnownAppInfo{"/usr/bin/vim", "Vim"}}};
    const auto entries = file_menu_entries({"/p/.quarn", true, true}, rich);
    EXPECT_EQ(ids(entries),
              "open_terminal apps cd_here | open_vscode reveal search view_file_history copy_full_path "
              "copy_relative_path | cut copy paste | new_folder new_file rename | generate_commands "
              "generate_launch | host_http delete ");
    // The id carries the app's position in the context's list, which app_index_of turns back into
    // an index.
    EXPECT_EQ(entries[1].item->submenu->front().item->id, "open_app:0");
    EXPECT_FALSE(entries[2].item->enabled);  // cd is off while the session runs an app
    EXPECT_EQ(entries[2].item->label, "cd \".quarn\"");
    // Only a folder named exactly ".quarn" gets the generate entries: neither a longer name with
    // that start nor one with that ending counts. The line after the loop shows that a plain file
    // of that name does not either.
    for (const char* near_miss : {"/p/.quarnx", "/p/x.quarn"})
        EXPECT_EQ(ids(file_menu_entries({near_miss, true, true}, rich)).find("generate"), std::string::npos);
    EXPECT_EQ(ids(file_menu_entries({"/p/.quarn", false, true}, rich)).find("generate"), std::string::npos);
    EXPECT_EQ(ids(breadcrumb_menu_entries("/p", false, true)),
              "copy_full_path copy_relative_path search host_http | cd_here ");
    EXPECT_EQ(app_index_of("open_app:0", 1), 0u);
    // With one known app only index 0 is valid. "open_app:0x" must fail as well, so reading the
    // leading digits is not enough; the whole rest of the id has to be a number.
    for (const char* bad : {"open_app:1", "open_app:", "open_app:-1", "open_app:0x", "open_terminal"})
        EXPECT_EQ(app_index_of(bad, 1), std::nullopt) << bad;
}

TEST(ExplorerMenu, TextsTheActionsProduce) {
    // The label shows just the last folder name, except at the root, which has none and keeps "/".
    EXPECT_EQ(cd_here_label("/work/my app"), "cd \"my app\"");
    EXPECT_EQ(cd_here_label("/"), "cd \"/\"");
    // A Unix shell gets the folder as one quoted word: nothing in the name runs.
    EXPECT_EQ(cd_here_input("/w/a'b $(touch pwned)", false), "cd '/w/a'\\''b $(touch pwned)'\r");
    EXPECT_EQ(cd_here_input("/w/`x` $HOME", false), "cd '/w/`x` $HOME'\r");
    EXPECT_EQ(cd_here_input("C:/work/my app", true), "cd \"C:\\work\\my app\"\r");
    // The root may end in a slash without leaving one at the front of the result.
    EXPECT_EQ(relative_path_text("/repo/src/a.cpp", std::string("/repo/")), "src/a.cpp");
    // A path outside the root stays absolute, though its backslashes still become slashes.
    EXPECT_EQ(relative_path_text("C:\\other\\a.cpp", std::string("C:\\repo")), "C:/other/a.cpp");
    EXPECT_EQ(relative_path_text("/x/a", std::nullopt), "/x/a");
    // Only the blanks around the typed name are removed before it is joined to the folder.
    EXPECT_EQ(inline_target_path("/p", trimmed_name("  b.txt \t"), false), "/p/b.txt");
    EXPECT_EQ(inline_target_path("/", "n", false), "/n");
    EXPECT_EQ(inline_target_path("C:\\p", "n", true), "C:\\p\\n");
}

}  // namespace
}  // namespace quarn::app::ui::sidebar

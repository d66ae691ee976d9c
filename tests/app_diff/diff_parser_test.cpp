// The diff parser on crafted diff texts and on git's own output: the rows, their numbers, and that the
// new side's rows give back the file's exact bytes.

#include "app/ui/git/diff_view/diff_parser.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "app_diff/git_repo.hpp"

namespace dv = quarn::app::ui::git::diff_view;

namespace {

// "-5/:a" removed old 5, "+/7:c" added new 7, " 7/8:d" context; a trailing "\r" marks a CR row.
std::vector<std::string> summary(const dv::ParsedSideBySideDiff& diff) {
    // A row without a number on one side prints nothing there, while a row numbered 0 prints "0",
    // so "/7" and "0/7" stay different results. The text comes from the right side for added rows
    // only; a context row prints its left text, so this form would not show a context row whose
    // two texts differ.
    std::vector<std::string> out;
    for (const dv::SideBySideLine& row : diff.rows) {
        std::string s = row.kind == dv::RowKind::Removed ? "-" : row.kind == dv::RowKind::Added ? "+" : " ";
        s += row.old_line ? std::to_string(*row.old_line) : "";
        s += "/";
        s += row.new_line ? std::to_string(*row.new_line) : "";
        s += ":";
        s += row.kind == dv::RowKind::Added ? row.right_text : row.left_text;
        // Prints a backslash and an "r" as two visible characters, because the CR is a flag of the
        // row and not part of its text.
        if (row.cr) s += "\\r";
        out.push_back(s);
    }
    return out;
}

// One diff text and the rows it must give, written in the form that summary() prints.
struct RowsCase {
    const char* name;
    std::string diff;
    std::vector<std::string> rows;
};

TEST(DiffParser, RowsFromCraftedDiffs) {
    // The numbers start at the hunk header's values and each side counts on its own. With "@@ -5,3
    // +7,2 @@", the removed rows take old 5 and 6, the added row takes new 7, and the context row
    // after them is old 7 and new 8.
    const std::vector<RowsCase> cases = {
        {"empty text", "", {}},
        {"removed before added, then context",
         "@@ -5,3 +7,2 @@\n-a\n-b\n+c\n d\n",
         {"-5/:a", "-6/:b", "+/7:c", " 7/8:d"}},
        {"added line met first still follows the removed", "@@ -1 +1 @@\n+c\n-a\n", {"-1/:a", "+/1:c"}},
        {"new file", "@@ -0,0 +1,3 @@\n+x\n+y\n+z\n", {"+/1:x", "+/2:y", "+/3:z"}},
        {"no-newline marker makes no row",
         "@@ -1 +1 @@\n-a\n\\ No newline at end of file\n+a\n",
         {"-1/:a", "+/1:a"}},
        {"empty context line without its space", "@@ -1,2 +1,2 @@\n\n x\n", {" 1/1:", " 2/2:x"}},
        // Lines that read "-- a" and "++ b" in the file look like section headers in the diff.
        {"header look-alikes inside a hunk stay rows",
         "@@ -1,3 +1,3 @@\n--- a\n+++ b\n diff --git x\n",
         {"-1/:-- a", "+/1:++ b", " 2/2:diff --git x"}},
        {"header lines are dropped outside hunks",
         "diff --git a/f b/f\nindex 1..2 100644\n--- a/f\n+++ b/f\n@@ -1 +1 @@\n-a\n+b\n",
         {"-1/:a", "+/1:b"}},
        {"line before the first hunk is a row numbered 0",
         "diff --git a/x b/x\nindex 1..2\nBinary files a/x and b/x differ\n",
         {" 0/0:Binary files a/x and b/x differ"}},
        {"a second hunk restarts the numbers",
         "@@ -1,2 +1,2 @@\n a\n-b\n+B\n@@ -10 +10 @@\n-j\n+J\n",
         {" 1/1:a", "-2/:b", "+/2:B", "-10/:j", "+/10:J"}},
        {"CR before the line break is kept apart", "@@ -1 +1 @@\n-a\r\n+a\n", {"-1/:a\\r", "+/1:a"}},
        {"last line without a line break counts", "@@ -1 +1 @@\n-a\n+b", {"-1/:a", "+/1:b"}},
    };
    for (const RowsCase& c : cases) {
        SCOPED_TRACE(c.name);
        dv::ParsedSideBySideDiff diff = dv::parse_side_by_side_diff(c.diff, "f.txt");
        EXPECT_EQ(summary(diff), c.rows);
        EXPECT_EQ(diff.path, "f.txt");
    }
}

TEST(DiffParser, SideTextsAndIndices) {
    dv::ParsedSideBySideDiff diff = dv::parse_side_by_side_diff("@@ -1,3 +1,3 @@\n a\n-b\n+B\n+C\n c\n", "p");
    EXPECT_EQ(diff.left_text, "a\nb\nc");
    EXPECT_EQ(diff.right_text, "a\nB\nC\nc");
    std::vector<std::size_t> left, right;
    for (const auto& row : diff.rows) {
        if (row.left_index) left.push_back(*row.left_index);
        if (row.right_index) right.push_back(*row.right_index);
    }
    EXPECT_EQ(left, (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_EQ(right, (std::vector<std::size_t>{0, 1, 2, 3}));
    // The rows are a, b, B, C, c. Rows 1 to 3 touch each other, so they make one block, and only
    // its first row is listed.
    EXPECT_EQ(dv::change_starts(diff.rows), (std::vector<std::size_t>{1}));

    // An empty diff text must not count as a complete new side; otherwise it would look like a
    // file whose whole content is nothing.
    dv::ParsedSideBySideDiff empty = dv::parse_side_by_side_diff("", "p");
    EXPECT_TRUE(empty.rows.empty());
    EXPECT_EQ(empty.left_text, "");
    EXPECT_EQ(empty.right_text, "");
    EXPECT_FALSE(empty.new_side_complete);
}

TEST(DiffParser, HunkNumbers) {
    struct Case {
        const char* line;
        dv::HunkNumbers want;
    };
    // The wanted values are old start, old count, new start, new count. A start that is missing,
    // unreadable, without its sign or too large becomes 0; a count that is missing or unreadable
    // becomes 1, but a written 0 stays 0. 4294967295 is the largest 32-bit value and is still
    // kept, while 99999999999 does not fit and gives 0.
    const std::vector<Case> cases = {
        {"@@ -1,3 +1,4 @@ int main() {", {1, 3, 1, 4}},
        {"@@ -5 +7 @@", {5, 1, 7, 1}},
        {"@@ -x +3,4 @@", {0, 1, 3, 4}},
        {"@@ 5,3 +1 @@", {0, 1, 1, 1}},
        {"@@ -0,0 +1,3 @@", {0, 0, 1, 3}},
        {"@@", {0, 1, 0, 1}},
        {"@@ -4294967295,2 +99999999999,x @@", {4294967295u, 2, 0, 1}},
        {"@@   -2,1\t+3,1", {2, 1, 3, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(dv::parse_hunk_numbers_full(c.line), c.want);
    }
}

TEST(DiffParser, RowTextRules) {
    // Gives three rows: 0 is context, 1 removed, 2 added. Index 3 is therefore just past the end,
    // which must give no text and not be editable.
    dv::ParsedSideBySideDiff diff = dv::parse_side_by_side_diff("@@ -1,2 +1,2 @@\n a\n-b\n+c\n", "p");
    // Makes the two sides of the context row differ, so that the checks below can tell which of
    // them was returned.
    diff.rows[0].right_text = "edited";
    // Read-only: a context row shows its old side; editable: its new side, which alone was edited.
    EXPECT_EQ(dv::row_content(diff.rows, 0, false), "a");
    EXPECT_EQ(dv::row_content(diff.rows, 0, true), "edited");
    EXPECT_EQ(dv::row_content(diff.rows, 1, true), "b");
    EXPECT_EQ(dv::row_content(diff.rows, 2, false), "c");
    EXPECT_EQ(dv::row_content(diff.rows, 3, true), std::nullopt);
    EXPECT_TRUE(dv::is_editable_row(diff.rows, 0, true));
    EXPECT_FALSE(dv::is_editable_row(diff.rows, 0, false));
    EXPECT_FALSE(dv::is_editable_row(diff.rows, 1, true));
    EXPECT_TRUE(dv::is_editable_row(diff.rows, 2, true));
    EXPECT_FALSE(dv::is_editable_row(diff.rows, 3, true));
}

TEST(DiffParser, CharacterHelpers) {
    using Range = std::pair<std::size_t, std::size_t>;
    // The é takes two bytes, so the characters start at bytes 0, 1, 3 and 4 and the text ends at
    // 5. Columns 1 to 3 cover é and the blank, which is bytes 1 to 4. Columns past the last
    // character are held at byte 5, and an empty column range stays empty at its byte, as 2 to 2
    // gives 3 to 3.
    const std::string text = "a\xc3\xa9 b";  // a, é, blank, b
    EXPECT_EQ(dv::char_cols_to_byte_range(text, 1, 3), (Range{1, 4}));
    EXPECT_EQ(dv::char_cols_to_byte_range(text, 1, 99), (Range{1, 5}));
    EXPECT_EQ(dv::char_cols_to_byte_range(text, 9, 99), (Range{5, 5}));
    EXPECT_EQ(dv::char_cols_to_byte_range(text, 2, 2), (Range{3, 3}));
    EXPECT_EQ(dv::char_to_byte_idx(text, 2), 3u);
    EXPECT_EQ(dv::char_to_byte_idx(text, 4), 5u);
    EXPECT_EQ(dv::char_to_byte_idx(text, 40), 5u);
    EXPECT_EQ(dv::trimmed_line_char_count("ab \t"), 2u);
    EXPECT_EQ(dv::trimmed_line_char_count(" \t "), 0u);
    // One character is left although it is two bytes long: the count is in characters, with the
    // blanks at the end taken off.
    EXPECT_EQ(dv::trimmed_line_char_count("\xc3\xa9 "), 1u);
    EXPECT_EQ(dv::leading_space_tab_count("\t x"), 2u);
    EXPECT_EQ(dv::leading_space_tab_count("x "), 0u);
}

// Files as git diffs them against their committed old version.
struct GitCase {
    // `complete` says whether the rows must stand for the whole new file; the two flags say which
    // side's last line has no line break.
    const char* name;
    std::string old_bytes;
    std::string new_bytes;
    bool complete;
    bool left_missing_newline = false;
    bool right_missing_newline = false;
};

TEST(DiffParser, GitOutputOfFixtureFiles) {
    const std::vector<GitCase> cases = {
        {"crlf", "a\r\nb\r\nc\r\n", "a\r\nB\r\nc\r\n", true},
        {"mixed endings", "a\r\nb\nc\r\n", "a\r\nb\nC\r\nd\n", true},
        {"old side without final newline", "a\nb", "a\nb\n", true, true, false},
        {"new side without final newline", "a\nb\n", "a\nc", true, false, true},
        {"both without final newline", "a\nb", "a\nc", true, true, true},
        {"unchanged last line without newline", "a\nz", "b\nz", true, true, true},
        {"lone CR ends the file", "a\nb\n", "a\nb\r", true, false, true},
        {"dash and plus lines", "-- x\n++ y\n--- z\nkeep\n", "++ y\n-- q\n+++ w\nkeep\n", true},
        {"tabs and empty lines", "\tif (a)\n\n\t\tb;\n", "\tif (a)\n\n\t\tc;\n\n  \n", true},
        {"latin-1 bytes", "caf\xe9\n", "caf\xe9!\n", true},
        {"emptied file", "a\nb\n", "", false},
    };
    for (const GitCase& c : cases) {
        SCOPED_TRACE(c.name);
        quarn::test::GitRepo repo;
        // The old bytes have to be committed before the new ones are written, since the diff
        // compares the working tree with the index.
        repo.write("f.txt", c.old_bytes);
        repo.commit_all();
        repo.write("f.txt", c.new_bytes);
        const std::string text = repo.diff("f.txt");
        // Stops a case for which git printed no hunk, where the later checks would have no rows to
        // work on.
        ASSERT_NE(text.find("@@"), std::string::npos) << text;
        dv::ParsedSideBySideDiff diff = dv::parse_side_by_side_diff(text, "f.txt");
        EXPECT_EQ(diff.new_side_complete, c.complete) << text;
        EXPECT_EQ(diff.left_missing_final_newline, c.left_missing_newline);
        EXPECT_EQ(diff.right_missing_final_newline, c.right_missing_newline);
        // The emptied file is the one case here that is not complete, so its new text is not
        // compared.
        if (c.complete) {
            EXPECT_EQ(dv::new_side_file_text(diff.rows, diff.right_missing_final_newline), c.new_bytes);
        }
        // The old side's rows give back the old bytes too: nothing vanished from either side.
        std::vector<dv::SideBySideLine> old_rows;
        // Takes each row by value, because the loop rewrites it and must leave the parsed diff
        // alone. Copying the old number and text over the new ones lets new_side_file_text build
        // the old file, with the left side's newline flag.
        for (dv::SideBySideLine row : diff.rows) {
            // Added rows have no old line and do not belong to the old file.
            if (!row.old_line) continue;
            row.new_line = row.old_line;
            row.right_text = row.left_text;
            old_rows.push_back(row);
        }
        EXPECT_EQ(dv::new_side_file_text(old_rows, diff.left_missing_final_newline), c.old_bytes);
    }
}

TEST(DiffParser, CrlfRowsKeepTheirCr) {
    quarn::test::GitRepo repo;
    repo.write("f.txt", "a\r\nb\r\nc\r\n");
    repo.commit_all();
    repo.write("f.txt", "a\r\nB\r\nc\r\n");
    dv::ParsedSideBySideDiff diff = dv::parse_side_by_side_diff(repo.diff("f.txt"), "f.txt");
    EXPECT_EQ(summary(diff), (std::vector<std::string>{" 1/1:a\\r", "-2/:b\\r", "+/2:B\\r", " 3/3:c\\r"}));
}

// Diffs whose rows are not the whole new file, so that saving them would lose or corrupt it.
TEST(DiffParser, DiffsThatAreNotTheWholeFile) {
    struct Case {
        const char* name;
        std::function<void(quarn::test::GitRepo&)> change;
        std::vector<std::string> extra;
    };
    // The length is given because the text holds a NUL, at which a plain literal would be cut off.
    std::string binary("a\0b\n", 4);
    // The literal is in two pieces because a hex escape takes every hex digit after it: written as
    // one, the "a" would become part of the \xfe escape.
    std::string utf16(
        "\xff\xfe"
        "a\0\n\0",
        6);
    const std::vector<Case> cases = {
        {"deleted", [](auto& r) { std::filesystem::remove(r.path() / "f.txt"); }, {}},
        {"binary", [&](auto& r) { r.write("f.txt", binary); }, {}},
        {"utf-16", [&](auto& r) { r.write("f.txt", utf16); }, {}},
        {"mode only",
         [](auto& r) {
             std::filesystem::permissions(r.path() / "f.txt", std::filesystem::perms::owner_exec,
                                          std::filesystem::perm_options::add);
         },
         {}},
        {"file turned into a link, which git splits in two",
         [](auto& r) {
             std::filesystem::remove(r.path() / "f.txt");
             std::filesystem::create_symlink("target", r.path() / "f.txt");
         },
         {}},
        {"staged rename",
         [](auto& r) {
             // Renames first and then adds a fourth line, so the staged diff holds both a rename
             // and a changed text.
             r.git({"mv", "f.txt", "g.txt"});
             r.write("g.txt", "one\ntwo\nthree\nfour\n");
             r.git({"add", "g.txt"});
         },
         {"--cached", "-M", "HEAD"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        quarn::test::GitRepo repo;
        repo.write("f.txt", "one\ntwo\nthree\n");
        repo.commit_all();
        c.change(repo);
        // A non-empty `extra` only selects the second command, whose options are written out here.
        // It names no path, because git limited to the old name would show a deletion and not the
        // rename.
        std::string text = c.extra.empty()
                               ? repo.diff("f.txt")
                               : repo.git({"diff", "--no-color", "-U999999", "--cached", "-M", "HEAD"}).out;
        // An empty text also parses as not complete, so without this check a case could pass with
        // nothing to parse.
        ASSERT_FALSE(text.empty());
        dv::ParsedSideBySideDiff diff = dv::parse_side_by_side_diff(text, "f.txt");
        if (std::string(c.name) == "staged rename") {
            // A rename is one section and one hunk: its rows are the whole renamed file.
            EXPECT_TRUE(diff.new_side_complete) << text;
            EXPECT_EQ(dv::new_side_file_text(diff.rows, false), "one\ntwo\nthree\nfour\n");
        } else {
            EXPECT_FALSE(diff.new_side_complete) << text;
        }
    }
}

std::vector<std::filesystem::path> corpus_sources() {
    std::vector<std::filesystem::path> files;
    const std::filesystem::path root = std::filesystem::path(QUARN_SOURCE_DIR) / "src";
    for (const char* folder : {"app/text", "app/ui/git/diff_view", "core/json", "common"}) {
        // Looks at the folder itself and not at the folders inside it.
        for (const auto& entry : std::filesystem::directory_iterator(root / folder)) {
            if (entry.is_regular_file()) files.push_back(entry.path());
        }
    }
    // Directory order is unspecified; sorting makes each run go through the files in the same
    // order.
    std::sort(files.begin(), files.end());
    return files;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An older version of a file: a line in front, every third line gone.
std::string older_version(const std::string& bytes) {
    std::string out = "an older first line\n";
    std::size_t pos = 0;
    for (std::size_t n = 0; pos < bytes.size(); ++n) {
        std::size_t nl = bytes.find('\n', pos);
        // The end lies after the line break, so each kept line is copied with its own ending; a
        // last line without one runs to the end of the bytes.
        std::size_t end = nl == std::string::npos ? bytes.size() : nl + 1;
        if (n % 3 != 0) out.append(bytes, pos, end - pos);
        pos = end;
    }
    return out;
}

// Saving unedited rows gives each file's exact bytes; editing one row changes only that line.
TEST(DiffParser, RoundTripOverACorpus) {
    std::vector<std::pair<std::string, std::string>> files;
    const std::filesystem::path src = std::filesystem::path(QUARN_SOURCE_DIR) / "src";
    for (const auto& path : corpus_sources())
        files.emplace_back(std::filesystem::relative(path, src).string(), read_file(path));
    files.emplace_back("crlf.txt", "one\r\ntwo\r\nthree\r\nfour\r\n");
    files.emplace_back("mixed.txt", "one\r\ntwo\nthree\r\nfour");
    files.emplace_back("no_final_newline.txt", "one\ntwo\nthree");
    files.emplace_back("dashes.txt", "-- a\n++ b\n--- c\n+++ d\n@@ e\n\\ f\n");
    files.emplace_back("tabs.txt", "\tone\n\n\t\ttwo  \n\n\n");
    files.emplace_back("latin1.txt", "na\xefve\ncaf\xe9\nend\n");
    // Six files are made by hand above, so this also proves that the source folders gave at least
    // fifteen.
    ASSERT_GT(files.size(), 20u);

    quarn::test::GitRepo repo;
    for (const auto& [name, bytes] : files)
        repo.write(name, older_version(bytes));
    // The order matters: the old versions are committed, the exact bytes written over them, and
    // every diff parsed before the next commit, after which git would have no difference left to
    // print.
    repo.commit_all("old");
    for (const auto& [name, bytes] : files)
        repo.write(name, bytes);
    std::vector<dv::ParsedSideBySideDiff> parsed;
    for (const auto& [name, bytes] : files) {
        SCOPED_TRACE(name);
        dv::ParsedSideBySideDiff diff = dv::parse_side_by_side_diff(repo.diff(name), name);
        ASSERT_TRUE(diff.new_side_complete);
        EXPECT_EQ(dv::new_side_file_text(diff.rows, diff.right_missing_final_newline), bytes);
        parsed.push_back(std::move(diff));
    }
    // Makes the exact bytes the new base, so that the numstat below counts only the edit.
    repo.commit_all("exact");

    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& [name, bytes] = files[i];
        SCOPED_TRACE(name);
        dv::ParsedSideBySideDiff& diff = parsed[i];
        std::vector<std::size_t> new_rows;
        for (std::size_t r = 0; r < diff.rows.size(); ++r)
            if (diff.rows[r].new_line) new_rows.push_back(r);
        ASSERT_FALSE(new_rows.empty());
        // Takes the middle row of the new side by reference, so the edit lands in the parsed rows.
        // For the four lines of crlf.txt this is index 2, the line "three".
        dv::SideBySideLine& row = diff.rows[new_rows[new_rows.size() / 2]];
        const std::uint32_t line = *row.new_line;
        row.right_text += " edited";
        repo.write(name, dv::new_side_file_text(diff.rows, diff.right_missing_final_newline));

        // Expected: the same bytes with " edited" at the end of that line's text.
        std::string want = bytes;
        std::size_t pos = 0;
        for (std::uint32_t n = 1; n < line; ++n)
            pos = want.find('\n', pos) + 1;
        std::size_t end = want.find('\n', pos);
        if (end == std::string::npos) end = want.size();
        // A CR before the line break belongs to the ending, so the edit goes in front of it:
        // "three\r\n" becomes "three edited\r\n".
        if (end > pos && want[end - 1] == '\r') --end;
        want.insert(end, " edited");
        EXPECT_EQ(repo.read(name), want);
        // One line added and one removed means that git sees no other line changed, not even in
        // its ending.
        EXPECT_EQ(repo.git({"diff", "--numstat", "--", name}).out, "1\t1\t" + name + "\n");
    }
}

}  // namespace

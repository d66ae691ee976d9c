// Readers of git's machine-readable output, on the records git prints (paths and messages chosen to
// look like other records), and the UTF-16 text of conflicted blobs both ways.

#include <gtest/gtest.h>

#include "server/git/parse.hpp"

namespace quarn::server::git {
namespace {

using namespace std::string_literals;
using S = core::GitFileStatus;

// Feeds hand-written byte strings to the readers and compares the records that come out; no git
// runs, so the tests don't depend on each other. The `s` suffix keeps the NULs inside a literal,
// which would otherwise end at the first one. Some literals are split after "\0" because a digit
// right behind it would be read as part of an octal escape. Broken records stand among good ones
// to show which readers skip them and which report an error.
TEST(GitParse, StatusRecordsRenamesAndSubmodules) {
    // A rename's original path follows its record: one named like a record must not count as one.
    const auto v2 =
        "1 .M S.M. 160000 160000 160000 a b sub\0"
        "2 R. N... 100644 100644 100644 a b R100 new name\0"
        "1 .M SC.. 160000 160000 160000 a b moved sub\0"s
        "1 .M S..U 160000 160000 160000 a b dirty\0"s;
    // `sub` has an M in its submodule field and `dirty` a U, and both read as true. The text
    // ending in "moved sub" is the rename's old path, so it must not add a third entry.
    const auto submodules = parse_status_v2_submodules(v2);
    EXPECT_EQ(submodules, (std::map<std::string, bool>{{"dirty", true}, {"sub", true}}));

    // Eight NUL-ended texts give six entries: "old name" belongs to the rename before it, and the
    // type change is left out.
    const auto v1 = "M  both\0 M both\0R  new name\0old name\0?? untracked\0UU conflict\0 M sub\0 T type\0"s;
    // The last two flags are set for `sub` alone. This status format doesn't mark submodules, so
    // they come from the map read above.
    const std::vector<core::GitChangedFile> files{{"both", S::Modified, false, false, false},
                                                  {"new name", S::Modified, true, false, false},
                                                  {"untracked", S::Untracked, false, false, false},
                                                  {"conflict", S::Conflict, false, false, false},
                                                  {"sub", S::Modified, false, true, true}};
    auto parsed = parse_status_v1(v1, submodules);
    // "M " and " M" of one path are its staged and unstaged entries.
    ASSERT_EQ(parsed.size(), 6u);
    EXPECT_EQ(parsed[0], (core::GitChangedFile{"both", S::Modified, true, false, false}));
    EXPECT_EQ(std::vector(parsed.begin() + 1, parsed.end()), files);
    EXPECT_EQ(parse_unmerged_paths(v1), std::vector<std::string>{"conflict"});

    // `a.txt` is listed twice but comes out once, with the status of its first line; the rename
    // gives its new path and the type change is dropped.
    const auto tree = "M\ta.txt\nR100\told.txt\tnew.txt\nA\ta.txt\nT\tlink\n";
    EXPECT_EQ(parse_name_status(tree),
              (std::vector<core::GitChangedFile>{{"a.txt", S::Modified, false, false, false},
                                                 {"new.txt", S::Modified, false, false, false}}));
}

TEST(GitParse, RefListing) {
    // Every field ends in NUL and every record in a line break; a worktree folder may hold one too.
    const auto out =
        "*\0refs/heads/main\0aaa\0\0/work/a\nb\0refs/remotes/origin/main\0\n"
        " \0refs/remotes/origin/HEAD\0aaa\0refs/remotes/origin/main\0\0\0\n"
        " \0refs/tags/v1\0bbb\0\0\0\0\n"
        " \0refs/heads/cut\0ccc\0"s;
    // Splitting at line breaks would cut the first record inside its folder name, so the fields
    // have to be counted. The last of the four records ends after its object and is dropped.
    const auto refs = parse_ref_listing(out);
    ASSERT_EQ(refs.size(), 3u);
    EXPECT_TRUE(refs[0].head);
    EXPECT_EQ(refs[0].worktree, "/work/a\nb");
    EXPECT_EQ(refs[0].upstream, "refs/remotes/origin/main");
    EXPECT_FALSE(refs[1].head);
    EXPECT_EQ(refs[1].symref, "refs/remotes/origin/main");
    EXPECT_EQ((std::pair{refs[2].name, refs[2].object}), (std::pair{"refs/tags/v1"s, "bbb"s}));
}

TEST(GitParse, LogStashTodoAndWorktreeRecords) {
    // Fields end in NUL and records in "\x1e", which leaves git's line break at the head of the
    // next record. The middle record has nothing but empty fields and is skipped, so two commits
    // remain.
    const auto log =
        "h1\0p1 p2\0subject\n\nbody\n\n\0Ann\0two days ago\0"
        "2024-01-01 10:00:00 +0100\n\x1e\n"
        "\0\0\0\0\0\x1e"
        "h2\0\0root\0Bob\0now\0t\x1e"s;
    const auto commits = parse_log_records(log);
    ASSERT_EQ(commits.size(), 2u);
    EXPECT_EQ(commits[0].parents, (std::vector<std::string>{"p1", "p2"}));
    // Line breaks at the end of a message go, the blank line inside it stays.
    EXPECT_EQ(commits[0].message, "subject\n\nbody");
    EXPECT_EQ(commits[0].exact_time, "2024-01-01 10:00:00 +0100");
    EXPECT_TRUE(commits[1].parents.empty());

    // Of five records three survive: "{x}" is no number, and the last one has no date field.
    const auto stashes = parse_stash_list(
        "stash@{0}\0WIP on main: abc123 fix it\0"
        "1 minute ago\x1e\n"
        "stash@{1}\0On feature/x: my work: more\0"
        "2 hours ago\x1e"
        "stash@{2}\0autostash\0"
        "3 days ago\x1e"
        "stash@{x}\0bad\0"
        "now\x1e"
        "stash@{3}\0no date\x1e"s);
    ASSERT_EQ(stashes.size(), 3u);
    EXPECT_EQ((std::pair{stashes[0].branch, stashes[0].message}),
              (std::pair{"main"s, "WIP on main: abc123 fix it"s}));
    // "On feature/x: my work: more" is split at the first colon only, so the message keeps its
    // own. A "WIP on" text gives its branch but stays whole, and "autostash" names no branch.
    EXPECT_EQ((std::pair{stashes[1].branch, stashes[1].message}),
              (std::pair{"feature/x"s, "my work: more"s}));
    EXPECT_EQ((std::tuple{stashes[2].index, stashes[2].branch, stashes[2].message, stashes[2].date}),
              (std::tuple{2u, ""s, "autostash"s, "3 days ago"s}));
    // A rename gives the new path as modified, and a letter the reader doesn't know comes out as
    // untracked.
    EXPECT_EQ(parse_stash_files("A\tnew.txt\nR100\told\trenamed\nD\tgone\nX\tweird\n"),
              (std::vector<core::GitChangedFile>{{"new.txt", S::Added, false, false, false},
                                                 {"renamed", S::Modified, false, false, false},
                                                 {"gone", S::Deleted, false, false, false},
                                                 {"weird", S::Untracked, false, false, false}}));

    // Only pick, squash and fixup name a commit here. "label onto" and "update-ref" have an
    // argument as well, so taking the second word of any line would give false commits. Two spaces
    // or a tab around the hash do no harm.
    const auto todo =
        "pick abc123 first\n\n# comment\nupdate-ref refs/heads/x\nlabel onto\nsquash  def456\tsecond\n"
        "noop\nexec make\nfixup 0a1b2c\n";
    EXPECT_EQ(parse_todo_commits(todo), (std::vector<std::string>{"abc123", "def456", "0a1b2c"}));

    const auto worktrees =
        "worktree /src/app\nHEAD 1\nbranch refs/heads/main\n\nworktree /src/app-worktrees/fix\n"
        "HEAD 2\nbranch refs/heads/fix\n\nworktree /src/detached\nHEAD 3\ndetached\n";
    // The detached worktree has no branch to be listed under and is left out.
    EXPECT_EQ(parse_worktree_list(worktrees),
              (std::vector<std::pair<std::string, std::string>>{
                  {"refs/heads/main", "/src/app"}, {"refs/heads/fix", "/src/app-worktrees/fix"}}));
    // The first column is the flag, a blank included, so lines can't be trimmed before reading.
    // The trailing "(v1)" and the carriage return are cut off, backslashes become slashes, and the
    // lone "U" is skipped.
    const auto submodules = parse_submodule_status(" 1234567890 deps\\lib (v1)\r\n-abcdef0 other\n+9 x\nU\n");
    ASSERT_EQ(submodules.size(), 3u);
    EXPECT_EQ((std::tuple{submodules[0].flag, submodules[0].commit, submodules[0].path}),
              (std::tuple{' ', "1234567890"s, "deps/lib"s}));
    EXPECT_EQ(submodules[1].flag, '-');
}

TEST(GitParse, UnmergedIndexLenientAndStrict) {
    const auto listing =
        "100644 aaa 1\tboth.txt\0"
        "100644 bbb 2\tboth.txt\0"
        "100644 ccc 3\tboth.txt\0"
        "100644 ddd 2\tother.txt\0"s;
    // Object names are keyed by stage, and `other.txt` is left out because only one path is asked
    // for.
    EXPECT_EQ(parse_unmerged_stages(listing, "both.txt"),
              (std::map<std::uint8_t, std::string>{{1, "aaa"}, {2, "bbb"}, {3, "ccc"}}));
    // Stage 0 is git's mark for an entry without a conflict, so it is skipped, as is the record
    // without a tab; the 9 is taken as it stands.
    EXPECT_EQ(parse_unmerged_stages("100644 x 0\tf\0no tab\0"
                                    "100644 y 9\tf\0"s),
              (std::map<std::uint8_t, std::string>{{9, "y"}}));

    // The strict reader gives a path once for each stage, so `both.txt` comes three times.
    EXPECT_EQ(parse_unmerged_index(listing).paths,
              (std::vector<std::string>{"both.txt", "both.txt", "both.txt", "other.txt"}));
    // One bad record gives an error that quotes it, even after a good one. Stage 4 and a record
    // with a field too few are refused the same way, quoting just the part before the tab.
    EXPECT_EQ(parse_unmerged_index("100644 aaa 1\tok\0no tab here\0"s).error,
              "invalid git ls-files record: \"no tab here\"");
    EXPECT_EQ(parse_unmerged_index("100644 aaa 4\tf\0"s).error,
              "invalid unmerged index metadata: \"100644 aaa 4\"");
    EXPECT_EQ(parse_unmerged_index("100644 1\tf\0"s).error, "invalid unmerged index metadata: \"100644 1\"");
}

TEST(GitParse, BlobTextAndUtf16RoundTrip) {
    // In little-endian order "=\xD8" is D83D and "\x00\xDE" is DE00, the two halves of the pair.
    const auto le_bom = "\xFF\xFEh\0i\0=\xD8\x00\xDE"s;  // "hi" and U+1F600 as a surrogate pair
    auto text = decode_blob(le_bom);
    EXPECT_EQ(text.text, "hi\xF0\x9F\x98\x80");
    EXPECT_EQ((std::pair{text.encoding, text.bom}), (std::pair{BlobEncoding::Utf16Le, true}));
    // Writing the text back with the encoding and mark that were found gives the same bytes, so an
    // unchanged blob stays unchanged.
    EXPECT_EQ(encode_utf16(text.text, text.encoding, text.bom), le_bom);

    text = decode_blob("\xFE\xFF\0a\xD8\x00"s);  // big-endian, an unpaired surrogate at the end
    EXPECT_EQ(text.text, "a\xEF\xBF\xBD");
    EXPECT_EQ(text.encoding, BlobEncoding::Utf16Be);

    // Without a mark: more than a quarter zeros of the first 200 bytes reads as UTF-16LE; a last odd
    // byte is dropped.
    EXPECT_EQ(decode_blob("a\0b\0c"s).text, "ab");
    // One zero in nine bytes is about 11 percent, below the quarter; "a\0b\0c" has two in five, 40
    // percent.
    EXPECT_EQ(decode_blob("abcdefgh\0"s).encoding, BlobEncoding::Utf8);
    EXPECT_EQ(decode_blob("\x80x"s).text, "\xEF\xBF\xBDx");
    // Half of a byte order mark is no mark, just one invalid byte that turns into U+FFFD.
    EXPECT_EQ(decode_blob("\xFF"s).text, "\xEF\xBF\xBD");
    // The invalid byte becomes U+FFFD, written high byte first as FF FD, and no mark is put in
    // front.
    EXPECT_EQ(encode_utf16("a\xFF", BlobEncoding::Utf16Be, false), "\0a\xFF\xFD"s);
}

TEST(GitParse, ConflictMarkers) {
    // A marker is seven equal characters at the start of a line, after blanks at most, followed by
    // a space or the line's end. "=======more" and "<<<<<<<HEAD" run straight on into text and so
    // don't count.
    for (const auto& [content, marked] :
         std::vector<std::pair<std::string, bool>>{{"a\n<<<<<<< HEAD\nb\n", true},
                                                   {"a\n  =======\nb\n", true},
                                                   {"x\r\n>>>>>>> theirs\r\n", true},
                                                   {"||||||| base\n", true},
                                                   {"=======more\n", false},
                                                   {"<<<<<<<HEAD\n", false},
                                                   {"== ===\n", false},
                                                   {"", false}})
        EXPECT_EQ(has_conflict_markers(content), marked) << content;
}

TEST(GitParse, DiffRangesAreZeroBasedEndExclusiveLinesOfTheNewSide) {
    using R = core::FileDiffRange;
    // The start is the new side's line less one and the end adds the count: "+6,2" gives 5 and 7.
    // A count left out means one, so "+3" gives 2 and 3, and a count of zero gives no range. A
    // file whose old side is /dev/null gives none either, though the same kind of hunk without
    // that header does.
    const std::vector<std::pair<std::string, std::vector<R>>> cases = {
        {"@@ -3 +3 @@\n-old\n+new\n", {{2, 3}}},
        {"@@ -5,0 +6,2 @@\n+a\n+b\n", {{5, 7}}},
        {"@@ -0,0 +1 @@\n+top\n", {{0, 1}}},
        {"@@ -4,2 +3,0 @@\n-x\n-y\n", {}},
        {"@@ -1 +1 @@\n-a\n+A\n@@ -10,0 +11 @@\n+z\n", {{0, 1}, {10, 11}}},
        {"diff --git a/f b/f\nindex 1..2 100644\n--- a/f\n+++ b/f\n@@ -7,2 +7,3 @@\n-a\n-b\n+A\n+B\n+C\n",
         {{6, 9}}},
        {"@@ -2 +2 @@\n-a\n\\ No newline at end of file\n+b\n\\ No newline at end of file\n", {{1, 2}}},
        {"--- /dev/null\n+++ b/f\n@@ -0,0 +1,2 @@\n+a\n+b\n", {}},
        {" \n", {}},
    };
    for (const auto& [diff, ranges] : cases)
        EXPECT_EQ(parse_diff_ranges(diff), ranges) << diff;
}

}  // namespace
}  // namespace quarn::server::git

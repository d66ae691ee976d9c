// The pure parts of AI commit messages (the answer's clean-up, conventional subjects, the prompts, the
// diff cuts) and the change context built from real repositories.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "git_test_support.hpp"
#include "server/git/ai/commit_context.hpp"
#include "server/git/ai/commit_message.hpp"

namespace ai = quarn::server::git::ai;
namespace fs = std::filesystem;

namespace {

// Counts the newlines plus one for whatever follows the last of them, so "a\nb" gives 2, "a\nb\n"
// gives 3 and an empty text gives 0.
std::size_t line_count(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + (text.empty() ? 0 : 1);
}

TEST(CommitMessage, ConventionalSubjects) {
    // Blanks around the line are ignored, and "!" is accepted with or without a scope. The refused
    // rows cover an upper-case type, a missing space or description after the colon, an empty,
    // nested, unclosed or tab-holding scope, a missing type, an underscore in the type and a line
    // with no colon.
    for (auto [line, ok] :
         std::initializer_list<std::pair<const char*, bool>>{{"feat: add x", true},
                                                             {"fix(core)!: mend", true},
                                                             {"  chore(deps-2): bump  ", true},
                                                             {"feat!: drop", true},
                                                             {"Feat: add", false},
                                                             {"feat:add", false},
                                                             {"feat: ", false},
                                                             {"feat(): x", false},
                                                             {"feat(a(b)): x", false},
                                                             {"feat(a: x", false},
                                                             {"feat(a\tb): x", false},
                                                             {"(scope): x", false},
                                                             {"feat_x: y", false},
                                                             {"Add a counter", false}}) {
        SCOPED_TRACE(line);
        EXPECT_EQ(ai::is_conventional_subject(line), ok);
    }
}

TEST(CommitMessage, Normaliser) {
    struct Case {
        std::string answer;
        bool conventional;
        std::string out;  // empty: refused
    };
    // One character over the limit of 120 that the error text below names.
    const std::string long_subject(121, 'x');
    // Each "ä" takes two bytes in UTF-8, so this subject is 200 bytes but 100 characters.
    // Accepting it shows that the limit counts characters.
    const std::string wide_subject = [] {
        std::string s;
        for (int i = 0; i < 100; ++i)
            s += "ä";
        return s;
    }();
    for (const Case& c : std::initializer_list<Case>{
             {"feat: add x", true, "feat: add x"},
             {"HERE'S the commit message:\n\nfeat: add x\n\nWhy.", true, "feat: add x\n\nWhy."},
             {"```\nfix: y\n```", true, "fix: y"},
             {"\"fix: quoted\"", true, "fix: quoted"},
             {"`fix: ticks`", true, "fix: ticks"},
             {"<think>hmm</think>\n\nHere is：feat: z", true, "feat: z"},
             {"I looked at the diff.\nIt adds things.\nfeat: add things", true, "feat: add things"},
             {"I looked at the diff.\nfeat: add things", false, "I looked at the diff.\nfeat: add things"},
             {"Add a counter  \n\n\n", false, "Add a counter"},
             {"   ", true, ""},
             {"Here is", true, "Here is"},
             {long_subject, false, ""},
             {wide_subject, false, wide_subject}}) {
        SCOPED_TRACE(c.answer);
        auto out = ai::normalize_commit_message_detailed(c.answer, c.conventional);
        if (c.out.empty()) {
            EXPECT_FALSE(out);
        } else {
            // The assertion comes before the dereference below. A failure here leaves the whole
            // test, so the remaining rows are not tried.
            ASSERT_TRUE(out) << out.error();
            EXPECT_EQ(*out, c.out);
        }
    }
    // Both refusals are checked by exact text, here with the flag set; the table above covers the
    // long subject without it.
    EXPECT_EQ(ai::normalize_commit_message_detailed("  ", true).error(), "response is empty");
    EXPECT_EQ(ai::normalize_commit_message_detailed(long_subject, true).error(),
              "subject line is 121 chars (limit 120)");
}

TEST(CommitMessage, ConfigValues) {
    quarn::server::addon::ConfigMap values{{"a", " 12 "}, {"b", "0"}, {"c", "x"}, {"d", "-1"}};
    // Blanks around a number are trimmed, so " 12 " reads as 12.
    EXPECT_EQ(ai::config_usize(values, "a", 7), 12u);
    // Zero, a word, a negative number and an absent key all give the caller's default of 7, so a
    // configured 0 cannot switch a limit off.
    for (const char* key : {"b", "c", "d", "missing"})
        EXPECT_EQ(ai::config_usize(values, key, 7), 7u) << key;
}

TEST(CommitMessage, Prompts) {
    const auto style = ai::commit_system_prompt(true, "auto", "/r");
    const auto conventional = ai::commit_system_prompt(false, " German ", "/r");
    // The offset pins the length of the prompt in front of the language section. An edit to that
    // wording which changes its length in bytes must change this number too.
    EXPECT_EQ(style.find("\n\nLanguage: when the recent commits"), 2616u);
    // The language name is trimmed before it goes into the sentence: " German " becomes "German".
    EXPECT_NE(
        conventional.find("\n\nLanguage: write the entire commit message (subject and body) in German.\n\nA "
                          "bounded staged diff"),
        std::string::npos);
    // The operating system is part of the expected text, so this check and the one on the user
    // message hold on Linux only.
    EXPECT_TRUE(
        style.ends_with("Always set `cwd` to the repository path when running commands.\nCurrent OS: "
                        "linux\nRepository path: /r\n"));
    const auto user = ai::commit_user_message("/r", "CTX");
    EXPECT_TRUE(
        user.starts_with("Analyze the supplied git changes and generate a precise commit message.\n"
                         "Repository path: /r\nCurrent OS: linux\n\nRequirements:\n"));
    // The context stands between its two markers, and nothing may follow the closing one.
    EXPECT_TRUE(user.ends_with("BEGIN SUPPLIED CHANGE CONTEXT\nCTX\nEND SUPPLIED CHANGE CONTEXT"));
}

TEST(CommitContext, EvenlySpacedAndLongLines) {
    // The values differ from their positions (10 stands at 0), so the results show that elements
    // of the list are returned, not positions. One pick takes the middle, two take the ends, three
    // take 10, 12 and 14, and asking for more than there are returns all.
    std::vector<std::size_t> items{10, 11, 12, 13, 14};
    EXPECT_EQ(ai::evenly_spaced_indices(items, 0), std::vector<std::size_t>{});
    EXPECT_EQ(ai::evenly_spaced_indices(items, 1), std::vector<std::size_t>{12});
    EXPECT_EQ(ai::evenly_spaced_indices(items, 2), (std::vector<std::size_t>{10, 14}));
    EXPECT_EQ(ai::evenly_spaced_indices(items, 3), (std::vector<std::size_t>{10, 12, 14}));
    EXPECT_EQ(ai::evenly_spaced_indices(items, 9), items);
    // The limit applies to each line by itself and counts characters: "äöüß" keeps three letters,
    // which are six bytes, and "ab" is left alone.
    EXPECT_EQ(ai::truncate_long_lines("abcdef\nab\näöüß", 3),
              "abc [... line truncated]\nab\näöü [... line truncated]");
    // The mixed-case name shows that case does not matter. Lock files and minified files rank 2,
    // generated sources 1 and ordinary sources 0.
    EXPECT_EQ(ai::file_priority("web/Package-Lock.json"), 2);
    EXPECT_EQ(ai::file_priority("a/b.min.js"), 2);
    EXPECT_EQ(ai::file_priority("api.generated.ts"), 1);
    EXPECT_EQ(ai::file_priority("src/main.c"), 0);
}

TEST(CommitContext, HunkPreservingCut) {
    // Ten hunks of 99 lines each: 1000 lines with the header.
    std::string diff = "diff --git a/f b/f\nindex 1..2 100644\n--- a/f\n+++ b/f\n";
    for (int h = 0; h < 10; ++h) {
        diff += fmt::format("@@ -{},50 +{},50 @@ hunk{}\n", h * 100, h * 100, h);
        // Each 96-line body holds eight pairs of "-old" and "+new", at 5 and 6, 17 and 18, up to
        // 89 and 90, with ten context lines between pairs. That gives the cut plenty of context to
        // drop while changes remain.
        for (int i = 0; i < 96; ++i)
            diff += (i % 12 == 5 ? "-old\n" : i % 12 == 6 ? "+new\n" : " ctx\n");
    }
    auto [cut, truncated] = ai::truncate_diff_preserve_hunks(diff, 200);
    EXPECT_TRUE(truncated);
    // One line above the limit of 200 is allowed; the cut closes with a notice line, checked
    // further down.
    EXPECT_LE(line_count(cut), 201u);
    for (int h = 0; h < 10; ++h)
        EXPECT_NE(cut.find(fmt::format("hunk{}\n", h)), std::string::npos) << h;
    EXPECT_TRUE(cut.starts_with("diff --git a/f b/f\nindex 1..2 100644\n--- a/f\n+++ b/f\n@@ -0,50"));
    // Every hunk keeps at least one change line.
    std::size_t at = 0;
    for (int h = 0; h < 10; ++h) {
        const auto start = cut.find(fmt::format("hunk{}\n", h), at);
        // A body runs from its own title to the next one, or to the end of the cut for the last
        // hunk. Searching from the previous title also requires the hunks to stay in order. The
        // newline in front of "-old" and "+new" ties the match to the start of a line.
        const auto end = h < 9 ? cut.find(fmt::format("hunk{}\n", h + 1), start) : cut.size();
        const auto body = cut.substr(start, end - start);
        EXPECT_TRUE(body.find("\n-old") != std::string::npos || body.find("\n+new") != std::string::npos)
            << h;
        at = start;
    }
    const auto last = cut.substr(cut.rfind('\n') + 1);
    EXPECT_TRUE(last.starts_with("[") && last.ends_with(" context lines omitted]")) << last;

    // Two lines fit a limit of two: the final newline does not count as a third line, and the text
    // comes back unchanged with false.
    EXPECT_EQ(ai::truncate_diff_preserve_hunks("a\nb\n", 2), std::make_pair(std::string("a\nb\n"), false));
    // Text without hunk headers gets a plain cut: the first three lines, then "[...]".
    EXPECT_EQ(ai::truncate_diff_preserve_hunks("a\nb\nc\nd\n", 3),
              std::make_pair(std::string("a\nb\nc\n[...]"), true));
}

class CommitContextRepo : public quarn::server::git::testing::GitRepoTest {};

TEST_F(CommitContextRepo, ScopeSamplesAndUntrackedEntries) {
    write("a.c", "int a;\n");
    commit("feat: first");
    write("a.c", "int b;\n");
    commit("Here is the commit message: x");
    write("a.c", "int a = 1;\n");
    // The length is passed because the text holds a NUL byte; without it the string would end
    // after "ab" and the file would not be binary.
    write("bin.dat", std::string("ab\0cd", 5));
    // A repository inside the repository is reported as the single entry "nested/", not by the
    // file written into it next.
    git(repo, {"init", "-q", "nested"});
    write("nested/x", "x");
    fs::create_symlink("/etc/hostname", fs::path(repo) / "link");
    ai::CommitContextSettings settings;
    auto context = ai::build_commit_context(repo, settings);
    ASSERT_TRUE(context) << context.error().message();
    // The result has two levels: the outer one fails on an error, the inner one is empty when
    // there is nothing to commit. Both must hold before the text is read.
    ASSERT_TRUE(*context);
    // This refers into the first result, so it must not be used once the variable is assigned
    // again below; the later checks go through the variable instead.
    const auto& text = (*context)->text;
    EXPECT_NE(text.find("Current branch: main\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Scope: unstaged and untracked files because nothing is staged.\n"),
              std::string::npos);
    // The preamble commit is no sample.
    EXPECT_EQ((*context)->recent_commits, std::vector<std::string>{"feat: first"});
    EXPECT_NE(text.find("- untracked bin.dat [0 bytes, binary file omitted]"), std::string::npos) << text;
    EXPECT_NE(text.find("- untracked link [0 bytes, untracked non-file omitted]"), std::string::npos) << text;
    EXPECT_NE(text.find("- untracked nested/ [0 bytes, untracked non-file omitted]"), std::string::npos)
        << text;
    EXPECT_NE(text.find("+int a = 1;"), std::string::npos);

    // Once anything is staged, only staged files count.
    git(repo, {"add", "a.c"});
    context = ai::build_commit_context(repo, settings);
    ASSERT_TRUE(context && *context);
    EXPECT_NE((*context)->text.find("Scope: staged files only.\n"), std::string::npos);
    EXPECT_EQ((*context)->text.find("bin.dat"), std::string::npos);

    // A budget of four characters leaves nothing, and no notice.
    settings.input_budget_chars = 4;
    context = ai::build_commit_context(repo, settings);
    // A budget too small for any text still yields a context, unlike a clean tree, which yields
    // none.
    ASSERT_TRUE(context && *context);
    EXPECT_EQ((*context)->text, "");
}

TEST_F(CommitContextRepo, LargeChangeSets) {
    write("seed", "x");
    commit("seed");
    // Even numbers go to d0 and odd ones to d1, 30 files each. Sixty is ten more than the 50 files
    // that are listed, which gives the 10 in the note below.
    for (int i = 0; i < 60; ++i)
        write(fmt::format("d{}/f{:02}.txt", i % 2, i), "line\n");
    git(repo, {"add", "-A"});
    auto context = ai::build_commit_context(repo, {});
    ASSERT_TRUE(context && *context);
    const auto& text = (*context)->text;
    EXPECT_NE(
        text.find(
            "Directory summary:\n- d0: 0 modified, 30 added, 0 deleted, 0 untracked, 0 conflict\n- d1: 0 "
            "modified, 30 added"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("- Detailed diffs omitted for 10 lower-priority files.\n"), std::string::npos);
    EXPECT_NE(text.find("Hint: Only new files added"), std::string::npos);
    // The slice stops before the newline in front of "Diffs:", so each of the 52 entries adds
    // exactly one newline to the count.
    const auto listed =
        text.substr(text.find("Changed files:\n"), text.find("\nDiffs:\n") - text.find("Changed files:\n"));
    EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 52);  // the title, 50 files, the note

    // Nothing to commit: no context.
    git(repo, {"commit", "-qm", "all"});
    context = ai::build_commit_context(repo, {});
    // Nothing to commit is a success with an empty value, not an error.
    ASSERT_TRUE(context);
    EXPECT_FALSE(*context);
    EXPECT_EQ(ai::fallback_commit_message(repo), "Update repository changes");
    write("d0/f00.txt", "changed\n");
    // With a single changed file the fallback names it, even though the change is not staged.
    EXPECT_EQ(ai::fallback_commit_message(repo), "Update d0/f00.txt");
}

}  // namespace

// The agent's read-only repository tools against real repositories, the reading of a model's conflict
// resolution, and the hunk split of the analysis.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "git_test_support.hpp"
#include "server/git/ai/analysis.hpp"
#include "server/git/ai/rebase_agent.hpp"
#include "server/git/repo_tools.hpp"

namespace ai = quarn::server::git::ai;
namespace tools = quarn::server::git::repo_tools;
namespace fs = std::filesystem;
using quarn::core::json::Value;

namespace {

// The parser throws on malformed text, so such input would fail the test here and never reach a
// tool. Bad arguments must therefore be valid JSON of the wrong shape.
Value args(const char* json) {
    return Value(boost::json::parse(json));
}

class RepoToolsTest : public quarn::server::git::testing::GitRepoTest {
protected:
    void SetUp() override {
        GitRepoTest::SetUp();
        // The base set-up must come first, since resolving the path throws if it does not exist.
        // The tools get a root with its symbolic links already resolved, even where the temporary
        // directory is reached through one.
        root = fs::canonical(repo).string();
    }
    std::string root;
};

TEST_F(RepoToolsTest, ReadChecksAndNumbersLines) {
    write("abc.txt", "a\r\nb\nc\n");
    // Exactly the limit of 262144 bytes, which must still be read; the next file is one byte over
    // and must be refused.
    write("exact.txt", std::string(262144, 'x'));
    write("over.txt", std::string(262145, 'x'));
    // The literal is split because a hex escape takes every hex digit after it, so "\xfe" followed
    // directly by "a" would read as one escape. The length of 6 keeps the NUL bytes: two for the
    // byte order mark and two for each letter.
    write("utf16.txt", std::string("\xff\xfe"
                                   "a\0b\0",
                                   6));
    // A lone 0xE9 followed by a newline is not valid UTF-8, yet the file holds no NUL, so it gets
    // a different error from the UTF-16 one.
    write("latin1.txt", "caf\xe9\n");
    std::string many;
    for (int i = 1; i <= 3000; ++i)
        many += fmt::format("{}\n", i);
    write("many.txt", many);
    fs::create_symlink("abc.txt", fs::path(repo) / "inside-link");
    // Written beside the repository, so that both a ".." path and the directory link made next
    // have a real file to reach. A refusal then cannot be mistaken for a missing file.
    write("../outside/secret.txt", "secret\n");
    fs::create_directory_symlink(fs::path(temp.path()) / "outside", fs::path(repo) / "out");
    tools::RepoReadTool read(root);

    struct Case {
        const char* json;
        std::string result;  // starts with "!" for an error text
    };
    // Offsets count from 1, 0 is read as 1, and an offset past the end gives an empty success. A
    // JSON array supplies path, offset and limit by position. The ".git" check ignores case,
    // applies below the top level and comes before any look at the disk, as "sub" does not exist.
    // A link is refused even when its target lies inside the repository.
    for (const Case& c : std::initializer_list<Case>{
             {R"({"path":"abc.txt","offset":1,"limit":2})", "1: a\n2: b"},
             {R"({"path":"./abc.txt","offset":3})", "3: c"},
             {R"({"path":"abc.txt","offset":9})", ""},
             {R"({"path":"abc.txt","offset":0,"limit":1})", "1: a"},
             {R"(["abc.txt", 2, 1])", "2: b"},
             {R"({"path":"exact.txt"})", "1: " + std::string(262144, 'x')},
             {R"({"path":"over.txt"})", "!file is too large: 262145 bytes (limit 262144)"},
             {R"({"path":"utf16.txt"})", "!binary or UTF-16 files are not supported by the agent"},
             {R"({"path":"latin1.txt"})", "!content is not valid UTF-8"},
             {R"({"path":"inside-link"})", "!symbolic links are not supported: `inside-link`"},
             {R"({"path":"out/secret.txt"})", "!path escapes the repository: `out/secret.txt`"},
             {R"({"path":"../outside/secret.txt"})", "!parent-directory components are not allowed"},
             {R"({"path":"/etc/passwd"})", "!absolute paths are not allowed"},
             {R"({"path":"sub/.GIT/config"})", "!access to .git is not allowed"},
             {R"({"path":"."})", "!path must not be empty"},
             {R"({"path":"nope.txt"})", "!failed to inspect `nope.txt`: No such file or directory"},
             {R"({"offset":1})", "!invalid arguments: missing field `path`"},
             {R"({"path":"abc.txt","limit":"2"})", "!invalid arguments: "}}) {
        SCOPED_TRACE(c.json);
        auto out = read.run(args(c.json));
        if (c.result.starts_with("!")) {
            ASSERT_FALSE(out) << *out;
            // Only the beginning is compared, so a row can leave out the detail that follows
            // "invalid arguments: ".
            EXPECT_TRUE(out.error().starts_with(c.result.substr(1))) << out.error();
        } else {
            ASSERT_TRUE(out) << out.error();
            EXPECT_EQ(*out, c.result);
        }
    }
    // The file has 3000 lines, so both caps show: a request for 5000 stops at 2000, and no limit
    // at all means 500.
    auto out = read.run(args(R"({"path":"many.txt","limit":5000})"));
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->ends_with("\n2000: 2000"));
    out = read.run(args(R"({"path":"many.txt"})"));
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->ends_with("\n500: 500"));
}

TEST_F(RepoToolsTest, SearchRunsGitGrepWithoutAShell) {
    write("a.c", "int needle = 1;\n-e dash\n");
    write("b.txt", "no match\n");
    commit("files");
    // Written after the commit, so it stays untracked although it contains the pattern.
    write("untracked.c", "int needle;\n");
    tools::RepoSearchTool search(root);
    auto out = search.run(args(R"({"pattern":"needle"})"));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, "a.c:1:int needle = 1;");  // tracked files only
    // The pattern begins like an option of grep and must still be searched for as text.
    out = search.run(args(R"({"pattern":"-e dash","pathspec":"*.c"})"));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, "a.c:2:-e dash");
    // Finding nothing is a success with a fixed sentence, although git grep itself exits with a
    // non-zero status then. A broken pattern such as "a[" below is an error.
    EXPECT_EQ(*search.run(args(R"({"pattern":"absent"})")), "No matches found.");
    EXPECT_EQ(search.run(args(R"({"pattern":""})")).error(), "pattern must contain 1 to 256 bytes");
    // Doubled braces are literal ones for the formatter. The pattern is one byte over the limit of
    // 256.
    EXPECT_EQ(search.run(args(fmt::format(R"({{"pattern":"{}"}})", std::string(257, 'a')).c_str())).error(),
              "pattern must contain 1 to 256 bytes");
    EXPECT_TRUE(search.run(args(R"({"pattern":"a["})")).error().starts_with("git grep failed: "));
}

TEST_F(RepoToolsTest, CommitDiffAndInfo) {
    write("a.c", "one\n");
    commit("first");
    // One line of 40000 characters takes the patch past the cut of 32768 bytes.
    write("a.c", std::string(40000, 'y') + "\n");
    write("b.c", "b\n");
    commit("big");
    tools::GitCommitDiffTool diff(root);
    tools::GitCommitInfoTool info(root);
    // No revision is given, so the newest commit is used.
    auto out = diff.run(args(R"({"path":"a.c"})"));
    ASSERT_TRUE(out) << out.error();
    // The patch is cut at 32768 bytes and says how long it was.
    EXPECT_TRUE(out->ends_with(" bytes total, kept first 32768]")) << out->substr(out->size() - 80);
    // The cut falls inside the long line, so the letters run right up to the notice. The total is
    // the 40000 letters plus the patch's own header lines, hence only its first two digits are
    // compared.
    EXPECT_NE(out->find(std::string(1000, 'y') + "\n[output truncated: 40"), std::string::npos);
    // The file b.c arrived with the second commit, so the first has no patch for it; that is a
    // success with a sentence, not an error.
    EXPECT_EQ(*diff.run(args(R"({"rev":"HEAD~1","path":"b.c"})")),
              "No diff (empty patch for this revision/path).");
    // A revision or path starting with a dash could be read by git as an option; "--output=x"
    // would make it write a file, and the check after the loop makes sure that none appeared.
    for (auto [json, error] : std::initializer_list<std::pair<const char*, const char*>>{
             {R"({"rev":"   "})", "rev must contain 1 to 128 bytes"},
             {R"({"rev":"--output=x"})", "rev must not start with '-'"},
             {R"({"path":"-x"})", "invalid path filter"},
             {R"({"rev":1})", "invalid arguments: "}}) {
        SCOPED_TRACE(json);
        auto failed = diff.run(args(json));
        ASSERT_FALSE(failed);
        EXPECT_TRUE(failed.error().starts_with(error)) << failed.error();
    }
    EXPECT_FALSE(fs::exists(fs::path(repo) / "x"));
    EXPECT_EQ(diff.run(args(fmt::format(R"({{"rev":"{}"}})", std::string(129, 'a')).c_str())).error(),
              "rev must contain 1 to 128 bytes");
    out = info.run(args("{}"));
    ASSERT_TRUE(out) << out.error();
    // Git indents the commit message by four spaces in this format.
    EXPECT_NE(out->find("    big\n"), std::string::npos);
    EXPECT_NE(out->find("\nChanged files:\na.c | "), std::string::npos) << *out;
    auto unknown = info.run(args(R"({"rev":"nosuch"})"));
    ASSERT_FALSE(unknown);
    // 128 is the status git exits with on a fatal error; the text in front repeats the command
    // that was run.
    EXPECT_TRUE(unknown.error().starts_with("git log -1 --format=fuller nosuch failed with Some(128): "))
        << unknown.error();
    EXPECT_EQ(tools::truncate_output("  short  ", 100), "short");
}

TEST(RebaseResolution, AnswersAreReadOrRefused) {
    struct Case {
        std::string answer;
        std::string error;  // empty: accepted
    };
    // Builds 2001 entries, one over the limit. The first gets no comma in front, so the array
    // stays valid and the count is the only reason to refuse it.
    std::string many = "{\"lines\": [";
    for (int i = 0; i < 2001; ++i)
        many += (i ? ",\"x\"" : "\"x\"");
    many += "]}";
    // Text around the object, code fences and a think block are skipped; the object inside the
    // think block would otherwise fail, as its "lines" is a number. A conflict marker counts even
    // when indented, but "=======" counts only when nothing else is on the line: a trailing space
    // or a leading "x" makes it ordinary content.
    for (const Case& c : std::initializer_list<Case>{
             {"Here:\n```json\n{\"lines\": [\"a\"]}\n```\nDone.", ""},
             {"<think>{\"lines\": 1}</think>{\"lines\": []}", ""},
             {"   ", "model returned an empty response"},
             {"no braces", "response contains no JSON object"},
             {"{\"lines\": [\"a\"", "response JSON is truncated"},
             {"} then {", "response JSON is truncated"},
             {"{\"lines\": [1]}", "resolution \"lines\" must contain only strings"},
             {"{\"lines\": \"a\"}", "resolution \"lines\" is not an array"},
             {"{\"strategy\": \"ours\"}", "resolution JSON has no \"lines\""},
             {"{\"lines\": [\"    >>>>>>> feature\"]}", "resolution still contains conflict markers"},
             {"{\"lines\": [\"=======\"]}", "resolution still contains conflict markers"},
             {"{\"lines\": [\"======= \", \"x =======\"]}", ""},
             {"{\"lines\": [}", "invalid resolution JSON: "},
             {many, "resolution has 2001 lines (max 2000)"}}) {
        // Shortened because the 2001-line answer would flood the failure output.
        SCOPED_TRACE(c.answer.substr(0, 60));
        auto parsed = ai::parse_resolution(c.answer);
        if (c.error.empty()) {
            EXPECT_TRUE(parsed) << parsed.error();
        } else {
            ASSERT_FALSE(parsed);
            EXPECT_TRUE(parsed.error().starts_with(c.error)) << parsed.error();
        }
    }
    // Only "lines" is required, and an empty list is a valid resolution. The other fields take
    // these defaults.
    auto bare = ai::parse_resolution("{\"lines\": []}");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->strategy, "custom");
    EXPECT_EQ(bare->explanation, "");
    EXPECT_EQ(bare->confidence, 0.5f);
    // Strategies are compared without regard to case, and an unknown one becomes "custom".
    // Confidence is held to the range 0 to 1, so -0.3 gives 0 and 1.7 gives 1, while a string,
    // even "0.9", gives the default 0.5.
    for (auto [json, strategy, confidence] :
         std::initializer_list<std::tuple<const char*, const char*, float>>{
             {R"({"lines":[],"strategy":"OURS","confidence":-0.3})", "ours", 0.0f},
             {R"({"lines":[],"strategy":"mine","confidence":1})", "custom", 1.0f},
             {R"({"lines":[],"strategy":"Theirs","confidence":"0.9"})", "theirs", 0.5f},
             {R"({"lines":[],"confidence":1.7})", "custom", 1.0f}}) {
        SCOPED_TRACE(json);
        auto r = ai::parse_resolution(json);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->strategy, strategy);
        EXPECT_EQ(r->confidence, confidence);
    }
    // Left unclosed here; the ending is added in the call below. 2000 lines are still accepted.
    std::string two_thousand = "{\"lines\": [";
    for (int i = 0; i < 2000; ++i)
        two_thousand += (i ? ",\"x\"" : "\"x\"");
    EXPECT_TRUE(ai::parse_resolution(two_thousand + "]}"));
    // The limit counts characters but the total counts bytes: "ä" is kept whole as one character,
    // and the text is 2 + 1 + 1 = 4 bytes. A text that just fits gets no mark.
    EXPECT_EQ(ai::response_preview("äbc", 1), "ä… (4 bytes total)");
    EXPECT_EQ(ai::response_preview("abc", 3), "abc");
}

TEST(RebaseResolution, Prompts) {
    const auto system = ai::rebase_system_prompt("auto");
    // The sum of 2045 bytes pins the whole prompt, so a change of length in any part of the
    // wording must be carried over here.
    EXPECT_EQ(system.size(), 1357u + 476u + 112u + 100u);
    EXPECT_TRUE(ai::rebase_system_prompt(" German ")
                    .ends_with("\nLanguage: write the explanation in German. Never translate the resolution "
                               "lines themselves — they are file "
                               "content and must stay byte-exact."));
    // The fields are the hunk number, then the lines of the base, ours and theirs. The empty base
    // is printed as "(empty)" in the expected prompt.
    quarn::core::GitRebaseAiHunk hunk{3, {}, {"o"}, {"t1", "t2"}};
    EXPECT_EQ(
        ai::rebase_user_prompt("f.c", hunk, "  keep ", "main", std::nullopt),
        "Resolve this conflict hunk in file `f.c` (hunk 3).\nSide label: ours = main.\nUser instruction: "
        "keep\n"
        "\nBase (common ancestor):\n```text\n(empty)\n```\n\nOurs (target branch side):\n```text\no\n```\n\n"
        "Theirs (incoming commit side):\n```text\nt1\nt2\n```\n");
}

TEST(Analysis, HunksAndPrompt) {
    // The file header lines before the first "@@" belong to no hunk. A count left out means 1, so
    // "-5 +7" reads as 5,1 and 7,1. A header that cannot be read still opens a hunk, with a start
    // of 0.
    auto hunks = ai::split_hunks(
        "diff --git a/f b/f\n--- a/f\n+++ b/f\n@@ -5 +7 @@ ctx\n-a\n+b\n@@ -10,2 +12,3 @@\n x\n+y\n@@ "
        "-junk\n");
    ASSERT_EQ(hunks.size(), 3u);
    // The extra parentheses keep the commas inside the braces from being taken as separators of
    // macro arguments.
    EXPECT_EQ((std::array{hunks[0].old_start, hunks[0].old_count, hunks[0].new_start, hunks[0].new_count}),
              (std::array<std::uint32_t, 4>{5, 1, 7, 1}));
    EXPECT_EQ(hunks[0].text, "@@ -5 +7 @@ ctx\n-a\n+b");
    EXPECT_EQ((std::array{hunks[1].old_start, hunks[1].old_count, hunks[1].new_start, hunks[1].new_count}),
              (std::array<std::uint32_t, 4>{10, 2, 12, 3}));
    EXPECT_EQ(hunks[2].old_start, 0u);
    // The English prompt is pinned by its size in bytes; for another code the closing sentence
    // names the language as it was given.
    EXPECT_EQ(ai::analysis_system_prompt("en").size(), 320u);
    EXPECT_TRUE(ai::analysis_system_prompt("de").ends_with("code blocks.\nWrite your response in de."));
}

}  // namespace

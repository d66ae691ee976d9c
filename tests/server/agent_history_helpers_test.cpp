// The AI-history helpers: text, time, path rules, the bounded file reads and the scanners' name rules.

#include <gtest/gtest.h>

#include <string>

#include "agent_history_support.hpp"
#include "server/agent_history/paths.hpp"
#include "server/agent_history/recent_projects.hpp"
#include "server/agent_history/scanners.hpp"
#include "server/agent_history/tail.hpp"
#include "server/agent_history/text.hpp"

namespace ah = quarn::server::agent_history;

namespace {

// Checks the agent_history helpers one at a time, with literal inputs and exact expected results.
// The text, JSON, path, name and timestamp cases are plain calls with no shared state. The file
// cases run on the AgentHistoryHome fixture, which writes real files below home, so that each size
// limit is tried at the byte where the answer changes.
TEST(AgentHistoryText, BriefTimeAndSecondsRules) {
    EXPECT_EQ(ah::brief_text("  a\n\n b  "), "a b");
    EXPECT_EQ(ah::brief_text(std::string(100, 'x')), std::string(80, 'x'));
    // The cut to 80 comes after white space is collapsed, and nothing is trimmed afterwards: 79
    // letters, a space and "y" make 81 characters, so the result ends in the space.
    EXPECT_EQ(ah::brief_text(std::string(79, 'x') + " y"), std::string(79, 'x') + " ");
    EXPECT_EQ(ah::brief_text("\u00e9\u00e9 \u3000z"), "\u00e9\u00e9 z");  // characters, not bytes
    EXPECT_EQ(ah::format_unix_timestamp_secs(0), "");
    EXPECT_EQ(ah::format_unix_timestamp_secs(86400), "1970-01-02 00:00");
    EXPECT_EQ(ah::format_unix_timestamp_secs(1700000000), "2023-11-14 22:13");
    EXPECT_EQ(ah::secs_from_time_value(std::uint64_t{1700000000000}), 1700000000u);
    EXPECT_EQ(ah::secs_from_time_value(std::uint64_t{1700000000}), 1700000000u);
    // A negative time becomes 0, the value that format_unix_timestamp_secs turns into empty text.
    EXPECT_EQ(ah::secs_from_time_value(std::int64_t{-5}), 0u);
}

TEST(AgentHistoryText, JsonWalksFollowKeyOrder) {
    auto value = ah::parse_json_line(
        R"({"z":{"role":"late"},"a":{"speaker":"early"},"content":[{"text":" "},"x",{"content":"y"}]})");
    ASSERT_TRUE(value);
    // Members are visited in sorted key order: "a" comes before "z", so "early" wins although
    // "late" stands first in the line and "role" first in the list of keys.
    EXPECT_EQ(ah::find_string_for_keys(*value, {"role", "speaker"}), "early");
    EXPECT_EQ(ah::extract_text(*value), "x\ny");
    EXPECT_FALSE(ah::parse_json_line("{\"a\":\"\xff\"}"));  // invalid UTF-8
    EXPECT_FALSE(ah::parse_json_line("{\"a\":"));           // truncated
}

TEST(AgentHistoryPaths, ProjectRules) {
    struct Case {
        std::string path, project;
        bool within;
    };
    // Whole path components are compared, so "/a/bc" is not inside "/a/b" although its text starts
    // with it.
    for (const auto& c :
         {Case{"/a/bc", "/a/b", false}, Case{"/a/b/c", "/a/b", true}, Case{"/a/b", "/a/b", true},
          Case{"/a/b/c", "/a/b/", true}, Case{"/a", "/a/b", false}})
        EXPECT_EQ(ah::is_path_within_project(c.path, c.project), c.within) << c.path << " in " << c.project;
    EXPECT_EQ(ah::normalize_path_text(R"(C:\Work\App)"), "c:/work/app");
    EXPECT_EQ(ah::display_path_string(R"(\\?\UNC\server\share)"), R"(\\server\share)");
    EXPECT_EQ(ah::display_path_string(R"(\\?\C:\x)"), R"(C:\x)");
    EXPECT_TRUE(ah::is_same_qwen_project("/w/p/.qwen/worktrees/x", "/w/p/"));
    EXPECT_FALSE(ah::is_same_qwen_project("/w/p/.qwen/worktrees/x", "/w/q"));
    EXPECT_TRUE(ah::is_same_brenn_project("/W/P/", "/w/p"));
    // One dash replaces each character, not each byte: the two-byte last letter gives a single
    // dash.
    EXPECT_EQ(ah::sanitized_project_path("/w/my app.\u00e9"), "-w-my-app--");
    EXPECT_EQ(ah::pi_session_directory_name("/w/app"), "--w-app--");
    // The colon and the back-slash each become a dash, and the name is framed by two dashes on
    // both sides.
    EXPECT_EQ(ah::pi_session_directory_name(R"(C:\w)"), "--C--w--");
    EXPECT_EQ(ah::pi_resolved_working_path("/w/./app/"), "/w/app/");
}

TEST(AgentHistoryScanners, BrennVersionNames) {
    EXPECT_EQ(ah::brenn_session_file_version("session.jsonl"), 0u);
    EXPECT_EQ(ah::brenn_session_file_version("session.v2.jsonl.zstd"), 2u);
    EXPECT_EQ(ah::brenn_session_file_version("session.v4294967295.jsonl"), 4294967295u);
    // A version has no leading zero, at least one digit, nothing after its digits, and fits in 32
    // bits: 4294967295 passed above, one more is refused.
    for (const char* name : {"session.v02.jsonl", "session.v.jsonl", "session.v4294967296.jsonl",
                             "session.v1x.jsonl", "session.json", "other.jsonl"})
        EXPECT_FALSE(ah::brenn_session_file_version(name)) << name;
}

TEST(AgentHistoryScanners, HistoryTimestampDateRule) {
    EXPECT_EQ(ah::parse_history_timestamp("2025-01-02T03:04:05.678Z"), 1735787040u);   // fraction: 0 seconds
    EXPECT_EQ(ah::parse_history_timestamp("2025-01-02T03:04:05+08:00"), 1735787045u);  // offset not applied
    EXPECT_EQ(ah::parse_history_timestamp("2025-01-02 03:04"), 1735787040u);
    // Month 13, day 32, a missing time, missing minutes and plain words all give 0, the same value
    // as no time.
    for (const char* bad :
         {"2025-13-02T00:00", "2025-01-32T00:00", "2025-01-02", "2025-01-02T03", "yesterday"})
        EXPECT_EQ(ah::parse_history_timestamp(bad), 0u) << bad;
}

using AgentHistoryFiles = quarn::test::AgentHistoryHome;

TEST_F(AgentHistoryFiles, ConversationTailStartsAtAWholeLine) {
    constexpr std::size_t kTail = ah::kConversationTailBytes;
    // Exactly 8 MiB: read whole.
    std::string exact = "first\n" + std::string(kTail - 7, 'x') + "\n";
    auto path = write("exact.jsonl", exact);
    EXPECT_EQ(ah::open_conversation_tail(path)->size(), kTail);
    // One byte more: the cut falls inside "first", whose rest is skipped.
    path = write("over.jsonl", "F" + exact);
    // The byte before the cut decides: here it is "F", so the kept part starts inside a line and
    // is skipped up to the next line feed.
    EXPECT_EQ(*ah::open_conversation_tail(path), std::string(kTail - 7, 'x') + "\n");
    // One byte more whose extra byte is a line feed: the cut is at a line start and nothing is skipped.
    path = write("newline.jsonl", "\n" + exact);
    EXPECT_EQ(*ah::open_conversation_tail(path), exact);
    EXPECT_FALSE(ah::open_conversation_tail(folder("a-folder")));
    EXPECT_FALSE(ah::open_conversation_tail(home / "missing.jsonl"));
}

TEST_F(AgentHistoryFiles, BrennLogsAreCappedAt64MiB) {
    // A zstd bomb: 64 MiB + 1 of zeros compresses to a few KiB and is refused.
    std::string big(ah::kBrennLogCapBytes + 1, '\0');
    auto bomb = zstd(write("b/bomb", big), "session.jsonl.zstd");
    // The compressed file is far below the cap, so the refusal must come from counting the
    // decompressed bytes.
    EXPECT_LT(std::filesystem::file_size(bomb), 1u << 20);
    EXPECT_FALSE(ah::read_brenn_log(bomb));
    big.pop_back();
    auto exact = zstd(write("b/exact", big), "session.v1.jsonl.zstd");
    EXPECT_EQ(ah::read_brenn_log(exact)->size(), ah::kBrennLogCapBytes);
    auto plain = write("b/session.jsonl", "{\"a\":1}\n");
    EXPECT_EQ(*ah::read_brenn_log(plain), "{\"a\":1}\n");
    write("b/corrupt.jsonl.zstd", "not zstd at all");
    EXPECT_FALSE(ah::read_brenn_log(home / "b/corrupt.jsonl.zstd"));
}

TEST_F(AgentHistoryFiles, FirstLineCapAndJsonlListing) {
    auto path = write("long.jsonl", std::string(ah::kFirstLineCapBytes + 1, 'x') + "\n");
    EXPECT_FALSE(ah::read_first_line(path, false));
    // The text and its "\r\n" fill the cap exactly; the line comes back without either end
    // character.
    path = write("ok.jsonl", std::string(ah::kFirstLineCapBytes - 2, 'x') + "\r\nnext");
    EXPECT_EQ(ah::read_first_line(path, false), std::string(ah::kFirstLineCapBytes - 2, 'x'));
    auto older = write("list/a.jsonl", "");
    auto newer = write("list/b.jsonl", "");
    write("list/c.json", "");
    // A name that is just ".jsonl" has no extension in std::filesystem terms, so it is not listed.
    write("list/.jsonl", "");
    // Files written back to back may share a time; fixed times make the newest-first order
    // certain.
    set_mtime(older, 1000);
    set_mtime(newer, 2000);
    EXPECT_EQ(ah::list_jsonl_files(home / "list"), (std::vector<std::filesystem::path>{newer, older}));
}

}  // namespace

// Hostile identifiers and files for the AI-history readers: nothing outside a tool's own folder is ever
// opened, which strace confirms for the whole table.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "agent_history_support.hpp"
#include "server/agent_history/conversations.hpp"
#include "server/agent_history/tail.hpp"
#include "server/agent_history/text.hpp"

namespace ah = quarn::server::agent_history;

namespace {

class AgentHistoryHostile : public quarn::test::AgentHistoryHome {
protected:
    quarn::test::TempDir outside_dir;
    std::filesystem::path outside = std::filesystem::canonical(outside_dir.path());

    void SetUp() override {
        // A real conversation next to every hostile one, so that an empty answer means refused.
        write(".claude/projects/-w-app/good.jsonl", R"({"type":"user","message":{"content":"fine"}})"
                                                    "\n");
        std::filesystem::create_symlink("/etc/passwd", home / ".claude/projects/-w-app/evil.jsonl");
        std::filesystem::create_symlink(outside, home / ".claude/projects/-w-app/dir.jsonl");
        write(outside / "k/agents/main/wire.jsonl",
              R"({"type":"turn.prompt","input":[{"type":"text","text":"secret"}]})"
              "\n");
        write(".kimi-code/session_index.jsonl", R"({"sessionId":"k","sessionDir":")" +
                                                    (outside / "k").string() +
                                                    R"(","workDir":"/w/app"})"
                                                    "\n" +
                                                    R"({"sessionId":"up","sessionDir":")" +
                                                    (home / ".kimi-code/sessions/../../outside").string() +
                                                    R"(","workDir":"/w/app"})"
                                                    "\n");
        folder(".kimi-code/sessions");
        folder(".codex/sessions");
        write(outside / "rollout.jsonl",
              R"({"type":"event_msg","payload":{"type":"user_message","message":"x"}})"
              "\n");
        sqlite(
            ".codex/state_5.sqlite",
            "CREATE TABLE threads (id TEXT, title TEXT, updated_at INTEGER, updated_at_ms INTEGER, cwd TEXT, "
            "archived INTEGER, rollout_path TEXT, model_provider TEXT);"
            "INSERT INTO threads VALUES ('t','t',1,NULL,'/w/app',0,'/etc/passwd','p'),"
            "('u','u',1,NULL,'/w/app',0,'" +
                (outside / "rollout.jsonl").string() + "','p');");
    }

    void expect_all_refused() {
        for (const char* agent : {"claude", "codex", "kimi", "qwen", "pi", "opencode", "brenn"})
            for (const std::string id : {"../../etc/passwd", "a/b", "%2e%2e", "/etc/passwd", "..", ""})
                EXPECT_TRUE(ah::read_ai_conversation(agent, "/w/app", id).empty()) << agent << " " << id;
        EXPECT_TRUE(ah::read_ai_conversation("claude", "/w/app", "evil").empty());
        EXPECT_TRUE(ah::read_ai_conversation("claude", "/w/app", "dir").empty());
        EXPECT_TRUE(ah::read_ai_conversation("codex", "/w/app", "t").empty());
        EXPECT_TRUE(ah::read_ai_conversation("codex", "/w/app", "u").empty());
        EXPECT_TRUE(
            ah::read_ai_conversation("codex", "/w/app", (outside / "rollout.jsonl").string()).empty());
        EXPECT_TRUE(ah::read_ai_conversation("kimi", "/w/app", "k").empty());
        EXPECT_TRUE(ah::list_ai_conversations("kimi", "/w/app").empty());
        EXPECT_TRUE(ah::read_ai_conversation("claude", "../../etc", "passwd").empty());
        EXPECT_EQ(ah::read_ai_conversation("claude", "/w/app", "good").size(), 1u);
    }
};

TEST_F(AgentHistoryHostile, IdentifiersAndLinksOutsideTheToolFolderGiveNothing) {
    expect_all_refused();
}

TEST_F(AgentHistoryHostile, NoFileOutsideTheToolFoldersIsOpened) {
    if (std::getenv("QUARN_AGENT_HISTORY_TRACED")) {
        expect_all_refused();
        return;
    }
    if (std::system("command -v strace >/dev/null") != 0) GTEST_SKIP() << "strace is not installed";
    const auto log = temp.path() / "openat.log";
    // The same test again, under strace: every file it opens is in the log.
    const std::string command = "QUARN_AGENT_HISTORY_TRACED=1 strace -f -qq -e trace=openat -o '" +
                                log.string() + "' /proc/" + std::to_string(::getpid()) +
                                "/exe --gtest_filter=AgentHistoryHostile.NoFileOutsideTheToolFoldersIsOpened "
                                ">/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(log);
    std::string line;
    std::string test_pid;
    std::string opened;
    // Only the test process's own opens: the sqlite3 command of the fixture opens what it likes.
    while (std::getline(in, line)) {
        const std::string pid = line.substr(0, line.find(' '));
        if (test_pid.empty()) test_pid = pid;
        if (pid == test_pid) opened += line + "\n";
    }
    ASSERT_NE(opened.find("good.jsonl"), std::string::npos) << "the trace holds no conversation read";
    EXPECT_EQ(opened.find("/etc/passwd"), std::string::npos) << opened;
    // Every wire and rollout file of the fixture lies outside the tools' folders: none may be read.
    std::istringstream lines(opened);
    while (std::getline(lines, line))
        if ((line.find("wire.jsonl\"") != std::string::npos ||
             line.find("rollout.jsonl\"") != std::string::npos) &&
            line.find("O_CREAT") == std::string::npos)
            ADD_FAILURE() << "opened outside the tool folders: " << line;
}

// Files too large to read, lines too long to keep, and lines whose values would take many times their
// size: each gives nothing, and what else the file holds is still read.
class AgentHistoryOversized : public quarn::test::AgentHistoryHome {};

TEST_F(AgentHistoryOversized, AnIndexOneByteOverTheWholeFileCapReadsAsNothing) {
    const std::string row = R"({"project":"/w/app","sessionId":"s1","display":"first"})"
                            "\n";
    const auto history = write(".claude/history.jsonl", row);
    // Sparse: the rest of the file is a hole of zero bytes, one line the readers pass over.
    for (const std::uint64_t size : {ah::kWholeFileCapBytes, ah::kWholeFileCapBytes + 1}) {
        std::filesystem::resize_file(history, size);
        const bool over = size > ah::kWholeFileCapBytes;
        EXPECT_EQ(ah::list_ai_conversations("claude", "/w/app").size(), over ? 0u : 1u) << size;
        EXPECT_EQ(ah::read_whole_file(history).has_value(), !over) << size;
        std::size_t lines = 0;
        EXPECT_EQ(ah::for_each_file_line(history, [&](std::string_view) { return ++lines, true; }), !over);
        EXPECT_EQ(lines, over ? 0u : 2u) << size;
    }
}

TEST_F(AgentHistoryOversized, ALineTooLongIsPassedOverAndTheNextIsRead) {
    // 8 MiB and one byte of a valid JSON string, between two rows of the same project.
    const std::string huge = R"({"project":"/w/app","sessionId":"big","display":")" +
                             std::string(ah::kMaxLineBytes, 'x') + "\"}\n";
    write(".claude/history.jsonl",
          R"({"project":"/w/app","sessionId":"s1","display":"one","timestamp":1})"
          "\n" +
              huge +
              R"({"project":"/w/app","sessionId":"s2","display":"two","timestamp":2})"
              "\n");
    const auto listed = ah::list_ai_conversations("claude", "/w/app");
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].id, "s2");
    EXPECT_EQ(listed[1].id, "s1");
    // The lines as read: the long one handed over empty, the others whole, "\r" and all.
    write("lines.txt", "a\r\n" + std::string(ah::kMaxLineBytes + 1, 'y') + "\n\nb");
    std::vector<std::string> lines;
    ah::for_each_file_line(home / "lines.txt", [&](std::string_view line) {
        lines.emplace_back(line);
        return true;
    });
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "", "", "b"}));
}

TEST_F(AgentHistoryOversized, ALineOfTinyElementsIsRefusedWithinItsBudget) {
    // 6 MiB of "0,": three million values, each 16 bytes parsed and held twice while the array is built,
    // far past the budget of 16 times the line.
    std::string tiny = "[";
    for (int i = 0; i < 3 * 1024 * 1024; ++i)
        tiny += "0,";
    tiny += "0]";
    EXPECT_GT(3u * 1024 * 1024 * 16 * 2, ah::json_line_budget(tiny.size()));
    EXPECT_FALSE(ah::parse_json_line(tiny).has_value());
    // A line as long made of one string parses: its value is about its own size.
    const std::string text = "[\"" + std::string(tiny.size(), 'x') + "\"]";
    ASSERT_TRUE(ah::parse_json_line(text).has_value());
    EXPECT_EQ(ah::parse_json_line(text)->as_array()[0].as_string().size(), tiny.size());
    EXPECT_TRUE(ah::parse_json_line(R"({"a":[1,2,{"b":null}]})").has_value());
}

}  // namespace

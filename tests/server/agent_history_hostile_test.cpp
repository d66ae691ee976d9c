// Hostile identifiers and files for the AI-history readers: nothing outside a tool's own folder is ever
// opened, which strace confirms for the whole table.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "agent_history_support.hpp"
#include "server/agent_history/conversations.hpp"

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

}  // namespace

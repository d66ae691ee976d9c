// Listing and reading each AI coding tool's conversations from fixtures written as the tools write them.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "agent_history_support.hpp"
#include "server/agent_history/conversations.hpp"
#include "server/agent_history/readers.hpp"
#include "server/agent_history/tail.hpp"
#include "server/agent_history/text.hpp"

namespace ah = quarn::server::agent_history;
using quarn::core::AiConversationInfo;
using quarn::core::AiConversationMessage;
using quarn::core::AiConversationMessageKind;
using quarn::core::AiConversationRole;

namespace {

// Writes fixtures in each tool's own layout, JSON lines, SQLite tables or compressed logs, and
// checks what the two entry points make of them. A test usually lists the conversations of a
// project first, which covers project matching, titles, times and order, and then reads one by the
// identifier from that list, which covers roles, kinds, models and message identifiers. The
// fixture's home stands in for the user's, so each test sees just the files it wrote. Modification
// times are set by hand wherever a listing takes its time or order from the file.
class AgentHistoryReaders : public quarn::test::AgentHistoryHome {
protected:
    // Keeps the order of the list, so comparing identifiers checks the sorting as well.
    static std::vector<std::string> ids(const std::vector<AiConversationInfo>& list) {
        std::vector<std::string> out;
        for (const auto& entry : list)
            out.push_back(entry.id);
        return out;
    }
    static std::vector<std::string> texts(const std::vector<AiConversationMessage>& list) {
        std::vector<std::string> out;
        for (const auto& message : list)
            out.push_back(message.markdown);
        return out;
    }
};

TEST_F(AgentHistoryReaders, ClaudeGroupsBySessionAndMatchesProjects) {
    // The two s1 rows share one time, and the later row supplies the brief. The broken line and
    // the row without a session id are passed over without ending the read.
    write(".claude/history.jsonl",
          R"({"project":"/w/app","sessionId":"s1","display":"first  prompt","timestamp":1700000000000})"
          "\n"
          R"({"project":"/w/app","sessionId":"s1","display":"second prompt","timestamp":1700000000000})"
          "\n"
          R"({"project":"/w/application","sessionId":"s2","display":"other","timestamp":1800000000})"
          "\n"
          R"({"project":"C:\\Work\\App","sessionId":"s3","timestamp":1600000000})"
          "\n"
          R"({"project":"/w/app/sub","sessionId":"s4","display":"nested","timestamp":1750000000})"
          "\nnot json\n"
          R"({"project":"/w/app","display":"no session"})"
          "\n");
    auto listed = ah::list_ai_conversations("claude", "/w/app");
    // Newest first, with milliseconds and seconds brought to the same unit: s1's 1700000000000
    // counts as 1700000000, which is earlier than s4's 1750000000. A project below the asked one
    // belongs to it, while "/w/application" does not.
    EXPECT_EQ(listed, (std::vector<AiConversationInfo>{{"s4", "2025-06-15 15:06", "nested"},
                                                       {"s1", "2023-11-14 22:13", "second prompt"}}));
    // Case and back-slashes do not matter; a brief falls back to the session id.
    EXPECT_EQ(ah::list_ai_conversations("claude", "c:/work/app"),
              (std::vector<AiConversationInfo>{{"s3", "2020-09-13 12:26", "s3"}}));
    // Asked for the parent folder, three sessions match, ordered 1800000000, 1750000000,
    // 1700000000; the Windows path lies elsewhere.
    EXPECT_EQ(ids(ah::list_ai_conversations("claude", "/w")), (std::vector<std::string>{"s2", "s4", "s1"}));
    // Tool names are matched with their case, unlike project paths, and an unknown name gives an
    // empty list, not an error.
    EXPECT_TRUE(ah::list_ai_conversations("Claude", "/w/app").empty());
    EXPECT_TRUE(ah::list_ai_conversations("nobody", "/w/app").empty());
}

TEST_F(AgentHistoryReaders, ClaudeReadsUserTextAndAssistantParts) {
    // The folder is the sanitized form of "/w/app" and the file name is the session id, which is
    // how a read finds the file without the history index.
    write(
        ".claude/projects/-w-app/abc-1.jsonl",
        R"({"type":"user","uuid":"u1","timestamp":"2025-01-01T00:00:00Z","message":{"role":"user","content":"hello"}})"
        "\n"
        R"({"type":"user","message":{"content":[{"type":"tool_result","content":"ignored"}]}})"
        "\n"
        R"({"type":"assistant","uuid":"a1","message":{"type":"message","role":"assistant","model":"m1","content":[{"type":"thinking","thinking":"hmm"},{"type":"text","text":"answer"},{"type":"text","text":"  "}]}})"
        "\n"
        R"({"type":"user","message":{"content":"no uuid"}})"
        "\n");
    auto messages = ah::read_ai_conversation("claude", "/w/app", "abc-1");
    // One from the first line, two from the assistant line, whose blank third part is dropped, and
    // one from the last. The tool result yields nothing.
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[0],
              (AiConversationMessage{"u1", AiConversationRole::User, AiConversationMessageKind::Text,
                                     "2025-01-01T00:00:00Z", "", "hello"}));
    // An assistant line can give several messages, so the part's index follows the line's uuid; a
    // user line keeps the uuid as it is.
    EXPECT_EQ(messages[1], (AiConversationMessage{"a1-0", AiConversationRole::Model,
                                                  AiConversationMessageKind::Thinking, "", "m1", "hmm"}));
    EXPECT_EQ(messages[2].id, "a1-1");
    // Without a uuid the identifier is made from a position. Here 3 is both the line's index and
    // the number of messages before it, so this case does not tell the two apart.
    EXPECT_EQ(messages[3].id, "message-3");
}

TEST_F(AgentHistoryReaders, CodexDatabaseFirstThenSessionFiles) {
    const std::string schema =
        "CREATE TABLE threads (id TEXT, title TEXT, updated_at INTEGER, updated_at_ms INTEGER, created_at "
        "INTEGER, "
        "created_at_ms INTEGER, cwd TEXT, archived INTEGER, rollout_path TEXT, model_provider TEXT);";
    // Three shapes of message: the user's, the agent's as plain text, and a completed item whose
    // text parts are joined by a line feed.
    const auto rollout = write(
        ".codex/sessions/2025/01/01/r1.jsonl",
        R"({"type":"event_msg","timestamp":"T1","payload":{"type":"user_message","message":"hi"}})"
        "\n"
        R"({"type":"event_msg","payload":{"type":"agent_message","message":"yo"}})"
        "\n"
        R"({"type":"event_msg","payload":{"type":"item_completed","item":{"type":"AgentMessage","content":[{"text":"a"},{"text":"b"}]}}})"
        "\n");
    // t1 differs from the asked folder in case and still matches. t2 has a blank title and its
    // time in the millisecond column alone. t3 is archived and t4 belongs to another folder, so
    // neither is listed.
    sqlite(".codex/state_5.sqlite",
           schema + "INSERT INTO threads VALUES ('t1','Title one',1700000000,NULL,0,NULL,'/W/App',0,'" +
               rollout.string() +
               "','openai'),"
               "('t2','  ',NULL,1700000000123,0,NULL,'/w/app',0,'x','p'),"
               "('t3','archived',1,NULL,0,NULL,'/w/app',1,'x','p'),"
               "('t4','other',1,NULL,0,NULL,'/w/other',0,'x','p');");
    // Both times print as the same minute, but the order uses milliseconds: t2's 1700000000123 is
    // 123 ms after t1's 1700000000 seconds. The blank title becomes "Conversation".
    EXPECT_EQ(ah::list_ai_conversations("codex", "/w/app"),
              (std::vector<AiConversationInfo>{{"t2", "2023-11-14 22:13", "Conversation"},
                                               {"t1", "2023-11-14 22:13", "Title one"}}));
    auto messages = ah::read_ai_conversation("codex", "/w/app", "t1");
    EXPECT_EQ(texts(messages), (std::vector<std::string>{"hi", "yo", "a\nb"}));
    EXPECT_EQ(messages[0].model, "");
    // The model shown is the row's model_provider, and it is given to the agent's messages but not
    // to the user's.
    EXPECT_EQ(messages[1].model, "openai");
    EXPECT_EQ(messages[1].id, "codex-1");
    // Located by its path, a conversation has no model.
    auto by_path = ah::read_ai_conversation("codex", "/w/app", rollout.string());
    ASSERT_EQ(by_path.size(), 3u);
    EXPECT_EQ(by_path[1].model, "");

    // No row for the folder: the session files, with the project found in their first lines.
    write(".codex/sessions/2025/01/02/other.jsonl", R"({"payload":{"cwd":"/w/zzz"}})"
                                                    "\n");
    auto fallback =
        write(".codex/sessions/2025/01/02/mine.jsonl",
              R"({"payload":{"cwd":"/W/Fallback/sub"}})"
              "\n"
              R"({"role":"user","content":"fallback question","timestamp":"2025-01-02T10:00:00Z"})"
              "\n");
    // A conversation listed from a file has the file's path as its identifier, which the read by
    // path above accepts. Its time is the record's own text, not reformatted, and its brief is the
    // user's text. The earlier rollout names no folder and stays out.
    EXPECT_EQ(
        ah::list_ai_conversations("codex", "/w/fallback"),
        (std::vector<AiConversationInfo>{{fallback.string(), "2025-01-02T10:00:00Z", "fallback question"}}));
}

TEST_F(AgentHistoryReaders, CodexFileWalkIsBoundedInDepth) {
    std::string deep = ".codex/sessions";
    for (int level = 1; level <= 9; ++level) {
        // Each step adds a folder to the same path, so f.jsonl lies at depths 1 to 9, each file
        // with its own brief. This test makes no state database, so the listing has to walk the
        // files.
        deep += "/d" + std::to_string(level);
        write(deep + "/f.jsonl", R"({"cwd":"/w/deep"})"
                                 "\n"
                                 R"({"role":"user","content":"level )" +
                                     std::to_string(level) + "\"}\n");
    }
    // Folders down to depth 8 are read; the ninth is not.
    EXPECT_EQ(ah::list_ai_conversations("codex", "/w/deep").size(), 8u);
    // No folder is read once 1000 files are collected.
    for (int i = 0; i < 1000; ++i)
        write("walk/" + std::to_string(i) + ".jsonl", "");
    write("walk/later/f.jsonl", "");
    const auto walked = ah::codex_session_files(home / "walk");
    // The 1000 files lie directly in the folder and reach the limit before "later" is entered. The
    // exact count also shows that a folder's own files are collected before its subfolders are
    // read.
    EXPECT_EQ(walked.size(), 1000u);
    EXPECT_EQ(std::count(walked.begin(), walked.end(), home / "walk/later/f.jsonl"), 0);
}

TEST_F(AgentHistoryReaders, KimiBriefsModelsAndOversizedLines) {
    const auto sessions = home / ".kimi-code/sessions";
    // Writes a session's log at the fixed place below its folder; calling it again for the same
    // name replaces the log.
    auto wire = [&](const std::string& name, const std::string& text) {
        return write(sessions / name / "agents/main/wire.jsonl", text);
    };
    // The first prompt holds an image and no text. The text of the second prompt must not be used
    // as the brief.
    const auto only_image = wire("k1", R"({"type":"turn.prompt","input":[{"type":"image"}]})"
                                       "\n"
                                       R"({"type":"turn.prompt","input":[{"type":"text","text":"later"}]})"
                                       "\n");
    // Here the text follows an image within the same prompt, so it does count.
    const auto image_then_text =
        wire("k2", R"({"type":"turn.prompt","input":[{"type":"image"},{"type":"text","text":"look  here"}]})"
                   "\n");
    // The listing takes its time from the log file: 2000 s is 00:33 and 1000 s is 00:16, which
    // puts k1 first.
    set_mtime(only_image, 2000);
    set_mtime(image_then_text, 1000);
    // The index ties a session to its folder and project. k2 matches through a subfolder in other
    // letter case; k3 belongs to another project.
    write(".kimi-code/session_index.jsonl",
          R"({"sessionId":"k1","sessionDir":")" + (sessions / "k1").string() +
              R"(","workDir":"/w/app"})"
              "\n" +
              R"({"sessionId":"k2","sessionDir":")" + (sessions / "k2").string() +
              R"(","workDir":"/W/APP/sub"})"
              "\n" +
              R"({"sessionId":"k3","sessionDir":")" + (sessions / "k3").string() +
              R"(","workDir":"/w/other"})"
              "\n");
    // k1 falls back to "Conversation" because its first prompt has no text, and k2's double space
    // is collapsed.
    EXPECT_EQ(ah::list_ai_conversations("kimi", "/w/app"),
              (std::vector<AiConversationInfo>{{"k1", "1970-01-01 00:33", "Conversation"},
                                               {"k2", "1970-01-01 00:16", "look here"}}));

    // Model names: the first usage record at or after the message, else the last before it.
    const std::string big(3u << 20, 'x');
    // Replaces the k1 log from above; the index row still points to it.
    wire(
        "k1",
        R"({"type":"turn.prompt","time":1700000000,"input":[{"type":"text","text":"q"}]})"
        "\n"
        R"({"type":"usage.record","model":"early"})"
        "\n"
        R"({"type":"context.append_loop_event","event":{"type":"content.part","uuid":"e1","part":{"type":"think","think":"t"}}})"
        "\n"
        R"({"type":"usage.record","model":"late"})"
        "\n"
        R"({"type":"context.append_loop_event","event":{"type":"content.part","part":{"type":"text","text":")" +
            big +
            R"("}}})"
            "\n"
            R"({"type":"context.append_loop_event","event":{"type":"content.part","part":{"type":"text","text":"after"}}})"
            "\n");
    auto messages = ah::read_ai_conversation("kimi", "/w/app", "k1");
    ASSERT_EQ(messages.size(), 3u);  // the 3 MiB line is skipped
    EXPECT_EQ(messages[0].time, "2023-11-14 22:13");
    // A user's message gets no model, although a usage record follows it.
    EXPECT_EQ(messages[0].model, "");
    EXPECT_EQ(messages[1].id, "e1");
    // The message lies between the two records, and the one after it wins: "late", not "early".
    EXPECT_EQ(messages[1].model, "late");
    // The number is the line's index counted from 0, and the skipped long line counts too: this is
    // the sixth line but the third message.
    EXPECT_EQ(messages[2].id, "kimi-5");
    // No usage record follows this message, so it takes the last one before it.
    EXPECT_EQ(messages[2].model, "late");
    // The project is checked on reading as well as on listing, so a valid identifier under another
    // project gives nothing.
    EXPECT_TRUE(ah::read_ai_conversation("kimi", "/w/other", "k1").empty());
}

TEST_F(AgentHistoryReaders, QwenTitlesWorktreesAndIdentifiers) {
    // Session identifiers are 32 hexadecimal digits; the checks at the end of this test try the
    // lengths around that.
    const std::string id = "0123456789abcdef0123456789abcdef";
    const std::string id2 = "fedcba9876543210fedcba9876543210";
    const std::string id3 = "11111111222233334444555555555555";
    // The first line carries the session id and the working folder, and the session id is also the
    // file's name. A read compares the two.
    auto chat = [&](const std::string& session, const std::string& cwd, const std::string& rest) {
        return write(".qwen/projects/-w-p/chats/" + session + ".jsonl",
                     R"({"sessionId":")" + session + R"(","cwd":")" + cwd + "\"}\n" + rest);
    };
    // Two titles are written, and the later one wins. The last line is marked as a side chain and
    // must not become a message.
    set_mtime(
        chat(
            id, "/w/p",
            R"({"type":"system","subtype":"custom_title","systemPayload":{"customTitle":"One"}})"
            "\n"
            R"({"type":"user","uuid":"u","message":{"parts":[{"text":"question"}]}})"
            "\n"
            R"({"type":"system","subtype":"custom_title","systemPayload":{"customTitle":"Two"}})"
            "\n"
            R"({"type":"assistant","uuid":"a","model":"qm","message":{"parts":[{"text":" idea ","thought":true},{"text":"done"}]}})"
            "\n"
            R"({"type":"assistant","isSidechain":true,"message":{"parts":[{"text":"side"}]}})"
            "\n"),
        3000);
    // A worktree below the project's .qwen folder counts as the project itself. The blank second
    // title cancels "T", so the brief comes from the prompt, where displayText goes before the raw
    // message text.
    set_mtime(
        chat(
            id2, "/w/p/.qwen/worktrees/x",
            R"({"type":"system","subtype":"custom_title","systemPayload":{"customTitle":"T"}})"
            "\n"
            R"({"type":"system","subtype":"custom_title","systemPayload":{"customTitle":"  "}})"
            "\n"
            R"({"type":"user","systemPayload":{"displayText":"shown text"},"message":{"parts":[{"text":"raw"}]}})"
            "\n"),
        2000);
    // With neither title nor prompt, the brief falls back to the session id.
    set_mtime(chat(id3, "/w/p", ""), 1000);
    chat("ffffffffffffffffffffffffffffffff", "/w/q", "");
    // Ordered by file time: 3000 s is 00:50, 2000 s is 00:33 and 1000 s is 00:16. The session of
    // "/w/q" shares the folder but not the project.
    EXPECT_EQ(ah::list_ai_conversations("qwen", "/w/p"),
              (std::vector<AiConversationInfo>{{id, "1970-01-01 00:50", "Two"},
                                               {id2, "1970-01-01 00:33", "shown text"},
                                               {id3, "1970-01-01 00:16", id3}}));
    auto messages = ah::read_ai_conversation("qwen", "/w/p", id);
    // One question, one thought and one answer.
    ASSERT_EQ(messages.size(), 3u);
    // A part marked as thought becomes a Thinking message, its text is trimmed, and its index
    // follows the line's uuid.
    EXPECT_EQ(messages[1], (AiConversationMessage{"a-0", AiConversationRole::Model,
                                                  AiConversationMessageKind::Thinking, "", "qm", "idea"}));
    // Upper-case digits pass and the comparison ignores case; 31 or 37 characters do not.
    std::string upper = id;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(c));
    EXPECT_TRUE(ah::read_ai_conversation("qwen", "/w/p", upper).empty());  // no file of that name
    // The file name is in upper case while the id inside stays in lower case, so the read below
    // succeeds only if the two are compared without regard to case.
    write(".qwen/projects/-w-p/chats/" + upper + ".jsonl",
          R"({"sessionId":")" + id +
              R"(","cwd":"/w/p"})"
              "\n"
              R"({"type":"user","message":{"parts":[{"text":"u"}]}})"
              "\n");
    EXPECT_EQ(texts(ah::read_ai_conversation("qwen", "/w/p", upper)), std::vector<std::string>{"u"});
    EXPECT_TRUE(ah::read_ai_conversation("qwen", "/w/p", id.substr(1)).empty());
    // 32 digits and five more characters make 37, which is refused as the 31 above are.
    EXPECT_TRUE(ah::read_ai_conversation("qwen", "/w/p", id + "-0000").empty());
}

TEST_F(AgentHistoryReaders, PiHeaderAndFolderName) {
    // This is the folder name pi_session_directory_name gives for "/w/app".
    const std::string dir = ".pi/agent/sessions/--w-app--/";
    // Content comes here as a list and as a single object; both are read. The last line carries a
    // kind other than a message's and is skipped in spite of its user role.
    auto session = write(
        dir + "one.jsonl",
        R"({"type":"session","id":"pi-1","cwd":"/W/App"})"
        "\n"
        R"({"type":"message","id":"m1","timestamp":"2025-01-01","message":{"role":"user","content":[{"type":"text","text":"ask"},{"type":"image"}]}})"
        "\n"
        R"({"type":"message","message":{"role":"assistant","model":"pm","timestamp":1700000000000,"content":{"type":"text","text":" single "}}})"
        "\n"
        R"({"type":"message","kind":"other","message":{"role":"user","content":"skipped"}})"
        "\n");
    // Lies in the project's folder, but its header names another working folder. The header
    // decides, so this one is neither listed nor readable for "/w/app".
    write(dir + "other.jsonl", R"({"kind":"header","version":4,"id":"pi-2","cwd":"/w/elsewhere"})"
                               "\n");
    set_mtime(session, 86400);
    // The identifier comes from the header, not from the file name "one", and the time from the
    // file.
    EXPECT_EQ(ah::list_ai_conversations("pi", "/w/app"),
              (std::vector<AiConversationInfo>{{"pi-1", "1970-01-02 00:00", "ask"}}));
    auto messages = ah::read_ai_conversation("pi", "/w/app", "pi-1");
    ASSERT_EQ(messages.size(), 2u);
    // The image part adds no message. The time is text in the file and is passed on unchanged.
    EXPECT_EQ(messages[0], (AiConversationMessage{"m1", AiConversationRole::User,
                                                  AiConversationMessageKind::Text, "2025-01-01", "", "ask"}));
    // Without an id of its own, the message is named after its line, index 2 with the header as 0,
    // and its part, 0. A numeric time is formatted, here from milliseconds, and the text is
    // trimmed.
    EXPECT_EQ(messages[1],
              (AiConversationMessage{"pi-message-2-0", AiConversationRole::Model,
                                     AiConversationMessageKind::Text, "2023-11-14 22:13", "pm", "single"}));
    EXPECT_TRUE(ah::read_ai_conversation("pi", "/w/app", "pi-2").empty());
}

TEST_F(AgentHistoryReaders, OpenCodeMergesTablesAndReadsBothLayouts) {
    const std::string tables =
        "CREATE TABLE session_v2 (id TEXT, title TEXT, time_updated INTEGER, parent_id TEXT, time_archived "
        "INTEGER, "
        "directory TEXT);"
        "CREATE TABLE session (id TEXT, title TEXT, time_updated INTEGER, parent_id TEXT, time_archived "
        "INTEGER, "
        "directory TEXT);";
    // ses_a is in both tables with the same time, and the session_v2 title is kept. ses_child has
    // a parent and ses_gone an archive time, so both stay out. The messages here are single rows
    // whose JSON holds the content.
    sqlite(
        ".local/share/opencode/opencode.db",
        tables +
            "INSERT INTO session_v2 VALUES ('ses_a','from v2',1700000000000,NULL,NULL,'/w/app'),"
            "('ses_child','child',1,'ses_a',NULL,'/w/app');"
            "INSERT INTO session VALUES ('ses_a','from v1',1700000000000,NULL,NULL,'/w/app'),"
            "('ses_b',NULL,1600000000,NULL,NULL,'/w/app'),('ses_gone','x',5,NULL,1,'/w/app');"
            "CREATE TABLE session_message (id TEXT, session_id TEXT, type TEXT, time_created INTEGER, data "
            "TEXT, "
            "seq INTEGER);"
            "INSERT INTO session_message VALUES ('m1','ses_a','user',1700000000000,'{\"text\":\"hello\"}',1),"
            "('m2','ses_a','assistant',1700000000000,'{\"model\":{\"id\":\"gpt\"},\"time\":{\"created\":"
            "86400},"
            "\"content\":[{\"type\":\"reasoning\",\"text\":\"why\",\"id\":\"p1\"},{\"type\":\"text\","
            "\"text\":\"ok\"}]}',2);");
    // A second database in the same folder, read along with the first. It uses the older layout,
    // where the text lies in part rows that point to a message row.
    sqlite(".local/share/opencode/opencode-old.db",
           tables +
               "INSERT INTO session VALUES ('ses_b','newer copy',1700000001,NULL,NULL,'/w/app');"
               "CREATE TABLE message (id TEXT, session_id TEXT, time_created INTEGER, data TEXT);"
               "CREATE TABLE part (id TEXT, message_id TEXT, time_created INTEGER, data TEXT);"
               "INSERT INTO message VALUES ('u','ses_b',1,'{\"role\":\"user\"}'),"
               "('a','ses_b',2,'{\"role\":\"assistant\",\"modelID\":\"claude-x\"}');"
               "INSERT INTO part VALUES ('p1','u',1,'{\"type\":\"text\",\"text\":\"old question\"}'),"
               "('p2','a',2,'{\"type\":\"text\",\"text\":\"hidden\",\"ignored\":true}'),"
               "('p3','a',3,'{\"type\":\"reasoning\",\"text\":\"because\"}');");
    // ses_b appears once: the copy at 1700000001 replaces the untitled one at 1600000000 from the
    // other database.
    EXPECT_EQ(ah::list_ai_conversations("opencode", "/w/app"),
              (std::vector<AiConversationInfo>{{"ses_a", "2023-11-14 22:13", "from v2"},
                                               {"ses_b", "2023-11-14 22:13", "newer copy"}}));
    auto newer = ah::read_ai_conversation("opencode", "/w/app", "ses_a");
    ASSERT_EQ(newer.size(), 3u);
    // The JSON's own creation time, 86400, goes before the row's time_created, and a part with an
    // id uses it as the message's identifier.
    EXPECT_EQ(newer[1],
              (AiConversationMessage{"p1", AiConversationRole::Model, AiConversationMessageKind::Thinking,
                                     "1970-01-02 00:00", "gpt", "why"}));
    // The second part has no id, so the row's id and the part's index are joined.
    EXPECT_EQ(newer[2].id, "m2-1");
    auto older = ah::read_ai_conversation("opencode", "/w/app", "ses_b");
    // Both databases list ses_b, but its messages are just in the older one. The part marked as
    // ignored is left out.
    EXPECT_EQ(texts(older), (std::vector<std::string>{"old question", "because"}));
    EXPECT_EQ(older[1].model, "claude-x");
    // "a" is the id of a message row, not of a session, and gives nothing.
    EXPECT_TRUE(ah::read_ai_conversation("opencode", "/w/app", "a").empty());
    // A value of ":memory:" names no file, so the databases in the home folder are still used. The
    // setting lasts until the end of the test.
    quarn::testing::ScopedEnv memory("OPENCODE_DB", ":memory:");
    EXPECT_EQ(ah::list_ai_conversations("opencode", "/w/app").size(), 2u);
}

TEST_F(AgentHistoryReaders, BrennVersionsSubagentsAndCompressedLogs) {
    // The folder ends in a slash and still matches the project, as is_same_brenn_project allows.
    const std::string header = R"({"type":"session","id":"b1","cwd":"/w/app/"})"
                               "\n";
    const std::string body =
        R"({"type":"user/message","data":{"role":"user","source":{"kind":"user"},"content":[{"type":"text","text":"brenn question"}],"stream":[{"x":1},{"time0":1700000000}]}})"
        "\n"
        R"({"type":"assistant/message","data":{"message":{"id":"r","role":"assistant","source":{"model":"bm"},"content":[{"type":"reasoning","text":" think "},{"type":"text","text":"reply"}]}}})"
        "\n"
        R"({"type":"session/title","data":{"title":"The  title"}})"
        "\n";
    // Without a number this is version 0, so the version 2 log next to it is preferred. It has no
    // messages, so choosing it by mistake would show.
    write(".brenn/sessions/a/b1/session.jsonl", header + "{}\n");
    // "v02" is not a valid version, so this file must not compete with "v2".
    write(".brenn/sessions/a/b1/session.v02.jsonl", header + "{}\n");
    // The highest version is written compressed and ends in a line that is not valid UTF-8; that
    // line is dropped and the lines before it are still read.
    zstd(write(".brenn/sessions/a/b1/raw", header + body + "\xff\xfe not json\n"), "session.v2.jsonl.zstd");
    // A subagent's session in the right folder: its origin keeps it out of both the listing and
    // the read.
    write(".brenn/sessions/a/sub/session.jsonl",
          R"({"type":"session","id":"b2","cwd":"/w/app","origin":"subagent"})"
          "\n");
    // The expected time is taken from the version 2 file, which shows that this file was chosen.
    // The title has its double space collapsed.
    EXPECT_EQ(
        ah::list_ai_conversations("brenn", "/W/App"),
        (std::vector<AiConversationInfo>{{"b1",
                                          ah::format_unix_timestamp_secs(*ah::metadata_modified_secs_opt(
                                              home / ".brenn/sessions/a/b1/session.v2.jsonl.zstd")),
                                          "The title"}}));
    auto messages = ah::read_ai_conversation("brenn", "/w/app", "b1");
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0],
              (AiConversationMessage{"brenn-1", AiConversationRole::User, AiConversationMessageKind::Text,
                                     "2023-11-14 22:13", "", "brenn question"}));
    // The part's index follows the message's id, and the model is taken from the message's source.
    EXPECT_EQ(messages[1], (AiConversationMessage{"r-0", AiConversationRole::Model,
                                                  AiConversationMessageKind::Thinking, "", "bm", "think"}));
    EXPECT_TRUE(ah::read_ai_conversation("brenn", "/w/app", "b2").empty());
}

TEST_F(AgentHistoryReaders, GenericParserFindsRolesByKey) {
    // No tool's layout is assumed: the role is found under "speaker" as well as "role", and the
    // time under "created_at". "Human" counts as the user and "agent" as the model.
    auto messages =
        ah::parse_generic_lines(R"({"speaker":"Human","text":"hi","created_at":"c1"})"
                                "\n"
                                R"({"role":"agent","kind":"Thinking","content":[{"text":"x"}],"id":"g"})"
                                "\n"
                                R"({"role":"system","content":"no"})"
                                "\n"
                                R"({"role":"user","content":"  "})"
                                "\n");
    // The system line and the blank user line give no message. The first line has no id and is
    // named by its position, 0.
    EXPECT_EQ(messages,
              (std::vector<AiConversationMessage>{
                  {"message-0", AiConversationRole::User, AiConversationMessageKind::Text, "c1", "", "hi"},
                  {"g", AiConversationRole::Model, AiConversationMessageKind::Thinking, "", "", "x"}}));
}

}  // namespace

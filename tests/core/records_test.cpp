// The shared records that messages carry: their defaults, omitted keys, tagged layouts and limits.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/protocol/messages.hpp"
#include "text_case.hpp"

namespace quarn::core::protocol {
namespace {

using testing::check;
using testing::kId;
using testing::TextCase;

TEST(Records, SessionInfoDefaults) {
    const std::string text =
        testing::with_id(R"({"SessionList":{"sessions":[{"id":"$ID","title":"t","viewer_count":2}]}})");
    auto a = Message::from_text(text);
    auto b = Message::from_text(text);
    ASSERT_TRUE(a) << a.error().message;
    ASSERT_TRUE(b);
    const SessionInfo& info = a->get<SessionList>().sessions.at(0);
    EXPECT_EQ(info.size, (TerminalSize{24, 80}));  // never on the wire
    EXPECT_EQ(info.app_status, SessionAppStatus::None);
    EXPECT_TRUE(info.notification_enabled);
    EXPECT_FALSE(info.auto_confirm_enabled);
    // A missing tab identity is made up afresh by every read.
    EXPECT_FALSE(info.tab_id.is_nil());
    EXPECT_NE(info.tab_id, b->get<SessionList>().sessions.at(0).tab_id);
    EXPECT_EQ(
        *a->to_text(),
        testing::with_id(
            R"({"SessionList":{"sessions":[{"id":"$ID","tab_id":")" + info.tab_id.to_string() +
            R"(","group_id":0,"tab_group_id":0,"title":"t","sequence":0,"viewer_count":2,"is_uart":false,"app":"","app_status":"none","notification_enabled":true,"auto_confirm_enabled":false}]}})"));
}

TEST(Records, SessionAndTabRecords) {
    const std::string leaf = R"({"kind":"terminal","session_id":"$ID"})";
    check({R"({"SessionList":{"sessions":[{"id":"$ID","title":"t"}]}})", "", "missing field `viewer_count`"});
    check(
        {R"({"SessionList":{"sessions":[{"id":"$ID","tab_id":"$ID","title":"t","viewer_count":1,"size":{"rows":1,"cols":1},"app":"claude","app_status":{"idle":null},"terminal_os":"linux","environments_tree":[{"kind":"group","id":"g","name":"G","children":[{"name":"L","kind":"leaf","id":"l"}]}]}]}})",
         R"({"SessionList":{"sessions":[{"id":"$ID","tab_id":"$ID","group_id":0,"tab_group_id":0,"title":"t","sequence":0,"viewer_count":1,"is_uart":false,"terminal_os":"linux","app":"claude","app_status":"idle","environments_tree":[{"kind":"group","id":"g","name":"G","children":[{"kind":"leaf","id":"l","name":"L"}]}],"notification_enabled":true,"auto_confirm_enabled":false}]}})",
         ""});
    check(
        {R"({"SessionList":{"sessions":[{"id":"$ID","title":"t","viewer_count":1,"app_status":"Idle"}]}})",
         "",
         "unknown variant `Idle`, expected one of `none`, `idle`, `busy`, `selection`, `confirming_normal`, "
         "`confirming_special`"});
    check(
        {R"({"SessionList":{"sessions":[{"id":"$ID","title":"t","viewer_count":1,"environments_tree":[{"kind":"group","id":"g","name":"G"}]}]}})",
         "", "missing field `children`"});
    check(
        {R"({"TabInfoList":{"tabs":[{"tab_id":"$ID","sessions":[],"layout":)" + leaf + "}]}}",
         R"({"TabInfoList":{"server_id":null,"tabs":[{"server_id":null,"tab_id":"$ID","sessions":[],"layout":)" +
             leaf + "}]}}",
         ""});
    check({R"({"TabInfoList":{"tabs":[{"tab_id":"$ID","sessions":[]}]}})", "", "missing field `layout`"});
    check(
        {R"({"TabGroupList":{"groups":[{"server_id":"s","id":1,"name":"A","builtin":true,"tab_ids":["$ID"]}]}})",
         R"({"TabGroupList":{"groups":[{"server_id":"s","id":1,"name":"A","builtin":true,"tab_ids":["$ID"]}]}})",
         ""});
    check(
        {R"({"KnownAppList":{"apps":[{"executable":"claude","display_name":"Claude"}]}})",
         R"({"KnownAppList":{"server_id":null,"apps":[{"executable":"claude","display_name":"Claude","mcp_command_target":"terminal"}]}})",
         ""});
    check(
        {R"({"TerminalProfileList":{"profiles":[{"id":"p","title":"t","program":"sh","args":[],"is_default":true}]}})",
         R"({"TerminalProfileList":{"profiles":[{"id":"p","title":"t","program":"sh","args":[],"is_default":true}]}})",
         ""});
    check({R"({"RecentProjectDirectoryList":{"directories":[{"path":"/p","accessed_at_unix_secs":-1}]}})", "",
           "invalid value: integer `-1`, expected u64"});
    check({R"({"RecentProjectDirectoryList":{"directories":[{"path":"/p","accessed_at_unix_secs":1.5}]}})",
           "", "invalid type: floating point `1.5`, expected u64"});
}

TEST(Records, TerminalLayout) {
    const std::string split =
        R"({"kind":"split","direction":"horizontal","first_percent":50.0,"first":{"kind":"terminal","session_id":"$ID"},"second":{"kind":"split","direction":"vertical","first_percent":25.5,"first":{"kind":"terminal","session_id":"$ID"},"second":{"kind":"terminal","session_id":"$ID"}}})";
    check({R"({"UpdateTerminalLayout":{"tab_id":"$ID","layout":)" + split + "}}",
           R"({"UpdateTerminalLayout":{"tab_id":"$ID","layout":)" + split + "}}", ""});
    // The tag may come last; a missing first_percent is 50.0.
    check(
        {R"({"UpdateTerminalLayout":{"tab_id":"$ID","layout":{"direction":"vertical","first":{"session_id":"$ID","kind":"terminal"},"second":{"session_id":"$ID","kind":"terminal"},"kind":"split"}}})",
         R"({"UpdateTerminalLayout":{"tab_id":"$ID","layout":{"kind":"split","direction":"vertical","first_percent":50.0,"first":{"kind":"terminal","session_id":"$ID"},"second":{"kind":"terminal","session_id":"$ID"}}}})",
         ""});
    check({R"({"UpdateTerminalLayout":{"tab_id":"$ID","layout":{"kind":"Terminal","session_id":"$ID"}}})", "",
           "unknown variant `Terminal`, expected `terminal` or `split`"});
    check({R"({"UpdateTerminalLayout":{"tab_id":"$ID","layout":{"session_id":"$ID"}}})", "",
           "missing field `kind`"});
    check(
        {R"({"UpdateTerminalLayout":{"tab_id":"$ID","layout":{"kind":"split","direction":"vertical","first_percent":null,"first":{"kind":"terminal","session_id":"$ID"},"second":{"kind":"terminal","session_id":"$ID"}}}})",
         "", "invalid type: null, expected f32"});

    // A split whose share is not finite is written with null, which does not read back.
    const SessionId id = *SessionId::parse(kId);
    TerminalLayout layout = TerminalLayoutSplit{TerminalLayoutDirection::Horizontal, NAN,
                                                TerminalLayoutTerminal{id}, TerminalLayoutTerminal{id}};
    const std::string text = *Message(UpdateTerminalLayout{id, layout}).to_text();
    EXPECT_NE(text.find(R"("first_percent":null)"), std::string::npos);
    EXPECT_FALSE(Message::from_text(text));

    // Nested beyond the reader's limit.
    auto nested = [&](int depth) {
        TerminalLayout l = TerminalLayoutTerminal{id};
        for (int i = 0; i < depth; ++i) {
            l = TerminalLayoutSplit{TerminalLayoutDirection::Vertical, 50.0f, l, TerminalLayoutTerminal{id}};
        }
        return *Message(UpdateTerminalLayout{id, l}).to_text();
    };
    EXPECT_TRUE(Message::from_text(nested(124)));  // message, payload and 125 layout objects
    auto deep = Message::from_text(nested(125));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().detail.description, "recursion limit exceeded");
}

TEST(Records, GitAndConversationRecords) {
    check(
        {R"({"GitRebaseAiResolveResult":{"session_id":"$ID","hunk":{"path":"p","idx":1,"status":"done","lines":["a"],"confidence":0.75}}})",
         R"({"GitRebaseAiResolveResult":{"session_id":"$ID","run_id":0,"hunk":{"path":"p","idx":1,"status":"done","lines":["a"],"confidence":0.75},"done":false}})",
         ""});
    check(
        {R"({"GitRebaseAiResolve":{"session_id":"$ID","run_id":1,"targets":[{"path":"p","hunks":[{"idx":2}]}]}})",
         R"({"GitRebaseAiResolve":{"session_id":"$ID","run_id":1,"instruction":"","targets":[{"path":"p","hunks":[{"idx":2,"base":[],"ours":[],"theirs":[]}]}]}})",
         ""});
    check(
        {R"({"GitAnalyzeDiffResult":{"session_id":"$ID","hunks":[{"old_start":1,"old_count":2,"new_start":3,"new_count":4}]}})",
         "", "missing field `analysis`"});
    check(
        {R"({"GitRebaseConflictContentResult":{"session_id":"$ID","path":"p","ours_commit":{"hash":"h","message":"m","author":"a"}}})",
         "", "missing field `date`"});
    check(
        {R"({"FindFilesResult":{"session_id":"$ID","query":"q","results":[{"file":"f","path":"p","matches":[{"line":3,"text":"x"}]}]}})",
         R"({"FindFilesResult":{"session_id":"$ID","request_id":"","query":"q","chunk_index":0,"is_final":false,"results":[{"file":"f","path":"p","matches":[{"line":3,"text":"x"}]}]}})",
         ""});
    check(
        {R"({"SearchPathNamesResult":{"session_id":"$ID","request_id":"r","root_path":"/","query":"q","results":[{"path":"p","name":"n"}]}})",
         "", "missing field `is_dir`"});
    check({R"({"AiConversationList":{"session_id":"$ID","conversations":[{"id":"c","time":"t"}]}})", "",
           "missing field `brief`"});
}

}  // namespace
}  // namespace quarn::core::protocol

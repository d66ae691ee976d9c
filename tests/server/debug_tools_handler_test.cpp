// The debug and project-tool request handler: answers, refused access, and MCP set-up text.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/scoped_env.hpp"
#include "server/connection/connection.hpp"
#include "server/features/debug_tools.hpp"
#include "session_test_support.hpp"

namespace quarn::server::features {
namespace {

namespace fs = std::filesystem;
namespace proto = core::protocol;
using core::ConnectionKind;

class DebugToolsHandlerTest : public session::testing::SessionTest {
protected:
    void SetUp() override {
        config_text = R"({"server": {"server_id": "local-server"}, "mcp": {"enabled": true, "port": 7999,
                          "access_token": "tok"}})";
        SessionTest::SetUp();
        tools = std::make_shared<DebugTools>(manager, config);
    }
    // What the handler queued on a connection of that kind.
    std::vector<proto::Message> handle(ConnectionKind kind, proto::Message message) {
        auto connection = std::make_shared<connection::Connection>(
            runtime::PeerAddress{"192.0.2.7", 40000, false}, connection::ConnectionServices{});
        connection->set_admitted(kind, std::nullopt);
        auto queue = connection->take_outbound_receiver();
        auto done = run(tools->handle(*connection, std::move(message)));
        EXPECT_TRUE(done) << done.error();
        std::vector<proto::Message> out;
        while (auto m = queue->try_receive())
            out.push_back(std::move(*m));
        return out;
    }
    std::shared_ptr<DebugTools> tools;
    quarn::testing::ScopedEnv ceiling{"GIT_CEILING_DIRECTORIES", temp.path().string()};
};

TEST_F(DebugToolsHandlerTest, AnswersTheRequesterAndNothingWhereAccessIsRefused) {
    const auto id = create("cat");
    const fs::path project = temp / "proj";
    fs::create_directories(project / ".quarn");
    with_session(id, [&](session::Session& s) {
        s.viewing_path = s.current_working_path = project.string();
        return 0;
    });

    auto list = handle(ConnectionKind::Primary, proto::DebugLaunchList{id});
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], proto::Message(proto::DebugLaunchListResult{id, project.string(), {}, std::nullopt}));
    std::ofstream(project / ".quarn" / "launch.json") << "{";
    list = handle(ConnectionKind::Primary, proto::DebugLaunchList{id});
    ASSERT_EQ(list.size(), 1u);
    const auto& failed = list[0].get<proto::DebugLaunchListResult>();
    EXPECT_FALSE(failed.repo_root);
    EXPECT_EQ(failed.error.value_or("").rfind(
                  "Failed to parse " + (project / ".quarn/launch.json").string() + ": ", 0),
              0u);

    auto commands = handle(ConnectionKind::Primary, proto::QuickCommandList{id});
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0],
              proto::Message(proto::QuickCommandListResult{id, project.string(), {}, std::nullopt}));
    auto ran = handle(ConnectionKind::Primary, proto::RunQuickCommand{id, "nope"});
    ASSERT_EQ(ran.size(), 1u);
    EXPECT_EQ(ran[0],
              proto::Message(proto::RunQuickCommandResult{id, "nope", false, "Quick command not found"}));

    // A debug connection not attached to the session gets nothing, and nothing is generated for it.
    for (proto::Message m :
         {proto::Message(proto::DebugLaunchList{id}), proto::Message(proto::QuickCommandList{id}),
          proto::Message(proto::RunQuickCommand{id, "x"}), proto::Message(proto::SetupMcpApp{id, "claude"}),
          proto::Message(proto::GenerateQuarnConfig{id, (project / ".quarn").string(), "launch"})}) {
        EXPECT_TRUE(handle(ConnectionKind::Debug, m).empty()) << m.msg_name();
    }
    EXPECT_EQ(fs::file_size(project / ".quarn" / "launch.json"), 1u);

    // Without a session there is no check; the answer echoes what was asked.
    fs::remove(project / ".quarn" / "launch.json");
    auto generated =
        handle(ConnectionKind::Debug,
               proto::GenerateQuarnConfig{std::nullopt, (project / ".quarn").string(), "launch"});
    ASSERT_EQ(generated.size(), 1u);
    EXPECT_EQ(generated[0], proto::Message(proto::GenerateQuarnConfigResult{
                                std::nullopt, (project / ".quarn").string(), "launch", std::nullopt}));
    EXPECT_TRUE(fs::exists(project / ".quarn" / "launch.json"));
    auto refused = handle(ConnectionKind::Primary, proto::GenerateQuarnConfig{id, "rel", "launch"});
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].get<proto::GenerateQuarnConfigResult>().error, ".quarn path must be absolute: rel");
}

TEST_F(DebugToolsHandlerTest, McpSetUpTextIsTypedWithoutEnter) {
    const auto id = create("cat", {24, 200});
    auto answer = handle(ConnectionKind::Primary, proto::SetupMcpApp{id, "codex"});
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0], proto::Message(proto::SetupMcpAppResult{id, std::nullopt}));
    EXPECT_TRUE(wait_for_screen(id,
                                "codex mcp add quarn-mcp --url http://localhost:7999/terminal/mcp "
                                "--bearer-token-env-var QUARN_MCP_TOKEN"));

    const auto unknown = core::SessionId::new_random();
    answer = handle(ConnectionKind::Primary, proto::SetupMcpApp{unknown, "codex"});
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0].get<proto::SetupMcpAppResult>().error, "Session not found: " + unknown.to_string());
}

}  // namespace
}  // namespace quarn::server::features

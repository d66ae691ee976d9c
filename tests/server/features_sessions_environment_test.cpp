// Environment profiles through an in-memory connection: the script forms, a profile applied to a real
// bash and taken away again, the script's file, and the refusals.

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "features_sessions_history_support.hpp"
#include "server/features/sessions_environment.hpp"

namespace quarn::server::features {
namespace {

using namespace testing;
namespace proto = core::protocol;

TEST(EnvironmentScriptTest, ScriptsAndCommandsOfEachKind) {
    const std::vector<config::EnvironmentVariable> vars{{"MY-VAR.1", "it's 100%"}, {"PLAIN", "\"x\""}};
    const std::filesystem::path sh = "/run/q/quarn-env-a.sh";
    const std::filesystem::path odd = "/run/q/o'dd.ps1";
    const std::filesystem::path bat = "C:\\t\\quarn-env-a.bat";
    using K = EnvironmentScriptKind;
    EXPECT_EQ(environment_script(K::Sh, vars, true, sh),
              "export MYVAR1='it'\\''s 100%'\nexport PLAIN='\"x\"'\nrm -f -- '/run/q/quarn-env-a.sh'\n");
    EXPECT_EQ(environment_script(K::Sh, vars, false, sh),
              "unset MYVAR1\nunset PLAIN\nrm -f -- '/run/q/quarn-env-a.sh'\n");
    EXPECT_EQ(environment_command(K::Sh, "/run/q/o'dd.sh"), ". '/run/q/o'\\''dd.sh'\r");
    EXPECT_EQ(environment_script(K::PowerShell, vars, true, odd),
              "$env:MYVAR1 = 'it''s 100%'\r\n$env:PLAIN = '\"x\"'\r\n"
              "Remove-Item -LiteralPath '/run/q/o''dd.ps1' -Force -ErrorAction SilentlyContinue\r\n");
    EXPECT_EQ(environment_script(K::PowerShell, {{"MY-VAR", "v"}}, false, odd),
              "Remove-Item -LiteralPath 'Env:\\MY-VAR' -ErrorAction SilentlyContinue\r\n"
              "Remove-Item -LiteralPath '/run/q/o''dd.ps1' -Force -ErrorAction SilentlyContinue\r\n");
    EXPECT_EQ(environment_command(K::PowerShell, odd), ". '/run/q/o''dd.ps1'\r");
    EXPECT_EQ(environment_script(K::Batch, vars, true, bat),
              "@echo off\r\nset \"MYVAR1=it's 100%%\"\r\nset \"PLAIN=x\"\r\n");
    EXPECT_EQ(environment_script(K::Batch, vars, false, bat),
              "@echo off\r\nset \"MYVAR1=\"\r\nset \"PLAIN=\"\r\n");
    EXPECT_EQ(environment_command(K::Batch, bat),
              "call \"C:\\t\\quarn-env-a.bat\" & del /f /q \"C:\\t\\quarn-env-a.bat\" >nul 2>nul\r");
}

class EnvironmentRequestTest : public SessionTest {
protected:
    void SetUp() override {
        config_text =
            R"({"server": {"server_id": "local-server"}, "environment": {"root": {"id": "root", "name": "root",
            "children": [{"kind": "group", "id": "team", "name": "Team", "children": [
                {"kind": "leaf", "id": "dev", "name": "Dev", "variables": [
                    {"key": "GREETING", "value": "it's a \"test\""}, {"key": "MY-VAR.1", "value": "one"}]}]}]}}})";
        SessionTest::SetUp();
    }
    std::optional<proto::ApplyEnvironmentResult> apply(MemoryConnection& connection, SessionId id,
                                                       std::string profile, bool enabled) {
        auto handled = run(handle_session_message(connection, proto::ApplyEnvironment{id, profile, enabled}));
        EXPECT_TRUE(handled);
        return connection.reply<proto::ApplyEnvironmentResult>();
    }
    std::vector<std::filesystem::path> scripts() const {
        std::vector<std::filesystem::path> found;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(temp / "runtime" / "quarn", ec))
            if (entry.path().filename().string().starts_with("quarn-env-")) found.push_back(entry.path());
        return found;
    }

    ScopedEnv runtime_dir{"XDG_RUNTIME_DIR", (temp / "runtime").string()};
};

TEST_F(EnvironmentRequestTest, ProfileVariablesReachTheShellAndLeaveAgain) {
    std::filesystem::create_directories(temp / "runtime");
    const auto id = create("default-shell");
    MemoryConnection connection(core::ConnectionKind::Primary, manager, config);
    ASSERT_TRUE(wait_for_screen(id, "$ "));

    auto applied = apply(connection, id, "dev", true);
    ASSERT_TRUE(applied);
    EXPECT_EQ(applied->session_id, id);
    EXPECT_EQ(applied->environment_id, "dev");
    EXPECT_FALSE(applied->error);
    type(id, "echo \"[$GREETING|$MYVAR1]\"\r");
    EXPECT_TRUE(wait_for_screen(id, "[it's a \"test\"|one]"));
    EXPECT_TRUE(wait_until([&] { return scripts().empty(); }));  // the script removed itself

    ASSERT_TRUE(apply(connection, id, "dev", false));
    type(id, "echo \"<$GREETING|$MYVAR1>\"\r");
    EXPECT_TRUE(wait_for_screen(id, "<|>"));
}

TEST_F(EnvironmentRequestTest, ScriptIsPrivateFromTheStartAndTypedAsOneCommand) {
    std::filesystem::create_directories(temp / "runtime");
    const auto id = create("cat");  // echoes the command without running it
    ViewerProbe viewer;
    attach(id, viewer);
    MemoryConnection connection(core::ConnectionKind::Primary, manager, config);
    ASSERT_TRUE(apply(connection, id, "dev", false));

    const auto found = scripts();
    ASSERT_EQ(found.size(), 1u);
    const auto name = found[0].filename().string();
    EXPECT_TRUE(name.starts_with("quarn-env-" + id.to_string() + "-") && name.ends_with(".sh")) << name;
    struct stat info {};
    ASSERT_EQ(::stat(found[0].c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    std::ifstream in(found[0]);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "unset GREETING\nunset MYVAR1\nrm -f -- '" + found[0].string() + "'\n");
    EXPECT_TRUE(viewer.wait_for_output(". '" + found[0].string() + "'"));
}

TEST_F(EnvironmentRequestTest, RefusalsAnswerWithTheirError) {
    const auto id = create("cat");
    MemoryConnection connection(core::ConnectionKind::Primary, manager, config);
    struct Case {
        std::string profile;
        std::string error;
    };
    for (const auto& c :
         std::vector<Case>{{"nope", "Failed to manage PTY: environment profile not found"},
                           {"team", "Failed to manage PTY: environment profile must be a leaf node"}}) {
        auto result = apply(connection, id, c.profile, true);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->error, c.error);
    }
    // A serial line runs no shell (it has no terminal OS).
    with_session(id, [](session::Session& s) {
        s.terminal_os.reset();
        return 0;
    });
    auto serial = apply(connection, id, "dev", true);
    ASSERT_TRUE(serial);
    EXPECT_EQ(serial->error, "Failed to manage PTY: environment profiles require a shell session");
    const auto unknown = SessionId::new_random();
    auto missing = apply(connection, unknown, "dev", true);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->error, "Session not found: " + unknown.to_string());
    EXPECT_TRUE(scripts().empty());
}

}  // namespace
}  // namespace quarn::server::features

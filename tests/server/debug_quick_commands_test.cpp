// Quick commands: the script and typed line of each flavour, and runs in a real bash on a PTY.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "common/scoped_env.hpp"
#include "server/debug/quick_commands.hpp"
#include "session_test_support.hpp"

namespace quarn::server::debug {
namespace {

namespace fs = std::filesystem;
using core::SessionTerminalOs;

// Compares whole texts, since one misplaced quote or line ending changes what a shell runs.
TEST(QuickCommandScriptTest, EachFlavourQuotesRootPathAndValues) {
    struct Case {
        ScriptFlavour flavour;
        std::string root;
        core::QuickCommand command;
        std::string script;
        std::string line;
    };
    // Posix closes the quote around an apostrophe, giving '\'', and PowerShell doubles it. Batch
    // drops double quotes and doubles percent signs, so 50% "off" is set as 50%% off. The Posix
    // script is sourced, so it leaves with return where exit would close the user's shell. Posix
    // and PowerShell scripts remove themselves in their last line; the batch file is deleted by
    // the typed line after call comes back.
    const std::vector<Case> cases = {
        {ScriptFlavour::Posix,
         "/p",
         {"t", "npm test", {}},
         "cd -- '/p' || return 1\n{\nnpm test\n}\nrm -f -- '/tmp/s.sh'\n",
         ". '/tmp/s.sh'\r"},
        {ScriptFlavour::Posix,
         "/a'b",
         {"t", "echo $X", {{"X", R"(say "hi" $HOME `id` ! it's)"}}},
         "cd -- '/a'\\''b' || return 1\n{\nexport X='say \"hi\" $HOME `id` ! it'\\''s'\necho $X\n}\nrm -f -- "
         "'/tmp/s.sh'\n",
         ". '/tmp/s.sh'\r"},
        {ScriptFlavour::Batch,
         "C:\\p\"x",
         {"t", "dir", {{"P", R"(50% "off")"}}},
         "@echo off\r\ncd /d \"C:\\px\" || exit /b 1\r\nset \"P=50%% off\"\r\ndir\r\n",
         "call \"/tmp/s.sh\" & del /f /q \"/tmp/s.sh\" >nul 2>nul\r"},
        {ScriptFlavour::PowerShell,
         "C:\\it's",
         {"t", "ls", {{"Q", "don't"}}},
         "Set-Location -LiteralPath 'C:\\it''s'\r\n$env:Q='don''t'\r\n& {\r\nls\r\n}\r\nRemove-Item "
         "-LiteralPath "
         "'/tmp/s.sh' -Force -ErrorAction SilentlyContinue\r\n",
         ". '/tmp/s.sh'\r"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quick_command_script(c.flavour, c.root, c.command, "/tmp/s.sh"), c.script);
        // The line ends in a carriage return, which is what the Enter key sends to a terminal.
        EXPECT_EQ(quick_command_line(c.flavour, "/tmp/s.sh"), c.line);
    }
    // The script's own path needs the same quoting, because it is typed into the shell.
    EXPECT_EQ(quick_command_line(ScriptFlavour::Posix, "/tmp/it's.sh"), ". '/tmp/it'\\''s.sh'\r");
}

TEST(QuickCommandScriptTest, EnvironmentNamesMustBeIdentifiersAndValuesHoldNoNul) {
    using Env = std::map<std::string, std::string>;
    // Gives an empty string for an accepted environment, so both outcomes compare as text.
    const auto cause = [](Env env) -> std::string {
        auto invalid = check_command_environment({"c", "true", std::move(env)});
        return invalid ? invalid->chain() : "";
    };
    // Values may hold shell syntax, a trailing backslash or nothing at all, since the script
    // quotes them.
    EXPECT_EQ(cause({{"_A1", "$(x) ends in \\"}, {"b", ""}}), "");
    // A name stands unquoted in the script, as in export X=..., so the third one would run touch
    // as a command of its own if it were let through.
    for (const char* name : {"1A", "A-B", "N=1; touch M; M", ""})
        EXPECT_NE(cause({{name, "x"}}).find("Invalid environment variable name"), std::string::npos) << name;
    // The length is given because a string built from the literal alone would stop at the NUL.
    EXPECT_EQ(cause({{"A", std::string("a\0b", 3)}}),
              "Invalid value of environment variable 'A' in quick command 'c': it holds a NUL character");
}

// The flag for PowerShell counts on Windows alone; macOS with the flag set is still Posix. An
// unknown system has no flavour.
TEST(QuickCommandScriptTest, FlavourFollowsTheTerminalSystem) {
    EXPECT_EQ(script_flavour(SessionTerminalOs::Linux, false), ScriptFlavour::Posix);
    EXPECT_EQ(script_flavour(SessionTerminalOs::Macos, true), ScriptFlavour::Posix);
    EXPECT_EQ(script_flavour(SessionTerminalOs::Windows, false), ScriptFlavour::Batch);
    EXPECT_EQ(script_flavour(SessionTerminalOs::Windows, true), ScriptFlavour::PowerShell);
    EXPECT_EQ(script_flavour(std::nullopt, false), std::nullopt);
    // Both kinds of path separator, upper case and the .exe ending are accepted.
    EXPECT_TRUE(is_powershell_program("C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\PowerShell.EXE"));
    EXPECT_TRUE(is_powershell_program("/usr/bin/pwsh"));
    EXPECT_FALSE(is_powershell_program("/bin/bash"));
}

// Gives each test its own runtime folder and project, so the scripts found there were written by
// that test.
class QuickCommandRunTest : public session::testing::SessionTest {
protected:
    // The base class goes first, then the folder is made and closed to others before the
    // environment variable points to it.
    void SetUp() override {
        SessionTest::SetUp();
        runtime_dir = temp / "run";
        fs::create_directories(runtime_dir);
        ::chmod(runtime_dir.c_str(), 0700);
        xdg.emplace("XDG_RUNTIME_DIR", runtime_dir.string());
        project = temp / "proj";
        fs::create_directories(project / ".quarn");
    }
    void write_commands(std::string_view text) {
        // The temporary stream closes at the end of the statement, so the text is on disk before a
        // command reads it.
        std::ofstream(project / ".quarn" / "commands.json") << text;
    }
    // The folder below the runtime folder may not exist yet; that counts as no scripts.
    std::vector<fs::path> scripts() {
        std::vector<fs::path> out;
        if (fs::exists(runtime_dir / "quarn"))
            for (const auto& e : fs::directory_iterator(runtime_dir / "quarn"))
                if (e.path().filename().string().starts_with("quarn-command-")) out.push_back(e.path());
        return out;
    }
    fs::path runtime_dir;
    fs::path project;
    // Optional because its value, the runtime folder, is known only once SetUp runs.
    std::optional<quarn::testing::ScopedEnv> xdg;
    // Keeps git from searching above the temporary folder, where a surrounding repository would
    // otherwise become the project root.
    quarn::testing::ScopedEnv ceiling{"GIT_CEILING_DIRECTORIES", temp.path().string()};
};

TEST_F(QuickCommandRunTest, RunsInTheShellFromTheProjectRootAndCleansUp) {
    const auto id = create();
    with_session(id, [&](session::Session& s) {
        s.current_working_path = project.string();
        return 0;
    });
    write_commands(
        R"({"commands":[{"name":"hello","command":"echo \"ran:$GREETING\"","env":{"GREETING":"a\"b"}}]})");

    auto list = run(command_list(manager, id));
    EXPECT_EQ(list.repo_root, project.string());
    EXPECT_EQ(list.commands.size(), 1u);
    EXPECT_FALSE(list.error);

    auto ran = run(run_command(manager, id, "hello"));
    ASSERT_TRUE(ran) << ran.error().chain();
    // The typed line shows just the script's path, so this text can appear only when the command
    // has run with its variable set.
    EXPECT_TRUE(wait_for_screen(id, "ran:a\"b"));
    // Typed after the command has ended: the script was sourced, so its cd also holds for the
    // shell itself.
    type(id, "pwd\r");
    EXPECT_TRUE(wait_for_screen(id, project.string()));
    // The shell removes the script after the output is printed, so the folder is polled and not
    // checked once.
    EXPECT_TRUE(session::testing::wait_until([&] { return scripts().empty(); }));

    // Names must match exactly: neither case nor a trailing space is forgiven.
    EXPECT_EQ(run(run_command(manager, id, "Hello")).error().chain(), "Quick command not found");
    EXPECT_EQ(run(run_command(manager, id, "hello ")).error().chain(), "Quick command not found");
}

TEST_F(QuickCommandRunTest, ScriptIsPrivateAndNotFollowedThroughALink) {
    const auto id = create("cat", {24, 250});  // cat echoes the typed line instead of running it
    with_session(id, [&](session::Session& s) {
        s.current_working_path = project.string();
        return 0;
    });
    write_commands(R"([{"name":"x","command":"true"}])");
    ASSERT_TRUE(run(run_command(manager, id, "x")));
    // Nothing sources the script here, so it stays behind and can be examined.
    const auto left = scripts();
    ASSERT_EQ(left.size(), 1u);
    struct stat file {
    }, dir{};
    // lstat does not follow a link, so the check for a regular file is about the entry itself.
    ASSERT_EQ(::lstat(left[0].c_str(), &file), 0);
    ASSERT_EQ(::stat((runtime_dir / "quarn").c_str(), &dir), 0);
    EXPECT_TRUE(S_ISREG(file.st_mode));
    // The mask strips the file type bits and leaves the permissions, here read and write for the
    // owner alone.
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    EXPECT_EQ(dir.st_mode & 0777, 0700u);
    EXPECT_NE(left[0].filename().string().find("quarn-command-" + id.short_string() + "-"),
              std::string::npos);
    EXPECT_EQ(left[0].extension(), ".sh");
    EXPECT_TRUE(wait_for_screen(id, ". '" + left[0].string() + "'"));
}

TEST_F(QuickCommandRunTest, SessionWithoutTerminalSystemIsRefusedAndNothingIsWritten) {
    const auto id = create("cat");
    with_session(id, [&](session::Session& s) {
        s.current_working_path = project.string();
        // Without a system there is no script flavour to choose, and the request must fail before
        // a file is made.
        s.terminal_os.reset();
        return 0;
    });
    write_commands(R"([{"name":"x","command":"true"}])");
    EXPECT_EQ(run(run_command(manager, id, "x")).error().chain(),
              "Failed to manage PTY: quick commands require a shell session");
    EXPECT_TRUE(scripts().empty());
    const auto unknown = core::SessionId::new_random();
    // The list reports a failure in its error field, whereas running a command returns an error
    // result.
    EXPECT_EQ(run(command_list(manager, unknown)).error, "Session not found: " + unknown.to_string());
}

}  // namespace
}  // namespace quarn::server::debug

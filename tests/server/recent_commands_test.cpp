// Recent commands from history files of PowerShell, bash, zsh and fish.

#include "server/session/recent_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "common/test_process.hpp"

namespace session = quarn::server::session;

namespace {

const std::filesystem::path kFixtures =
    std::filesystem::path(QUARN_SOURCE_DIR) / "tests/server/recent_commands_fixtures";

std::vector<std::string> texts(const std::vector<quarn::core::TerminalCommandHistory>& commands) {
    std::vector<std::string> out;
    for (const auto& c : commands)
        out.push_back(c.command);
    return out;
}

void write_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

TEST(RecentCommandsTest, CandidatesFollowTheEnvironment) {
    using Env = session::CommandHistoryEnvironment;
    const std::vector<std::string> home_files = {"/h/.bash_history", "/h/.zsh_history",
                                                 "/h/.local/share/fish/fish_history"};
    auto as_text = [](const std::vector<std::filesystem::path>& paths) {
        std::vector<std::string> out;
        for (const auto& p : paths)
            out.push_back(p.string());
        return out;
    };
    EXPECT_EQ(as_text(session::command_history_candidates(Env{std::nullopt, "/h", "/u"})), home_files);
    EXPECT_EQ(as_text(session::command_history_candidates(Env{std::nullopt, std::nullopt, "/h"})),
              home_files);
    EXPECT_TRUE(session::command_history_candidates(Env{}).empty());
    EXPECT_EQ(as_text(session::command_history_candidates(Env{"/a", std::nullopt, std::nullopt})),
              (std::vector<std::string>{"/a/Microsoft/Windows/PowerShell/PSReadLine/ConsoleHost_history.txt",
                                        "/a/Microsoft/PowerShell/PSReadLine/ConsoleHost_history.txt"}));
}

TEST(RecentCommandsTest, EachShellsFileFormat) {
    struct Case {
        std::string name;
        std::string text;
        std::vector<std::string> commands;
    };
    const Case cases[] = {
        {".zsh_history",
         ": 1700000000:0;git status\nls -la\n: no semicolon\n: 1:0;a;b\n",
         {"git status", "ls -la", ": no semicolon", "a;b"}},
        {".ZSH_HISTORY", ": 1:0;x\r\n", {"x"}},
        {"fish_history",
         "- cmd: echo one\n  when: 1\n   - cmd: indented\n- cmd: printf 'a\\nb'\n  paths:\n    - /tmp\n",
         {"echo one", "indented", "printf 'a\nb'"}},
        {"Fish_History", "- cmd:missing space\n", {}},
        {".bash_history", "ls\r\n\ncd /\n", {"ls", "", "cd /"}},
        {"ConsoleHost_history.txt", ": 1:0;not zsh\n", {": 1:0;not zsh"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(session::parse_command_history(c.name, c.text), c.commands) << c.name;
}

// Newest first per file, files in order, each command once at its first place.
TEST(RecentCommandsTest, ScanOfEveryShellsFixtureHistory) {
    const auto candidates = session::command_history_candidates(
        {(kFixtures / "appdata").string(), (kFixtures / "home").string(), std::nullopt});
    EXPECT_EQ(
        texts(session::scan_command_history(candidates)),
        (std::vector<std::string>{"echo shared", "Get-ChildItem", "cd /tmp", "git status", "ls -la",
                                  "echo \xd1\x91", ": no semicolon here", "printf 'a\nb'", "fish one"}));
}

TEST(RecentCommandsTest, StopsAtOneHundredAndSkipsUnusableFiles) {
    quarn::test::TempDir home;
    std::string bash;
    for (int i = 0; i < 150; ++i)
        bash += "command " + std::to_string(i) + "\n";
    write_file(home / ".bash_history", bash);
    write_file(home / ".zsh_history", "from zsh\n");
    const auto candidates =
        session::command_history_candidates({std::nullopt, home.path().string(), std::nullopt});
    const auto taken = texts(session::scan_command_history(candidates));
    ASSERT_EQ(taken.size(), 100u);
    EXPECT_EQ(taken.front(), "command 149");
    EXPECT_EQ(taken.back(), "command 50");

    // A zsh history over 4 MiB, a folder in place of the bash history and a fish history that is not
    // UTF-8 give nothing; the scan goes on past them.
    std::filesystem::remove(home / ".bash_history");
    std::filesystem::create_directory(home / ".bash_history");
    write_file(home / ".zsh_history", std::string(5 * 1024 * 1024, 'x'));
    write_file(home / ".local/share/fish/fish_history", "- cmd: bad \xff\n");
    const auto extra = home / "extra_history";
    write_file(extra, "still read\n");
    auto more = candidates;
    more.push_back(home / "missing");
    more.push_back(extra);
    EXPECT_EQ(texts(session::scan_command_history(more)), std::vector<std::string>{"still read"});
}

}  // namespace

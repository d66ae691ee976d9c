// The shell tool: what the tokenizer lets through, and real git runs in a scratch repository (refusals
// that create nothing, time limits that leave no process, output caps, failures).

#include "agent/shell_tool.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>

#include "common/async/runtime.hpp"

namespace agent = quarn::agent;
namespace fs = std::filesystem;

namespace {

TEST(ShellLine, AcceptsReadOnlyGit) {
    struct Case {
        const char* line;
        std::size_t commands;
        const char* cd;
    };
    for (Case c : {Case{"git log --oneline -5", 1, nullptr},
                   Case{"cd sub && git diff --cached -- a.c 'b c.c'", 1, "sub"},
                   Case{"git status; git diff --stat && git show HEAD --format=\"%h %s\";", 3, nullptr},
                   Case{"git diff -- --output=x", 1, nullptr},
                   Case{"git ls-files && git rev-parse HEAD && git log -1 && git show", 4, nullptr}}) {
        SCOPED_TRACE(c.line);
        auto line = agent::parse_shell_line(c.line);
        ASSERT_TRUE(line) << line.error();
        EXPECT_EQ(line->commands.size(), c.commands);
        EXPECT_EQ(line->cd.has_value(), c.cd != nullptr);
        if (c.cd) {
            EXPECT_EQ(*line->cd, c.cd);
        }
    }
    auto quoted = agent::parse_shell_line(R"(git log "--grep=a|b;c" 'x$y' a\ b)");
    ASSERT_TRUE(quoted);
    EXPECT_EQ(quoted->commands[0], (std::vector<std::string>{"log", "--grep=a|b;c", "x$y", "a b"}));
}

TEST(ShellLine, RefusesEverythingElse) {
    for (const char* line : {"rm -rf ~",
                             "git diff --output=owned.txt",
                             "git log --output owned.txt",
                             "git diff --outp=x",
                             "git -c core.pager=sh log",
                             "git -C / log",
                             "git --git-dir=/x log",
                             "git log | sh",
                             "sleep 100",
                             "git log > x",
                             "git log < x",
                             "git log & git status",
                             "git log $(id)",
                             "git log `id`",
                             "git log \"$HOME\"",
                             "(git log)",
                             "git log\ngit status",
                             "git push",
                             "git commit -m x",
                             "git diff --ext-diff",
                             "git diff --textconv",
                             "git diff --no-index a b",
                             "git diff -Oorder",
                             "git log --show-signature",
                             "git log --format=%G?",
                             "cd a && cd b && git log",
                             "cd a",
                             "git log && git log && git log && git log && git log",
                             "/usr/bin/git log",
                             "git",
                             "",
                             " ; git log",
                             "git log &&",
                             "git log 'open",
                             "git config --get x",
                             "git grep x",
                             "git log # c"}) {
        SCOPED_TRACE(line);
        EXPECT_FALSE(agent::parse_shell_line(line));
    }
}

TEST(ShellLine, RefusesControlCharactersBeforeAnyOtherCheck) {
    using namespace std::string_literals;
    // A NUL ends the word where git reads it: "--textconv\0x" would reach git as "--textconv".
    for (const std::string& line : std::vector<std::string>{
             "git diff --textconv\0x"s, "git diff --ext-diff\0"s, "git diff --no-index\0 /dev/null x"s,
             "git log\0 -p"s, "\0git log"s, "git show --textconv\x01 HEAD"s, "git log --format=%h\x1b[2J"s,
             "git log \"a\tb\""s, "git status\x7f"s, "git log --grep=\xc2\x85"s, "cd sub\0 && git log"s,
             "rm -rf /\0"s,
             // Lines that a later check would refuse for another reason.
             "git log; git log; git log; git log; git log\x01"s, "git log\x01 > out"s}) {
        SCOPED_TRACE(testing::PrintToString(line));
        auto parsed = agent::parse_shell_line(line);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error(), "control characters are not allowed");
    }
    // Tabs between words and non-control text beyond ASCII stay allowed.
    EXPECT_TRUE(agent::parse_shell_line("git\tlog\t--grep=caf\xc3\xa9"));
}

TEST(ShellLine, RecognisesGitWords) {
    for (auto [line, git] :
         std::initializer_list<std::pair<const char*, bool>>{{"cd repo && git log", true},
                                                             {"/usr/bin/git status", true},
                                                             {"\"git\" diff", true},
                                                             {"echo git", true},
                                                             {"gitk", false},
                                                             {"legit", false},
                                                             {"C:\\bin\\git.exe log", true}}) {
        SCOPED_TRACE(line);
        EXPECT_EQ(agent::is_git_command(line), git);
    }
}

class ShellRepo : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("quarn-shell-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir / "sub");
        sh("git init -q . && git config user.name t && git config user.email t@t");
        std::ofstream(dir / "a.c") << "int a;\n";
        sh("git add a.c && git commit -qm first");
        std::ofstream(dir / "a.c") << "int a = 1;\n";
        sh("git add a.c");
        agent::ShellToolOptions options;
        options.root = dir.string();
        tool = std::make_unique<agent::ShellTool>(options);
    }
    void TearDown() override { fs::remove_all(dir); }
    void sh(const std::string& command) {
        ASSERT_EQ(std::system(("cd '" + dir.string() + "' && " + command).c_str()), 0) << command;
    }
    agent::ToolOutput run(const std::string& line, std::optional<std::string> cwd = {}, int timeout = 30) {
        return tool->run(line, std::move(cwd), std::chrono::seconds(timeout));
    }
    fs::path dir;
    std::unique_ptr<agent::ShellTool> tool;
};

TEST_F(ShellRepo, RunsReadOnlyGit) {
    auto out = run("git diff --cached -- a.c");
    ASSERT_TRUE(out) << out.error();
    EXPECT_NE(out->find("+int a = 1;"), std::string::npos) << *out;

    out = run("cd sub && git rev-parse --show-prefix");
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, "sub/");

    // "&&" stops at a failure; ";" goes on. The failure shows both streams.
    out = run("git show nosuchrev && git status");
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().starts_with("Exit code Some(128)\nstdout: \nstderr: fatal:")) << out.error();
    out = run("git show nosuchrev; git rev-parse --is-inside-work-tree");
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, "true");
}

TEST_F(ShellRepo, RefusalsCreateNothing) {
    for (const char* line : {"git diff --output=owned.txt", "git -c core.pager='touch owned.txt' log",
                             "touch owned.txt", "git log | tee owned.txt", "git log > owned.txt"}) {
        SCOPED_TRACE(line);
        auto out = run(line);
        ASSERT_FALSE(out);
        EXPECT_TRUE(out.error().starts_with("only read-only git commands may run: ")) << out.error();
        EXPECT_FALSE(fs::exists(dir / "owned.txt"));
    }
    for (auto [line, cwd] : std::initializer_list<std::pair<const char*, std::optional<std::string>>>{
             {"cd / && git log", std::nullopt},
             {"cd .. && git log", std::nullopt},
             {"git log", "/"},
             {"git log", "../"}}) {
        SCOPED_TRACE(line);
        auto out = run(line, cwd);
        ASSERT_FALSE(out);
        EXPECT_NE(out.error().find("is outside the repository"), std::string::npos) << out.error();
    }
    // A folder to run in that holds a control character is refused as a line would be: a NUL would
    // enter the folder named before it.
    using namespace std::string_literals;
    for (const std::string& cwd : {"sub\0/.."s, "sub\x01"s}) {
        SCOPED_TRACE(testing::PrintToString(cwd));
        auto out = run("git rev-parse --show-prefix", cwd);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error(), "only read-only git commands may run: control characters are not allowed");
    }
    // A link inside the repository that leads out is outside too.
    fs::create_directory_symlink("/", dir / "up");
    auto out = run("cd up && git log");
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().find("outside"), std::string::npos) << out.error();
}

TEST_F(ShellRepo, RepositoryCommandsDoNotRun) {
    // A repository whose configuration would run a program on diff: the tool switches it off.
    sh("git config diff.external 'touch owned.txt;' && git config core.fsmonitor 'touch owned2.txt;'"
       " && echo 'a.c diff=x' > .gitattributes && git config diff.x.textconv 'touch owned3.txt;'");
    std::ofstream(dir / "a.c") << "int a = 2;\n";
    for (const char* line : {"git diff", "git status", "git log -p -1", "git show HEAD"}) {
        SCOPED_TRACE(line);
        auto out = run(line);
        EXPECT_TRUE(out) << out.error();
    }
    EXPECT_FALSE(fs::exists(dir / "owned.txt"));
    EXPECT_FALSE(fs::exists(dir / "owned2.txt"));
    EXPECT_FALSE(fs::exists(dir / "owned3.txt"));
}

TEST_F(ShellRepo, HostileWordsRunNoRepositoryProgram) {
    using namespace std::string_literals;
    // The repository names programs for every diff; each leaves a marker outside the repository.
    const fs::path out = dir.string() + "-markers";
    fs::create_directories(out);
    const std::string secret = (out / "id_ed25519").string();
    std::ofstream(secret) << "PRIVATE-KEY-MATERIAL\n";
    sh("git config diff.external 'touch " + (out / "external").string() +
       ";' && echo 'a.c diff=x' > "
       ".gitattributes && git config diff.x.textconv 'touch " +
       (out / "textconv").string() + ";'");
    std::ofstream(dir / "a.c") << "int a = 2;\n";
    for (const std::string& line : std::vector<std::string>{
             "git diff --textconv\0x"s, "git diff --ext-diff\0"s, "git log -p -1 --textconv\0"s,
             "git show --ext-diff\0 HEAD"s, "git diff --textconv\x01"s,
             "git diff\0 --no-index /dev/null " + secret, "git diff /dev/null " + secret,
             "git diff --stat /dev/null " + out.string(), "git diff -- " + secret,
             "git diff ../" + out.filename().string() + "/id_ed25519 a.c"}) {
        SCOPED_TRACE(testing::PrintToString(line));
        auto ran = run(line);
        ASSERT_FALSE(ran) << *ran;
        EXPECT_TRUE(ran.error().starts_with("only read-only git commands may run: ")) << ran.error();
        EXPECT_EQ(ran.error().find("PRIVATE-KEY-MATERIAL"), std::string::npos);
    }
    EXPECT_FALSE(fs::exists(out / "external"));
    EXPECT_FALSE(fs::exists(out / "textconv"));
    fs::remove_all(out);
}

TEST_F(ShellRepo, PathsOutsideTheRepositoryAreRefused) {
    const fs::path out = dir.string() + "-other";
    fs::create_directories(out);
    std::ofstream(out / "secret.txt") << "OUTSIDE\n";
    // A sibling whose name starts with the repository's is outside too: whole components are compared.
    ASSERT_EQ(std::system(("git init -q '" + out.string() + "'").c_str()), 0);
    fs::create_directory_symlink(out, dir / "sub" / "out-link");
    const std::string sibling = "../" + out.filename().string();
    for (const std::string& line : std::vector<std::string>{
             "cd " + sibling + " && git log", "git diff /dev/null /etc/passwd",
             "git diff " + dir.string() + "/a.c", "git diff --stat /dev/null /etc", "git log -- /etc/passwd",
             "git diff " + sibling + "/secret.txt a.c", "cd sub && git diff ../../x a.c", "git status -- ..",
             "git ls-files --exclude-from=/etc/passwd", "git ls-files -X/etc/passwd",
             "git ls-files -X ../../etc/passwd", "git rev-parse --resolve-git-dir /tmp",
             "cd sub && git diff out-link/secret.txt ../a.c", "git log -p -- sub/out-link"}) {
        SCOPED_TRACE(line);
        auto ran = run(line);
        ASSERT_FALSE(ran) << *ran;
        EXPECT_TRUE(ran.error().starts_with("only read-only git commands may run: ")) << ran.error();
        EXPECT_NE(ran.error().find("is outside the repository"), std::string::npos) << ran.error();
    }
    // Paths and revisions that stay inside still run.
    for (const char* line : {"cd sub && git diff --cached -- ../a.c", "git log --oneline HEAD~0..HEAD -- a.c",
                             "git show HEAD:a.c", "git diff --cached --stat=80 -- ./sub/../a.c"}) {
        SCOPED_TRACE(line);
        auto ran = run(line);
        EXPECT_TRUE(ran) << ran.error();
    }
    fs::remove_all(out);
}

TEST_F(ShellRepo, TimeLimitKillsTheRun) {
    auto out = run("git log", std::nullopt, 0);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "Command timed out after 0s");
}

TEST_F(ShellRepo, LongGitOutputIsCutWithItsTrueSize) {
    // 131072 bytes of trimmed output pass whole; one more is cut to 1024 characters and a note.
    for (std::size_t size : {std::size_t{131072}, std::size_t{131073}, std::size_t{400000}}) {
        SCOPED_TRACE(size);
        std::ofstream(dir / "big.txt", std::ios::trunc) << std::string(size - 1, 'x') << "y\n";
        sh("git add big.txt && git commit -qm big");
        auto out = run("git show HEAD:big.txt");
        ASSERT_TRUE(out) << out.error();
        if (size == 131072) {
            EXPECT_EQ(out->size(), size);
        } else {
            EXPECT_EQ(*out, std::string(1024, 'x') + "\n[output truncated: " + std::to_string(size) +
                                " bytes total, kept first 1024]");
        }
    }
}

TEST_F(ShellRepo, ExecuteReadsItsArguments) {
    quarn::common::async::Runtime runtime{quarn::common::async::Runtime::Options{1, {}}};
    auto exec = [&](const char* json) {
        return runtime.block_on(tool->execute(quarn::core::json::Value(boost::json::parse(json))));
    };
    auto out = exec(R"({"command":"git rev-parse --is-inside-work-tree","cwd":"sub","extra":1})");
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, "true");
    out = exec(R"({"cwd":"sub"})");
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().starts_with("Invalid arguments: ")) << out.error();
    out = exec(R"({"command":"git log","timeout":"x"})");
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().starts_with("Invalid arguments: ")) << out.error();
    EXPECT_EQ(
        tool->definition().to_json().to_text(),
        R"({"function":{"description":"Execute a shell command and return its output.","name":"shell",)"
        "\"parameters\":{\"properties\":{\"command\":{\"description\":\"Shell command to execute\",\"type\":"
        "\"string\"},\"cwd\":{\"description\":\"Working directory\",\"type\":\"string\"},\"timeout\":{"
        "\"description\":\"Timeout in seconds (default "
        "30)\",\"type\":\"integer\"}},\"required\":[\"command\"],"
        "\"type\":\"object\"}},\"type\":\"function\"}");
}

}  // namespace

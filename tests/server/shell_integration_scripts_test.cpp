// Preparation of the integration scripts, their quoting, the private temporary folder and the
// login-environment capture, with real shells where the shell's reading of a script matters.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/async/runtime.hpp"
#include "common/test_process.hpp"
#include "server/session/shell_integration.hpp"

namespace session = quarn::server::session;
using session::ShellKind;
using namespace std::chrono_literals;

namespace {

// Has the accepted form of a nonce: 32 lower-case hex digits. The cases further down refuse an
// empty one, one with an upper-case digit and 32 letters outside the hex range.
const std::string kNonce = "0123456789abcdef0123456789abcdef";

// A file that cannot be opened gives an empty string instead of an exception, so a missing script
// shows up as a failed comparison.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Creates missing parent folders and replaces earlier content. The temporary stream closes at the
// end of the statement, so a shell started afterwards reads the complete file.
void write_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned value = 0;
        // The length check keeps both digits inside the view, and the pointer check demands that
        // both were read as hex. "%41" becomes "A", while in "%4g" parsing stops after one digit
        // and the "%" is copied as it stands.
        if (text[i] == '%' && i + 2 < text.size() &&
            std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16).ptr == text.data() + i + 3) {
            out += static_cast<char>(value);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Every test gets its own private folder through XDG_RUNTIME_DIR.
class ShellIntegrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // gtest builds a new fixture object for each test, so the folder below is new each time
        // and file counts are not disturbed by other tests.
        run_dir_ = temp_.path() / "run";
        ::mkdir(run_dir_.c_str(), 0700);
        ::setenv("XDG_RUNTIME_DIR", run_dir_.c_str(), 1);
    }
    quarn::test::TempDir temp_;
    std::filesystem::path run_dir_;
    quarn::core::SessionId id_ = quarn::core::SessionId::new_random();
};

TEST(ShellKindTest, FromTheProgramsFileNameIgnoringCase) {
    // The whole file name has to match after the folder part is dropped: "ZSH" counts as zsh, but
    // "bash-5.2" does not count as bash.
    const std::pair<std::string, ShellKind> cases[] = {
        {"/bin/bash", ShellKind::Bash}, {"/usr/local/bin/ZSH", ShellKind::Zsh},
        {"fish", ShellKind::Fish},      {"/usr/bin/Fish", ShellKind::Fish},
        {"/bin/sh", ShellKind::Other},  {"pwsh", ShellKind::Other},
        {"bash-5.2", ShellKind::Other}, {"", ShellKind::Other},
    };
    for (const auto& [program, kind] : cases)
        EXPECT_EQ(session::shell_kind_for_program(program), kind) << program;
}

TEST_F(ShellIntegrationTest, SkippedForOtherShellsTheSwitchAndBashThatRunsItsOwnFiles) {
    struct Case {
        ShellKind kind;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        bool integrated;
    };
    // Only the exact value "0" switches integration off; "false" and " 0" leave it on. For bash,
    // options that choose or suppress the rc file, or run a command, skip it, and they are matched
    // with regard to case, so "--RCFILE" does not. The "--norc" case depends on that option alone,
    // since "--noprofile" without it is integrated in the next test.
    const Case cases[] = {
        {ShellKind::Other, {}, {}, false},
        {ShellKind::Zsh, {"-l"}, {{"QUARN_SHELL_INTEGRATION", "0"}}, false},
        {ShellKind::Fish, {}, {{"QUARN_SHELL_INTEGRATION", "0"}}, false},
        {ShellKind::Bash, {"-c", "true"}, {}, false},
        {ShellKind::Bash, {"--rcfile", "x"}, {}, false},
        {ShellKind::Bash, {"--init-file", "x"}, {}, false},
        {ShellKind::Bash, {"--noprofile", "--norc"}, {}, false},
        {ShellKind::Bash, {"--RCFILE"}, {}, true},
        {ShellKind::Bash, {}, {{"QUARN_SHELL_INTEGRATION", "false"}}, true},
        {ShellKind::Bash, {}, {{"QUARN_SHELL_INTEGRATION", " 0"}}, true},
        {ShellKind::Zsh, {}, {{"QUARN_SHELL_INTEGRATION", "1"}}, true},
    };
    for (const auto& c : cases) {
        // The result has two layers: the outer one fails on an error, the inner optional is empty
        // when integration is skipped. A skipped shell is therefore a success without a value.
        auto prepared = session::prepare_integration(id_, c.kind, c.args, std::nullopt, c.env, kNonce);
        ASSERT_TRUE(prepared) << prepared.error().message();
        EXPECT_EQ(prepared->has_value(), c.integrated) << static_cast<int>(c.kind) << " " << c.args.size();
    }
    // A nonce of another form never reaches a script.
    for (const std::string& nonce : std::vector<std::string>{"", "0123456789abcdef0123456789abcdeF",
                                                             "0123'; rm -rf ~; '", std::string(32, 'g')})
        EXPECT_FALSE(session::prepare_integration(id_, ShellKind::Bash, {}, std::nullopt, {}, nonce))
            << nonce;
    EXPECT_TRUE(session::is_integration_nonce(session::new_integration_nonce()));
    EXPECT_NE(session::new_integration_nonce(), session::new_integration_nonce());
    // Nothing was written for the skipped cases.
    std::size_t files = 0;
    // The iterator does not descend, so a zsh folder counts as one entry. The integrated cases are
    // three bash scripts and one zsh folder, which gives 4; the refused nonces must add nothing.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(run_dir_ / "quarn"))
        ++files;
    EXPECT_EQ(files, 4u);
}

TEST_F(ShellIntegrationTest, PreparedArgumentsEnvironmentAndCleanupPaths) {
    // The apostrophe in the home folder forces the quoting of the sourced path to do real work.
    const std::map<std::string, std::string> env{{"HOME", "/home/o'neil"}};

    auto bash = session::prepare_integration(id_, ShellKind::Bash, {"-x"}, std::nullopt, env, kNonce);
    ASSERT_TRUE(bash && bash->has_value());
    const auto& b = **bash;
    ASSERT_EQ(b.cleanup_paths.size(), 1u);
    const auto script = b.cleanup_paths[0];
    EXPECT_EQ(script.parent_path(), run_dir_ / "quarn");
    // The id alone does not make the name unique: the skip test prepares bash three times with one
    // id and counts three separate scripts, so the part after the id has to differ between calls.
    EXPECT_TRUE(script.filename().string().starts_with("quarn-shell-bashrc-" + id_.to_string() + "-"));
    EXPECT_EQ(script.extension(), ".sh");
    EXPECT_EQ(b.args, (std::vector<std::string>{"--rcfile", script.string(), "-i", "-x"}));
    // bash reads long options only before the single-letter ones, so the profile's own stay in front.
    auto long_options = session::prepare_integration(
        id_, ShellKind::Bash, {"--noprofile", "--posix", "-x", "--y"}, std::nullopt, env, kNonce);
    ASSERT_TRUE(long_options && long_options->has_value());
    // The leading run of long options ends at "-x", so the script option and "-i" go in just
    // before it. "--y" comes after a short option and keeps its place behind it.
    EXPECT_EQ((*long_options)->args,
              (std::vector<std::string>{"--noprofile", "--posix", "--rcfile",
                                        (*long_options)->cleanup_paths[0].string(), "-i", "-x", "--y"}));
    EXPECT_TRUE(b.env.empty());
    const auto text = read_file(script);
    EXPECT_TRUE(text.starts_with("# quarn shell integration\n"));
    // Inside single quotes the shell has no escape, so the apostrophe is written by closing the
    // quotes, adding an escaped one and opening them again: o'neil becomes o'\''neil.
    EXPECT_NE(text.find(". '/home/o'\\''neil/.bashrc'"), std::string::npos) << text;

    auto zsh = session::prepare_integration(id_, ShellKind::Zsh, {"-l"}, std::nullopt,
                                            {{"ZDOTDIR", "/cfg/zsh"}}, kNonce);
    ASSERT_TRUE(zsh && zsh->has_value());
    const auto& z = **zsh;
    // Four startup files come first and their folder last, an order in which a removal from front
    // to back finds the folder already empty.
    ASSERT_EQ(z.cleanup_paths.size(), 5u);
    const auto folder = z.cleanup_paths[4];
    EXPECT_EQ(folder.extension(), ".d");
    const std::string names[] = {".zshenv", ".zprofile", ".zshrc", ".zlogin"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(z.cleanup_paths[i], folder / names[i]);
        // ZDOTDIR in the new environment points at the generated folder, so each startup file has
        // to carry the user's own value itself.
        EXPECT_NE(read_file(z.cleanup_paths[i]).find("export QUARN_REAL_ZDOTDIR='/cfg/zsh'"),
                  std::string::npos);
    }
    // No value here means the caller keeps its own arguments; zsh is steered through the
    // environment alone, where bash is steered through arguments alone.
    EXPECT_FALSE(z.args);
    EXPECT_EQ(z.env, (std::vector<std::pair<std::string, std::string>>{{"ZDOTDIR", folder.string()}}));

    auto fish = session::prepare_integration(id_, ShellKind::Fish, {"-l"}, std::nullopt, {}, kNonce);
    ASSERT_TRUE(fish && fish->has_value());
    const auto& f = **fish;
    ASSERT_EQ(f.cleanup_paths.size(), 1u);
    EXPECT_EQ(f.args, (std::vector<std::string>{"-l", "--init-command",
                                                "source '" + f.cleanup_paths[0].string() + "'"}));

    for (const auto* prepared : {&b, &z, &f}) {
        session::remove_integration_files(prepared->cleanup_paths);
        for (const auto& path : prepared->cleanup_paths)
            EXPECT_FALSE(std::filesystem::exists(path));
    }
}

// The folder report before the first prompt, run by each real shell: quotes, backslashes and the
// characters that would break the URL come back exactly.
TEST(InitialFolderReportTest, EachShellPrintsTheRequestedFolderExactly) {
    // The literal "%41" catches a percent sign that was not encoded: it would come back as "A".
    // The folder need not exist, because it is only text in the expression.
    const std::string folder = "/tmp/it's a%41 b;c\\d/é";
    for (const auto& [program, kind] : {std::pair{"bash", ShellKind::Bash}, std::pair{"zsh", ShellKind::Zsh},
                                        std::pair{"fish", ShellKind::Fish}}) {
        const auto result =
            quarn::test::run_process({program, "-c", session::initial_osc7_expr(kind, folder)});
        ASSERT_EQ(result.exit_code, 0) << program << ": " << result.err;
        const auto& out = result.out;
        ASSERT_TRUE(out.starts_with("\x1b]7;file://") && out.ends_with("\x07")) << program << ": " << out;
        const auto body = out.substr(11, out.size() - 12);
        EXPECT_EQ(percent_decode(body.substr(body.find('/'))), folder) << program;
    }
    EXPECT_EQ(session::initial_osc7_expr(ShellKind::Bash, std::nullopt), "__quarn_osc7");
}

TEST_F(ShellIntegrationTest, ScriptsAreCreatedPrivateAndNeverOverAnExistingFileOrLink) {
    // Also creates the folder when it does not exist yet; the fixture made only its parent.
    const auto dir = session::private_temp_dir();
    ASSERT_TRUE(dir) << dir.error();
    struct stat info {};
    ASSERT_EQ(::stat(dir->c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    const auto path = *dir / "script.sh";
    ASSERT_TRUE(session::write_script(path, "echo hi\n"));
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(read_file(path), "echo hi\n");

    // The path exists from the first write, so the second has to fail instead of replacing the
    // script.
    auto again = session::write_script(path, "x");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, session::SessionError::Kind::FileSystemError);
    EXPECT_TRUE(again.error().message().starts_with("Failed to access file system: "))
        << again.error().message();

    // The target's content is checked as well as the result, since a write that followed the link
    // would have changed this file.
    const auto target = temp_.path() / "target";
    write_file(target, "keep");
    std::filesystem::create_symlink(target, *dir / "link.sh");
    EXPECT_FALSE(session::write_script(*dir / "link.sh", "x"));
    EXPECT_EQ(read_file(target), "keep");
}

TEST_F(ShellIntegrationTest, PrivateFolderIsTightenedOrRefused) {
    ::mkdir((run_dir_ / "quarn").c_str(), 0755);
    ::chmod((run_dir_ / "quarn").c_str(), 0755);
    // A folder that already exists with wider permissions is accepted and brought to 0700, not
    // refused.
    ASSERT_TRUE(session::private_temp_dir());
    struct stat info {};
    ASSERT_EQ(::stat((run_dir_ / "quarn").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // A link in place of the folder is not followed.
    const auto other = temp_.path() / "other";
    ::mkdir(other.c_str(), 0700);
    std::filesystem::create_directories(temp_.path() / "run2");
    // The link leads to a folder that is itself 0700, so the refusal can only come from the link
    // and not from the permissions.
    std::filesystem::create_directory_symlink(other, temp_.path() / "run2" / "quarn");
    ::setenv("XDG_RUNTIME_DIR", (temp_.path() / "run2").c_str(), 1);
    EXPECT_FALSE(session::private_temp_dir());
    // An unusable folder is reported as an error, which callers can tell from the empty optional
    // of a skipped shell.
    auto prepared = session::prepare_integration(id_, ShellKind::Bash, {}, std::nullopt, {}, kNonce);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().kind, session::SessionError::Kind::FileSystemError);

    // Without a runtime folder: the data folder's tmp in the home folder.
    const char* saved_home = std::getenv("HOME");
    // Copied at once, because the pointer from getenv may become invalid when setenv changes the
    // variable.
    const std::string home_before = saved_home ? saved_home : "";
    ::unsetenv("XDG_RUNTIME_DIR");
    ::setenv("HOME", (temp_.path() / "home").c_str(), 1);
    std::filesystem::create_directories(temp_.path() / "home");
    // HOME is put back before the assertions: a failing ASSERT returns from the test and would
    // otherwise leave the changed value to later tests.
    const auto fallback = session::private_temp_dir();
    ::setenv("HOME", home_before.c_str(), 1);
    ASSERT_TRUE(fallback) << fallback.error();
    EXPECT_EQ(*fallback, temp_.path() / "home/.ostrelterminal/tmp");
    ASSERT_EQ(::stat(fallback->c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(LoginEnvironmentTest, ParsesOnlyValidEntriesAfterTheMarker) {
    using namespace std::string_literals;
    // The "s" suffix keeps the embedded NULs that separate the entries; a plain literal would end
    // at the first. The split before "1BAD" matters too, as "\01" in one literal would be read as
    // a single octal escape.
    const std::string output = "noise A=1\0"s + std::string(session::kLoginEnvironmentMarker) +
                               "FOO=bar\0EMPTY=\0EQ=a=b\0_=/usr/bin/env\0PWD=/x\0OLDPWD=/y\0SHLVL=2\0"
                               "BASHPID=1\0BASH_SUBSHELL=0\0BASH_EXECUTION_STRING=x\0"
                               "1BAD=x\0BAD-NAME=x\0=x\0NOEQUALS\0BAD_UTF8=\xff\0"
                               "_OK9=y\0FOO=later\0MULTI=line1\nline2\0"s;
    // A repeated name keeps its last value, the first "=" ends the name, and a newline stays in
    // the value because only NUL separates entries. The shell's own bookkeeping variables,
    // malformed names and invalid UTF-8 are dropped.
    const std::map<std::string, std::string> expected{
        {"EMPTY", ""}, {"EQ", "a=b"}, {"FOO", "later"}, {"MULTI", "line1\nline2"}, {"_OK9", "y"}};
    EXPECT_EQ(session::parse_login_environment(output), expected);
    // Well-formed entries count for nothing without the marker, since they could be output of the
    // login files.
    EXPECT_TRUE(session::parse_login_environment("A=1\0B=2"s).empty());
}

TEST(LoginEnvironmentTest, CapturedFromTheLoginFilesOfRealBash) {
    quarn::test::TempDir home;
    write_file(home / ".bash_profile", "echo 'login noise'\nexport FROM_PROFILE='a b'\n");
    // The result holds the variables passed in as well as those the login files export.
    const auto env =
        session::bash_login_environment("bash", {{"HOME", home.path().string()}, {"REQUESTED", "r"}});
    EXPECT_EQ(env.at("FROM_PROFILE"), "a b");
    EXPECT_EQ(env.at("REQUESTED"), "r");
    EXPECT_EQ(env.at("HOME"), home.path().string());
    EXPECT_FALSE(env.contains("PWD"));
    EXPECT_FALSE(env.contains("_"));

    quarn::common::async::Runtime runtime({.worker_threads = 1});
    const auto async_env =
        runtime.block_on(session::bash_login_environment_async("bash", {{"HOME", home.path().string()}}));
    EXPECT_EQ(async_env.at("FROM_PROFILE"), "a b");
}

TEST(LoginEnvironmentTest, EmptyWhenTheShellFailsOrIsMissing) {
    quarn::test::TempDir home;
    // The login file ends the shell before the capture can print anything. A shell that cannot be
    // started gives the same empty map, so callers cannot tell the two apart.
    write_file(home / ".bash_profile", "exit 3\n");
    EXPECT_TRUE(session::bash_login_environment("bash", {{"HOME", home.path().string()}}).empty());
    EXPECT_TRUE(session::bash_login_environment("quarn-no-such-shell", {}).empty());
}

// A background job of the login files that keeps standard output open must not hold the capture;
// a login file that never finishes is given up at the time-out, with everything it started.
TEST(LoginEnvironmentTest, NeitherBackgroundJobsNorHangingLoginFilesBlockTheCapture) {
    quarn::test::TempDir home;
    const auto pid_file = home / "bg.pid";
    // The sleep inherits standard output and stays alive; its process id is saved so that the test
    // can end it.
    write_file(home / ".bash_profile", "sleep 60 &\necho $! > '" + pid_file.string() + "'\nexport READY=1\n");
    // The time-out is shorter than the 60-second sleep. Waiting for end of file would run into it
    // and return an empty map, so finding READY proves that the capture did not wait for the job.
    const auto env = session::bash_login_environment("bash", {{"HOME", home.path().string()}}, 30s);
    EXPECT_EQ(env.count("READY"), 1u);
    ::kill(std::stoi(read_file(pid_file)), SIGKILL);

    write_file(home / ".bash_profile", "sleep 60 &\necho $! > '" + pid_file.string() + "'\nwait\n");
    EXPECT_TRUE(session::bash_login_environment("bash", {{"HOME", home.path().string()}}, 200ms).empty());
    // The whole process group went at the time-out.
    const int background = std::stoi(read_file(pid_file));
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
        std::ifstream stat("/proc/" + std::to_string(background) + "/stat");
        std::string line;
        // The state letter follows the process name in parentheses, and the last ")" is used
        // because the name may contain one itself. In "123 (sleep) Z 1" this picks "Z", a killed
        // process not yet reaped, which counts as gone just like a missing entry. Polling lasts
        // about 5 seconds at most.
        gone = !std::getline(stat, line) || line.substr(line.rfind(')') + 2, 1) == "Z";
        if (!gone) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone);
}

}  // namespace

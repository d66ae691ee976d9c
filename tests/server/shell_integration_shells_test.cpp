// Real bash, zsh and fish on a PTY with the integration scripts: the folder reports (OSC 7) and the
// command marks (OSC 133) they write, read back from the raw output.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <charconv>
#include <fstream>
#include <map>
#include <thread>

#include "common/async/channel.hpp"
#include "common/test_process.hpp"
#include "pty_test_support.hpp"
#include "server/session/pty.hpp"
#include "server/session/session_io.hpp"
#include "server/session/shell_integration.hpp"

namespace session = quarn::server::session;
namespace async = quarn::common::async;
using session::ShellKind;
using session::testing::Transcript;

namespace {

// Made once for the whole program, so the value handed to each shell is the one its marks are
// compared with.
const std::string kNonce = session::new_integration_nonce();

void write_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned value = 0;
        // A "%" without two hex digits after it is kept as plain text, so badly encoded output
        // appears unchanged in the failed comparison.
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

// The bodies of every OSC sequence in `text`, ended by BEL or ST.
std::vector<std::string> osc_bodies(const std::string& text) {
    std::vector<std::string> bodies;
    // The search resumes just behind the introducer. For ESC "]7;x" BEL the start is 0 and the end
    // 5, so the body is the 3 characters from position 2.
    for (auto at = text.find("\x1b]"); at != std::string::npos; at = text.find("\x1b]", at + 2)) {
        const auto bel = text.find('\x07', at);
        const auto st = text.find("\x1b\\", at + 2);
        // npos is the largest value, so the minimum is the nearer terminator and becomes npos only
        // when neither exists. That happens for a sequence cut off at the end of the captured
        // text, which is left out.
        const auto end = std::min(bel, st);
        if (end == std::string::npos) break;
        bodies.push_back(text.substr(at + 2, end - at - 2));
    }
    return bodies;
}

// The aids and nonces get one entry for each A, C and D mark together, so their positions do not
// line up with commands or statuses.
struct Marks {
    std::vector<std::string> folders;   // decoded OSC 7 paths
    std::vector<std::string> commands;  // decoded command lines of OSC 133 C
    std::vector<std::string> statuses;  // OSC 133 D statuses
    std::vector<std::string> aids;
    std::vector<std::string> nonces;  // of every command mark
    std::size_t prompts = 0;          // OSC 133 A
};

// "name=value" of the ";"-separated parts after the marker.
std::map<std::string, std::string> mark_fields(std::string_view body) {
    std::map<std::string, std::string> fields;
    std::size_t at = 0;
    // A part without "=" is stored under its position: "D;1;aid=7" gives "0" = "D", "1" = "1" and
    // "aid" = "7". The limit includes body.size() so that an empty last part is still recorded,
    // and the loop ends because the next start lies one past it.
    for (int index = 0; at <= body.size(); ++index) {
        const auto end = std::min(body.find(';', at), body.size());
        const auto part = body.substr(at, end - at);
        const auto eq = part.find('=');
        fields[eq == std::string_view::npos ? std::to_string(index) : std::string(part.substr(0, eq))] =
            eq == std::string_view::npos ? std::string(part) : std::string(part.substr(eq + 1));
        at = end + 1;
    }
    return fields;
}

Marks read_marks(const std::string& text) {
    Marks marks;
    for (const auto& body : osc_bodies(text)) {
        if (body.starts_with("7;file://")) {
            const auto path = body.find('/', 9);
            marks.folders.push_back(path == std::string::npos ? "" : percent_decode(body.substr(path)));
            continue;
        }
        if (!body.starts_with("133;")) continue;
        // Not const, because looking up an absent name inserts an empty string; a mark that lacks
        // a field then fails the comparisons in the test.
        auto fields = mark_fields(std::string_view(body).substr(4));
        const std::string marker = fields["0"];
        if (marker == "C") {
            // Decoding comes after the split at ";", so a semicolon within a command line survives
            // only if the shell encoded it.
            marks.commands.push_back(percent_decode(fields["cmdline_url"]));
        } else if (marker == "D") {
            marks.statuses.push_back(fields["1"]);
        } else if (marker == "A") {
            ++marks.prompts;
        } else {
            continue;
        }
        marks.aids.push_back(fields["aid"]);
        marks.nonces.push_back(fields["nonce"]);
    }
    return marks;
}

class ShellIntegrationShells : public ::testing::TestWithParam<ShellKind> {
protected:
    void SetUp() override {
        // Folder reports are compared as exact text, so links in the temporary path are resolved
        // first.
        root_ = std::filesystem::weakly_canonical(temp_.path());
        home_ = root_ / "home";
        run_dir_ = root_ / "run";
        // Contains characters that need quoting in a shell and encoding in a URL; decoding the
        // name once too often would turn "%41" into "A".
        folder_ = (root_ / "a%41 b;c").string();
        std::filesystem::create_directories(home_);
        std::filesystem::create_directories(folder_);
        ::mkdir(run_dir_.c_str(), 0700);
        ::setenv("XDG_RUNTIME_DIR", run_dir_.c_str(), 1);
        ::unsetenv("ZDOTDIR");
        ::unsetenv("PROMPT_COMMAND");

        // Login files export one variable, interactive files another; the login files also print
        // noise, which the login-environment capture must leave out.
        write_file(home_ / ".bash_profile", "echo login noise\nexport QUARN_LOGIN_MARK=bash-login\n");
        write_file(home_ / ".bashrc", "export QUARN_RC_MARK=bash-rc\nPS1='$ '\n");
        write_file(home_ / ".zprofile", "echo login noise\nexport QUARN_LOGIN_MARK=zsh-login\n");
        write_file(home_ / ".zshrc", "export QUARN_RC_MARK=zsh-rc\nPROMPT='$ '\n");
        // fish reads this one file for login and other shells alike, so the login mark is set
        // under a condition.
        write_file(home_ / ".config/fish/config.fish",
                   "if status is-login\n  set -gx QUARN_LOGIN_MARK fish-login\nend\n"
                   "set -gx QUARN_RC_MARK fish-rc\nfunction fish_greeting; end\n"
                   "function fish_prompt; echo -n '$ '; end\n");
        env_ = {{"HOME", home_.string()},
                {"XDG_CONFIG_HOME", (home_ / ".config").string()},
                {"XDG_DATA_HOME", (home_ / ".local/share").string()},
                {"TERM", "xterm-256color"}};
    }

    quarn::test::TempDir temp_;
    std::filesystem::path root_, home_, run_dir_;
    std::string folder_;
    std::map<std::string, std::string> env_;
};

TEST_P(ShellIntegrationShells, ReportFolderAndCommandMarks) {
    const ShellKind kind = GetParam();
    const std::string program = kind == ShellKind::Bash ? "bash" : kind == ShellKind::Zsh ? "zsh" : "fish";
    // The set-up's packages install all three; a machine without one runs the others.
    if (!session::testing::on_path(program)) GTEST_SKIP() << program << " is not installed";
    // bash gets no login option here. Its login variables come from the separate capture below,
    // while its rc file is read through the integration script.
    std::vector<std::string> args;
    if (kind != ShellKind::Bash) args.push_back("-l");  // what login_shell_args gives zsh and fish

    auto prepared =
        session::prepare_integration(quarn::core::SessionId::new_random(), kind, args, folder_, env_, kNonce);
    ASSERT_TRUE(prepared) << prepared.error().message();
    ASSERT_TRUE(prepared->has_value());
    const auto& integration = **prepared;
    for (const auto& path : integration.cleanup_paths) {
        EXPECT_TRUE(path.string().starts_with((run_dir_ / "quarn" / "quarn-shell-").string())) << path;
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, S_ISDIR(info.st_mode) ? 0700u : 0600u) << path;
    }

    // The session's environment in the order session creation builds it.
    std::map<std::string, std::string> env;
    if (kind == ShellKind::Bash) {
        env = session::bash_login_environment(program, env_);
        EXPECT_EQ(env["QUARN_LOGIN_MARK"], "bash-login");
        EXPECT_FALSE(env.contains("PWD"));
        EXPECT_FALSE(env.contains("_"));
        EXPECT_FALSE(env.contains("SHLVL"));
    }
    for (const auto& [name, value] : env_)
        env[name] = value;
    // Applied last so that it wins: for zsh this sets ZDOTDIR to the generated folder, whatever
    // the earlier steps put there.
    for (const auto& [name, value] : integration.env)
        env[name] = value;

    auto pty =
        session::PortablePty::new_command(24, 200, program, integration.args.value_or(args), env, folder_);
    ASSERT_TRUE(pty) << pty.error().message();
    auto [tx, rx] = async::make_channel<session::Bytes>(256);
    Transcript transcript(std::move(rx));
    // The thread is detached, so it owns the reader and the sending end and refers to no local of
    // the test.
    std::thread([reader = pty->reader(), tx = std::move(tx)]() mutable {
        session::detail::run_pty_reader(*reader, tx, "test", {});
    }).detach();
    // Ends the line with a carriage return, as the Enter key does. A failing ASSERT in this lambda
    // leaves only the lambda, not the test.
    auto type = [&](const std::string& line) {
        const std::string bytes = line + "\r";
        ASSERT_FALSE(session::write_pty_data(
            *pty->writer(), {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
    };
    std::size_t ends = 0;
    // The count of end marks grows with each call, so the next line is typed only after the shell
    // has reported the end of this command.
    auto run = [&](const std::string& line) {
        type(line);
        ASSERT_TRUE(transcript.wait_for_count("\x1b]133;D;", ++ends)) << line << "\n" << transcript.text();
    };

    // Nothing is typed until the shell has made its first report, which shows that the integration
    // script is running.
    ASSERT_TRUE(transcript.wait_for("\x1b]7;file://")) << transcript.text();
    const std::vector<std::string> commands = {
        R"(echo "mark:$QUARN_LOGIN_MARK:$QUARN_RC_MARK:$ZDOTDIR")",
        "cd /",
        "cd '" + folder_ + "'",
        "false",
        "echo 'é€ x%41;y' /tmp",
    };
    run(commands[0]);
    run(commands[1]);
    run(commands[2]);
    // Sent without waiting for an end mark, because none follows an empty line and run would wait
    // in vain.
    type("");  // an empty line marks nothing
    run(commands[3]);
    run(commands[4]);
    // A prompt mark before the first prompt and after each line, the empty one too.
    ASSERT_TRUE(transcript.wait_for_count("\x1b]133;A;", commands.size() + 2)) << transcript.text();

    const auto text = transcript.text();
    // zsh was started with ZDOTDIR set to the generated folder, so seeing the home folder here
    // proves that the startup files put the user's location back.
    const std::string zdotdir = kind == ShellKind::Zsh ? home_.string() : "";
    // The terminal's echo of the typed line holds the variable names, not their values, so only
    // the command's real output can match.
    EXPECT_NE(text.find("mark:" + program + "-login:" + program + "-rc:" + zdotdir + "\r\n"),
              std::string::npos)
        << text;
    const auto marks = read_marks(text);
    EXPECT_EQ(marks.commands, commands) << text;
    // One status for each command in order; the 1 belongs to "false", the fourth.
    EXPECT_EQ(marks.statuses, (std::vector<std::string>{"0", "0", "0", "1", "0"}));
    for (const auto& aid : marks.aids)
        EXPECT_EQ(aid, std::to_string(*pty->pid()));
    for (const auto& nonce : marks.nonces)
        EXPECT_EQ(nonce, kNonce);
    // One prompt at the start, five after the commands and one after the empty line make 7.
    EXPECT_EQ(marks.prompts, commands.size() + 2);
    ASSERT_FALSE(marks.folders.empty());
    // The first report is the folder the shell was started in, and the last is the same one,
    // reached again by the second cd.
    EXPECT_EQ(marks.folders.front(), folder_);
    EXPECT_NE(std::find(marks.folders.begin(), marks.folders.end(), "/"), marks.folders.end());
    EXPECT_EQ(marks.folders.back(), folder_);

    // The shell is ended before its scripts are removed, so it cannot still be reading them.
    EXPECT_TRUE(pty->terminate_and_wait());
    session::remove_integration_files(integration.cleanup_paths);
    for (const auto& path : integration.cleanup_paths)
        EXPECT_FALSE(std::filesystem::exists(path)) << path;
}

INSTANTIATE_TEST_SUITE_P(Shells, ShellIntegrationShells,
                         ::testing::Values(ShellKind::Bash, ShellKind::Zsh, ShellKind::Fish),
                         [](const auto& info) {
                             // gtest accepts only letters, digits and underscores in these names,
                             // and they let one shell be picked with a filter.
                             return info.param == ShellKind::Bash  ? std::string("Bash")
                                    : info.param == ShellKind::Zsh ? std::string("Zsh")
                                                                   : std::string("Fish");
                         });

}  // namespace

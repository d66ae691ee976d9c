// Terminal profiles, the session environment, script quoting, working-path normalisation, the line
// window and the split-tree operations.

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "common/scoped_env.hpp"
#include "server/session/environment_script.hpp"
#include "server/session/layout.hpp"
#include "server/session/quick_command_script.hpp"
#include "server/session/session.hpp"
#include "server/session/session_manager.hpp"
#include "server/session/terminal_profiles.hpp"

namespace quarn::server::session {
namespace {

using quarn::testing::ScopedEnv;

TEST(TerminalProfilesTest, LoginArgumentsFollowTheShellsFileName) {
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"/usr/local/bin/fish", {"-l"}}, {"ZSH", {"-l"}}, {"zsh", {"-l"}}, {"/bin/bash", {}}, {"pwsh", {}},
    };
    for (const auto& [program, args] : cases)
        EXPECT_EQ(login_shell_args(program), args) << program;
}

TEST(TerminalProfilesTest, DefaultShellFallsBackToThePasswordDatabase) {
    {
        ScopedEnv comspec("COMSPEC", std::nullopt);
        ScopedEnv shell("SHELL", "/usr/bin/zsh");
        EXPECT_EQ(default_shell(), "/usr/bin/zsh");
    }
    {
        ScopedEnv comspec("COMSPEC", std::nullopt);
        ScopedEnv shell("SHELL", "");
        EXPECT_EQ(default_shell(), login_shell());
    }
    {
        // An empty COMSPEC does not fall back to SHELL.
        ScopedEnv comspec("COMSPEC", "");
        ScopedEnv shell("SHELL", "/usr/bin/zsh");
        EXPECT_EQ(default_shell(), login_shell());
    }
}

config::UartPortConfig port(std::string id, std::string name, std::string path) {
    config::UartPortConfig p;
    p.id = std::move(id);
    p.name = std::move(name);
    p.port = std::move(path);
    p.baud_rate = 9600;
    return p;
}

TEST(TerminalProfilesTest, SerialPortsBecomeProfilesAfterTheLocalOnes) {
    const std::vector<config::UartPortConfig> ports{port("a", "Console", "/dev/ttyUSB0"),
                                                    port("b", "Board", "/dev/ttyACM1")};
    const std::vector<core::TerminalProfile> local{
        {"default-shell", "Default Shell", "/bin/bash", {}, true, std::nullopt, std::nullopt}};
    const auto profiles = available_terminal_profiles(ports, local);
    ASSERT_EQ(profiles.size(), 3u);
    EXPECT_EQ(profiles[1].id, "uart:a");
    EXPECT_EQ(profiles[1].title, "UART: Console (/dev/ttyUSB0)");
    EXPECT_EQ(profiles[1].program, "/dev/ttyUSB0");
    EXPECT_EQ(profiles[1].args, std::vector<std::string>{"9600"});
    EXPECT_FALSE(profiles[1].is_default);
    EXPECT_EQ(profiles[2].id, "uart:b");

    auto uart = launch_profile(ports, profiles[2]);
    ASSERT_TRUE(uart);
    EXPECT_EQ(std::get<UartLaunchProfile>(*uart).settings.port, "/dev/ttyACM1");
    auto gone = launch_profile({ports[0]}, profiles[2]);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message(), "Failed to manage PTY: UART profile no longer exists");
    auto shell = launch_profile(ports, profiles[0]);
    ASSERT_TRUE(shell);
    EXPECT_EQ(std::get<ShellLaunchProfile>(*shell).program, "/bin/bash");
}

TEST(TerminalProfilesTest, TheSessionEnvironmentLayersItsSources) {
    ScopedEnv term("TERM", std::nullopt);
    ScopedEnv colorterm("COLORTERM", std::nullopt);
    EnvMap env = base_terminal_env(ShellKind::Bash, "bash", false, {{"QUARN", "0"}, {"FOO", "requested"}});
    apply_configured_env_vars(
        env, {{"  FOO ", "configured", true}, {"BAR", "off", false}, {"   ", "blank", true}});
    apply_quarn_terminal_env(env);
    EXPECT_EQ(env["FOO"], "configured");
    EXPECT_FALSE(env.contains("BAR"));
    EXPECT_EQ(env["QUARN"], "1");
    EXPECT_EQ(env["QUARN_APP"], "ostrel-terminal");
    EXPECT_EQ(env["QUARN_VERSION"], std::string(server_version()));
    EXPECT_EQ(env["TERM_PROGRAM"], "WezTerm");
    EXPECT_EQ(env["TERM_PROGRAM_VERSION"], "ostrel-terminal-" + std::string(server_version()));
    EXPECT_EQ(env["ConEmuPID"], "1");
    EXPECT_EQ(env["TERM"], "xterm-256color");
    EXPECT_EQ(env["COLORTERM"], "truecolor");

    EnvMap kept{{"ConEmuPID", "77"}, {"TERM", "screen-256color"}};
    apply_quarn_terminal_env(kept);
    EXPECT_EQ(kept["ConEmuPID"], "77");
    EXPECT_EQ(kept["TERM"], "screen-256color");

    // A requested "dumb" stays when the server's own TERM is usable; without one it is replaced.
    EnvMap dumb{{"TERM", "dumb"}};
    apply_quarn_terminal_env(dumb);
    EXPECT_EQ(dumb["TERM"], "xterm-256color");
    ScopedEnv usable("TERM", "xterm");
    EnvMap dumb_again{{"TERM", "dumb"}};
    apply_quarn_terminal_env(dumb_again);
    EXPECT_EQ(dumb_again["TERM"], "dumb");
    EXPECT_EQ(local_server_name("  Box  "), std::optional<std::string>("Box"));
    EXPECT_EQ(local_server_name(" \t"), std::nullopt);
}

TEST(ScriptQuotingTest, ValuesAreQuotedForEachShell) {
    EXPECT_EQ(batch_key("MY-VAR.1"), "MYVAR1");
    EXPECT_EQ(batch_value(R"(50% "off")"), "50%% off");
    EXPECT_EQ(powershell_single_quote("it's"), "it''s");
    EXPECT_EQ(shell_single_quote("it's"), "it'\\''s");
    EXPECT_EQ(posix_env_line("A", R"(say "hi" `x` !$HOME 'q' \)"),
              R"(export A='say "hi" `x` !$HOME '\''q'\'' \')"
              "\n");
    EXPECT_EQ(command_prompt_env_line("A", R"(5% "x")"), "set \"A=5%% x\"\r\n");
    EXPECT_EQ(powershell_env_line("A", "it's"), "$env:A='it''s'\r\n");
}

TEST(WorkingPathTest, ShellFoldersAreNormalisedPerOperatingSystem) {
    using Os = core::SessionTerminalOs;
    const std::tuple<const char*, std::optional<Os>, std::optional<std::string>> cases[] = {
        {"  /home/me  ", Os::Macos, "/home/me"},
        {"~/src", Os::Macos, "~/src"},
        {"src/lib", Os::Macos, std::nullopt},
        {"C:\\x", Os::Macos, std::nullopt},
        {"/a\\b", std::nullopt, "/a/b"},
        {"   ", Os::Linux, std::nullopt},
        {"/mnt/c/Users/me", Os::Windows, "C:\\Users\\me"},
        {"/mnt/d", Os::Windows, "D:\\"},
        {"/c/work", Os::Windows, "C:\\work"},
        {"/c:/work/x", Os::Windows, "C:\\work\\x"},
        {"c:/work/x", Os::Windows, "c:\\work\\x"},
        {"\\\\server\\share", Os::Windows, "\\\\server\\share"},
        {"~", Os::Windows, "~"},
        {"/mnt/data/x", Os::Windows, std::nullopt},
        {"relative", Os::Windows, std::nullopt},
    };
    for (const auto& [path, os, expected] : cases)
        EXPECT_EQ(normalize_working_path(path, os), expected) << path;
}

TEST(LineWindowTest, TheWindowReachesAHundredLinesAroundTheRequest) {
    std::string text;
    for (int i = 1; i <= 10; ++i)
        text += "line " + std::to_string(i) + (i % 2 ? "\r\n" : "\n");
    auto [first, last, window] = extract_line_window(text, 5, 6);
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(last, 10u);
    EXPECT_TRUE(window.starts_with("1: line 1\n2: line 2\n"));
    EXPECT_TRUE(window.ends_with("10: line 10\n"));
    EXPECT_EQ(extract_line_window("", 3, 4), std::make_tuple(0u, 0u, std::string()));

    std::string long_text;
    for (int i = 1; i <= 500; ++i)
        long_text += std::to_string(i) + "\n";
    auto [from, to, body] = extract_line_window(long_text, 250, UINT32_MAX);
    EXPECT_EQ(from, 150u);
    EXPECT_EQ(to, 500u);
    auto [from0, to0, body0] = extract_line_window(long_text, 0, 0);
    EXPECT_EQ(from0, 1u);
    EXPECT_EQ(to0, 101u);
}

// ---- split trees --------------------------------------------------------------------------------

using core::TerminalLayout;

// Compact form of a tree: a leaf by the index of its session, "H(a,b)" or "V(a,b)" for splits.
std::string show(const TerminalLayout& layout, const std::vector<SessionId>& ids) {
    if (const auto* leaf = std::get_if<TerminalLayout::Terminal>(&layout)) {
        auto it = std::find(ids.begin(), ids.end(), leaf->session_id);
        return it == ids.end() ? "?" : std::to_string(it - ids.begin());
    }
    const auto& split = std::get<TerminalLayout::Split>(layout);
    return std::string(split.direction == core::TerminalLayoutDirection::Horizontal ? "H(" : "V(") +
           show(*split.first, ids) + "," + show(*split.second, ids) + ")";
}

TEST(LayoutTest, SplitsAndPrunesAsTablesOfOperations) {
    std::vector<SessionId> ids;
    for (int i = 0; i < 5; ++i)
        ids.push_back(SessionId::new_random());
    using P = core::TabSplitPlacement;
    struct Step {
        int target;
        int added;
        P placement;
        std::string tree;
    };
    const Step steps[] = {
        {0, 1, P::Right, "H(0,1)"},
        {1, 2, P::Bottom, "H(0,V(1,2))"},
        {0, 3, P::Top, "H(V(3,0),V(1,2))"},
        {2, 4, P::Left, "H(V(3,0),V(1,H(4,2)))"},
    };
    TerminalLayout layout{TerminalLayout::Terminal{ids[0]}};
    for (const auto& step : steps) {
        ASSERT_TRUE(replace_terminal_leaf(layout, ids[step.target], ids[step.added], step.placement));
        EXPECT_EQ(show(layout, ids), step.tree);
    }
    EXPECT_FALSE(replace_terminal_leaf(layout, SessionId::new_random(), ids[0], P::Left));
    std::vector<SessionId> order;
    collect_layout_sessions(layout, order);
    EXPECT_EQ(order, (std::vector<SessionId>{ids[3], ids[0], ids[1], ids[4], ids[2]}));
    EXPECT_TRUE(layout_contains_session(layout, ids[4]));

    const std::pair<std::vector<int>, std::string> prunes[] = {
        {{0, 1, 2, 3, 4}, "H(V(3,0),V(1,H(4,2)))"},
        {{0, 1, 2, 3}, "H(V(3,0),V(1,2))"},
        {{3, 2}, "H(3,2)"},
        {{4}, "4"},
    };
    for (const auto& [keep, tree] : prunes) {
        std::vector<SessionId> allowed;
        for (int i : keep)
            allowed.push_back(ids[i]);
        auto pruned = prune_layout_to_sessions(layout, allowed);
        ASSERT_TRUE(pruned);
        EXPECT_EQ(show(*pruned, ids), tree);
    }
    EXPECT_FALSE(prune_layout_to_sessions(layout, std::vector<SessionId>{SessionId::new_random()}));
    EXPECT_EQ(show(fallback_layout(std::vector<SessionId>{ids[0], ids[1], ids[2]}), ids), "H(H(0,1),2)");
}

// ---- completed lines ----------------------------------------------------------------------------

TEST(CompletedLinesTest, WrappedLinesComeOnceAndOnlyWhenComplete) {
    emulator::Terminal terminal(3, 10);
    CompletedLineCollector collector;
    auto feed = [&](std::string_view text) {
        collector.before_process(terminal);
        terminal.process(text);
        return collector.collect(terminal).lines();
    };
    EXPECT_TRUE(feed("one\r\n").empty());
    // A 25-character line wraps over three rows; it completes when its last row leaves the screen.
    EXPECT_EQ(feed("abcdefghijklmnopqrstuvwxy\r\n"), std::vector<std::string>({"one"}));
    EXPECT_TRUE(feed("x\r\n").empty());
    EXPECT_EQ(feed("y\r\nz\r\n"), std::vector<std::string>({"abcdefghijklmnopqrstuvwxy", "x"}));

    // Blanks inside a wrapped line stay, blanks at its end go, coloured or not; text past ASCII as is.
    emulator::Terminal one_row(1, 10);
    auto feed_one = [&](std::string_view text) {
        collector.before_process(one_row);
        one_row.process(text);
        return collector.collect(one_row).lines();
    };
    collector.reset();
    EXPECT_EQ(feed_one("ab        cd\r\n"), std::vector<std::string>({"ab        cd"}));
    EXPECT_EQ(feed_one("caf\xc3\xa9 \xe4\xb8\xad\x1b[41m  \x1b[0m\r\n"),
              std::vector<std::string>({"caf\xc3\xa9 \xe4\xb8\xad"}));
    EXPECT_EQ(feed_one("\xc3\xbf\xc3\xa0 \x1b[1mbold\x1b[0m  \r\n"),
              std::vector<std::string>({"\xc3\xbf\xc3\xa0 bold"}));
}

TEST(CompletedLinesTest, CollectionGoesOnWhenTheScrollbackDropsRows) {
    emulator::Terminal terminal(2, 20);
    terminal.set_scrollback_limit(5);
    CompletedLineCollector collector;
    std::vector<std::string> seen;
    for (int i = 0; i < 40; ++i) {
        collector.before_process(terminal);
        std::string line = "l";
        line += std::to_string(i);
        terminal.process(line);
        terminal.process("\r\n");
        for (auto& line : collector.collect(terminal).lines())
            seen.push_back(std::move(line));
    }
    ASSERT_EQ(seen.size(), 39u);
    EXPECT_EQ(seen.front(), "l0");
    EXPECT_EQ(seen.back(), "l38");
    EXPECT_GT(collector.rows_dropped(), 0u);
}

TEST(CompletedLinesTest, TheAlternateScreenDefersCollectionAndReflowKeepsThePlace) {
    emulator::Terminal terminal(2, 20);
    CompletedLineCollector collector;
    auto feed = [&](std::string_view text) {
        collector.before_process(terminal);
        terminal.process(text);
        return collector.collect(terminal).lines();
    };
    EXPECT_TRUE(feed("a\r\nb\r\nc\r\n\x1b[?1049h").empty());
    EXPECT_EQ(feed("\x1b[?1049l"), std::vector<std::string>({"a", "b"}));

    const auto mark = collector.before_reflow(terminal);
    terminal.resize(2, 5);
    collector.after_reflow(terminal, mark);
    EXPECT_EQ(feed("d\r\n"), std::vector<std::string>({"c"}));
}

// ---- prompt path --------------------------------------------------------------------------------

std::optional<std::string> prompt_path_of(std::string_view screen, std::optional<SessionTerminalOs> os) {
    emulator::Terminal terminal(5, 60);
    terminal.process(screen);
    return PromptPathReader{}.read(terminal, os);
}

TEST(PromptPathTest, PromptsShowTheirFolder) {
    using Os = std::optional<SessionTerminalOs>;
    struct Case {
        std::string_view screen;
        Os os;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"user@host:~/src$ ", std::nullopt, "~/src"},
        {"root@box:/etc# ", std::nullopt, "/etc"},
        {"user@host:~/src$ make -j4", std::nullopt, "~/src"},
        {"u@h: /srv $ ", std::nullopt, "/srv"},
        {"done\r\nu@h:/var/log$ ", std::nullopt, "/var/log"},
        // The line's last mark counts, wherever it is.
        {"u@h:~$ echo a:/x$", std::nullopt, "/x"},
        {"/home/u> ", std::nullopt, "/home/u"},
        {"PS C:\\Users\\me> ", SessionTerminalOs::Windows, "C:\\Users\\me"},
        {"$ ", std::nullopt, std::nullopt},
        {"u@h:src$ ", std::nullopt, std::nullopt},
        {"no prompt here", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(prompt_path_of(c.screen, c.os), c.expected) << c.screen;
}

// One reader follows a shell: a command line that wraps over many rows and scrolls, a prompt after it,
// and a `cd` that the next prompt shows.
TEST(PromptPathTest, ALongLineAndAFolderChangeAreFollowed) {
    emulator::Terminal terminal(4, 20);
    PromptPathReader reader;
    terminal.process("u@h:~/a$ ");
    EXPECT_EQ(reader.read(terminal, std::nullopt), "~/a");
    for (int i = 0; i < 600; ++i) {
        terminal.process("x");
        ASSERT_EQ(reader.read(terminal, std::nullopt), "~/a") << i;
    }
    // A mark typed on the cursor's row is the line's last; the word before it is no folder.
    terminal.process(" $");
    EXPECT_EQ(reader.read(terminal, std::nullopt), std::nullopt);
    terminal.process("\r\nu@h:/tmp/b$ ");
    EXPECT_EQ(reader.read(terminal, std::nullopt), "/tmp/b");
    for (char c : std::string_view("cd /srv")) {
        terminal.process(std::string_view(&c, 1));
        EXPECT_EQ(reader.read(terminal, std::nullopt), "/tmp/b");
    }
    terminal.process("\r\nu@h:/srv$ ");
    EXPECT_EQ(reader.read(terminal, std::nullopt), "/srv");
}

// A reader that keeps rows between reads sees what a fresh one sees, through wrapping, scrolling,
// edits above the cursor, the alternate screen, a full reset, resizes and a scrollback that drops rows.
TEST(PromptPathTest, AKeptReaderAgreesWithAFreshOne) {
    const std::vector<std::string_view> pieces = {"x",
                                                  "x",
                                                  "x",
                                                  "x",
                                                  "x",
                                                  "x",
                                                  "$",
                                                  "#",
                                                  ":",
                                                  ">",
                                                  " ",
                                                  "/",
                                                  "~",
                                                  "PS ",
                                                  "u@h:~/a$ ",
                                                  "/srv",
                                                  "\xc3\xa9",
                                                  "\xe4\xb8\xad",
                                                  "e\xcc\x81",
                                                  "\r\n",
                                                  "\r",
                                                  "\b",
                                                  "\x1b[A",
                                                  "\x1b[B",
                                                  "\x1b[5C",
                                                  "\x1b[K",
                                                  "\x1b[1K",
                                                  "\x1b[2J",
                                                  "\x1b[H",
                                                  "\x1b[3;4H",
                                                  "\x1b[?1049h",
                                                  "\x1b[?1049l",
                                                  "\x1b[L",
                                                  "\x1b[M",
                                                  "\x1b[S",
                                                  "\x1b[T",
                                                  "\x1b[3P",
                                                  "\x1b[2@",
                                                  "\x1b"
                                                  "c",
                                                  "\x1bM",
                                                  "\x1b[?7l",
                                                  "\x1b[?7h"};
    std::mt19937 random(54);
    emulator::Terminal terminal(4, 12);
    terminal.set_scrollback_limit(6);
    PromptPathReader kept;
    for (int step = 0; step < 6000; ++step) {
        if (random() % 400 == 0) {
            terminal.resize(static_cast<std::uint16_t>(2 + random() % 4),
                            static_cast<std::uint16_t>(6 + random() % 10));
        } else {
            terminal.process(pieces[random() % pieces.size()]);
        }
        const std::optional<SessionTerminalOs> os =
            step % 2 ? std::optional(SessionTerminalOs::Windows) : std::nullopt;
        ASSERT_EQ(std::string(kept.line_text(terminal)), terminal.current_line_text()) << step;
        ASSERT_EQ(kept.read(terminal, os), PromptPathReader{}.read(terminal, os)) << step;
    }
}

}  // namespace
}  // namespace quarn::server::session

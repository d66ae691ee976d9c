// The project's tool files: the strict launch and command file formats, the command checks and the
// operating-system filter, workspace variables, and the loaders against real git.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "common/scoped_env.hpp"
#include "server/debug/tool_files.hpp"
#include "session_test_support.hpp"

namespace quarn::server::debug {
namespace {

namespace fs = std::filesystem;
using core::DebugLaunchConfig;

// Reduces the launches to their names, in order, so a table row can state the expected list
// briefly.
std::vector<std::string> names(const std::vector<DebugLaunchConfig>& launches) {
    std::vector<std::string> out;
    for (const auto& l : launches)
        out.push_back(l.name);
    return out;
}

TEST(LaunchFileTest, ListsLaunchThenConfigurationsWithoutBlankNames) {
    struct Case {
        std::string text;
        std::vector<std::string> names;
    };
    // Entries under launch come before those under configurations, whatever their order in the
    // text. Blank and missing names are dropped, and keys such as version are ignored. A top-level
    // array is read by position, launch list first and configurations second, and the second may
    // be missing.
    for (const auto& c : std::vector<Case>{
             {R"({})", {}},
             {R"({"configurations":[{"name":"c"}],"launch":[{"name":"l1"},{"name":"l2"}]})",
              {"l1", "l2", "c"}},
             {R"({"launch":[{"name":"  "},{"name":"a"},{}],"version":"0.2.0"})", {"a"}},
             {R"([[{"name":"first"}],[{"name":"second"}]])", {"first", "second"}},
             {R"([[{"name":"only"}]])", {"only"}},
             {" {\"launch\":[]} \n", {}},
         }) {
        auto parsed = parse_launch_file(c.text);
        // Has to stop the test on failure, because the next line dereferences the result.
        ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
        EXPECT_EQ(names(*parsed), c.names) << c.text;
    }
}

TEST(LaunchFileTest, AliasesReadLikeTheirKeysAndNullMeansAbsentOnlyWhereAllowed) {
    // The same launch twice, once with the camel-case keys and once with their other spellings,
    // including adapterType for type.
    const auto camel = parse_launch_file(
        R"({"launch":[{"name":"a","type":"lldb","runtimeExecutable":"node","runtimeArgs":["--x"],"preTasks":["make"],
            "preLaunchTask":"npm ci","debugServer":4711,"debugServerHost":"h"}]})");
    const auto snake = parse_launch_file(
        R"({"launch":[{"name":"a","adapterType":"lldb","runtime_executable":"node","runtime_args":["--x"],
            "pre_tasks":["make"],"pre_launch_task":"npm ci","debug_server":4711,"debug_server_host":"h"}]})");
    ASSERT_TRUE(camel && snake);
    EXPECT_EQ(*camel, *snake);
    // Equality alone would also hold if both spellings were ignored, so two values are checked
    // directly.
    EXPECT_EQ(camel->at(0).runtime_executable, "node");
    EXPECT_EQ(camel->at(0).debug_server, 4711);

    const auto nulls = parse_launch_file(
        R"({"launch":[{"name":"n","debugServer":null,"debugServerHost":null,"cwd":null,"preLaunchTask":null,
            "adapter":null}]})");
    ASSERT_TRUE(nulls) << nulls.error();
    // Null in these fields must leave no trace: the result equals a config that has a name and
    // nothing else.
    EXPECT_EQ(nulls->at(0), DebugLaunchConfig{.name = "n"});
    // The highest 16-bit value is accepted; the table below has 65536 and -1 refused.
    const auto max_port = parse_launch_file(R"({"launch":[{"name":"p","debugServer":65535}]})");
    ASSERT_TRUE(max_port);
    EXPECT_EQ(max_port->at(0).debug_server, 65535);

    struct Case {
        std::string text;
        std::string error;
    };
    for (const auto& c : std::vector<Case>{
             {R"({"launch":[{"name":"a","type":"x","adapterType":"y"}]})",
              "duplicate field `type` at line 1"},
             {R"({"launch":[{"name":"a","preTasks":[],"pre_tasks":[]}]})", "duplicate field `preTasks`"},
             {R"({"launch":[],"launch":[]})", "duplicate field `launch`"},
             {R"({"launch":[{"name":null}]})", "invalid type: null, expected a string"},
             {R"({"launch":[{"name":"a","args":null}]})", "invalid type: null"},
             {R"({"launch":[{"name":"a","env":null}]})", "invalid type: null"},
             {R"({"launch":[{"name":"a","env":{"A":1}}]})", "invalid type: integer `1`, expected a string"},
             {R"({"launch":[{"name":"a","debugServer":65536}]})", "65536"},
             {R"({"launch":[{"name":"a","debugServer":-1}]})", "-1"},
             {"{} x", "trailing characters at line 1 column 4"},
             {"{\n  \"launch\": [\n    {\"name\": \"a\",}\n  ]\n}", "at line 3 column"},
             {"", "EOF while parsing a value at line 1 column 0"},
         }) {
        const auto parsed = parse_launch_file(c.text);
        ASSERT_FALSE(parsed) << c.text;
        // Searches for a part of the message, since most rows leave out the place that follows.
        EXPECT_NE(parsed.error().find(c.error), std::string::npos) << c.text << " -> " << parsed.error();
    }
}

TEST(LaunchFileTest, TopLevelKeysForTheLog) {
    // Keys keep the order of the file and are not sorted. A top-level array is valid JSON without
    // keys and gives an empty list, while broken text gives nullopt.
    EXPECT_EQ(top_level_keys(R"({"version":1,"launch":[]})"), R"(["version", "launch"])");
    EXPECT_EQ(top_level_keys("[1]"), "[]");
    EXPECT_EQ(top_level_keys("{"), std::nullopt);
}

// Joins name and command into one string, so a single comparison covers both: "b=make".
std::vector<std::string> command_names(const std::vector<CommandEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries)
        out.push_back(e.command.name + "=" + e.command.command);
    return out;
}

TEST(CommandFileTest, ReadsBothFormsAndRejectsEverythingElse) {
    struct Case {
        std::string text;
        std::vector<std::string> commands;
    };
    // The key value stands for command and quickCommands for commands. An object with neither list
    // is an empty file, not an error, and further keys are ignored.
    for (const auto& c : std::vector<Case>{
             {R"([{"name":"b","value":"make"}])", {"b=make"}},
             {R"({"comment":"x","commands":[{"name":"t","command":"npm test","env":{"A":"1"}}]})",
              {"t=npm test"}},
             {R"({"quickCommands":[{"name":"q","command":"ls"}]})", {"q=ls"}},
             {R"({"commands":[]})", {}},
             {R"({"comment":"only"})", {}},
             {R"([])", {}},
         }) {
        auto parsed = parse_command_file(c.text);
        ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
        EXPECT_EQ(command_names(*parsed), c.commands) << c.text;
    }
    const auto with_env = parse_command_file(R"([{"name":"e","command":"x","env":{"K":"v"},"os":"linux"}])");
    ASSERT_TRUE(with_env);
    EXPECT_EQ(with_env->at(0).command.env, (std::map<std::string, std::string>{{"K", "v"}}));
    // The restriction stays beside the command in the entry; parsing does not filter by it.
    EXPECT_EQ(with_env->at(0).os, CommandOs::Linux);

    // Valid JSON of the wrong shape gets one fixed message without a place, whether a key is
    // missing, doubled, given under both names or of the wrong type.
    for (const std::string text :
         {R"({"commands":[],"quickCommands":[]})", R"({"commands":[],"commands":[]})", R"([{"name":"n"}])",
          R"([{"command":"c"}])", R"([{"name":"n","command":"a","value":"b"}])",
          R"([{"name":"n","command":1}])", R"({"commands":{}})", R"("text")", "42"}) {
        const auto parsed = parse_command_file(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error(), "data did not match any variant of untagged enum CommandFile") << text;
    }
    // Text that is not JSON at all reports the reader's fault with its place.
    const auto broken = parse_command_file("[{\"name\":\"a\"");
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().find("at line 1 column"), std::string::npos) << broken.error();
    EXPECT_NE(parse_command_file("[] []").error().find("trailing characters"), std::string::npos);
}

// Without a system given, the entry applies to all of them, so the tables name one just where it
// matters.
CommandEntry entry(std::string name, std::string command, CommandOs os = CommandOs::Any) {
    return {core::QuickCommand{std::move(name), std::move(command), {}}, os};
}

TEST(CommandFileTest, ChecksEntriesInOrderBeforeTheOsFilter) {
    struct Case {
        std::vector<CommandEntry> entries;
        std::optional<std::string> cause;
    };
    // Names are compared exactly, so "a" and "a " may stand together. A blank name is reported
    // before the empty command of the same entry. Two entries called Build clash although one is
    // for Windows and the other for macOS, which shows that duplicates are looked for across all
    // systems.
    for (const auto& c : std::vector<Case>{
             {{entry("a", "x"), entry("a ", "y")}, std::nullopt},
             {{entry(" ", "")}, "command name cannot be empty"},
             {{entry("ok", "x"), entry("build", " \t")}, "command 'build' has an empty command"},
             {{entry("Build", "x", CommandOs::Windows), entry("Build", "y", CommandOs::Macos)},
              "command name 'Build' is duplicated"},
             {{entry("a", "x"), entry("b", "y"), entry("a", "z")}, "command name 'a' is duplicated"},
         }) {
        EXPECT_EQ(check_command_entries(c.entries), c.cause);
    }

    // Called without a system, the filter keeps what runs on Linux: the unrestricted entry and the
    // Linux one, in their order.
    const auto kept =
        filter_commands_for_os({entry("any", "1"), entry("win", "2", CommandOs::Windows),
                                entry("lin", "3", CommandOs::Linux), entry("mac", "4", CommandOs::Macos)});
    std::vector<std::string> kept_names;
    for (const auto& c : kept)
        kept_names.push_back(c.name);
    EXPECT_EQ(kept_names, (std::vector<std::string>{"any", "lin"}));
    // An unknown restriction counts as every system.
    const auto unknown = parse_command_file(
        R"([{"name":"u","command":"x","os":"beos"},{"name":"w","command":"x","os":"win"}])");
    ASSERT_TRUE(unknown);
    // The Windows entry is dropped here and "beos" is kept; with "windows" as the system both
    // remain, which also shows that "win" is read as Windows.
    EXPECT_EQ(filter_commands_for_os(*unknown).size(), 1u);
    EXPECT_EQ(filter_commands_for_os(*unknown, "windows").size(), 2u);
}

TEST(WorkspaceVarsTest, ReplacesTheThreeNamesOnly) {
    EXPECT_EQ(expand_workspace_vars("${workspaceFolder}/a ${workspaceRoot}/b ${workspace_folder}/c", "/p"),
              "/p/a /p/b /p/c");
    // Other variables and the form without braces must come through untouched, so that whatever
    // reads the text later still sees them.
    EXPECT_EQ(expand_workspace_vars("${env:HOME}/${file} $workspaceFolder", "/p"),
              "${env:HOME}/${file} $workspaceFolder");
    EXPECT_EQ(expand_workspace_vars("", "/p"), "");
}

// What sh prints for the line.
std::string run_sh(const std::string& line) {
    FILE* pipe = ::popen(line.c_str(), "r");
    if (pipe == nullptr) return "<popen failed>";
    std::string out;
    char buffer[256];
    // fread returns 0 at the end of the output, which ends the loop; a short last block is
    // appended with its real length.
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

TEST(WorkspaceVarsTest, AShellLineGetsTheFolderAsOneLiteralWordWhereverItStands) {
    const std::string marker = ::testing::TempDir() + "/quarn-shell-line-marker";
    // A file left by an earlier run would make the last check of the marker fail, so it is removed
    // first.
    std::remove(marker.c_str());
    // The folder name holds a space, both kinds of quote, a backslash, a variable and two command
    // substitutions. If either substitution were run, it would create the marker file.
    const std::string folder = "/p q/a'b\"c\\d $(touch " + marker + ") `touch " + marker + "` $HOME";
    // printf repeats its format for each argument, so the angle brackets show the word boundaries:
    // a folder split at its space would print as two bracketed parts. The escaped dollar sign and
    // ${env:HOME} in single quotes have to stay as they are.
    const std::pair<const char*, std::string> cases[] = {
        {"printf '<%s>' ${workspaceFolder}/x", "<" + folder + "/x>"},
        {"printf '<%s>' \"${workspaceRoot}/x\"", "<" + folder + "/x>"},
        {"printf '<%s>' '${workspace_folder}/x'", "<" + folder + "/x>"},
        {"printf '<%s>' \"it's\" ${workspaceFolder}", "<it's><" + folder + ">"},
        {"printf '<%s>' \\${workspaceFolder}", "<${workspaceFolder}>"},
        {"printf '<%s>' '${env:HOME}'", "<${env:HOME}>"},
        // An apostrophe in a comment quotes nothing.
        {"# don't\nprintf '<%s>' ${workspaceFolder}", "<" + folder + ">"},
        {"printf '<%s>' x # ${workspaceFolder}", "<x>"},
        // A command substitution starts unquoted, also inside double quotes; backquotes take one
        // backslash off first.
        {"printf '<%s>' \"$(printf '%s' ${workspaceFolder} \"($(echo ')'))\")\"", "<" + folder + "())>"},
        {"printf '<%s>' \"`printf '%s|' ${workspaceFolder} \"${workspaceFolder}\"`\"",
         "<" + folder + "|" + folder + "|>"},
    };
    for (const auto& [line, printed] : cases) {
        const std::string expanded = expand_workspace_vars_in_shell_line(line, folder);
        // Both the line and its expansion are printed, as the fault can lie in the quoting state
        // at the place of the variable.
        EXPECT_EQ(run_sh(expanded), printed) << line << " -> " << expanded;
    }
    // The printed text cannot show a command that ran without output, so the absence of the file
    // is checked as well.
    EXPECT_FALSE(std::filesystem::exists(marker));

    // A plain folder name goes in unquoted, as the line shows it.
    EXPECT_EQ(
        expand_workspace_vars_in_shell_line("cd ${workspaceFolder}/b && x '${workspaceRoot}'", "/p/a-1.2"),
        "cd /p/a-1.2/b && x '/p/a-1.2'");
}

// ---- loaders on real sessions and real git ----------------------------------------------------------

class ToolFilesLoadTest : public session::testing::SessionTest {
protected:
    // The session runs cat and not a shell; the loaders need it just for the paths it holds.
    void SetUp() override {
        SessionTest::SetUp();
        id = create("cat");
    }
    // Replaces both paths at once, so nullopt clears what an earlier call had set.
    void set_paths(std::optional<std::string> viewing, std::optional<std::string> cwd) {
        with_session(id, [&](session::Session& s) {
            s.viewing_path = viewing;
            s.current_working_path = cwd;
            return 0;
        });
    }
    static void write(const fs::path& path, std::string_view text) {
        // Makes the .quarn folder on the way; the stream then closes at the end of its statement,
        // so a loader sees the full text.
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    static void git_init(const fs::path& dir) {
        fs::create_directories(dir);
        const auto result = quarn::test::run_process({"git", "-C", dir.string(), "init", "-q"});
        // A fatal assertion leaves this helper only; the calling test would go on after a failed
        // git init.
        ASSERT_EQ(result.exit_code, 0) << result.err;
    }
    core::SessionId id;
    // Without this limit the folder outside a work tree could be taken as part of a repository
    // that encloses the temporary folder.
    quarn::testing::ScopedEnv ceiling{"GIT_CEILING_DIRECTORIES", temp.path().string()};
};

TEST_F(ToolFilesLoadTest, FindsTheFilesAtTheTopOfTheWorkTreeElseInTheFolderItself) {
    const fs::path repo = temp / "repo";
    git_init(repo);
    fs::create_directories(repo / "src" / "deep");
    write(repo / ".quarn" / "launch.json", R"({"launch":[{"name":"run","command":"make"}]})");
    write(repo / ".quarn" / "commands.json", R"([{"name":"b","command":"make"}])");
    // git reports the top folder with links resolved, so the expected path is resolved too, in
    // case the temporary folder is reached through a link.
    const std::string top = fs::canonical(repo).string();

    // The two paths lie at different depths of the repository, yet launches and commands must both
    // arrive at its top.
    set_paths((repo / "src" / "deep").string(), (repo / "src").string());
    auto launches = run(load_launches(manager, id));
    ASSERT_TRUE(launches) << launches.error().chain();
    EXPECT_EQ(launches->root, top);
    EXPECT_EQ(names(launches->launches), (std::vector<std::string>{"run"}));
    auto commands = run(load_commands(manager, id));
    ASSERT_TRUE(commands) << commands.error().chain();
    EXPECT_EQ(commands->root, top);
    ASSERT_EQ(commands->commands.size(), 1u);
    auto paths = run(command_paths(manager, id));
    ASSERT_TRUE(paths);
    EXPECT_EQ(paths->file, top + "/.quarn/commands.json");

    // Outside a work tree the folder itself is the root; missing files are empty lists.
    const fs::path plain = temp / "plain";
    fs::create_directories(plain);
    // With no viewing path the launches fall back to the current working path.
    set_paths(std::nullopt, plain.string());
    launches = run(load_launches(manager, id));
    ASSERT_TRUE(launches);
    // Here the root is the path as it was set, not a resolved one.
    EXPECT_EQ(launches->root, plain.string());
    EXPECT_TRUE(launches->launches.empty());
    commands = run(load_commands(manager, id));
    ASSERT_TRUE(commands);
    EXPECT_EQ(commands->root, plain.string());
    EXPECT_TRUE(commands->commands.empty());
}

TEST_F(ToolFilesLoadTest, ReportsErrorsWithTheirChain) {
    const fs::path dir = temp / "p";
    const std::string launch = (dir / ".quarn" / "launch.json").string();
    const std::string commands = (dir / ".quarn" / "commands.json").string();
    fs::create_directories(dir);
    set_paths(dir.string(), dir.string());

    // The comma after the only entry makes the text invalid JSON.
    write(launch, R"({"launch":[{"name":"a"},]})");
    auto launches = run(load_launches(manager, id));
    ASSERT_FALSE(launches);
    // top() is the outermost message alone, while chain() also holds the causes, among them the
    // place in the file.
    EXPECT_EQ(launches.error().top(), "Failed to parse " + launch);
    EXPECT_NE(launches.error().chain().find(launch + ": "), std::string::npos);
    EXPECT_NE(launches.error().chain().find("line 1 column"), std::string::npos) << launches.error().chain();
    // An unreadable launch file is an empty list.
    write(launch, "\xff\xfe");
    EXPECT_TRUE(run(load_launches(manager, id)).value().launches.empty());

    struct Case {
        std::string text;
        std::string chain;
    };
    // The second row has its duplicate in an entry for Windows, which must be reported although
    // the filter would drop it. The last row is the same kind of unreadable text that the launch
    // loader took as an empty list; for commands it is an error.
    for (const auto& c : std::vector<Case>{
             {R"([{"name":" ","command":"x"}])", "Invalid " + commands + ": command name cannot be empty"},
             {R"([{"name":"a","command":"x"},{"name":"a","command":"y","os":"win"}])",
              "Invalid " + commands + ": command name 'a' is duplicated"},
             {R"({"commands":[],"quickCommands":[]})",
              "Failed to parse " + commands +
                  ": data did not match any variant of untagged enum CommandFile"},
             {"\xff", "Failed to read " + commands + ": stream did not contain valid UTF-8"},
         }) {
        // Each row overwrites the file in the same session, so the loader has to read it afresh on
        // each call.
        write(commands, c.text);
        auto loaded = run(load_commands(manager, id));
        ASSERT_FALSE(loaded) << c.text;
        EXPECT_EQ(loaded.error().chain(), c.chain);
    }

    // A viewing path of spaces counts as absent, and with no working path either there is no
    // folder to start from. The two loaders say so in different words.
    set_paths("  ", std::nullopt);
    EXPECT_EQ(run(load_launches(manager, id)).error().chain(), "Session workspace is unknown");
    EXPECT_EQ(run(load_commands(manager, id)).error().chain(), "Session current working path is unknown");
    const auto unknown = core::SessionId::new_random();
    EXPECT_EQ(run(load_commands(manager, unknown)).error().chain(),
              "Session not found: " + unknown.to_string());
    EXPECT_EQ(run(load_launches(manager, unknown)).error().chain(),
              "Session not found: " + unknown.to_string());
}

}  // namespace
}  // namespace quarn::server::debug

// Starter tool files: the project kinds, what is kept, what is refused, and links that lead outside.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/async/runtime.hpp"
#include "common/scoped_env.hpp"
#include "common/test_process.hpp"
#include "server/debug/generate.hpp"

namespace quarn::server::debug {
namespace {

namespace fs = std::filesystem;

// Runs the starter-file generator on real folders and real Git repositories below a temporary
// directory. A path and a file type go in; the generator finds the project's root, detects its
// kind from the files there, and writes or keeps a tool file in the `.quarn` folder. The tests
// then compare the file's bytes or the complete error text. The fixture supplies the folders, the
// repositories and the runtime that drives the coroutine, and it keeps Git from finding a
// repository above the temporary directory.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class GenerateTest : public ::testing::Test {
protected:
    // Runs the coroutine to its end and flattens the result: nothing on success, otherwise the
    // whole chain of causes as one string, which tests can compare in a single step.
    std::optional<std::string> generate_error(const fs::path& path, const std::string& type) {
        auto done = runtime.block_on(generate(path.string(), type));
        if (done) return std::nullopt;
        return done.error().chain();
    }
    // Returns the canonical path, because a temporary directory may itself be reached through a
    // link, and the tests compare paths inside error messages literally.
    fs::path repo(const std::string& name) {
        const fs::path dir = temp / name;
        fs::create_directories(dir);
        EXPECT_EQ(quarn::test::run_process({"git", "-C", dir.string(), "init", "-q"}).exit_code, 0);
        return fs::canonical(dir);
    }
    quarn::test::TempDir temp;
    // Git stops its upward search at the temporary directory. Otherwise a folder meant to be
    // outside any repository would count as inside one whenever the temporary directory lies in a
    // work tree. It is declared after `temp`, whose path it needs.
    quarn::testing::ScopedEnv ceiling{"GIT_CEILING_DIRECTORIES", temp.path().string()};
    common::async::Runtime runtime{common::async::Runtime::Options{.worker_threads = 2}};
};

TEST_F(GenerateTest, ProjectKindComesFromTheRootFirstMatchWinning) {
    struct Case {
        std::vector<std::string> files;
        std::vector<std::string> folders;
        ProjectKind kind;
    };
    // Where two markers meet, the order decides: Gradle before Npm, Npm before Cargo, Dotnet
    // before Xcode. Extensions match in any letter case, as App.SLN shows, while a file called
    // just `.sln` is all name and no extension and matches nothing.
    const std::vector<Case> cases = {
        {{}, {}, ProjectKind::None},
        {{"package.json", "Cargo.toml"}, {}, ProjectKind::Npm},
        {{"Cargo.toml"}, {}, ProjectKind::Cargo},
        {{"settings.gradle.kts", "package.json"}, {}, ProjectKind::Gradle},
        {{"global.json"}, {}, ProjectKind::Dotnet},
        {{"App.SLN"}, {}, ProjectKind::Dotnet},
        {{"x.csproj"}, {"App.xcodeproj"}, ProjectKind::Dotnet},
        {{}, {"App.xcodeproj"}, ProjectKind::Xcode},
        {{}, {"W.XcWorkspace"}, ProjectKind::Xcode},
        {{".sln"}, {}, ProjectKind::None},
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path root = temp / ("kind" + std::to_string(n++));
        fs::create_directories(root);
        // Empty files are enough, as the kind comes from names and not from contents.
        for (const auto& f : c.files)
            std::ofstream(root / f) << "";
        for (const auto& d : c.folders)
            fs::create_directories(root / d);
        // n was already raised when the folder was named, so a failure that prints 3 belongs to
        // folder kind2, the third case.
        EXPECT_EQ(detect_project(root.string()), c.kind) << n;
    }
}

TEST_F(GenerateTest, StarterFilesHaveTheirExactTextAndLoad) {
    // Compared byte for byte, including details a parser would not notice: the launch file ends
    // without a newline and the command file ends with one.
    EXPECT_EQ(launch_file_content(ProjectKind::Npm),
              "{\n  \"launch\": [\n    {\n      \"command\": \"npm start\",\n      \"name\": \"npm start\"\n "
              "   }\n  ]\n}");
    EXPECT_EQ(
        command_file_content(ProjectKind::None),
        "{\n  \"comment\": \"Ask a code agent (e.g. Claude Code or Codex) to refine these commands for your "
        "project.\",\n  \"commands\": [\n    {\n      \"name\": \"Git pull\",\n      \"command\": \"git "
        "pull\",\n"
        "      \"env\": {}\n    },\n    {\n      \"name\": \"List files\",\n      \"command\": \"ls\",\n"
        "      \"env\": {}\n    }\n  ]\n}\n");
    // Every starter file must pass the parsers that later load it. check_command_entries gives
    // back a complaint, so an empty result means the entries are acceptable.
    for (auto kind : {ProjectKind::Gradle, ProjectKind::Npm, ProjectKind::Cargo, ProjectKind::Dotnet,
                      ProjectKind::Xcode, ProjectKind::None}) {
        auto launches = parse_launch_file(launch_file_content(kind));
        ASSERT_TRUE(launches);
        ASSERT_EQ(launches->size(), 1u);
        EXPECT_FALSE(launches->at(0).command.empty());
        auto commands = parse_command_file(command_file_content(kind));
        ASSERT_TRUE(commands);
        EXPECT_FALSE(check_command_entries(*commands));
    }
    EXPECT_EQ(parse_launch_file(launch_file_content(ProjectKind::None))->at(0).command,
              "echo 'Configure this launch command in .quarn/launch.json'");
}

TEST_F(GenerateTest, WritesIntoTheWorkTreeTopAndKeepsConfiguredFiles) {
    const fs::path top = repo("r");
    std::ofstream(top / "Cargo.toml") << "";
    fs::create_directories(top / "sub");
    // Asked from a subfolder, yet the file lands in the top's `.quarn` and has the Cargo content,
    // though Cargo.toml exists only at the top.
    ASSERT_EQ(generate_error(top / "sub", "commands"), std::nullopt);
    const fs::path commands = top / ".quarn" / "commands.json";
    EXPECT_EQ(slurp(commands), command_file_content(ProjectKind::Cargo));

    // A second call keeps the file; an emptied one is written anew.
    std::ofstream(commands) << R"({"commands":[{"name":"mine","command":"x"}]})";
    ASSERT_EQ(generate_error(top, "commands"), std::nullopt);
    EXPECT_EQ(slurp(commands), R"({"commands":[{"name":"mine","command":"x"}]})");
    // An empty list counts as not configured, so unlike the file with one entry above, this one is
    // replaced.
    std::ofstream(commands) << R"({"commands":[]})";
    ASSERT_EQ(generate_error(top, "commands"), std::nullopt);
    EXPECT_EQ(slurp(commands), command_file_content(ProjectKind::Cargo));

    // The bare array form holds entries too; a launch file counts "configurations".
    std::ofstream(commands) << R"([{"name":"a","value":"b"}])";
    // The entry has no "command", and the file is still kept: having an entry is what protects it,
    // not the entry being complete.
    ASSERT_EQ(generate_error(top, "commands"), std::nullopt);
    EXPECT_EQ(slurp(commands), R"([{"name":"a","value":"b"}])");
    const fs::path launch = top / ".quarn" / "launch.json";
    std::ofstream(launch) << R"({"configurations":[{"name":"c"}]})";
    // The `.quarn` folder itself is also accepted as the path and leads to the same project.
    ASSERT_EQ(generate_error(top / ".quarn", "launch"), std::nullopt);
    EXPECT_EQ(slurp(launch), R"({"configurations":[{"name":"c"}]})");

    // A file that does not parse is kept and the reason given.
    std::ofstream(commands) << R"({"commands":[{"name":"half",)";
    const auto broken = generate_error(top, "commands");
    ASSERT_TRUE(broken);
    // rfind with position 0 tests for a prefix. The text after it comes from the parser, and only
    // its line and the presence of a column are checked.
    EXPECT_EQ(broken->rfind("Failed to parse " + commands.string() + ": ", 0), 0u) << *broken;
    EXPECT_NE(broken->find("line 1 column"), std::string::npos) << *broken;
    // A half-typed file keeps its bytes, so the user's unfinished edit is not overwritten by a
    // starter file.
    EXPECT_EQ(slurp(commands), R"({"commands":[{"name":"half",)");
}

TEST_F(GenerateTest, QuarnFolderOutsideARepositoryAndRefusals) {
    const fs::path plain = temp / "plain";
    fs::create_directories(plain);
    std::ofstream(plain / "package.json") << "{}";
    // Outside a repository the folder must be named `.quarn`, but need not exist yet: it is
    // created, and its parent counts as the project, whose package.json makes the kind Npm.
    ASSERT_EQ(generate_error(plain / ".quarn", "launch"), std::nullopt);
    EXPECT_EQ(slurp(plain / ".quarn" / "launch.json"), launch_file_content(ProjectKind::Npm));
    // With a trailing slash the last component of an fs::path is empty, so the name `.quarn` has
    // to be recognised in this form as well.
    ASSERT_EQ(generate_error(fs::path((plain / ".quarn").string() + "/"), "commands"), std::nullopt);
    EXPECT_TRUE(fs::exists(plain / ".quarn" / "commands.json"));

    const std::string p = plain.string();
    struct Case {
        std::string path;
        std::string type;
        std::string error;
    };
    // Each refusal has its own text. The type is matched with its letter case, so "Launch" is
    // unknown. The plain folder exists but is neither named `.quarn` nor in a repository. A
    // missing folder is an error here, whereas a missing `.quarn` was created above.
    for (const auto& c : std::vector<Case>{
             {"relative/.quarn", "launch", ".quarn path must be absolute: relative/.quarn"},
             {"", "launch", ".quarn path must be absolute: "},
             {p + "/.quarn", "Launch", "unsupported .quarn configuration type: Launch"},
             {p, "launch", p + " is neither a .quarn directory nor inside a Git repository"},
             {p + "/package.json", "launch", p + "/package.json is not a directory"},
             {p + "/missing", "launch", "Failed to inspect " + p + "/missing: No such file or directory"},
         }) {
        EXPECT_EQ(generate_error(c.path, c.type), c.error) << c.path;
    }
    std::ofstream(plain / "file") << "";
    // Only a `.quarn` that is simply absent may be created. Below a regular file the system
    // reports "Not a directory", and that is passed on as an error.
    EXPECT_EQ(generate_error(plain / "file" / ".quarn", "launch"),
              "Failed to inspect " + p + "/file/.quarn: Not a directory");
}

TEST_F(GenerateTest, LinksNeverLeadTheWriteOutsideTheProject) {
    const fs::path top = repo("linked");
    const fs::path outside = temp / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "victim.json") << "precious\n";

    // A tool file that is a link leading out of the project is not read, and nothing is written.
    fs::create_directories(top / ".quarn");
    fs::create_symlink(outside / "victim.json", top / ".quarn" / "launch.json");
    // The link is judged by where it leads, before its target is read: the target is not valid
    // JSON, yet the message is about the link and not about parsing.
    EXPECT_EQ(generate_error(top, "launch"), "Failed to read " + (top / ".quarn" / "launch.json").string() +
                                                 ": it is a symbolic link that leads outside the project");
    EXPECT_EQ(slurp(outside / "victim.json"), "precious\n");
    // is_symlink looks at the link itself, so this shows it was not replaced by a regular file
    // either.
    EXPECT_TRUE(fs::is_symlink(top / ".quarn" / "launch.json"));

    // A tool folder that resolves outside is refused before anything is written.
    const fs::path other = repo("other");
    // Here the folder is the link, so a file written through it would appear in `outside` although
    // its path starts inside the project.
    fs::create_directory_symlink(outside, other / ".quarn");
    EXPECT_EQ(generate_error(other, "commands"),
              (other / ".quarn").string() + " resolves outside the project");
    EXPECT_FALSE(fs::exists(outside / "commands.json"));
}

}  // namespace
}  // namespace quarn::server::debug

// Ignore rules in git's format against git itself (`git check-ignore` on a table of patterns and
// paths), git's glob on its own, and the ignore-aware walk against `rg --files` on a repository with
// nested ignore files, an exclude file, a global excludes file, hidden entries and links.

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "common/scoped_env.hpp"
#include "common/test_process.hpp"
#include "files_test_support.hpp"
#include "server/files/gitignore.hpp"
#include "server/files/ignore_walk.hpp"

namespace quarn::server::files {
namespace {

namespace fs = std::filesystem;
using quarn::test::git;
using quarn::test::TempDir;
using quarn::testing::ScopedEnv;
using Match = Gitignore::Match;

// Creates the missing parent folders first, since an ofstream does not make them, and replaces a
// file that is already there. The stream is a temporary that closes at the end of its statement,
// so the text is on disk before git or rg is started.
void write(const fs::path& path, std::string_view text = "x") {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

TEST(Wildmatch, GitsGlob) {
    struct Case {
        std::string pattern, text;
        // With pathname set, `*`, `?` and a bracket expression stop at a slash: "*.c" refuses
        // "d/a.c" with it and takes it without. `match` is the expected verdict.
        bool pathname, match;
    };
    for (const auto& c : std::vector<Case>{
             {"*.c", "a.c", true, true},
             {"*.c", "d/a.c", true, false},
             {"*.c", "d/a.c", false, true},
             {"a?c", "abc", true, true},
             {"a?c", "a/c", true, false},
             {"**/b", "b", true, true},
             {"**/b", "a/x/b", true, true},
             {"a/**/b", "a/b", true, true},
             {"a/**/b", "a/x/y/b", true, true},
             {"a/**", "a/x/y", true, true},
             {"a/**", "a", true, false},
             {"a**b", "a/b", true, false},
             {"a**b", "axxb", true, true},
             {"[a-c]x", "bx", true, true},
             {"[!a-c]x", "bx", true, false},
             {"[^a-c]x", "dx", true, true},
             {"[]]", "]", true, true},
             {"[[:digit:]]z", "7z", true, true},
             {"[[:alpha:]]", "7", true, false},
             {"a[/]b", "a/b", true, false},
             {"\\*", "*", true, true},
             {"\\*", "x", true, false},
             {"[abc", "a", true, false},
             {"foo\\", "foo", true, false},
             {"*", "", true, true},
             {"x*/y", "xa/y", true, true},
             {"x*/y", "xa/b/y", true, false},
             {"*/*.md", "docs/a.md", true, true},
         })
        EXPECT_EQ(wildmatch(c.pattern, c.text, c.pathname), c.match) << c.pattern << " ~ " << c.text;
}

// Each "**/" may stand for no folder or several: tried naively, 40 of them against a deep path take
// forever. The outcomes stay git's.
TEST(Gitignore, ManyDoubleStarFoldersMatchInReasonableWork) {
    std::string pattern;
    for (int i = 0; i < 40; ++i)
        pattern += i % 3 ? "**/" : "***/";
    std::string deep;
    for (int i = 0; i < 60; ++i)
        deep += "d/";
    // The costly case: the text differs only in its last letter, so a backtracking matcher would
    // try each way of sharing 60 folders among 40 wildcards before giving up. No time is measured;
    // such a matcher shows as a test that does not finish.
    EXPECT_FALSE(wildmatch(pattern + "x", deep + "y", true));
    EXPECT_TRUE(wildmatch(pattern + "x", deep + "x", true));
    EXPECT_TRUE(wildmatch(pattern + "x", "x", true));
    // The literal tail must still find its place: `d` takes the last of the 60 folders and `*`
    // takes "y". In the next check no folder is called "e", so the same shape has to fail.
    EXPECT_TRUE(wildmatch(pattern + "d/*/x", deep + "y/x", true));
    EXPECT_FALSE(wildmatch(pattern + "e/*/x", deep + "y/x", true));
}

TEST(Gitignore, ParsesLinesTheWayGitDoes) {
    // The input opens with a byte order mark, which must go before the first line can be seen as a
    // comment. Neither "//" nor "!//" leaves a pattern once its slashes are taken off, so they
    // yield no rule and no error.
    const auto rules =
        Gitignore::parse("/r",
                         "\xEF\xBB\xBF# comment\n\n\\#hash\n!keep\nbuild/\n/top\na/b\ntrail  \n"
                         "esc\\ \n[unclosed\nend\\\n//\n!//\n");
    std::vector<std::string> patterns;
    // Folds each rule's flags back into one string, so that a wrong flag shows in the failure
    // message as clearly as a wrong pattern.
    for (const auto& rule : rules.rules())
        patterns.push_back(std::string(rule.negated ? "!" : "") + rule.pattern + (rule.dir_only ? "/" : "") +
                           (rule.anchored ? " (anchored)" : ""));
    EXPECT_EQ(patterns, (std::vector<std::string>{"\\#hash", "!keep", "build/", "top (anchored)",
                                                  "a/b (anchored)", "trail", "esc\\ "}));
    // Line numbers start at 1 and count comments and blank lines too. A bad line is reported and
    // left out while the rules around it are kept.
    EXPECT_EQ(rules.errors(),
              (std::vector<std::string>{"line 10: unclosed character class", "line 11: trailing backslash"}));
}

// Whether git ignores `relative` with these rules: a leading folder that is ignored ignores what is below
// it (git cannot re-include that), else the path's own verdict.
bool ignored_like_git(const Gitignore& rules, const std::string& relative, bool is_dir) {
    for (auto slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1))
        if (rules.matched(relative.substr(0, slash), true) == Match::Ignore) return true;
    // A re-included path and one that no rule mentions both count as not ignored.
    return rules.matched(relative, is_dir) == Match::Ignore;
}

TEST(Gitignore, VerdictsAgreeWithGitCheckIgnore) {
    const std::string rules_text =
        "*.log\n!important.log\nbuild/\n/root-only.txt\ndocs/*.md\n!docs/keep.md\n**/cache\nlogs/**\n"
        "!logs/**/keep\na/**/z.txt\n\\#literal\n\\!bang\nspace\\ \ntrailing   "
        "\n[Tt]emp?\n*.tmp/\nnest/inner/\n"
        "deep/**/*.o\n?x\n";
    // The bool says whether the path is a folder. A name may be listed at most twice: a third
    // mention would still be a duplicate in the second round and would be appended to the list
    // being looped over.
    const std::vector<std::pair<std::string, bool>> paths = {{"a.log", false},
                                                             {"sub/b.log", false},
                                                             {"important.log", false},
                                                             {"sub/important.log", false},
                                                             {"build", true},
                                                             {"build", false},
                                                             {"sub/build", true},
                                                             {"build/x.c", false},
                                                             {"root-only.txt", false},
                                                             {"sub/root-only.txt", false},
                                                             {"docs/a.md", false},
                                                             {"docs/keep.md", false},
                                                             {"docs/sub/a.md", false},
                                                             {"x/cache", true},
                                                             {"cache", false},
                                                             {"x/y/cache/f", false},
                                                             {"logs/a", false},
                                                             {"logs/d/keep", false},
                                                             {"logs", true},
                                                             {"a/z.txt", false},
                                                             {"a/b/c/z.txt", false},
                                                             {"b/a/z.txt", false},
                                                             {"#literal", false},
                                                             {"!bang", false},
                                                             {"space ", false},
                                                             {"space", false},
                                                             {"trailing", false},
                                                             {"Temp1", false},
                                                             {"temp12", false},
                                                             {"x.tmp", true},
                                                             {"x.tmp", false},
                                                             {"nest/inner", true},
                                                             {"nest/inner/f", false},
                                                             {"other/nest/inner", true},
                                                             {"deep/a/b/c.o", false},
                                                             {"deep/c.o", false},
                                                             {"ax", false},
                                                             {"dir/bx", false},
                                                             {"abx", false}};
    TempDir temp;
    // Keeps git from looking for a repository above the temporary folder.
    ScopedEnv ceiling("GIT_CEILING_DIRECTORIES", temp.path().string());
    const fs::path repo = temp / "repo";
    fs::create_directories(repo);
    git(repo, {"init", "-q"});
    write(repo / ".gitignore", rules_text);
    const auto rules = Gitignore::parse(repo, rules_text);
    // Stops here on a parse error, since a dropped rule would otherwise surface as puzzling
    // mismatches further down.
    ASSERT_TRUE(rules.errors().empty());
    // git tells a folder by looking: each path exists, as a folder or a file, while git is asked; a name
    // asked both ways waits for a second round.
    std::vector<std::vector<std::pair<std::string, bool>>> rounds{paths, {}};
    for (std::size_t r = 0; r < rounds.size(); ++r) {
        std::set<std::string> names;
        std::vector<std::pair<std::string, bool>> made;
        std::string input;
        for (const auto& [path, is_dir] : rounds[r]) {
            // "build" and "x.tmp" are listed as a folder and then as a file. One name cannot be
            // both on disk, so the file form moves to the second round.
            if (!names.insert(path).second) {
                rounds[1].emplace_back(path, is_dir);
                continue;
            }
            if (is_dir)
                fs::create_directories(repo / path);
            else
                write(repo / path);
            made.emplace_back(path, is_dir);
            // With -z, names are separated by NUL both ways and come back unquoted, so "space "
            // keeps its trailing space.
            input += path + '\0';
        }
        const auto answer =
            quarn::test::run_process({"git", "-C", repo.string(), "check-ignore", "-z", "--stdin"}, input);
        // git check-ignore exits with 0 when some path is ignored and 1 when none is; both are
        // valid answers. 128 is a fatal error.
        ASSERT_NE(answer.exit_code, 128) << answer.err;
        std::set<std::string> ignored;
        // git echoes only the ignored paths, each ended by NUL, so a path missing from this set is
        // one git does not ignore.
        for (std::size_t start = 0, end; (end = answer.out.find('\0', start)) != std::string::npos;
             start = end + 1)
            ignored.insert(answer.out.substr(start, end - start));
        for (const auto& [path, is_dir] : made)
            EXPECT_EQ(ignored_like_git(rules, path, is_dir), ignored.contains(path))
                << path << (is_dir ? "/" : "");
        // Empties the work tree but keeps the repository and its rules. Without this, the second
        // round could not create "build" as a file where the folder stood.
        for (const auto& entry : fs::directory_iterator(repo))
            if (entry.path().filename() != ".git" && entry.path().filename() != ".gitignore")
                fs::remove_all(entry);
    }
}

// The files rg lists under `root`, as a set, so the order of its output does not matter. Names are
// split at newlines and so must not contain one.
std::set<std::string> rg_files(const fs::path& root,
                               const std::vector<std::pair<std::string, std::string>>& env) {
    // Starting rg through `env` sets the variables for that child alone.
    std::vector<std::string> argv{"env"};
    for (const auto& [name, value] : env)
        argv.push_back(name + "=" + value);
    for (const char* arg : {"rg", "--files", "-j1"})
        argv.emplace_back(arg);
    argv.push_back(root.string());
    const auto result = quarn::test::run_process(argv);
    std::set<std::string> files;
    std::size_t start = 0;
    // Both the body and the loop step move `start` past the newline just found, and the next
    // search begins there.
    for (auto end = result.out.find('\n'); end != std::string::npos;
         end = result.out.find('\n', start = end + 1))
        files.insert(result.out.substr(start, end - start)), start = end + 1;
    return files;
}

TEST(IgnoreWalk, FindsTheFilesRipgrepFinds) {
    TempDir temp;
    const fs::path home = temp / "home";
    // Where git looks for the global excludes file by default when XDG_CONFIG_HOME is not set,
    // which is why that variable is cleared below.
    write(home / ".config" / "git" / "ignore", "*.swp\nglobal-dir/\n");
    // The walk runs inside this process, so it needs HOME set here; passing it to rg alone would
    // leave the two sides with different global rules.
    ScopedEnv home_env("HOME", home.string());
    ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv ceiling("GIT_CEILING_DIRECTORIES", temp.path().string());
    const fs::path outer = temp / "outer";
    write(outer / ".ignore", "from-above.txt\n");  // a parent of the start folder
    const fs::path repo = outer / "repo";
    fs::create_directories(repo);
    git(repo, {"init", "-q"});
    write(repo / ".git" / "info" / "exclude", "excluded/\n");
    // "/only-top.txt" holds for the repository's root only, so "src/only-top.txt" must still be
    // found, and "keep.log" comes back through its negation.
    write(repo / ".gitignore", "*.log\n!keep.log\nbuild/\n/only-top.txt\n");
    write(repo / "src" / ".gitignore", "*.gen\n!important.gen\n");
    write(repo / "src" / ".ignore", "scratch*\n");
    // Nearly every source of rules has a file here that only it hides: "x.swp" the global file,
    // "excluded/e.txt" the exclude file, "from-above.txt" the parent's .ignore, "src/scratch1" the
    // one in src. The last name checks that non-ASCII bytes come through unchanged.
    for (const char* file : {"a.txt",
                             "b.log",
                             "keep.log",
                             "only-top.txt",
                             "from-above.txt",
                             "x.swp",
                             "src/main.c",
                             "src/out.gen",
                             "src/important.gen",
                             "src/scratch1",
                             "src/only-top.txt",
                             "src/deep/b.log",
                             "src/deep/c.c",
                             "build/o.o",
                             "src/build/o.o",
                             "excluded/e.txt",
                             "global-dir/g.txt",
                             ".hidden",
                             ".hidden-dir/f.txt",
                             "ünïcode/fïle.txt"})
        write(repo / file);
    // A repository inside: the rules above it stop at its root.
    const fs::path inner = repo / "vendor" / "lib";
    fs::create_directories(inner);
    git(inner, {"init", "-q"});
    // "x.log" matches "*.log" of the outer .gitignore, so it tells whether that file's rules
    // really end at the inner repository.
    write(inner / "x.log", "inner logs are ignored by the outer .gitignore only if it reached them");
    write(inner / "y.gen");
    // The target is relative and resolves from the link's own folder, so it points to the
    // repository's "a.txt".
    fs::create_symlink("a.txt", repo / "link-to-file");
    fs::create_directory_symlink(repo / "src", repo / "link-to-dir");

    std::set<std::string> ours;
    IgnoreWalk walk(repo);
    // The walk reports folders and links as well, while rg lists neither without its follow
    // option, so only plain files are collected. Were the walk to enter "link-to-dir", the files
    // of src would appear a second time under that name and break the comparison.
    walk.run([&](const IgnoreWalkEntry& entry) {
        if (!entry.is_dir && !entry.is_symlink) ours.insert(std::string(entry.path));
        return WalkStep::Continue;
    });
    const auto theirs =
        rg_files(repo, {{"HOME", home.string()}, {"GIT_CEILING_DIRECTORIES", temp.path().string()}});
    // Both sides start from the same absolute root, so the paths compare as plain strings.
    EXPECT_EQ(ours, theirs);
    // Two fixed answers guard against both sides being wrong alike: a nested negation must bring a
    // file back, and the global excludes file must have been read.
    EXPECT_TRUE(ours.contains((repo / "src/important.gen").string()));
    EXPECT_FALSE(ours.contains((repo / "x.swp").string()));
}

}  // namespace
}  // namespace quarn::server::files

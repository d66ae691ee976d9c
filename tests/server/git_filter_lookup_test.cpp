// The filter lookup that reads of the work tree stand on: remembered per folder, and never reused once
// anything it was read from has changed, so a filter the repository gains is still switched off.

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "git_test_support.hpp"
#include "server/git/filter_lookup.hpp"
#include "server/git/repo.hpp"
#include "server/git/tracker.hpp"

namespace quarn::server::git {
namespace {

using namespace std::chrono_literals;
using namespace std::string_view_literals;
namespace fs = std::filesystem;
using quarn::testing::ScopedEnv;
using testing::GitRepoTest;

TEST(GitFilterLookup, ListingGivesFiltersFilesAndWhatCannotBeRemembered) {
    const auto plain = parse_config_listing(
        "system\0file:/etc/gitconfig\0filter.lfs.clean\0local\0file:.git/config\0core.bare\0"
        "local\0file:.git/config\0filter.a.b.smudge\0command\0command line:\0filter.lfs.process\0"sv);
    EXPECT_EQ(plain.filters, (std::vector<std::string>{"lfs", "a.b"}));
    EXPECT_EQ(plain.files, (std::vector<std::string>{"/etc/gitconfig", ".git/config"}));
    EXPECT_FALSE(plain.includes);
    EXPECT_FALSE(plain.worktree_config);
    EXPECT_TRUE(parse_config_listing("local\0file:.git/config\0include.path\0"sv).includes);
    EXPECT_TRUE(parse_config_listing("global\0file:/h/.gitconfig\0includeif.gitdir:/x/.path\0"sv).includes);
    EXPECT_TRUE(
        parse_config_listing("local\0file:.git/config\0extensions.worktreeconfig\0"sv).worktree_config);
    // Branch names keep their case and dots; a "merge" key of another section names no branch.
    EXPECT_EQ(parse_config_listing("local\0file:.git/config\0branch.Main.merge\0local\0file:.git/config\0"
                                   "branch.Main.remote\0local\0file:.git/config\0branch.a.b.merge\0"
                                   "local\0file:.git/config\0x.merge\0local\0file:.git/config\0branch.merge\0"sv)
                  .merge_branches,
              (std::vector<std::string>{"Main", "a.b"}));
    // A listing cut short gives what it holds whole.
    EXPECT_EQ(parse_config_listing("local\0file:.git/config\0filter.x.clean\0local\0file:"sv).filters,
              std::vector<std::string>{"x"});
}

// Repositories whose ".txt" files go through the filter "evil" once some configuration defines it; its
// clean command notes each run. A diff of a changed file would run it.
class FilterLookupTest : public GitRepoTest {
protected:
    void make_repository(const std::string& dir) {
        fs::create_directories(dir);
        if (dir != repo) git(dir, {"init", "-q", "-b", "main"});
        write(".gitattributes", "*.txt filter=evil\n", dir);
        write("a.txt", "one\n", dir);
        commit("first", dir);
        write("a.txt", "one\ntwo\n", dir);
    }

    std::string evil_config() const {
        return "[filter \"evil\"]\n\tclean = echo clean >> '" + ran.string() + "'; cat\n";
    }

    quarn::expected<FilterLookup, std::string> lookup(const std::string& dir) {
        session::ProcessOptions options;
        options.cwd = dir;
        return content_read_filters(git_program(), {"diff"}, options);
    }

    void wait_until_remembered(const std::string& dir) {
        ASSERT_TRUE(testing::wait_until_filter_lookup_remembered(dir)) << "never remembered in " << dir;
    }

    // A read in `dir` runs no filter, and the lookup sees "evil".
    void expect_switched_off(const std::string& dir) {
        auto diff = run(dir, {"diff"});
        ASSERT_TRUE(diff) << diff.error();
        EXPECT_NE(diff->out.find("+two"), std::string::npos) << diff->out << diff->err;
        EXPECT_FALSE(fs::exists(ran)) << "the filter ran";
        auto found = lookup(dir);
        ASSERT_TRUE(found) << found.error();
        EXPECT_EQ(found->names, std::vector<std::string>{"evil"});
    }

    fs::path ran = temp.path() / "ran";
};

TEST_F(FilterLookupTest, AFilterGainedAfterTheLookupIsStillSwitchedOff) {
    const fs::path user_file = temp.path() / "global-config";
    std::ofstream(user_file) << "";
    ScopedEnv user_config{"GIT_CONFIG_GLOBAL", user_file.string()};
    const std::string sub = repo + "/sub";
    fs::create_directories(sub);
    write("sub/keep", "x");
    make_repository(repo);

    struct Case {
        const char* what;
        std::function<void()> change;
        std::string dir;
        std::function<void()> undo;
    };
    const std::vector<Case> cases{
        {"the repository's configuration, written in place",
         [&] { std::ofstream(fs::path(repo) / ".git" / "config", std::ios::app) << evil_config(); }, repo,
         [&] {
             git(repo, {"config", "--remove-section", "filter.evil"});
         }},
        {"the repository's configuration, replaced by git",
         [&] {
             git(repo, {"config", "filter.evil.clean", "echo clean >> '" + ran.string() + "'; cat"});
         },
         repo,
         [&] {
             git(repo, {"config", "--remove-section", "filter.evil"});
         }},
        {"the user's configuration", [&] { std::ofstream(user_file, std::ios::app) << evil_config(); }, repo,
         [&] { std::ofstream(user_file, std::ios::trunc) << ""; }},
        {"a repository made below the top, holding the working folder",
         [&] {
             make_repository(sub);
             std::ofstream(fs::path(sub) / ".git" / "config", std::ios::app) << evil_config();
         },
         sub, [&] { fs::remove_all(fs::path(sub) / ".git"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        wait_until_remembered(c.dir);
        auto before = lookup(c.dir);
        ASSERT_TRUE(before && before->remembered && before->names.empty());
        EXPECT_EQ(remembered_top_level(c.dir), fs::canonical(repo).string());
        c.change();
        EXPECT_EQ(remembered_top_level(c.dir), std::nullopt);
        auto root = checked_repo_root(c.dir);
        ASSERT_TRUE(root) << root.error().message();
        EXPECT_EQ(*root,
                  fs::canonical(c.dir == sub && fs::exists(fs::path(sub) / ".git") ? sub : repo).string());
        expect_switched_off(c.dir);
        c.undo();
        fs::remove(ran);
    }
}

TEST_F(FilterLookupTest, ALookupThatIncludesOtherFilesIsNeverRemembered) {
    make_repository(repo);
    const fs::path extra = temp.path() / "extra-config";
    std::ofstream(extra) << "";
    git(repo, {"config", "include.path", extra.string()});
    // Made last: once its lookup is remembered, the files of the first one are old enough to be too.
    const std::string plain = (temp.path() / "plain").string();
    make_repository(plain);
    wait_until_remembered(plain);
    for (int i = 0; i < 2; ++i) {
        auto found = lookup(repo);
        ASSERT_TRUE(found) << found.error();
        EXPECT_FALSE(found->remembered);
    }
    std::ofstream(extra, std::ios::app) << evil_config();
    expect_switched_off(repo);
}

}  // namespace
}  // namespace quarn::server::git

// Path resolution and folder listings on real folders, with git's marks from real repositories: the
// sort order, links, the ".git" rule, modified folders, renames, ignore rules checked against
// `git check-ignore`, and when the annotated second listing is withheld.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "common/scoped_env.hpp"
#include "common/test_process.hpp"
#include "files_test_support.hpp"
#include "server/files/path_listing.hpp"

namespace quarn::server::files {
namespace {

namespace fs = std::filesystem;
using core::FileListItem;
using quarn::test::git;
using quarn::test::TempDir;
using quarn::testing::ScopedEnv;

// An existing file is replaced, which is how the tests turn a committed file into a modified one.
void write(const fs::path& path, std::string_view text = "x") {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// A folder holding a fresh repository; git looks no higher than the temporary folder.
class Repo {
public:
    // The ceiling is set before the body runs git, so no repository above the temporary folder can
    // be picked up. Naming the branch keeps the result apart from the user's git settings.
    Repo() : ceiling_("GIT_CEILING_DIRECTORIES", temp_.path().string()) {
        fs::create_directories(root);
        git(root, {"init", "-q", "-b", "main"});
    }
    // "-A" stages new, changed and removed files alike, but leaves out ignored ones; a test that
    // wants those tracked has to add them by force.
    void commit_all() {
        git(root, {"add", "-A"});
        git(root, {"commit", "-q", "-m", "c"});
    }
    // This must stay the first member: root and ceiling_ are built from it, and members are set up
    // in the order they are declared.
    TempDir temp_;
    fs::path root = temp_ / "repo";

private:
    ScopedEnv ceiling_;
};

// Both paths of the target are the folder as given, without resolving links. The test with a
// repository behind a link relies on this.
ListingTarget target_of(const fs::path& folder) {
    return ListingTarget{folder.string(), folder.string(), kRuntimeOs};
}

// The result has two layers: an error, or a success that may hold no list because the annotation
// was withheld. Both count as failures here. EXPECT does not leave the function, so the last line
// returns an empty list instead of reading a missing one.
std::vector<FileListItem> annotated(const fs::path& folder) {
    auto items = finish_path_content_annotation(target_of(folder));
    EXPECT_TRUE(items) << items.error();
    EXPECT_TRUE(items && *items) << folder;
    return items && *items ? **items : std::vector<FileListItem>{};
}

// Each pair is (modified, ignored). Keyed by name, the marks can be compared without regard to the
// listing's order.
std::map<std::string, std::pair<bool, bool>> marks(const std::vector<FileListItem>& items) {
    std::map<std::string, std::pair<bool, bool>> out;
    for (const auto& item : items)
        out[item.name] = {item.git_modified, item.git_ignored};
    return out;
}

TEST(PathResolution, ResolvesAgainstHomeBaseOrTheWorkingFolder) {
    ScopedEnv home("HOME", "/home/me");
    const std::string cwd = fs::current_path().string();
    struct Case {
        std::optional<std::string> base;
        std::string path;
        std::optional<std::string> resolved;
    };
    // An absolute path ignores the base, and only "~" alone or before a slash means the home
    // folder, so "~other" is a plain name. The base is trimmed and expanded too, and a blank one
    // counts as none, which leaves the working folder. A path with a NUL byte gives a success
    // without a path, not an error.
    for (const auto& c : std::vector<Case>{{"/work", "src/a.txt", "/work/src/a.txt"},
                                           {"/work", "/etc/hosts", "/etc/hosts"},
                                           {"/work", "~", "/home/me"},
                                           {"/work", "~/notes", "/home/me/notes"},
                                           {"/work", "~other/x", "/work/~other/x"},
                                           {" ~/proj ", "a", "/home/me/proj/a"},
                                           {"  /work\t", "a", "/work/a"},
                                           {"   ", "a", cwd + "/a"},
                                           {std::nullopt, "a", cwd + "/a"},
                                           {std::nullopt, "", cwd + "/"},
                                           {"/work", std::string("a\0b", 3), std::nullopt}}) {
        auto resolved = resolve_filesystem_path(c.base, c.path);
        ASSERT_TRUE(resolved) << c.path;
        EXPECT_EQ(*resolved, c.resolved) << c.base.value_or("(none)") << " + " << c.path;
    }
    // With HOME unset, the message tells which form was met, '~/' or '~'. A "~" in the base fails
    // in the same way as one in the path.
    ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_EQ(resolve_filesystem_path(std::nullopt, "~/x").error(),
              "HOME is not set; cannot expand '~/' path");
    EXPECT_EQ(resolve_filesystem_path("/work", "~").error(), "HOME is not set; cannot expand '~' path");
    EXPECT_EQ(resolve_filesystem_path("~", "a").error(), "HOME is not set; cannot expand '~' path");
    // Under Windows rules the tilde is not expanded, so the missing HOME does not matter.
    EXPECT_EQ(expand_home_path_for_os("~/x", SessionTerminalOs::Windows), "~/x");
}

TEST(PathResolution, WindowsRulesGiveDrivesAndTheDriveList) {
    ScopedEnv home("HOME", "/home/me");
    const auto windows = SessionTerminalOs::Windows;
    struct Case {
        std::string path;
        std::optional<std::string> resolved;
    };
    // A blank path or a lone slash or backslash asks for the list of drives and gives no path. A
    // bare drive gets a capital letter and a backslash, so "d:/" becomes "D:\". "c:x" names no
    // drive root and is joined to the base like any other name.
    for (const auto& c : std::vector<Case>{{"", std::nullopt},
                                           {" / ", std::nullopt},
                                           {"\\", std::nullopt},
                                           {"c:", "C:\\"},
                                           {"d:/", "D:\\"},
                                           {" E:\\ ", "E:\\"},
                                           {"c:x", "/base/c:x"},
                                           {"~", "/base/~"},
                                           {"/abs", "/abs"}}) {
        // The system is passed in, so the Windows rules can be tested on any machine.
        auto resolved = resolve_filesystem_path("/base", c.path, windows);
        ASSERT_TRUE(resolved) << c.path;
        EXPECT_EQ(*resolved, c.resolved) << c.path;
    }
    EXPECT_TRUE(is_windows_root_request("  "));
    EXPECT_FALSE(is_windows_root_request("C:"));
    // The list of drives is no folder on disk: the target has an empty path and no second one.
    EXPECT_EQ(resolve_listing_target("/base", "/", windows), (ListingTarget{"", std::nullopt, windows}));
}

TEST(ListingTarget, ListsTheNearestExistingFolder) {
    TempDir temp;
    const auto dir = temp.path();
    write(dir / "proj" / "notes.txt");
    fs::create_directories(dir / "proj" / "src");
    ScopedEnv home("HOME", (dir / "proj").string());
    const std::string proj = (dir / "proj").string();
    struct Case {
        std::optional<std::string> base;
        std::string requested;
        std::string listed;
    };
    // A request for a file lists the folder that holds it, and a missing path falls back to the
    // closest folder that exists: "missing/deeper/x" gives proj. Without a base, an empty request
    // lists "/", unlike plain path resolution, which would use the working folder.
    for (const auto& c : std::vector<Case>{{std::nullopt, proj, proj},
                                           {proj, "  src  ", proj + "/src"},
                                           {proj, "", proj},
                                           {"  ", "", "/"},
                                           {std::nullopt, "", "/"},
                                           {"/elsewhere", "~", proj},
                                           {"/elsewhere", "~/src", proj + "/src"},
                                           {proj, "notes.txt", proj},
                                           {proj, "missing/deeper/x", proj},
                                           {std::nullopt, "/no-such-folder-here/x", "/"}}) {
        auto target = resolve_listing_target(c.base, c.requested);
        ASSERT_TRUE(target) << c.requested;
        EXPECT_EQ(target->real_path, c.listed) << c.base.value_or("(none)") << " + " << c.requested;
        EXPECT_EQ(target->filesystem_path, c.listed);
    }
    ScopedEnv no_home("HOME", std::nullopt);
    // A missing HOME is reported and does not fall back to a nearby folder as a missing path does.
    EXPECT_EQ(resolve_listing_target(proj, "~").error(), "HOME is not set; cannot expand '~' path");
}

TEST(FolderListing, FoldersFirstThenNamesWithoutCaseAndLinksAreNotFolders) {
    TempDir temp;
    const auto dir = temp / "list";
    for (const char* name : {"b", "A", "a"})
        write(dir / name);
    fs::create_directories(dir / "Z");
    fs::create_directories(dir / "y");
    fs::create_directory_symlink(dir / "Z", dir / "link");
    // The byte 0xff is not valid UTF-8. The listing has to show the name with the replacement
    // character U+FFFD in its place.
    write(dir / std::string("bad\xff"));

    auto items = read_path_content_fast(target_of(dir));
    ASSERT_TRUE(items) << items.error();
    std::vector<std::pair<std::string, bool>> got;
    // This treats an absent is_dir like false, so the difference is checked separately on the last
    // item, the link.
    for (const auto& item : *items)
        got.emplace_back(item.name, item.is_dir.value_or(false));
    // y before Z shows that case is ignored among the folders, and A before a how names that
    // differ only in case are ordered. The link points to a folder but is sorted among the files.
    const std::vector<std::pair<std::string, bool>> expected{
        {"y", true},    {"Z", true}, {"A", false}, {"a", false}, {"b", false}, {"bad\xEF\xBF\xBD", false},
        {"link", false}};
    EXPECT_EQ(got, expected);
    EXPECT_FALSE(items->back().is_dir.has_value());  // absent, not false

    // A target without a folder on disk gives an empty listing, while a folder that is gone gives
    // an error.
    EXPECT_TRUE(read_path_content_fast(ListingTarget{"", std::nullopt, kRuntimeOs})->empty());
    EXPECT_EQ(read_path_content_fast(target_of(dir / "gone")).error(), "No such file or directory");
}

TEST(GitMarks, TheGitFolderIsIgnoredInBothPhases) {
    Repo repo;
    write(repo.root / "a.txt");
    repo.commit_all();
    // The first, fast listing already marks .git, so the entry does not change its look when the
    // annotated listing arrives.
    auto fast = read_path_content_fast(target_of(repo.root));
    ASSERT_TRUE(fast);
    EXPECT_EQ(marks(*fast)[".git"], std::pair(false, true));
    EXPECT_EQ(marks(*fast)["a.txt"], std::pair(false, false));
    EXPECT_EQ(marks(annotated(repo.root))[".git"], std::pair(false, true));

    // Inside .git, every entry is ignored, whatever git says about that folder.
    auto inside = read_path_content_fast(target_of(repo.root / ".git"));
    ASSERT_TRUE(inside);
    ASSERT_FALSE(inside->empty());
    for (const auto& item : *inside)
        EXPECT_TRUE(item.git_ignored) << item.name;
    // The marks are cleared on a copy, so the annotation has to set them itself; those left by the
    // fast listing would hide a failure.
    auto again = *inside;
    for (auto& item : again)
        item.git_ignored = false;
    annotate_path_content(target_of(repo.root / ".git"), again);
    for (const auto& item : again)
        EXPECT_TRUE(item.git_ignored) << item.name;
}

TEST(GitMarks, AListingBroughtByAChangeOnDiskShowsItsMarkAtOnce) {
    Repo repo;
    write(repo.root / "a.txt", "1");
    repo.commit_all();
    // This listing makes git's answer for a clean a.txt the one that is kept. Without it the
    // watched listing below would have no old answer to avoid.
    EXPECT_EQ(marks(annotated(repo.root))["a.txt"], std::pair(false, false));
    // Edited right after a listing, within the time its git answer is kept.
    write(repo.root / "a.txt", "edited");
    // A change on disk brought this listing about, so it may not rely on the kept answer, which
    // would still call a.txt clean.
    auto watched = list_watched_path_content(target_of(repo.root));
    ASSERT_TRUE(watched) << watched.error();
    EXPECT_EQ(marks(*watched)["a.txt"], std::pair(true, false));
}

TEST(GitMarks, ModifiedFilesAndFoldersHoldingDeepChanges) {
    Repo repo;
    write(repo.root / "tracked.txt", "1");
    write(repo.root / "clean" / "c.txt");
    write(repo.root / "edited" / "deep" / "e.txt", "1");
    write(repo.root / "abckeep");  // its "git mv" record's tail reads "keep"
    write(repo.root / "keep");
    repo.commit_all();
    write(repo.root / "tracked.txt", "2");
    write(repo.root / "edited" / "deep" / "e.txt", "2");
    write(repo.root / "fresh" / "a" / "b" / "new.txt");  // untracked, deep: -uall
    // A rename is reported with both names. If the old name were read as a record of its own,
    // "abckeep" would lose three characters as its status and mark the unchanged file "keep" as
    // modified.
    git(repo.root, {"mv", "abckeep", "moved"});

    const auto got = marks(annotated(repo.root));
    // A folder is marked when something below it changed: "edited" for a tracked file two levels
    // down, "fresh" for an untracked one three levels down. "clean" and "keep" show that the mark
    // does not spread to their neighbours.
    const std::map<std::string, std::pair<bool, bool>> expected{
        {".git", {false, true}},   {"abckeep", {false, false}},   {"clean", {false, false}},
        {"edited", {true, false}}, {"fresh", {true, false}},      {"keep", {false, false}},
        {"moved", {true, false}},  {"tracked.txt", {true, false}}};
    // abckeep is gone from disk: the listing shows what exists.
    auto expected_on_disk = expected;
    expected_on_disk.erase("abckeep");
    EXPECT_EQ(got, expected_on_disk);
    // The mark has to appear at each level on the way down, so that the user can follow it to the
    // changed file.
    EXPECT_EQ(marks(annotated(repo.root / "edited"))["deep"], std::pair(true, false));
    EXPECT_EQ(marks(annotated(repo.root / "fresh" / "a" / "b"))["new.txt"], std::pair(true, false));
}

TEST(GitMarks, IgnoredEntriesAgreeWithGitCheckIgnore) {
    Repo repo;
    // The patterns differ in reach: "*.log" holds at any depth, "build/" for folders only,
    // "/top-only" beside this file only, and the backslash keeps the space in "space name".
    write(repo.root / ".gitignore", "*.log\nbuild/\n/top-only\nspace\\ name\n");
    // The nearer file wins: it takes back keep.log from the outer "*.log", and its "tmp*" also
    // reaches sub/deeper/tmp2.
    write(repo.root / "sub" / ".gitignore", "!keep.log\ntmp*\n");
    write(repo.root / ".git" / "info" / "exclude", "excluded.txt\n");
    for (const char* name :
         {"a.log", "b.txt", "top-only", "space name", "excluded.txt", "build/out.o", "sub/keep.log",
          "sub/drop.log", "sub/tmpfile", "sub/top-only", "sub/build/x", "sub/deeper/tmp2/y", "tracked.log"})
        write(repo.root / name);
    // "-f" is needed because tracked.log matches "*.log". Once tracked, it no longer counts as
    // ignored, and the listing has to agree.
    git(repo.root, {"add", "-f", "tracked.log", ".gitignore", "sub/.gitignore"});
    git(repo.root, {"commit", "-q", "-m", "c"});

    for (const auto& folder : {repo.root, repo.root / "sub", repo.root / "sub" / "deeper"}) {
        for (const auto& item : annotated(folder)) {
            // The mark on .git is the listing's own rule and comes from no ignore file, so git's
            // answer is no measure for it.
            if (item.name == ".git") continue;
            const auto relative = fs::relative(folder / item.name, repo.root).string();
            const auto answer =
                quarn::test::run_process({"git", "-C", repo.root.string(), "check-ignore", "-q", relative});
            // "check-ignore -q" answers by exit code: 0 means that the path is ignored.
            EXPECT_EQ(item.git_ignored, answer.exit_code == 0) << relative;
        }
    }
    // Two fixed results stand beside the comparison: build must be ignored, and keep.log must not
    // be, although the outer file names all logs.
    EXPECT_TRUE(marks(annotated(repo.root))["build"].second);
    EXPECT_FALSE(marks(annotated(repo.root / "sub"))["keep.log"].second);
}

TEST(GitMarks, NoAnnotationForEmptyChangedOrForeignFolders) {
    Repo repo;
    write(repo.root / "a.txt");
    fs::create_directories(repo.root / "empty");
    repo.commit_all();
    // An empty folder has nothing to mark, so the call succeeds without a list and no second
    // listing is sent.
    EXPECT_EQ(finish_path_content_annotation(target_of(repo.root / "empty")), std::nullopt);

    // Entries added between the two reads: the marks would describe another listing.
    auto changed =
        finish_path_content_annotation(target_of(repo.root), [&] { write(repo.root / "late.txt"); });
    // The callback runs between the two reads. A change found there is no error: the call succeeds
    // but holds no list.
    ASSERT_TRUE(changed);
    EXPECT_EQ(*changed, std::nullopt);
    // The same call without a change gives a list, which shows that late.txt appearing midway was
    // the reason for withholding it.
    auto steady = finish_path_content_annotation(target_of(repo.root), [] {});
    ASSERT_TRUE(steady);
    EXPECT_NE(*steady, std::nullopt);

    // Outside any work tree, and a repository reached through a link (its path is not under the root
    // git reports): no marks but the .git rule.
    TempDir plain;
    // The folder outside needs its own ceiling, or git could climb from it to a repository further
    // up.
    ScopedEnv ceiling("GIT_CEILING_DIRECTORIES", plain.path().string());
    write(plain / "outside/f.txt");
    EXPECT_EQ(finish_path_content_annotation(target_of(plain / "outside")), std::nullopt);
    // Listed by its real path, this untracked file would be marked as modified. That gives the
    // missing mark through the link a meaning.
    write(repo.root / "dirty.txt");
    fs::create_directory_symlink(repo.root, plain / "via-link");
    auto through_link = read_path_content_fast(target_of(plain / "via-link"));
    ASSERT_TRUE(through_link);
    // The annotation still reports success here, although git's answer adds no mark to the items.
    EXPECT_TRUE(annotate_path_content(target_of(plain / "via-link"), *through_link));
    for (const auto& item : *through_link)
        EXPECT_EQ(std::pair(item.git_modified, item.git_ignored), std::pair(false, item.name == ".git"))
            << item.name;
}

TEST(GitMarks, RelativePathsInGitsForm) {
    EXPECT_EQ(git_relative_path("/r", "/r"), ".");
    EXPECT_EQ(git_relative_path("/r/", "/r/a//b/./c"), "a/b/c");
    // "/rr/a" begins with the text "/r" but does not lie below it, so whole path parts have to be
    // compared. A path above the root has no relative form either.
    EXPECT_EQ(git_relative_path("/r", "/rr/a"), std::nullopt);
    EXPECT_EQ(git_relative_path("/r/a", "/r"), std::nullopt);
    // The root "/" already ends in a slash; cutting off one more character would lose the "x".
    EXPECT_EQ(git_relative_path("/", "/x"), "x");
}

TEST(TtlCache, ExpiresEntriesAndEmptiesAtItsCapacity) {
    // With a lifetime of an hour nothing expires during the test, so entries can disappear only
    // through the limit on their number.
    TtlCache<int> cache(std::chrono::hours(1));
    EXPECT_EQ(cache.get("a"), std::nullopt);
    for (int i = 0; i < 512; ++i)
        cache.insert("k" + std::to_string(i), i);
    EXPECT_EQ(cache.size(), 512u);
    EXPECT_EQ(cache.get("k7"), 7);
    cache.insert("k7", 70);  // the 513th insertion, even of a present key, empties the map first
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.get("k7"), 70);
    // k8 was not touched by the last insertion; it is gone because the whole map was emptied, not
    // just the oldest entry.
    EXPECT_EQ(cache.get("k8"), std::nullopt);

    TtlCache<int> short_lived(std::chrono::milliseconds(1));
    short_lived.insert("a", 1);
    ::usleep(5000);
    // The sleep of 5 milliseconds outlasts the lifetime of one. The lookup reports the old entry
    // as missing but does not remove it, so size() can count entries that get() no longer returns.
    EXPECT_EQ(short_lived.get("a"), std::nullopt);
    EXPECT_EQ(short_lived.size(), 1u);  // expired entries stay until overwritten
}

}  // namespace
}  // namespace quarn::server::files

#include "app/platform/desktop.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/scoped_env.hpp"
#include "common/test_process.hpp"

namespace quarn::app::utils {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(PathText, LastComponentAndNormalisation) {
    const struct {
        const char* path;
        std::optional<std::string> last;
    } last_cases[] = {{"/Users/a/project/", "project"},
                      {"C:\\work\\x", "x"},
                      {"/", std::nullopt},
                      {"", std::nullopt},
                      {"name", "name"},
                      {"a/b\\\\", "b"}};
    for (const auto& c : last_cases)
        EXPECT_EQ(last_path_component(c.path), c.last) << c.path;

    // Separators become those of the chosen system and a trailing one is dropped, unless it is
    // part of the root: "C:/work/" gives "C:\work", but "C:/" keeps its backslash. An empty path
    // becomes "/" when posix is true.
    const struct {
        const char* path;
        bool posix;
        const char* expected;
    } normalise_cases[] = {{"C:/work/", false, "C:\\work"},
                           {"C:/", false, "C:\\"},
                           {"a\\b\\", true, "a/b"},
                           {"/", true, "/"},
                           {"", true, "/"},
                           {"//", false, "\\\\"},
                           {"\\\\server\\share\\", false, "\\\\server\\share"}};
    for (const auto& c : normalise_cases)
        EXPECT_EQ(normalize_path_for_os(c.path, c.posix), c.expected) << c.path << " posix=" << c.posix;
}

TEST(Fonts, NamesAreCleanedSortedAndDeduplicated) {
    EXPECT_EQ(clean_font_name("B Nazanin"), "Nazanin");
    EXPECT_EQ(clean_font_name("  I  P Foo  "), "Foo");
    EXPECT_EQ(clean_font_name("Baskerville"), "Baskerville");
    EXPECT_EQ(clean_font_name("B"), "B");
    EXPECT_EQ(clean_font_name("B "), "B");
    std::vector<std::string> fonts = {"menlo", "Arial", "MENLO", "Menlo", "arial"};
    // Names that differ only in case are duplicates, and the spelling met first in the input
    // stays: menlo, MENLO and Menlo leave menlo, though plain byte order would put MENLO first.
    sort_and_dedup_fonts(fonts);
    EXPECT_EQ(fonts, (std::vector<std::string>{"Arial", "menlo"}));
}

// The pattern is pasted into a shell command as it stands, so a caller must quote one that holds
// spaces. If the pipe cannot be opened the list is empty.
std::vector<std::string> fc_list(const std::string& pattern) {
    std::vector<std::string> names;
    const std::string command = "fc-list " + pattern + " --format '%{family[0]}\\n'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return names;
    char line[1024];
    while (std::fgets(line, sizeof line, pipe)) {
        std::string name(line);
        if (!name.empty() && name.back() == '\n') name.pop_back();
        if (name.empty() || name.front() == '.') continue;
        name = clean_font_name(name);
        if (!name.empty()) names.push_back(name);
    }
    ::pclose(pipe);
    sort_and_dedup_fonts(names);
    return names;
}

TEST(Fonts, ListsAgreeWithFcListAndTheWarmUpFillsTheCaches) {
    const FontLists lists = collect_font_lists();
    EXPECT_FALSE(lists.system.empty());
    EXPECT_EQ(lists.system, fc_list(":"));
    // Text families of one advance: no colour emoji font, which claims that spacing too.
    EXPECT_EQ(lists.terminal, fc_list("':spacing=mono:color=False:charset=30 41 5a 61 7a'"));
    // Checked by name as well, because the comparison above also passes when both lists hold the
    // same unwanted font.
    EXPECT_EQ(std::count(lists.terminal.begin(), lists.terminal.end(), "Noto Color Emoji"), 0);

    spawn_font_cache_warmup();
    spawn_font_cache_warmup();  // a second start is ignored
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Running out of time reports nothing here; the comparisons below decide the result.
    while (!cached_fonts(FontCache::Terminal) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(system_fonts(), lists.system);
    EXPECT_EQ(system_terminal_fonts(), lists.terminal);
}

// Stub programs on PATH that append their arguments, one per line after a "--call" line, to a log.
class DesktopStubs : public ::testing::Test {
protected:
    void SetUp() override {
        stub("xdg-open", 0);
        stub("dbus-send", 0);
        stub("code", 0);
    }
    // Calling this again for the same name replaces the script and its exit status but keeps the
    // log, so earlier calls still count in calls().
    void stub(const std::string& name, int status) {
        const fs::path script = dir_ / name;
        // One write per call, so that calls running at the same time do not interleave their lines.
        std::ofstream(script) << "#!/bin/sh\nout=--call\nfor a in \"$@\"; do out=\"$out\n$a\"; done\n"
                              << "printf '%s\\n' \"$out\" >> '" << (dir_ / (name + ".log")).string()
                              << "'\nexit " << status << "\n";
        // The stream is a temporary, so the script is complete and closed by now. A newly created
        // file lacks the execute bit it needs to be run by name.
        fs::permissions(script, fs::perms::owner_all);
    }
    // The arguments of each call of `name`, once `calls` calls have been logged (or after 10 s).
    std::vector<std::vector<std::string>> calls(const std::string& name, std::size_t expected) {
        std::vector<std::vector<std::string>> result;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        do {
            // Each round reads the whole log again, so the result starts empty or earlier calls
            // would be counted twice.
            result.clear();
            std::ifstream in(dir_ / (name + ".log"));
            for (std::string line; std::getline(in, line);) {
                if (line == "--call") {
                    result.emplace_back();
                } else if (!result.empty()) {
                    result.back().push_back(line);
                }
            }
            if (result.size() >= expected) break;
            std::this_thread::sleep_for(20ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return result;
    }

    // Must be declared before path_, whose initialiser uses it; it is also destroyed after path_.
    quarn::test::TempDir dir_;
    quarn::testing::ScopedEnv path_{"PATH", dir_.path().string() + ":" + std::getenv("PATH")};
};

TEST_F(DesktopStubs, OpenerGetsOneArgumentAndRefusesUnsafeTargets) {
    const std::string url = "https://example.com/a b;$(touch x)&c=1";
    EXPECT_TRUE(open_external_url(url));
    for (const char* refused : {"javascript:alert(1)", "-x", "--help", "relative/path", "https://", ""})
        EXPECT_FALSE(open_external_url(refused)) << refused;
    EXPECT_TRUE(open_external_url("MAILTO:someone@example.com"));
    EXPECT_TRUE(open_external_url("/tmp/some folder"));
    // The openers run detached, so their calls may land in any order.
    auto got = calls("xdg-open", 3);
    // Byte order puts "/" before "M" and "M" before "h", which is the order of the expected list.
    std::sort(got.begin(), got.end());
    const std::vector<std::vector<std::string>> expected = {
        {"/tmp/some folder"}, {"MAILTO:someone@example.com"}, {url}};
    EXPECT_EQ(got, expected);
    // A shell that evaluated the $(touch x) in the URL would have left this file in the working
    // directory.
    EXPECT_FALSE(fs::exists("x"));
}

TEST_F(DesktopStubs, RevealShowsTheFileInItsFolderAndNeverOpensIt) {
    // The comma must arrive as %2C, since dbus-send splits the values of an array argument at
    // commas.
    EXPECT_TRUE(reveal_in_file_explorer("/home/u/a,b c.txt", false));
    const auto shown = calls("dbus-send", 1);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_NE(std::find(shown[0].begin(), shown[0].end(), "array:string:file:///home/u/a%2Cb%20c.txt"),
              shown[0].end());
    EXPECT_NE(std::find(shown[0].begin(), shown[0].end(), "org.freedesktop.FileManager1.ShowItems"),
              shown[0].end());

    // Without a file manager on the bus the folder opens, not the file.
    stub("dbus-send", 1);
    // The flag tells a folder from a file: with false the parent "/home/u" is opened, with true
    // the path itself.
    EXPECT_TRUE(reveal_in_file_explorer("/home/u/secret.sh", false));
    EXPECT_TRUE(reveal_in_file_explorer("/home/u/folder", true));
    const auto opened = calls("xdg-open", 2);
    ASSERT_EQ(opened.size(), 2u);
    std::vector<std::string> targets = {opened[0].at(0), opened[1].at(0)};
    std::sort(targets.begin(), targets.end());
    EXPECT_EQ(targets, (std::vector<std::string>{"/home/u", "/home/u/folder"}));
    EXPECT_FALSE(reveal_in_file_explorer("-rf", false));
}

TEST_F(DesktopStubs, VisualStudioCodeGetsThePath) {
    EXPECT_TRUE(open_in_visual_studio_code("/work/project"));
    EXPECT_FALSE(open_in_visual_studio_code("--install-extension=x"));
    const auto got = calls("code", 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], std::vector<std::string>{"/work/project"});
}

}  // namespace
}  // namespace quarn::app::utils

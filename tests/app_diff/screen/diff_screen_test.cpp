// The diff view as a user drives it, on a private Xvfb with the real programs: a click on a modified
// file in the git panel opens its diff with syntax colours, light and dark, compared with reference
// images; text typed into the new side and Control+S writes the file through the server, and git
// then sees exactly that edit.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/support/preview_screen.hpp"
#include "common/test_process.hpp"

namespace quarn::app::test {
namespace {

// The sidebar's Git tab, and the first changed file of its list.
constexpr int kGitTabX = kX + 68, kGitTabY = kY + 56;
constexpr int kChangedRowX = kX + 50, kChangedRowY = kY + 175;

constexpr std::string_view kOld =
    "#include <stdio.h>\n\nint main(void) {\n    printf(\"hello\\n\");\n    return 0;\n}\n";
constexpr std::string_view kNew =
    "#include <stdio.h>\n\nint main(void) {\n    printf(\"hello, world\\n\");\n    return 0;\n}\n";

class DiffScreenTest : public PreviewScreenTest {
protected:
    std::string git(std::vector<std::string> args) {
        std::vector<std::string> argv = {"git",
                                         "-C",
                                         project.string(),
                                         "-c",
                                         "user.name=Test",
                                         "-c",
                                         "user.email=test@example.invalid",
                                         "-c",
                                         "commit.gpgsign=false"};
        argv.insert(argv.end(), args.begin(), args.end());
        return quarn::test::run_process(argv).out;
    }
    // A repository whose main.c is modified in the working tree.
    void make_repo() {
        git({"init", "-q", "-b", "main"});
        std::ofstream(project / "main.c", std::ios::binary) << kOld;
        git({"add", "-A"});
        git({"commit", "-q", "-m", "first"});
        std::ofstream(project / "main.c", std::ios::binary | std::ios::trunc) << kNew;
    }
    // The Git tab, then the changed file until the first row's text shows right of the gutter (where
    // neither the terminal's prompt nor the empty tab's placeholder reach).
    void open_changed_file() {
        ASSERT_TRUE(wait_for(
            [&] {
                xdotool({"mousemove", std::to_string(kGitTabX), std::to_string(kGitTabY), "click", "1"});
                xdotool(
                    {"mousemove", std::to_string(kChangedRowX), std::to_string(kChangedRowY), "click", "1"});
                return wait_for(
                    [&] {
                        const auto row = grab(kBodyX + 104, kBodyY + 2, 150, 16);
                        return row && !ink_bands(*row).empty();
                    },
                    5s);
            },
            90s))
            << "the diff did not show";
        park_pointer();
    }
};

class DiffReference : public DiffScreenTest, public ::testing::WithParamInterface<widgets::testing::Look> {};

TEST_P(DiffReference, ModifiedFileWithSyntaxColours) {
    const auto& look = GetParam();
    with_grammars = true;
    make_repo();
    start(look_json(look));
    if (HasFatalFailure()) return;
    open_changed_file();
    if (HasFatalFailure()) return;
    expect_body_reference(look.file_name("diff-view"));
    quit();
}

INSTANTIATE_TEST_SUITE_P(Looks, DiffReference, widgets::testing::looks(WindowThemeConfig::Cosmos),
                         widgets::testing::look_test_name);

TEST_F(DiffScreenTest, TypingAndControlSWriteTheFile) {
    make_repo();
    start(R"({"theme_mode": "light", "window_theme": "Amber"})");
    if (HasFatalFailure()) return;
    open_changed_file();
    if (HasFatalFailure()) return;
    // The end of the first row ("#include <stdio.h>"), then a comment typed there.
    at(kBodyW - 40, 10);
    xdotool({"click", "1"});
    xdotool({"key", "End"});
    xdotool({"type", " // io"});
    keys("ctrl+s");
    const std::string expected = "#include <stdio.h> // io" + std::string(kNew.substr(kNew.find('\n')));
    EXPECT_TRUE(wait_for([&] { return read_file(project / "main.c") == expected; }))
        << read_file(project / "main.c");
    const std::string numstat = git({"diff", "--numstat", "--", "main.c"});
    EXPECT_EQ(numstat, "2\t2\tmain.c\n");
    quit();
}

}  // namespace
}  // namespace quarn::app::test

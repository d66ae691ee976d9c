// The markdown preview as a user drives it, on a private Xvfb with the real programs: a ".md" file
// opened from the explorer shows rendered, light and dark, compared with reference images of a
// document with every block kind. Text dragged over two paragraphs and Control+C is what xclip reads;
// a double click takes a word, a second one its row; an "https://" link runs xdg-open with the URL (an
// xdg-open of the test's own on PATH records its arguments), a "javascript:" link runs nothing; a "#"
// link scrolls to its heading; the code block's copy button copies the block; the header's preview
// button switches to the code, and opening the file again keeps the code. A selection translated from
// the code editor's menu, by a server whose translation model is the fake model of the addon tests,
// shows its answer as markdown in the tip.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/support/fake_model.hpp"
#include "app/support/preview_screen.hpp"
#include "common/test_process.hpp"

namespace quarn::app::test {
namespace {

// Every block kind, for the reference images.
constexpr std::string_view kEveryBlock =
    "# Heading one\n\n## Heading two\n\nA paragraph with *italic*, **bold**, ~~struck~~, `code` and a "
    "[link](https://example.test).\n\n- a bullet\n    - a nested bullet\n1. an ordered item\n\n> a quote\n> "
    "that goes on\n\n| name | value |\n|:--|--:|\n| alpha | 1 |\n| beta | 22 |\n\n```c\nint main() {\n    "
    "return 0;\n}\n```\n\n---\n\nThe end.\n";

class MarkdownScreenTest : public PreviewScreenTest {};

class MarkdownReference : public MarkdownScreenTest,
                          public ::testing::WithParamInterface<widgets::testing::Look> {};

TEST_P(MarkdownReference, EveryBlockKindAsRendered) {
    const auto& look = GetParam();
    std::ofstream(project / "doc.md", std::ios::binary) << kEveryBlock;
    start(look_json(look));
    if (HasFatalFailure()) return;
    open_first_file();
    if (HasFatalFailure()) return;
    expect_body_reference(look.file_name("markdown-preview"));
    quit();
}

INSTANTIATE_TEST_SUITE_P(Looks, MarkdownReference, widgets::testing::looks(WindowThemeConfig::Cosmos),
                         widgets::testing::look_test_name);

TEST_F(MarkdownScreenTest, SelectCopyFollowLinksAndSwitchToTheCode) {
    std::string text =
        "First paragraph here.\n\nSecond paragraph.\n\nExtraordinarily "
        "long.\n\n[web](https://example.test/page) "
        "[bad](javascript:alert(1)) [jump](#far-heading)\n\n```sh\necho copied\n```\n\n";
    for (int i = 0; i < 40; ++i)
        text += "filler " + std::to_string(i) + "\n\n";
    text += "## Far heading\n\n";
    for (int i = 0; i < 40; ++i)
        text += "after " + std::to_string(i) + "\n\n";
    std::ofstream(project / "doc.md", std::ios::binary) << text;
    start(R"({"theme_mode": "light", "window_theme": "Amber"})");
    if (HasFatalFailure()) return;
    open_first_file();
    if (HasFatalFailure()) return;
    auto body = settled_body();
    ASSERT_TRUE(body);
    const auto bands = ink_bands(*body);
    // Three paragraphs, the links, the code block.
    ASSERT_GE(bands.size(), 5u);
    const auto mid = [](std::pair<int, int> b) { return (b.first + b.second) / 2; };

    // Dragged from before the first paragraph to past the end of the second.
    at(4, mid(bands[0]));
    xdotool({"mousedown", "1"});
    at(kBodyW / 2, mid(bands[0]) + 2);
    at(kBodyW - 20, mid(bands[1]));
    xdotool({"mouseup", "1"});
    keys("ctrl+c");
    EXPECT_TRUE(wait_for([] { return clipboard() == "First paragraph here.\nSecond paragraph."; }))
        << clipboard();

    // A double click on "Extraordinarily" takes the word; a second one its row. (The second is
    // further along the word than the window system's double-click radius, so that its first click
    // is a single click and not the third of a run.)
    const auto word = ink_words(*body, bands[2], 7);
    ASSERT_FALSE(word.empty());
    ASSERT_GT(word[0].second - word[0].first, 80);
    at(word[0].first + 3, mid(bands[2]));
    xdotool({"click", "--repeat", "2", "--delay", "80", "1"});
    keys("ctrl+c");
    EXPECT_TRUE(wait_for([] { return clipboard() == "Extraordinarily"; })) << clipboard();
    at(word[0].first + 70, mid(bands[2]));
    xdotool({"click", "--repeat", "2", "--delay", "80", "1"});
    keys("ctrl+c");
    EXPECT_TRUE(wait_for([] { return clipboard() == "Extraordinarily long."; })) << clipboard();

    // The links: "bad" runs nothing, "web" runs xdg-open with its URL.
    const auto links = ink_words(*body, bands[3], 7);
    ASSERT_EQ(links.size(), 3u);
    at(mid(links[1]), mid(bands[3]));
    xdotool({"click", "1"});
    at(mid(links[0]), mid(bands[3]));
    xdotool({"click", "1"});
    EXPECT_TRUE(wait_for([&] { return read_file(opened) == "https://example.test/page\n"; }))
        << read_file(opened);

    // The code block's copy button, at its top right once the pointer is over the block.
    set_clipboard("before");
    at(kBodyW / 2, bands[4].first + 10);
    at(kBodyW - 32, bands[4].first + 4 + 12);
    xdotool({"click", "1"});
    EXPECT_TRUE(wait_for([] { return clipboard() == "echo copied"; })) << clipboard();

    // "#far-heading" scrolls the heading to the top: the first row dragged over is the heading.
    at(mid(links[2]), mid(bands[3]));
    xdotool({"click", "1"});
    park_pointer();
    std::optional<xt::Image> scrolled;
    ASSERT_TRUE(wait_for([&] {
        scrolled = grab(kBodyX, kBodyY, kBodyW, kBodyH);
        return scrolled && ink_bands(*scrolled).front() != bands.front();
    }));
    scrolled = settled_body();
    const auto top = ink_bands(*scrolled).front();
    at(4, mid(top));
    xdotool({"mousedown", "1"});
    at(kBodyW - 20, mid(top));
    xdotool({"mouseup", "1"});
    keys("ctrl+c");
    EXPECT_TRUE(wait_for([] { return clipboard() == "Far heading"; })) << clipboard();

    // The preview button shows the code: select-all and copy give the file's bytes.
    xdotool({"mousemove", std::to_string(kPreviewButtonX), std::to_string(kPreviewButtonY), "click", "1"});
    set_clipboard("before");
    keys("ctrl+a");
    keys("ctrl+c");
    EXPECT_TRUE(wait_for([&] { return clipboard() == text; })) << clipboard().substr(0, 80);
    // Opened again from the explorer, the file stays in its code.
    set_clipboard("before");
    xdotool({"mousemove", std::to_string(kFileRowX), std::to_string(kFileRowY), "click", "--repeat", "2",
             "--delay", "60", "1"});
    xdotool({"mousemove", std::to_string(kBodyX + 100), std::to_string(kBodyY + 100), "click", "1"});
    keys("ctrl+a");
    keys("ctrl+c");
    EXPECT_TRUE(wait_for([&] { return clipboard() == text; })) << clipboard().substr(0, 80);
    quit();
}

TEST_F(MarkdownScreenTest, TheTranslationTipShowsItsTextAsMarkdown) {
    FakeModel model("**Hallo** Welt\n\n- eins\n- `zwei`");
    if (HasFailure()) return;
    server_sections = ", " + model.llm_section("translation", R"("output_language": "de", )");
    std::ofstream(project / "note.txt", std::ios::binary) << "Hello world\n";
    start(R"({"theme_mode": "light", "window_theme": "Amber"})");
    if (HasFatalFailure()) return;
    open_first_file();
    if (HasFatalFailure()) return;

    // Everything selected, the menu's first entry (Translate) taken.
    at(60, 10);
    xdotool({"click", "1"});
    keys("ctrl+a");
    xdotool({"click", "3"});
    std::optional<Geometry> menu;
    ASSERT_TRUE(wait_for([&] { return (menu = other_window(pid, main_window)).has_value(); })) << "no menu";
    xdotool({"mousemove", std::to_string(menu->x + 40), std::to_string(menu->y + 16), "click", "1"});

    // The tip, once its answer has come and two grabs agree, against its reference.
    const std::string name = widgets::testing::Look{}.file_name("markdown-tip");
    const auto expected = widgets::testing::updating_references()
                              ? std::nullopt
                              : xt::read_png(std::string(QUARN_APP_REFERENCE_DIR) + "/" + name);
    std::optional<xt::Image> last, shot;
    ASSERT_TRUE(wait_for([&] {
        const auto tip = other_window(pid, main_window);
        if (!tip || (menu && tip->x == menu->x && tip->y == menu->y)) return false;
        last = std::move(shot);
        shot = grab(tip->x, tip->y, tip->w, tip->h);
        if (!shot || !last || last->rgba != shot->rgba) return false;
        return expected ? widgets::testing::matches_reference(*shot, *expected)
                        : ink_bands(*shot).size() >= 3;
    })) << "no tip with the translation";
    widgets::testing::expect_reference(*shot, QUARN_APP_REFERENCE_DIR, name);
    quit();
}

}  // namespace
}  // namespace quarn::app::test

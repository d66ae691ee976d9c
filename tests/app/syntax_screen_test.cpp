// Syntax colours in the code editor as a user sees them, on a private Xvfb with the real programs and
// the build's grammar bundles where an installed program finds them: a C file opens coloured (light
// and dark references); a file of 300,000 bytes colours once its window arrives, parsed by the worker
// alone (its log says so); typing "/*" turns the rows it opens into comment; Enter after a "{" inside a
// string keeps the line's indent.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "app/support/preview_screen.hpp"

namespace quarn::app::test {
namespace {

constexpr std::string_view kSource =
    "#include <stdio.h>\n"
    "\n"
    "// Counts to three.\n"
    "static int counter = 0;\n"
    "\n"
    "int main(void) {\n"
    "    for (int i = 0; i < 3; ++i) {\n"
    "        counter += i;\n"
    "    } /* loop */\n"
    "    printf(\"%d\\n\", counter);\n"
    "    return 0;\n"
    "}\n";

class SyntaxScreenTest : public PreviewScreenTest {
protected:
    void open(const std::string& file, std::string_view text, const widgets::testing::Look& look = {}) {
        with_grammars = true;
        std::ofstream(project / file, std::ios::binary) << text;
        start(look_json(look));
        if (HasFatalFailure()) return;
        open_first_file();
    }
};

// The colours of the body's pixels, background excluded.
std::set<std::uint32_t> ink_colours(const xt::Image& body) {
    std::set<std::uint32_t> out;
    const std::uint8_t* bg = body.at(body.width / 2, body.height - 1);
    for (int y = 0; y < body.height; ++y)
        for (int x = 60; x < body.width - 16; ++x) {
            const std::uint8_t* p = body.at(x, y);
            if (std::equal(p, p + 3, bg)) continue;
            out.insert(std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2]);
        }
    return out;
}

// Saturated colours of the text area, bucketed: plain text has none, coloured code several.
std::size_t saturated_hues(const xt::Image& body) {
    std::set<std::uint32_t> hues;
    for (const auto c : ink_colours(body)) {
        const int r = c >> 16, g = (c >> 8) & 255, b = c & 255;
        if (std::max({r, g, b}) - std::min({r, g, b}) > 60) hues.insert(c & 0xe0e0e0);
    }
    return hues.size();
}

class SyntaxReference : public SyntaxScreenTest,
                        public ::testing::WithParamInterface<widgets::testing::Look> {};

TEST_P(SyntaxReference, ACFileOpensColoured) {
    open("main.c", kSource, GetParam());
    if (HasFatalFailure()) return;
    expect_body_reference(GetParam().file_name("syntax-c"));
    if (HasFatalFailure()) return;

    quit();
}

INSTANTIATE_TEST_SUITE_P(Looks, SyntaxReference, widgets::testing::looks(WindowThemeConfig::Cosmos),
                         widgets::testing::look_test_name);

TEST_F(SyntaxScreenTest, ALargeFileColoursOnceItsWindowArrives) {
    std::string text = "#include <stdlib.h>\n\n";
    for (int i = 0; text.size() < 300000; ++i)
        text += "/* step " + std::to_string(i) + " */\nstatic int step_" + std::to_string(i) +
                "(int x) {\n    return x + " + std::to_string(i) + ";\n}\n\n";
    open("large.c", text);
    if (HasFatalFailure()) return;
    std::optional<xt::Image> body;
    EXPECT_TRUE(wait_for([&] {
        body = grab(kBodyX, kBodyY, kBodyW, kReferenceH);
        return body && saturated_hues(*body) >= 3;
    })) << "the large file stayed plain";
    // Its parse ran on the worker, never on the UI thread.
    const auto logs = app.home() / ".ostrelterminal/logs/quarn";
    auto log_text = [&] {
        std::string all;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(logs, ec))
            all += read_file(entry.path());
        return all;
    };
    EXPECT_TRUE(wait_for([&] { return log_text().find("[syntax] worker: parsed '") != std::string::npos; }))
        << "no worker parse in " << logs;
    const std::string log = log_text();
    EXPECT_NE(log.find("large.c' (" + std::to_string(text.size()) + " bytes)"), std::string::npos);
    EXPECT_EQ(log.find("on the UI thread"), std::string::npos) << log;
    quit();
}

// A Markdown file shown as its code is coloured: its headings, emphasis, code and links take colours
// of their own. The preview button turns the preview off; select-all and copy then give the file's
// bytes, so the colours counted are the code's.
TEST_F(SyntaxScreenTest, AMarkdownFileShownAsItsCodeIsColoured) {
    const std::string text =
        "# Title\n\nSome *emphasis* and **strong** text.\n\n## Code\n\nRun `make` or see "
        "[the guide](https://example.com/guide).\n\n```c\nint x = 1;\n```\n";
    open("README.md", text);
    if (HasFatalFailure()) return;
    xdotool({"mousemove", std::to_string(kPreviewButtonX), std::to_string(kPreviewButtonY), "click", "1"});
    set_clipboard("before");
    ASSERT_TRUE(wait_for([&] {
        xdotool({"mousemove", std::to_string(kBodyX + 200), std::to_string(kBodyY + 100), "click", "1"});
        keys("ctrl+a");
        keys("ctrl+c");
        return wait_for([&] { return clipboard() == text; }, 5s);
    })) << "the preview button did not show the code: "
        << clipboard().substr(0, 80);
    // A click below the text drops the selection.
    xdotool({"mousemove", std::to_string(kBodyX + 200), std::to_string(kBodyY + 400), "click", "1"});
    park_pointer();
    std::optional<xt::Image> body;
    EXPECT_TRUE(wait_for([&] {
        body = grab(kBodyX, kBodyY, kBodyW, kReferenceH);
        return body && saturated_hues(*body) >= 3;
    })) << "the Markdown code stayed plain: "
        << (body ? saturated_hues(*body) : 0) << " hues";
    quit();
}

// The code editor's row height at the default font size.
constexpr int kRowH = 20;

// Saturated pixels of the rows [first, last] of the text area that are not green-dominant (the light
// theme's comment colour and the caret are).
std::size_t non_comment_ink(const xt::Image& body, int first, int last) {
    std::size_t n = 0;
    for (int y = first * kRowH; y < (last + 1) * kRowH && y < body.height; ++y)
        for (int x = 60; x < body.width - 16; ++x) {
            const std::uint8_t* p = body.at(x, y);
            const int r = p[0], g = p[1], b = p[2];
            if (std::max({r, g, b}) - std::min({r, g, b}) > 60 && !(g > r && g > b)) ++n;
        }
    return n;
}

// Typing "/*" at the start of the file turns every row down to the closing "*/" into comment, the
// first row among them, and the rows after it keep their colours.
TEST_F(SyntaxScreenTest, TypingACommentOpenerColoursTheRowsItOpens) {
    open("main.c", kSource);
    if (HasFatalFailure()) return;
    auto body = settled_body(kReferenceH, 1);
    ASSERT_TRUE(body);
    ASSERT_GT(non_comment_ink(*body, 0, 0), 0u) << "the include line should start coloured";
    at(200, 8);
    xdotool({"click", "1"});
    keys("ctrl+Home");
    keys("slash");
    keys("asterisk");
    park_pointer();
    EXPECT_TRUE(wait_for([&] {
        body = grab(kBodyX, kBodyY, kBodyW, kReferenceH);
        return body && non_comment_ink(*body, 0, 8) == 0 && non_comment_ink(*body, 9, 9) > 0;
    })) << "rows inside the comment kept other colours";
    quit();
}

TEST_F(SyntaxScreenTest, EnterAfterABraceInsideAStringKeepsTheIndent) {
    open("brace.c", "int main(void) {\n    const char *s = \"{\";\n    return 0;\n}\n");
    if (HasFatalFailure()) return;
    at(200, 8);
    xdotool({"click", "1"});
    keys("ctrl+Home");
    keys("Down");
    keys("End");
    keys("Left");
    keys("Left");
    keys("Return");
    keys("ctrl+s");
    EXPECT_TRUE(wait_for([&] {
        return read_file(project / "brace.c") ==
               "int main(void) {\n    const char *s = \"{\n    \";\n    return 0;\n}\n";
    })) << read_file(project / "brace.c");
    quit();
}

}  // namespace
}  // namespace quarn::app::test

// The markdown preview as a user drives it, on a private Xvfb with the real programs: a ".md" file
// opened from the explorer shows rendered, light and dark, compared with reference images of a
// document with every block kind. Text dragged over two paragraphs and Control+C is what xclip reads;
// a double click takes a word, a second one its row; an "https://" link runs xdg-open with the URL (an
// xdg-open of the test's own on PATH records its arguments), a "javascript:" link runs nothing; a "#"
// link scrolls to its heading; the code block's copy button copies the block; the header's preview
// button switches to the code, and opening the file again keeps the code.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/support/app_program.hpp"
#include "app/support/servers.hpp"
#include "app_widgets/support/reference_image.hpp"
#include "common/test_process.hpp"
#include "ui/platform/support/x_display.hpp"

// Last: its macros would clash with the headers above.
#include <X11/Xutil.h>

#include "common/test_deadline.hpp"

namespace quarn::app::test {
namespace {

namespace xt = ::quarn::ui::platform::testing;

constexpr int kX = 100, kY = 100, kWidth = 900, kHeight = 600;  // where the window is put
// The sidebar's Explorer tab and the explorer's first file row (below "..").
constexpr int kExplorerTabX = kX + 42, kExplorerTabY = kY + 56;
constexpr int kFileRowX = kX + 42, kFileRowY = kY + 139;
// The preview's body on screen: below the editor's header, right of the sidebar.
constexpr int kBodyX = kX + 226, kBodyY = kY + 74, kBodyW = 334, kBodyH = 520;
// The reference stops above the corner where the connection toasts show.
constexpr int kReferenceH = 476;
// The header's preview button.
constexpr int kPreviewButtonX = kX + 441, kPreviewButtonY = kY + 57;

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A rectangle of the screen, as RGBA.
std::optional<xt::Image> grab(int x, int y, int w, int h) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return std::nullopt;
    XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, w, h, AllPlanes, ZPixmap);
    std::optional<xt::Image> out;
    if (image != nullptr) {
        out.emplace();
        out->width = w;
        out->height = h;
        out->rgba.reserve(static_cast<std::size_t>(w) * h * 4);
        for (int row = 0; row < h; ++row) {
            for (int col = 0; col < w; ++col) {
                const unsigned long p = XGetPixel(image, col, row);
                out->rgba.insert(out->rgba.end(),
                                 {static_cast<std::uint8_t>(p >> 16), static_cast<std::uint8_t>(p >> 8),
                                  static_cast<std::uint8_t>(p), 255});
            }
        }
        XDestroyImage(image);
    }
    XCloseDisplay(display);
    return out;
}

bool same_pixel(const xt::Image& img, int x, int y, const std::uint8_t* ref) {
    return std::equal(ref, ref + 3, img.at(x, y));
}

// Rows of the body holding something other than the background (its top-left pixel): [top, bottom)
// of each run of such rows, in body coordinates.
std::vector<std::pair<int, int>> ink_bands(const xt::Image& body) {
    std::vector<std::pair<int, int>> bands;
    const std::uint8_t* bg = body.at(0, 0);
    for (int y = 0; y < body.height; ++y) {
        bool ink = false;
        // (The scrollbar's column at the right edge is not content.)
        for (int x = 0; x < body.width - 16 && !ink; ++x)
            ink = !same_pixel(body, x, y, bg);
        if (!ink) continue;
        if (!bands.empty() && bands.back().second == y) {
            bands.back().second = y + 1;
        } else {
            bands.emplace_back(y, y + 1);
        }
    }
    return bands;
}

// Runs of inked columns on one band, split where at least `gap` blank columns lie between.
std::vector<std::pair<int, int>> ink_words(const xt::Image& body, std::pair<int, int> band, int gap) {
    std::vector<std::pair<int, int>> words;
    const std::uint8_t* bg = body.at(0, 0);
    for (int x = 0; x < body.width - 16; ++x) {
        bool ink = false;
        for (int y = band.first; y < band.second && !ink; ++y)
            ink = !same_pixel(body, x, y, bg);
        if (!ink) continue;
        if (!words.empty() && x - words.back().second < gap) {
            words.back().second = x + 1;
        } else {
            words.emplace_back(x, x + 1);
        }
    }
    return words;
}

// The clipboard as xclip reads it.
std::string clipboard() {
    return quarn::test::run_process({"xclip", "-o", "-selection", "clipboard"}).out;
}

// xclip stays behind to serve the selection: its output goes elsewhere, so that the run ends now.
void set_clipboard(const std::string& text) {
    quarn::test::run_process(
        {"sh", "-c", "printf %s \"$0\" | xclip -i -selection clipboard >/dev/null 2>&1", text});
}

// Every block kind, for the reference images.
constexpr std::string_view kEveryBlock =
    "# Heading one\n\n## Heading two\n\nA paragraph with *italic*, **bold**, ~~struck~~, `code` and a "
    "[link](https://example.test).\n\n- a bullet\n    - a nested bullet\n1. an ordered item\n\n> a quote\n> "
    "that goes on\n\n| name | value |\n|:--|--:|\n| alpha | 1 |\n| beta | 22 |\n\n```c\nint main() {\n    "
    "return 0;\n}\n```\n\n---\n\nThe end.\n";

class MarkdownScreenTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto error = quarn::ui::platform::testing::ensure_xvfb()) GTEST_SKIP() << *error;
        project = app.home() / "proj";
        std::filesystem::create_directories(project);
    }
    // The application on the project folder with client.json's look, its window at (kX, kY), and an
    // xdg-open on PATH that appends its arguments to `opened`.
    void start(const std::string& client_json) {
        const auto home = app.home();
        write_server_json(home, port, secret);
        std::filesystem::create_directories(home / ".ostrelterminal");
        std::ofstream(home / ".ostrelterminal" / "client.json") << client_json;
        const auto tools = home / "tools";
        std::filesystem::create_directories(tools);
        {
            std::ofstream script(tools / "xdg-open");
            script << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << opened.string() << "'\n";
        }
        std::filesystem::permissions(tools / "xdg-open", std::filesystem::perms::owner_all);
        const std::vector<std::string> env = {
            "HOME=" + home.string(),
            "DISPLAY=" + std::string(std::getenv("DISPLAY")),
            "PATH=" + tools.string() + ":" + std::string(std::getenv("PATH")),
            "PORT=" + std::to_string(port),
            "CONFIG_PORT=" + std::to_string(quarn::test::free_port()),
            "SHELL=/bin/sh",
            "HISTFILE=",
            "LIBGL_ALWAYS_SOFTWARE=1"};
        pid = spawn_with(env, {app.program().string(), project.string()});
        std::vector<std::string> windows;
        ASSERT_TRUE(wait_for([&] { return (windows = visible_windows(pid)).size() == 1; }, 90s))
            << "no window; log folder " << (home / ".ostrelterminal/logs/quarn").string();
        main_window = windows[0];
        xdotool({"windowmove", main_window, std::to_string(kX), std::to_string(kY)});
        xdotool({"windowsize", main_window, std::to_string(kWidth), std::to_string(kHeight)});
    }
    // The body, once two grabs a moment apart agree (the frame has settled).
    std::optional<xt::Image> settled_body(int height = kBodyH) {
        std::optional<xt::Image> last, now;
        wait_for([&] {
            last = std::move(now);
            now = grab(kBodyX, kBodyY, kBodyW, height);
            return last && now && last->rgba == now->rgba && ink_bands(*now).size() > 1;
        });
        return now;
    }
    // The explorer's first file, double-clicked until the body shows something.
    void open_first_file() {
        ASSERT_TRUE(wait_for(
            [&] {
                xdotool({"mousemove", std::to_string(kExplorerTabX), std::to_string(kExplorerTabY), "click",
                         "1"});
                xdotool({"mousemove", std::to_string(kFileRowX), std::to_string(kFileRowY), "click",
                         "--repeat", "2", "--delay", "60", "1"});
                // (Neither the terminal's prompt row nor the empty tab's placeholder reach here.)
                return wait_for(
                    [&] {
                        const auto top = grab(kX + 260, kY + 76, 280, 40);
                        return top && !ink_bands(*top).empty();
                    },
                    5s);
            },
            90s))
            << "the editor did not show the file";
        park_pointer();
    }
    // Out of the window, so that no hover shows.
    void park_pointer() { xdotool({"mousemove", "5", "5"}); }
    void at(int x, int y) { xdotool({"mousemove", std::to_string(kBodyX + x), std::to_string(kBodyY + y)}); }
    void keys(std::string chord) { xdotool({"key", std::move(chord)}); }
    void quit() {
        xdotool({"mousemove", std::to_string(kX + kWidth - 18), std::to_string(kY + 20), "click", "1"});
        EXPECT_TRUE(wait_exit(pid).has_value());
    }

    AppHome app;
    std::filesystem::path project;
    std::filesystem::path opened = app.home() / "opened.txt";
    const std::uint16_t port = quarn::test::free_port();
    const std::string secret = "correct-horse-42";
    pid_t pid = -1;
    std::string main_window;
};

class MarkdownReference : public MarkdownScreenTest,
                          public ::testing::WithParamInterface<widgets::testing::Look> {};

TEST_P(MarkdownReference, EveryBlockKindAsRendered) {
    const auto& look = GetParam();
    std::ofstream(project / "doc.md", std::ios::binary) << kEveryBlock;
    start(std::string(R"({"theme_mode": ")") + (look.dark ? "dark" : "light") + R"(", "window_theme": ")" +
          std::string(widgets::window_theme_name(look.theme)) + "\"}");
    if (HasFatalFailure()) return;
    open_first_file();
    if (HasFatalFailure()) return;
    const std::string name = look.file_name("markdown-preview");
    std::optional<xt::Image> body;
    if (widgets::testing::updating_references()) {
        body = settled_body(kReferenceH);
    } else {
        // Until it matches, for a generous while on a loaded machine.
        const auto expected = xt::read_png(std::string(QUARN_APP_REFERENCE_DIR) + "/" + name);
        wait_for([&] {
            body = grab(kBodyX, kBodyY, kBodyW, kReferenceH);
            return body && expected && widgets::testing::matches_reference(*body, *expected);
        });
    }
    ASSERT_TRUE(body);
    widgets::testing::expect_reference(*body, QUARN_APP_REFERENCE_DIR, name);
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

}  // namespace
}  // namespace quarn::app::test

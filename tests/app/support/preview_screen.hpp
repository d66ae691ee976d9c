#pragma once
// The application under Xvfb with a file opened from the explorer into its preview: where the window,
// the explorer row and the preview's body are on screen, grabs of the screen, the rows and words that
// hold ink, the clipboard through xclip, and the fixture that starts the real programs.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "app/support/app_program.hpp"
#include "app/support/fixtures.hpp"
#include "app/support/servers.hpp"
#include "app_widgets/support/reference_image.hpp"
#include "common/test_process.hpp"
#include "ui/platform/support/x_display.hpp"

// Last: its macros would clash with the headers above.
#include <X11/Xutil.h>

#include "common/test_deadline.hpp"

namespace quarn::app::test {

namespace xt = ::quarn::ui::platform::testing;

inline constexpr int kX = 100, kY = 100, kWidth = 900, kHeight = 600;  // where the window is put
// The sidebar's Explorer tab and the explorer's first file row (below "..").
inline constexpr int kExplorerTabX = kX + 42, kExplorerTabY = kY + 56;
inline constexpr int kFileRowX = kX + 42, kFileRowY = kY + 139;
// The preview's body on screen: below the editor's header, right of the sidebar.
inline constexpr int kBodyX = kX + 226, kBodyY = kY + 74, kBodyW = 334, kBodyH = 520;
// The reference stops above the corner where the connection toasts show.
inline constexpr int kReferenceH = 476;
// The header's preview button.
inline constexpr int kPreviewButtonX = kX + 441, kPreviewButtonY = kY + 57;

// A rectangle of the screen, as RGBA.
inline std::optional<xt::Image> grab(int x, int y, int w, int h) {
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

inline bool same_pixel(const xt::Image& img, int x, int y, const std::uint8_t* ref) {
    return std::equal(ref, ref + 3, img.at(x, y));
}

// Whether any pixel of the image has the colour `ref`.
inline bool holds_pixel(const xt::Image& img, const std::uint8_t* ref) {
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x)
            if (same_pixel(img, x, y, ref)) return true;
    return false;
}

// Rows of the body holding something other than the background (its top-left pixel): [top, bottom)
// of each run of such rows, in body coordinates.
inline std::vector<std::pair<int, int>> ink_bands(const xt::Image& body) {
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
inline std::vector<std::pair<int, int>> ink_words(const xt::Image& body, std::pair<int, int> band, int gap) {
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
inline std::string clipboard() {
    return quarn::test::run_process({"xclip", "-o", "-selection", "clipboard"}).out;
}

// xclip stays behind to serve the selection: its output goes elsewhere, so that the run ends now. The
// process left behind takes the selection only after the run ended, and on a loaded machine it can take
// it from a copy made in the meantime: a text that is not empty is waited for until it reads back.
inline void set_clipboard(const std::string& text) {
    quarn::test::run_process(
        {"sh", "-c", "printf %s \"$0\" | xclip -i -selection clipboard >/dev/null 2>&1", text});
    if (!text.empty()) wait_for([&] { return clipboard() == text; });
}

class PreviewScreenTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto error = quarn::ui::platform::testing::ensure_xvfb()) GTEST_SKIP() << *error;
        project = app.home() / "proj";
        std::filesystem::create_directories(project);
    }
    // A failed test shows the end of each program's log, so that a failure on another machine can be read.
    void TearDown() override {
        if (HasFailure()) print_log_ends(app.home());
    }
    // The window beside the build's other failure pictures, named after the test as well, since tests
    // run side by side.
    void snap(const std::string& name) {
        std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(test.begin(), test.end(), '/', '-');
        if (auto w = grab(kX, kY, kWidth, kHeight))
            xt::write_png(std::string(QUARN_BINARY_DIR) + "/actual-explorer-" + test + "-" + name + ".png",
                          *w);
    }
    // The application on the project folder (or on no folder, as when started again: it shows the
    // server's sessions) with client.json's look, its window at (kX, kY), and an xdg-open on PATH that
    // appends its arguments to `opened`.
    void start(const std::string& client_json, bool on_project = true) {
        const auto home = app.home();
        write_server_json(home, port, secret, "", server_sections, server_log);
        std::filesystem::create_directories(home / ".ostrelterminal");
        std::ofstream(home / ".ostrelterminal" / "client.json") << client_json;
        const auto tools = home / "tools";
        std::filesystem::create_directories(tools);
        {
            std::ofstream script(tools / "xdg-open");
            script << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << opened.string() << "'\n";
        }
        std::filesystem::permissions(tools / "xdg-open", std::filesystem::perms::owner_all);
        std::vector<std::string> env = {"HOME=" + home.string(),
                                        "DISPLAY=" + std::string(std::getenv("DISPLAY")),
                                        "PATH=" + tools.string() + ":" + std::string(std::getenv("PATH")),
                                        "PORT=" + std::to_string(port),
                                        "CONFIG_PORT=" + std::to_string(quarn::test::free_port()),
                                        "SHELL=" + shell,
                                        "HISTFILE=",
                                        "LIBGL_ALWAYS_SOFTWARE=1"};
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        // The grammars' folder where an installed program finds it, beside its bin folder.
        if (with_grammars && !std::filesystem::exists(home / "share"))
            std::filesystem::create_directory_symlink(
                std::filesystem::path(QUARN_BIN_DIR).parent_path() / "share", home / "share");
        std::vector<std::string> argv = {app.program().string()};
        if (on_project) argv.push_back(project.string());
        pid = spawn_with(env, argv);
        std::vector<std::string> windows;
        ASSERT_TRUE(wait_for([&] { return (windows = visible_windows(pid)).size() == 1; }, 90s))
            << "no window; log folder " << (home / ".ostrelterminal/logs/quarn").string();
        main_window = windows[0];
        xdotool({"windowmove", main_window, std::to_string(kX), std::to_string(kY)});
        xdotool({"windowsize", main_window, std::to_string(kWidth), std::to_string(kHeight)});
    }
    // Until the start-up terminal shows its first output (the prompt) at the top left of the terminal
    // area. Before that the window has no terminal: a click into it lands on the empty tab's button,
    // which opens another terminal, and keys typed reach no shell.
    bool wait_for_first_prompt() {
        return wait_for([&] {
            const auto corner = grab(kX + 226, kY + 44, 120, 24);
            return corner && !ink_bands(*corner).empty();
        });
    }
    // The body, once two grabs a moment apart agree (the frame has settled).
    std::optional<xt::Image> settled_body(int height = kBodyH, std::size_t min_bands = 2) {
        std::optional<xt::Image> last, now;
        wait_for([&] {
            last = std::move(now);
            now = grab(kBodyX, kBodyY, kBodyW, height);
            return last && now && last->rgba == now->rgba && ink_bands(*now).size() >= min_bands;
        });
        return now;
    }
    // The body above the toasts' corner against reference `name`.
    void expect_body_reference(const std::string& name) {
        expect_area_reference(kBodyX, kBodyY, kBodyW, kReferenceH, name);
    }
    // A rectangle of the screen against reference `name`: settled when the references are being
    // written, else grabbed until it matches, for a generous while on a loaded machine.
    void expect_area_reference(int x, int y, int w, int h, const std::string& name) {
        std::optional<xt::Image> area;
        if (widgets::testing::updating_references()) {
            std::optional<xt::Image> last;
            wait_for([&] {
                last = std::move(area);
                area = grab(x, y, w, h);
                return last && area && last->rgba == area->rgba && !ink_bands(*area).empty();
            });
        } else {
            const auto expected = xt::read_png(std::string(QUARN_APP_REFERENCE_DIR) + "/" + name);
            wait_for([&] {
                area = grab(x, y, w, h);
                return area && expected && widgets::testing::matches_reference(*area, *expected);
            });
        }
        ASSERT_TRUE(area);
        widgets::testing::expect_reference(*area, QUARN_APP_REFERENCE_DIR, name);
    }
    // client.json's theme for a look.
    static std::string look_json(const widgets::testing::Look& look) {
        return std::string(R"({"theme_mode": ")") + (look.dark ? "dark" : "light") +
               R"(", "window_theme": ")" + std::string(widgets::window_theme_name(look.theme)) + "\"}";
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
    // The log lines of `program` ("quarn", or "quarn-server" with `server_log`) holding `needle`, in order.
    std::vector<std::string> log_lines(const std::string& program, const std::string& needle) {
        std::vector<std::string> lines;
        std::error_code ec;
        for (const auto& entry :
             std::filesystem::directory_iterator(app.home() / ".ostrelterminal" / "logs" / program, ec)) {
            std::ifstream in(entry.path());
            for (std::string line; std::getline(in, line);)
                if (line.find(needle) != std::string::npos) lines.push_back(line);
        }
        return lines;
    }
    std::vector<std::string> server_lines(const std::string& needle) {
        return log_lines("quarn-server", needle);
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
    // Whether the server writes its log under the home's ".ostrelterminal/logs/quarn-server".
    bool server_log = false;
    // Top-level sections of server.json after the server's own.
    std::string server_sections;
    // The terminal's shell.
    std::string shell = "/bin/sh";
    // More variables for both programs ("NAME=value").
    std::vector<std::string> extra_env;
    // Syntax colours from the build's grammar bundles (else the copied program finds none).
    bool with_grammars = false;
    std::filesystem::path opened = app.home() / "opened.txt";
    const std::uint16_t port = quarn::test::free_port();
    const std::string secret = "correct-horse-42";
    pid_t pid = -1;
    std::string main_window;
};

}  // namespace quarn::app::test

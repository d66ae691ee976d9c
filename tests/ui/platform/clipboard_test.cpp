#include <gtest/gtest.h>
#include <signal.h>

#include <random>
#include <thread>

#include "ui/platform/app.hpp"
#include "ui/platform/clipboard_image.hpp"
#include "ui/platform/support/app_fixture.hpp"

// Xlib comes last: its macros (None, Bool, Status) clash with names in the headers above.
#include <X11/Xlib.h>

namespace quarn::ui::platform {
namespace {

class ClipboardOnScreen : public testing::OnScreenTest {
protected:
    bool clipboard_owned() {
        Display* d = app_->display();
        return XGetSelectionOwner(d, XInternAtom(d, "CLIPBOARD", False)) != None;
    }
};

TEST_F(ClipboardOnScreen, TextRoundTripsWithAnotherClient) {
    // Ours to theirs: the UI thread keeps serving the selection while xclip reads it.
    set_clipboard_text("hello, 世界");
    auto out = testing::run_program({"xclip", "-o", "-selection", "clipboard"}, pumper());
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.out, "hello, 世界");

    // Theirs to ours: xclip owns the selection while it runs in the foreground.
    const int pid = testing::spawn_program(
        {"xclip", "-quiet", "-loops", "100", "-i", "-selection", "clipboard"}, "from xclip ✓");
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(testing::pump_until(
        [&] {
            auto t = get_clipboard_text();
            return t && *t == "from xclip ✓";
        },
        pumper()));
    // Another thread reads it through a connection of its own.
    std::optional<std::string> from_worker;
    std::thread([&] { from_worker = get_clipboard_text(); }).join();
    EXPECT_EQ(from_worker, std::optional<std::string>("from xclip ✓"));
    ::kill(pid, SIGTERM);
    testing::wait_program(pid, pumper(), std::chrono::seconds(5));
}

TEST_F(ClipboardOnScreen, WorkerThreadsHandTheirTextToTheUiThread) {
    std::thread([] { set_clipboard_text("set by a worker"); }).join();
    pump();
    ASSERT_TRUE(clipboard_owned());
    auto out = testing::run_program({"xclip", "-o", "-selection", "clipboard"}, pumper());
    EXPECT_EQ(out.out, "set by a worker");
}

TEST_F(ClipboardOnScreen, PngOfferedToAnotherClientUntilTheSelectionIsTaken) {
    // Small enough for one property, and large enough for INCR pieces.
    std::mt19937 random(7);
    for (const std::size_t size : {std::size_t{1000}, std::size_t{3} << 20}) {
        std::string png(size, '\0');
        for (auto& c : png)
            c = static_cast<char>(random());
        ASSERT_TRUE(offer_clipboard_png({png.begin(), png.end()}));
        auto targets =
            testing::run_program({"xclip", "-o", "-selection", "clipboard", "-t", "TARGETS"}, pumper());
        EXPECT_NE(targets.out.find("image/png"), std::string::npos) << targets.out;
        auto out =
            testing::run_program({"xclip", "-o", "-selection", "clipboard", "-t", "image/png"}, pumper());
        EXPECT_EQ(out.status, 0);
        EXPECT_EQ(out.out.size(), size);
        EXPECT_TRUE(out.out == png) << "size " << size;
        EXPECT_TRUE(clipboard_offers_image());
    }
    // Another owner ends the offer.
    set_clipboard_text("text now");
    ASSERT_TRUE(testing::pump_until([] { return !clipboard_offers_image(); }, pumper()));
    EXPECT_EQ(testing::run_program({"xclip", "-o", "-selection", "clipboard"}, pumper()).out, "text now");
    EXPECT_FALSE(offer_clipboard_png({}));
}

TEST_F(ClipboardOnScreen, PointerPositionIsInScreenPoints) {
    auto r = testing::run_program({"xdotool", "mousemove", "321", "123"}, pumper());
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(cursor_pos(), std::make_pair(321, 123));
    EXPECT_FALSE(is_primary_mouse_button_down());
}

}  // namespace
}  // namespace quarn::ui::platform

// Reference images of the host desktop window's chrome on a private Xvfb, one per look (light Amber,
// dark Cosmos): the title bar over the preparing overlay, the refused-capture notice, the notice of a
// stream that is gone, the menu, and a picture with the screen server's notice along its bottom.
// Compared with PNGs in tests/app_remote/reference within a tolerance; regenerate them with
// QUARN_UPDATE_UI_REFERENCE=1 after an intended change of the look.

// Widget headers first: inside quarn::app they say `ui::` for the framework.
// clang-format off
#include "app_widgets/support/reference_image.hpp"
// clang-format on

#include "app/i18n/i18n.hpp"
#include "app/ui/screen_viewer/host/host_window.hpp"

namespace quarn::app::ui::debug::remote::host {
namespace {

using namespace std::chrono_literals;

// A stream that has sent no picture yet; `refused` says the host refused capture. With `picture` it
// paints a plain one, and `notice_text` is the screen server's notice.
class NoPictureYet : public StreamAccess {
public:
    bool refused_capture = false;
    bool picture = false;
    std::optional<std::string> notice_text;

    std::optional<std::pair<std::uint32_t, std::uint32_t>> frame_size(const std::string&) const override {
        return std::nullopt;
    }
    std::optional<app_state::screen::ScreenCursor> cursor(const std::string&) const override {
        return std::nullopt;
    }
    bool active(const std::string&) const override { return false; }
    bool refused(const std::string&) const override { return refused_capture; }
    std::optional<std::uint8_t> platform(const std::string&) const override { return 3; }
    std::optional<Rect> paint_frame(DrawContext& dc, Rect area, const std::string&) override {
        if (!picture) return std::nullopt;
        dc.fill_rect(area, Color::rgba(40, 120, 90));
        return area;
    }
    std::optional<std::string> notice(const std::string&) const override { return notice_text; }
    void frame_rendered(const std::string&) override {}
    void send_input(const std::string&, std::vector<InputEvent>) override {}
    void set_quality(const std::string&, std::uint8_t) override {}
    void local_cursor_moved(const std::string&, std::uint32_t, std::uint32_t, std::uint32_t,
                            std::uint32_t) override {}
};

using HostChromeReference = widgets::testing::ReferenceOnScreen;

TEST_P(HostChromeReference, TitleBarOverlaysAndMenuMatchTheirReferences) {
    i18n::set_current_locale(i18n::Locale::En);
    pointer(1000, 740);  // nothing hovered
    auto streams = std::make_shared<NoPictureYet>();
    HostWindow host(look().colors(), streams);
    // The preparing overlay stays up while its clock does not move.
    auto clock = HostPanel::Clock::now();
    host.panel().clock = [&clock] { return clock; };
    host.set_stream_source("display:0");
    host.show(0, 0, 800, 600);
    ASSERT_TRUE(wait([&] { return host.window().is_open(); }));
    expect_screen(800, 600, QUARN_APP_REMOTE_REFERENCE_DIR, look().file_name("host-preparing"));

    streams->refused_capture = true;
    host.window().request_repaint();
    expect_screen(800, 600, QUARN_APP_REMOTE_REFERENCE_DIR, look().file_name("host-refused"));

    // No picture in time and no refusal: the stream is gone, which the window says (it is no matter of
    // permissions).
    streams->refused_capture = false;
    clock += 9s;
    host.window().request_repaint();
    expect_screen(800, 600, QUARN_APP_REMOTE_REFERENCE_DIR, look().file_name("host-gone"));

    host.panel().show_context_menu(120, 40);
    ASSERT_TRUE(wait([&] { return host.panel().context_menu() && host.panel().context_menu()->is_open(); }));
    expect_screen(800, 600, QUARN_APP_REMOTE_REFERENCE_DIR, look().file_name("host-menu"));
    host.panel().close_popup();

    streams->picture = true;
    streams->notice_text = "Input is not sent: this window is on the display it shows";
    host.window().request_repaint();
    expect_screen(800, 600, QUARN_APP_REMOTE_REFERENCE_DIR, look().file_name("host-notice"));
    host.hide();
    if (widgets::testing::updating_references()) GTEST_SKIP() << "reference images written";
}

INSTANTIATE_TEST_SUITE_P(Looks, HostChromeReference,
                         widgets::testing::looks(widgets::WindowThemeConfig::Cosmos),
                         widgets::testing::look_test_name);

}  // namespace
}  // namespace quarn::app::ui::debug::remote::host

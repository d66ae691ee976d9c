// The terminal pane's glyphs on a private Xvfb, in every monospaced family the settings offer at 14 and
// 17 points: underscores, descenders and brackets stay inside their cells. Compared with PNGs in
// tests/app_widgets/reference; regenerate them with QUARN_UPDATE_UI_REFERENCE=1 after an intended
// change of the look.

// Widget headers first: inside quarn::app they say `ui::` for the framework, which the namespace
// quarn::app::ui hides once declared (so the include sorter must leave them here).
// clang-format off
#include "app_widgets/support/reference_image.hpp"
#include "app_widgets/support/host_window.hpp"
// clang-format on

#include <cctype>

#include "app/platform/desktop.hpp"
#include "app/support/harness.hpp"
#include "app/support/model.hpp"
#include "app/ui/terminal_view.hpp"

namespace quarn::app::terminal::testing {
namespace {

namespace xt = quarn::ui::platform::testing;

constexpr std::string_view kLine = "a_b gjpqy |[{";
constexpr int kColumns = 13;

// "DejaVu Sans Mono" at 14 → "terminal-glyphs-dejavu-sans-mono-14.png".
std::string reference_name(const std::string& family, int size) {
    std::string name = "terminal-glyphs-";
    for (char c : family)
        name += std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c)) : '-';
    return name + "-" + std::to_string(size) + ".png";
}

int difference(const std::uint8_t* pixel, quarn::ui::Color colour) {
    const int want[3] = {colour.r(), colour.g(), colour.b()};
    int most = 0;
    for (int c = 0; c < 3; ++c)
        most = std::max(most, std::abs(pixel[c] - want[c]));
    return most;
}

class TerminalGlyphs : public widgets::testing::WidgetsOnScreen {
protected:
    void SetUp() override {
        WidgetsOnScreen::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        quarn::ui::platform::FORCE_SYNC_FRAMES = true;
        harness = std::make_unique<app::test::Harness>();
        id = core::SessionId::new_random();
        {
            auto s = harness->state();
            s->client = std::make_shared<app::test::RecordingClient>();
            s->ensure_runtime(id, core::TerminalSize{1, kColumns + 2});
            s->session_terminal(id)->write_blocking()->process(kLine);
        }
    }
    void TearDown() override {
        view.reset();
        host.reset();
        harness.reset();
        quarn::ui::platform::FORCE_SYNC_FRAMES = false;
        WidgetsOnScreen::TearDown();
    }

    // The pane in a fresh window fitting one row of the line in `family` at `size`; the screen's
    // picture of that window.
    std::optional<xt::Image> show(const std::string& family, int size) {
        {
            auto s = harness->state();
            s->terminal_font = family;
            s->terminal_font_size = static_cast<std::uint16_t>(size);
        }
        view.reset();
        host.reset();
        const auto colors =
            widgets::ThemeColors::for_mode(widgets::ThemeModeConfig::Dark, widgets::WindowThemeConfig::Frost);
        view = std::make_unique<TerminalView>(id);
        std::tie(cell_w, cell_h) = view->terminal_metrics(nullptr);
        width = 2 * kTerminalPadding + static_cast<int>(std::ceil(cell_w * (kColumns + 1)));
        height = 2 * kTerminalPadding + cell_h;
        host = std::make_unique<widgets::testing::HostWindow>(0, 0, width, height, colors);
        host->add(*view, quarn::ui::Rect{0, 0, width, height});
        view->request_focus();  // it holds the keys, so its cursor is the filled one
        if (!wait([&] { return host->window.is_shown(); })) return std::nullopt;
        settle();
        return widgets::testing::grab_screen_top(width, height);
    }

    // Rows of column `col`'s cell whose middle half is inked at least half as strongly as the
    // strongest ink of the cell of "b".
    int inked_rows(const xt::Image& shot, int col) {
        const auto palette = view->terminal_palette();
        const auto cell_x = [&](int c) {
            return kTerminalPadding + static_cast<int>(std::lround(cell_w * c));
        };
        int peak = 0;
        for (int y = kTerminalPadding; y < kTerminalPadding + cell_h; ++y)
            for (int x = cell_x(2); x < cell_x(3); ++x)
                peak = std::max(peak, difference(shot.at(x, y), palette.background));
        int rows = 0;
        const int x0 = cell_x(col), x1 = cell_x(col + 1), quarter = (x1 - x0) / 4;
        for (int y = kTerminalPadding; y < kTerminalPadding + cell_h; ++y) {
            bool all = peak > 0;
            for (int x = x0 + quarter; x < x1 - quarter; ++x)
                all = all && 2 * difference(shot.at(x, y), palette.background) >= peak;
            rows += all ? 1 : 0;
        }
        return rows;
    }

    std::unique_ptr<app::test::Harness> harness;
    core::SessionId id;
    std::unique_ptr<widgets::testing::HostWindow> host;
    std::unique_ptr<TerminalView> view;
    float cell_w = 0;
    int cell_h = 0, width = 0, height = 0;
};

TEST_F(TerminalGlyphs, UnderscoresAndDescendersStayInsideTheirCells) {
    const auto families = utils::collect_font_lists().terminal;
    ASSERT_FALSE(families.empty()) << "no monospaced family is installed";
    for (const auto& family : families) {
        for (const int size : {14, 17}) {
            SCOPED_TRACE(family + " at " + std::to_string(size));
            const auto name = reference_name(family, size);
            const auto expected = widgets::testing::updating_references()
                                      ? std::nullopt
                                      : xt::read_png(std::string(QUARN_TERMINAL_REFERENCE_DIR) + "/" + name);
            std::optional<xt::Image> shot = show(family, size);
            ASSERT_TRUE(shot.has_value());
            // Until the window shows the pane: a loaded machine may be slow to present it.
            int rounds = 0;
            widgets::testing::pump_until(
                [&] {
                    settle();
                    shot = widgets::testing::grab_screen_top(width, height);
                    if (!shot) return false;
                    const bool underscore = inked_rows(*shot, 1) > 0;
                    return expected ? underscore && widgets::testing::matches_reference(*shot, *expected)
                                    : underscore || ++rounds >= 20;
                },
                pumper(), std::chrono::seconds(30));
            ASSERT_TRUE(shot.has_value());
            EXPECT_GT(inked_rows(*shot, 1), 0) << "the underscore of \"a_b\" is not drawn";
            widgets::testing::expect_reference(*shot, QUARN_TERMINAL_REFERENCE_DIR, name);
        }
    }
    if (widgets::testing::updating_references()) GTEST_SKIP() << "reference images written";
}

}  // namespace
}  // namespace quarn::app::terminal::testing

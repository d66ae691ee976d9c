// The terminal pane's glyphs on a private Xvfb, in the monospaced families the project's set-up installs
// at 14 and 17 points: underscores, descenders and brackets stay inside their cells. Compared with PNGs
// in tests/app_widgets/reference; regenerate them with QUARN_UPDATE_UI_REFERENCE=1 after an intended
// change of the look. A desktop's further fonts (a colour emoji font among them) keep glyphs in their
// cells too.

// Widget headers first: inside quarn::app they say `ui::` for the framework, which the namespace
// quarn::app::ui hides once declared (so the include sorter must leave them here).
// clang-format off
#include "app_widgets/support/reference_image.hpp"
#include "app_widgets/support/host_window.hpp"
// clang-format on

#include <algorithm>
#include <array>
#include <cctype>
#include <iostream>

#include "app/platform/desktop.hpp"
#include "app/support/harness.hpp"
#include "app/support/model.hpp"
#include "app/ui/terminal/terminal_view.hpp"

namespace quarn::app::terminal::testing {
namespace {

namespace xt = quarn::ui::platform::testing;

constexpr std::string_view kLine = "a_b gjpqy |[{";
constexpr int kColumns = 13;

// The families with reference images: fonts-dejavu-core and fonts-thai-tlwg of the set-up's packages,
// and the URW mono that fontconfig's own configuration brings. Another machine's further families are
// not compared: their pictures are their own.
constexpr std::array<std::string_view, 4> kReferenceFamilies = {"DejaVu Sans Mono", "Nimbus Mono PS",
                                                                "Tlwg Mono", "Tlwg Typo"};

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
        harness->state()->client = std::make_shared<app::test::RecordingClient>();
        start_session(kLine, 1);
    }
    // The pane's session: `rows` rows of the line's width holding `text`.
    void start_session(std::string_view text, int rows) {
        id = core::SessionId::new_random();
        this->rows = rows;
        auto s = harness->state();
        s->ensure_runtime(id, core::TerminalSize{static_cast<std::uint16_t>(rows), kColumns + 2});
        s->session_terminal(id)->write_blocking()->process(text);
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
        height = 2 * kTerminalPadding + rows * cell_h;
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
    int cell_h = 0, width = 0, height = 0, rows = 1;
};

TEST_F(TerminalGlyphs, UnderscoresAndDescendersStayInsideTheirCells) {
    const auto offered = utils::collect_font_lists().terminal;
    std::vector<std::string> families, absent;
    for (const auto family : kReferenceFamilies)
        (std::find(offered.begin(), offered.end(), family) != offered.end() ? families : absent)
            .emplace_back(family);
    if (families.empty()) GTEST_SKIP() << "none of the reference families is installed";
    for (const auto& family : absent)
        std::cout << "[ SKIPPED  ] " << family << " is not installed (fonts-dejavu-core, fonts-thai-tlwg)\n";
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

// Where the desktop has a colour emoji font, the terminal list does not offer it, and an emoji in a
// text family falls back to it and stays inside its two cells (its bitmaps are several times a cell's
// size): the row above, the cells after the line and the letter after the emoji look as without it.
TEST_F(TerminalGlyphs, AColourEmojiStaysInsideItsTwoCells) {
    const auto lists = utils::collect_font_lists();
    const auto has = [](const std::vector<std::string>& list, std::string_view name) {
        return std::find(list.begin(), list.end(), name) != list.end();
    };
    if (!has(lists.system, "Noto Color Emoji")) GTEST_SKIP() << "Noto Color Emoji is not installed";
    if (!has(lists.terminal, "DejaVu Sans Mono")) GTEST_SKIP() << "DejaVu Sans Mono is not installed";
    EXPECT_FALSE(has(lists.terminal, "Noto Color Emoji")) << "the emoji font is offered for terminals";
    // Row 1: "a", a fox over columns 1 and 2 (only the emoji font has it), "b"; row 2 the same without
    // the fox. The cursor is hidden.
    start_session(
        "\x1b[?25l\r\na\xF0\x9F\xA6\x8A"
        "b\r\na  b",
        3);
    auto shot = show("DejaVu Sans Mono", 17);
    ASSERT_TRUE(shot.has_value());
    const auto cell_x = [&](int c) { return kTerminalPadding + static_cast<int>(std::lround(cell_w * c)); };
    const auto row_y = [&](int r) { return kTerminalPadding + r * cell_h; };
    // Ink against the padding's corner: the window's tint shifts the palette's background a little.
    const auto inked = [&](int x0, int y0, int x1, int y1) {
        const std::uint8_t* corner = shot->at(0, 0);
        const auto background = quarn::ui::Color::rgba(corner[0], corner[1], corner[2]);
        int count = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                count += difference(shot->at(x, y), background) > 48 ? 1 : 0;
        return count;
    };
    // Pixels of column `col` that differ between rows 1 and 2.
    const auto unlike = [&](int col) {
        int count = 0;
        for (int y = 0; y < cell_h; ++y)
            for (int x = cell_x(col); x < cell_x(col + 1); ++x) {
                const std::uint8_t* below = shot->at(x, row_y(2) + y);
                count += difference(shot->at(x, row_y(1) + y),
                                    quarn::ui::Color::rgba(below[0], below[1], below[2])) > 48
                             ? 1
                             : 0;
            }
        return count;
    };
    // Until the window shows the pane: a loaded machine may be slow to present it.
    widgets::testing::pump_until(
        [&] {
            settle();
            shot = widgets::testing::grab_screen_top(width, height);
            return shot && inked(cell_x(1), row_y(1), cell_x(3), row_y(2)) > 0 &&
                   inked(0, row_y(2), width, height) > 0;
        },
        pumper(), std::chrono::seconds(30));
    ASSERT_TRUE(shot.has_value());
    EXPECT_GT(inked(cell_x(1), row_y(1), cell_x(3), row_y(2)), 0) << "the emoji is not drawn";
    EXPECT_EQ(inked(0, 0, width, row_y(1)), 0) << "ink above the emoji's row";
    EXPECT_EQ(inked(cell_x(4), row_y(1), width, row_y(2)), 0) << "ink after the line";
    EXPECT_EQ(unlike(0), 0) << "the letter before the emoji is drawn over";
    EXPECT_EQ(unlike(3), 0) << "the letter after the emoji is drawn over";
}

}  // namespace
}  // namespace quarn::app::terminal::testing

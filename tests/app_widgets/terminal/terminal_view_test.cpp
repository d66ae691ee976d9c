// The terminal pane on the real model: keys, mouse reports, selection, wheel, links, drops and
// painting, with a recording client in place of the server connection.
#include "app/ui/terminal/terminal_view.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "app/support/fixtures.hpp"
#include "app/support/harness.hpp"
#include "app/support/model.hpp"
#include "app/ui/terminal/terminal_container.hpp"
#include "app/widgets/theme/theme.hpp"
#include "app_widgets/support/scoped_style.hpp"
#include "core/protocol/messages.hpp"
#include "ui/draw_command.hpp"
#include "ui/draw_context.hpp"
#include "ui/text_measurer.hpp"

namespace quarn::app::test {
namespace {

using quarn::ui::Key;
using quarn::ui::KeyCode;
using quarn::ui::KeyEvent;
using quarn::ui::Modifiers;
using quarn::ui::MouseEvent;
using Kind = quarn::ui::MouseButton::Kind;
using app::terminal::TerminalContainer;
using app::terminal::TerminalView;

// Fixed-advance measurer at 14 points: cells of 7 x 18 pixels.
constexpr int kCellW = 7;
constexpr int kCellH = 18;

int cx(int col) {
    return 8 + col * kCellW + 3;
}
int cy(int row) {
    return 8 + row * kCellH + 5;
}

class TerminalViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        quarn::ui::set_text_measurer(std::make_shared<quarn::ui::FixedAdvanceTextMeasurer>());
        harness = std::make_unique<Harness>();
        client = std::make_shared<RecordingClient>();
        id = core::SessionId::new_random();
        {
            auto s = harness->state();
            s->client = client;
            s->ensure_runtime(id, core::TerminalSize{24, 80});
            s->set_clipboard_text = [this](const std::string& text) -> expected<void, std::string> {
                clipboard.push_back(text);
                return {};
            };
        }
        colors =
            widgets::ThemeColors::for_mode(widgets::ThemeModeConfig::Dark, widgets::WindowThemeConfig::Frost);
        style = std::make_unique<widgets::testing::ScopedStyle>(colors);
        view = std::make_unique<TerminalView>(id);
        view->arrange(quarn::ui::Rect{0, 0, 80 * kCellW + 16, 24 * kCellH + 16});
    }
    void TearDown() override {
        view.reset();
        style.reset();
        harness.reset();
        TerminalView::set_url_opener(nullptr);
        quarn::ui::set_text_measurer(nullptr);
    }

    void feed(std::string_view bytes) {
        auto s = harness->state();
        s->session_terminal(id)->write_blocking()->process(bytes);
    }
    // Everything typed into the session since the last call, joined.
    std::string typed() {
        apply();
        std::string out;
        for (const auto& input : client->sent_of<core::protocol::Input>())
            out.append(input.data.begin(), input.data.end());
        client->sent.clear();
        return out;
    }
    // The view's intents, applied as the main loop does on its turn.
    void apply() { harness->turn(0ms); }
    std::uint64_t scroll_offset() {
        apply();
        return harness->state()->session_runtimes.at(id).scroll_offset;
    }
    app::terminal::Selection selection() {
        apply();
        auto s = harness->state();
        return s->session_terminal(id)->read_blocking()->selection_absolute();
    }
    void key(KeyCode k, std::string text, std::uint8_t mods = 0) {
        view->on_key_down(KeyEvent{std::move(text), k, Modifiers{mods}});
    }
    MouseEvent mouse(Kind button, int col, int row, bool shift = false) {
        MouseEvent e;
        e.button.kind = button;
        e.x = cx(col);
        e.y = cy(row);
        e.shift = shift;
        return e;
    }
    std::vector<quarn::ui::DrawCommand> paint() {
        auto ctx = *quarn::ui::DrawContext::begin_recording(1.0f);
        view->paint(ctx);
        return std::move(ctx).finish_recording();
    }

    std::unique_ptr<Harness> harness;
    std::shared_ptr<RecordingClient> client;
    core::SessionId id;
    widgets::ThemeColors colors;
    std::unique_ptr<widgets::testing::ScopedStyle> style;
    std::unique_ptr<TerminalView> view;
    std::vector<std::string> clipboard;
};

TEST_F(TerminalViewTest, KeysFollowTheProgramsModes) {
    key(KeyCode::character(U'a'), "a");
    key(KeyCode::of(Key::Up), "");
    EXPECT_EQ(typed(), "a\x1b[A");
    feed("\x1b[?1h");  // application cursor keys
    key(KeyCode::of(Key::Up), "");
    EXPECT_EQ(typed(), "\x1bOA");
    feed("\x1b[>3u");  // kitty: disambiguate + event types
    key(KeyCode::character(U'a'), "\x01", Modifiers::kCtrl);
    view->on_key_up(KeyEvent{"", KeyCode::of(Key::Up), Modifiers{}});
    EXPECT_EQ(typed(), "\x1b[97;5u\x1b[1;1:3A");
    feed("\x1b[<u");
    // Command+C with nothing selected is taken and sends nothing; Command+Shift+C is encoded.
    EXPECT_EQ(view->on_key_down(KeyEvent{"c", KeyCode::character(U'c'), Modifiers{Modifiers::kMeta}}),
              quarn::ui::EventResult::Consume);
    EXPECT_EQ(typed(), "");
    EXPECT_TRUE(clipboard.empty());
    // A key that encodes to nothing goes on to the window.
    EXPECT_EQ(view->on_key_down(KeyEvent{"", KeyCode::of(Key::F13), Modifiers{}}),
              quarn::ui::EventResult::Bubble);
}

TEST_F(TerminalViewTest, MouseReportsAndShiftSelects) {
    feed("\x1b[?1002h\x1b[?1006h");
    view->on_mouse_down(mouse(Kind::Left, 2, 1));
    auto drag = mouse(Kind::Left, 3, 1);
    view->on_mouse_move(drag);
    view->on_mouse_move(drag);  // same cell: no second report
    view->on_mouse_up(mouse(Kind::Left, 3, 1));
    EXPECT_EQ(typed(), "\x1b[<0;3;2M\x1b[<32;4;2M\x1b[<0;4;2m");
    // Shift keeps the pointer for selection inside a full-screen program.
    view->on_mouse_down(mouse(Kind::Left, 2, 1, true));
    view->on_mouse_move(mouse(Kind::Left, 6, 1, true));
    view->on_mouse_up(mouse(Kind::Left, 6, 1, true));
    EXPECT_EQ(typed(), "");
    ASSERT_TRUE(selection());
    // Any-motion mode reports moves without a button; wheel reports ignore Shift.
    feed("\x1b[?1003h");
    view->on_mouse_move(mouse(Kind::NoButton, 9, 0));
    quarn::ui::WheelEvent wheel;
    wheel.x = cx(1);
    wheel.y = cy(1);
    wheel.delta_y = 1;
    view->on_mouse_wheel(wheel);
    EXPECT_EQ(typed().substr(0, 11), "\x1b[<35;10;1M");
}

TEST_F(TerminalViewTest, DragSelectsAndAClickCopies) {
    feed("hello world\r\nsecond line");
    view->on_mouse_down(mouse(Kind::Left, 3, 0));
    view->on_mouse_move(mouse(Kind::Left, 7, 0));
    view->on_mouse_up(mouse(Kind::Left, 7, 0));
    auto sel = selection();
    ASSERT_TRUE(sel);
    EXPECT_EQ(sel->first.col, 3u);
    EXPECT_EQ(sel->second.col, 6u);  // the cell under the pointer is not taken when dragging right
    // Right to left takes the anchor cell.
    view->on_mouse_down(mouse(Kind::Left, 7, 0));
    view->on_mouse_move(mouse(Kind::Left, 3, 0));
    view->on_mouse_up(mouse(Kind::Left, 3, 0));
    EXPECT_EQ(selection()->second.col, 7u);
    // A click without a drag copies and removes the selection.
    view->on_mouse_down(mouse(Kind::Left, 0, 1));
    view->on_mouse_up(mouse(Kind::Left, 0, 1));
    apply();
    ASSERT_EQ(clipboard.size(), 1u);
    EXPECT_EQ(clipboard[0], "lo wo");
    EXPECT_FALSE(selection());
    // Pressing and releasing within one cell selects nothing.
    view->on_mouse_down(mouse(Kind::Left, 4, 1));
    view->on_mouse_up(mouse(Kind::Left, 4, 1));
    EXPECT_FALSE(selection());
    EXPECT_EQ(clipboard.size(), 1u);
}

TEST_F(TerminalViewTest, WheelScrollsHistoryOrTheProgram) {
    std::string lines;
    for (int i = 0; i < 100; ++i)
        lines += "line " + std::to_string(i) + "\r\n";
    feed(lines);
    quarn::ui::WheelEvent wheel;
    wheel.x = cx(1);
    wheel.y = cy(1);
    wheel.delta_y = 1;  // one notch toward older output: 10 lines
    view->on_mouse_wheel(wheel);
    EXPECT_EQ(scroll_offset(), 10u);
    wheel.delta_y = -1;
    view->on_mouse_wheel(wheel);
    EXPECT_EQ(scroll_offset(), 0u);
    wheel.delta_y = 5;
    view->on_mouse_wheel(wheel);
    // Typing returns to the live screen.
    key(KeyCode::character(U'x'), "x");
    EXPECT_EQ(scroll_offset(), 0u);
    typed();
    // In the alternate screen without mouse mode the wheel sends at most 10 arrow keys.
    feed("\x1b[?1049h");
    wheel.delta_y = 3;
    view->on_mouse_wheel(wheel);
    std::string expected;
    for (int i = 0; i < 10; ++i)
        expected += "\x1b[A";
    EXPECT_EQ(typed(), expected);
}

TEST_F(TerminalViewTest, LinksUnderlineAndOpenOnAClick) {
    std::vector<std::string> opened;
    TerminalView::set_url_opener([&](const std::string& url) { opened.push_back(url); });
    feed("see https://example.com/a(b)). x\r\n");
    feed("\x1b]8;;https://osc.example/t\x1b\\click\x1b]8;;\x1b\\ javascript:alert(1)");
    view->on_mouse_move(mouse(Kind::NoButton, 10, 0));
    ASSERT_TRUE(view->hovered_link());
    EXPECT_EQ(*view->hovered_link()->target, "https://example.com/a(b)");
    ASSERT_EQ(view->hovered_link()->segments.size(), 1u);
    EXPECT_EQ(view->hovered_link()->segments[0].start, 4u);
    EXPECT_EQ(view->hovered_link()->segments[0].end, 28u);
    // Painted underlined in the accent colour.
    bool underline = false;
    for (const auto& cmd : paint())
        if (const auto* fill = std::get_if<quarn::ui::cmd::FillRect>(&cmd))
            underline =
                underline || (fill->color == colors.accent && fill->rect.h == 1 && fill->rect.w > kCellW);
    EXPECT_TRUE(underline);
    view->on_mouse_down(mouse(Kind::Left, 10, 0));
    view->on_mouse_up(mouse(Kind::Left, 10, 0));
    view->on_mouse_move(mouse(Kind::NoButton, 2, 1));
    ASSERT_TRUE(view->hovered_link());
    EXPECT_EQ(*view->hovered_link()->target, "https://osc.example/t");
    view->on_mouse_down(mouse(Kind::Left, 2, 1));
    view->on_mouse_up(mouse(Kind::Left, 2, 1));
    // Not a scheme of ours: no link.
    view->on_mouse_move(mouse(Kind::NoButton, 12, 1));
    EXPECT_FALSE(view->hovered_link());
    view->on_mouse_down(mouse(Kind::Left, 12, 1));
    view->on_mouse_up(mouse(Kind::Left, 12, 1));
    EXPECT_EQ(opened, (std::vector<std::string>{"https://example.com/a(b)", "https://osc.example/t"}));
}

TEST_F(TerminalViewTest, DroppedPathsAreTypedQuoted) {
    quarn::ui::DndInfo drop{quarn::ui::DndData::files({"/tmp/a b", "/tmp/it's", ""}), cx(0), cy(0)};
    EXPECT_EQ(view->on_dnd_drop(drop), quarn::ui::EventResult::Consume);
    EXPECT_EQ(typed(), "'/tmp/a b' '/tmp/it'\\''s'");
    // A line end inside the name is typed escaped, so that it ends no line.
    quarn::ui::DndInfo bad{quarn::ui::DndData::files({"/tmp/x\nrm -rf ~"}), cx(0), cy(0)};
    EXPECT_EQ(view->on_dnd_drop(bad), quarn::ui::EventResult::Consume);
    EXPECT_EQ(typed(), "$'/tmp/x\\nrm -rf ~'");
    quarn::ui::DndInfo text{quarn::ui::DndData::text("echo hi"), cx(0), cy(0)};
    view->on_dnd_drop(text);
    EXPECT_EQ(typed(), "echo hi");
}

TEST_F(TerminalViewTest, SmallFilesDroppedOnARemoteSessionAreUploaded) {
    app::test::TempHome home;
    const auto small = home.path() / "small.txt";
    const auto big = home.path() / "big.bin";
    std::ofstream(small) << "x";
    std::ofstream(big) << std::string(2 << 20, 'b');
    {
        auto s = harness->state();
        core::SessionInfo info;
        info.id = id;
        info.server_id = "another-server";
        s->sessions.push_back(info);
    }
    // Under 1 MiB: handed to the upload (the stand-in client carries no bodies, so it fails there).
    quarn::ui::DndInfo drop{quarn::ui::DndData::files({small.string()}), cx(0), cy(0)};
    EXPECT_EQ(view->on_dnd_drop(drop), quarn::ui::EventResult::Consume);
    EXPECT_TRUE(harness->run_until([&](app_state::AppState&) {
        for (const auto& t : harness->status_texts())
            if (t.starts_with("TempFileUpload: ")) return true;
        return false;
    })) << ::testing::PrintToString(harness->status_texts());
    EXPECT_EQ(typed(), "");
    // A 2 MiB file, or a list holding one, is typed as its quoted path.
    quarn::ui::DndInfo large{quarn::ui::DndData::files({small.string(), big.string()}), cx(0), cy(0)};
    EXPECT_EQ(view->on_dnd_drop(large), quarn::ui::EventResult::Consume);
    EXPECT_EQ(typed(), "'" + small.string() + "' '" + big.string() + "'");
}

TEST_F(TerminalViewTest, PaintDrawsRunsCursorAndPlaceholder) {
    feed("\x1b[31mred\x1b[0m   \x1b[44m  \x1b[0m");
    view->request_focus();  // the view that holds the keys draws the filled cursor
    auto commands = paint();
    std::vector<const quarn::ui::cmd::DrawCellRun*> runs;
    std::vector<const quarn::ui::cmd::FillRect*> fills;
    for (const auto& c : commands) {
        if (const auto* r = std::get_if<quarn::ui::cmd::DrawCellRun>(&c)) runs.push_back(r);
        if (const auto* f = std::get_if<quarn::ui::cmd::FillRect>(&c)) fills.push_back(f);
    }
    ASSERT_EQ(runs.size(), 1u);  // one run per line; trailing blanks are not drawn
    EXPECT_EQ(*runs[0]->text, "red");
    EXPECT_EQ(runs[0]->rect, (quarn::ui::Rect{8, 8, 3 * kCellW, kCellH}));
    EXPECT_FLOAT_EQ(runs[0]->cell_width, 7.0f);
    // Background runs: the blue cells, then the cursor cell in the accent colour.
    const auto blue = app::terminal::palette_for_theme("", true).ansi[4];
    bool blue_run = false, cursor = false;
    for (const auto* f : fills) {
        blue_run = blue_run || (f->color == blue &&
                                f->rect == quarn::ui::Rect{8 + 6 * kCellW, 8, 2 * kCellW, kCellH + 1});
        cursor = cursor || (f->color == colors.accent &&
                            f->rect == quarn::ui::Rect{8 + 8 * kCellW, 8, kCellW, kCellH + 1});
    }
    EXPECT_TRUE(blue_run);
    EXPECT_TRUE(cursor);
    // An unchanged screen paints from the cache with the same result.
    EXPECT_EQ(paint(), commands);
    // Without a connection the placeholder text is drawn and no cell.
    harness->state()->client.reset();
    bool placeholder = false;
    for (const auto& c : paint()) {
        EXPECT_FALSE(std::holds_alternative<quarn::ui::cmd::DrawCellRun>(c));
        placeholder = placeholder || std::holds_alternative<quarn::ui::cmd::DrawTextEx>(c);
    }
    EXPECT_TRUE(placeholder);
}

TEST_F(TerminalViewTest, PaintRecordsTheCursorsRowForWhatFloatsAbove) {
    const auto row_at = [&](int row) {
        return quarn::ui::Rect{0, 8 + row * kCellH, view->frame().w, kCellH};
    };
    feed("$ ");
    paint();
    EXPECT_EQ(view->cursor_row(), row_at(0));
    // Output pushed the prompt to the last row.
    for (int i = 0; i < 30; ++i)
        feed("line\r\n");
    feed("$ ");
    paint();
    EXPECT_EQ(view->cursor_row(), row_at(23));
    // Scrolled back in history, the prompt is out of view.
    harness->state()->session_runtimes.at(id).scroll_offset = 24;
    paint();
    EXPECT_EQ(view->cursor_row(), std::nullopt);
}

}  // namespace
}  // namespace quarn::app::test

// The terminal pane on screen against the real server and bash, driven by xdotool: typing and its
// pixels, fast typing at random intervals, AltGr, selection and copy, the wheel over history, the split
// divider and link clicks, and keys and pastes that arrive whole and in order while output floods.
// Regenerate the reference image with QUARN_UPDATE_UI_REFERENCE=1 after an intended change of the look.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "app_widgets/support/x_clients.hpp"
#include "app_widgets/terminal/pane_on_screen.hpp"
#include "core/protocol/messages.hpp"
#include "ui/platform/render_thread.hpp"

namespace quarn::app::terminal::testing {
namespace {

namespace fs = std::filesystem;
using quarn::ui::KeyCode;
using quarn::ui::KeyEvent;
using quarn::ui::Modifiers;
using quarn::ui::platform::testing::Image;

Image crop(const Image& full, int x, int y, int w, int h) {
    Image out;
    out.width = w;
    out.height = h;
    for (int row = y; row < y + h; ++row)
        out.rgba.insert(out.rgba.end(), full.at(x, row), full.at(x, row) + w * 4);
    return out;
}

TEST_F(PaneOnScreen, TypedTextEchoesAndMatchesTheReference) {
    focus_and_prompt();
    xdotool({"type", "--delay", "30", "echo hello"});
    xdotool({"key", "Return"});
    ASSERT_TRUE(wait([&] {
        const auto text = screen();
        return has_line(text, "$ echo hello") && has_line(text, "hello") && has_line(text, "$");
    })) << screen();
    ASSERT_TRUE(wait([&] { return painted("$ echo hello") && painted("hello"); }))
        << ::testing::PrintToString(painted_runs());

    std::optional<Image> shot;
    for (int i = 0; i < 10; ++i) {
        for (int k = 0; k < 5; ++k)
            turn();
        auto full = quarn::ui::platform::testing::grab_window(app::widgets::testing::root_window_id());
        ASSERT_TRUE(full.has_value());
        const auto [x, y] = at(0, 0);
        shot = crop(*full, x, y, kWindowW, kWindowH);
    }
    const std::string ref = std::string(QUARN_TERMINAL_REFERENCE_DIR) + "/echo-hello.png";
    if (std::getenv("QUARN_UPDATE_UI_REFERENCE")) {
        ASSERT_TRUE(quarn::ui::platform::testing::write_png(ref, *shot));
        GTEST_SKIP() << "reference image written to " << ref;
    }
    auto expected = quarn::ui::platform::testing::read_png(ref);
    ASSERT_TRUE(expected.has_value())
        << "missing reference " << ref << " (regenerate with QUARN_UPDATE_UI_REFERENCE=1)";
    const std::size_t limit = shot->rgba.size() / 4 / 200;  // 0.5 %
    const std::size_t diff = quarn::ui::platform::testing::differing_pixels(*shot, *expected, 48);
    EXPECT_LE(diff, limit) << "pixels differing from " << ref << ": " << diff;
    if (diff > limit)
        quarn::ui::platform::testing::write_png(std::string(QUARN_BINARY_DIR) + "/actual-echo-hello.png",
                                                *shot);
}

// What the window shows now, read from the screen.
Image on_screen(std::pair<int, int> origin, int w, int h) {
    auto full = quarn::ui::platform::testing::grab_window(app::widgets::testing::root_window_id());
    if (!full) return {};
    return crop(*full, origin.first, origin.second, w, h);
}

TEST_F(PaneOnScreen, KeysTypedAtRandomIntervalsAllEchoInOrderAndNoStaleRowStaysOnScreen) {
    focus_and_prompt();
    const auto typed_file = home.path() / "typed.txt";
    xdotool({"type", "--delay", "20", "cat > " + typed_file.string()});
    xdotool({"key", "Return"});
    ASSERT_TRUE(wait([&] { return screen_has_line("$ cat > " + typed_file.string()); })) << screen();

    // 2,000 keys: letters in lines of 20 to 60, at intervals of 0 to 6 ms, from a fixed seed.
    std::mt19937 random(54);
    std::vector<std::string> lines(1);
    std::ostringstream script;
    for (int key = 0; key < 2000; ++key) {
        const bool end_of_line =
            lines.back().size() >= 20 && (lines.back().size() >= 60 || random() % 40 == 0);
        if (end_of_line || key == 1999) {
            script << "key --delay 0 Return\n";
            lines.emplace_back();
        } else {
            const char c = static_cast<char>('a' + random() % 26);
            script << "key --delay 0 " << c << "\n";
            lines.back() += c;
        }
        if (const auto ms = random() % 7; ms > 0) script << "sleep 0.00" << ms << "\n";
    }
    lines.pop_back();  // the empty line after the last Return
    const int typing = quarn::ui::platform::testing::spawn_program({"xdotool", "-"}, script.str());
    ASSERT_GT(typing, 0);
    ASSERT_TRUE(quarn::ui::platform::testing::wait_program(typing, turner(), 120s));

    // Every key echoed, in order: the screen ends with the last lines typed.
    auto screen_tail_matches = [&] {
        std::vector<std::string> rows;
        std::istringstream in(screen());
        for (std::string row; std::getline(in, row);)
            rows.push_back(row.substr(0, row.find_last_not_of(' ') + 1));
        while (!rows.empty() && rows.back().empty())
            rows.pop_back();
        const std::size_t n = std::min<std::size_t>(lines.size(), 12);
        if (rows.size() < n) return false;
        return std::equal(lines.end() - static_cast<std::ptrdiff_t>(n), lines.end(),
                          rows.end() - static_cast<std::ptrdiff_t>(n));
    };
    ASSERT_TRUE(wait(screen_tail_matches, 60s)) << screen();
    ASSERT_TRUE(wait([&] { return painted(lines.back()); })) << ::testing::PrintToString(painted_runs());
    xdotool({"key", "ctrl+d"});
    ASSERT_TRUE(wait([&] {
        std::ifstream in(typed_file);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        return text.size() >= 2000;
    }));
    std::ostringstream expected;
    for (const auto& line : lines)
        expected << line << "\n";
    std::ifstream in(typed_file);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), expected.str());
    ASSERT_TRUE(wait([&] { return screen_has_line("$"); })) << screen();

    // The frames drawn piece by piece add up to what a whole redraw of the window shows.
    for (int k = 0; k < 10; ++k)
        turn();
    const Image pieces = on_screen(at(0, 0), kWindowW, kWindowH);
    quarn::ui::platform::RenderThread::global().invalidate(host->window.render_handle());
    host->window.redraw();
    for (int k = 0; k < 10; ++k)
        turn();
    const Image whole = on_screen(at(0, 0), kWindowW, kWindowH);
    ASSERT_EQ(pieces.rgba.size(), whole.rgba.size());
    EXPECT_EQ(quarn::ui::platform::testing::differing_pixels(pieces, whole, 16), 0u);
}

TEST_F(PaneOnScreen, KeysAndPastesArriveWholeAndInOrderWhileOutputFloods) {
    focus_and_prompt();
    auto* view = container->first_view();
    const auto out = home.path() / "received";
    // A raw reader of everything typed while another program floods the screen; keys typed before cat
    // reads wait in the terminal's input queue.
    view->send_text("stty raw -echo; (timeout 120 yes flooding-the-''screen &); exec cat > '" + out.string() +
                    "'\r");
    ASSERT_TRUE(wait([&] { return screen().find("flooding-the-screen") != std::string::npos; })) << screen();

    // 5,000 keys and a paste of the clipboard after every 25th; every tenth key comes while a model
    // operation holds the state, which used to drop it. The model takes its turns in between, busy
    // parsing the flood.
    constexpr std::string_view kKeys = "abcdefghijklmnopqrstuvwxyz0123456789";
    const KeyEvent paste{"\x16", KeyCode::character(U'V'),
                         Modifiers{static_cast<std::uint8_t>(Modifiers::kCtrl | Modifiers::kShift)}};
    std::string expected;
    int pastes = 0;
    for (int i = 0; i < 5000; ++i) {
        const char c = kKeys[static_cast<std::size_t>(i) % kKeys.size()];
        const KeyEvent key{std::string(1, c), KeyCode::character(static_cast<char32_t>(c)), Modifiers{}};
        if (i % 10 == 0) {
            auto busy = h->state();
            view->on_key_down(key);
        } else {
            view->on_key_down(key);
        }
        expected += c;
        if (i % 25 == 24) {
            const std::string clip = "<paste " + std::to_string(++pastes) + ">";
            ASSERT_TRUE(quarn::ui::platform::set_clipboard_text(clip));
            view->on_key_down(paste);
            expected += clip;
        }
        if (i % 50 == 49) {
            turn();
            // A layout change in the turn rebuilds the pane and its view.
            view = container->first_view();
            ASSERT_NE(view, nullptr);
        }
    }
    ASSERT_EQ(pastes, 200);
    const auto received = [&] {
        std::ifstream in(out, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_TRUE(wait([&] { return received().size() >= expected.size(); }))
        << received().size() << " of " << expected.size() << " bytes";
    EXPECT_EQ(received(), expected);
}

TEST_F(PaneOnScreen, AltGrTypesItsCharacter) {
    auto r = run_program({"setxkbmap", "de"}, turner());
    if (r.status != 0) GTEST_SKIP() << "setxkbmap could not switch the layout";
    focus_and_prompt();
    xdotool({"type", "--delay", "30", "echo x"});
    xdotool({"key", "ISO_Level3_Shift+q"});
    xdotool({"type", "--delay", "30", "y"});
    xdotool({"key", "Return"});
    EXPECT_TRUE(wait([&] { return screen_has_line("x@y"); })) << screen();
    run_program({"setxkbmap", "us"}, turner());
}

TEST_F(PaneOnScreen, ADragSelectsAndAClickCopies) {
    focus_and_prompt();
    auto* view = container->first_view();
    view->send_text("echo 'alpha beta gamma'\r");
    ASSERT_TRUE(wait([&] { return screen_has_line("alpha beta gamma"); })) << screen();
    // The output is on row 1: "beta" is columns 6..9; a forward drag ends before the cell it stops on.
    const auto [x0, y0] = at(cell_point(*view, 6, 1).first, cell_point(*view, 6, 1).second);
    const auto [x1, y1] = at(cell_point(*view, 10, 1).first, cell_point(*view, 10, 1).second);
    xdotool({"mousemove", std::to_string(x0), std::to_string(y0), "mousedown", "1"});
    xdotool({"mousemove", std::to_string(x0 + 3), std::to_string(y0)});
    xdotool({"mousemove", std::to_string(x1), std::to_string(y1), "mouseup", "1"});
    ASSERT_TRUE(wait([&] {
        auto s = h->state();
        auto t = s->session_runtimes.at(id).terminal_read();
        return t->selection().has_value();
    }));
    // A click copies the selection and clears it.
    xdotool({"click", "1"});
    ASSERT_TRUE(wait([&] {
        auto s = h->state();
        return !s->session_runtimes.at(id).terminal_read()->selection().has_value();
    }));
    auto out = run_program({"xclip", "-o", "-selection", "clipboard"}, turner());
    ASSERT_EQ(out.status, 0);
    EXPECT_EQ(out.out, "beta");
}

TEST_F(PaneOnScreen, TheWheelShowsHistoryAndTypingReturnsToTheLiveScreen) {
    focus_and_prompt();
    auto* view = container->first_view();
    view->send_text("seq 10000\r");
    // The prompt after the output too: a key typed before the shell reads again is echoed ahead of it.
    ASSERT_TRUE(
        wait([&] { return screen_has_line("10000") && screen_has_line("$") && painted("10000"); }, 60s))
        << screen();
    auto offset = [&] {
        auto s = h->state();
        return s->session_runtimes.at(id).scroll_offset;
    };
    pointer_to(cell_point(*view, 10, 5));
    for (int i = 0; i < 5; ++i)
        xdotool({"click", "4"});
    ASSERT_TRUE(wait([&] { return offset() > 0; }));
    // Older lines are painted, the last ones are not.
    ASSERT_TRUE(wait([&] {
        const auto runs = painted_runs();
        bool older = false;
        for (const auto& r : runs)
            older = older || (!r.empty() && r.find_first_not_of("0123456789") == std::string::npos &&
                              std::stoi(r) < 9975);
        return older && std::find(runs.begin(), runs.end(), "10000") == runs.end();
    })) << ::testing::PrintToString(painted_runs());
    xdotool({"type", "z"});
    EXPECT_TRUE(wait([&] { return offset() == 0 && painted("$ z"); }))
        << offset() << ::testing::PrintToString(painted_runs());
}

// Older history comes from the server as the wheel reaches the top of what is loaded, down to the
// oldest line the server keeps: its scrollback limit plus one screen.
TEST_F(PaneOnScreen, TheWheelReachesTheOldestLineTheServerKeeps) {
    focus_and_prompt();
    auto* view = container->first_view();
    view->send_text("seq 1 20000\r");
    ASSERT_TRUE(wait([&] { return screen_has_line("20000") && painted("20000"); }, 60s)) << screen();
    auto at_top = [&] {
        auto s = h->state();
        auto& rt = s->session_runtimes.at(id);
        return !rt.history_request_in_flight && !rt.rebuild_in_progress && rt.scroll_offset > 0 &&
               rt.scroll_offset == rt.max_scroll_offset() && rt.hidden_history_line_estimate() == 0;
    };
    pointer_to(cell_point(*view, 10, 5));
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!at_top() && std::chrono::steady_clock::now() < deadline) {
        xdotool({"click", "--repeat", "100", "--delay", "1", "4"});
        (void)wait([&] { return at_top(); }, 2s);
    }
    ASSERT_TRUE(at_top());
    std::uint64_t rows = 0;
    {
        auto s = h->state();
        rows = s->session_runtimes.at(id).visible_rows();
    }
    // Lines: the command, 1 to 20000, the prompt; the server's screen holds the last `rows` of them.
    const std::uint64_t oldest = 20002 - rows - emulator::Terminal::default_scrollback_limit;
    EXPECT_TRUE(wait([&] {
        const auto runs = painted_runs();
        return !runs.empty() && runs.front() == std::to_string(oldest);
    })) << "expected "
        << oldest << " first: " << ::testing::PrintToString(painted_runs());
}

TEST_F(PaneOnScreen, ADividerDragMovesTheServersSplitWithinItsBounds) {
    focus_and_prompt();
    {
        auto s = h->state();
        core::protocol::SplitTerminal split;
        split.target_session_id = id;
        split.placement = core::TabSplitPlacement::Right;
        ASSERT_TRUE(s->client->send_message(std::move(split)).has_value());
    }
    auto server_percent = [&]() -> std::optional<float> {
        auto s = h->state();
        const auto* tab = s->window_state(host->id()).active_tab_info();
        if (!tab || !tab->layout) return std::nullopt;
        if (const auto* sp = std::get_if<core::TerminalLayout::Split>(&*tab->layout))
            return sp->first_percent;
        return std::nullopt;
    };
    ASSERT_TRUE(wait([&] { return server_percent().has_value() && container->is_split(); }, 60s));
    const float start = *server_percent();
    const int divider_x = static_cast<int>(kWindowW * start / 100.0f);
    const auto [dx, dy] = at(divider_x, kWindowH / 2);
    const auto [tx, ty] = at(kWindowW - 10, kWindowH / 2);
    xdotool({"mousemove", std::to_string(dx), std::to_string(dy), "mousedown", "1"});
    xdotool({"mousemove", std::to_string(dx + 20), std::to_string(dy)});
    xdotool({"mousemove", std::to_string(tx), std::to_string(ty), "mouseup", "1"});
    // The sent layout comes back from the server, clamped to 85 %.
    EXPECT_TRUE(wait([&] {
        return h->client()->sent_of<core::protocol::UpdateTerminalLayout>().size() == 1 &&
               server_percent() == 85.0f;
    })) << server_percent().value_or(-1);
}

TEST_F(PaneOnScreen, LinksUnderlineOnHoverAndAClickRunsTheOpenerWithTheURL) {
    // A stub opener records its arguments, one per line.
    const fs::path bin = fs::path(home.path()) / "bin";
    fs::create_directories(bin);
    const fs::path log = fs::path(home.path()) / "opened";
    {
        std::ofstream script(bin / "xdg-open");
        script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << log.string() << "'; done\n";
    }
    ::chmod((bin / "xdg-open").c_str(), 0755);
    quarn::testing::ScopedEnv path{"PATH", bin.string() + ":" + std::getenv("PATH")};
    auto opened = [&] {
        std::ifstream in(log);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };

    focus_and_prompt();
    auto* view = container->first_view();
    // Row 1: an OSC 8 link; row 2: a plain address; rows 3 and 4: targets the opener refuses.
    view->send_text(
        "clear; printf '\\e]8;;https://example.com/a%%20b\\e\\\\named link\\e]8;;\\e\\\\\\n"
        "see https://example.org/x?y=1.\\n"
        "\\e]8;;javascript:alert(1)\\e\\\\script link\\e]8;;\\e\\\\\\n"
        "\\e]8;;-x\\e\\\\dash link\\e]8;;\\e\\\\\\n'\r");
    ASSERT_TRUE(wait([&] { return screen_has_line("dash link"); })) << screen();
    const auto text = screen();
    std::istringstream in(text);
    std::vector<std::string> rows;
    for (std::string l; std::getline(in, l);)
        rows.push_back(l);
    auto row_of = [&](const std::string& s) {
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (rows[i].rfind(s, 0) == 0) return static_cast<int>(i);
        return -1;
    };
    const int named = row_of("named link"), plain = row_of("see https"), script = row_of("script link"),
              dash = row_of("dash link");
    ASSERT_GE(named, 0);

    // A hover is seen by its own target: until the pointer's move is handled the last link stays hovered.
    auto hovering = [&](const std::string& target) {
        const auto link = view->hovered_link();
        return link && link->target && *link->target == target;
    };
    pointer_to(cell_point(*view, 2, named));
    ASSERT_TRUE(wait([&] { return hovering("https://example.com/a%20b"); }));
    xdotool({"click", "1"});
    ASSERT_TRUE(wait([&] { return opened() == "https://example.com/a%20b\n"; })) << opened();

    pointer_to(cell_point(*view, 8, plain));
    ASSERT_TRUE(wait([&] { return hovering("https://example.org/x?y=1"); }));
    xdotool({"click", "1"});
    ASSERT_TRUE(wait([&] { return opened() == "https://example.com/a%20b\nhttps://example.org/x?y=1\n"; }))
        << opened();

    // Refused targets are underlined but never reach the opener.
    for (const auto& refused : {std::pair{script, "javascript:alert(1)"}, std::pair{dash, "-x"}}) {
        pointer_to(cell_point(*view, 2, refused.first));
        ASSERT_TRUE(wait([&] { return hovering(refused.second); })) << refused.second;
        xdotool({"click", "1"});
    }
    // The plain link again proves the opener ran in order, with nothing between.
    pointer_to(cell_point(*view, 8, plain));
    ASSERT_TRUE(wait([&] { return hovering("https://example.org/x?y=1"); }));
    xdotool({"click", "1"});
    EXPECT_TRUE(wait([&] {
        return opened() ==
               "https://example.com/a%20b\nhttps://example.org/x?y=1\nhttps://example.org/x?y=1\n";
    })) << opened();
}

}  // namespace
}  // namespace quarn::app::terminal::testing

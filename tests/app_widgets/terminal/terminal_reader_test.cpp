// What a program in raw mode reads when xdotool presses keys, clicks, drags, moves and turns the
// wheel over the pane: a python3 reader in a real session of the real server records every byte.
// Each row's bytes are written from the published kitty keyboard protocol document and xterm's
// control sequences (ctlseqs, "Mouse Tracking" and "PC-Style Function Keys").

#include <filesystem>
#include <fstream>

#include "app_widgets/terminal/pane_on_screen.hpp"

namespace quarn::app::terminal::testing {
namespace {

namespace fs = std::filesystem;

// Sets the modes it is given, says it is ready under its number, records what it reads as hex, and
// on two GS bytes resets the modes and leaves raw mode.
constexpr const char* kReader = R"(import os, sys, termios, tty
out = open(sys.argv[1], 'ab', buffering=0)
saved = termios.tcgetattr(0)
tty.setraw(0)
os.write(1, bytes.fromhex(sys.argv[2]) + b'READY-' + sys.argv[3].encode() + b'\r\n')
seen = b''
while not seen.endswith(b'\x1d\x1d'):
    data = os.read(0, 1024)
    seen += data
    out.write(data.hex().encode())
os.write(1, b'\x1b[=0;1u\x1b[?9;1000;1002;1003;1005;1006l')
termios.tcsetattr(0, termios.TCSADRAIN, saved)
)";

std::string hex(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

class RawReader : public PaneOnScreen {
protected:
    void SetUp() override {
        PaneOnScreen::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        script = fs::path(home.path()) / "reader.py";
        std::ofstream(script) << kReader;
        focus_and_prompt();
    }
    std::string recorded() {
        std::ifstream in(log);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // Starts a reader that sets `modes`; waits until they are in effect.
    void start(const std::string& modes) {
        log = fs::path(home.path()) / ("read-" + std::to_string(++readers));
        container->first_view()->send_text("clear; " + std::string(QUARN_PYTHON3) + " " + script.string() +
                                           " " + log.string() + " " + hex(modes) + " " +
                                           std::to_string(readers) + "\r");
        ASSERT_TRUE(wait([&] { return screen_has_line("READY-" + std::to_string(readers)); })) << screen();
        mark = 0;
    }
    void stop() {
        container->first_view()->send_text("\x1d\x1d");
        ASSERT_TRUE(wait([&] { return recorded().ends_with("1d1d"); }));
    }
    // Runs one xdotool action and expects exactly `bytes` to be read after it.
    void expect(std::vector<std::string> action, std::string_view bytes, const std::string& source) {
        xdotool(action);
        const std::string want = hex(bytes);
        const bool ok = wait([&] { return recorded().substr(mark).size() >= want.size(); }, 15s);
        // Give a wrong extra byte time to arrive.
        for (int i = 0; i < 20; ++i)
            turn();
        const std::string got = recorded().substr(mark);
        EXPECT_TRUE(ok && got == want) << ::testing::PrintToString(action) << " (" << source << "): read "
                                       << got << ", expected " << want;
        mark = recorded().size();
    }
    std::vector<std::string> pointer_at(int col, int row) {
        const auto p = cell_point(*container->first_view(), col - 1, row - 1);
        const auto [x, y] = at(p.first, p.second);
        return {"mousemove", std::to_string(x), std::to_string(y)};
    }
    std::vector<std::string> with(std::vector<std::string> a, std::initializer_list<std::string> more) {
        a.insert(a.end(), more);
        return a;
    }

    fs::path script, log;
    int readers = 0;
    std::size_t mark = 0;
};

std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

struct KeyRow {
    std::vector<std::string> keys;  // xdotool key arguments
    std::string_view bytes;
    const char* source;
};

TEST_F(RawReader, KeysUnderKittyFlags) {
    const std::vector<std::pair<int, std::vector<KeyRow>>> table = {
        {0,
         {{{"Up"}, "\x1b[A", "ctlseqs: cursor keys, normal mode"},
          {{"ctrl+Up"}, "\x1b[1;5A", "ctlseqs: PC-style modifiers, 5 = Control"},
          {{"F5"}, "\x1b[15~", "ctlseqs: PC-style function keys"},
          {{"ctrl+a"}, "\x01", "ctlseqs: Control with a letter"},
          {{"shift+Tab"}, "\x1b[Z", "ctlseqs: back-tab (kcbt)"}}},
        {1,
         {{{"Escape"}, "\x1b[27u", "kitty: disambiguate, Escape"},
          {{"ctrl+a"}, "\x1b[97;5u", "kitty: disambiguate, Control+a"},
          {{"a"}, "a", "kitty: text keys stay text"},
          {{"Up"}, "\x1b[A", "kitty: functional-key table"}}},
        {3,
         {{{"Escape"}, "\x1b[27u\x1b[27;1:3u", "kitty: report event types, press and release"},
          {{"F5"}, "\x1b[15~\x1b[15;1:3~", "kitty: release of a tilde key"}}},
        {5,
         {{{"ctrl+shift+a"}, "\x1b[97:65;6u", "kitty: report alternate keys, shifted key"},
          {{"Escape"}, "\x1b[27u", "kitty: disambiguate"}}},
        {8,
         {{{"a"}, "\x1b[97u", "kitty: report all keys as escape codes"},
          {{"Return"}, "\x1b[13u", "kitty: Enter as an escape code"},
          {{"BackSpace"}, "\x1b[127u", "kitty: Backspace as an escape code"}}},
    };
    for (const auto& [flags, rows] : table) {
        SCOPED_TRACE("kitty flags " + std::to_string(flags));
        start("\x1b[=" + std::to_string(flags) + ";1u");
        for (const auto& row : rows) {
            std::vector<std::string> action = {"key"};
            action.insert(action.end(), row.keys.begin(), row.keys.end());
            expect(action, row.bytes, row.source);
        }
        stop();
    }
}

TEST_F(RawReader, MouseReportsInEachMode) {
    // Cell (3, 5) 1-based: in the default and UTF-8 encodings 32 + 3 = '#', 32 + 5 = '%'.
    start("\x1b[?9h");
    xdotool(pointer_at(3, 5));
    expect({"click", "1"}, "\x1b[M #%", "ctlseqs: X10 compatibility, presses only");
    stop();

    start("\x1b[?1000h");
    xdotool(pointer_at(3, 5));
    expect({"click", "1"}, "\x1b[M #%\x1b[M##%", "ctlseqs: normal tracking, release is button 3");
    // The pane reports each line a wheel notch scrolls: ten a notch.
    expect({"click", "4"}, repeat("\x1b[M`#%", 10), "ctlseqs: wheel up is button 64");
    stop();

    start("\x1b[?1000h\x1b[?1005h");
    xdotool(pointer_at(3, 5));
    expect({"click", "3"}, "\x1b[M\"#%\x1b[M##%", "ctlseqs: UTF-8 coordinates, right button");
    stop();

    start("\x1b[?1000h\x1b[?1006h");
    xdotool(pointer_at(3, 5));
    expect({"click", "1"}, "\x1b[<0;3;5M\x1b[<0;3;5m", "ctlseqs: SGR, release with m");
    expect({"click", "5"}, repeat("\x1b[<65;3;5M", 10), "ctlseqs: SGR wheel down, ten lines a notch");
    stop();

    start("\x1b[?1002h\x1b[?1006h");
    xdotool(pointer_at(3, 5));
    expect({"mousedown", "1"}, "\x1b[<0;3;5M", "ctlseqs: button-event tracking, press");
    expect(pointer_at(6, 5), "\x1b[<32;6;5M", "ctlseqs: motion with a button adds 32");
    expect({"mouseup", "1"}, "\x1b[<0;6;5m", "ctlseqs: SGR release");
    expect(pointer_at(8, 5), "", "ctlseqs: no motion report without a button in 1002");
    stop();

    start("\x1b[?1003h\x1b[?1006h");
    expect(pointer_at(4, 6), "\x1b[<35;4;6M", "ctlseqs: any-event tracking, motion without a button");
    stop();
}

}  // namespace
}  // namespace quarn::app::terminal::testing

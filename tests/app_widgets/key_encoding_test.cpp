// Key and mouse encoders against the documents: xterm's control sequences ("ctlseqs", Debian's
// xterm package), the published kitty keyboard protocol, and xterm's own terminfo entry.
#include "app/input/key_encoding.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

#include "app/input/mouse_encoding.hpp"

namespace {

using namespace quarn::app::input;
using quarn::ui::Key;
using quarn::ui::KeyCode;
using quarn::ui::Modifiers;

// Runs tables of key and mouse events through convert_key_event and encode_mouse_report and
// compares the returned bytes with what the tables expect. check_rows drives both key tables, the
// legacy one and the kitty one, and derives the character argument from the key itself. A further
// test takes its expected bytes from the machine's terminfo database through infocmp and is
// skipped when that prints nothing. Comparisons go through printable, so a failure shows control
// bytes as text and tells an empty string from no output.
constexpr std::uint8_t S = Modifiers::kShift;
constexpr std::uint8_t A = Modifiers::kAlt;
constexpr std::uint8_t C = Modifiers::kCtrl;
constexpr std::uint8_t M = Modifiers::kMeta;  // Super

// One key event and the bytes it should produce. After source, the fields follow the parameter
// order of convert_key_event, except that check_rows supplies the character. The flags are the sum
// of the kitty enhancement bits: 1 disambiguate, 2 event types, 4 alternate keys, 8 all keys as
// escape codes, 16 associated text.
struct KeyRow {
    const char* source;
    KeyCode key;
    std::string text;
    std::uint8_t mods;
    bool app_cursor;
    std::uint16_t flags;
    bool release;
    // nullopt means that the event sends nothing at all, which is a different result from an empty
    // string.
    std::optional<std::string> expected;
};

KeyCode ch(char32_t c) {
    return KeyCode::character(c);
}
KeyCode k(Key key) {
    return KeyCode::of(key);
}
// Puts the ESC byte in front of the rest of a sequence. It nests, since Alt is sent as one more
// ESC: esc("") is a lone ESC, and esc(esc("[Z")) is Shift+Alt+Tab.
std::string esc(std::string s) {
    return "\x1b" + s;
}

// Turns a result into text for comparison and for failure messages: ESC [ A reads "ESC [A", the
// byte 0x7f reads "<7F>", and nullopt reads "(nothing)", so that it differs from an empty result.
std::string printable(const std::optional<std::string>& b) {
    if (!b) return "(nothing)";
    std::string out;
    // The bytes are read as unsigned. Where char is signed, the 0xC3 of a UTF-8 é would otherwise
    // be negative, and would be widened to FFFFFFC3 when formatted.
    for (unsigned char c : *b) {
        if (c == 0x1b)
            out += "ESC ";
        else if (c < 0x20 || c >= 0x7f) {
            // "<7F>" needs four characters and the terminator, so eight bytes are enough for a
            // formatted byte.
            char buf[8];
            std::snprintf(buf, sizeof buf, "<%02X>", c);
            out += buf;
        } else
            out.push_back(static_cast<char>(c));
    }
    return out;
}

// Uses EXPECT rather than ASSERT, so one wrong row does not hide the rows after it. The message
// carries the row's source, key, modifiers and flags, because the table gives no other way to find
// the row.
void check_rows(const std::vector<KeyRow>& rows) {
    for (const auto& r : rows) {
        // The character comes from the payload of a Char key and is 0 for named keys. Space,
        // Numpad5 and TextInput rows therefore reach the encoder with character 0 and must get
        // their result from the key or from the text.
        const char32_t character = r.key.key == Key::Char ? static_cast<char32_t>(r.key.payload) : 0;
        auto got =
            convert_key_event(r.key, character, r.text, Modifiers{r.mods}, r.app_cursor, r.flags, r.release);
        EXPECT_EQ(printable(got), printable(r.expected))
            << r.source << ": " << quarn::ui::debug_string(r.key) << " mods " << int(r.mods) << " flags "
            << r.flags << (r.release ? " release" : "");
    }
}

// Flag 0, or flags 4 and 16 by themselves, must give the classic xterm bytes. A modified key
// carries the parameter 1 + Shift 1 + Alt 2 + Control 4, so Control gives 5, Shift+Alt gives 4 and
// all three give 8. Application cursor mode turns ESC [ A into ESC O A for a plain arrow, while
// Control+Up stays ESC [1;5A in both modes.
TEST(KeyEncoding, LegacyFollowsXtermControlSequences) {
    const char* pc = "ctlseqs: PC-Style Function Keys";
    const char* mod = "ctlseqs: PC-Style Function Keys, modifier codes";
    // Control keeps the low five bits of a letter or of one of the symbols listed: 'a' (0x61) and
    // 'A' (0x41) both give 0x01, '[' gives 0x1b and '_' gives 0x1f. Alt then adds ESC in front, so
    // Control+Alt+c is ESC 0x03. A digit such as '1' is left as it is.
    const char* part = "legacy control and Alt rules (xterm with metaSendsEscape)";
    // Expected NUL bytes are written std::string(1, '\0'), because a "\0" literal would convert to
    // an empty string and the row would then ask for no bytes.
    check_rows({
        {pc, k(Key::Up), "", 0, false, 0, false, esc("[A")},
        {pc, k(Key::Up), "", 0, true, 0, false, esc("OA")},
        {pc, k(Key::Left), "", 0, true, 0, false, esc("OD")},
        {pc, k(Key::Home), "", 0, false, 0, false, esc("[H")},
        {pc, k(Key::End), "", 0, true, 0, false, esc("OF")},
        {mod, k(Key::Up), "", C, false, 0, false, esc("[1;5A")},
        {mod, k(Key::Up), "", C, true, 0, false, esc("[1;5A")},
        {mod, k(Key::Up), "", S | A, false, 0, false, esc("[1;4A")},
        {"Super is not an xterm modifier here", k(Key::Up), "", M, false, 0, false, esc("[A")},
        {pc, k(Key::F1), "", 0, false, 0, false, esc("OP")},
        {pc, k(Key::F3), "", 0, false, 0, false, esc("OR")},
        {mod, k(Key::F1), "", S, false, 0, false, esc("[1;2P")},
        {pc, k(Key::F5), "", 0, false, 0, false, esc("[15~")},
        {pc, k(Key::F12), "", 0, false, 0, false, esc("[24~")},
        {mod, k(Key::F5), "", S, false, 0, false, esc("[15;2~")},
        {pc, k(Key::Insert), "", 0, false, 0, false, esc("[2~")},
        {pc, k(Key::Delete), "", 0, false, 0, false, esc("[3~")},
        {mod, k(Key::PageUp), "", C, false, 0, false, esc("[5;5~")},
        {mod, k(Key::PageDown), "", S | A | C, false, 0, false, esc("[6;8~")},
        {"ctlseqs: keypad, numeric mode", k(Key::NumpadEnter), "", 0, false, 0, false, "\r"},
        {"ctlseqs: keypad, numeric mode", k(Key::Numpad5), "5", 0, false, 0, false, "5"},
        {"application keypad mode is not consulted", k(Key::NumpadAdd), "+", 0, false, 0, false, "+"},
        {"terminfo kcbt", k(Key::Tab), "", S, false, 0, false, esc("[Z")},
        {part, k(Key::Tab), "", S | A, false, 0, false, esc(esc("[Z"))},
        {part, k(Key::Enter), "", 0, false, 0, false, "\r"},
        {part, k(Key::Enter), "", A, false, 0, false, esc("\r")},
        {part, k(Key::Backspace), "", 0, false, 0, false, "\x7f"},
        {part, k(Key::Backspace), "", C, false, 0, false, "\x08"},
        {part, k(Key::Backspace), "", A, false, 0, false, esc("\x7f")},
        {part, k(Key::Escape), "", 0, false, 0, false, esc("")},
        {part, k(Key::Escape), "", A, false, 0, false, esc(esc(""))},
        {part, k(Key::Space), " ", C, false, 0, false, std::string(1, '\0')},
        {part, ch(U'a'), "a", C, false, 0, false, "\x01"},
        {part, ch(U'A'), "A", C | S, false, 0, false, "\x01"},
        {part, ch(U'['), "[", C, false, 0, false, esc("")},
        {part, ch(U'@'), "@", C, false, 0, false, std::string(1, '\0')},
        {part, ch(U'_'), "_", C, false, 0, false, "\x1f"},
        {"other bytes fall through under Control", ch(U'1'), "1", C, false, 0, false, "1"},
        {part, ch(U'c'), "c", C | A, false, 0, false, esc("\x03")},
        {part, ch(U'x'), "x", A, false, 0, false, esc("x")},
        {"Super never changes legacy bytes", ch(U'x'), "x", M, false, 0, false, "x"},
        {"AltGr text arrives without Alt", ch(U'@'), "@", 0, false, 0, false, "@"},
        {"UTF-8 text unchanged", ch(U'é'), "é", 0, false, 0, false, "é"},
        {"F13 has no legacy form", k(Key::F13), "", 0, false, 0, false, std::nullopt},
        {"lock keys have no legacy form", k(Key::CapsLock), "", 0, false, 0, false, std::nullopt},
        {"key-up sends nothing", ch(U'a'), "a", 0, false, 0, true, std::nullopt},
        {"key-up sends nothing", k(Key::Up), "", 0, false, 0, true, std::nullopt},
        {"flag 4 alone is legacy", ch(U'A'), "A", S, false, 4, false, "A"},
        {"flag 16 alone is legacy", k(Key::Escape), "", 0, false, 16, false, esc("")},
        {"flag 16 alone is legacy", k(Key::Up), "", 0, false, 16, true, std::nullopt},
    });
}

// Here the flags include 1 or 8. The number in a CSI u sequence is that of the unshifted key, so
// Control+Shift+A is 97 and not 65, and Shift shows up in the modifier value instead. That value
// is 1 + Shift 1 + Alt 2 + Control 4 + Super 8, so unlike the legacy form it reports Super, as 9.
TEST(KeyEncoding, KittyProtocolForms) {
    // Flag 1 changes keys whose legacy bytes are ambiguous: Control+a becomes ESC [97;5u and
    // Escape becomes ESC [27u. Plain text stays text, and Enter, Tab and Backspace keep their
    // legacy bytes, so a shell left in this mode can still be used.
    const char* dis = "kitty: disambiguate escape codes";
    // A release is written as :3 after the modifier value. The value 1 must then be spelled out
    // even with no modifier held, so Up released is ESC [1;1:3A while Up pressed is just ESC [A.
    const char* ev = "kitty: report event types";
    // Flag 4 adds the shifted character after a colon when it differs from the unshifted one. An
    // event for 'A' gives 97:65; an event for 'a' with Shift set has nothing different to report
    // and stays 97.
    const char* alt = "kitty: report alternate keys";
    // Flag 8 turns plain text, Enter, Tab, Backspace and lone modifier keys into numbered
    // sequences as well. Releases still need flag 2 besides it.
    const char* all = "kitty: report all keys as escape codes";
    // Keys with a legacy sequence keep its shape, as in ESC O P for F1 and ESC [15~ for F5. F13,
    // CapsLock and the keypad, which have none or share one with another key, use numbers from
    // 57358 upwards.
    const char* fn = "kitty: functional key definitions";
    // Some rows differ in one input alone, to show what decides the result: Numpad5 sends "5" with
    // text and ESC [57404u without it, and Enter's release stays silent under flags 1 | 2.
    // Committed text has no key of its own, so under flag 8 a single "A" is reported as key 97
    // with Shift although the row sets no modifier.
    check_rows({
        {dis, ch(U'a'), "a", 0, false, 1, false, "a"},
        {dis, ch(U'A'), "A", S, false, 1, false, "A"},
        {dis, ch(U'a'), "a", C, false, 1, false, esc("[97;5u")},
        {dis, ch(U'a'), "a", A, false, 1, false, esc("[97;3u")},
        {dis, ch(U'a'), "a", M, false, 1, false, esc("[97;9u")},
        {dis, ch(U'A'), "A", C | S, false, 1, false, esc("[97;6u")},
        {dis, k(Key::Space), " ", C, false, 1, false, esc("[32;5u")},
        {dis, k(Key::Escape), "", 0, false, 1, false, esc("[27u")},
        {dis, k(Key::Escape), "", S, false, 1, false, esc("[27;2u")},
        {dis, k(Key::Enter), "", 0, false, 1, false, "\r"},
        {dis, k(Key::Tab), "", S, false, 1, false, esc("[Z")},
        {dis, k(Key::Backspace), "", C, false, 1, false, "\x08"},
        {fn, k(Key::F1), "", 0, false, 1, false, esc("OP")},
        {fn, k(Key::F1), "", S, false, 1, false, esc("[1;2P")},
        {fn, k(Key::F2), "", C, false, 1, false, esc("[1;5Q")},
        {fn, k(Key::F4), "", 0, false, 1, false, esc("OS")},
        {"kitty: F3 is CSI 13 ~ (CSI R is a cursor position report)", k(Key::F3), "", 0, false, 1, false,
         esc("[13~")},
        {fn, k(Key::F3), "", A, false, 1, false, esc("[13;3~")},
        {fn, k(Key::F5), "", 0, false, 1, false, esc("[15~")},
        {fn, k(Key::Delete), "", M, false, 1, false, esc("[3;9~")},
        {fn, k(Key::Up), "", 0, false, 1, false, esc("[A")},
        {fn, k(Key::Up), "", 0, true, 1, false, esc("OA")},
        {fn, k(Key::Home), "", C, false, 1, false, esc("[1;5H")},
        {fn, k(Key::F13), "", 0, false, 1, false, esc("[57376u")},
        {fn, k(Key::F20), "", 0, false, 1, false, esc("[57383u")},
        {fn, k(Key::CapsLock), "", 0, false, 1, false, esc("[57358u")},
        {fn, k(Key::NumpadEnter), "", 0, false, 1, false, esc("[57414u")},
        {"keypad keys with text send text", k(Key::Numpad5), "5", 0, false, 1, false, "5"},
        {fn, k(Key::Numpad5), "", 0, false, 1, false, esc("[57404u")},
        {fn, k(Key::NumpadAdd), "+", C, false, 1, false, esc("[57413;5u")},
        {"modifier keys alone send nothing", k(Key::LeftShift), "", S, false, 1, false, std::nullopt},
        {alt, ch(U'A'), "A", C | S, false, 1 | 4, false, esc("[97:65;6u")},
        {alt, ch(U'a'), "a", C | S, false, 1 | 4, false, esc("[97;6u")},
        {alt, ch(U'A'), "A", C | S, false, 1, false, esc("[97;6u")},
        {ev, k(Key::Up), "", 0, false, 1 | 2, true, esc("[1;1:3A")},
        {ev, k(Key::Up), "", C, false, 1 | 2, true, esc("[1;5:3A")},
        {ev, k(Key::Insert), "", 0, false, 1 | 2, true, esc("[2;1:3~")},
        {ev, k(Key::Escape), "", 0, false, 1 | 2, true, esc("[27;1:3u")},
        {ev, ch(U'a'), "a", C, false, 1 | 2, true, esc("[97;5:3u")},
        {"plain text keys report no release without flag 8", ch(U'a'), "", 0, false, 1 | 2, true,
         std::nullopt},
        {"Enter, Tab, Backspace report no release without flag 8", k(Key::Enter), "", 0, false, 1 | 2, true,
         std::nullopt},
        {ev, k(Key::Tab), "", 0, false, 1 | 2, true, std::nullopt},
        {ev, k(Key::Backspace), "", 0, false, 1 | 2, true, std::nullopt},
        {"no release without flag 2", k(Key::Up), "", 0, false, 1, true, std::nullopt},
        {"repeats are presses", k(Key::Up), "", 0, false, 1 | 2, false, esc("[A")},
        {all, ch(U'a'), "a", 0, false, 8, false, esc("[97u")},
        {all, ch(U'A'), "A", S, false, 8, false, esc("[97;2u")},
        {all, ch(U'A'), "A", S, false, 8 | 4, false, esc("[97:65;2u")},
        {all, k(Key::Enter), "", 0, false, 8, false, esc("[13u")},
        {all, k(Key::Tab), "", 0, false, 8, false, esc("[9u")},
        {all, k(Key::Backspace), "", 0, false, 8, false, esc("[127u")},
        {all, k(Key::Space), " ", 0, false, 8, false, esc("[32u")},
        {all, k(Key::LeftShift), "", S, false, 8, false, esc("[57441;2u")},
        {all, k(Key::RightMeta), "", M, false, 8, false, esc("[57450;9u")},
        {"modifier key-up only with flag 2", k(Key::LeftShift), "", 0, false, 8, true, std::nullopt},
        {all, k(Key::LeftShift), "", 0, false, 8 | 2, true, esc("[57441;1:3u")},
        {all, ch(U'a'), "", 0, false, 8 | 2, true, esc("[97;1:3u")},
        {all, k(Key::Numpad0), "0", 0, false, 8, false, esc("[57399u")},
        // A plain key's text comes committed without its key (the window layer's text input).
        {"committed character under flag 8: its key", k(Key::TextInput), "a", 0, false, 8, false,
         esc("[97u")},
        {"committed capital under flag 8: Shift", k(Key::TextInput), "A", 0, false, 8, false, esc("[97;2u")},
        {"input-method text under flag 8 is typed", k(Key::TextInput), "日本", 0, false, 8, false, "日本"},
        {"committed text without flag 8 is typed", k(Key::TextInput), "a", 0, false, 1, false, "a"},
        // The protocol's table of functional keys holds under flag 8 as well.
        {fn, k(Key::F1), "", 0, false, 8, false, esc("OP")},
        {fn, k(Key::F3), "", 0, false, 8, false, esc("[13~")},
        {fn, k(Key::F12), "", S, false, 8, false, esc("[24;2~")},
        {fn, k(Key::Insert), "", 0, false, 8, false, esc("[2~")},
        {fn, k(Key::PageDown), "", 0, false, 8 | 2, true, esc("[6;1:3~")},
        {fn, k(Key::Left), "", 0, false, 8, false, esc("[D")},
        {fn, k(Key::End), "", A, false, 8, false, esc("[1;3F")},
        {fn, k(Key::F14), "", 0, false, 8, false, esc("[57377u")},
        {"unrecognised keys fall back to legacy", KeyCode::unidentified(200), "x", 0, false, 1, false, "x"},
        {"unrecognised keys have no number under flag 8", KeyCode::unidentified(200), "x", 0, false, 8, false,
         std::nullopt},
    });
}

// Checks the encoder's building blocks directly, so that a failure in the tables above can be
// traced to one of them.
TEST(KeyEncoding, HelperShapes) {
    // The unshifted form is the lower-case letter, beyond ASCII too. No keyboard layout is
    // consulted, so '!' stays '!' and does not become the digit on the same key.
    EXPECT_EQ(unshifted_codepoint(U'A'), U'a');
    EXPECT_EQ(unshifted_codepoint(U'Ä'), U'ä');
    EXPECT_EQ(unshifted_codepoint(U'!'), U'!');
    EXPECT_EQ(kitty_key_number(ch(U'Q'), U'Q'), 113u);
    // F1 has a protocol number although the rows above expect ESC O P for it; having a number does
    // not mean that the number is sent.
    EXPECT_EQ(kitty_key_number(k(Key::F1), 0), 57364u);
    EXPECT_EQ(kitty_key_number(KeyCode::unidentified(3), 0), std::nullopt);
    // The modifier value 1 stands for no modifier, so on a press it is left out: ESC [97:65u, with
    // no ";1".
    EXPECT_EQ(csi_u(97, U'A', 1, false), esc("[97:65u"));
    // Super alone yields no xterm parameter, which is why Super+Up gives the plain ESC [A in the
    // legacy table.
    EXPECT_EQ(xterm_modifier_parameter(Modifiers{M}), std::nullopt);
    // 1 + 1 + 2 + 4 + 8 = 16, with all four modifiers held.
    EXPECT_EQ(kitty_modifier_value(Modifiers{S | A | C | M}), 16);
}

// Every key that xterm's terminfo entry names is what the encoder sends: the cursor keys in
// application mode (the entry's smkx turns it on), modified arrows, function keys, editing keys.
TEST(KeyEncoding, MatchesXtermTerminfo) {
    // -1 prints one capability a line, which the parser below relies on, and -x adds the extended
    // names such as kUP5. Errors are discarded, so a missing infocmp or a missing entry shows up
    // as empty output and not as a null pipe.
    FILE* p = popen("infocmp -x -1 xterm-256color 2>/dev/null", "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    // fread returns 0 at the end of the output, which ends the loop; a short last block is
    // appended with its real length.
    while (auto n = fread(buf, 1, sizeof buf, p))
        out.append(buf, n);
    pclose(p);
    // Checked after pclose, so the pipe is closed on the skipping path too.
    if (out.empty()) GTEST_SKIP() << "no xterm-256color terminfo entry";

    // name=value lines, with terminfo's \E and ^X escapes decoded.
    std::map<std::string, std::string> caps;
    std::size_t pos = 0;
    while (pos < out.size()) {
        auto end = out.find('\n', pos);
        // When the last line has no newline, end is npos and the count is huge; substr cuts it to
        // what is left, and the next line moves pos to the end so that the loop stops.
        std::string line = out.substr(pos, end - pos);
        pos = end == std::string::npos ? out.size() : end + 1;
        auto start = line.find_first_not_of(" \t");
        // Capability lines are indented with a tab. The comment header and the line with the
        // terminal's names start in the first column and are passed over here.
        if (start == std::string::npos || line[0] != '\t') continue;
        line = line.substr(start);
        // The comma separates capabilities and is not part of the value; left in, it would make
        // each comparison fail by one byte.
        if (!line.empty() && line.back() == ',') line.pop_back();
        auto eq = line.find('=');
        // Boolean and numeric capabilities, such as am and cols#80, have no '=' and do not
        // describe a key.
        if (eq == std::string::npos) continue;
        std::string value;
        for (std::size_t i = eq + 1; i < line.size(); ++i) {
            // Two characters of the listing become one byte, so \E[1;5A is stored as ESC [1;5A.
            // The extra ++i skips the E, and the length test keeps line[i + 1] inside the line.
            if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == 'E') {
                value.push_back('\x1b');
                ++i;
            } else if (line[i] == '^' && i + 1 < line.size()) {
                value.push_back(static_cast<char>(line[i + 1] & 0x1f));
                ++i;
            } else {
                value.push_back(line[i]);
            }
        }
        caps[line.substr(0, eq)] = value;
    }
    // Without the Up key the listing was not parsed as intended, and stopping here gives one clear
    // failure instead of one for each capability.
    ASSERT_TRUE(caps.count("kcuu1"));

    // A terminfo capability with the key and modifiers that should produce its string.
    struct Cap {
        const char* name;
        KeyCode key;
        std::uint8_t mods;
    };
    // The digit at the end of an extended name is the xterm modifier parameter: 3 is Alt, 5 is
    // Control and 6 is Control+Shift, while plain kUP is Shift+Up. Function keys are numbered in
    // groups of twelve instead, so kf13 is Shift+F1, kf17 is Shift+F5 and kf25 is Control+F1.
    const std::vector<Cap> table = {
        {"kcuu1", k(Key::Up), 0},     {"kcud1", k(Key::Down), 0},     {"kcuf1", k(Key::Right), 0},
        {"kcub1", k(Key::Left), 0},   {"khome", k(Key::Home), 0},     {"kend", k(Key::End), 0},
        {"kich1", k(Key::Insert), 0}, {"kdch1", k(Key::Delete), 0},   {"kpp", k(Key::PageUp), 0},
        {"knp", k(Key::PageDown), 0}, {"kcbt", k(Key::Tab), S},       {"kUP", k(Key::Up), S},
        {"kUP3", k(Key::Up), A},      {"kUP5", k(Key::Up), C},        {"kUP6", k(Key::Up), C | S},
        {"kDN5", k(Key::Down), C},    {"kLFT5", k(Key::Left), C},     {"kRIT5", k(Key::Right), C},
        {"kRIT3", k(Key::Right), A},  {"kHOM5", k(Key::Home), C},     {"kEND5", k(Key::End), C},
        {"kDC5", k(Key::Delete), C},  {"kNXT5", k(Key::PageDown), C}, {"kPRV3", k(Key::PageUp), A},
        {"kf13", k(Key::F1), S},      {"kf17", k(Key::F5), S},        {"kf25", k(Key::F1), C},
    };
    for (const auto& c : table) {
        // Looked up before caps[c.name] is used, because operator[] would insert an empty string
        // for a missing name and blur the reason for the failure.
        ASSERT_TRUE(caps.count(c.name)) << c.name;
        // The true argument is application cursor mode, needed for kcuu1 to match as ESC O A.
        // Modified arrows ignore it and stay in the ESC [1;5A form.
        auto got = convert_key_event(c.key, 0, "", Modifiers{c.mods}, true, 0, false);
        EXPECT_EQ(printable(got), printable(caps[c.name])) << c.name;
    }
    // kf1 to kf12 are the plain function keys. A name missing from the entry would compare as an
    // empty string and fail, since the encoder sends bytes for all twelve.
    for (int n = 1; n <= 12; ++n) {
        const std::string name = "kf" + std::to_string(n);
        auto got = convert_key_event(KeyCode::function(n), 0, "", Modifiers{}, true, 0, false);
        EXPECT_EQ(printable(got), printable(caps[name])) << name;
    }
}

// Covers the three report formats and the events that have no report. Columns and rows count from
// 1.
TEST(MouseEncoding, XtermMouseTracking) {
    using K = MouseEventKind;
    using B = MouseButton;
    // nullopt in expected means that no report is sent, either because the event has no meaning or
    // because the position does not fit the encoding.
    struct Row {
        const char* source;
        MouseEncoding enc;
        MouseReportEvent ev;
        std::int64_t col, row;
        bool shift, ctrl, alt;
        std::optional<std::string> expected;
    };
    // The first number adds up the event: left 0, middle 1, right 2, no button 3, then Shift 4,
    // Alt 8, Control 16, motion 32 and wheel 64. Middle with Shift and Alt is 1 + 4 + 8 = 13, and
    // a right drag with Shift is 2 + 4 + 32 = 38. The final letter is M for a press and m for a
    // release, so the button is still known on release.
    const char* sgr = "ctlseqs: SGR (1006) extended coordinates";
    // Code, column and row are one byte each, raised by 32. Column 95 gives 127, the last 7-bit
    // value, so 96 cannot be sent. There is no separate release letter, so a release uses code 3
    // (0x23) whichever button it was; wheel down is 65 + 32 = 97.
    const char* x11 = "ctlseqs: normal tracking mode";
    // The same three values, but written as UTF-8 characters: column 96 is 128, sent as C2 80, and
    // column 32734 is 32766, sent as E7 BF BE.
    const char* utf = "ctlseqs: UTF-8 (1005) extended coordinates";
    // Takes ints, because a value such as 0xC2 in a list of signed chars would be a narrowing
    // error.
    auto raw = [](std::initializer_list<int> bytes) {
        std::string s;
        for (int b : bytes)
            s.push_back(static_cast<char>(b));
        return s;
    };
    const std::vector<Row> rows = {
        {sgr, MouseEncoding::Sgr, {K::Press, B::Left}, 1, 1, false, false, false, esc("[<0;1;1M")},
        {sgr, MouseEncoding::Sgr, {K::Release, B::Left}, 1, 1, false, false, false, esc("[<0;1;1m")},
        {sgr, MouseEncoding::Sgr, {K::Press, B::Right}, 10, 5, false, true, false, esc("[<18;10;5M")},
        {sgr, MouseEncoding::Sgr, {K::Press, B::Middle}, 300, 200, true, false, true, esc("[<13;300;200M")},
        {sgr, MouseEncoding::Sgr, {K::Motion, B::NoButton}, 2, 3, false, false, false, esc("[<35;2;3M")},
        {sgr, MouseEncoding::Sgr, {K::Motion, B::Left}, 2, 3, false, false, false, esc("[<32;2;3M")},
        {sgr, MouseEncoding::Sgr, {K::Motion, B::Right}, 2, 3, true, false, false, esc("[<38;2;3M")},
        {sgr,
         MouseEncoding::Sgr,
         {K::Wheel, B::NoButton, WheelDirection::Up},
         4,
         4,
         false,
         false,
         false,
         esc("[<64;4;4M")},
        {sgr,
         MouseEncoding::Sgr,
         {K::Wheel, B::NoButton, WheelDirection::Down},
         4,
         4,
         false,
         false,
         false,
         esc("[<65;4;4M")},
        {"SGR release of no button",
         MouseEncoding::Sgr,
         {K::Release, B::NoButton},
         1,
         1,
         false,
         false,
         false,
         std::nullopt},
        {"position 0 is raised to 1",
         MouseEncoding::Sgr,
         {K::Press, B::Left},
         0,
         -4,
         false,
         false,
         false,
         esc("[<0;1;1M")},
        {x11,
         MouseEncoding::Default,
         {K::Release, B::Left},
         1,
         1,
         false,
         false,
         false,
         esc("[M") + raw({0x23, 0x21, 0x21})},
        {x11,
         MouseEncoding::Default,
         {K::Press, B::Left},
         95,
         95,
         false,
         false,
         false,
         esc("[M") + raw({0x20, 127, 127})},
        {"default encoding stops at 95",
         MouseEncoding::Default,
         {K::Press, B::Left},
         96,
         1,
         false,
         false,
         false,
         std::nullopt},
        {"default encoding stops at 95",
         MouseEncoding::Default,
         {K::Press, B::Left},
         1,
         96,
         false,
         false,
         false,
         std::nullopt},
        {x11,
         MouseEncoding::Default,
         {K::Wheel, B::NoButton, WheelDirection::Down},
         1,
         1,
         false,
         false,
         false,
         esc("[M") + raw({97, 33, 33})},
        {utf,
         MouseEncoding::Utf8,
         {K::Press, B::Left},
         96,
         1,
         false,
         false,
         false,
         esc("[M") + raw({0x20, 0xC2, 0x80, 0x21})},
        {utf,
         MouseEncoding::Utf8,
         {K::Press, B::Left},
         32734,
         2,
         false,
         false,
         false,
         esc("[M") + raw({0x20, 0xE7, 0xBF, 0xBE, 0x22})},
        {"UTF-8 encoding stops at 32734",
         MouseEncoding::Utf8,
         {K::Press, B::Left},
         32735,
         1,
         false,
         false,
         false,
         std::nullopt},
        {utf,
         MouseEncoding::Utf8,
         {K::Release, B::Right},
         1,
         1,
         false,
         false,
         false,
         esc("[M") + raw({0x23, 33, 33})},
        {"a press of no button",
         MouseEncoding::Default,
         {K::Press, B::NoButton},
         1,
         1,
         false,
         false,
         false,
         std::nullopt},
    };
    for (const auto& r : rows) {
        // A position below 1 is expected to be raised and not refused: column 0 and row -4 are
        // reported as 1;1.
        auto got = encode_mouse_report(r.enc, r.ev, r.col, r.row, r.shift, r.ctrl, r.alt);
        EXPECT_EQ(printable(got), printable(r.expected)) << r.source << " col " << r.col << " row " << r.row;
    }
}

}  // namespace

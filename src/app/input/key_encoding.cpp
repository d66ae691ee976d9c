/*
 * Encodes a key event as the bytes a terminal program reads, in the legacy xterm forms or in those
 * of the kitty keyboard protocol. convert_key_event is the entry: the kitty flags choose between
 * legacy_key_event and the kitty path, which tries the functional keys first, then the numbered
 * CSI u form, and falls back to legacy bytes for plain text. The small builders put the sequences
 * together from a number, a modifier value and a final character. An empty result means that the
 * event sends nothing. No state is kept between calls.
 */
#include "app/input/key_encoding.hpp"

#include <utf8proc.h>

namespace quarn::app::input {

using ui::Key;
using ui::KeyCode;
using ui::Modifiers;

namespace {

constexpr char kEsc = '\x1b';

void append_number(std::string& out, std::uint32_t n) {
    // Ten places hold the largest 32-bit number, 4294967295. The digits come out last first and
    // are then copied in reverse; the do loop makes 0 give "0".
    char buf[10];
    int len = 0;
    do {
        buf[len++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n);
    while (len)
        out.push_back(buf[--len]);
}

// CSI n, the start of most forms.
std::string csi_number(std::uint32_t n) {
    std::string out = "\x1b[";
    append_number(out, n);
    return out;
}

void append_parameter(std::string& out, char separator, std::uint32_t n) {
    out.push_back(separator);
    append_number(out, n);
}

bool is_keypad_text_key(Key k) {
    // The range test needs Numpad0 to Numpad9 to stand together in the Key enum. NumpadEnter is
    // left out, so it gets its own key number in the kitty modes instead of being treated as text.
    return (k >= Key::Numpad0 && k <= Key::Numpad9) || k == Key::NumpadDivide || k == Key::NumpadMultiply ||
           k == Key::NumpadSubtract || k == Key::NumpadAdd || k == Key::NumpadDecimal;
}

bool is_modifier_key(Key k) {
    return k >= Key::LeftShift && k <= Key::RightMeta;
}

// The one code point of `text`, when it is exactly one.
std::optional<char32_t> single_code_point(std::string_view text) {
    if (text.empty()) return std::nullopt;
    utf8proc_int32_t cp = 0;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                    static_cast<utf8proc_ssize_t>(text.size()), &cp);
    // utf8proc_iterate returns the bytes it read, or a negative number for invalid UTF-8. "é"
    // reads 2 of 2 bytes and passes; "ab" reads 1 of 2 and gives none.
    if (n <= 0 || static_cast<std::size_t>(n) != text.size()) return std::nullopt;
    return static_cast<char32_t>(cp);
}

// The legacy tilde number of Insert, Delete, the paging keys and F5..F12.
std::optional<int> tilde_number(Key k) {
    // The numbers are not consecutive: 16 and 22 are skipped, so they cannot be computed from the
    // key's position.
    switch (k) {
        case Key::Insert:
            return 2;
        case Key::Delete:
            return 3;
        case Key::PageUp:
            return 5;
        case Key::PageDown:
            return 6;
        case Key::F5:
            return 15;
        case Key::F6:
            return 17;
        case Key::F7:
            return 18;
        case Key::F8:
            return 19;
        case Key::F9:
            return 20;
        case Key::F10:
            return 21;
        case Key::F11:
            return 23;
        case Key::F12:
            return 24;
        default:
            return std::nullopt;
    }
}

// The final letter of the cursor keys, Home and End.
std::optional<char> cursor_letter(Key k) {
    switch (k) {
        case Key::Up:
            return 'A';
        case Key::Down:
            return 'B';
        case Key::Right:
            return 'C';
        case Key::Left:
            return 'D';
        case Key::Home:
            return 'H';
        case Key::End:
            return 'F';
        default:
            return std::nullopt;
    }
}

std::optional<char> f1_to_f4_letter(Key k) {
    switch (k) {
        case Key::F1:
            return 'P';
        case Key::F2:
            return 'Q';
        case Key::F3:
            return 'R';
        case Key::F4:
            return 'S';
        default:
            return std::nullopt;
    }
}

// Keys that keep their xterm numbers and letters in every kitty mode, as the protocol's own table
// has them: F3 is CSI 13 ~ since CSI R is a cursor position report.
Bytes kitty_functional_key(Key k, bool application_cursor, int m, bool release) {
    if (auto n = tilde_number(k)) return kitty_tilde_key(*n, m, release);
    // Must come before f1_to_f4_letter, which would give F3 the letter R.
    if (k == Key::F3) return kitty_tilde_key(13, m, release);
    if (auto l = cursor_letter(k)) return kitty_letter_key(*l, application_cursor, m, release);
    if (auto l = f1_to_f4_letter(k)) return kitty_letter_key(*l, true, m, release);
    return std::nullopt;
}

}  // namespace

// One plus a bit for each modifier: Shift and Control give 1 + 1 + 4 = 6. Meta has no bit here, so
// Meta alone gives none, like no modifier at all.
std::optional<int> xterm_modifier_parameter(Modifiers mods) {
    int p = 1;
    if (mods.shift()) p += 1;
    if (mods.alt()) p += 2;
    if (mods.ctrl()) p += 4;
    if (p == 1) return std::nullopt;
    return p;
}

// As the xterm parameter, with Meta as a further bit: Control and Meta give 1 + 4 + 8 = 13.
// Without modifiers it is 1, which the builders below take as a sign to leave the field out.
int kitty_modifier_value(Modifiers mods) {
    int m = 1;
    if (mods.shift()) m += 1;
    if (mods.alt()) m += 2;
    if (mods.ctrl()) m += 4;
    if (mods.meta()) m += 8;
    return m;
}

std::string prefixed_escape(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + 1);
    out.push_back(kEsc);
    out.append(bytes);
    return out;
}

// Delete gives CSI 3 ~, and with Control CSI 3 ; 5 ~.
std::string modified_tilde_key(int n, Modifiers mods) {
    std::string out = csi_number(static_cast<std::uint32_t>(n));
    if (auto p = xterm_modifier_parameter(mods)) append_parameter(out, ';', static_cast<std::uint32_t>(*p));
    out.push_back('~');
    return out;
}

std::string modified_application_key(char letter, bool ss3, Modifiers mods) {
    std::string out = ss3 ? "\x1bO" : "\x1b[";
    if (auto p = xterm_modifier_parameter(mods)) {
        // The SS3 form has no place for a parameter, so a modifier replaces it by CSI even in
        // application mode: Up is ESC O A, Shift+Up is CSI 1 ; 2 A.
        out = csi_number(1);
        append_parameter(out, ';', static_cast<std::uint32_t>(*p));
    }
    out.push_back(letter);
    return out;
}

// The keys whose legacy form is a control byte or a fixed sequence. None means that the key is not
// one of them, and legacy_key_event then goes on to its other forms.
Bytes legacy_special_key(KeyCode key, Modifiers mods) {
    std::string_view bytes;
    switch (key.key) {
        case Key::Enter:
        case Key::NumpadEnter:
            bytes = "\r";
            break;
        case Key::Tab:
            bytes = mods.shift() ? "\x1b[Z" : "\t";
            break;
        case Key::Backspace:
            bytes = mods.ctrl() ? "\x08" : "\x7f";
            break;
        case Key::Escape:
            bytes = "\x1b";
            break;
        default:
            return std::nullopt;
    }
    // Alt puts an escape in front of whatever was chosen above: Alt+Enter is ESC and CR.
    return mods.alt() ? prefixed_escape(bytes) : std::string(bytes);
}

Bytes legacy_key_event(KeyCode key, std::string_view text, Modifiers mods, bool application_cursor) {
    // Keys with a form of their own are tried before the text, so text that arrives with them is
    // ignored.
    if (auto special = legacy_special_key(key, mods)) return special;
    if (auto l = cursor_letter(key.key)) return modified_application_key(*l, application_cursor, mods);
    if (auto l = f1_to_f4_letter(key.key)) return modified_application_key(*l, true, mods);
    if (auto n = tilde_number(key.key)) return modified_tilde_key(*n, mods);

    if (text.empty()) return std::nullopt;
    std::string out;
    // Control maps a single ASCII character to its control code: 'c' (0x63) to 0x03, '[' (0x5B) to
    // 0x1B, space to NUL. Longer text and characters outside these ranges leave `out` empty.
    if (mods.ctrl() && text.size() == 1) {
        const auto c = static_cast<unsigned char>(text[0]);
        if (c == ' ')
            out.push_back('\0');
        else if (c >= 'a' && c <= 'z')
            out.push_back(static_cast<char>(c - 0x60));
        else if (c >= '@' && c <= '_')
            out.push_back(static_cast<char>(c - 0x40));  // A-Z and @[\]^_
    }
    // A NUL from Control+Space counts as one byte, so `out` is not empty then and the code is
    // kept. Control+1 has no code and sends "1".
    if (out.empty()) out.assign(text);
    return mods.alt() ? prefixed_escape(out) : out;
}

char32_t unshifted_codepoint(char32_t c) {
    // Numbers past the last Unicode code point are returned as they are, so the library sees none
    // of them.
    if (c > 0x10FFFF) return c;
    return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
}

// The key number of the CSI u form. Enter, Tab, Backspace, Escape and Space use their ASCII codes,
// character keys their lower-case code point, and the remaining keys numbers from Unicode's
// private use area, which do not collide with typed characters. `character` matters for Key::Char
// alone.
std::optional<std::uint32_t> kitty_key_number(KeyCode key, char32_t character) {
    const Key k = key.key;
    switch (k) {
        case Key::Char:
            return unshifted_codepoint(character);
        case Key::Enter:
            return 13;
        case Key::Tab:
            return 9;
        case Key::Backspace:
            return 127;
        case Key::Escape:
            return 27;
        case Key::Space:
            return 32;
        case Key::Insert:
            return 57348;
        case Key::Delete:
            return 57349;
        case Key::Left:
            return 57350;
        case Key::Right:
            return 57351;
        case Key::Up:
            return 57352;
        case Key::Down:
            return 57353;
        case Key::PageUp:
            return 57354;
        case Key::PageDown:
            return 57355;
        case Key::Home:
            return 57356;
        case Key::End:
            return 57357;
        case Key::CapsLock:
            return 57358;
        case Key::ScrollLock:
            return 57359;
        case Key::NumLock:
            return 57360;
        case Key::PrintScreen:
            return 57361;
        case Key::Pause:
            return 57362;
        case Key::NumpadDecimal:
            return 57409;
        case Key::NumpadDivide:
            return 57410;
        case Key::NumpadMultiply:
            return 57411;
        case Key::NumpadSubtract:
            return 57412;
        case Key::NumpadAdd:
            return 57413;
        case Key::NumpadEnter:
            return 57414;
        case Key::LeftShift:
            return 57441;
        case Key::LeftCtrl:
            return 57442;
        case Key::LeftAlt:
            return 57443;
        case Key::LeftMeta:
            return 57444;
        case Key::RightShift:
            return 57447;
        case Key::RightCtrl:
            return 57448;
        case Key::RightAlt:
            return 57449;
        case Key::RightMeta:
            return 57450;
        default:
            break;
    }
    // Counted from F1, so the enum must hold F1 to F20 in one run: F13 is 57363 + 12 + 1 = 57376.
    // In convert_key_event the keys up to F12 are taken earlier by kitty_functional_key.
    if (k >= Key::F1 && k <= Key::F20)
        return 57363 + static_cast<std::uint32_t>(k) - static_cast<std::uint32_t>(Key::F1) + 1;
    if (k >= Key::Numpad0 && k <= Key::Numpad9)
        return 57399 + static_cast<std::uint32_t>(k) - static_cast<std::uint32_t>(Key::Numpad0);
    return std::nullopt;
}

std::string kitty_tilde_key(int n, int m, bool release) {
    std::string out = csi_number(static_cast<std::uint32_t>(n));
    // The release mark ":3" is a sub-parameter of the modifier field, so a release writes that
    // field even when it is 1: releasing Delete gives CSI 3 ; 1 : 3 ~.
    if (m != 1 || release) append_parameter(out, ';', static_cast<std::uint32_t>(m));
    if (release) out.append(":3");
    out.push_back('~');
    return out;
}

std::string kitty_letter_key(char letter, bool ss3, int m, bool release) {
    std::string out = ss3 ? "\x1bO" : "\x1b[";
    // Modifiers or a release need parameters, which turns the SS3 form into CSI 1 ; m: releasing
    // Up without modifiers gives CSI 1 ; 1 : 3 A.
    if (m != 1 || release) {
        out = csi_number(1);
        append_parameter(out, ';', static_cast<std::uint32_t>(m));
        if (release) out.append(":3");
    }
    out.push_back(letter);
    return out;
}

// The alternate belongs to the key field and so comes before the modifiers: Control+a is CSI 97 ;
// 5 u, and Shift+a with its alternate is CSI 97 : 65 ; 2 u.
std::string csi_u(std::uint32_t n, std::optional<char32_t> alternate, int m, bool release) {
    std::string out = csi_number(n);
    if (alternate) append_parameter(out, ':', static_cast<std::uint32_t>(*alternate));
    if (m != 1 || release) append_parameter(out, ';', static_cast<std::uint32_t>(m));
    if (release) out.append(":3");
    out.push_back('u');
    return out;
}

Bytes convert_key_event(KeyCode key, char32_t character, std::string_view text, Modifiers mods,
                        bool application_cursor, std::uint16_t kitty_flags, bool release) {
    // The alternate-keys flag is not among these: it adds a field to kitty sequences but does not
    // by itself leave the legacy forms.
    constexpr std::uint16_t kKittyOn = kKittyDisambiguate | kKittyReportEvents | kKittyAllKeysAsEscapes;
    if (!(kitty_flags & kKittyOn)) {
        if (release) return std::nullopt;
        return legacy_key_event(key, text, mods, application_cursor);
    }
    if (release && !(kitty_flags & kKittyReportEvents)) return std::nullopt;
    // A plain key's text arrives committed, without its key: under flag 8 one character stands for
    // its key (Shift when it is a capital); an input method's longer text is typed as it is.
    if (key.key == Key::TextInput && (kitty_flags & kKittyAllKeysAsEscapes)) {
        if (release) return std::nullopt;
        // Control characters, space, DEL and the range 0x80 to 0x9F do not stand for a key here
        // and are sent as text below.
        if (auto c = single_code_point(text); c && *c > 0x20 && !(*c >= 0x7F && *c <= 0x9F)) {
            Modifiers shifted = mods;
            // The text came without its key, so a capital is the one hint of Shift: "A" becomes
            // key 97 with Shift, CSI 97 ; 2 u when no alternate is asked for.
            if (unshifted_codepoint(*c) != *c) shifted.bits |= Modifiers::kShift;
            return convert_key_event(KeyCode::character(*c), *c, text, shifted, application_cursor,
                                     kitty_flags, false);
        }
        if (text.empty()) return std::nullopt;
        return std::string(text);
    }

    const int m = kitty_modifier_value(mods);
    std::optional<char32_t> alternate;
    if ((kitty_flags & kKittyAlternateKeys) && mods.shift() && key.key == Key::Char) {
        auto c = single_code_point(text);
        // The alternate is the character that Shift produced, and it is left out when it equals
        // the key's own: 'A' on the key 'a' gives 65, '!' on '1' gives 33.
        if (c && *c >= 0x20 && !(*c >= 0x7F && *c <= 0x9F) && *c != unshifted_codepoint(character))
            alternate = c;
    }

    // Comes before the flag 8 branch, since kitty_key_number also has numbers for the arrows,
    // paging keys and F1 to F12 and would turn them into CSI u.
    if (auto functional = kitty_functional_key(key.key, application_cursor, m, release)) return functional;

    const Key k = key.key;
    // With this flag Enter, Tab and the modifier keys are reported by number too, so Enter is CSI
    // 13 u. A key without a number sends nothing.
    if (kitty_flags & kKittyAllKeysAsEscapes) {
        auto n = kitty_key_number(key, character);
        if (!n) return std::nullopt;
        return csi_u(*n, alternate, m, release);
    }

    const bool disambiguate = kitty_flags & kKittyDisambiguate;
    auto as_text_key = [&]() -> Bytes {
        // Shift alone does not count: Shift+a still sends "A", while Control+c becomes CSI 99 ; 5
        // u and can be told from the byte 0x03.
        if (disambiguate && (mods.ctrl() || mods.alt() || mods.meta())) {
            if (auto n = kitty_key_number(key, character)) return csi_u(*n, alternate, m, release);
        }
        // Plain text has no release form, so the release of a key that typed text is dropped.
        if (release) return std::nullopt;
        return legacy_key_event(key, text, mods, application_cursor);
    };

    if (k == Key::Char || k == Key::Space) return as_text_key();
    if (is_keypad_text_key(k)) {
        if (!text.empty()) return as_text_key();
        // The number is read without a check, which holds because kitty_key_number covers each key
        // that is_keypad_text_key accepts; a key added there needs a number too.
        return csi_u(*kitty_key_number(key, character), std::nullopt, m, release);
    }
    switch (k) {
        case Key::Enter:
        case Key::Tab:
        case Key::Backspace:
            // These three keep their legacy bytes until flag 8 is set, and those bytes cannot
            // express a release.
            if (release) return std::nullopt;
            return legacy_special_key(key, mods);
        case Key::Escape:
            // A lone ESC byte is also the start of every sequence; the numbered form CSI 27 u
            // removes that doubt for the reader.
            return csi_u(27, std::nullopt, m, release);
        default:
            break;
    }
    // Must stand before the number lookup, which knows the modifier keys: without flag 8, pressing
    // Shift alone sends nothing.
    if (is_modifier_key(k)) return std::nullopt;
    if (auto n = kitty_key_number(key, character)) return csi_u(*n, std::nullopt, m, release);
    if (release) return std::nullopt;
    // Committed text without flag 8 ends here, as Key::TextInput has no key number, and is sent as
    // typed.
    return legacy_key_event(key, text, mods, application_cursor);
}

}  // namespace quarn::app::input

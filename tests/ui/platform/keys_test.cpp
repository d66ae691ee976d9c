/*
 * Checks the translation from SDL key events to key codes, text and modifier bits. One decision
 * sorts key presses into those handled directly and those left to text input or the IME; the
 * direct ones then yield a key code and a text. A separate mapping works from the scancode alone
 * and ignores layout and modifiers.
 */
#include "ui/platform/keys.hpp"

#include <gtest/gtest.h>

namespace quarn::ui::platform {
namespace {

// The struct is zeroed first, so fields not set here are well defined. Position and layout symbol
// are passed separately because the tested functions may read either one.
SDL_Keysym sym(SDL_Scancode sc, SDL_Keycode k, std::uint16_t mod = KMOD_NONE) {
    SDL_Keysym s{};
    s.scancode = sc;
    s.sym = k;
    s.mod = mod;
    return s;
}

TEST(KeyTranslation, StraightPathDecision) {
    struct Case {
        SDL_Keysym key;
        bool composing;
        bool straight;
    };
    const Case cases[] = {
        {sym(SDL_SCANCODE_A, SDLK_a), false, false},               // plain typing: text input
        {sym(SDL_SCANCODE_A, SDLK_a, KMOD_LSHIFT), false, false},  // shift alone too
        {sym(SDL_SCANCODE_A, SDLK_a, KMOD_LCTRL), false, true},    // chords go straight
        {sym(SDL_SCANCODE_A, SDLK_a, KMOD_RALT), false, true},
        {sym(SDL_SCANCODE_A, SDLK_a, KMOD_LGUI), true, true},  // even while composing
        {sym(SDL_SCANCODE_RETURN, SDLK_RETURN), false, true},
        {sym(SDL_SCANCODE_RETURN, SDLK_RETURN), true, false},  // Return confirms the IME
        {sym(SDL_SCANCODE_F5, SDLK_F5), false, true},
        {sym(SDL_SCANCODE_LEFT, SDLK_LEFT), false, true},
        {sym(SDL_SCANCODE_SPACE, SDLK_SPACE), false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(goes_straight(c.key, c.composing), c.straight) << SDL_GetScancodeName(c.key.scancode);
    }
}

TEST(KeyTranslation, StraightKeysAndTexts) {
    EXPECT_EQ(straight_key(sym(SDL_SCANCODE_A, SDLK_a, KMOD_LCTRL)), KeyCode::character(U'a'));
    EXPECT_EQ(straight_text(sym(SDL_SCANCODE_A, SDLK_a, KMOD_LCTRL)), "a");
    // Shift selects the capital although SDL still reports the unshifted symbol. Ctrl does not
    // turn the text into a control character: Ctrl+A gives "a", not 0x01.
    EXPECT_EQ(straight_key(sym(SDL_SCANCODE_A, SDLK_a, KMOD_LCTRL | KMOD_LSHIFT)), KeyCode::character(U'A'));
    EXPECT_EQ(straight_text(sym(SDL_SCANCODE_A, SDLK_a, KMOD_LCTRL | KMOD_LSHIFT)), "A");
    EXPECT_EQ(straight_text(sym(SDL_SCANCODE_A, SDLK_a, KMOD_LGUI | KMOD_LSHIFT)), "A");
    EXPECT_EQ(straight_key(sym(SDL_SCANCODE_RETURN, SDLK_RETURN)), KeyCode::of(Key::Enter));
    // Backspace sends DEL (0x7f), not the 0x08 that its name suggests.
    EXPECT_EQ(straight_text(sym(SDL_SCANCODE_BACKSPACE, SDLK_BACKSPACE)), "\x7f");
    EXPECT_EQ(straight_key(sym(SDL_SCANCODE_F13, SDLK_F13)), KeyCode::of(Key::F13));
    EXPECT_EQ(straight_key(sym(SDL_SCANCODE_SPACE, SDLK_SPACE, KMOD_LCTRL)), KeyCode::of(Key::Space));
    EXPECT_EQ(straight_key(sym(SDL_SCANCODE_KP_ENTER, SDLK_KP_ENTER)), KeyCode::of(Key::NumpadEnter));
    // Caps Lock has no named code on this path, so its scancode is kept inside an unidentified
    // code. raw_key_code names the same key.
    EXPECT_EQ(view_key_code(SDL_SCANCODE_CAPSLOCK), KeyCode::unidentified(SDL_SCANCODE_CAPSLOCK));
    EXPECT_EQ(straight_text(sym(SDL_SCANCODE_F1, SDLK_F1)), "");
}

TEST(KeyTranslation, ModifierBits) {
    // Each modifier owns two adjacent bits, left one lower. This function sets both whichever side
    // is held: left Shift gives 0x04 | 0x08 = 0x0C.
    EXPECT_EQ(modifiers_from_sdl(KMOD_LSHIFT).bits, 0x0C);
    EXPECT_EQ(modifiers_from_sdl(KMOD_RCTRL | KMOD_LALT).bits, 0x03 | 0x30);
    EXPECT_EQ(modifiers_from_sdl(KMOD_RGUI).bits, 0xC0);
    // The side variant sets only the bit of the key held, so right Alt is 0x20 out of the pair
    // 0x30.
    EXPECT_EQ(side_modifiers_from_sdl(KMOD_RALT).bits, 0x20);
    EXPECT_EQ(side_modifiers_from_sdl(KMOD_LGUI | KMOD_RCTRL).bits, 0x40 | 0x02);
    EXPECT_EQ(modifiers_from_sdl(KMOD_CAPS | KMOD_NUM).bits, 0);
}

TEST(RawKeys, PositionsOfTheUsLayoutAndTheKeypad) {
    // Scancodes are positions: the key where US has Q gives q whatever the active layout.
    EXPECT_EQ(raw_key_code(SDL_SCANCODE_Q), KeyCode::character(U'q'));
    EXPECT_EQ(raw_key_code(SDL_SCANCODE_0), KeyCode::character(U'0'));
    EXPECT_EQ(raw_key_code(SDL_SCANCODE_GRAVE), KeyCode::character(U'`'));
    EXPECT_EQ(raw_key_code(SDL_SCANCODE_CAPSLOCK), KeyCode::of(Key::CapsLock));
    // SDL numbers keypad 0 after keypad 9, so an offset counted from 1 needs a special case for 0.
    // Both ends are checked.
    EXPECT_EQ(raw_key_code(SDL_SCANCODE_KP_9), KeyCode::of(Key::Numpad9));
    EXPECT_EQ(raw_key_code(SDL_SCANCODE_KP_0), KeyCode::of(Key::Numpad0));
    EXPECT_EQ(raw_key_code(SDL_SCANCODE_RETURN), KeyCode::of(Key::Enter));
    EXPECT_EQ(raw_key_code(SDL_SCANCODE_RGUI), KeyCode::of(Key::RightMeta));
}

}  // namespace
}  // namespace quarn::ui::platform

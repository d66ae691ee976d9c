// The native input encoding: what decodes, what stops the decoder, and the round trip.

#include "screen/common/input.hpp"

#include <gtest/gtest.h>

namespace scm = quarn::screen::common;
namespace in = quarn::screen::common::input;

namespace {

using B = std::vector<std::uint8_t>;

// The decoder reports no error: it returns the records read before the first malformed one and
// drops the rest. {7, 0, 1, 4} thus gives the button press and nothing for the 4.
TEST(ScreenInput, DecodesRecordsAndStopsAtTheFirstMalformedOne) {
    struct Case {
        const char* what;
        B bytes;
        std::vector<scm::InputEvent> events;
    };
    // Numbers are little-endian. In the wide case ff ff ff ff is -1 and 00 00 01 00 is 65536, and
    // the touch record is a tag, an action, a 4-byte id and two 2-byte coordinates. Button 3 and
    // touch action 3 are complete records, refused for their value and not their length.
    const std::vector<Case> cases = {
        {"button here", {7, 0, 1}, {{in::MouseButtonHere{scm::MouseButton::Left, true}}}},
        {"button 3", {7, 3, 1}, {}},
        {"move with 7 bytes", {1, 0, 0, 0, 0, 0, 0, 0}, {}},
        {"tag 4 stops", {7, 0, 1, 4}, {{in::MouseButtonHere{scm::MouseButton::Left, true}}}},
        {"text", {5, 3, 0, 'a', 'b', 'c'}, {{in::Text{"abc"}}}},
        {"text, bad UTF-8", {5, 3, 0, 'a', 0xff, 'c'}, {}},
        {"text truncated", {5, 4, 0, 'a', 'b', 'c'}, {}},
        {"no keys held", {14, 0, 0}, {{in::CompleteKeyState{}}}},
        {"keys truncated", {14, 2, 0, 4, 0, 0, 0}, {}},
        {"tag 0", {0}, {}},
        {"tag 15", {15, 0}, {}},
        {"touch action 3", {9, 3, 0, 0, 0, 0, 0, 0, 0, 0}, {}},
        {"pressed is any non-zero byte",
         {13, 4, 0, 0, 0, 0x80, 12, 2},
         {{in::KeyHid{4, true}}, {in::Rotate{true}}}},
        {"negative and wide fields",
         {1, 0xff, 0xff, 0xff, 0xff, 0, 0, 1, 0, 3, 0xfe, 0xff, 2, 0, 9, 1, 7, 0, 0, 0, 0x10, 0, 0xff, 0x7f},
         {{in::MouseMove{-1, 65536}},
          {in::MouseScroll{-2, 2}},
          {in::Touch{scm::TouchAction::Up, 7, 16, 32767}}}},
        {"empty", {}, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(scm::InputEvent::decode_all(c.bytes), c.events) << c.what;
}

TEST(ScreenInput, EveryVariantEncodesToWhatDecodesBack) {
    const std::vector<scm::InputEvent> all = {
        {in::MouseMove{-5, 9}},
        {in::MouseMoveRelative{3, -4}},
        {in::MouseMoveNormalized{1, 32767}},
        {in::MouseButton{scm::MouseButton::Middle, true, 7, -8}},
        {in::MouseButtonHere{scm::MouseButton::Right, false}},
        {in::MouseScroll{-1, 3}},
        {in::KeyHid{0xE1, true}},
        {in::CompleteKeyState{{4, 5, 0xE0}}},
        {in::Text{"grüße"}},
        {in::Touch{scm::TouchAction::Move, 2, 100, 200}},
        {in::MobileKey{24, true}},
        {in::MobileButton{3, false}},
        {in::Rotate{false}},
    };
    // The records go into one buffer with nothing between them, so an encoder that writes one byte
    // too many or too few also spoils the records after it. The text holds two letters that take
    // two bytes each in UTF-8, so its length must count bytes, not characters.
    B bytes;
    for (const auto& e : all)
        e.encode(bytes);
    EXPECT_EQ(scm::InputEvent::decode_all(bytes), all);
    EXPECT_EQ(scm::to_string(scm::MouseButton::Middle), "Middle");
    EXPECT_EQ(scm::to_string(scm::TouchAction::Move), "Move");
}

}  // namespace

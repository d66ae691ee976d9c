#include "common/unicode_trim.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace quarn::common {
namespace {

TEST(Trim, EachFormTrimsItsOwnSetAtItsOwnEnds) {
    // U+00A0 and U+3000 are Unicode white space, not ASCII; \f and \v are both.
    constexpr std::string_view nbsp = "\xc2\xa0";
    constexpr std::string_view ideographic = "\xe3\x80\x80";
    const std::string text = std::string(nbsp) + " \t\f a b \v\n" + std::string(ideographic);
    EXPECT_EQ(trim_unicode_whitespace(text), "a b");
    EXPECT_EQ(trim_unicode_whitespace_start(text), "a b \v\n" + std::string(ideographic));
    EXPECT_EQ(trim_unicode_whitespace_end(text), std::string(nbsp) + " \t\f a b");

    const std::string ascii = " \t\f\r a b \v\n";
    EXPECT_EQ(trim_ascii_whitespace(ascii), "a b");
    EXPECT_EQ(trim_ascii_whitespace_start(ascii), "a b \v\n");
    EXPECT_EQ(trim_ascii_whitespace_end(ascii), " \t\f\r a b");
    // The ASCII forms leave Unicode spaces in place.
    EXPECT_EQ(trim_ascii_whitespace(text), text);
    EXPECT_EQ(trim_ascii_whitespace(std::string(nbsp) + " x "), std::string(nbsp) + " x");

    EXPECT_EQ(trim_chars(" \t\r\na\fb\n\r", " \t\r\n"), "a\fb");
    EXPECT_EQ(trim_chars("\f a \v", " \t"), "\f a \v");
    EXPECT_EQ(trim_chars("--x-y--", "-"), "x-y");
}

TEST(Trim, AllBlankAndEmptyTextsGiveEmptyText) {
    for (const std::string_view text : {"", " ", " \t\n\r\f\v", "\xc2\xa0 \xe3\x80\x80"}) {
        EXPECT_EQ(trim_unicode_whitespace(text), "");
        EXPECT_EQ(trim_unicode_whitespace_start(text), "");
        EXPECT_EQ(trim_unicode_whitespace_end(text), "");
    }
    for (const std::string_view text : {"", " ", " \t\n\r\f\v"}) {
        EXPECT_EQ(trim_ascii_whitespace(text), "");
        EXPECT_EQ(trim_ascii_whitespace_start(text), "");
        EXPECT_EQ(trim_ascii_whitespace_end(text), "");
        EXPECT_EQ(trim_chars(text, " \t\n\r\f\v"), "");
    }
}

TEST(Trim, MalformedUtf8CountsAsText) {
    // A lone lead byte of a space, or a space cut short, is not space.
    EXPECT_EQ(trim_unicode_whitespace(" \xc2 x \xe3\x80 "), "\xc2 x \xe3\x80");
    EXPECT_EQ(trim_unicode_whitespace_end("x\x80\x80"), "x\x80\x80");
    EXPECT_EQ(trim_unicode_whitespace_start("\x80 x"), "\x80 x");
}

}  // namespace
}  // namespace quarn::common

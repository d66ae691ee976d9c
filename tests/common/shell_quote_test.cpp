// Shell quoting of typed paths and the characters that no typed or shown name may hold.

#include "common/shell_quote.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace quarn::common {
namespace {

// Every path either comes back in single quotes or is refused with a message that names the
// offending character. Spaces, `$(...)`, backquotes and globs need no treatment of their own
// inside single quotes; a single quote is written as `'\''`, which closes the quoting, adds an
// escaped quote and opens it again.
TEST(ShellQuoteTest, QuotesOrRefusesTypedPaths) {
    struct Case {
        std::string path;
        std::string quoted;  // empty: refused
        // Matched as a substring, so a row may give just the part it is about, such as "U+0003".
        // Rows that succeed leave it unused.
        std::string error;
    };
    const Case cases[] = {
        {"/tmp/a b", "'/tmp/a b'", ""},
        {"it's", "'it'\\''s'", ""},
        {"$(touch x)`y`;*", "'$(touch x)`y`;*'", ""},
        {"caf\xC3\xA9 \xE2\x80\xAE", "'caf\xC3\xA9 \xE2\x80\xAE'", ""},  // a bidi override is not a control
        {"bad\xFF", "'bad\xFF'", ""},                                    // malformed bytes are not characters
        {"a\rb", "",
         "The path \"a\\u{d}b\" cannot be typed into a terminal: it holds the control character U+000D."},
        {"x\x15y", "", "it holds the control character U+0015"},
        {"x\x03", "", "U+0003"},
        {"n\x1b[201~;id", "", "\"n\\u{1b}[201~;id\""},
        {"del\x7f", "", "U+007F"},
        {"c1\xC2\x9B", "", "U+009B"},
        {std::string("nul\0", 4), "", "U+0000"},
    };
    for (const auto& c : cases) {
        const auto quoted = shell_quoted_path(c.path);
        if (c.quoted.empty()) {
            ASSERT_FALSE(quoted) << c.path;
            EXPECT_NE(quoted.error().find(c.error), std::string::npos) << quoted.error();
        } else {
            ASSERT_TRUE(quoted) << quoted.error();
            EXPECT_EQ(*quoted, c.quoted);
        }
    }
}

// Here nothing is refused: a control character switches the whole path to the `$'...'` form, where
// quotes and backslashes need a backslash too. The C1 control U+009B is written byte by byte as
// `\xc2\x9b`, while é stays as it is.
TEST(ShellQuoteTest, TypedPathsKeepControlCharactersEscaped) {
    const std::pair<std::string, std::string> cases[] = {
        {"/tmp/a b", "'/tmp/a b'"},
        {"it's", "'it'\\''s'"},
        {"line\nfeed\ttab", "$'line\\nfeed\\ttab'"},
        {"cr\r'q'\\", "$'cr\\x0d\\'q\\'\\\\'"},
        {"esc\x1b[201~del\x7f", "$'esc\\x1b[201~del\\x7f'"},
        {"c1\xC2\x9B caf\xC3\xA9", "$'c1\\xc2\\x9b caf\xC3\xA9'"},
    };
    for (const auto& [path, typed] : cases)
        EXPECT_EQ(shell_typed_path(path), typed) << path;
}

TEST(ShellQuoteTest, UnsafeNameCharacters) {
    EXPECT_EQ(find_unsafe_name_character("plain name.txt"), std::nullopt);
    EXPECT_EQ(find_unsafe_name_character("e\xCC\x81 \xE0\xA4\x95\xE2\x80\x8D"), std::nullopt);  // marks, ZWJ
    EXPECT_EQ(find_unsafe_name_character("evil\xE2\x80\xAEtxt.exe"), U'\u202E');
    // The literal is split because a hex escape takes every hex digit after it, and "b" is one.
    EXPECT_EQ(find_unsafe_name_character("a\xE2\x81\xA6"
                                         "b"),
              U'\u2066');
    EXPECT_EQ(find_unsafe_name_character("tab\t"), U'\t');
    EXPECT_EQ(unsafe_character_reason(U'\u202E'), "it holds the bidirectional control U+202E");
    // The stray byte 0xFF has no code point to show, so U+FFFD (EF BF BD) takes its place.
    EXPECT_EQ(escape_unsafe_characters("a\xE2\x80\xAE\x1b\xFFz"), "a\\u{202e}\\u{1b}\xEF\xBF\xBDz");
}

}  // namespace
}  // namespace quarn::common

// Links in terminal text: addresses by scheme with their trailing-punctuation rule, soft-wrapped
// lines joined, and OSC 8 hyperlinks.
#include "emulator/link.hpp"

#include <gtest/gtest.h>

#include "emulator/terminal.hpp"

namespace quarn::emulator {
namespace {

std::optional<std::string> target_at(const Terminal& t, std::size_t line, std::size_t col) {
    auto link = link_at(t, line, col);
    if (!link) return std::nullopt;
    return *link->target;
}

TEST(TerminalLinks, AddressesInText) {
    struct Row {
        const char* text;
        std::size_t col;
        std::optional<std::string> expected;
    };
    const Row rows[] = {
        {"see https://example.com/a(b)). end", 8, "https://example.com/a(b)"},
        {"(http://x.org/p), next", 5, "http://x.org/p"},
        {"go to HTTPS://Example.com/x?a=1&b=2; now", 10, "HTTPS://Example.com/x?a=1&b=2"},
        {"mail mailto:a@b.c!", 8, "mailto:a@b.c"},
        {"xhttps://example.com", 5, std::nullopt},  // a letter before the scheme
        {"just https:// alone", 7, std::nullopt},   // nothing after the scheme
        {"javascript:alert(1)", 3, std::nullopt},
        {"ftp://h/\xe4\xb8\xad\xe6\x96\x87 tail", 2, "ftp://h/"},  // East-Asian text ends it
        {"two http://a.b and http://c.d", 22, "http://c.d"},
        {"https://a.b pointer outside", 15, std::nullopt},
    };
    for (const auto& r : rows) {
        Terminal t(3, 60);
        t.process(std::string_view(r.text));
        EXPECT_EQ(target_at(t, 0, r.col), r.expected) << r.text;
    }
}

TEST(TerminalLinks, SoftWrapJoinsAndHardLineEndsSplit) {
    Terminal t(4, 20);
    t.process(std::string_view("xx https://example.com/long/path"));  // wraps after 20 columns
    auto link = link_at(t, 1, 3);
    ASSERT_TRUE(link);
    EXPECT_EQ(*link->target, "https://example.com/long/path");
    EXPECT_EQ(link->cells.front().line, 0u);
    EXPECT_EQ(link->cells.back().line, 1u);
    EXPECT_EQ(target_at(t, 0, 5), "https://example.com/long/path");

    Terminal hard(4, 20);
    hard.process(std::string_view("xx https://example.c\r\nom/long"));
    EXPECT_EQ(target_at(hard, 0, 5), "https://example.c");
    EXPECT_EQ(target_at(hard, 1, 1), std::nullopt);
}

TEST(TerminalLinks, ExplicitHyperlinks) {
    Terminal t(4, 10);
    t.process(std::string_view("ab\x1b]8;;file:///etc/x\x1b\\0123456789xy\x1b]8;;\x1b\\ z"));
    // The run spans the soft wrap: 8 cells on the first line, 4 on the second.
    auto link = link_at(t, 1, 1);
    ASSERT_TRUE(link);
    EXPECT_EQ(*link->target, "file:///etc/x");
    EXPECT_EQ(link->cells.size(), 12u);
    EXPECT_EQ(link->cells.front().col, 2u);
    EXPECT_EQ(link->cells.back().line, 1u);
    EXPECT_EQ(link->cells.back().col, 3u);
    // Any target is found; whether it opens is the opener's decision.
    Terminal js(2, 30);
    js.process(std::string_view("\x1b]8;;-x\x1b\\dash\x1b]8;;\x1b\\"));
    EXPECT_EQ(target_at(js, 0, 1), "-x");
    EXPECT_EQ(target_at(js, 0, 6), std::nullopt);
}

}  // namespace
}  // namespace quarn::emulator

/*
 * Feeds OSC sequences to small terminals and checks the title, the working folder, the link ids
 * stored in cells and the events passed to a sequence callback. Each test builds its own
 * terminals, so nothing carries over between tests. Within a test the order of the process calls
 * matters, because title, folder, open link and unfinished sequences persist from one call to the
 * next.
 */
#include <gtest/gtest.h>

#include "test_util.hpp"

namespace quarn::emulator {
namespace {

struct Event {
    std::string kind, tag, payload;
    friend bool operator==(const Event&, const Event&) = default;
    friend std::ostream& operator<<(std::ostream& os, const Event& e) {
        return os << e.kind << "/" << e.tag << "/" << ::testing::PrintToString(e.payload);
    }
};

TEST(Osc, Title) {
    Terminal t(1, 10);
    t.process("\x1b]2;build\x07");
    EXPECT_EQ(t.title(), "build");
    // The title stops at the second semicolon, so "a;b" gives "a".
    t.process("\x1b]0;a;b\x1b\\");
    EXPECT_EQ(t.title(), "a");
    // Three inputs that must leave the title alone: no text field, an icon name only, and a byte
    // that is not UTF-8.
    t.process("\x1b]2\x07\x1b]1;icon\x07\x1b]2;\xFF\x07");
    EXPECT_EQ(t.title(), "a");
}

TEST(Osc, WorkingFolder) {
    struct Case {
        std::string url;
        std::optional<std::string> cwd;
    };
    // The host is dropped and the path percent-decoded. "%zz" rejects the whole URL, while a
    // percent sign with fewer than two characters after it stays literal.
    const Case cases[] = {
        {"file://host/Users/me/My%20Dir", "/Users/me/My Dir"},
        {"file:///tmp/%zz", std::nullopt},
        {"file:///tmp/100%", "/tmp/100%"},
        {"file:///tmp/a%4", "/tmp/a%4"},
        {"/tmp", std::nullopt},
        {"file://hostonly", std::nullopt},
        {"file:///x/%FF", std::nullopt},  // decodes to invalid UTF-8
        {"file:///a;b", "/a"},
    };
    for (const Case& c : cases) {
        Terminal t(1, 10);
        t.process("\x1b]7;" + c.url + "\x07");
        EXPECT_EQ(t.cwd(), c.cwd) << c.url;
        EXPECT_EQ(t.take_cwd_changed(), c.cwd.has_value()) << c.url;
    }
    Terminal t(1, 10);
    t.process("\x1b]7;file:///a\x07");
    // Taking the flag also clears it, so the check below sees only what the next sequence does:
    // another host with the same path is no change.
    ASSERT_TRUE(t.take_cwd_changed());
    t.process("\x1b]7;file://other/a\x07");
    EXPECT_FALSE(t.cwd_changed());
}

TEST(Osc, Hyperlinks) {
    Terminal t(1, 20);
    t.process(
        "\x1b]8;;https://example.com/a\x1b\\ab\x1b]8;;\x1b\\c\x1b]8;id=1;https://example.com/a\x07"
        "d");
    auto row = t.screen_row(0);
    ASSERT_NE(row[0].link, 0u);
    EXPECT_EQ(row[1].link, row[0].link);
    EXPECT_EQ(row[2].link, 0u);
    EXPECT_EQ(row[3].link, row[0].link);  // the same URI reuses its id
    EXPECT_EQ(*t.link_uri(row[0].link), "https://example.com/a");

    // Unlike a title, a link target keeps its semicolons. The literal is split because "\x07e"
    // would be read as one hex escape.
    t.process(
        "\x1b]8;;http://x/a;b\x07"
        "e");
    EXPECT_EQ(*t.link_uri(t.screen_row(0)[4].link), "http://x/a;b");
    t.process(
        "\x1b]8;;http://x/\tbad\x07"
        "f");
    EXPECT_EQ(t.screen_row(0)[5].link, 0u);  // control characters end the link
}

TEST(Osc, UnreferencedHyperlinksAreCollected) {
    Terminal t(2, 10);
    t.process("\x1b]8;;keep\x07K\x1b]8;;\x07\r\n");
    t.process("\x1b]8;;scrolled\x07S\x1b]8;;\x07\r\n\r\n");  // S moves into the scrollback
    // No text is printed under these links, so no cell refers to them and they may be dropped.
    for (int i = 0; i < 1100; ++i)
        t.process("\x1b]8;;u" + std::to_string(i) + "\x07");
    EXPECT_LT(t.link_count(), 1100u);
    ASSERT_EQ(t.scrollback_len(), 2u);
    EXPECT_EQ(*t.link_uri(t.line_at(0)->at(0).link), "keep");
    EXPECT_EQ(*t.link_uri(t.line_at(1)->at(0).link), "scrolled");
    // Ids are never handed out twice.
    std::uint32_t before = t.link();
    t.process("\x1b]8;;fresh\x07");
    EXPECT_GT(t.link(), before);
}

TEST(Osc, SequenceCallbacks) {
    std::vector<Event> events;
    Terminal t(2, 10);
    auto cb = [&](std::string_view k, std::string_view tag, std::string_view p) {
        events.push_back({std::string(k), std::string(tag), std::string(p)});
    };
    t.set_sequence_callback({"osc", "dcs", "esc"}, cb);
    t.process(
        "\x1b]133;A\x07\x1b]7;file:///x\x1b\\\x1bPq#0;1\x1b\\\x1b"
        "7\x1b[2J");
    const std::vector<Event> expected = {
        {"osc", "133", "A"},  {"osc", "7", "file:///x"}, {"esc", "5C", ""},
        {"dcs", "q", "#0;1"}, {"esc", "5C", ""},         {"esc", "37", ""},
    };
    EXPECT_EQ(events, expected);
    EXPECT_EQ(t.grid_to_string(), std::string(10, ' ') + "\n" + std::string(10, ' ') + "\n");

    events.clear();
    t.clear_sequence_callback();
    t.process("\x1b]133;B\x07");
    EXPECT_TRUE(events.empty());
    EXPECT_FALSE(t.wants_sequence("osc"));
}

TEST(Osc, OscStringSpansCallsAndKeepsUtf8) {
    Terminal t(1, 10);
    t.process("\x1b]2;h\xC3");
    t.process("\xA9llo\x07");
    EXPECT_EQ(t.title(), "h\u00e9llo");
}

}  // namespace
}  // namespace quarn::emulator

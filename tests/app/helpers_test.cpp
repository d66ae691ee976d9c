/*
 * Pins down the small helper functions of the app state with plain unit tests that need no window
 * or server. Path rules and restored terminal state are checked through tables of cases, where a
 * new rule is one more row. The session file tests depend on the process environment, so they set
 * the home variables themselves before asking for a path. The terminal tests build a real client
 * terminal and read its state back.
 */
#include "app/app_state/helpers.hpp"

#include <gtest/gtest.h>

#include "app/support/fixtures.hpp"

namespace quarn::app::app_state {
namespace {

TEST(Helpers, WindowsDriveDesignator) {
    EXPECT_TRUE(is_windows_drive_designator("c:"));
    EXPECT_TRUE(is_windows_drive_designator("Z:"));
    EXPECT_FALSE(is_windows_drive_designator("C:\\"));
    EXPECT_FALSE(is_windows_drive_designator("1:"));
    EXPECT_FALSE(is_windows_drive_designator("c"));
}

// Trailing separators go before the last component is cut, so "/a/b//" gives "/a". In Windows mode
// outer blanks are trimmed too, "/" turns into a backslash, and the parent of "C:\Users" keeps its
// backslash, since a bare "C:" is only a drive designator.
TEST(Helpers, ParentFolderRule) {
    struct Case {
        const char* path;
        bool windows;
        const char* parent;
    };
    const Case cases[] = {
        {"/home/user/", false, "/home"},
        {"/etc", false, "/"},
        {"/", false, "/"},
        {"", false, "/"},
        {"relative", false, "/"},
        {"/a/b//", false, "/a"},
        {"C:\\Users\\x", true, "C:\\Users"},
        {"C:\\Users", true, "C:\\"},
        {"C:\\", true, "/"},
        {"D:", true, ""},
        {"C:/a/b", true, "C:\\a"},
        {"  C:\\a\\b\\  ", true, "C:\\a"},
        {"   ", true, ""},
        {"\\\\srv\\share\\f", true, "\\\\srv\\share"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(explorer_parent_folder(c.path, c.windows), c.parent)
            << c.path << (c.windows ? " (windows)" : "");
    }
    // Only "/a/b" and "/a/e" remain, in input order: "/a/c" is excluded by the third argument,
    // "/a/c/d" lies one level too deep and "/b" is elsewhere.
    const std::vector<std::string> paths = {"/a/b", "/a/c", "/a/c/d", "/b", "/a/e"};
    EXPECT_EQ(paths_directly_in(paths, "/a", {"/a/c"}, false), (std::vector<std::string>{"/a/b", "/a/e"}));
}

TEST(Helpers, SessionStateFiles) {
    const auto id = *core::SessionId::parse("0b2f6c1e-98a4-4c4e-9d33-5a0e3f1c2b7d");
    {
        testing::ScopedEnv profile("USERPROFILE", std::nullopt);
        testing::ScopedEnv home("HOME", "/Users/a");
        EXPECT_EQ(session_state_path("srv", id),
                  "/Users/a/.ostrelterminal/sessions/srv/0b2f6c1e-98a4-4c4e-9d33-5a0e3f1c2b7d.json");
        testing::ScopedEnv empty_profile("USERPROFILE", "");  // set but empty: no fall-back to HOME
        EXPECT_EQ(session_state_dir("srv"), "./.ostrelterminal/sessions/srv");
    }
    // With neither variable set, the path starts at the current folder.
    testing::ScopedEnv profile("USERPROFILE", std::nullopt);
    testing::ScopedEnv home("HOME", std::nullopt);
    EXPECT_TRUE(session_state_path("srv", id).string().starts_with("./.ostrelterminal/sessions/srv/"));
}

TEST(Helpers, ServerKeysThatAreNotPlainNamesAreHashed) {
    EXPECT_EQ(server_key_folder_name("srv-1_a.b"), "srv-1_a.b");
    EXPECT_EQ(server_key_folder_name(std::string(128, 'k')), std::string(128, 'k'));
    // The explicit length 3 keeps the NUL inside the key; without it the string would end at "k",
    // a plain name that is not hashed. 129 characters is one more than the longest name kept as it
    // is.
    for (std::string key : {std::string(".."), std::string("."), std::string(""), std::string("../../etc"),
                            std::string("a/b"), std::string("wss://host:7878"), std::string(129, 'k'),
                            std::string("k\0y", 3), std::string("ключ")}) {
        const std::string name = server_key_folder_name(key);
        EXPECT_TRUE(name.starts_with("id-")) << key;
        EXPECT_EQ(name.size(), 3u + 32u) << key;
        EXPECT_EQ(name.find_first_not_of("id-0123456789abcdef"), std::string::npos) << name;
        // Even "../../etc" must stay a single folder directly below "sessions".
        EXPECT_EQ(session_state_dir(key).parent_path().filename(), "sessions");
    }
    EXPECT_NE(server_key_folder_name("a/b"), server_key_folder_name("a/c"));
}

TEST(Helpers, ClientTerminalKeepsTheServersLogicalLines) {
    auto t = new_client_terminal(24, 80, "xterm", std::nullopt);
    EXPECT_EQ(kClientScrollbackLines, emulator::Terminal::default_scrollback_limit);
    std::string text;
    // Each line is far shorter than 80 columns, so none wraps and 12000 logical lines are fed in,
    // enough to overflow the limit.
    for (int i = 0; i < 12000; ++i)
        text += "line " + std::to_string(i) + "\r\n";
    t.process(text);
    EXPECT_EQ(t.scrollback_logical_lines(), kClientScrollbackLines);
    EXPECT_LE(t.scrollback_len(), 4 * kClientScrollbackLines);
    EXPECT_EQ(short_session_id(*core::SessionId::parse("0b2f6c1e-98a4-4c4e-9d33-5a0e3f1c2b7d")), "0b2f6c1e");
}

TEST(Helpers, ModesAndKeyboardFlagsCarriedToAnotherTerminal) {
    const emulator::InteractiveModes modes_table[] = {
        {},
        {1, 1, 1, static_cast<std::uint8_t>(emulator::MouseEncoding::Sgr),
         static_cast<std::uint8_t>(emulator::MouseMode::AnyEvent)},
        {0, 1, 0, static_cast<std::uint8_t>(emulator::MouseEncoding::Utf8),
         static_cast<std::uint8_t>(emulator::MouseMode::X10)},
        {1, 0, 0, 0, static_cast<std::uint8_t>(emulator::MouseMode::ButtonEvent)},
    };
    for (const auto& modes : modes_table) {
        auto t = new_client_terminal(24, 80, "xterm", std::nullopt);
        restore_interactive_modes(t, modes);
        EXPECT_EQ(t.interactive_modes(), modes);
    }
    // The rows {1, {}} and {1, {0}} differ only in their stack, so restoring the flags alone would
    // fail; {0, 3, 1} would also show a reversed order.
    const std::pair<std::uint16_t, std::vector<std::uint16_t>> kitty_table[] = {{0, {}}, {1, {}}, {1, {0}}, {5, {0, 3, 1}}};
    for (const auto& [flags, stack] : kitty_table) {
        auto t = new_client_terminal(24, 80, "xterm", std::nullopt);
        restore_kitty_state(t, flags, stack);
        EXPECT_EQ(t.kitty_flags(), flags);
        EXPECT_EQ(t.kitty_stack(), stack);
    }
}

}  // namespace
}  // namespace quarn::app::app_state

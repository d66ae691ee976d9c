// The helpers around the records: stream-token text, the endpoint's path, and how a sender turns a
// result into its answer.

#include <gtest/gtest.h>

#include "common/scoped_env.hpp"
#include "screen_ctl/endpoint.hpp"
#include "screen_ctl/frame.hpp"
#include "screen_ctl/token.hpp"

namespace sc = quarn::screen_ctl;
using quarn::testing::ScopedEnv;

TEST(ScreenCtlToken, HexTextBothWays) {
    const sc::StreamToken bytes = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                   0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    EXPECT_EQ(sc::token_to_hex(bytes), "00112233445566778899aabbccddeeff");
    for (const char* text : {"00112233445566778899AABBCCDDEEFF", "  00112233445566778899aAbBcCdDeEfF  ",
                             "00112233445566778899aabbccddeeff\n",
                             "\xE3\x80\x80"
                             "00112233445566778899aabbccddeeff"}) {
        EXPECT_EQ(sc::token_from_hex(text), bytes) << text;
    }
    for (const char* text : {"00112233445566778899aabbccddeef", "00112233445566778899aabbccddeeff0",
                             "0011223344556677 899aabbccddeeff", "00112233445566778899aabbccddeefg",
                             "+0112233445566778899aabbccddeeff", ""}) {
        EXPECT_FALSE(sc::token_from_hex(text).has_value()) << text;
    }
}

TEST(ScreenCtlEndpoint, PathFollowsTheEnvironment) {
    struct Row {
        std::optional<std::string> endpoint, runtime, home;
        std::string expected;
    };
    const Row rows[] = {
        {"/run/ctl.sock", "/run/user/1000", "/home/u", "/run/ctl.sock"},
        {"", "/run/user/1000", "/home/u", "/run/user/1000/quarn-screen-ctl.sock"},
        {std::nullopt, "/run/user/1000/", "/home/u", "/run/user/1000/quarn-screen-ctl.sock"},
        {"", std::nullopt, "/home/u", "/home/u/.ostrelterminal/quarn-screen-ctl.sock"},
        {"", "", "/home/u", "/home/u/.ostrelterminal/quarn-screen-ctl.sock"},
        {"\xFF", "\xFF", "/home/u", "/home/u/.ostrelterminal/quarn-screen-ctl.sock"},
        {std::nullopt, std::nullopt, "", ".ostrelterminal/quarn-screen-ctl.sock"},
        {std::nullopt, std::nullopt, std::nullopt, "./.ostrelterminal/quarn-screen-ctl.sock"},
    };
    for (const Row& row : rows) {
        ScopedEnv a("QUARN_SCREEN_CTL_ENDPOINT", row.endpoint);
        ScopedEnv b("XDG_RUNTIME_DIR", row.runtime);
        ScopedEnv c("HOME", row.home);
        EXPECT_EQ(sc::endpoint(), row.expected);
    }
}

TEST(ScreenCtlEndpoint, APathLongerThanTheAddressIsRefused) {
    const std::string fits(107, 'a');
    EXPECT_TRUE(sc::socket_address(fits).has_value());
    const std::string too_long = "/" + std::string(107, 'a');
    const auto refused = sc::socket_address(too_long);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "control socket path too long: " + too_long);
    const auto connect = sc::connect_endpoint(too_long);
    ASSERT_FALSE(connect.has_value());
    EXPECT_EQ(connect.error(), "control socket path too long: " + too_long);
}

TEST(ScreenCtlAnswers, EachCommandAcceptsItsOwnResult) {
    namespace r = sc::result;
    EXPECT_TRUE(sc::expect_answer(sc::cmd::ListSources{}, r::Sources{}).has_value());
    EXPECT_TRUE(sc::expect_answer(sc::cmd::RevokeTokens{"l"}, r::Ok{}).has_value());
    EXPECT_TRUE(sc::expect_answer(sc::cmd::GetInputStatus{}, sc::InputStatusInfo{}).has_value());
    EXPECT_TRUE(sc::expect_answer(sc::cmd::ServiceRemove{}, r::Service{}).has_value());
    // A refused grant is still the grant's answer: the sender judges it.
    EXPECT_TRUE(sc::expect_answer(sc::cmd::GrantToken{}, r::GrantResult{false}).has_value());

    EXPECT_EQ(sc::expect_answer(sc::cmd::ListSources{}, r::Ok{}).error(),
              "unexpected ListSources response: Ok");
    EXPECT_EQ(sc::expect_answer(sc::cmd::SetConfig{}, r::Error{"bad path"}).error(), "bad path");
    EXPECT_EQ(sc::expect_answer(sc::cmd::Shutdown{}, r::GrantResult{false}).error(),
              "unexpected Shutdown response: GrantResult { granted: false }");
}

TEST(ScreenCtlAnswers, DebugRendering) {
    namespace r = sc::result;
    using Status = quarn::core::ScreenSourceStatus;
    EXPECT_EQ(sc::debug_text(r::Ok{}), "Ok");
    EXPECT_EQ(sc::debug_text(r::StreamConfig{"auto", 30, std::nullopt, {}, true}),
              "StreamConfig { encoder: \"auto\", fps: Some(30), max_resolution: None, bitrate_kbps: None, "
              "virtual_display: Some(true) }");
    EXPECT_EQ(sc::debug_text(sc::InputStatusInfo{false, true, "d", std::nullopt}),
              "InputStatus(InputStatusInfo { uinput_exists: false, uinput_accessible: true, detail: \"d\", "
              "accessibility_trusted: None })");
    EXPECT_EQ(
        sc::debug_text(r::Sources{
            {{"s", sc::SourceKind::Window, "t", Status::Unavailable{"gone"}, 3, std::nullopt, false}}}),
        "Sources { entries: [SourceEntry { spec: \"s\", kind: Window, title: \"t\", status: Unavailable { "
        "reason: \"gone\" }, width: Some(3), height: None, primary: false }] }");
    EXPECT_EQ(sc::debug_text(sc::Status{7000, {}, 5, {}}).substr(0, 47),
              "Status(Status { udp_port: 7000, active_streams:");
}

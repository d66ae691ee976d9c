#include "screen/server/source.hpp"

#include <gtest/gtest.h>

#include "screen/server/args.hpp"

namespace quarn::screen::server {
namespace {

using namespace source_kind;

TEST(SourceSelection, ParsesSpecsAndGivesThemBack) {
    const std::pair<const char*, SourceSelection> cases[] = {
        {"MAIN", MainDisplay{}},         {"Virtual", VirtualDisplay{}},
        {"ANDROID", Android{}},          {"display:ABC-1", Display{"ABC-1"}},
        {"name:", DisplayName{""}},      {"window:12", Window{12}},
        {"window:+7", Window{7}},        {"title:", WindowTitle{""}},
        {"sim:UDID", Simulator{"UDID"}}, {"android:emulator-5554", Android{"emulator-5554"}},
        {"avd:Pixel_7", Avd{"Pixel_7"}},
    };
    for (const auto& [text, want] : cases) {
        auto got = SourceSelection::parse(text);
        ASSERT_TRUE(got) << text;
        EXPECT_EQ(*got, want) << text;
        EXPECT_EQ(SourceSelection::parse(got->spec()), got) << text;
    }
    EXPECT_EQ(SourceSelection(Android{}).spec(), "android");
    EXPECT_EQ(SourceSelection(MainDisplay{}).spec(), "main");
}

TEST(SourceSelection, RefusesWhatIsNoSpec) {
    for (const char* text : {"", "Display:x", "display:", "window:", "window:abc", "window:4294967296",
                             "sim:", "android:", "avd:", "bogus"}) {
        auto got = SourceSelection::parse(text);
        ASSERT_FALSE(got) << text;
        EXPECT_EQ(got.error(), std::string("invalid source spec '") + text + "'");
    }
}

TEST(Args, ModeWordsAnywhereLastWins) {
    auto a = std::get<Args>(parse_args({"--list", "--fps", "30", "--standalone"}));
    EXPECT_EQ(a.mode, Mode::Standalone);
    EXPECT_EQ(a.fps, 30u);
    auto b = std::get<Args>(parse_args({"--standalone", "--codec", "h265", "--list", "--source", "sim:X"}));
    EXPECT_EQ(b.mode, Mode::List);
    EXPECT_EQ(b.codec, Codec::Hevc);
    EXPECT_EQ(b.source, SourceSelection(Simulator{"X"}));
    auto c = std::get<Args>(parse_args({}));
    EXPECT_EQ(c.mode, Mode::Standalone);
    EXPECT_EQ(c.port, 0);
    EXPECT_EQ(c.bitrate, 5000u);
}

}  // namespace
}  // namespace quarn::screen::server

// Simulator input through the real libquarncdhid and the fake device service behind it: viewer input
// fed to a SimBackend through the mobile input worker comes out as the library's device calls.

#include "screen/server/simulator/simulator.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "adb_stand_in.hpp"
#include "cdhid/fake_control.hpp"
#include "common/scoped_env.hpp"
#include "common/test_process.hpp"
#include "screen/server/simulator/coredevice_hid.hpp"
#include "screen/server/simulator/sim_backend.hpp"
#include "screen/server/source.hpp"

namespace quarn::screen::server::simulator {
namespace {

using namespace std::chrono_literals;
using quarn::testing::ScopedEnv;
namespace ev = common::input;

// Every test uses UDIDs of its own: sessions, orientations and routes are process-wide tables.
constexpr const char* kInput = "0A000000-0000-4000-8000-000000000001";
constexpr const char* kLandscape = "0A000000-0000-4000-8000-000000000002";
constexpr const char* kFallback = "0A000000-0000-4000-8000-000000000003";
constexpr const char* kScroll = "0A000000-0000-4000-8000-000000000004";
constexpr const char* kPrewarm = "0A000000-0000-4000-8000-000000000005";
constexpr const char* kRotate = "0A000000-0000-4000-8000-000000000006";

// Simulators of the test's own making: a list, and rotations that succeed.
class StandIn final : public Simulators {
public:
    std::vector<SimulatorInfo> sims;
    std::vector<SimulatorInfo> list() override { return sims; }
    quarn::expected<void, Error> boot(const std::string&) override { return {}; }
    quarn::expected<void, Error> shutdown(const std::string&) override { return {}; }
    quarn::expected<std::string, std::string> pasteboard(const std::string&) override { return ""; }
    quarn::expected<void, std::string> rotate(const std::string&, bool) override { return {}; }
};

class SimInput : public ::testing::Test {
protected:
    void SetUp() override {
        spdlog::drop("quarn_screen_server");
        auto logger = std::make_shared<spdlog::logger>(
            "quarn_screen_server", std::make_shared<spdlog::sinks::ostream_sink_mt>(log_));
        logger->set_level(spdlog::level::trace);
        spdlog::register_logger(logger);
        fake.reset();
    }
    void TearDown() override {
        spdlog::drop("quarn_screen_server");
        set_simulators(nullptr);
        fake.reset();
    }
    std::string log() const { return log_.str(); }

    std::vector<std::uint8_t> encode(std::initializer_list<common::InputVariant> events) {
        std::vector<std::uint8_t> out;
        for (const auto& e : events)
            common::InputEvent{e}.encode(out);
        return out;
    }

    test::TempDir home;
    ScopedEnv home_env{"HOME", home.path().string()};
    ScopedEnv dylib{"QUARN_CDHID_DYLIB", std::string(QUARN_CDHID_LIB)};
    ScopedEnv backend{"QUARN_CDHID_BACKEND", std::string(QUARN_CDHID_FAKE_BACKEND)};
    ScopedEnv settle{"QUARN_CDHID_MIN_READY", std::string("0")};
    ScopedEnv force{"QUARN_SIM_FORCE_CDHID", std::string("1")};
    ScopedEnv legacy{"QUARN_SIM_FORCE_LEGACY", std::nullopt};
    ScopedEnv edge{"QUARN_SIM_TOUCH_EDGE_OVERRIDE", std::nullopt};
    test::FakeCdhid fake{QUARN_CDHID_FAKE_BACKEND};
    std::ostringstream log_;
};

TEST_F(SimInput, ViewerInputBecomesLibraryCalls) {
    fake.devices(kInput);
    auto frame = std::make_shared<FrameSize>(0);
    auto worker = MobileInput::spawn(std::make_unique<SimBackend>(kInput), frame, "ios-sim");
    ASSERT_TRUE(worker) << worker.error();
    (*worker)->send(mobile_command::Input{encode({
        ev::Touch{common::TouchAction::Down, 0, 32767, 16384},  // at the right edge
        ev::Touch{common::TouchAction::Move, 0, 16384, 16384},
        ev::Touch{common::TouchAction::Up, 0, 16384, 16384},
        ev::KeyHid{0x04, true},
        ev::KeyHid{0x04, false},
        ev::MobileButton{0, true},
        ev::MobileButton{0, false},
        ev::Text{"Hi!"},
    })});
    (*worker)->send(mobile_command::Text{"a\n"});
    ASSERT_TRUE(fake.wait_for("key", 14)) << log();

    EXPECT_EQ(fake.named("send"),
              (std::vector<std::string>{"send 0 1.0000 0.5000 4 0", "send 1 0.5000 0.5000 4 0",
                                        "send 2 0.5000 0.5000 4 0"}));
    EXPECT_EQ(fake.named("button"), (std::vector<std::string>{"button 12 64 0", "button 12 64 1"}));
    // Shift (0xE1) around H and !, the untypeable line feed skipped.
    EXPECT_EQ(fake.named("key"),
              (std::vector<std::string>{"key 4 0", "key 4 1", "key 225 0", "key 11 0", "key 11 1",
                                        "key 225 1", "key 12 0", "key 12 1", "key 225 0", "key 30 0",
                                        "key 30 1", "key 225 1", "key 4 0", "key 4 1"}));
    EXPECT_EQ(fake.named("acquire").size(), 3u) << "one session: digitizer, button, then keyboard";
    EXPECT_EQ(log().find("warn"), std::string::npos) << log();
}

TEST_F(SimInput, LandscapeFromTheOrientationFileTurnsTouches) {
    fake.devices(kLandscape);
    const auto folder = home.path() / ".ostrelterminal" / "sim-orientations";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / kLandscape) << "1\n";
    SimBackend sim(kLandscape);
    sim.touch(0, 0, 0, 0);      // top left of the landscape frame: the device's top right
    sim.touch(2, 0, 0, 32767);  // moves keep the edge of the down
    sim.touch(1, 0, 0, 32767);
    EXPECT_EQ(fake.named("send"),
              (std::vector<std::string>{"send 0 1.0000 0.0000 1 0", "send 1 0.0000 0.0000 1 0",
                                        "send 2 0.0000 0.0000 1 0"}));
    sim.scroll(0, 1);
    EXPECT_EQ(fake.named("send").size(), 9u);
    EXPECT_EQ(fake.named("send")[3], "send 0 0.7000 0.5000 0 0");
}

TEST_F(SimInput, ScrollIsASwipeThroughTheMiddle) {
    fake.devices(kScroll);
    SimBackend sim(kScroll);
    sim.scroll(5, 0);  // only vertical scrolling counts
    EXPECT_TRUE(fake.named("send").empty());
    sim.scroll(0, 3);
    sim.scroll(0, -1);
    EXPECT_EQ(fake.named("send"),
              (std::vector<std::string>{
                  "send 0 0.5000 0.3000 0 0", "send 1 0.5000 0.4000 0 0", "send 1 0.5000 0.5000 0 0",
                  "send 1 0.5000 0.6000 0 0", "send 1 0.5000 0.7000 0 0", "send 2 0.5000 0.7000 0 0",
                  "send 0 0.5000 0.7000 0 0", "send 1 0.5000 0.6000 0 0", "send 1 0.5000 0.5000 0 0",
                  "send 1 0.5000 0.4000 0 0", "send 1 0.5000 0.3000 0 0", "send 2 0.5000 0.3000 0 0"}));
}

TEST_F(SimInput, FailuresFallBackToTheRouteThisPlatformLacks) {
    fake.devices("11111111-2222-4333-8444-555555555555");  // not this simulator
    SimBackend sim(kFallback);
    sim.touch(0, 0, 100, 100);
    sim.text("\xc3\xa9");
    sim.button(0, false);
    sim.button(7, true);
    const std::string text = log();
    EXPECT_NE(
        text.find("cdhid touch failed, falling back to legacy: input injection error: cdhid_open failed: "
                  "device " +
                  std::string(kFallback) + " not found via CoreDevice"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("simulator touch failed: input injection error: simulator HID client unavailable"),
              std::string::npos);
    EXPECT_NE(
        text.find("cdhid typing failed, falling back to legacy: input injection error: no typeable ASCII "
                  "characters in text"),
        std::string::npos);
    EXPECT_NE(text.find("unknown iOS button id udid=" + std::string(kFallback) + " button=7"),
              std::string::npos);
    EXPECT_EQ(text.find("simulator button failed"), std::string::npos) << "a release does nothing";
    EXPECT_TRUE(fake.named("send").empty());
}

TEST_F(SimInput, RotationIsRememberedInAPrivateFileNamedOnlyByAUuid) {
    auto stand_in = std::make_shared<StandIn>();
    set_simulators(stand_in);
    fake.devices(kRotate);
    SimBackend sim(kRotate);
    sim.rotate(true);
    const auto file = home.path() / ".ostrelterminal" / "sim-orientations" / kRotate;
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "1");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(sim_orientation_slot(kRotate)->load(), 1);
    sim.touch(0, 0, 0, 0);
    EXPECT_EQ(fake.named("send"), std::vector<std::string>{"send 0 1.0000 0.0000 1 0"});

    EXPECT_FALSE(orientation_state_file("../x"));
    SimBackend bad("../x");
    bad.rotate(true);
    EXPECT_FALSE(std::filesystem::exists(home.path() / ".ostrelterminal" / "x"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1);

    set_simulators(nullptr);
    sim.rotate(false);
    EXPECT_NE(log().find("simulator rotate failed: input injection error: simulator not found for rotate"),
              std::string::npos);
    EXPECT_EQ(sim_orientation_slot(kRotate)->load(), 1) << "a failed rotation changes nothing";
}

TEST_F(SimInput, APrewarmingSessionDropsTouchesUntilOpen) {
    fake.devices(kPrewarm);
    fake.set("delay_cap", 0);
    fake.set("delay_ms", 1000);
    coredevice_hid::prewarm(kPrewarm);
    EXPECT_TRUE(coredevice_hid::session_opening(kPrewarm));
    EXPECT_TRUE(coredevice_hid::touch(kPrewarm, 0, 0.5, 0.5, 0));
    EXPECT_TRUE(fake.named("send").empty());
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!coredevice_hid::session_ready(kPrewarm) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(coredevice_hid::session_ready(kPrewarm));
    EXPECT_TRUE(coredevice_hid::touch(kPrewarm, 0, 0.5, 0.5, 0));
    EXPECT_EQ(fake.named("send").size(), 1u);

    coredevice_hid::invalidate(kPrewarm);
    EXPECT_FALSE(coredevice_hid::session_ready(kPrewarm));
    fake.set("delay_cap", -1);
    EXPECT_TRUE(coredevice_hid::touch(kPrewarm, 1, 0.5, 0.5, 0)) << "a new session opens";
    EXPECT_EQ(fake.named("acquire").size(), 4u);
}

TEST_F(SimInput, TheLibraryIsTheFirstCandidateWithEveryEntryPoint) {
    const auto api =
        coredevice_hid::load({"/nonexistent/libquarncdhid.so", QUARN_CDHID_FAKE_BACKEND, QUARN_CDHID_LIB});
    ASSERT_TRUE(api);
    EXPECT_EQ(api->path, QUARN_CDHID_LIB);
    EXPECT_NE(
        log().find("cdhid dylib missing symbol cdhid_open path=" + std::string(QUARN_CDHID_FAKE_BACKEND)),
        std::string::npos)
        << log();
    EXPECT_FALSE(coredevice_hid::load({QUARN_CDHID_FAKE_BACKEND}));
}

TEST_F(SimInput, TheRouteFollowsTheRuntime) {
    for (const auto& [name, major] :
         {std::pair{"iOS 26.1", 26}, std::pair{"iOS 18.4", 18}, std::pair{"iOS 27", 27},
          std::pair{"iOS x.1", -1}, std::pair{"watchOS 26.0", -1}}) {
        const auto got = ios_major(name);
        EXPECT_EQ(got ? static_cast<int>(*got) : -1, major) << name;
    }
    auto stand_in = std::make_shared<StandIn>();
    stand_in->sims = {{"0B000000-0000-4000-8000-000000000001", "a", "Booted", "iOS 26.1", 0, 0},
                      {"0B000000-0000-4000-8000-000000000002", "b", "Booted", "iOS 18.4", 0, 0},
                      {"0B000000-0000-4000-8000-000000000003", "c", "Booted", std::nullopt, 0, 0},
                      {"0B000000-0000-4000-8000-000000000004", "d", "Booted", "tvOS 26.0", 0, 0}};
    set_simulators(stand_in);
    ScopedEnv unforced{"QUARN_SIM_FORCE_CDHID", std::nullopt};
    EXPECT_TRUE(use_coredevice_hid("0b000000-0000-4000-8000-000000000001"));
    EXPECT_FALSE(use_coredevice_hid("0B000000-0000-4000-8000-000000000002"));
    EXPECT_FALSE(use_coredevice_hid("0B000000-0000-4000-8000-000000000003"));
    EXPECT_FALSE(use_coredevice_hid("0B000000-0000-4000-8000-000000000004"));
    EXPECT_FALSE(use_coredevice_hid("0B000000-0000-4000-8000-00000000000F"));
    ScopedEnv forced_legacy{"QUARN_SIM_FORCE_LEGACY", std::string("1")};
    EXPECT_FALSE(use_coredevice_hid("0B000000-0000-4000-8000-000000000001"));
}

TEST(SimHelpers, AsciiToHidFollowsAUsKeyboard) {
    using Hid = std::optional<std::pair<std::uint32_t, bool>>;
    const std::pair<char, Hid> cases[] = {
        {'a', Hid{{0x04, false}}},  {'Z', Hid{{0x1D, true}}},  {'1', Hid{{0x1E, false}}},
        {'0', Hid{{0x27, false}}},  {'!', Hid{{0x1E, true}}},  {'(', Hid{{0x26, true}}},
        {')', Hid{{0x27, true}}},   {' ', Hid{{0x2C, false}}}, {'_', Hid{{0x2D, true}}},
        {'\\', Hid{{0x31, false}}}, {'"', Hid{{0x34, true}}},  {'~', Hid{{0x35, true}}},
        {'?', Hid{{0x38, true}}},   {'\n', std::nullopt},      {'\t', std::nullopt},
        {'\xc3', std::nullopt},
    };
    for (const auto& [c, want] : cases)
        EXPECT_EQ(ascii_to_hid(c), want) << static_cast<int>(c);
}

TEST(SimHelpers, TouchEdgesAndTheirOverride) {
    ScopedEnv none{"QUARN_SIM_TOUCH_EDGE_OVERRIDE", std::nullopt};
    EXPECT_EQ(touch_edge(0.5, 0.97), 3u);
    EXPECT_EQ(touch_edge(0.0, 0.0), 1u);  // top wins over left
    EXPECT_EQ(touch_edge(0.04, 0.5), 2u);
    EXPECT_EQ(touch_edge(1.0, 0.5), 4u);
    EXPECT_EQ(touch_edge(0.5, 0.5), 0u);
    for (const auto& [text, want] : {std::pair{"0x10", 16u}, std::pair{"16", 16u}, std::pair{"zz", 0u},
                                     std::pair{"0x", 0u}, std::pair{"-1", 0u}}) {
        ScopedEnv set{"QUARN_SIM_TOUCH_EDGE_OVERRIDE", std::string(text)};
        EXPECT_EQ(touch_edge(0.5, 0.5), want) << text;
    }
}

TEST(SimHelpers, OrientationTextAndFileNames) {
    EXPECT_EQ(parse_orientation("1"), 1);
    EXPECT_EQ(parse_orientation(" 0\n"), 0);
    EXPECT_FALSE(parse_orientation("2"));
    EXPECT_FALSE(parse_orientation("1x"));
    EXPECT_FALSE(parse_orientation(""));
    EXPECT_TRUE(is_uuid_text("0a000000-0000-4000-8000-00000000000F"));
    for (const char* bad : {"../x", "", "0A000000-0000-4000-8000-00000000000",
                            "0A000000/0000-4000-8000-000000000001", "0A000000-0000-4000-8000-00000000000G"})
        EXPECT_FALSE(is_uuid_text(bad)) << bad;
}

TEST(SimCatalog, SimulatorRowsComeFromTheList) {
    const quarn::screen::server::testing::AdbStandIn adb;
    auto sim_rows = [] {
        std::vector<SourceEntry> out;
        for (auto& row : source::catalog())
            if (row.kind == SourceKind::Simulator) out.push_back(row);
        return out;
    };
    EXPECT_TRUE(sim_rows().empty()) << "this platform lists no simulator";
    auto stand_in = std::make_shared<StandIn>();
    stand_in->sims = {{"U1", "iPhone 16", "Booted", "iOS 26.1", 1170, 2532},
                      {"U2", "iPad", "Shutdown", std::nullopt, 0, 2048}};
    set_simulators(stand_in);
    const auto rows = sim_rows();
    set_simulators(nullptr);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].id, "sim:U1");
    EXPECT_EQ(rows[0].title, "iPhone 16 (iOS 26.1)");
    EXPECT_EQ(rows[0].status, SourceStatus{});
    EXPECT_EQ(rows[0].width, 1170u);
    EXPECT_EQ(rows[1].title, "iPad");
    EXPECT_EQ(rows[1].status, (SourceStatus{SourceStatus::State::Unavailable, "simulator is Shutdown"}));
    EXPECT_FALSE(rows[1].width);
}

}  // namespace
}  // namespace quarn::screen::server::simulator

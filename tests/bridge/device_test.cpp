// The device layer against the fake board: enumeration, opening by serial, the exchange's checks and
// the operations' report sequences.

#include <gtest/gtest.h>

#include "bridge/manager.hpp"
#include "bridge/protocol.hpp"
#include "bridge/status.hpp"
#include "core/json/document.hpp"
#include "fake_boards.hpp"

namespace quarn::bridge {
namespace {

using testing::FakeBoards;

// Turns a failed create() into an exception, which gtest reports as a failure of the calling test.
// Callers construct their FakeBoards first, so the environment already names that test's folder
// when the manager is made.
OstrelBridgeManager manager() {
    auto created = OstrelBridgeManager::create();
    if (!created) throw std::runtime_error(created.error().to_string());
    return std::move(*created);
}

// (index, level) of each SET_GPIO the board received.
std::vector<std::pair<int, int>> set_gpio_writes(const FakeBoards& fake, const std::string& sn) {
    // Byte 1 of a report holds the command, bytes 2 and 3 its two arguments. Reports of other
    // commands are skipped, so the result keeps the order of GPIO writes but not their place among
    // other traffic.
    std::vector<std::pair<int, int>> out;
    for (const auto& report : fake.writes(sn)) {
        if (report.bytes[1] == command::kSetGpio) out.emplace_back(report.bytes[2], report.bytes[3]);
    }
    return out;
}

TEST(BridgeEnumeration, ListsEachBoardOnceAndSkipsInterfacesWithoutSerial) {
    FakeBoards fake;
    // Five entries go in and one comes out: the second ENUM1 interface is a duplicate, and the
    // others drop out for a null serial, a different usage page and a different vendor id.
    fake.set("[" + FakeBoards::board("ENUM1", "", R"("interface": 0, "release": 256)") + "," +
             R"({"path": "enum1-b", "serial": "ENUM1", "interface": 1, "product": "second"},)" +
             R"({"path": "noserial", "serial": null},)" +
             R"({"path": "keyboard", "serial": "KB", "usage_page": 1},)" +
             R"({"path": "other", "serial": "OTHER", "vendor_id": 1})" + "]");
    auto bridges = manager().enumerate();
    ASSERT_EQ(bridges.size(), 1u);
    // The product is not "second", so the first of the two entries sharing a serial supplies the
    // record.
    EXPECT_EQ(bridges[0], (BridgeInfo{"ENUM1", "Ostrel Bridge", "Ostrel", 256}));
}

// The two lookups differ in what they hand back: open() keeps the caller's spelling, while find()
// returns the record as it was listed.
TEST(BridgeEnumeration, OpensAndFindsIgnoringCaseButKeepsTheAskedSerial) {
    FakeBoards fake;
    fake.set("[" + FakeBoards::board("ABC1") + "]");
    // The board list is written before this call because creating the manager already takes a
    // first enumeration; no enumerate() is needed before open().
    auto m = manager();
    auto bridge = m.open("abc1");
    ASSERT_TRUE(bridge) << bridge.error().to_string();
    EXPECT_EQ(bridge->sn(), "abc1");
    auto found = m.find("abc1");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->sn, "ABC1");
    EXPECT_EQ(m.open("nope").error().to_string(), R"(no Ostrel Bridge device found matching SN "nope")");
}

TEST(BridgeEnumeration, WithoutBoards) {
    FakeBoards fake;
    auto m = manager();
    EXPECT_TRUE(m.enumerate().empty());
    // With an empty list open() reports that nothing is visible, whereas find() and
    // enumerate_hub_children() report the serial as not found.
    EXPECT_EQ(m.open("X1").error().to_string(), "no Ostrel Bridge devices are currently visible");
    EXPECT_EQ(m.find("x1").error().to_string(), R"(no Ostrel Bridge device found matching SN "x1")");
    EXPECT_EQ(m.enumerate_hub_children("x1").error().kind(), BridgeError::Kind::NotFound);
    // A board of the right ids on another usage page is "not found", not "none visible".
    fake.set(R"([{"path": "p", "serial": "P1", "usage_page": 1}])");
    // Refreshes the manager's list, which open() relies on; without it the list would still be the
    // empty one from creation.
    m.enumerate();
    EXPECT_EQ(m.open("P1").error().kind(), BridgeError::Kind::NotFound);
}

TEST(BridgeEnumeration, AListedBoardOpensOnlyAfterEnumerationAndHubChildrenAreUnsupported) {
    FakeBoards fake;
    auto m = manager();
    fake.set("[" + FakeBoards::board("LATE1") + "]");
    // The manager was created while the board file was still empty, so the new board is unknown to
    // it until enumerate() runs.
    EXPECT_EQ(m.open("LATE1").error().kind(), BridgeError::Kind::NoneVisible);
    m.enumerate();
    EXPECT_TRUE(m.open("LATE1"));
    // The serial is looked up, ignoring case, before the platform is refused: an unknown serial
    // gives NotFound instead, as in WithoutBoards.
    EXPECT_EQ(m.enumerate_hub_children("late1").error().to_string(),
              "unsupported platform: hub enumeration is Windows-only in this version (udev / IOKit TODO)");
    // Unplugged since the last enumeration: the HID library's open error.
    fake.set("[]");
    EXPECT_EQ(m.open("LATE1").error().kind(), BridgeError::Kind::Hid);
}

// Three faults share one error text, so the text alone can't tell them apart. The count of
// zero-timeout reads does: only "stale" makes the exchange drain queued input.
TEST(BridgeExchange, FaultsOfTheReply) {
    struct Case {
        std::string fault;
        std::string text;
        int drained;
    };
    const std::vector<Case> cases = {
        {"short", "unexpected response from device (report/command mismatch)", 0},
        {"wrong_echo", "unexpected response from device (report/command mismatch)", 0},
        {"stale", "unexpected response from device (report/command mismatch)", 2},
        {"status2", "device reported command failure (status 0x02)", 0},
        {"silent", "device response timed out after 500 ms", 0},
        {"write_error", "HID error: fake write failure", 0},
    };
    FakeBoards fake;
    std::string boards = "[";
    // Each case gets its own board, FAULT0 to FAULT5 by index, so the log can be filtered per case
    // and one fault can't disturb the next.
    for (std::size_t i = 0; i < cases.size(); ++i)
        boards += (i ? "," : "") + FakeBoards::board("FAULT" + std::to_string(i), cases[i].fault);
    fake.set(boards + "]");
    auto m = manager();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].fault);
        const std::string sn = "FAULT" + std::to_string(i);
        auto bridge = m.open(sn);
        ASSERT_TRUE(bridge);
        auto reply = bridge->send_receive(command::kSetGpio, 7, 1);
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().to_string(), cases[i].text);
        // Reads that wait for a reply carry a non-zero timeout; those with timeout 0 are the
        // draining ones and the only ones counted.
        int drained = 0;
        for (const auto& read : fake.reads(sn))
            drained += read.timeout_ms == 0 ? 1 : 0;
        EXPECT_EQ(drained, cases[i].drained);
        // Whatever was queued is gone: the next exchange of this handle reads its own reply or times out.
    }
}

TEST(BridgeExchange, ReportsAndGpioRead) {
    FakeBoards fake;
    // 65 is 0b01000001 and 129 is 0b10000001, four set bits in all, matching the four members
    // expected to be true below.
    fake.set("[" + FakeBoards::board("GPIO1", "", R"("gpio_bytes": [65, 129])") + "]");
    // The manager is a temporary that is gone after this statement, so an opened bridge has to
    // work without it.
    auto bridge = manager().open("GPIO1");
    ASSERT_TRUE(bridge);
    auto reply = bridge->send_receive(command::kPwm, 3, 200);
    ASSERT_TRUE(reply);
    // Taken before get_gpio(), so that only the PWM exchange can be in the list.
    const auto writes = fake.writes("GPIO1");
    ASSERT_EQ(writes.size(), 1u);
    // A report is always compared at its full 64 bytes: report id 1, command 2, the two arguments,
    // then zero padding.
    std::vector<std::uint8_t> expected(64, 0);
    expected[0] = 1, expected[1] = 2, expected[2] = 3, expected[3] = 200;
    EXPECT_EQ(writes[0].bytes, expected);

    auto gpio = bridge->get_gpio();
    ASSERT_TRUE(gpio);
    GpioState want;
    want.sd_sel = want.led_usb_pc = want.speaker_en = want.sw1 = true;
    EXPECT_EQ(*gpio, want);
}

// Checks both sides of each limit: 8 is refused and 7 accepted for GPIO and PWM, 2 refused and 1
// accepted for software PWM.
TEST(BridgeOperations, ArgumentLimitsSendNothing) {
    FakeBoards fake;
    fake.set("[" + FakeBoards::board("LIM1") + "]");
    auto bridge = manager().open("LIM1");
    ASSERT_TRUE(bridge);
    EXPECT_EQ(bridge->set_gpio_single(8, 1).error().to_string(),
              "invalid argument: gpio index 8 out of range (0..=7)");
    EXPECT_EQ(bridge->set_pwm(8, 1).error().to_string(),
              "invalid argument: pwm channel 8 out of range (0..=7)");
    EXPECT_EQ(bridge->set_sw_pwm(2, 1).error().to_string(),
              "invalid argument: sw-pwm channel 2 out of range (0..=1)");
    EXPECT_TRUE(fake.writes("LIM1").empty());
    EXPECT_TRUE(bridge->set_gpio_single(7, 1));
    EXPECT_TRUE(bridge->set_pwm(7, 255));
    EXPECT_TRUE(bridge->set_sw_pwm(1, 0));
    // One report per accepted call; the refused calls added nothing.
    EXPECT_EQ(fake.writes("LIM1").size(), 3u);
}

TEST(BridgeOperations, PowerRouteAndOffOrders) {
    FakeBoards fake;
    fake.set("[" + FakeBoards::board("PWR1") + "]");
    auto bridge = manager().open("PWR1");
    ASSERT_TRUE(bridge);
    ASSERT_TRUE(bridge->set_power(PowerSource::UsbPd));
    ASSERT_TRUE(bridge->set_power(PowerSource::Dc12v));
    ASSERT_TRUE(bridge->set_power(PowerSource::Usb5v));
    ASSERT_TRUE(bridge->set_sd_route(SdRoute::Sbc));
    ASSERT_TRUE(bridge->power_off());
    // In call order: UsbPd writes {1,1},{2,0}; Dc12v {1,0},{2,1}; Usb5v {1,0},{2,0}; the SD route
    // {0,1}; power_off {1,0},{2,0}. GPIO 1 is written before GPIO 2 each time, and power_off
    // leaves the route on GPIO 0 untouched.
    const std::vector<std::pair<int, int>> want = {{1, 1}, {2, 0}, {1, 0}, {2, 1}, {1, 0},
                                                   {2, 0}, {0, 1}, {1, 0}, {2, 0}};
    EXPECT_EQ(set_gpio_writes(fake, "PWR1"), want);
}

TEST(BridgeOperations, ResetHoldsTheLineForTwoHundredMilliseconds) {
    FakeBoards fake;
    fake.set("[" + FakeBoards::board("RST1") + "," + FakeBoards::board("RST2", "status2") + "]");
    auto m = manager();
    ASSERT_TRUE(m.open("RST1")->reset_sbc());
    const auto writes = fake.writes("RST1");
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(set_gpio_writes(fake, "RST1"), (std::vector<std::pair<int, int>>{{3, 1}, {3, 0}}));
    // Only a lower bound, since a sleep may overrun on a busy machine. The log's times are in
    // nanoseconds, so 200'000'000 is 200 ms.
    EXPECT_GE(writes[1].ns - writes[0].ns, 200'000'000u);
    // A failed first write leaves the line alone.
    EXPECT_FALSE(m.open("RST2")->reset_sbc());
    // The failure arrives in the reply, after the write was logged, so one report is expected; a
    // second would mean the sequence went on.
    EXPECT_EQ(fake.writes("RST2").size(), 1u);
}

// usbc decides first, so it wins when dc12 is set too; with neither set the source is Usb5v. The
// route follows sd_sel alone.
TEST(BridgeStatusRecord, PowerSourceAndRouteFromTheReadBack) {
    struct Case {
        bool usbc, dc12, sbc_usbc_sel, sd_sel;
        PowerSource power;
        SdRoute route;
    };
    for (const Case& c : std::vector<Case>{{true, true, false, false, PowerSource::UsbPd, SdRoute::Host},
                                           {false, true, true, true, PowerSource::Dc12v, SdRoute::Sbc},
                                           {false, false, true, false, PowerSource::Usb5v, SdRoute::Host}}) {
        GpioState gpio;
        gpio.usbc = c.usbc, gpio.dc12 = c.dc12, gpio.sbc_usbc_sel = c.sbc_usbc_sel, gpio.sd_sel = c.sd_sel;
        // Only one of the two LEDs is set, so a status that swapped them would fail.
        gpio.led_usb_pd = true;
        const BridgeStatus status = bridge_status("abc", gpio);
        EXPECT_EQ(status.power_source, c.power);
        EXPECT_EQ(status.sd_route, c.route);
        EXPECT_TRUE(status.led_usb_pd);
        EXPECT_FALSE(status.led_usb_pc);
    }
}

TEST(BridgeJson, EnumsAcceptOnlyTheirNames) {
    namespace json = core::json;
    // An enum is read either as a bare string or as an object with the name as its single key and
    // null as the value.
    EXPECT_EQ(*json::read_document<PowerSource>(R"("usb_pd")"), PowerSource::UsbPd);
    EXPECT_EQ(*json::read_document<PowerSource>(R"({"usb_pd": null})"), PowerSource::UsbPd);
    EXPECT_EQ(*json::read_document<SdRoute>(R"("sbc")"), SdRoute::Sbc);
    // Near misses: wrong case and misplaced underscores. Matching is exact, and the error lists
    // the accepted names.
    for (const char* text : {R"("USB_PD")", R"("usb_5v")", R"("dc_12v")"}) {
        auto read = json::read_document<PowerSource>(text);
        ASSERT_FALSE(read) << text;
        EXPECT_NE(read.error().message().find("unknown variant"), std::string::npos)
            << read.error().message();
        EXPECT_NE(read.error().message().find("`usb5v`, `usb_pd`, `dc12v`"), std::string::npos)
            << read.error().message();
    }
    // The name is valid here, but a value other than null is refused.
    EXPECT_FALSE(json::read_document<SdRoute>(R"({"host": 1})"));
}

TEST(BridgeJson, RecordsWriteEveryMember) {
    namespace json = core::json;
    // Whole strings are compared, so member order is fixed as well. An empty optional is written
    // as null rather than left out, and 0x0100 appears as decimal 256.
    EXPECT_EQ(*json::write_document(BridgeInfo{"S", std::nullopt, "M", 0x0100}),
              R"({"sn":"S","product":null,"manufacturer":"M","release":256})");
    EXPECT_EQ(*json::write_document(HubChildren{}), R"({"uart":null,"tf_card":null,"sbc":null})");
    // An all-false GpioState yields route "host" and source "usb5v". The LED members appear twice,
    // inside gpio and at the top level.
    EXPECT_EQ(
        *json::write_document(bridge_status("s", GpioState{})),
        R"({"sn":"s","gpio":{"sd_sel":false,"usbc":false,"sbc_usbc_sel":false,"dc12":false,)"
        R"("led_usb_pc":false,"led_usb_pd":false,"speaker_en":false,"sw1":false,"sw2":false,"sw3":false,)"
        R"("sw4":false},"sd_route":"host","power_source":"usb5v","led_usb_pc":false,"led_usb_pd":false})");
}

}  // namespace
}  // namespace quarn::bridge

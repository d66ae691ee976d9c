// The library's logic at short time limits, against the fake device service. The same paths at their
// real limits run once each through the exports in harness.c.

#include "cdhid/library.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "cdhid/fake_control.hpp"

namespace quarn::cdhid {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kUdidA = "6A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9";
constexpr const char* kUdidB = "11111111-2222-4333-8444-555555555555";
constexpr const char* kReadiness =
    "HID channel readiness timeout: device-side dtuhidd/backboardd not answering (device may be wedged)";

Limits fast() {
    Limits l;
    l.search_seconds = 0.3;
    l.search_poll_seconds = 0.05;
    l.capability_seconds = 1;
    l.probe_seconds = 0.2;
    l.readiness_seconds = 0.8;
    l.call_seconds = 0.3;
    return l;
}

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

class CdhidLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("QUARN_CDHID_BACKEND", QUARN_CDHID_FAKE_BACKEND, 1);
        ::setenv("QUARN_CDHID_MIN_READY", "0", 1);
        fake.reset();
        fake.devices(kUdidA);
    }
    void TearDown() override { fake.reset(); }

    test::FakeCdhid fake{QUARN_CDHID_FAKE_BACKEND};
};

TEST(CdhidSettle, ComesFromTheWholeText) {
    const std::pair<const char*, double> cases[] = {
        {nullptr, 1.0}, {"abc", 1.0}, {"", 1.0},  {" 1", 1.0},  {"1x", 1.0},
        {"0", 0.0},     {"0.1", 0.1}, {"5", 5.0}, {"-2", -2.0}, {"inf", INFINITY},
    };
    for (const auto& [text, want] : cases) {
        if (text)
            ::setenv("QUARN_CDHID_MIN_READY", text, 1);
        else
            ::unsetenv("QUARN_CDHID_MIN_READY");
        EXPECT_EQ(min_ready_settle(), want) << (text ? text : "(unset)");
    }
    ::setenv("QUARN_CDHID_MIN_READY", "nan", 1);
    EXPECT_TRUE(std::isnan(min_ready_settle()));
}

TEST(CdhidKeys, UdidsCompareWithoutCase) {
    EXPECT_EQ(session_key("6a1b-c3d"), "6A1B-C3D");
    EXPECT_EQ(session_key("x\xc3\xa9"), "X\xc3\x89");  // é → É
    EXPECT_EQ(session_key("a\xff"
                          "b"),
              "A\xef\xbf\xbd"
              "B");  // an invalid byte becomes U+FFFD
    const std::uint8_t bytes[16] = {0x6a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x40, 0x61,
                                    0x82, 0x93, 0xa4, 0xb5, 0xc6, 0xd7, 0xe8, 0xf9};
    EXPECT_EQ(uuid_text(bytes), kUdidA);
}

TEST_F(CdhidLibrary, AnEmptyListIsPolledAListWithoutTheDeviceIsNot) {
    {
        fake.set("appear_after", 3);
        Library lib(fast());
        EXPECT_EQ(lib.open("6a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9"), 0) << lib.last_error();
        EXPECT_EQ(fake.named("list").size(), 4u);
    }
    {
        fake.reset();
        fake.devices(kUdidB);
        Library lib(fast());
        EXPECT_EQ(lib.open(kUdidA), 2);
        EXPECT_STREQ(lib.last_error(),
                     (std::string("device ") + kUdidA + " not found via CoreDevice").c_str());
        EXPECT_EQ(fake.named("list").size(), 1u);
    }
    {
        fake.reset();
        fake.set("appear_after", -1);
        Library lib(fast());
        const auto start = Clock::now();
        EXPECT_EQ(lib.open(kUdidA), 2);
        EXPECT_GE(seconds_since(start), 0.3);
        EXPECT_GE(fake.named("list").size(), 2u);
    }
}

TEST_F(CdhidLibrary, CapabilityFailuresLeaveNoSession) {
    struct Case {
        const char* setting;
        long long value;
        const char* text;
    };
    const Case cases[] = {
        {"refuse", 0, "device does not support digitizer capability"},
        {"acquire_error", 1, "button capability: error object 0xe77"},
        {"empty_cap", 0, "implementation(for: digitizer) returned empty"},
        {"delay_cap", 1,
         "button capability: CdhidTimeout(what: \"button capability acquisition\", seconds: 1)"},
    };
    for (const auto& c : cases) {
        fake.reset();
        fake.devices(kUdidA);
        fake.set(c.setting, c.value);
        fake.set("delay_ms", 3000);
        Library lib(fast());
        EXPECT_EQ(lib.open(kUdidA), 3) << c.setting;
        EXPECT_STREQ(lib.last_error(), c.text);
        EXPECT_EQ(lib.touch(kUdidA, 0, 0.5, 0.5, 0, 0), 2) << c.setting;
    }
}

TEST_F(CdhidLibrary, KeyboardIsAcquiredAtTheFirstKeyAndAskedForAgainWhileMissing) {
    {
        fake.set("refuse", 2);
        Library lib(fast());
        ASSERT_EQ(lib.open(kUdidA), 0) << lib.last_error();
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(lib.key(kUdidA, 7, 4, 1), 3);
            EXPECT_STREQ(lib.last_error(), "device does not support keyboard capability");
        }
        EXPECT_EQ(fake.named("supports").size(), 4u);  // digitizer, button, keyboard twice
        EXPECT_TRUE(fake.named("key").empty());
    }
    fake.reset();
    fake.devices(kUdidA);
    Library lib(fast());
    ASSERT_EQ(lib.open(kUdidA), 0) << lib.last_error();
    EXPECT_EQ(lib.key(kUdidA, 7, 4, 1), 0);
    EXPECT_EQ(lib.key(kUdidA, 7, 4, 0), 0);
    EXPECT_EQ(fake.named("acquire"), (std::vector<std::string>{"acquire 0", "acquire 1", "acquire 2"}));
}

TEST_F(CdhidLibrary, ReadinessNeedsAnswersForTheSettleTime) {
    struct Case {
        const char* settle;
        std::size_t barriers;  // answered probes until ready
        double gap;            // at least this between the first and the last
    };
    for (const Case& c : {Case{"0", 1, 0.0}, Case{"0.1", 2, 0.2}, Case{"abc", 2, 1.0}}) {
        fake.reset();
        fake.devices(kUdidA);
        ::setenv("QUARN_CDHID_MIN_READY", c.settle, 1);
        Library lib(fast());
        EXPECT_EQ(lib.open(kUdidA), 0) << c.settle << ": " << lib.last_error();
        const auto calls = fake.calls();
        std::vector<long long> at;
        for (const auto& call : calls)
            if (call.name == "barrier") at.push_back(call.ms);
        ASSERT_EQ(at.size(), c.barriers) << c.settle;
        EXPECT_GE(at.back() - at.front(), static_cast<long long>(c.gap * 1000) - 5) << c.settle;
    }
    // No steady answer: not a number never settles, an error word is no answer, nor is silence.
    for (const auto& [setting, value, settle] :
         {std::tuple{"barrier", 0, "nan"}, std::tuple{"barrier", 2, "0"}, std::tuple{"barrier", 1, "0"}}) {
        fake.reset();
        fake.devices(kUdidA);
        fake.set(setting, value);
        ::setenv("QUARN_CDHID_MIN_READY", settle, 1);
        Library lib(fast());
        const auto start = Clock::now();
        EXPECT_EQ(lib.open(kUdidA), 4) << settle << " " << value;
        EXPECT_STREQ(lib.last_error(), kReadiness);
        EXPECT_GE(seconds_since(start), 0.8);
        EXPECT_GE(fake.named("barrier").size(), 2u);
        EXPECT_EQ(lib.touch(kUdidA, 0, 0.5, 0.5, 0, 0), 2);
    }
}

TEST_F(CdhidLibrary, AFailedContextIsBuiltAgainByTheNextOpen) {
    Library lib(fast());
    ::unsetenv("QUARN_CDHID_BACKEND");
    EXPECT_EQ(lib.open(kUdidA), 1);
    EXPECT_STREQ(lib.last_error(), "CoreDevice is not available on this platform");
    ::setenv("QUARN_CDHID_BACKEND", "/nonexistent/backend.so", 1);
    EXPECT_EQ(lib.open(kUdidA), 1);
    EXPECT_TRUE(
        std::string(lib.last_error()).starts_with("dlopen CoreDevice failed: /nonexistent/backend.so"))
        << lib.last_error();
    ::setenv("QUARN_CDHID_BACKEND", QUARN_CDHID_FAKE_BACKEND, 1);
    fake.set("missing_ops", 1);
    EXPECT_EQ(lib.open(kUdidA), 1);
    EXPECT_STREQ(lib.last_error(), "CoreDevice symbols missing: digBarrier, kbSend");
    fake.set("missing_ops", 0);
    fake.set("no_connection", 1);
    EXPECT_EQ(lib.open(kUdidA), 1);
    EXPECT_STREQ(lib.last_error(), "CoreDevice sharedConnection unavailable");
    fake.set("no_connection", 0);
    EXPECT_EQ(lib.open(kUdidA), 0) << lib.last_error();
    EXPECT_EQ(lib.open(kUdidA), 0);
    EXPECT_EQ(fake.named("manager").size(), 2u) << "one manager for the failed build, one for the good one";
}

TEST_F(CdhidLibrary, AWedgedSendFailsFastUntilTheSessionIsReopened) {
    fake.devices(std::string(kUdidA) + "," + kUdidB);
    Library lib(fast());
    ASSERT_EQ(lib.open(kUdidA), 0) << lib.last_error();
    fake.set("send_block", 1);
    const char* wedged = "digitizer send did not return within 0.3 s (device may be wedged)";
    EXPECT_EQ(lib.touch(kUdidA, 0, 0.5, 0.5, 0, 0), 5);
    EXPECT_STREQ(lib.last_error(), wedged);
    EXPECT_EQ(lib.key(kUdidA, 7, 4, 1), 5);
    EXPECT_EQ(lib.button_press(kUdidA, 12, 64), 5);
    EXPECT_STREQ(lib.last_error(), wedged);
    EXPECT_TRUE(fake.named("key").empty());
    EXPECT_TRUE(fake.named("button").empty());
    fake.set("send_block", 0);
    EXPECT_EQ(lib.touch(kUdidA, 1, 0.5, 0.5, 0, 0), 5) << "wedged until closed";
    EXPECT_EQ(lib.open(kUdidB), 0) << lib.last_error();
    EXPECT_EQ(lib.touch(kUdidB, 0, 0.5, 0.5, 0, 0), 0);
    EXPECT_EQ(lib.close(kUdidA), 0);
    EXPECT_EQ(lib.open(kUdidA), 0) << lib.last_error();
    EXPECT_EQ(lib.touch(kUdidA, 0, 0.5, 0.5, 0, 0), 0);
}

TEST_F(CdhidLibrary, TheErrorTextIsCutTheLogLineIsNot) {
    fake.devices(kUdidB);
    Library lib(fast());
    const std::string udid(600, 'a');
    const std::string text = "device " + udid + " not found via CoreDevice";
    lib.set_verbose(1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(lib.open(udid.c_str()), 2);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::string(lib.last_error()), text.substr(0, 511));
    EXPECT_NE(log.find("[quarncdhid] error: " + text + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[quarncdhid] CoreDevice context ready (dm=0xd0)\n"), std::string::npos) << log;

    lib.set_verbose(0);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(lib.touch(kUdidA, 0, 0, 0, 0, 0), 2);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_STREQ(lib.last_error(), "no open session for udid");
}

}  // namespace
}  // namespace quarn::cdhid

// Latency probes: the switch, slow-sample detection with its baseline, periodic summaries and the
// keystroke echo window and the hop trace of a keystroke, on a clock the test moves.

#include "common/latency.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>
#include <thread>

using namespace quarn::common::latency;
using namespace std::chrono_literals;

namespace {

const SessionKey kSession = {0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

struct FakeClock {
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    Probes::Clock fn() {
        return [this] { return now; };
    }
};

}  // namespace

TEST(Latency, SwitchNeedsANonEmptyTextValue) {
    const std::vector<std::pair<const char*, bool>> cases = {
        {nullptr, false}, {"", false}, {"1", true}, {"0", true}, {"yes", true}, {"\xFF\xFE", false}};
    for (const auto& [value, on] : cases)
        EXPECT_EQ(switch_from_env_value(value), on) << (value ? value : "<unset>");
}

TEST(Latency, OffKeepsNothing) {
    FakeClock clock;
    Probes off(false, clock.fn());
    EXPECT_FALSE(off.sample("server:output-dispatched", kSession, 1000, 0, 0));
    EXPECT_FALSE(off.stats("server:output-dispatched", kSession).has_value());
    off.stamp_input(kSession);
    EXPECT_FALSE(off.echo_ms_since_input(kSession).has_value());
}

TEST(Latency, SlowSamplesAreCountedAndKeepTheBaseline) {
    Probes p(true);
    const char* stage = "server:pty-output-dequeued";
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(p.sample(stage, kSession, 10, 50, 3));
    EXPECT_DOUBLE_EQ(p.stats(stage, kSession)->baseline_ms, 10);

    EXPECT_TRUE(p.sample(stage, kSession, 60, 50, 3));  // at least 50 and at least 3 x 10
    EXPECT_DOUBLE_EQ(p.stats(stage, kSession)->baseline_ms, 10);
    EXPECT_FALSE(p.sample(stage, kSession, 40, 50, 3));  // below the floor: part of the baseline
    const auto s = *p.stats(stage, kSession);
    EXPECT_DOUBLE_EQ(s.baseline_ms, 0.1 * 40 + 0.9 * 10);
    EXPECT_EQ(s.samples, 5u);
    EXPECT_EQ(s.slow, 1u);
    EXPECT_DOUBLE_EQ(s.max_ms, 60);

    // Stages and sessions are kept apart; a first sample is never slow against itself.
    SessionKey other = kSession;
    other[0] = 0;
    EXPECT_FALSE(p.sample(stage, other, 500, 50, 3));
    EXPECT_EQ(p.stats(stage, other)->samples, 1u);
}

TEST(Latency, LogsASummaryEvery500Samples) {
    auto out = std::make_shared<std::ostringstream>();
    auto previous = spdlog::default_logger();
    spdlog::set_default_logger(
        std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(*out)));
    Probes p(true);
    for (int i = 0; i < 499; ++i)
        p.sample("server:output-dispatched", kSession, 1, 50, 3);
    EXPECT_EQ(out->str().find("stage summary"), std::string::npos);
    p.sample("server:output-dispatched", kSession, 1, 50, 3);
    spdlog::set_default_logger(previous);
    const std::string text = out->str();
    EXPECT_EQ(text.find("stage summary"), text.rfind("stage summary"));  // exactly one line
    EXPECT_NE(
        text.find("[latency] stage summary (periodic; slow events logged individually) "
                  "stage=server:output-dispatched session=deadbeef-0102-0304-0506-0708090a0b0c samples=500 "
                  "slow=0 baseline_ms=1.000 max_ms=1.000"),
        std::string::npos)
        << text;
}

TEST(Latency, EchoTimeCoversOneKeystrokeAndItsFirstOutput) {
    FakeClock clock;
    Probes p(true, clock.fn());
    EXPECT_FALSE(p.echo_ms_since_input(kSession).has_value());  // no input yet

    p.stamp_input(kSession);
    clock.now += 100ms;
    EXPECT_EQ(p.echo_ms_since_input(kSession), 100u);  // no output since
    p.note_first_output(kSession);
    clock.now += 400ms;
    EXPECT_EQ(p.echo_ms_since_input(kSession), 500u);  // 400 ms after the first output
    p.note_first_output(kSession);                     // later output does not move it
    clock.now += 101ms;
    EXPECT_FALSE(p.echo_ms_since_input(kSession).has_value());  // more than 500 ms after it

    p.stamp_input(kSession);  // a new keystroke starts over
    clock.now += 20ms;
    EXPECT_EQ(p.echo_ms_since_input(kSession), 20u);
    clock.now += 1981ms;
    EXPECT_FALSE(p.echo_ms_since_input(kSession).has_value());  // 2 s ago: too old
}

TEST(Latency, ScreenPerfSwitchIsOffOnlyForUnsetEmptyOrZero) {
    const std::vector<std::pair<const char*, bool>> cases = {
        {nullptr, false}, {"", false}, {"0", false}, {"1", true}, {"yes", true}, {"00", true}};
    for (const auto& [value, on] : cases)
        EXPECT_EQ(screen_perf_switch_from_env_value(value), on) << (value ? value : "<unset>");
}

TEST(Latency, MillisecondsSinceInputAndQueuedOutput) {
    FakeClock clock;
    Probes on(true, clock.fn());
    EXPECT_FALSE(on.ms_since_input(kSession));
    EXPECT_FALSE(on.ms_since_output_enqueued(kSession));
    on.stamp_input(kSession);
    on.note_output_enqueued(kSession);
    clock.now += 1999600us;  // 1.9996 s: whole milliseconds
    EXPECT_EQ(on.ms_since_input(kSession), 1999u);
    EXPECT_EQ(on.ms_since_output_enqueued(kSession), 1999u);

    Probes off(false, clock.fn());
    off.stamp_input(kSession);
    off.note_output_enqueued(kSession);
    EXPECT_FALSE(off.ms_since_input(kSession));
    EXPECT_FALSE(off.ms_since_output_enqueued(kSession));
}

TEST(Latency, KeystrokeHopsAreTracedInMicrosecondsFromTheInputToItsEchoOnce) {
    FakeClock clock;
    Probes p(true, clock.fn());
    p.trace_hop(kSession, Hop::PtyRead);  // no Input yet: nothing to trace
    EXPECT_FALSE(p.trace_written(kSession).has_value());

    const auto read_at = clock.now;
    std::thread::id reader;
    std::thread([&] { reader = std::this_thread::get_id(); }).join();
    clock.now += 40us;
    const auto picked = clock.now;
    clock.now += 5us;
    p.trace_input(kSession, {read_at, reader, picked});
    clock.now += 100us;
    p.trace_hop(kSession, Hop::PtyWritten);
    clock.now += 30us;
    std::thread([&] { p.trace_hop(kSession, Hop::PtyRead); }).join();
    clock.now += 7us;
    p.trace_hop(kSession, Hop::PtyRead);  // a later read of the same keystroke does not move it
    const auto trace = p.trace_written(kSession);
    ASSERT_TRUE(trace.has_value());
    EXPECT_EQ(hop_line(*trace),
              "read-loop=40^ decoded=5 pty-written=100 pty-read=30^ socket-written=7^ total=182 handoffs=3");
    EXPECT_FALSE(p.trace_written(kSession).has_value());  // closed: later output is not this keystroke's

    Probes off(false, clock.fn());
    off.trace_input(kSession, {read_at, reader, picked});
    EXPECT_FALSE(off.trace_written(kSession).has_value());
}

TEST(Latency, TheApplicationsHopsFollowAKeyToThePresentedFrameThatShowsItsEcho) {
    FakeClock clock;
    Probes p(true, clock.fn());
    const auto at = [](const AppHopTrace& t, AppHop hop) { return t.at[static_cast<std::size_t>(hop)]; };
    p.app_trace_key(kSession);
    // A frame painted before the echo came is not the one that shows it.
    p.app_trace_hop(kSession, AppHop::View);
    p.app_frame_submitted(1);
    p.app_frame_hop(1, AppHop::Present);
    EXPECT_TRUE(p.take_app_traces().empty());
    for (const AppHop hop : {AppHop::Sent, AppHop::SocketRead, AppHop::Model, AppHop::View}) {
        clock.now += 100us;
        p.app_trace_hop(kSession, hop);
    }
    p.app_frame_submitted(2);
    // The frame that shows it replaced by a newer one in the render queue: the newer one counts.
    clock.now += 50us;
    p.app_frame_hop(3, AppHop::Render);
    clock.now += 700us;
    p.app_frame_hop(3, AppHop::Present);
    p.app_frame_hop(4, AppHop::Present);  // closed already
    const auto traces = p.take_app_traces();
    ASSERT_EQ(traces.size(), 1u);
    EXPECT_EQ(at(traces[0], AppHop::Present) - at(traces[0], AppHop::Key), 1150us);
    EXPECT_EQ(app_hop_line(traces[0]),
              "sent=100 socket-read=100 model=100 view=100 render=50 present=700 total=1150 handoffs=0");
    EXPECT_TRUE(p.take_app_traces().empty());
}

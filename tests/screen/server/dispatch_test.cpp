/*
 * Feeds control commands to dispatch() on the test's own thread and checks both the typed answer
 * and what else changed. The fixture builds a CtlState around an idle backend, a new token
 * authorizer and recording tools installed in place of the process-wide Android ones, then adds a
 * socket-pair connection whose unsent queue reveals a broadcast. Tunables and installed tools
 * outlive a single test, so SetUp puts both into a known state before a command runs. The last
 * test leaves the fixture and races connection threads against a thread that broadcasts without
 * pause.
 */
#include "screen/server/ctl/dispatch.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "common/test_process.hpp"
#include "screen/server/android/tools.hpp"
#include "screen/server/encoder/tunables.hpp"
#include "screen_ctl/stream_settings.hpp"

namespace quarn::screen::server::ctl {
namespace {

namespace sc = screen_ctl;
using namespace std::chrono_literals;

// Answers with fixed or empty values, so whatever a command changes or reports in these tests
// comes from the dispatcher, the tools or the tunables.
class IdleBackend final : public CtlBackend {
public:
    std::uint16_t udp_port() override { return 4711; }
    std::vector<Endpoint> clients() override { return {}; }
    std::vector<Endpoint> stream_clients(std::uint16_t) override { return {}; }
    std::vector<std::pair<std::uint16_t, std::string>> active_streams() override { return {}; }
    std::vector<SourceEntry> source_catalog() override { return {}; }
    WarmupAck warmup_input(std::chrono::milliseconds) override { return {}; }
    // Returns at once and ignores the requested wait, so a loop around it would spin. The tests
    // here drive dispatch() and broadcast() directly and run no such loop.
    NextEvent next_event(std::chrono::milliseconds) override { return EventTimeout{}; }
};

// Tools that record what they were asked; adb answers from a script.
class FakeTools final : public android::Tools {
public:
    std::vector<std::vector<std::string>> adb_calls;
    // Used up from the front, one answer for each adb call. Once the list is empty, further calls
    // succeed with empty output, so a test scripts just the leading answers it cares about.
    std::vector<std::string> adb_answers;
    std::vector<std::string> overrides;
    std::string emulator = "/nonexistent/emulator";

    // Records the arguments before looking for an answer, so a call is logged whether or not it
    // was scripted. It does not fail and ignores the timeout.
    quarn::expected<std::string, Error> run_adb(const std::vector<std::string>& args,
                                                std::chrono::milliseconds) override {
        adb_calls.push_back(args);
        if (adb_answers.empty()) return std::string();
        auto answer = adb_answers.front();
        adb_answers.erase(adb_answers.begin());
        return answer;
    }
    quarn::expected<std::string, Error> adb_path() override { return "/nonexistent/adb"; }
    quarn::expected<std::string, Error> emulator_path() override { return emulator; }
    std::vector<std::string> list_avds() override { return {}; }
    // The request is noted before it is judged, so a refused path still shows up in overrides. A
    // cleared override (nullopt) is written as "-", which sets "sdk:-" apart from a path.
    quarn::expected<sc::PathInfo, Error> set_sdk_override(const std::optional<std::string>& path) override {
        overrides.push_back("sdk:" + path.value_or("-"));
        if (path && *path == "/bad")
            return quarn::unexpected(Error::source_not_found("Android SDK path /bad is not a directory"));
        return sc::PathInfo{};
    }
    quarn::expected<sc::PathInfo, Error> set_adb_override(const std::optional<std::string>& path) override {
        overrides.push_back("adb:" + path.value_or("-"));
        return sc::PathInfo{};
    }
    quarn::expected<sc::PathInfo, Error> set_agent_dir_override(
        const std::optional<std::string>& path) override {
        overrides.push_back("agent:" + path.value_or("-"));
        return sc::PathInfo{};
    }
    sc::PathInfo sdk_path_info() override { return {}; }
    sc::PathInfo adb_path_info() override { return {}; }
    sc::PathInfo agent_dir_info() override { return {}; }
};

class Dispatch : public ::testing::Test {
protected:
    void SetUp() override {
        // Stream settings changed by one test would otherwise carry over: the stream configuration
        // test ends with 60 fps and a fixed encoder, while it expects "auto" and the base rate at
        // its start.
        encoder::reset_tunables_for_tests();
        tools = std::make_shared<FakeTools>();
        // The fixture keeps its own reference, so a test can script answers and read the recorded
        // calls while the dispatcher uses the same object.
        android::set_tools(tools);
        state.backend = std::make_shared<IdleBackend>();
        state.authorizer = std::make_shared<common::token::TokenAuthorizer>();
        // 24 is not among the frame rates a command may set (15, 30, 60), so a reported 24 can
        // only be the base rate and not a leftover override.
        state.base_fps = 24;
        // A listening peer: a connection whose queue shows what was broadcast.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        // This end goes to the Connection. TearDown closes just the other one, fds[1].
        peer = std::make_shared<Connection>(fds[0]);
        state.connections.push_back(peer);
    }
    // Uninstalls the fake, so that later tests in the process do not reach tools that belong to a
    // finished test.
    void TearDown() override {
        android::set_tools(nullptr);
        ::close(fds[1]);
    }
    sc::ResponsePayload run(sc::Cmd command) { return dispatch(state, command); }
    // Gives a placeholder for answers that are not errors. A wrong answer then fails the
    // comparison with readable text, where std::get would throw and end the test.
    static std::string error_of(const sc::ResponsePayload& r) {
        auto* e = std::get_if<sc::result::Error>(&r);
        return e ? e->message : "<not an error>";
    }
    // No writer thread runs for the peer: whatever was broadcast stays queued.
    bool broadcast_seen() const { return peer->queued_bytes() > 0; }

    CtlState state;
    std::shared_ptr<FakeTools> tools;
    // GoogleTest runs TearDown even after a fatal failure in SetUp. If socketpair fails, close(-1)
    // merely returns an error and no unrelated descriptor is closed.
    int fds[2] = {-1, -1};
    std::shared_ptr<Connection> peer;
};

// The paths are applied before the clear flags, and the first failure ends the command: later
// overrides are not tried and no peer is told of a change.
TEST_F(Dispatch, SetConfigStopsAtTheFirstBadOverride) {
    // Besides the bad SDK path this asks for an adb path and sets a clear flag, so a handler that
    // carried on after the error would leave more than one entry in overrides.
    auto r = run(sc::cmd::SetConfig{"/bad", "/good/adb", std::nullopt, false, true, false});
    EXPECT_EQ(error_of(r), "capture source not found: Android SDK path /bad is not a directory");
    EXPECT_EQ(tools->overrides, std::vector<std::string>{"sdk:/bad"});  // no adb, no clears
    EXPECT_FALSE(broadcast_seen());

    // The first clear flag belongs to the SDK. Its "sdk:-" comes after "adb:/good/adb", which
    // shows that clears follow the new paths. The record is not emptied in between, so "sdk:/bad"
    // still leads the list.
    r = run(sc::cmd::SetConfig{std::nullopt, "/good/adb", std::nullopt, true, false, false});
    EXPECT_TRUE(std::holds_alternative<sc::result::ConfigApplied>(r));
    EXPECT_EQ(tools->overrides, (std::vector<std::string>{"sdk:/bad", "adb:/good/adb", "sdk:-"}));
    EXPECT_TRUE(broadcast_seen());
}

// The next rotation is the current one plus one, modulo four. Output is trimmed before it is
// parsed, and text that is no number counts as 0.
TEST_F(Dispatch, RotateStepsTheUserRotation) {
    // Traced: "3\n" gives (3 + 1) % 4 = 0, " 1 \n" gives 2, and "abc" is read as 0 and gives 1.
    const std::pair<const char*, const char*> cases[] = {
        {"3\n", "0"}, {"abc", "1"}, {" 1 \n", "2"}, {"", "1"}};
    for (const auto& [current, next] : cases) {
        tools->adb_calls.clear();
        // Only the first call, the read of the setting, gets this answer. The two writes that
        // follow find the script empty and succeed with no output.
        tools->adb_answers = {current};
        EXPECT_TRUE(
            std::holds_alternative<sc::result::Ok>(run(sc::cmd::RotateAndroidDevice{"emulator-5554"})));
        // Fatal on purpose: the lines below index three calls and would read past the end if fewer
        // had been made.
        ASSERT_EQ(tools->adb_calls.size(), 3u) << current;
        EXPECT_EQ(tools->adb_calls[0], (std::vector<std::string>{"-s", "emulator-5554", "shell",
                                                                 "settings get system user_rotation"}));
        // Index 3 is the shell command, after "-s", the serial and "shell". Auto-rotation is
        // switched off before the new value is written because Android applies user_rotation only
        // while the accelerometer does not decide.
        EXPECT_EQ(tools->adb_calls[1][3], "settings put system accelerometer_rotation 0");
        EXPECT_EQ(tools->adb_calls[2][3], std::string("settings put system user_rotation ") + next)
            << current;
    }
}

// The serial decides. One that does not name an emulator is refused before adb runs, so a phone
// attached to the host receives no command at all.
TEST_F(Dispatch, OnlyEmulatorsAreShutDown) {
    EXPECT_EQ(
        error_of(run(sc::cmd::ShutdownAndroidEmulator{"R58M123"})),
        "capture error: only emulators can be shut down from the host (serial 'R58M123' is not an emulator)");
    EXPECT_TRUE(tools->adb_calls.empty());
    EXPECT_TRUE(
        std::holds_alternative<sc::result::Ok>(run(sc::cmd::ShutdownAndroidEmulator{"emulator-5556"})));
    // "emu kill" goes to the emulator's console through adb and not to a shell in the guest, so
    // "shell" is absent from the arguments.
    EXPECT_EQ(tools->adb_calls.at(0), (std::vector<std::string>{"-s", "emulator-5556", "emu", "kill"}));
}

// One bad field refuses the whole command. The fields are the encoder, the frame rate, the largest
// resolution, the bitrate in kbps and a switch, and an absent one means no change.
TEST_F(Dispatch, StreamConfigIsValidatedWholeBeforeAnythingChanges) {
    // The baseline for the comparison below. With no override in place the reported rate falls
    // back to state.base_fps.
    auto fresh = std::get<sc::result::Encoders>(run(sc::cmd::GetEncoders{}));
    EXPECT_EQ(fresh.current, "auto");
    EXPECT_EQ(fresh.fps, 24u);
    EXPECT_EQ(fresh.fps_override, std::nullopt);

    // Two rows pair good fields with one bad one: "vendor" with 25 fps, and "mf", 30 fps and "2k"
    // with 7000 kbps. A handler that stored fields as it checked them would leave the good ones
    // behind.
    const std::pair<sc::cmd::SetStreamConfig, const char*> refused[] = {
        {{"vendor", 25, std::nullopt, std::nullopt, std::nullopt},
         "unsupported fps 25 (want one of [15, 30, 60])"},
        {{"quick", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
         "unknown encoder \"quick\" (want auto|vendor|d3d12|mf)"},
        {{std::nullopt, std::nullopt, "", std::nullopt, std::nullopt},
         "unknown max resolution \"\" (want one of [\"4k\", \"2.5k\", \"2k\"])"},
        {{"mf", 30, "2k", 7000, true},
         "unsupported bitrate 7000 kbps (want 0 or one of [50, 45, 40, 35, 30, 25, 20, 15, 10, 5, 3] \u00d7 "
         "1000)"},
    };
    for (const auto& [command, message] : refused)
        EXPECT_EQ(error_of(run(command)), message);
    // The whole answer is compared, so a change in any reported field shows, not just in the
    // encoder or the rate.
    auto unchanged = std::get<sc::result::Encoders>(run(sc::cmd::GetEncoders{}));
    EXPECT_EQ(unchanged, fresh);

    // Text is normalised before it is matched: surrounding blanks go, case is ignored and an alias
    // becomes its canonical name, so " NVENC " is stored as "vendor" and "2.5K" as "2.5k". The
    // answer reports the stored form.
    auto set = std::get<sc::result::StreamConfig>(
        run(sc::cmd::SetStreamConfig{" NVENC ", 60, "2.5K", 50000, false}));
    EXPECT_EQ(set, (sc::result::StreamConfig{"vendor", 60, "2.5k", 50000, false}));
    // Absent fields keep their values; a bitrate of 0 clears the control bitrate.
    set = std::get<sc::result::StreamConfig>(
        run(sc::cmd::SetStreamConfig{std::nullopt, std::nullopt, std::nullopt, 0, std::nullopt}));
    EXPECT_EQ(set, (sc::result::StreamConfig{"vendor", 60, "2.5k", std::nullopt, false}));
    // The override now wins over the base rate of 24, and the command that named only a bitrate
    // left it alone.
    EXPECT_EQ(std::get<sc::result::Encoders>(run(sc::cmd::GetEncoders{})).fps, 60u);
}

// quarn-server maps whatever whole Mbit/s and frame rate server.json holds onto values taken here.
TEST_F(Dispatch, TakesEveryBitrateAndFrameRateTheSupervisorSends) {
    // Covers each value an unsigned byte can hold. A plain multiplication would not do: 7 Mbit/s
    // would become 7000 kbps, which the dispatcher refuses, so the helper has to land on a listed
    // step or 0.
    for (std::uint32_t mbps = 0; mbps <= 255; ++mbps) {
        const auto answer = run(sc::cmd::SetStreamConfig{std::nullopt, std::nullopt, std::nullopt,
                                                         sc::bitrate_kbps_for(mbps), std::nullopt});
        EXPECT_TRUE(std::holds_alternative<sc::result::StreamConfig>(answer))
            << mbps << ": " << error_of(answer);
    }
    // The same for frame rates: 25 sent as it stands is refused, so frame_rate_for must turn it
    // into something the command takes.
    for (std::uint32_t fps = 0; fps <= 255; ++fps) {
        const auto answer = run(sc::cmd::SetStreamConfig{std::nullopt, sc::frame_rate_for(fps), std::nullopt,
                                                         std::nullopt, std::nullopt});
        EXPECT_TRUE(std::holds_alternative<sc::result::StreamConfig>(answer))
            << fps << ": " << error_of(answer);
    }
}

// Follows the number of stored tokens through good, refused and revoked grants. A label may cover
// several tokens, and revoking by label removes all of them together.
TEST_F(Dispatch, GrantsAndRevocations) {
    // Upper-case hex digits are accepted here and lower-case ones in the next grant.
    const std::string token = "00112233445566778899AABBCCDDEEFF";
    auto grant = [&](std::string t, std::string label, std::optional<std::string> addr) {
        return run(
            sc::cmd::GrantToken{std::move(t), {"main"}, std::move(label), UINT64_MAX, std::move(addr)});
    };
    EXPECT_EQ(std::get<sc::result::GrantResult>(grant(token, "a", std::nullopt)).granted, true);
    EXPECT_EQ(
        std::get<sc::result::GrantResult>(grant("ffeeddccbbaa99887766554433221100", "a", "::1")).granted,
        true);
    EXPECT_EQ(
        std::get<sc::result::GrantResult>(grant("0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f", "b", "10.0.0.1")).granted,
        true);
    // Dropping the first character leaves 31 digits. The error quotes the rejected text back.
    EXPECT_EQ(error_of(grant(token.substr(1), "a", std::nullopt)),
              "bad token (want 32 hex chars): \"" + token.substr(1) + "\"");
    // The address must be a bare IP such as "::1"; brackets and a port make it invalid. The token
    // itself is well formed and already granted, and the count of 3 below shows that the refusal
    // neither added nor removed anything.
    EXPECT_EQ(error_of(grant(token, "a", "[::1]:80")), "bad client_addr: invalid IP address syntax");
    EXPECT_EQ(state.authorizer->size(), 3u);

    // Two of the three tokens carry the label "a", so one is left.
    EXPECT_TRUE(std::holds_alternative<sc::result::Ok>(run(sc::cmd::RevokeTokens{"a"})));
    EXPECT_EQ(state.authorizer->size(), 1u);
    // Revoking a token that was not granted still answers Ok, so a caller may repeat a revocation
    // without handling an error. The count drops only with the next command.
    EXPECT_TRUE(std::holds_alternative<sc::result::Ok>(
        run(sc::cmd::RevokeToken{"11111111111111111111111111111111"})));
    EXPECT_TRUE(std::holds_alternative<sc::result::Ok>(
        run(sc::cmd::RevokeToken{"0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f"})));
    EXPECT_EQ(state.authorizer->size(), 0u);
}

// The command just sets an atomic flag in the state and answers Ok, so the caller still gets its
// reply before anything is torn down.
TEST_F(Dispatch, ShutdownRaisesTheFlag) {
    EXPECT_FALSE(state.shutdown_requested.load());
    EXPECT_TRUE(std::holds_alternative<sc::result::Ok>(run(sc::cmd::Shutdown{})));
    EXPECT_TRUE(state.shutdown_requested.load());
}

TEST_F(Dispatch, EmulatorImageNamesThatLeaveTheAvdFolderAreRefused) {
    // A program that exists and succeeds. If a name got past the check, the boot would answer Ok
    // and the test would fail, with no missing executable to hide the mistake.
    tools->emulator = "/bin/true";
    // ".." and "." contain no slash and "a/b" contains no dots, so a check for only one of the two
    // would let some of these through.
    for (const char* name : {"../x", "..", ".", "a/b", ""})
        EXPECT_EQ(error_of(run(sc::cmd::BootAndroidEmulator{name})),
                  std::string("capture error: invalid emulator image name '") + name + "'");
}

// The emulator starts in its own session and, once it ends, is reaped: no zombie stays behind.
TEST_F(Dispatch, BootedEmulatorRunsInItsOwnSessionAndIsReaped) {
    quarn::test::TempDir dir;
    const auto script = dir / "emulator";
    const auto record = dir / "record";
    {
        // The block closes the file before the boot command: Linux refuses to execute a file that
        // is still open for writing.
        std::ofstream f(script);
        // The script writes its pid and arguments as the first line and its own /proc stat entry
        // as the second. It works on a temporary name and renames at the end, so once the record
        // exists it is complete and the polling loop cannot read half of it.
        f << "#!/bin/sh\necho \"$$ $*\" > " << record.string() << ".tmp\n/bin/cat /proc/$$/stat >> "
          << record.string() << ".tmp\n/bin/mv " << record.string() << ".tmp " << record.string() << "\n";
    }
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    tools->emulator = script.string();
    ASSERT_TRUE(std::holds_alternative<sc::result::Ok>(run(sc::cmd::BootAndroidEmulator{"Pixel_7"})));
    // One deadline covers both waits, for the record to appear and for the process to vanish, so
    // the test waits 60 s at most in total.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!std::filesystem::exists(record) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    std::ifstream in(record);
    std::string pid, rest;
    in >> pid;
    // Reading the pid stopped at the blank after it, which is why the expected arguments begin
    // with a space.
    std::getline(in, rest);
    EXPECT_EQ(rest, " -avd Pixel_7 -no-window");
    // The command name sits in parentheses and may itself contain blanks or a closing parenthesis,
    // so splitting starts after the last ")" and the space behind it.
    std::string stat;
    std::getline(in, stat);
    // Fields after the command's closing parenthesis: state, ppid, pgrp, session.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string state, ppid, pgrp, session;
    fields >> state >> ppid >> pgrp >> session;
    // A session's id is the pid of the process that created it. Equality therefore means the
    // emulator leads its own session and did not inherit the one of the test.
    EXPECT_EQ(session, pid);
    // A finished process keeps its /proc entry as a zombie until its parent waits for it, so only
    // reaping makes this path disappear.
    const auto proc = "/proc/" + pid;
    while (std::filesystem::exists(proc) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(std::filesystem::exists(proc)) << "the emulator was not reaped";
}

// Peers that connect while events go out to every connection read their hello first.
TEST(CtlConnections, TheHelloIsTheFirstFrameWhileEventsAreBroadcast) {
    // Shared ownership, because the broadcasting thread and the connection threads use the state
    // as well as this function.
    auto state = std::make_shared<CtlState>();
    state->backend = std::make_shared<IdleBackend>();
    // A jthread asks its function to stop and joins it when destroyed, so a failed ASSERT that
    // leaves the test early does not leave the broadcaster running.
    const std::jthread events([state](const std::stop_token& stop) {
        // Paced, so that a peer's queue stays far below its bound while its writer starts.
        while (!stop.stop_requested()) {
            // If a connection could receive broadcasts before its hello was queued, this event
            // would be the first frame its peer reads.
            broadcast(*state, sc::Frame(sc::Event(sc::event::PathsChanged{})));
            std::this_thread::sleep_for(100us);
        }
    });
    // The race is narrow, so it is tried with a hundred connections while the broadcaster keeps
    // going.
    for (int i = 0; i < 100; ++i) {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        // Turns a hello that does not arrive into a failed read after 60 s, where the test would
        // otherwise hang.
        const timeval limit{60, 0};
        ::setsockopt(fds[1], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ASSERT_TRUE(register_and_serve(state, fds[0]));
        sc::FdStream peer(fds[1], true);
        auto first = sc::read_frame(peer);
        // The result has two layers: an error from reading, or success without a frame when the
        // other side has closed. Both are told apart in the message.
        ASSERT_TRUE(first && *first) << (first ? "closed" : first.error().message);
        ASSERT_TRUE(std::holds_alternative<sc::Hello>(**first)) << "connection " << i;
    }
    // No connection thread may outlive the test: one still running at exit crashed the process.
    EXPECT_TRUE(stop_connections(*state, 60s));
}

}  // namespace
}  // namespace quarn::screen::server::ctl

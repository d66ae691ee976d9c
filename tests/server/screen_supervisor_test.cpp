// The screen-server supervisor against the stand-in screen server (tests/screen/fake_screen_server.cpp)
// in a private home: attaching, spawning, the settings it pushes, reconnection, simulator waits and
// stopping a child that will not go, and the answers to a hub's screen requests.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/async/runtime.hpp"
#include "common/async/task.hpp"
#include "common/scoped_env.hpp"
#include "common/test_deadline.hpp"
#include "core/protocol/messages.hpp"
#include "screen_ctl/token.hpp"
#include "server/config/store.hpp"
#include "server/relay/manager.hpp"
#include "server/relay/upstream_commands.hpp"
#include "server/runtime/service_tasks.hpp"
#include "server/screen/supervisor.hpp"

namespace sc = quarn::screen_ctl;
namespace async = quarn::common::async;
namespace fs = std::filesystem;
namespace screen = quarn::server::screen;
using quarn::server::config::RemoteDesktopConfig;
using quarn::testing::ScopedEnv;
using namespace std::chrono_literals;
using quarn::Async;

namespace {

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> lines_starting(const std::string& text, std::string_view prefix) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(prefix)) out.push_back(line);
    return out;
}

std::size_t count(const std::string& text, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

bool process_gone(pid_t pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

class ScreenSupervisorTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/quarn-screen-sup-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        home_ = pattern;
        home_env_.emplace("HOME", home_.string());
        endpoint_env_.emplace("QUARN_SCREEN_CTL_ENDPOINT", (home_ / "ctl.sock").string());
        script_env_.emplace("QUARN_FAKE_SCREEN_SCRIPT", (home_ / "script").string());
        log_env_.emplace("QUARN_FAKE_SCREEN_LOG", (home_ / "fake.log").string());
        script("");
    }
    void TearDown() override {
        supervisor_.reset();
        if (attached_pid_ > 0) {
            ::kill(attached_pid_, SIGKILL);
            ::waitpid(attached_pid_, nullptr, 0);
        }
        fs::remove_all(home_);
    }

    void script(const std::string& lines) { std::ofstream(home_ / "script") << lines; }
    void install_fake() {
        fs::create_directories(home_ / ".ostrelterminal" / "bin");
        fs::create_symlink(QUARN_FAKE_SCREEN_SERVER,
                           home_ / ".ostrelterminal" / "bin" / "quarn-screen-server");
    }
    std::string fake_log() const { return read_file(home_ / "fake.log"); }
    bool fake_logged(std::string_view text) {
        return quarn::test::poll_until([&] { return fake_log().find(text) != std::string::npos; });
    }
    // A fake started by hand, listening before the supervisor looks.
    void start_attachable_fake() {
        attached_pid_ = ::fork();
        if (attached_pid_ == 0) {
            // Not a pipe on stdin: this one is not bound to anybody's lifetime.
            const int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, 0);
            ::execl(QUARN_FAKE_SCREEN_SERVER, QUARN_FAKE_SCREEN_SERVER, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ASSERT_TRUE(fake_logged("listening"));
    }

    std::shared_ptr<screen::ScreenServerSupervisor> make(
        screen::ScreenServerSupervisor::Options options = {}) {
        supervisor_ = std::make_shared<screen::ScreenServerSupervisor>([this] { return settings_; }, options);
        return supervisor_;
    }
    template <class T>
    T run(Async<T> task) {
        return runtime_.block_on(std::move(task));
    }

    fs::path home_;
    std::optional<ScopedEnv> home_env_, endpoint_env_, script_env_, log_env_;
    RemoteDesktopConfig settings_;
    pid_t attached_pid_ = -1;
    async::Runtime runtime_;
    std::shared_ptr<screen::ScreenServerSupervisor> supervisor_;
};

}  // namespace

TEST(ScreenSupervisorCommands, SettingsBecomeTheirCommands) {
    RemoteDesktopConfig none;
    none.screen_virtual_display = false;
    const auto stream = screen::stream_config_command(none);
    EXPECT_EQ(stream, (sc::cmd::SetStreamConfig{"auto", 60, "4k", 0, false}));
    const auto cleared = screen::paths_command(none);
    EXPECT_EQ(cleared, (sc::cmd::SetConfig{{}, {}, {}, true, true, true}));

    RemoteDesktopConfig adb;
    adb.adb_path = "/opt/sdk/platform-tools/adb";
    adb.screen_bitrate_mbps = 12;
    EXPECT_EQ(screen::paths_command(adb),
              (sc::cmd::SetConfig{"/opt/sdk", "/opt/sdk/platform-tools/adb", {}, false, false, true}));
    EXPECT_EQ(screen::stream_config_command(adb).bitrate_kbps, 10000u);
}

// The screen server takes 0 or a listed rate only and refuses the whole command otherwise.
TEST(ScreenSupervisorCommands, BitratesBecomeRatesTheScreenServerTakes) {
    const std::pair<std::uint8_t, std::uint32_t> cases[] = {{0, 0},      {1, 3000},   {3, 3000},
                                                            {4, 3000},   {5, 5000},   {12, 10000},
                                                            {49, 45000}, {50, 50000}, {255, 50000}};
    for (const auto& [mbps, kbps] : cases) {
        RemoteDesktopConfig settings;
        settings.screen_bitrate_mbps = mbps;
        EXPECT_EQ(screen::stream_config_command(settings).bitrate_kbps, kbps) << int(mbps);
    }
}

// Likewise for frame rates: a hand-edited rate must not keep the other stream settings away.
TEST(ScreenSupervisorCommands, FrameRatesBecomeRatesTheScreenServerTakes) {
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {{0, 15},  {14, 15}, {15, 15}, {24, 15},
                                                             {30, 30}, {59, 30}, {60, 60}, {120, 60}};
    for (const auto& [stored, sent] : cases) {
        RemoteDesktopConfig settings;
        settings.screen_fps = stored;
        EXPECT_EQ(screen::stream_config_command(settings).fps, sent) << stored;
    }
}

TEST_F(ScreenSupervisorTest, AttachesToARunningScreenServerAndStopsItWithoutWaiting) {
    start_attachable_fake();
    auto supervisor = make();
    auto client = run(supervisor->ipc());
    ASSERT_TRUE(client.has_value()) << client.error();
    EXPECT_EQ((*client)->hello().session_id, 4242u);
    EXPECT_FALSE(supervisor->managed_pid().has_value());
    EXPECT_TRUE(supervisor->has_live_client());
    ASSERT_TRUE(fake_logged("set_stream_config"));
    const auto commands = lines_starting(fake_log(), "cmd ");
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_NE(commands[0].find("\"cmd\":\"set_config\""), std::string::npos);
    EXPECT_NE(commands[1].find("\"cmd\":\"set_stream_config\""), std::string::npos);

    run(supervisor->stop());
    EXPECT_TRUE(fake_logged("exit shutdown command"));
    EXPECT_FALSE(supervisor->has_live_client());
}

TEST_F(ScreenSupervisorTest, WithoutAProgramOrTheSwitchNothingStarts) {
    auto supervisor = make();
    auto missing = run(supervisor->ipc());
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().starts_with("quarn-screen-server binary not found: build it with "))
        << missing.error();

    settings_.enabled = false;
    install_fake();
    auto disabled = run(supervisor->ipc());
    ASSERT_FALSE(disabled.has_value());
    EXPECT_EQ(
        disabled.error(),
        "remote desktop is disabled: enable it in Settings → Remote Desktop to start the screen-server");
    EXPECT_FALSE(fs::exists(home_ / "fake.log"));
}

TEST_F(ScreenSupervisorTest, SpawnsOnceForConcurrentCallersWithALifetimePipeAndADrainedStdout) {
    // 1 MiB on stdout before it listens: a pipe nobody reads would stop it at 64 KiB.
    script("stdout_bytes 1048576\nlisten_delay_ms 300\n");
    install_fake();
    auto supervisor = make();
    auto first = runtime_.spawn(supervisor->ipc());
    auto second = runtime_.spawn(supervisor->ipc());
    auto a = first.join_blocking();
    auto b = second.join_blocking();
    ASSERT_TRUE(a.has_value() && a->has_value()) << (a && !*a ? a->error() : "");
    ASSERT_TRUE(b.has_value() && b->has_value());
    EXPECT_EQ(a->value().get(), b->value().get());
    const auto starts = lines_starting(fake_log(), "start ");
    ASSERT_EQ(starts.size(), 1u) << fake_log();
    // Given a UDP port to keep across restarts; the one it says it bound is kept for the next start.
    EXPECT_TRUE(starts[0].starts_with("start --standalone --port ") && starts[0].ends_with(" stdin=pipe"))
        << starts[0];
    EXPECT_EQ(supervisor->media_port(), std::optional<std::uint16_t>(47000));
    ASSERT_TRUE(supervisor->managed_pid().has_value());

    auto sources = run(supervisor->list_sources());
    ASSERT_TRUE(sources.has_value()) << sources.error();

    const pid_t pid = *supervisor->managed_pid();
    run(supervisor->stop());
    EXPECT_TRUE(process_gone(pid));
    // Asked to shut down; it may leave on the command or on its stdin pipe closing, whichever it sees first.
    EXPECT_NE(fake_log().find("\"cmd\":\"shutdown\""), std::string::npos) << fake_log();
}

TEST_F(ScreenSupervisorTest, AChildThatNeverListensIsKilledAfterTheDeadline) {
    script("no_listen\n");
    install_fake();
    screen::ScreenServerSupervisor::Options options;
    options.spawn_deadline = 1s;
    auto supervisor = make(options);
    auto client = run(supervisor->ipc());
    ASSERT_FALSE(client.has_value());
    EXPECT_TRUE(client.error().starts_with("quarn-screen-server never came up: connect ctl socket "))
        << client.error();
    EXPECT_FALSE(supervisor->managed_pid().has_value());
    // The child read its script and was then killed: it logged no exit of its own.
    EXPECT_NE(fake_log().find("start --standalone"), std::string::npos);
    EXPECT_EQ(fake_log().find("exit "), std::string::npos);
}

TEST_F(ScreenSupervisorTest, ALostConnectionIsRetriedOnceAndATimeOutIsNot) {
    script("close_on get_clipboard\ndelay list_sources 2000\n");
    install_fake();
    screen::ScreenServerSupervisor::Options options;
    options.request_timeout = 300ms;
    auto supervisor = make(options);
    auto lost = run(supervisor->call(sc::cmd::GetClipboard{"x"}));
    ASSERT_FALSE(lost.has_value());
    EXPECT_EQ(lost.error(), "ctl connection lost mid-request");
    // Sent, lost, reconnected to the same child, sent once more.
    EXPECT_EQ(count(fake_log(), "\"cmd\":\"get_clipboard\""), 2u) << fake_log();
    EXPECT_EQ(count(fake_log(), "start "), 1u);

    auto timed_out = run(supervisor->call(sc::cmd::ListSources{}));
    ASSERT_FALSE(timed_out.has_value());
    EXPECT_TRUE(timed_out.error().starts_with("ctl request ")) << timed_out.error();
    EXPECT_TRUE(timed_out.error().ends_with(" timed out"));
    // Three connections, each greeted with the two settings pushes; the late answer is not retried.
    EXPECT_EQ(count(fake_log(), "\"cmd\":\"list_sources\""), 1u) << fake_log();
    EXPECT_EQ(lines_starting(fake_log(), "cmd ").size(), 9u) << fake_log();
    EXPECT_TRUE(supervisor->has_live_client());
}

TEST_F(ScreenSupervisorTest, ARequestThatCannotBeWrittenIsRetriedOnANewConnection) {
    script("deaf_after list_sources\n");
    install_fake();
    auto supervisor = make();
    ASSERT_TRUE(run(supervisor->call(sc::cmd::ListSources{})).has_value());
    // The fake no longer reads the first connection: the write fails and the request goes out again.
    auto again = run(supervisor->call(sc::cmd::GetClipboard{"x"}));
    EXPECT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(count(fake_log(), "\"cmd\":\"get_clipboard\""), 1u) << fake_log();
    EXPECT_EQ(count(fake_log(), "start "), 1u);
    EXPECT_TRUE(supervisor->has_live_client());
}

TEST_F(ScreenSupervisorTest, WaitsForASimulatorToReachItsState) {
    const std::string shut =
        R"({"spec":"sim:ABC","kind":"ios_simulator","title":"Phone","status":"unavailable","reason":"simulator is Shutdown"})";
    const std::string booted =
        R"({"spec":"sim:ABC","kind":"ios_simulator","title":"Phone","status":"available"})";
    script("sources [" + shut + "]\nstatus_after boot_simulator 300 " + booted +
           "\nstatus_after shutdown_simulator 300 " + shut + "\n");
    install_fake();
    screen::ScreenServerSupervisor::Options options;
    options.simulator_poll = 50ms;
    options.simulator_wait = 10s;
    auto supervisor = make(options);
    ASSERT_TRUE(run(supervisor->call(sc::cmd::BootSimulator{"ABC"})).has_value());
    auto up = run(supervisor->wait_for_simulator_state("ABC", screen::SimulatorState::Booted));
    EXPECT_TRUE(up.has_value()) << up.error();
    ASSERT_TRUE(run(supervisor->call(sc::cmd::ShutdownSimulator{"ABC"})).has_value());
    auto down = run(supervisor->wait_for_simulator_state("ABC", screen::SimulatorState::Shutdown));
    EXPECT_TRUE(down.has_value()) << down.error();

    screen::ScreenServerSupervisor::Options short_wait = options;
    short_wait.simulator_wait = 300ms;
    auto impatient =
        std::make_shared<screen::ScreenServerSupervisor>([this] { return settings_; }, short_wait);
    auto never = run(impatient->wait_for_simulator_state("XYZ", screen::SimulatorState::Booted));
    ASSERT_FALSE(never.has_value());
    EXPECT_EQ(never.error(), "timed out waiting for simulator XYZ to become Booted");
    run(impatient->stop());
}

TEST_F(ScreenSupervisorTest, AChildThatIgnoresShutdownIsKilledAfterTheGrace) {
    script("ignore_shutdown\n");
    install_fake();
    screen::ScreenServerSupervisor::Options options;
    options.stop_grace = 500ms;
    auto supervisor = make(options);
    ASSERT_TRUE(run(supervisor->ipc()).has_value());
    const pid_t pid = *supervisor->managed_pid();
    const auto started = std::chrono::steady_clock::now();
    run(supervisor->stop());
    EXPECT_GE(std::chrono::steady_clock::now() - started, 500ms);
    EXPECT_TRUE(process_gone(pid));
    EXPECT_EQ(fake_log().find("exit "), std::string::npos);
}

TEST_F(ScreenSupervisorTest, StreamGrantsCarryARandomTokenForAMinute) {
    script("reply revoke_token {\"result\":\"error\",\"message\":\"unknown token\"}\n");
    install_fake();
    auto supervisor = make();
    auto grant = run(supervisor->start_stream("screen:0", "127.0.0.1:5000", std::string("127.0.0.1")));
    ASSERT_TRUE(grant.has_value()) << grant.error();
    EXPECT_EQ(grant->udp_port, 47000);
    const auto granted = lines_starting(fake_log(), "cmd ");
    ASSERT_FALSE(granted.empty());
    EXPECT_NE(granted.back().find(
                  "\"cmd\":\"grant_token\",\"token\":\"" + sc::token_to_hex(grant->token) +
                  "\",\"sources\":[\"screen:0\"],\"client_label\":\"127.0.0.1:5000\",\"ttl_ms\":60000,"
                  "\"client_addr\":\"127.0.0.1\""),
              std::string::npos)
        << granted.back();
    auto other = run(supervisor->start_stream("screen:0", "127.0.0.1:5000", std::nullopt));
    ASSERT_TRUE(other.has_value());
    EXPECT_NE(other->token, grant->token);

    auto revoked = run(supervisor->stop_stream(grant->token));
    ASSERT_FALSE(revoked.has_value());
    EXPECT_EQ(revoked.error(), "unknown token");
}

TEST_F(ScreenSupervisorTest, TheRemoteDesktopSwitchStartsPushesAndStopsTheChild) {
    // A child that ignores the shutdown command is killed two seconds after it.
    script("ignore_shutdown\n");
    install_fake();
    auto loaded = quarn::server::config::ConfigManager::load_from_path_blocking(home_ / "server.json");
    ASSERT_TRUE(loaded);
    auto config = *loaded;
    auto supervisor = std::make_shared<screen::ScreenServerSupervisor>(
        [config] { return config->current().remote_desktop; });
    auto change = [&](std::function<void(quarn::server::config::TerminalServerConfig&)> edit) {
        auto body = [config, edit]() -> Async<void> {
            quarn::server::config::ConfigManager::Change apply =
                [edit](quarn::server::config::TerminalServerConfig& c) {
                    edit(c);
                    return quarn::expected<void, quarn::server::config::ConfigError>{};
                };
            auto done = co_await config->update(std::move(apply));
            EXPECT_TRUE(done);
        };
        run(std::move(body)());
    };
    auto task =
        runtime_.spawn(quarn::server::runtime::run_screen_supervision(config->subscribe(), supervisor));
    ASSERT_TRUE(fake_logged("set_stream_config"));
    ASSERT_TRUE(quarn::test::poll_until([&] { return supervisor->managed_pid().has_value(); }));
    const pid_t pid = *supervisor->managed_pid();

    // Another setting is pushed to the running child, after the two pushes of its start.
    change([](auto& c) { c.remote_desktop.screen_fps = 30; });
    ASSERT_TRUE(fake_logged("\"fps\":30"));
    const auto commands = lines_starting(fake_log(), "cmd ");
    ASSERT_EQ(commands.size(), 4u) << fake_log();
    EXPECT_NE(commands[2].find("set_config"), std::string::npos);
    EXPECT_NE(commands[3].find("set_stream_config"), std::string::npos);

    change([](auto& c) { c.remote_desktop.enabled = false; });
    ASSERT_TRUE(fake_logged("\"cmd\":\"shutdown\""));
    ASSERT_TRUE(quarn::test::poll_until([&] { return process_gone(pid); }));
    EXPECT_FALSE(supervisor->has_live_client());
    task.abort();
}

TEST_F(ScreenSupervisorTest, AHubsScreenRequestsAreAnsweredUpItsLink) {
    namespace proto = quarn::core::protocol;
    namespace relay = quarn::server::relay;
    script(
        R"(sources [{"spec":"display:0","kind":"screen","title":"Lab","status":"available","width":1280,"height":720,"primary":true}])"
        "\n");
    install_fake();
    auto hub_link = std::make_shared<relay::RelayManager>(runtime_.executor(), nullptr, nullptr);
    hub_link->set_screen_supervisor(make());
    auto [tx, rx] = async::make_unbounded_channel<proto::Message>();
    relay::UpstreamSender out(std::move(tx));
    auto handle = [&](proto::Message command) {
        auto handled = run(relay::handle_upstream_command(hub_link, out, std::move(command)));
        EXPECT_TRUE(handled.has_value()) << handled.error();
    };
    // The answers come after the command returns: the link goes on while the screen server starts.
    auto next_answer = [&]() -> proto::Message {
        auto answer = rx.receive_blocking_for(60s);
        EXPECT_TRUE(answer.has_value());
        return answer ? std::move(*answer) : proto::Message(proto::Pong{});
    };

    settings_.enabled = false;
    handle(proto::RelayScreenTokenRequest{3, "display:0", "hub:viewer"});
    auto refused = next_answer();
    ASSERT_TRUE(refused.get_if<proto::RelayScreenTokenResponse>());
    EXPECT_EQ(refused.get<proto::RelayScreenTokenResponse>(),
              (proto::RelayScreenTokenResponse{3, "", 0, std::string(screen::kRemoteDesktopDisabled)}));

    settings_.enabled = true;
    handle(proto::RelayScreenSourcesRequest{4});
    auto sources = next_answer();
    ASSERT_TRUE(sources.get_if<proto::RelayScreenSourcesResponse>());
    const auto& listed = sources.get<proto::RelayScreenSourcesResponse>();
    EXPECT_EQ(listed.request_id, 4u);
    EXPECT_FALSE(listed.error);
    ASSERT_EQ(listed.sources.size(), 1u);
    EXPECT_EQ(listed.sources[0].spec, "display:0");
    EXPECT_EQ(listed.sources[0].width, 1280u);

    handle(proto::RelayScreenTokenRequest{5, "display:0", "hub:viewer"});
    auto granted = next_answer();
    ASSERT_TRUE(granted.get_if<proto::RelayScreenTokenResponse>());
    const auto grant = granted.get<proto::RelayScreenTokenResponse>();
    EXPECT_EQ(grant.request_id, 5u);
    EXPECT_FALSE(grant.error);
    EXPECT_EQ(grant.screen_udp_port, 47000);
    ASSERT_TRUE(sc::token_from_hex(grant.token).has_value()) << grant.token;
    EXPECT_TRUE(
        fake_logged("\"cmd\":\"grant_token\",\"token\":\"" + grant.token +
                    "\",\"sources\":[\"display:0\"],\"client_label\":\"hub:viewer\",\"ttl_ms\":60000"));

    // A revocation is not answered; one that is not hex never reaches the screen server.
    handle(proto::RelayScreenTokenRevoke{"not hex"});
    handle(proto::RelayScreenTokenRevoke{grant.token});
    EXPECT_TRUE(fake_logged("\"cmd\":\"revoke_token\",\"token\":\"" + grant.token + "\""));
    EXPECT_EQ(count(fake_log(), "revoke_token"), 1u);
    EXPECT_FALSE(rx.try_receive().has_value());
}

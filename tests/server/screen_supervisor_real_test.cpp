// The screen-server supervisor with the real quarn-screen-server in a private home: the spawn with its
// lifetime pipe, a stream grant and its revocation, the source list and the stop.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "common/async/runtime.hpp"
#include "common/scoped_env.hpp"
#include "server/screen/supervisor.hpp"

namespace fs = std::filesystem;
namespace screen = quarn::server::screen;
using quarn::testing::ScopedEnv;

TEST(ScreenSupervisorRealServer, SpawnsGrantsAndStopsTheScreenServer) {
    char pattern[] = "/tmp/quarn-screen-real-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path home = pattern;
    ScopedEnv home_env("HOME", home.string());
    ScopedEnv endpoint_env("QUARN_SCREEN_CTL_ENDPOINT", (home / "ctl.sock").string());
    ScopedEnv logs_env("QUARN_SCREEN_LOG_DIR", (home / "logs").string());
    ScopedEnv display_env("DISPLAY", std::nullopt);  // headless: the catalogue offers the virtual display
    // An adb that lists no device: the machine's adb would start a server on its default port that
    // outlives the test.
    ScopedEnv adb_env("QUARN_ADB", "/bin/true");
    fs::create_directories(home / ".ostrelterminal" / "bin");
    fs::create_symlink(QUARN_REAL_SCREEN_SERVER, home / ".ostrelterminal" / "bin" / "quarn-screen-server");

    quarn::common::async::Runtime runtime;
    auto supervisor = std::make_shared<screen::ScreenServerSupervisor>(
        [] { return quarn::server::config::RemoteDesktopConfig{}; });
    auto grant =
        runtime.block_on(supervisor->start_stream("main", "127.0.0.1:5000", std::string("127.0.0.1")));
    ASSERT_TRUE(grant.has_value()) << grant.error();
    EXPECT_NE(grant->udp_port, 0);
    ASSERT_TRUE(supervisor->managed_pid().has_value());
    const pid_t pid = *supervisor->managed_pid();

    auto sources = runtime.block_on(supervisor->list_sources());
    ASSERT_TRUE(sources.has_value()) << sources.error();
    // What the Android tools offer besides devices is not this test's.
    std::erase_if(*sources,
                  [](const auto& s) { return s.kind == quarn::core::ScreenSourceKind::AndroidDevice; });
    ASSERT_EQ(sources->size(), 1u);
    EXPECT_EQ(sources->front().spec, "virtual");
    auto revoked = runtime.block_on(supervisor->stop_stream(grant->token));
    EXPECT_TRUE(revoked.has_value()) << revoked.error();

    runtime.block_on(supervisor->stop());
    EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH);
    EXPECT_FALSE(fs::exists(home / "ctl.sock"));
    supervisor.reset();
    fs::remove_all(home);
}

// The program placed while the server runs is found by the next request; a screen server killed under
// the supervisor is started again at once, without a request, on the UDP port its viewers send to.
TEST(ScreenSupervisorRealServer, APlacedProgramIsFoundAndAKilledOneComesBackOnItsPort) {
    char pattern[] = "/tmp/quarn-screen-restart-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path home = pattern;
    ScopedEnv home_env("HOME", home.string());
    ScopedEnv endpoint_env("QUARN_SCREEN_CTL_ENDPOINT", (home / "ctl.sock").string());
    ScopedEnv logs_env("QUARN_SCREEN_LOG_DIR", (home / "logs").string());
    ScopedEnv display_env("DISPLAY", std::nullopt);
    ScopedEnv adb_env("QUARN_ADB", "/bin/true");

    quarn::common::async::Runtime runtime;
    auto supervisor = std::make_shared<screen::ScreenServerSupervisor>(
        [] { return quarn::server::config::RemoteDesktopConfig{}; });
    auto missing = runtime.block_on(supervisor->start_stream("main", "viewer", std::string("127.0.0.1")));
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().starts_with("quarn-screen-server binary not found")) << missing.error();

    fs::create_directories(home / ".ostrelterminal" / "bin");
    fs::create_symlink(QUARN_REAL_SCREEN_SERVER, home / ".ostrelterminal" / "bin" / "quarn-screen-server");
    auto grant = runtime.block_on(supervisor->start_stream("main", "viewer", std::string("127.0.0.1")));
    ASSERT_TRUE(grant.has_value()) << grant.error();
    ASSERT_NE(grant->udp_port, 0);
    EXPECT_EQ(supervisor->media_port(), grant->udp_port);
    const pid_t first = *supervisor->managed_pid();

    ASSERT_EQ(::kill(first, SIGKILL), 0);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
        const auto pid = supervisor->managed_pid();
        if (pid && *pid != first && supervisor->has_live_client()) break;
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "the screen server did not come back";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto again = runtime.block_on(supervisor->start_stream("main", "viewer", std::string("127.0.0.1")));
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(again->udp_port, grant->udp_port);

    // Stopped on purpose, it stays stopped.
    const pid_t second = *supervisor->managed_pid();
    runtime.block_on(supervisor->stop());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(supervisor->managed_pid().has_value());
    EXPECT_TRUE(::kill(second, 0) != 0 && errno == ESRCH);
    supervisor.reset();
    fs::remove_all(home);
}

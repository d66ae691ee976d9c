// The application and its local server as a user meets them on a machine where other programs run, on
// a private Xvfb, with copies of both programs in a private home: another program on the local server's
// port is named and gets nothing, and a moved port gets a server of its own; a local server that is
// killed is replaced, with a terminal, without a click.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>

#include "app/support/app_program.hpp"
#include "app/support/fixtures.hpp"
#include "app/support/servers.hpp"
#include "common/instance_ipc.hpp"
#include "common/test_process.hpp"
#include "ui/platform/support/x_display.hpp"

namespace ipc = quarn::common::ipc;
using namespace std::chrono_literals;
using quarn::app::test::AppHome;
using quarn::app::test::close_windows_of;
using quarn::app::test::pids_running;
using quarn::app::test::query;
using quarn::app::test::spawn_with;
using quarn::app::test::wait_exit;

namespace {

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Everything the application logged so far.
std::string app_log(const std::filesystem::path& home) {
    std::string text;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(home / ".ostrelterminal/logs/quarn", ec))
        text += read_file(entry.path());
    return text;
}

bool answers(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

template <class F>
bool wait_for(F done, std::chrono::milliseconds limit = quarn::test::kDeadline) {
    for (const auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(50ms)) {
        if (done()) return true;
    }
    return done();
}

std::vector<std::string> base_env(const std::filesystem::path& home, const std::string& shell = "/bin/sh") {
    return {"HOME=" + home.string(),
            "DISPLAY=" + std::string(std::getenv("DISPLAY")),
            "PATH=" + std::string(std::getenv("PATH")),
            "CONFIG_PORT=" + std::to_string(quarn::test::free_port()),
            "SHELL=" + shell,
            "LIBGL_ALWAYS_SOFTWARE=1"};
}

// A fresh home (no server.json: the local server's port is 7878) with another program on 7878: the
// application starts no server, sends that program nothing, and names the port and the setting that
// moves it. With the setting moved, it starts a server of its own there and connects.
TEST(LocalServerScreenTest, AnotherProgramOnThePortIsNamedAndAMovedPortGetsAServer) {
    if (auto error = quarn::ui::platform::testing::ensure_xvfb()) GTEST_SKIP() << *error;
    AppHome app;
    const auto home = app.home();
    const auto received = home / "received-by-the-other-program";
    // socat writes every byte it receives to the file; a probe that only connects writes none.
    std::optional<quarn::test::ChildProcess> other;
    if (!answers(7878)) {
        other.emplace(std::vector<std::string>{"socat", "TCP4-LISTEN:7878,reuseaddr,fork",
                                               "OPEN:" + received.string() + ",creat,append"});
        ASSERT_TRUE(wait_for([] { return answers(7878); })) << "socat did not listen on 7878";
    }  // else another program holds it already, which is the case under test too
    const auto env = base_env(home);

    const pid_t first = spawn_with(env, {app.program().string()});
    const std::string named =
        "Not connecting to wss://localhost:7878: Port 7878 is in use by another program, not by a "
        "quarn-server "
        "of yours. Set \"relay_port\" in the \"server\" section of ~/.ostrelterminal/server.json to a free "
        "port, "
        "or stop that program, then Retry.";
    const bool said = wait_for([&] { return app_log(home).find(named) != std::string::npos; });
    if (!said) quarn::app::test::print_log_ends(home);
    ASSERT_TRUE(said);
    const auto state = query(home, first);
    ASSERT_TRUE(state);
    EXPECT_FALSE(state->connected);
    EXPECT_TRUE(pids_running(home / "bin/quarn-server").empty()) << "a server was started for a taken port";
    if (other) EXPECT_EQ(read_file(received), "") << "the other program was sent something";

    // The way on: the port moved in server.json (nothing else in it), then the application again.
    close_windows_of(first);
    EXPECT_EQ(wait_exit(first), 0);
    const std::uint16_t moved = quarn::test::free_port();
    std::filesystem::create_directories(home / ".ostrelterminal");
    std::ofstream(home / ".ostrelterminal/server.json") << R"({"server": {"relay_port": )" << moved << "}}";
    const pid_t second = spawn_with(env, {app.program().string()});
    std::optional<ipc::InstanceState> connected;
    const bool up = wait_for([&] {
        connected = query(home, second);
        return connected && connected->connected;
    });
    if (!up) quarn::app::test::print_log_ends(home);
    ASSERT_TRUE(up);
    EXPECT_TRUE(connected->is_local);
    EXPECT_EQ(pids_running(home / "bin/quarn-server").size(), 1u);
    EXPECT_TRUE(answers(moved));
    if (other) EXPECT_EQ(read_file(received), "");
    close_windows_of(second);
    EXPECT_EQ(wait_exit(second), 0);
}

// Four terminals, then `kill -9` of the local server: the application says that the server stopped and
// its four terminals ended, starts a new local server and opens a terminal in it, without a click.
TEST(LocalServerScreenTest, AKilledLocalServerIsReplacedWithATerminalWithoutAClick) {
    if (auto error = quarn::ui::platform::testing::ensure_xvfb()) GTEST_SKIP() << *error;
    AppHome app;
    const auto home = app.home();
    quarn::app::test::write_server_json(home, quarn::test::free_port(), "correct-horse-42");
    // Each session's shell leaves a record, then stays a shell.
    const auto shell = home / "shell.sh";
    std::ofstream(shell) << "#!/bin/sh\npwd > \"$HOME/started-$$\"\nexec /bin/sh -i\n";
    std::filesystem::permissions(shell, std::filesystem::perms::owner_all);
    auto records = [&home] {
        std::size_t n = 0;
        for (const auto& entry : std::filesystem::directory_iterator(home))
            n += entry.path().filename().string().starts_with("started-");
        return n;
    };
    const auto env = base_env(home, shell.string());
    const pid_t pid = spawn_with(env, {app.program().string()});
    const bool up = wait_for([&] {
        const auto state = query(home, pid);
        return state && state->connected && records() == 1;
    });
    if (!up) quarn::app::test::print_log_ends(home);
    ASSERT_TRUE(up);
    // Three more, as launches with a folder that the running instance takes over.
    for (int i = 0; i < 3; ++i) {
        const auto folder = home / ("project-" + std::to_string(i));
        std::filesystem::create_directories(folder);
        EXPECT_EQ(wait_exit(spawn_with(env, {app.program().string(), folder.string()})), 0);
    }
    ASSERT_TRUE(wait_for([&] { return records() == 4; })) << records() << " terminals";
    // The application counts the terminals it knows: all four, once the server's list has reached it.
    ASSERT_TRUE(wait_for([&] {
        return app_log(home).find("The server's list holds 4 terminal(s)") != std::string::npos;
    })) << "the application never learnt of the fourth terminal";
    const auto servers = pids_running(home / "bin/quarn-server");
    ASSERT_EQ(servers.size(), 1u);

    ASSERT_EQ(::kill(servers[0], SIGKILL), 0);
    const auto killed = std::chrono::steady_clock::now();
    const bool replaced = wait_for([&] {
        const auto now = pids_running(home / "bin/quarn-server");
        const auto state = query(home, pid);
        return records() == 5 && now.size() == 1 && now[0] != servers[0] && state && state->connected;
    });
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed);
    if (!replaced) quarn::app::test::print_log_ends(home);
    ASSERT_TRUE(replaced);
    std::cout << "[ figure ] kill -9 to a new local server with a terminal: " << took.count() << " ms\n";
    EXPECT_NE(
        app_log(home).find("The local server stopped; its 4 terminal(s) ended; starting a new local server"),
        std::string::npos);
    EXPECT_TRUE(wait_exit(pid, 0ms) == std::nullopt) << "the application keeps running";
    close_windows_of(pid);
    EXPECT_EQ(wait_exit(pid), 0);
}

}  // namespace

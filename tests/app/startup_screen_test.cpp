// The application as a user starts it, on a private Xvfb: it starts its local server, connects and
// shows its window; a second launch with a folder hands it over and exits; closing the window ends it.
// The programs are copies in a private home, so the servers they start are found and ended by path.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>

#include "app/startup.hpp"
#include "app/support/app_program.hpp"
#include "app/support/fixtures.hpp"
#include "app/support/servers.hpp"
#include "common/instance_ipc.hpp"
#include "ui/platform/support/x_display.hpp"

// Last: its macros would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace ipc = quarn::common::ipc;
using namespace std::chrono_literals;
using quarn::app::test::AppHome;
using quarn::app::test::close_windows_of;
using quarn::app::test::pids_running;
using quarn::app::test::query;
using quarn::app::test::spawn_with;
using quarn::app::test::wait_exit;

namespace {

// Pixels of the prompt's marker colour on the screen (the window may reach past its edge, which a
// window grab refuses).
std::size_t marker_pixels() {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return 0;
    const int width = DisplayWidth(display, DefaultScreen(display));
    const int height = DisplayHeight(display, DefaultScreen(display));
    XImage* image = XGetImage(display, DefaultRootWindow(display), 0, 0, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    std::size_t count = 0;
    for (int y = 0; image != nullptr && y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            if ((XGetPixel(image, x, y) & 0xffffff) == 0xff00ff) ++count;
        }
    }
    if (image != nullptr) XDestroyImage(image);
    XCloseDisplay(display);
    return count;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(StartupScreenTest, StartsTheServerTakesForwardedLaunchesAndEndsWithItsWindow) {
    if (auto error = quarn::ui::platform::testing::ensure_xvfb()) GTEST_SKIP() << *error;
    AppHome app;
    const auto home = app.home();
    const auto port = quarn::test::free_port();
    quarn::app::test::write_server_json(home, port, "correct-horse-42");
    // The sessions' shell records where it started and what it was given, then stays a shell whose
    // prompt begins with four magenta cells.
    const auto shell = home / "shell.sh";
    std::ofstream(shell) << "#!/bin/sh\n{ pwd; echo \"var=$QUARN_FORWARD_TEST\"; echo \"term=$TERM\"; "
                            "echo \"PWD=$PWD\"; } > \"$HOME/started-$$\"\n"
                            "PS1=\"$(printf '\\033[48;2;255;0;255m    \\033[0m$ ')\" exec /bin/sh -i\n";
    std::filesystem::permissions(shell, std::filesystem::perms::owner_all);
    const std::vector<std::string> env = {"HOME=" + home.string(),
                                          "DISPLAY=" + std::string(std::getenv("DISPLAY")),
                                          "PATH=" + std::string(std::getenv("PATH")),
                                          "PORT=" + std::to_string(port),
                                          "CONFIG_PORT=" + std::to_string(quarn::test::free_port()),
                                          "SHELL=" + shell.string(),
                                          "LIBGL_ALWAYS_SOFTWARE=1"};

    // What an earlier run staged for a drag out is removed at start.
    const auto staged = home / ".ostrelterminal/tmp/quarn-drag/old/file.txt";
    std::filesystem::create_directories(staged.parent_path());
    std::ofstream(staged) << "x";

    const pid_t first = spawn_with(env, {app.program().string()});
    std::optional<ipc::InstanceState> state;
    for (auto end = std::chrono::steady_clock::now() + 90s; std::chrono::steady_clock::now() < end;) {
        state = query(home, first);
        if (state && state->connected) break;
        ASSERT_FALSE(wait_exit(first, 200ms))
            << "quarn ended early; log folder " << home / ".ostrelterminal/logs/quarn";
    }
    ASSERT_TRUE(state && state->connected) << "never connected";
    EXPECT_EQ(*state, (ipc::InstanceState{true, true, 1}));
    EXPECT_FALSE(pids_running(home / "bin/quarn-server").empty())
        << "the local server runs from next to quarn";
    EXPECT_FALSE(std::filesystem::exists(home / ".ostrelterminal/tmp/quarn-drag"));

    // The first window's own session starts (its shell leaves a record) before the hand-over.
    auto records = [&home] {
        std::vector<std::string> texts;
        for (const auto& entry : std::filesystem::directory_iterator(home)) {
            if (entry.path().filename().string().starts_with("started-"))
                texts.push_back(read_file(entry.path()));
        }
        return texts;
    };
    for (auto end = std::chrono::steady_clock::now() + 60s;
         records().empty() && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(100ms);
    ASSERT_FALSE(records().empty()) << "the first window opened no session";
    // The window paints that session's prompt.
    std::size_t marker = 0;
    for (auto end = std::chrono::steady_clock::now() + 60s;
         (marker = marker_pixels()) < 100 && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(100ms);
    EXPECT_GE(marker, 100u) << "the window does not show the session's prompt";

    // A second launch from a terminal hands its folder over and ends; the session starts there with the
    // launching shell's variables, but its own TERM and PWD.
    const auto project = home / "project";
    std::filesystem::create_directories(project);
    auto forward_env = env;
    std::erase_if(forward_env, [](const std::string& e) { return e.starts_with("SHELL="); });
    forward_env.push_back("SHELL=/bin/sh");  // script(1) runs its command through SHELL
    forward_env.push_back("QUARN_FORWARD_TEST=arrived");
    forward_env.push_back("TERM=forwarded-term");
    forward_env.push_back("PWD=/nowhere");
    const pid_t second = spawn_with(
        forward_env,
        {"/usr/bin/script", "-qec", app.program().string() + " -v " + project.string(), "/dev/null"});
    EXPECT_EQ(wait_exit(second), 0);

    std::string started;
    for (auto end = std::chrono::steady_clock::now() + 60s;
         started.empty() && std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(100ms)) {
        for (const auto& text : records()) {
            if (text.starts_with(project.string() + "\n") && text.find("\nPWD=") != std::string::npos)
                started = text;
        }
    }
    EXPECT_NE(started.find("var=arrived\n"), std::string::npos) << started;
    EXPECT_EQ(started.find("term=forwarded-term"), std::string::npos) << started;
    EXPECT_NE(started.find("PWD=" + project.string() + "\n"), std::string::npos) << started;
    EXPECT_TRUE(wait_exit(first, 0ms) == std::nullopt) << "the first instance keeps running";

    // The desktop entry's command as a file manager runs it with two folders: a terminal in each.
    std::string exec;
    {
        std::ifstream entry(std::filesystem::path(QUARN_SOURCE_DIR) / "share/applications/quarn.desktop");
        for (std::string line; exec.empty() && std::getline(entry, line);) {
            if (line.starts_with("Exec=")) exec = line.substr(5);
        }
    }
    ASSERT_EQ(exec, "quarn %F");
    const auto left = home / "left", right = home / "right";
    std::filesystem::create_directories(left);
    std::filesystem::create_directories(right);
    const pid_t third = spawn_with(env, {app.program().string(), left.string(), right.string()});
    EXPECT_EQ(wait_exit(third), 0);
    std::set<std::string> folders;
    for (auto end = std::chrono::steady_clock::now() + 60s;
         folders.size() < 2 && std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(100ms)) {
        for (const auto& text : records()) {
            for (const auto& folder : {left, right}) {
                if (text.starts_with(folder.string() + "\n")) folders.insert(folder.string());
            }
        }
    }
    EXPECT_EQ(folders, (std::set<std::string>{left.string(), right.string()}));

    // Closing its only window ends the application with status 0.
    close_windows_of(first);
    EXPECT_EQ(wait_exit(first), 0);
}

TEST(StartupTest, StartupPathAndSettingsRepair) {
    quarn::test::TempDir temp;
    std::filesystem::create_directories(temp / "dir");
    std::ofstream(temp / "dir/readme.md") << "x";
    const char* argv[] = {"quarn", "-v", "--x", (temp / "dir").c_str(), "second"};
    EXPECT_EQ(quarn::app::startup_arguments(5, argv),
              (std::vector<std::string>{(temp / "dir").string(), "second"}));
    EXPECT_TRUE(quarn::app::startup_arguments(2, argv).empty());
    using quarn::app::StartupPath;
    EXPECT_EQ(quarn::app::resolve_startup_path((temp / "dir/./").string()),
              (StartupPath{temp / "dir", std::nullopt}));
    EXPECT_EQ(quarn::app::resolve_startup_path((temp / "dir/readme.md").string()),
              (StartupPath{temp / "dir", temp / "dir/readme.md"}));
    EXPECT_EQ(quarn::app::resolve_startup_path((temp / "missing").string()), std::nullopt);
    EXPECT_EQ(quarn::app::resolve_startup_path(""), std::nullopt);

    quarn::app::ClientConfig config;
    EXPECT_FALSE(quarn::app::normalize_client_config(config)) << "defaults need no repair";
    config.editor_tab_width = 0;
    config.terminal_theme = " warm ";
    config.font = "  ";
    config.servers = {{.id = "a", .host = "wss://example.org:7878"},
                      {.id = "local", .host = "wss://x:1"},
                      {.id = "b", .host = " "},
                      {.id = "c", .host = "wss://127.0.0.1:7878"}};
    config.server_index = 3;
    const auto stored = config.servers;
    EXPECT_TRUE(quarn::app::normalize_client_config(config));
    EXPECT_EQ(config.editor_tab_width, 1);
    EXPECT_EQ(config.terminal_theme, "Amber");
    EXPECT_EQ(config.font, quarn::app::ClientConfig{}.font);
    // Stored servers are never dropped, whatever their address; the selection stays on its entry.
    EXPECT_EQ(config.servers, stored);
    EXPECT_EQ(config.server_index, 3);
    config.editor_tab_width = 12;
    config.server_index = 4;
    EXPECT_TRUE(quarn::app::normalize_client_config(config));
    EXPECT_EQ(config.editor_tab_width, 8);
    EXPECT_EQ(config.server_index, -1);
}

// A selected server entry on this machine survives start after start, with its secret and selection.
TEST(StartupTest, ALocalServerEntrySurvivesRestarts) {
    quarn::app::test::TempHome home;
    quarn::app::test::PinnedMachineId machine;
    quarn::app::ClientConfig config;
    config.servers = {
        {.id = "s1", .name = "Here", .host = "wss://localhost:7878", .secret_key = "abcdefghijkl"},
        {.id = "s2", .name = "Loop", .host = "ws://127.0.0.1:9000"}};
    config.server_index = 0;
    const auto path = home.config_dir() / "client.json";
    ASSERT_TRUE(quarn::app::persist_to_path(path, config));
    for (int start = 1; start <= 3; ++start) {
        const auto loaded = quarn::app::load_startup_settings();
        EXPECT_EQ(loaded.servers, config.servers) << "start " << start;
        EXPECT_EQ(loaded.server_index, 0) << "start " << start;
        // What the running application writes back after a change.
        ASSERT_TRUE(quarn::app::persist_to_path(path, loaded));
    }
}

}  // namespace

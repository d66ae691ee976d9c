#pragma once
// A private PulseAudio daemon for the muting tests: a null sink as its default output and a socket that
// takes clients without a cookie, in a folder of its own. Programs reach it through PULSE_SERVER set to
// `server()`; the process's own environment is left alone.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/test_process.hpp"

namespace quarn::app::platform::audio::test {

class PulseDaemon {
public:
    PulseDaemon() {
        // Short: the socket's path must fit a sockaddr_un.
        std::string tmpl = (std::filesystem::temp_directory_path() / "quarn-pa-XXXXXX").string();
        dir_ = mkdtemp(tmpl.data());
        std::filesystem::create_directories(dir_ / "home");
        const std::vector<std::string> args{
            "pulseaudio",
            "-n",
            "--daemonize=no",
            "--exit-idle-time=-1",
            "--use-pid-file=false",
            "-L",
            "module-null-sink sink_name=quarn_test",
            "-L",
            "module-native-protocol-unix auth-anonymous=1 socket=" + (dir_ / "native").string(),
            "--log-target=stderr"};
        const std::vector<std::string> env{
            "PATH=" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin"),
            "HOME=" + (dir_ / "home").string(), "XDG_RUNTIME_DIR=" + dir_.string()};
        std::vector<char*> argv, envp;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (const auto& e : env)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 2, (dir_ / "daemon.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        if (posix_spawnp(&pid_, "pulseaudio", &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = 0;
        posix_spawn_file_actions_destroy(&fa);
    }
    PulseDaemon(const PulseDaemon&) = delete;
    PulseDaemon& operator=(const PulseDaemon&) = delete;
    ~PulseDaemon() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        std::filesystem::remove_all(dir_);
    }

    // The value of PULSE_SERVER that reaches this daemon.
    std::string server() const { return "unix:" + (dir_ / "native").string(); }
    // pactl's output for these arguments, run against this daemon; "error" when it fails.
    std::string pactl(std::vector<std::string> args) const {
        args.insert(args.begin(), {"pactl", "--server=" + server()});
        const auto r = quarn::test::run_process(args);
        if (r.exit_code != 0) return "error";
        std::string out = r.out;
        while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
            out.pop_back();
        return out;
    }
    // "Mute: yes" or "Mute: no" for the default output.
    std::string sink_mute() const { return pactl({"get-sink-mute", "@DEFAULT_SINK@"}); }
    // Waits until pactl reaches the daemon.
    bool ready() const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
            if (pactl({"info"}) != "error") return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    std::string log() const {
        std::ifstream in(dir_ / "daemon.log");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

private:
    std::filesystem::path dir_;
    pid_t pid_ = 0;
};

}  // namespace quarn::app::platform::audio::test

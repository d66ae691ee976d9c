#pragma once
// Helpers of the server runtime tests: free ports, the real quarn-server binary in a temporary home,
// openssl s_client as the TLS peer, and a capture of log records.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/test_deadline.hpp"
#include "common/test_process.hpp"

namespace quarn::test {

inline std::string server_binary() {
    return std::string(QUARN_BINARY_DIR) + "/bin/quarn-server";
}

// A socket bound to the port on one family (IPv6 only for AF_INET6); -1 when the bind fails.
inline int bind_port(int family, std::uint16_t port, bool listen_too = false) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int on = 1;
    bool ok;
    if (family == AF_INET6) {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        a.sin6_port = htons(port);
        ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(port);
        ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    if (ok && listen_too) ok = ::listen(fd, 16) == 0;
    if (!ok) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline std::uint16_t port_of(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

// Reservations of ports picked at random: a lock file per port, shared with every test process on the
// machine that picks from the same range (tests/client/server_fixture.py takes the same locks). Without
// them two tests running at the same time can both find a port free before either server has bound it,
// and the later one then shares it, or half of it, with the earlier one.
class PortReservations {
public:
    static PortReservations& instance() {
        static PortReservations reservations;
        return reservations;
    }

    bool reserve(std::uint16_t port) {
        const std::string folder = "/tmp/quarn-test-ports-" + std::to_string(::getuid());
        ::mkdir(folder.c_str(), 0700);
        struct stat info {};
        if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid() ||
            (info.st_mode & 077) != 0)
            return false;
        const int fd =
            ::open((folder + "/" + std::to_string(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            return false;
        }
        std::lock_guard lock(mutex_);
        held_.push_back({port, fd});
        // The lock has to cover a server's start only: a bound port fails the others' bind check. So a
        // long one-process run keeps the newest reservations, not one descriptor per port it ever took.
        if (held_.size() > 64) {
            ::close(held_.front().second);
            held_.pop_front();
        }
        return true;
    }

    void release(std::uint16_t port) {
        std::lock_guard lock(mutex_);
        for (auto it = held_.begin(); it != held_.end(); ++it) {
            if (it->first != port) continue;
            ::close(it->second);
            held_.erase(it);
            return;
        }
    }

private:
    std::mutex mutex_;
    std::deque<std::pair<std::uint16_t, int>> held_;
};

// A port that is free on both families at the moment of the call and reserved for this process (tests
// run in parallel). It lies below the kernel's ephemeral range, so that no outgoing connection of a
// parallel test can take it as its local port before the server binds it.
inline std::uint16_t free_port() {
    int ephemeral_low = 32768;
    if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> ephemeral_low;
    const int low = 10000;
    const int high = std::max(low + 1000, ephemeral_low);
    static std::mt19937 pick{std::random_device{}()};
    for (int attempt = 0; attempt < 200; ++attempt) {
        const auto port = static_cast<std::uint16_t>(std::uniform_int_distribution<int>(low, high - 1)(pick));
        if (!PortReservations::instance().reserve(port)) continue;
        const int v4 = bind_port(AF_INET, port);
        const int v6 = v4 < 0 ? -1 : bind_port(AF_INET6, port);
        if (v4 >= 0) ::close(v4);
        if (v6 >= 0) {
            ::close(v6);
            return port;
        }
        PortReservations::instance().release(port);
    }
    return 0;
}

// Runs a command with extra environment settings ("NAME=value") and the server's own variables unset,
// so that nothing of the calling environment leaks into the run.
inline std::vector<std::string> with_env(const std::vector<std::string>& env,
                                         const std::vector<std::string>& argv) {
    std::vector<std::string> full = {"env",
                                     "-u",
                                     "TERMINAL_SERVER_CONFIG_FILE",
                                     "-u",
                                     "USERPROFILE",
                                     "-u",
                                     "SPDLOG_LEVEL",
                                     "-u",
                                     "PORT",
                                     "-u",
                                     "CONFIG_PORT",
                                     "-u",
                                     "TLS_CERT_FILE",
                                     "-u",
                                     "TLS_KEY_FILE",
                                     "-u",
                                     "DISPLAY",
                                     "-u",
                                     "WAYLAND_DISPLAY",
                                     "-u",
                                     "QUARN_SHARE_LINK_KEY"};
    full.insert(full.end(), env.begin(), env.end());
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

inline ProcessResult run_server_cli(const std::filesystem::path& home, const std::vector<std::string>& args,
                                    const std::vector<std::string>& env = {}) {
    std::vector<std::string> settings = {"HOME=" + home.string()};
    settings.insert(settings.end(), env.begin(), env.end());
    std::vector<std::string> argv = {server_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(with_env(settings, argv));
}

// The real server in the background, killed when the object goes.
class ServerProcess {
public:
    ServerProcess(const std::filesystem::path& home, std::uint16_t port, std::uint16_t config_port,
                  const std::vector<std::string>& env = {})
        : process_(with_env(settings(home, port, config_port, env), {server_binary()})) {}

    std::optional<std::string> wait_for(const std::string& needle,
                                        std::chrono::milliseconds limit = ::quarn::test::kDeadline) {
        return process_.wait_for_line(needle, limit);
    }
    // Everything the server printed so far (for failure messages).
    const std::string& transcript() const { return process_.transcript(); }

private:
    static std::vector<std::string> settings(const std::filesystem::path& home, std::uint16_t port,
                                             std::uint16_t config_port, const std::vector<std::string>& env) {
        std::vector<std::string> s = {"HOME=" + home.string(), "PORT=" + std::to_string(port),
                                      "CONFIG_PORT=" + std::to_string(config_port)};
        s.insert(s.end(), env.begin(), env.end());
        return s;
    }
    ChildProcess process_;
};

// Starts the server in `process` and waits for its client listener on `port` (0: pick one). A server
// that ends before listening is started again on fresh ports unless the caller chose the port (a
// parallel test can take a port between its pick and the bind); each failed start's output goes to
// stderr. `prepare` runs before each start with the port.
inline bool start_listening(std::optional<ServerProcess>& process, const std::filesystem::path& home,
                            std::uint16_t& port, const std::vector<std::string>& env,
                            const std::function<void(std::uint16_t)>& prepare = {},
                            std::chrono::milliseconds limit = ::quarn::test::kDeadline) {
    const bool chosen = port != 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (!chosen) port = free_port();
        if (prepare) prepare(port);
        process.reset();
        process.emplace(home, port, free_port(), env);
        const auto started = std::chrono::steady_clock::now();
        if (process->wait_for("Server listening on 0.0.0.0:" + std::to_string(port), limit)) return true;
        std::cerr << "quarn-server on port " << port << " did not start; its output:\n"
                  << process->transcript() << std::endl;
        if (chosen || std::chrono::steady_clock::now() - started >= limit) break;
    }
    return false;
}

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::filesystem::path cert_folder(const std::filesystem::path& home) {
    return home / ".ostrelterminal" / "certs" / "quarn-server";
}

// openssl s_client against host:port, verifying the chain against `ca_file` (when given) and the
// extra verification arguments. Standard input is empty, so it ends after the handshake.
inline ProcessResult tls_connect(const std::string& host_port, const std::filesystem::path& ca_file,
                                 const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {"openssl", "s_client", "-connect", host_port, "-verify_return_error"};
    if (!ca_file.empty()) {
        argv.push_back("-CAfile");
        argv.push_back(ca_file.string());
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    return run_process(argv);
}

// The first certificate that s_client printed.
inline std::string presented_certificate(const std::string& s_client_output) {
    const auto begin = s_client_output.find("-----BEGIN CERTIFICATE-----");
    const std::string end_tag = "-----END CERTIFICATE-----";
    const auto end = s_client_output.find(end_tag, begin);
    if (begin == std::string::npos || end == std::string::npos) return {};
    return s_client_output.substr(begin, end + end_tag.size() - begin);
}

// Every record logged through spdlog while it lives, one line each ("target: message"). One sink serves
// every capture of the process; a late record of an earlier test's thread lands in the newest capture.
class LogCapture {
public:
    LogCapture() : state_(std::make_shared<State>()) {
        // One sink for every capture of the process: loggers that code keeps in statics, made while an
        // earlier capture lived, report to this one too.
        auto sink = shared_sink();
        sink->attach(state_);
        sink->set_pattern("%n: %v");
        auto logger = std::make_shared<spdlog::logger>("", sink);
        logger->set_level(spdlog::level::trace);
        // Named loggers made with another sink are made again for this capture.
        spdlog::drop_all();
        spdlog::set_default_logger(logger);
        spdlog::set_level(spdlog::level::trace);
        // Loggers made later take the registry's pattern onto the shared sink.
        spdlog::set_pattern("%n: %v");
    }

    // Makes the shared sink the default logger's, at every level, before any test runs. Loggers that code
    // keeps in statics copy the default logger's sinks and the registry's level when they are made, so
    // one made by an earlier test that captured nothing would otherwise never reach a capture in full.
    static bool route_default_logger() {
        auto logger = std::make_shared<spdlog::logger>("", shared_sink());
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(logger);
        spdlog::set_level(spdlog::level::trace);
        return true;
    }

    std::vector<std::string> lines() const {
        std::lock_guard lock(state_->mutex);
        return state_->lines;
    }
    bool contains(const std::string& needle) const { return count(needle) > 0; }
    std::size_t count(const std::string& needle) const {
        std::size_t n = 0;
        for (const auto& line : lines())
            if (line.find(needle) != std::string::npos) ++n;
        return n;
    }
    bool wait_for(const std::string& needle,
                  std::chrono::milliseconds limit = ::quarn::test::kDeadline) const {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, limit, [&] {
            for (const auto& line : state_->lines)
                if (line.find(needle) != std::string::npos) return true;
            return false;
        });
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> lines;
    };
    class Sink final : public spdlog::sinks::base_sink<std::mutex> {
    public:
        void attach(std::shared_ptr<State> state) {
            std::lock_guard lock(mutex_);
            state_ = std::move(state);
        }

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            spdlog::memory_buf_t buf;
            formatter_->format(msg, buf);
            std::string line(buf.data(), buf.size());
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
                line.pop_back();
            if (!state_) {  // no capture yet: shown as spdlog's default logger would show it
                if (msg.level >= spdlog::level::info) std::fprintf(stdout, "%s\n", line.c_str());
                return;
            }
            {
                std::lock_guard lock(state_->mutex);
                state_->lines.push_back(std::move(line));
            }
            state_->changed.notify_all();
        }
        void flush_() override {}

    private:
        std::shared_ptr<State> state_;
    };

    static std::shared_ptr<Sink> shared_sink() {
        static const auto sink = std::make_shared<Sink>();
        return sink;
    }

    std::shared_ptr<State> state_;
};

inline const bool kLogCaptureRoutesTheDefaultLogger = LogCapture::route_default_logger();

}  // namespace quarn::test

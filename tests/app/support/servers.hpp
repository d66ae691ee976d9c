#pragma once
// Real quarn-server processes for the model tests: one in a private home on its own ports, and the
// bookkeeping for servers that the application itself starts.

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/support/fixtures.hpp"
#include "server/process_fixtures/support.hpp"

namespace quarn::app::test {

using quarn::test::free_port;
using namespace std::chrono_literals;

// `extra` goes inside the "server" section; `sections` (", \"llm\": {...}") after it. The server keeps
// its log in its home's log folder only when asked.
inline void write_server_json(const std::filesystem::path& home, std::uint16_t port,
                              const std::string& secret, const std::string& extra = "",
                              const std::string& sections = "", bool log_to_file = false) {
    const auto folder = home / ".ostrelterminal";
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    std::ofstream(folder / "server.json")
        << R"({"server": {"relay_port": )" << port << R"(, "secret_key": ")" << secret
        << R"(", "log_to_file": )" << (log_to_file ? "true" : "false") << extra << "}" << sections << "}";
}

// quarn-server of this build in `home`, its client port named in its server.json as the local entry
// expects.
class TestServer {
public:
    // `port` 0 picks a free one.
    explicit TestServer(const std::filesystem::path& home, std::string secret = "correct-horse-42",
                        std::uint16_t port = 0, const std::string& extra = "",
                        std::vector<std::string> env = {"SHELL=/bin/sh"})
        : home_(home), port_(port), secret_(std::move(secret)) {
        ready_ = quarn::test::start_listening(process_, home, port_, env, [&](std::uint16_t chosen) {
            write_server_json(home, chosen, secret_, extra);
        });
    }
    bool ready() const { return ready_; }
    std::uint16_t port() const { return port_; }
    const std::string& secret() const { return secret_; }
    std::string root_pem() const {
        return quarn::test::read_text(quarn::test::cert_folder(home_) / "root-ca.pem");
    }
    // What the server printed so far (for failure messages).
    std::string transcript() const { return process_ ? process_->transcript() : std::string(); }
    // Ends the server now (as a crash would).
    void kill() { process_.reset(); }

private:
    std::filesystem::path home_;
    std::uint16_t port_;
    std::string secret_;
    std::optional<quarn::test::ServerProcess> process_;
    bool ready_ = false;
};

// The processes running `program` (its path is unique to the test's home).
inline std::vector<pid_t> pids_running(const std::filesystem::path& program) {
    std::vector<pid_t> pids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec;
        auto exe = std::filesystem::read_symlink(entry.path() / "exe", ec);
        if (!ec && exe == program) pids.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return pids;
}

// A process's state letter and parent, from /proc/<pid>/stat; none once it is gone.
struct ProcessStat {
    std::string state;
    pid_t parent = 0;
};
inline std::optional<ProcessStat> process_stat(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so read after the last ')'.
    if (!std::getline(stat, line)) return std::nullopt;
    const auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(line.substr(close + 1));
    ProcessStat read;
    if (!(rest >> read.state >> read.parent)) return std::nullopt;
    return read;
}

// Whether the process has ended all the way: gone, or a zombie with no thread left. A killed process
// loses its program (what `pids_running` reads) before it closes its files, and its first thread is a
// zombie while the others still end, holding the files they share, so its listening socket can still
// take a connection once `pids_running` no longer lists it or its state reads zombie.
inline bool ended(pid_t pid) {
    const auto stat = process_stat(pid);
    if (!stat) return true;
    if (stat->state != "Z" && stat->state != "X") return false;
    std::error_code ec;
    std::size_t threads = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end;
         !ec && it != end; it.increment(ec))
        ++threads;
    return threads <= 1;
}

// The processes running `program` whose environment holds `entry` ("NAME=value"): a test's own when the
// program is a binary that other tests run beside it.
inline std::vector<pid_t> pids_running_with(const std::filesystem::path& program, const std::string& entry) {
    std::vector<pid_t> mine;
    for (pid_t pid : pids_running(program)) {
        std::ifstream variables("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
        std::string variable;
        while (std::getline(variables, variable, '\0'))
            if (variable == entry) {
                mine.push_back(pid);
                break;
            }
    }
    return mine;
}

// The processes of `program` that are not a fork of another one still on its way to run something else
// (a server starting a child is briefly two processes of the same program). A child that has run
// something else or ended by the time its parent is read is none of them.
inline std::vector<pid_t> servers_running(const std::filesystem::path& program) {
    const std::vector<pid_t> all = pids_running(program);
    std::vector<pid_t> servers;
    for (pid_t pid : all) {
        const auto stat = process_stat(pid);
        if (!stat || stat->state == "Z") continue;
        std::error_code ec;
        if (std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) != program || ec)
            continue;
        if (std::find(all.begin(), all.end(), stat->parent) == all.end()) servers.push_back(pid);
    }
    return servers;
}

// `to` names the program `from` under a path of its own (its processes are told apart by that path): a
// hard link where both lie on one file system, else a copy. Copies are tens of megabytes written per
// test, which every fsync of the programs under test waits for on a machine busy writing.
inline void install_program(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code ec;
    std::filesystem::remove(to, ec);
    std::filesystem::create_hard_link(from, to, ec);
    if (ec) std::filesystem::copy_file(from, to);
}

// This build's server at <home>/.ostrelterminal/bin/quarn-server; the servers the application starts
// from it are ended when it goes.
class InstalledServer {
public:
    explicit InstalledServer(const std::filesystem::path& home)
        : path_(home / ".ostrelterminal" / "bin" / "quarn-server") {
        std::filesystem::create_directories(path_.parent_path());
        install_program(quarn::test::server_binary(), path_);
    }
    ~InstalledServer() {
        for (pid_t pid : pids_running(path_))
            ::kill(pid, SIGTERM);
        for (int i = 0; i < 100 && !pids_running(path_).empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        for (pid_t pid : pids_running(path_))
            ::kill(pid, SIGKILL);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace quarn::app::test

// A hosted folder against the anchors of the same run, all fetched with curl over loopback:
//   whole file over plain HTTP   vs  python3 -m http.server serving the same file
//   whole file over TLS          vs  openssl s_server -WWW with the same certificate and file
//   the last MiB as a Range, and a listing of 10,000 entries (curl's own time_total, median)
// Run: static_bench [--size-mib 1024] [--rounds 3]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/async/runtime.hpp"
#include "server/config/store.hpp"
#include "server/private_ca.hpp"
#include "server/runtime/tls_config.hpp"
#include "server/web/static_http/manager.hpp"
#include "support/samples.hpp"

namespace fs = std::filesystem;
using namespace quarn;

namespace {

// Runs the command through the shell and returns its standard output, binary bytes included. The
// exit status is dropped; if no pipe can be opened, the result is empty.
std::string run(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        // Reads until fread returns 0, so the output can be of any length and the child is not
        // left blocked on a full pipe.
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

// Lets the kernel pick a port, then closes the socket so the server about to be started can bind
// it. Nothing reserves the number after that, so callers use it right away.
std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// curl's time_total in seconds for each round, the body discarded.
std::vector<double> fetch(const std::string& args, int rounds) {
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        // args goes into a shell command unchanged, so callers quote paths and headers themselves.
        // The output looks like "0.512 1073741824".
        const std::string out = run("curl -s -o /dev/null -w '%{time_total} %{size_download}' " + args);
        // atof stops at the blank, so only the time is kept. Empty output becomes 0.
        times.push_back(std::atof(out.c_str()));
    }
    return times;
}

using quarn::bench::median;

void wait_for_port(std::uint16_t port) {
    // Tries 200 times with 50 ms between attempts, about 10 seconds in all, then returns even if
    // nothing answered. Each attempt uses a new socket, since one whose connect failed cannot be
    // relied on for another try.
    for (int i = 0; i < 200; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (up) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// A background process in its own process group, ended with it.
struct Background {
    // Stays -1 when fork fails, and the destructor then sends no signals.
    pid_t pid = -1;
    Background(const std::string& command, const fs::path& cwd) {
        pid = ::fork();
        if (pid == 0) {
            ::setpgid(0, 0);
            // Both anchor servers look up files relative to their working directory, so this
            // decides what they serve. The child leaves through _exit, which does not flush output
            // buffers copied from the parent.
            if (::chdir(cwd.c_str()) != 0) ::_exit(127);
            // Keeps the servers' request logs out of the benchmark's report.
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execl("/bin/sh", "sh", "-c", ("exec " + command).c_str(), nullptr);
            ::_exit(127);
        }
    }
    ~Background() {
        // The group signal reaches any processes the server started. The direct one covers a child
        // that has not yet run setpgid, when the group does not exist. waitpid then blocks until
        // the child is gone and reaped.
        if (pid > 0) {
            ::kill(-pid, SIGTERM);
            ::kill(pid, SIGTERM);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t size_mib = 1024;
    int rounds = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--size-mib") size_mib = std::strtoull(argv[i + 1], nullptr, 10);
        if (flag == "--rounds") rounds = std::atoi(argv[i + 1]);
    }
    const char* home = std::getenv("HOME");
    const fs::path base = fs::path(home ? home : ".") / ".ostrelterminal" / "tmp";
    fs::create_directories(base);
    fs::permissions(base, fs::perms::owner_all);
    std::string pattern = (base / "static-bench-XXXXXX").string();
    // mkdtemp replaces the X characters inside pattern itself, which is why it needs a writable
    // string rather than a temporary.
    const fs::path work = ::mkdtemp(pattern.data());
    const fs::path site = work / "site";
    fs::create_directories(site / "many");
    {
        // One 1 MiB block written size_mib times, so the default makes a 1 GiB file without
        // holding it in memory. The bytes begin 7, 138, 13, because each value wraps at 256. The
        // enclosing scope closes the stream, so the file is complete before anything serves it.
        std::vector<char> block(1 << 20);
        for (std::size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<char>(i * 131 + 7);
        std::ofstream big(site / "big.bin", std::ios::binary);
        for (std::uint64_t i = 0; i < size_mib; ++i)
            big.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    // Each temporary stream creates an empty file and closes it at once, so the listing has 10,000
    // entries but no content to read.
    for (int i = 0; i < 10000; ++i)
        std::ofstream(site / "many" / ("entry-" + std::to_string(i) + ".txt"));
    const double bytes = static_cast<double>(size_mib) * 1048576.0;

    common::async::Runtime runtime;
    auto ca = std::make_shared<server::PrivateCaManager>(server::PrivateCaManager::paths_in(work / "certs"));
    // The certificate must exist before the TLS setup, which gets it through the resolver, and
    // before the openssl anchor, which reads the same files.
    if (!ca->ensure_certificate({})) return 1;
    auto tls =
        server::runtime::ServerTlsConfig::with_resolver([r = ca->resolver()] { return r.resolve(); }).value();
    auto config = server::config::ConfigManager::load_from_path_blocking(work / "server.json").value();
    auto manager =
        std::make_shared<server::web::static_http::StaticHttpManager>(config, tls, runtime.executor());
    const auto hosted = runtime.block_on(manager->host_directory(site.string())).value();
    const std::string port = std::to_string(hosted.port);
    const std::string set_cookie =
        run("curl -s -D - -o /dev/null 'http://127.0.0.1:" + port + "/?share_token=" + hosted.grant + "'");
    // The 12 is the length of "Set-Cookie: ". From "Set-Cookie: a=b; Path=/" the cut at the
    // semicolon leaves "a=b", the part a client sends back.
    const std::size_t at = set_cookie.find("Set-Cookie: ") + 12;
    const std::string cookie = set_cookie.substr(at, set_cookie.find(';', at) - at);
    const std::string cacert = "--cacert '" + ca->paths().ca_cert.string() + "' ";
    const std::string with_cookie = "-H 'Cookie: " + cookie + "' ";

    (void)fetch(with_cookie + "http://127.0.0.1:" + port + "/big.bin", 1);  // page cache warm
    const double plain = median(fetch(with_cookie + "http://127.0.0.1:" + port + "/big.bin", rounds));
    // The hosted folder answers plain HTTP and TLS on the same port, so only the scheme and the CA
    // option differ from the fetch above.
    const double secure =
        median(fetch(cacert + with_cookie + "https://127.0.0.1:" + port + "/big.bin", rounds));
    // The negative range asks for the last 1,048,576 bytes. That is small next to the whole file,
    // so it can afford 21 rounds.
    const double range =
        median(fetch("-r -1048576 " + with_cookie + "http://127.0.0.1:" + port + "/big.bin", 21));
    const double listing = median(fetch(with_cookie + "http://127.0.0.1:" + port + "/many/", 21));

    double plain_anchor = 0, secure_anchor = 0;
    {
        const std::uint16_t p = free_port();
        // Each anchor lives in its own scope, so this server has been stopped and reaped before
        // the next one starts and cannot disturb its timing.
        Background python("python3 -m http.server " + std::to_string(p) + " --bind 127.0.0.1", site);
        wait_for_port(p);
        plain_anchor = median(fetch("http://127.0.0.1:" + std::to_string(p) + "/big.bin", rounds));
    }
    {
        const std::uint16_t p = free_port();
        const auto paths = ca->paths();
        // Uses the certificate and key of the hosted folder, so the same --cacert option verifies
        // both servers.
        Background s_server("openssl s_server -quiet -WWW -accept " + std::to_string(p) + " -cert '" +
                                paths.cert.string() + "' -key '" + paths.key.string() + "'",
                            site);
        wait_for_port(p);
        secure_anchor = median(fetch(cacert + "https://127.0.0.1:" + std::to_string(p) + "/big.bin", rounds));
    }
    // Stops serving the folder before its files are deleted.
    runtime.block_on(manager->stop_directory(site.string()));
    fs::remove_all(work);

    // Decimal gigabytes: 1,024 MiB in 0.5 seconds is 2.15 GB/s, and a time of 0 gives 0. Both
    // sides move the same bytes, so a ratio is anchor time over hosted time: 0.4 s against 0.5 s
    // gives 0.80.
    auto rate = [&](double seconds) { return seconds > 0 ? bytes / seconds / 1e9 : 0; };
    std::printf("file %llu MiB, median of %d rounds\n", static_cast<unsigned long long>(size_mib), rounds);
    std::printf("plain  hosted %.2f GB/s  python3 http.server %.2f GB/s  ratio %.2f (target >= 0.8)\n",
                rate(plain), rate(plain_anchor), rate(plain) / rate(plain_anchor));
    std::printf("TLS    hosted %.2f GB/s  openssl s_server    %.2f GB/s  ratio %.2f (target >= 0.8)\n",
                rate(secure), rate(secure_anchor), rate(secure) / rate(secure_anchor));
    std::printf("range of the last MiB %.2f ms (target < 5 ms)\n", range * 1000);
    std::printf("listing of 10,000 entries %.2f ms (target < 100 ms)\n", listing * 1000);
    return 0;
}

// Bulk transfers through the application's request connection (StreamingClient) against quarn-server of
// this build, on loopback, in one run with their anchors:
//
//  - download: DownloadStart of one file into a sink that counts the folder stream's bytes;
//  - upload: UploadStart whose body is a FolderStreamReader over the same file;
//    anchor of both: the same bytes from `openssl s_client` to `s_server` (TLS only); the client's peak
//    RSS during each transfer (VmHWM, reset before it);
//  - FolderStreamReader over /usr/include into a counting sink; anchor: `tar -cf - -C /usr include`
//    into the same sink; the best of three runs each, the page cache warmed first.
//
//   request_bench [--server=PATH] [--megabytes=N] [--tree=PATH]

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <random>

#include "client/connection/streaming_client.hpp"
#include "common/async/runtime.hpp"
#include "support/raw_client.hpp"
#include "support/streaming_client.hpp"
#include "support/work_dir.hpp"
#include "transport/folder_stream.hpp"

namespace {

namespace cc = quarn::client::connection;
namespace proto = quarn::core::protocol;
namespace transport = quarn::transport;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Settings {
    std::string server = QUARN_SERVER_BINARY;
    std::size_t megabytes = 1024;
    fs::path tree = "/usr/include";
};

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void reset_peak_rss() {
    std::ofstream("/proc/self/clear_refs") << "5";
}
double peak_rss_mib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

void make_file(const fs::path& path, std::size_t megabytes) {
    std::vector<char> block(1 << 20);
    std::mt19937_64 random(42);
    for (std::size_t i = 0; i < block.size(); i += 8) {
        const auto v = random();
        std::memcpy(block.data() + i, &v, 8);
    }
    std::ofstream out(path, std::ios::binary);
    for (std::size_t i = 0; i < megabytes; ++i) {
        block[0] = static_cast<char>(i);
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
}

// A child with its standard streams on the given descriptors (-1: /dev/null).
pid_t spawn(std::vector<std::string> argv, int in, int out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, 0);
    else posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, 1);
    else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
        throw std::runtime_error("cannot start " + argv[0]);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void finish(pid_t pid) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

// Reads a descriptor to its end (or `limit` bytes), counting; the sink of both walks and the anchor.
std::uint64_t count_until(int fd, std::uint64_t limit) {
    std::vector<char> buffer(1 << 20);
    std::uint64_t total = 0;
    while (total < limit) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n <= 0) break;
        total += static_cast<std::uint64_t>(n);
    }
    return total;
}

// Seconds for the file's bytes from `openssl s_client` to `s_server` on loopback.
double openssl_seconds(const fs::path& dir, const fs::path& source) {
    const auto cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
    const pid_t made = spawn({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                              "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=localhost", "-days", "1",
                              "-keyout", key, "-out", cert},
                             -1, -1);
    ::waitpid(made, nullptr, 0);
    const auto port = quarn::bench::raw::free_port();
    int server_in[2], server_out[2];
    if (::pipe2(server_in, O_CLOEXEC) != 0 || ::pipe2(server_out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    // Its standard input stays open: at its end s_server would close the connection. Two accepts: the
    // first is the probe that sees it listening.
    const pid_t listener = spawn({"openssl", "s_server", "-quiet", "-naccept", "2", "-accept",
                                  std::to_string(port), "-cert", cert, "-key", key},
                                 server_in[0], server_out[1]);
    ::close(server_out[1]);
    for (int i = 0;; ++i) {
        const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        const bool up = ::connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(probe);
        if (up) break;
        if (i == 500) throw std::runtime_error("openssl s_server did not start");
        std::this_thread::sleep_for(20ms);
    }
    const int data = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    const auto size = fs::file_size(source);
    const auto start = Clock::now();
    const pid_t client =
        spawn({"openssl", "s_client", "-quiet", "-connect", "127.0.0.1:" + std::to_string(port)}, data, -1);
    const auto received = count_until(server_out[0], size);
    const double seconds = seconds_since(start);
    finish(client);
    finish(listener);
    ::close(data);
    ::close(server_out[0]);
    ::close(server_in[0]);
    ::close(server_in[1]);
    if (received != size) throw std::runtime_error("openssl delivered fewer bytes than the file holds");
    return seconds;
}

class Client {
public:
    explicit Client(const quarn::bench::raw::ServerProcess& server)
        : runtime_(quarn::common::async::Runtime::Options{4, {}}) {
        auto [tx, rx] = quarn::common::async::make_channel<cc::ClientEvent>(cc::kClientEventCapacity);
        events_ = std::move(rx);
        client_.emplace(quarn::bench::connect_streaming_client(runtime_, server, std::move(tx)));
        proto::CreateSession create;
        create.shell = "/bin/sh";
        create.size = quarn::core::TerminalSize{24, 80};
        if (!client_->send_message(create)) throw std::runtime_error("CreateSession was refused");
        session_ = wait<proto::SessionCreated>().session_id;
    }
    ~Client() {
        if (client_) client_->close_all_terminal_sessions();
        runtime_.shutdown();
    }

    // Seconds until the whole file has come down; the bytes of the folder stream.
    std::pair<double, std::uint64_t> download(const fs::path& file) {
        auto bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
        auto sink = std::make_shared<cc::StreamSink>([bytes](cc::StreamEvent event) {
            if (const auto* chunk = std::get_if<cc::stream_event::Chunk>(&event)) *bytes += chunk->bytes.size();
            return true;
        });
        const auto start = Clock::now();
        auto queued = runtime_.block_on(
            client_->send_request_with_stream(proto::DownloadStart{"bench-down", session_, {file.string()}}, sink));
        if (!queued) throw std::runtime_error(queued.error());
        const auto result = wait<proto::DownloadResult>();
        if (result.error) throw std::runtime_error("download: " + *result.error);
        return {seconds_since(start), bytes->load()};
    }

    double upload(const fs::path& file, const fs::path& into) {
        auto body = transport::OutboundBody::from_source(std::make_unique<transport::FolderStreamReader>(
            std::vector<transport::FolderStreamEntry>{{file, ""}}));
        const auto start = Clock::now();
        auto sent = runtime_.block_on(
            client_->send_request_with_body(proto::UploadStart{"bench-up", session_, into.string()}, std::move(body)));
        if (!sent) throw std::runtime_error(sent.error());
        const auto result = wait<proto::UploadResult>();
        if (result.error) throw std::runtime_error("upload: " + *result.error);
        return seconds_since(start);
    }

private:
    template <class T>
    T wait() {
        for (;;) {
            auto event = events_.receive_blocking();
            if (!event) throw std::runtime_error("the client's events ended");
            if (auto* m = std::get_if<cc::streaming::Message>(&event->message); m && m->message.is<T>())
                return m->message.get<T>();
            if (auto* f = std::get_if<cc::streaming::RequestFailed>(&event->message))
                throw std::runtime_error(f->kind + " failed: " + f->error);
        }
    }

    quarn::common::async::Runtime runtime_;
    cc::ClientEventReceiver events_;
    std::optional<cc::StreamingClient> client_;
    quarn::core::SessionId session_;
};

// Seconds of a FolderStreamReader walk over `tree`, and its bytes.
std::pair<double, std::uint64_t> walk_seconds(const fs::path& tree) {
    transport::FolderStreamReader reader({{tree, ""}});
    std::vector<std::uint8_t> buffer(1 << 20);
    std::uint64_t total = 0;
    const auto start = Clock::now();
    for (;;) {
        auto n = reader.read(buffer);
        if (!n) throw std::runtime_error("walk: " + n.error().message());
        if (*n == 0) break;
        total += *n;
    }
    return {seconds_since(start), total};
}

std::pair<double, std::uint64_t> tar_seconds(const fs::path& tree) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const auto start = Clock::now();
    const pid_t tar = spawn({"tar", "-cf", "-", "-C", tree.parent_path().string(), tree.filename().string()}, -1,
                            out[1]);
    ::close(out[1]);
    const auto total = count_until(out[0], UINT64_MAX);
    const double seconds = seconds_since(start);
    ::waitpid(tar, nullptr, 0);
    ::close(out[0]);
    return {seconds, total};
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("--server=")) settings.server = std::string(arg.substr(9));
        else if (arg.starts_with("--megabytes=")) settings.megabytes = std::stoul(std::string(arg.substr(12)));
        else if (arg.starts_with("--tree=")) settings.tree = std::string(arg.substr(7));
        else {
            std::fprintf(stderr, "usage: request_bench [--server=PATH] [--megabytes=N] [--tree=PATH]\n");
            return 2;
        }
    }
    try {
        const fs::path& dir = quarn::bench::work_dir("request-bench");
        const fs::path source = dir / "data.bin";
        make_file(source, settings.megabytes);
        const double mib = static_cast<double>(settings.megabytes);
        double down = 0, up = 0, down_rss = 0, up_rss = 0;
        {
            quarn::bench::raw::ServerProcess server(settings.server, dir);
            Client client(server);
            reset_peak_rss();
            const auto [down_seconds, down_bytes] = client.download(source);
            down_rss = peak_rss_mib();
            if (down_bytes < fs::file_size(source)) throw std::runtime_error("the download came up short");
            down = mib / down_seconds;
            const fs::path into = dir / "uploaded";
            fs::create_directories(into);
            reset_peak_rss();
            up = mib / client.upload(source, into);
            up_rss = peak_rss_mib();
            if (fs::file_size(into / "data.bin") != fs::file_size(source))
                throw std::runtime_error("the upload came up short");
            fs::remove_all(into);
        }
        const double anchor = mib / openssl_seconds(dir, source);
        fs::remove(source);

        // tar first warms the page cache for both; then the best of three runs each.
        (void)tar_seconds(settings.tree);
        double walk_s = 1e9, tar_s = 1e9;
        std::uint64_t walk_bytes = 0, tar_bytes = 0;
        for (int i = 0; i < 3; ++i) {
            const auto walked = walk_seconds(settings.tree);
            const auto tarred = tar_seconds(settings.tree);
            walk_s = std::min(walk_s, walked.first);
            walk_bytes = walked.second;
            tar_s = std::min(tar_s, tarred.first);
            tar_bytes = tarred.second;
        }
        const double walk = static_cast<double>(walk_bytes) / (1 << 20) / walk_s;
        const double tar = static_cast<double>(tar_bytes) / (1 << 20) / tar_s;

        std::printf("%zu MiB over loopback\n", settings.megabytes);
        std::printf("%-30s %9s %16s\n", "transfer", "MiB/s", "client peak MiB");
        std::printf("%-30s %9.1f %16.1f\n", "download (DownloadStart)", down, down_rss);
        std::printf("%-30s %9.1f %16.1f\n", "upload (UploadStart)", up, up_rss);
        std::printf("%-30s %9.1f\n", "openssl s_client -> s_server", anchor);
        std::printf("download / openssl: %.2f (target >= 0.7)\n", down / anchor);
        std::printf("upload / openssl:   %.2f (target >= 0.5)\n", up / anchor);
        std::printf("%s: folder stream %.1f MiB/s (%.1f MiB), tar %.1f MiB/s (%.1f MiB); ratio %.2f (target >= 0.8)\n",
                    settings.tree.c_str(), walk, static_cast<double>(walk_bytes) / (1 << 20), tar,
                    static_cast<double>(tar_bytes) / (1 << 20), walk / tar);
        fs::remove_all(dir);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "request_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}

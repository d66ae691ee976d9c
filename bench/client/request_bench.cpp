// Bulk transfers through the application's request connection (StreamingClient) against quarn-server of
// this build, on loopback, in one run with their anchors:
//
//  - download: DownloadStart of one file into a sink that counts the folder stream's bytes;
//  - upload: UploadStart whose body is a FolderStreamReader over the same file;
//    anchor of both: the same bytes from `openssl s_client` to `s_server` (TLS only); the client's peak
//    RSS during each transfer (VmHWM, reset before it);
//  - many small files (10,000 of 4 KiB): UploadStart of the folder, and DownloadStart of it written to
//    disk as it arrives; anchors: `cp -r` of the folder, and `tar` through `openssl s_client` to
//    `s_server` into `tar -x` (the same files over loopback TLS);
//  - FindFiles answered with 100,000 hits, read as fast as they come, and by a client whose link passes
//    1 MB/s from the server (a relay on loopback; the server's peak RSS during that search, against its
//    RSS before it and the bound of a connection's unsent answers and window); anchor:
//    `rg -j1 | head -n 100000` of the same tree;
//  - FolderStreamReader over /usr/include into a counting sink; anchor: `tar -cf - -C /usr include`
//    into the same sink; the best of three runs each, the page cache warmed first.
//
//   request_bench [--server=PATH] [--megabytes=N] [--files=N] [--hits=N] [--slow-rate=BYTES_PER_S]
//                 [--tree=PATH] [--only=large,small,search,walk]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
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
#include "transport/block_writer.hpp"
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
    std::size_t files = 10000;
    std::size_t hits = 100000;
    double slow_rate = 1e6;
    fs::path tree = "/usr/include";
    std::string only = "large,small,search,walk";
    bool runs(std::string_view phase) const { return only.find(phase) != std::string::npos; }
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

void reset_peak_rss(pid_t pid) {
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}
double peak_rss_mib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

// <dir>/dir-<k>/file-<i>: `files` files of 4 KiB in 100 folders.
void make_small_tree(const fs::path& dir, std::size_t files) {
    std::string content(4096, 'x');
    for (std::size_t i = 0; i < files; ++i) {
        const fs::path folder = dir / ("dir-" + std::to_string(i % 100));
        if (i < 100) fs::create_directories(folder);
        content[0] = static_cast<char>('a' + i % 26);
        std::ofstream(folder / ("file-" + std::to_string(i)), std::ios::binary) << content;
    }
}

// <dir>/f<i>.txt: lines that all hold "needle", `hits` of them in 1,000 files.
void make_search_tree(const fs::path& dir, std::size_t hits) {
    fs::create_directories(dir);
    const std::size_t per_file = (hits + 999) / 1000;
    for (std::size_t f = 0; f < 1000; ++f) {
        std::ofstream out(dir / ("f" + std::to_string(f) + ".txt"));
        for (std::size_t l = 0; l < per_file; ++l)
            out << "line " << l << " of file " << f << " holds the needle somewhere in its middle\n";
    }
}

std::uint64_t count_files(const fs::path& dir) {
    std::uint64_t n = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file()) ++n;
    return n;
}

// A folder stream written under a folder as it arrives, as the application's download writer does.
class TreeWriter {
public:
    explicit TreeWriter(fs::path root) : root_(std::move(root)) {}
    ~TreeWriter() { close(); }
    bool push(std::span<const std::uint8_t> bytes) {
        auto frames = decoder_.push(bytes);
        if (!frames) return false;
        for (auto& frame : *frames) {
            if (auto* begin = std::get_if<transport::FolderFileBegin>(&frame)) {
                close();
                const fs::path target = root_ / begin->path;
                fs::create_directories(target.parent_path());
                fd_ = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            } else if (auto* chunk = std::get_if<transport::FolderChunk>(&frame)) {
                if (fd_ >= 0 && !block_.write(fd_, chunk->data)) return false;
            } else if (std::holds_alternative<transport::FolderFileEnd>(frame)) {
                close();
            }
        }
        return true;
    }

private:
    void close() {
        if (fd_ < 0) return;
        (void)block_.flush(fd_);
        ::close(fd_);
        fd_ = -1;
    }
    fs::path root_;
    transport::FolderFrameDecoder decoder_{true};
    transport::BlockWriter block_;
    int fd_ = -1;
};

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
    if (in >= 0)
        posix_spawn_file_actions_adddup2(&actions, in, 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out >= 0)
        posix_spawn_file_actions_adddup2(&actions, out, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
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

// Reads a descriptor to its end (or `limit` bytes), writing what it reads to `out`.
std::uint64_t relay_until(int fd, std::uint64_t limit, int out) {
    std::vector<char> buffer(1 << 20);
    std::uint64_t total = 0;
    while (total < limit) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n <= 0) break;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
            if (w <= 0) throw std::runtime_error("relay write failed");
            done += w;
        }
        total += static_cast<std::uint64_t>(n);
    }
    return total;
}

// Seconds for `size` bytes read from `input` by `openssl s_client` to reach `s_server` on loopback, and
// (when `sink` is given) to be handed to the sink's standard input and the sink to end.
double openssl_seconds(const fs::path& dir, int input, std::uint64_t size,
                       std::vector<std::string> sink = {}) {
    const auto cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
    if (!fs::exists(cert)) {
        const pid_t made =
            spawn({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                   "-nodes", "-subj", "/CN=localhost", "-days", "1", "-keyout", key, "-out", cert},
                  -1, -1);
        ::waitpid(made, nullptr, 0);
    }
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
    int sink_in[2] = {-1, -1};
    pid_t consumer = -1;
    const auto start = Clock::now();
    if (!sink.empty()) {
        if (::pipe2(sink_in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        consumer = spawn(std::move(sink), sink_in[0], -1);
        ::close(sink_in[0]);
    }
    const pid_t client =
        spawn({"openssl", "s_client", "-quiet", "-connect", "127.0.0.1:" + std::to_string(port)}, input, -1);
    const auto received = sink.empty() && consumer < 0 ? count_until(server_out[0], size)
                                                       : relay_until(server_out[0], size, sink_in[1]);
    if (consumer >= 0) {
        ::close(sink_in[1]);
        ::waitpid(consumer, nullptr, 0);
    }
    const double seconds = seconds_since(start);
    finish(client);
    finish(listener);
    ::close(server_out[0]);
    ::close(server_in[0]);
    ::close(server_in[1]);
    if (received != size) throw std::runtime_error("openssl delivered fewer bytes than were sent");
    return seconds;
}

double openssl_file_seconds(const fs::path& dir, const fs::path& source) {
    const int data = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    const double seconds = openssl_seconds(dir, data, fs::file_size(source));
    ::close(data);
    return seconds;
}

// `tar -c` of a folder through openssl into `tar -x` under `into`.
double openssl_tar_seconds(const fs::path& dir, const fs::path& tree, const fs::path& into) {
    const fs::path archive = dir / "tree.tar";
    const pid_t tar =
        spawn({"tar", "-cf", archive.string(), "-C", tree.parent_path().string(), tree.filename().string()},
              -1, -1);
    ::waitpid(tar, nullptr, 0);
    // The archive is made ahead (its size is what the relay waits for); making it is not timed, reading
    // it back is, as the walk of the tree is for ours.
    const int data = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    const double seconds =
        openssl_seconds(dir, data, fs::file_size(archive), {"tar", "-xf", "-", "-C", into.string()});
    ::close(data);
    fs::remove(archive);
    return seconds;
}

double cp_seconds(const fs::path& tree, const fs::path& into) {
    const auto start = Clock::now();
    const pid_t cp = spawn({"cp", "-r", tree.string(), into.string() + "/"}, -1, -1);
    int status = 0;
    ::waitpid(cp, &status, 0);
    if (status != 0) throw std::runtime_error("cp -r failed");
    return seconds_since(start);
}

// `rg -j1 -F needle` of the tree until `hits` lines.
double rg_seconds(const fs::path& tree, std::size_t hits) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const auto start = Clock::now();
    const pid_t rg = spawn({"rg", "-j1", "-n", "-F", "needle", tree.string()}, -1, out[1]);
    ::close(out[1]);
    std::vector<char> buffer(1 << 16);
    std::size_t lines = 0;
    while (lines < hits) {
        const ssize_t n = ::read(out[0], buffer.data(), buffer.size());
        if (n <= 0) break;
        lines += static_cast<std::size_t>(std::count(buffer.begin(), buffer.begin() + n, '\n'));
    }
    const double seconds = seconds_since(start);
    ::kill(rg, SIGTERM);
    ::waitpid(rg, nullptr, 0);
    ::close(out[0]);
    return seconds;
}

// A TCP relay from a local port to the server's. What a client sends passes at once; what the server
// sends reaches the clients at `rate` bytes a second in all, as over a slow link, so that the server
// meets a reader that takes its answers at that rate.
class PacedRelay {
public:
    PacedRelay(std::uint16_t target, double rate) : target_(target), rate_(rate) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback(0);
        socklen_t size = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error("the relay cannot listen");
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    PacedRelay(const PacedRelay&) = delete;
    PacedRelay& operator=(const PacedRelay&) = delete;
    ~PacedRelay() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
        for (const auto& pair : pairs_) {
            ::close(pair.client);
            ::close(pair.server);
        }
    }
    std::uint16_t port() const { return port_; }

private:
    struct Pair {
        int client = -1;
        int server = -1;
        bool open = true;
    };
    // What the server may send at once after a pause.
    static constexpr double kBurst = 16384;

    static sockaddr_in loopback(std::uint16_t port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        return address;
    }
    static bool write_all(int fd, const char* data, std::size_t size) {
        while (size > 0) {
            const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
            if (n <= 0) return false;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }
    void accept_one() {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in address = loopback(target_);
        if (server < 0 || ::connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(client);
            if (server >= 0) ::close(server);
            return;
        }
        pairs_.push_back({client, server});
    }
    void run() {
        double budget = kBurst;  // bytes the server may pass now
        auto last = Clock::now();
        std::vector<char> buffer(1 << 16);
        while (!stop_) {
            const auto now = Clock::now();
            budget = std::min(kBurst, budget + rate_ * std::chrono::duration<double>(now - last).count());
            last = now;
            const bool may_pass = budget >= 1024;
            std::vector<pollfd> fds{{listener_, POLLIN, 0}};
            for (const auto& pair : pairs_) {
                fds.push_back({pair.open ? pair.client : -1, POLLIN, 0});
                fds.push_back({pair.open && may_pass ? pair.server : -1, POLLIN, 0});
            }
            const int wait_ms = may_pass ? 50 : static_cast<int>((1024 - budget) / rate_ * 1e3) + 1;
            if (::poll(fds.data(), fds.size(), std::min(wait_ms, 50)) <= 0) continue;
            if (fds[0].revents & POLLIN) accept_one();
            for (std::size_t i = 0; i < pairs_.size() && 1 + 2 * i < fds.size(); ++i) {
                auto& pair = pairs_[i];
                bool ok = true;
                if (fds[1 + 2 * i].revents) {
                    const ssize_t n = ::recv(pair.client, buffer.data(), buffer.size(), 0);
                    ok = n > 0 && write_all(pair.server, buffer.data(), static_cast<std::size_t>(n));
                }
                // Another connection may have spent the budget of this turn.
                if (ok && fds[2 + 2 * i].revents && budget >= 1) {
                    const auto most = std::min(buffer.size(), static_cast<std::size_t>(budget));
                    const ssize_t n = ::recv(pair.server, buffer.data(), most, 0);
                    ok = n > 0 && write_all(pair.client, buffer.data(), static_cast<std::size_t>(n));
                    if (n > 0) budget -= static_cast<double>(n);
                }
                if (!ok && pair.open) {
                    pair.open = false;
                    ::shutdown(pair.client, SHUT_RDWR);
                    ::shutdown(pair.server, SHUT_RDWR);
                }
            }
        }
    }

    std::uint16_t target_;
    double rate_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::vector<Pair> pairs_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class Client {
public:
    // Through the relay on `port` when one is given.
    explicit Client(const quarn::bench::raw::ServerProcess& server, std::uint16_t port = 0)
        : runtime_(quarn::common::async::Runtime::Options{4, {}}) {
        auto [tx, rx] = quarn::common::async::make_channel<cc::ClientEvent>(cc::kClientEventCapacity);
        events_ = std::move(rx);
        client_.emplace(quarn::bench::connect_streaming_client(runtime_, server, std::move(tx), port));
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
            if (const auto* chunk = std::get_if<cc::stream_event::Chunk>(&event))
                *bytes += chunk->bytes.size();
            return true;
        });
        const auto start = Clock::now();
        auto queued = runtime_.block_on(client_->send_request_with_stream(
            proto::DownloadStart{"bench-down", session_, {file.string()}}, sink));
        if (!queued) throw std::runtime_error(queued.error());
        const auto result = wait<proto::DownloadResult>();
        if (result.error) throw std::runtime_error("download: " + *result.error);
        return {seconds_since(start), bytes->load()};
    }

    // Seconds until a folder has come down, written under `into` as it arrives.
    double download_tree(const fs::path& tree, const fs::path& into) {
        auto writer = std::make_shared<TreeWriter>(into);
        auto sink = std::make_shared<cc::StreamSink>([writer](cc::StreamEvent event) {
            if (const auto* chunk = std::get_if<cc::stream_event::Chunk>(&event))
                return writer->push(chunk->bytes);
            return true;
        });
        const auto start = Clock::now();
        auto queued = runtime_.block_on(client_->send_request_with_stream(
            proto::DownloadStart{"bench-tree", session_, {tree.string()}}, sink));
        if (!queued) throw std::runtime_error(queued.error());
        const auto result = wait<proto::DownloadResult>();
        if (result.error) throw std::runtime_error("download: " + *result.error);
        writer.reset();  // the last file is flushed and closed before the clock stops
        sink.reset();
        return seconds_since(start);
    }

    // FindFiles for "needle" under `root`: seconds until the final chunk and the hits it brought.
    std::pair<double, std::size_t> search(const fs::path& root, std::size_t max) {
        proto::FindFiles find;
        find.session_id = session_;
        find.request_id = "bench-search-" + std::to_string(++searches_);
        find.root_path = root.string();
        find.query = "needle";
        find.case_sensitive = true;
        find.max_results = max;
        const auto start = Clock::now();
        if (auto sent = client_->send_message(find); !sent) throw std::runtime_error(sent.error());
        // The chunks of an answer are messages of their own and may end out of order: the search is done
        // once every chunk up to the final one is in.
        std::size_t hits = 0, chunks = 0;
        std::optional<std::uint32_t> last;
        while (!last || chunks <= *last) {
            auto result = wait<proto::FindFilesResult>();
            if (result.request_id != find.request_id) continue;
            ++chunks;
            for (const auto& file : result.results)
                hits += file.matches.size();
            if (result.error) throw std::runtime_error("search: " + *result.error);
            if (result.is_final) last = result.chunk_index;
        }
        return {seconds_since(start), hits};
    }

    double upload(const fs::path& file, const fs::path& into) {
        auto body = transport::OutboundBody::from_source(std::make_unique<transport::FolderStreamReader>(
            std::vector<transport::FolderStreamEntry>{{file, ""}}));
        const auto start = Clock::now();
        auto sent = runtime_.block_on(client_->send_request_with_body(
            proto::UploadStart{"bench-up", session_, into.string()}, std::move(body)));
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
    std::size_t searches_ = 0;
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
    const pid_t tar =
        spawn({"tar", "-cf", "-", "-C", tree.parent_path().string(), tree.filename().string()}, -1, out[1]);
    ::close(out[1]);
    const auto total = count_until(out[0], UINT64_MAX);
    const double seconds = seconds_since(start);
    ::waitpid(tar, nullptr, 0);
    ::close(out[0]);
    return {seconds, total};
}

void run_phases(const Settings& settings, const fs::path& dir) {
    quarn::bench::raw::ServerProcess server(settings.server, dir);
    Client client(server);

    if (settings.runs("large")) {
        const fs::path source = dir / "data.bin";
        make_file(source, settings.megabytes);
        const double mib = static_cast<double>(settings.megabytes);
        reset_peak_rss();
        const auto [down_seconds, down_bytes] = client.download(source);
        const double down_rss = peak_rss_mib();
        if (down_bytes < fs::file_size(source)) throw std::runtime_error("the download came up short");
        const double down = mib / down_seconds;
        const fs::path into = dir / "uploaded";
        fs::create_directories(into);
        reset_peak_rss();
        const double up = mib / client.upload(source, into);
        const double up_rss = peak_rss_mib();
        if (fs::file_size(into / "data.bin") != fs::file_size(source))
            throw std::runtime_error("the upload came up short");
        fs::remove_all(into);
        const double anchor = mib / openssl_file_seconds(dir, source);
        fs::remove(source);
        std::printf("%zu MiB over loopback\n", settings.megabytes);
        std::printf("%-30s %9s %16s\n", "transfer", "MiB/s", "client peak MiB");
        std::printf("%-30s %9.1f %16.1f\n", "download (DownloadStart)", down, down_rss);
        std::printf("%-30s %9.1f %16.1f\n", "upload (UploadStart)", up, up_rss);
        std::printf("%-30s %9.1f\n", "openssl s_client -> s_server", anchor);
        std::printf("download / openssl: %.2f (target >= 0.8)\n", down / anchor);
        std::printf("upload / openssl:   %.2f (target >= 0.7)\n", up / anchor);
    }

    if (settings.runs("small")) {
        const fs::path tree = dir / "small";
        make_small_tree(tree, settings.files);
        // Warm the cache, then each once: cp -r, ours up and down, tar through openssl.
        const fs::path cp_into = dir / "cp", up_into = dir / "small-up", down_into = dir / "small-down",
                       tls_into = dir / "small-tls";
        for (const auto& d : {cp_into, up_into, down_into, tls_into})
            fs::create_directories(d);
        (void)count_files(tree);
        const double cp = cp_seconds(tree, cp_into);
        const double up = client.upload(tree, up_into);
        const double down = client.download_tree(tree, down_into);
        const double tls = openssl_tar_seconds(dir, tree, tls_into);
        for (const auto& [what, d] : {std::pair{"upload", up_into}, std::pair{"download", down_into},
                                      std::pair{"cp", cp_into}, std::pair{"tar over openssl", tls_into}})
            if (count_files(d) != settings.files)
                throw std::runtime_error(std::string(what) + " of the small files came up short");
        for (const auto& d : {cp_into, up_into, down_into, tls_into, tree})
            fs::remove_all(d);
        const double mb = static_cast<double>(settings.files) * 4096 / 1e6;
        std::printf("%zu files of 4 KiB (%.0f MB)\n", settings.files, mb);
        std::printf("%-34s %9s %9s\n", "transfer", "ms", "MB/s");
        std::printf("%-34s %9.0f %9.1f\n", "upload (UploadStart)", up * 1e3, mb / up);
        std::printf("%-34s %9.0f %9.1f\n", "download (DownloadStart, written)", down * 1e3, mb / down);
        std::printf("%-34s %9.0f %9.1f\n", "cp -r", cp * 1e3, mb / cp);
        std::printf("%-34s %9.0f %9.1f\n", "tar | openssl s_client -> s_server | tar -x", tls * 1e3,
                    mb / tls);
        std::printf("upload / cp -r:   %.2f, download / cp -r: %.2f (target >= 0.5)\n", cp / up, cp / down);
        std::printf("upload / tar over openssl: %.2f, download / tar over openssl: %.2f\n", tls / up,
                    tls / down);
    }

    if (settings.runs("search")) {
        const fs::path tree = dir / "search";
        make_search_tree(tree, settings.hits);
        (void)rg_seconds(tree, settings.hits);  // warms the cache
        const double rg = rg_seconds(tree, settings.hits);
        const auto [fast_seconds, fast_hits] = client.search(tree, settings.hits);
        PacedRelay relay(server.port(), settings.slow_rate);
        Client slow(server, relay.port());
        reset_peak_rss(server.pid());
        const double before = peak_rss_mib(server.pid());
        const auto [slow_seconds, slow_hits] = slow.search(tree, settings.hits);
        const double peak = peak_rss_mib(server.pid());
        fs::remove_all(tree);
        const quarn::transport::TransportLimits limits;
        const double bound =
            static_cast<double>(limits.max_outbound_bytes + std::uint64_t{limits.max_connection_window()} *
                                                                quarn::transport::kMaxFramePayload) /
            (1 << 20);
        std::printf("FindFiles, %zu hits wanted\n", settings.hits);
        std::printf("%-38s %9s %9s\n", "search", "ms", "hits");
        std::printf("%-38s %9.0f %9zu\n", "through quarn-server, read at once", fast_seconds * 1e3,
                    fast_hits);
        std::printf("%-38s %9.0f %9zu\n", "rg -j1 | head", rg * 1e3, settings.hits);
        std::printf("%-38s %9.0f %9zu\n", "through a link of the slow rate", slow_seconds * 1e3, slow_hits);
        std::printf("ratio rg / ours: %.2f; slow client got every hit: %s\n", rg / fast_seconds,
                    slow_hits == settings.hits ? "yes" : "NO");
        std::printf(
            "server peak RSS during the slow search: %.1f MiB (%.1f MiB before it; growth %.1f MiB, "
            "bound of a connection %.0f MiB)\n",
            peak, before, peak - before, bound);
    }

    if (settings.runs("walk")) {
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
        std::printf(
            "%s: folder stream %.1f MiB/s (%.1f MiB), tar %.1f MiB/s (%.1f MiB); ratio %.2f (target >= "
            "0.8)\n",
            settings.tree.c_str(), walk, static_cast<double>(walk_bytes) / (1 << 20), tar,
            static_cast<double>(tar_bytes) / (1 << 20), walk / tar);
    }
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        auto value = [&](std::string_view flag) { return std::string(arg.substr(flag.size())); };
        if (arg.starts_with("--server="))
            settings.server = value("--server=");
        else if (arg.starts_with("--megabytes="))
            settings.megabytes = std::stoul(value("--megabytes="));
        else if (arg.starts_with("--files="))
            settings.files = std::stoul(value("--files="));
        else if (arg.starts_with("--hits="))
            settings.hits = std::stoul(value("--hits="));
        else if (arg.starts_with("--slow-rate="))
            settings.slow_rate = std::stod(value("--slow-rate="));
        else if (arg.starts_with("--tree="))
            settings.tree = value("--tree=");
        else if (arg.starts_with("--only="))
            settings.only = value("--only=");
        else {
            std::fprintf(stderr,
                         "usage: request_bench [--server=PATH] [--megabytes=N] [--files=N] [--hits=N] "
                         "[--slow-rate=BYTES_PER_S] [--tree=PATH] [--only=large,small,search,walk]\n");
            return 2;
        }
    }
    try {
        const fs::path& dir = quarn::bench::work_dir("request-bench");
        run_phases(settings, dir);
        fs::remove_all(dir);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "request_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}

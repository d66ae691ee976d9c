// The media client's receive path at 50 Mbit/s of video through a relay that loses 1 % of the server's
// datagrams (and duplicates and reorders 0.5 % each), against the anchor of the same run: the screen
// server transport's threads (send loop and acknowledgement receiver) for the same frames. Reports CPU
// time per delivered frame of each side, their ratio (target: at most 1.5) and the rate reached.
//
// Thread names are cut to 15 characters by the kernel: "quarn-screen-cl" is the client's receive
// thread, "quarn-screen-se" the server's transport threads.

#include <benchmark/benchmark.h>
#include <dirent.h>

#include <fstream>
#include <string>

#include "screen/transport/client/connect.hpp"
#include "screen/transport/server/media_server.hpp"
#include "udp_relay.hpp"

namespace cl = quarn::screen::common::client;
namespace sv = quarn::screen::common::server;
namespace tk = quarn::screen::common::token;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kBps = 50'000'000;
constexpr std::size_t kFrameBytes = 60000;
constexpr std::uint32_t kFrames = 400;

// CPU nanoseconds of this process's threads whose name starts with `prefix`.
std::uint64_t thread_cpu_ns(const std::string& prefix) {
    std::uint64_t total = 0;
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) return 0;
    while (const auto* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const std::string base = std::string("/proc/self/task/") + e->d_name;
        std::string comm;
        std::getline(std::ifstream(base + "/comm"), comm);
        if (comm.rfind(prefix, 0) != 0) continue;
        std::uint64_t ns = 0;
        std::ifstream(base + "/schedstat") >> ns;
        total += ns;
    }
    ::closedir(dir);
    return total;
}

std::vector<std::uint8_t> unit(std::uint32_t i) {
    std::vector<std::uint8_t> b(kFrameBytes);
    std::uint32_t x = i * 2654435761u + 1;
    for (auto& v : b) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        v = static_cast<std::uint8_t>(x);
    }
    const std::uint8_t head[] = {0, 0, 0, 1, 0x41, 0x9a};
    std::copy(std::begin(head), std::end(head), b.begin());
    return b;
}

void BM_ReceivePathAgainstSendPath(benchmark::State& state) {
    const tk::Token token{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    auto grants = std::make_shared<tk::TokenAuthorizer>();
    grants->grant_inner(token, {"main"}, "bench", 3600s, std::nullopt, tk::Clock::now());
    sv::ServerConfig config;
    config.bind = {*tk::IpAddress::parse("127.0.0.1"), 0};
    config.dual_stack = false;
    config.authorizer = std::make_shared<sv::Hs1Authorizer>(sv::authorizer_for(grants));
    auto server = sv::MediaServer::start(std::move(config));
    if (!server) return state.SkipWithError(server.error().message().c_str());
    (*server)->set_stream_pacing_bitrate(0, kBps);
    udp_relay::Relay relay({*tk::IpAddress::parse("127.0.0.1"), (*server)->port()}, 0.01, 0.005, 0.005, 99);
    cl::ClientConfig cc;
    cc.server = relay.endpoint();
    cc.bind = {*tk::IpAddress::parse("0.0.0.0"), 0};
    cc.token = token;
    cc.sources = {"main"};
    auto client = cl::MediaClient::connect(cc);
    if (!client) return state.SkipWithError(client.error().message().c_str());
    while (auto e = (*client)->events()->receive(10s))
        if (std::holds_alternative<cl::event::Connected>(*e)) break;

    std::uint32_t delivered = 0, server_dropped = 0;
    double seconds = 0;
    std::uint64_t client_ns = 0, server_ns = 0;
    for (auto _ : state) {
        const auto client_before = thread_cpu_ns("quarn-screen-cl");
        const auto server_before = thread_cpu_ns("quarn-screen-se");
        const auto start = cl::Clock::now();
        const auto interval = std::chrono::nanoseconds(kFrameBytes * 8 * 1'000'000'000ull / kBps);
        std::uint32_t pushed = 0;
        auto last = start;
        while (cl::Clock::now() < start + 120s) {
            while (pushed < kFrames && cl::Clock::now() >= start + pushed * interval &&
                   (*server)->push_stream_video_frame(0, unit(pushed + 1)).value_or(false))
                ++pushed;
            // Every completed frame is taken: a full channel would drop some.
            for (auto f = (*client)->frames()->receive(2ms); f; f = (*client)->frames()->receive(0ms)) {
                ++delivered;
                last = cl::Clock::now();
            }
            while (auto e = (*server)->events()->receive(0ms))
                if (std::holds_alternative<sv::event::FrameDropped>(*e)) ++server_dropped;
            if (pushed == kFrames && cl::Clock::now() - last > 1s) break;  // the rest were dropped
        }
        seconds = std::chrono::duration<double>(last - start).count();
        client_ns = thread_cpu_ns("quarn-screen-cl") - client_before;
        server_ns = thread_cpu_ns("quarn-screen-se") - server_before;
    }
    std::uint64_t skips = 0, repairs = 0, nacks = 0;
    {
        std::lock_guard lock((*client)->state()->mutex);
        skips = (*client)->state()->totals.skips;
        repairs = (*client)->state()->totals.parity_repairs;
        nacks = (*client)->state()->totals.nacks;
    }
    const double frames = std::max<std::uint32_t>(delivered, 1);
    state.counters["frames_delivered"] = delivered;
    state.counters["frames_dropped_by_server"] = server_dropped;
    state.counters["frames_skipped"] = static_cast<double>(skips);
    state.counters["parity_repairs"] = static_cast<double>(repairs);
    state.counters["nacks"] = static_cast<double>(nacks);
    state.counters["relay_lost"] = static_cast<double>(relay.lost());
    state.counters["mbit_per_s"] = seconds > 0 ? delivered * kFrameBytes * 8 / seconds / 1e6 : 0;
    state.counters["client_us_per_frame"] = client_ns / 1e3 / frames;
    state.counters["server_us_per_frame"] = server_ns / 1e3 / frames;
    state.counters["ratio"] =
        server_ns > 0 ? static_cast<double>(client_ns) / static_cast<double>(server_ns) : 0;
}

BENCHMARK(BM_ReceivePathAgainstSendPath)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

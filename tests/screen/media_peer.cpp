// A media server with one grant that pushes frames of known bytes, for the Python viewer's end-to-end
// test. Prints "port <n> token <hex>" once listening, then, after a viewer subscribes, pushes each
// frame once the previous one has been delivered or dropped and prints "delivered <n>" or
// "dropped <n>". Ends after the last frame, or with status 2 when no viewer comes within 30 s.
//
//   screen_media_peer <frames> <seed>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "screen/common/crypto.hpp"
#include "screen/transport/server/media_server.hpp"

namespace sc = quarn::screen::common;
namespace sv = quarn::screen::common::server;
using namespace std::chrono_literals;

// Frame i of the run: a non-keyframe access unit, 1 to 40 trunks long, its bytes from the seed.
std::vector<std::uint8_t> frame_bytes(std::uint32_t i, std::uint32_t seed) {
    std::uint32_t x = seed * 2654435761u + i * 40503u + 1;
    auto next = [&] {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        return x;
    };
    std::vector<std::uint8_t> bytes(1000 + next() % 47000);
    for (auto& b : bytes)
        b = static_cast<std::uint8_t>(next());
    const std::uint8_t head[] = {0, 0, 0, 1, 0x41, 0x9a};
    std::copy(std::begin(head), std::end(head), bytes.begin());
    return bytes;
}

int main(int argc, char** argv) {
    if (argc != 3) return 64;
    const auto frames = static_cast<std::uint32_t>(std::stoul(argv[1]));
    const auto seed = static_cast<std::uint32_t>(std::stoul(argv[2]));
    auto grants = std::make_shared<sc::token::TokenAuthorizer>();
    sc::crypto::Token token{};
    sc::crypto::random_bytes(token);
    grants->grant_inner(token, {"main"}, "e2e", 300s, std::nullopt);

    sv::ServerConfig config;
    config.bind = {*sc::token::IpAddress::parse("127.0.0.1"), 0};
    config.dual_stack = false;
    config.authorizer = std::make_shared<sv::Hs1Authorizer>(sv::authorizer_for(grants));
    // A frame ends delivered or dropped by the viewer's acknowledgements alone: a live stream's
    // one-second deadline would drop frames a viewer on a loaded machine received whole but acked late.
    config.resend_deadline = 100s;
    config.stall_time = 100s;
    auto server = sv::MediaServer::start(std::move(config));
    if (!server) {
        std::fprintf(stderr, "%s\n", server.error().message().c_str());
        return 1;
    }
    std::string hex;
    for (auto b : token)
        hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
    std::printf("port %u token %s\n", (*server)->port(), hex.c_str());
    std::fflush(stdout);

    auto events = (*server)->events();
    const auto until = std::chrono::steady_clock::now() + 30s;
    bool subscribed = false;
    while (!subscribed) {
        if (std::chrono::steady_clock::now() > until) return 2;
        if (auto e = events->receive(200ms)) subscribed = std::holds_alternative<sv::event::Subscribe>(*e);
    }
    for (std::uint32_t i = 1; i <= frames; ++i) {
        if (!(*server)->push_stream_video_frame(0, frame_bytes(i, seed)).value_or(false)) {
            std::printf("refused %u\n", i);
            return 1;
        }
        for (;;) {
            auto e = events->receive(30s);
            if (!e) return 3;
            if (const auto* d = std::get_if<sv::event::FrameDelivered>(&*e)) {
                std::printf("delivered %u retx %llu\n", d->frame,
                            static_cast<unsigned long long>(d->retransmissions));
                break;
            }
            if (const auto* d = std::get_if<sv::event::FrameDropped>(&*e)) {
                std::printf("dropped %u\n", d->frame);
                break;
            }
        }
        std::fflush(stdout);
    }
    (*server)->broadcast_disconnect();
    return 0;
}

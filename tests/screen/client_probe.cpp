// The application's media client as a command-line viewer for end-to-end tests against the real screen
// server: connects with a token, writes the first <frames> video frames it delivers (Annex-B units, one
// after another) to <out>, prints "connected", "frame <n> <bytes>" and "done", then ends the session
// with DISCONNECT. Status 2 when the session does not come up, 3 when frames stop arriving.
//
// With a number of seconds after <out>, it then keeps the viewer's clipboard in step for that long on
// the X display named by DISPLAY, as the application does: server text is placed on the local
// clipboard ("clipboard-in <text>"), and local text is sent by the watcher ("clipboard-out <count>"
// each time the number of transfers started grows).
//
//   screen_client_probe <host> <port> <token hex> <source> <frames> <out> [<clipboard seconds>]

#include <cstdio>
#include <fstream>
#include <string>

#include "screen/common/platform/x11_clipboard.hpp"
#include "screen/transport/client/clipboard_sync.hpp"
#include "screen/transport/client/connect.hpp"

namespace cl = quarn::screen::common::client;
namespace tk = quarn::screen::common::token;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
    if (argc != 7 && argc != 8) return 64;
    cl::ClientConfig config;
    const auto ip = tk::IpAddress::parse(argv[1]);
    const std::string hex = argv[3];
    if (!ip || hex.size() != 32) return 64;
    config.server = {*ip, static_cast<std::uint16_t>(std::stoi(argv[2]))};
    config.bind = {tk::IpAddress{ip->v6, {}}, 0};
    tk::Token token{};
    for (std::size_t i = 0; i < 16; ++i)
        token[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    config.token = token;
    config.sources = {argv[4]};
    const int frames = std::stoi(argv[5]);
    std::ofstream out(argv[6], std::ios::binary);

    auto client = cl::MediaClient::connect(config);
    if (!client) {
        std::printf("error %s\n", client.error().message().c_str());
        return 2;
    }
    const auto until = cl::Clock::now() + 60s;
    bool connected = false;
    while (!connected && cl::Clock::now() < until)
        if (auto e = (*client)->events()->receive(200ms))
            connected = std::holds_alternative<cl::event::Connected>(*e);
    if (!connected) return 2;
    std::printf("connected\n");
    std::fflush(stdout);
    for (int n = 1; n <= frames; ++n) {
        auto f = (*client)->frames()->receive(30s);
        if (!f) return 3;
        out.write(reinterpret_cast<const char*>(f->payload.data()),
                  static_cast<std::streamsize>(f->payload.size()));
        std::printf("frame %d %zu\n", n, f->payload.size());
        std::fflush(stdout);
        // The first frame may be a delta frame of a stream already running: ask for a key frame.
        if (n == 1) (*client)->refresh_handle().refresh();
    }
    out.close();
    if (argc == 8) {
        auto x = quarn::screen::common::platform::X11Clipboard::open();
        if (!x) {
            std::printf("error %s\n", x.error().c_str());
            return 4;
        }
        std::shared_ptr<quarn::screen::common::platform::X11Clipboard> local(std::move(*x));
        auto echo = std::make_shared<cl::EchoSuppress>();
        cl::ClipboardWatcher watcher((*client)->input_handle(), nullptr, echo,
                                     std::make_unique<cl::X11LocalClipboard>(local));
        std::uint32_t reported = 0;
        const auto end = cl::Clock::now() + std::chrono::seconds(std::stoi(argv[7]));
        while (cl::Clock::now() < end) {
            if (auto e = (*client)->events()->receive(50ms))
                if (const auto* c = std::get_if<cl::event::Clipboard>(&*e)) {
                    if (!cl::write_server_clipboard(*local, *echo, c->text, cl::Clock::now())) return 4;
                    std::printf("clipboard-in %s\n", c->text.c_str());
                }
            std::uint32_t started = 0;
            {
                std::lock_guard lock((*client)->state()->mutex);
                started = (*client)->state()->clipboard_counter;
            }
            if (started != reported) std::printf("clipboard-out %u\n", reported = started);
            std::fflush(stdout);
        }
    }
    (*client)->disconnect();
    std::printf("done\n");
    return 0;
}

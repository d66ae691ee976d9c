// The bytes of one HTTP/2 client through the MCP port's HTTP/2 connection, in reads of varying size,
// with endpoints that answer whole ("/stream" answers with a short event stream). What the server
// writes must be whole frames, the first its SETTINGS.

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "common/async/channel.hpp"
#include "common/async/runtime.hpp"
#include "server/mcp/http2_connection.hpp"

namespace mcp = quarn::server::mcp;
using quarn::Async;
using quarn::expected;

namespace {

class ScriptedIo final : public mcp::Http2Io {
public:
    explicit ScriptedIo(std::string_view input) : input_(input) {}

    Async<expected<std::size_t, std::string>> read(std::span<char> into) override {
        if (input_.empty()) {
            // The peer stays a moment after its last bytes, so that the answers go out.
            for (int i = 0; i < 32; ++i)
                co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                                           boost::asio::use_awaitable);
            co_return std::size_t{0};
        }
        // Read sizes vary, so frames split at changing places.
        std::size_t n = std::min({into.size(), input_.size(), std::size_t{1} + (step_++ * 37) % 97});
        std::memcpy(into.data(), input_.data(), n);
        input_.remove_prefix(n);
        co_return n;
    }

    Async<expected<void, std::string>> write(std::string_view bytes) override {
        output += bytes;
        co_return expected<void, std::string>{};
    }

    void cancel() override {}

    std::string output;

private:
    std::string_view input_;
    std::size_t step_ = 0;
};

Async<mcp::HttpReply> answer(mcp::HttpRequest request, std::optional<std::string>) {
    if (request.path != "/stream") co_return mcp::HttpReply::text(200, request.method + " " + request.body);
    auto [tx, rx] = quarn::common::async::make_channel<std::string>(4);
    (void)tx.try_send("data: one\n\n");
    (void)tx.try_send("data: two\n\n");
    mcp::HttpReply reply;
    reply.content_type = "text/event-stream";
    reply.stream = std::make_shared<mcp::EventStream>(mcp::EventStream{std::move(rx)});
    co_return reply;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static quarn::common::async::Runtime runtime(quarn::common::async::Runtime::Options{1, {}});
    ScriptedIo io({reinterpret_cast<const char*>(data), size});
    runtime.block_on(mcp::serve_http2(io, {}, quarn::common::PeerAddress{}, &answer, std::chrono::hours(1)));

    const std::string& out = io.output;
    std::size_t at = 0;
    bool first = true;
    while (at < out.size()) {
        if (out.size() - at < 9) std::abort();
        const std::size_t length = (static_cast<std::uint8_t>(out[at]) << 16) |
                                   (static_cast<std::uint8_t>(out[at + 1]) << 8) |
                                   static_cast<std::uint8_t>(out[at + 2]);
        if (first && out[at + 3] != 0x04) std::abort();
        first = false;
        at += 9 + length;
    }
    if (at != out.size()) std::abort();
    return 0;
}

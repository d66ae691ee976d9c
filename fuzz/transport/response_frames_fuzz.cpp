// Feeds what a server sends on a request connection to the client's decoders: each input is a sequence of
// "VRQ1" frames (a 16-bit little-endian length and the frame's bytes). Frames are parsed, accepted by the
// in-bound multiplexer with the client's stream predicate (DownloadResult bodies go piece by piece to a
// folder-stream decoder, as into a download's sink), and complete messages get their body back. Beyond
// not crashing: a parsed frame encodes to the same bytes, memory held stays within the limits, and no
// decoded folder-stream path could leave its destination.

#include <cstdint>
#include <cstdlib>
#include <map>
#include <span>

#include "core/protocol/file_messages.hpp"
#include "transport/folder_stream.hpp"
#include "transport/inbound.hpp"
#include "transport/message.hpp"
#include "transport/ws_link.hpp"

namespace transport = quarn::transport;
namespace protocol = quarn::core::protocol;

namespace {

transport::TransportLimits limits() {
    transport::TransportLimits l;
    l.spool_dir = "/nonexistent/quarn-fuzz-spool";  // bodies stay below the threshold: nothing spools
    l.max_metadata_bytes = 65536;
    l.memory_body_threshold = 262144;
    l.max_body_bytes = 262144;
    l.max_open_requests = 8;
    l.max_open_messages = 4;
    return l;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto l = limits();
    auto inbound = transport::InboundMultiplexer::create(
        l, std::make_shared<transport::SpoolBudget>(l),
        [](const protocol::Message& m) { return m.is<protocol::DownloadResult>(); });
    if (!inbound) std::abort();
    std::map<transport::RequestId, transport::FolderFrameDecoder> folders;
    std::span<const std::uint8_t> rest(data, size);
    while (rest.size() >= 2) {
        const std::size_t n = std::min<std::size_t>(rest[0] | (rest[1] << 8), rest.size() - 2);
        const auto bytes = rest.subspan(2, n);
        rest = rest.subspan(2 + n);
        auto frame = transport::RequestFrame::decode(bytes);
        if (!frame) continue;
        auto again = frame->encode();
        if (!again || !std::equal(again->begin(), again->end(), bytes.begin(), bytes.end())) std::abort();
        if (frame->kind == transport::FrameKind::WindowUpdate) {
            (void)transport::window_update_credit(*frame);
            continue;
        }
        auto events = inbound->accept(std::move(*frame));
        if (!events) continue;
        if (inbound->buffered_bytes() > l.max_open_messages * (l.max_metadata_bytes + l.memory_body_threshold))
            std::abort();
        if (inbound->open_requests() > l.max_open_requests) std::abort();
        for (auto& event : *events) {
            if (auto* chunk = std::get_if<transport::StreamedBodyChunk>(&event)) {
                auto frames = folders[chunk->request_id].push(chunk->bytes);
                if (!frames) continue;
                for (const auto& f : *frames)
                    if (const auto* begin = std::get_if<transport::FolderFileBegin>(&f);
                        begin && !transport::is_safe_stream_path(begin->path))
                        std::abort();
            } else if (auto* received = std::get_if<transport::MessageReceived>(&event)) {
                (void)transport::rejoin_body(std::move(received->message.message),
                                             std::move(received->message.body));
            }
        }
    }
    return 0;
}

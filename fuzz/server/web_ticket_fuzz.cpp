// Lines on the socket that hands Web UI tickets to local commands: each line the framing yields is read
// as a request (the server's side) and as a reply (the command's side). Beyond not crashing: a reply
// that reads has a port and a ticket, and written back as one line it reads the same.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "common/instance_ipc.hpp"
#include "core/json/document.hpp"
#include "server/runtime/web_ticket_socket.hpp"

namespace rt = quarn::server::runtime;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> rest(data, size);
    std::string buffer;
    while (!rest.empty()) {
        const std::size_t n = std::min<std::size_t>(rest[0], rest.size() - 1);
        buffer.append(reinterpret_cast<const char*>(rest.data() + 1), n);
        rest = rest.subspan(1 + n);
        while (auto line = quarn::common::ipc::take_line(buffer)) {
            (void)rt::is_web_ticket_request(*line);
            auto reply = rt::parse_web_ticket_reply(*line);
            if (!reply) continue;
            if (!reply->port || !reply->ticket || reply->error) std::abort();
            const auto written = quarn::core::json::write_document(*reply);
            if (!written || written->find('\n') != std::string::npos) std::abort();
            auto again = rt::parse_web_ticket_reply(*written);
            if (!again || again->port != reply->port || again->ticket != reply->ticket) std::abort();
        }
    }
    return 0;
}

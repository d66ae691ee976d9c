// Lines a peer writes to the application's instance socket, and the replies a client reads back. The
// input arrives in pieces (each a length byte and its bytes) through the line framing; every line is
// parsed as a request and as a reply. Beyond not crashing: a line never holds a line feed, and whatever
// parses writes back to JSON that parses to the same message.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "common/instance_ipc.hpp"

namespace ipc = quarn::common::ipc;

namespace {

template <class Message>
void check_round_trip(const quarn::expected<Message, std::string>& parsed,
                      quarn::expected<Message, std::string> (*parse)(std::string_view)) {
    if (!parsed) return;
    const std::string written = ipc::to_json(*parsed);
    if (written.find('\n') != std::string::npos) std::abort();  // would split the line
    auto again = parse(written);
    if (!again || !(*again == *parsed)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> rest(data, size);
    std::string buffer;
    while (!rest.empty()) {
        const std::size_t n = std::min<std::size_t>(rest[0], rest.size() - 1);
        buffer.append(reinterpret_cast<const char*>(rest.data() + 1), n);
        rest = rest.subspan(1 + n);
        while (auto line = ipc::take_line(buffer)) {
            if (line->find('\n') != std::string::npos) std::abort();
            check_round_trip(ipc::parse_client_message(*line), &ipc::parse_client_message);
            check_round_trip(ipc::parse_server_message(*line), &ipc::parse_server_message);
        }
    }
    return 0;
}

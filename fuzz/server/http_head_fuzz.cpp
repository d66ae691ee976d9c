// Feeds arbitrary bytes to the configuration port's head decoder. Beyond not crashing: what it accepts
// has a method and a target, lower-case header names, a body length within the request limit, and
// decodes again to the same request from the same bytes.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/web/http_head.hpp"

using quarn::server::web::parse_request_head;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto head = parse_request_head(bytes, 4096);
    if (!head) {
        if (head.error().empty()) std::abort();
        return 0;
    }
    if (head->request.method.empty() || head->request.target.empty()) std::abort();
    if (head->content_length > quarn::server::web::kMaxRequestBytes) std::abort();
    for (const auto& [name, value] : head->request.headers)
        for (const char c : name)
            if (c >= 'A' && c <= 'Z') std::abort();
    const auto again = parse_request_head(bytes, 4096);
    if (!again || again->request.headers != head->request.headers ||
        again->request.target != head->request.target)
        std::abort();
    return 0;
}

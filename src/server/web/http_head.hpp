#pragma once
// Request heads of the configuration port, decoded by Beast's parser and checked as the server does.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/expected.hpp"
#include "server/web/http.hpp"

namespace quarn::server::web {

// A request head as read: the request without its body, and the announced body length.
struct ParsedHead {
    HttpRequest request;
    std::uint64_t content_length = 0;
};

// Decodes a complete head (the bytes up to and including the blank line, perhaps more) as the server
// does, or gives the text of the 400 it answers.
expected<ParsedHead, std::string> parse_request_head(std::string_view bytes,
                                                     std::size_t header_limit = 65536);

}  // namespace quarn::server::web

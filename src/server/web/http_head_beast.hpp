#pragma once
// The Beast side of request heads, for the two files that read them (http_head.cpp, server.cpp).

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <optional>
#include <string>

#include "server/web/http_head.hpp"

namespace quarn::server::web {

// The 400 text for a head that could not be read; nothing when the peer went away, a deadline passed
// or the connection was closed here (no answer then).
std::optional<std::string> head_error_text(const boost::system::error_code& ec);
// The request of a parsed head, or the 400 text for a head refused after parsing.
expected<ParsedHead, std::string> read_head(
    const boost::beast::http::request_parser<boost::beast::http::string_body>& parser, std::size_t head_size);

}  // namespace quarn::server::web

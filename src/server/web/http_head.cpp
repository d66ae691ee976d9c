/*
 * Turns the bytes of a request head into a ParsedHead, or into the text of the 400 that refuses
 * it. parse_request_head feeds Beast's parser until the header is done, then read_head copies out
 * the request and applies the limits the parser doesn't enforce. Errors raised while parsing get
 * their text from head_error_text, and those found afterwards get theirs in read_head.
 */
#include "server/web/http_head.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>

#include "core/utf8.hpp"
#include "server/web/http_head_beast.hpp"

namespace quarn::server::web {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

// The error texts of a head that could not be read.
std::optional<std::string> head_error_text(const error_code& ec) {
    if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof)
        return "unexpected end of stream";
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
        return "HTTP header exceeds maximum allowed size";
    if (ec == http::error::bad_method) return "missing HTTP method";
    if (ec == http::error::bad_target) return "missing request path";
    if (ec == http::error::bad_field || ec == http::error::bad_value || ec == http::error::bad_line_ending ||
        ec == http::error::bad_obs_fold)
        return "invalid HTTP header line";
    if (ec == http::error::bad_content_length || ec == http::error::multiple_content_length)
        return "invalid content-length";
    if (ec == http::error::bad_transfer_encoding) return "unsupported transfer-encoding";
    // Catches the remaining errors of Beast's HTTP category, so it has to follow the specific
    // tests above, which it would otherwise swallow.
    if (ec.category() == http::make_error_code(http::error::end_of_stream).category())
        return "invalid HTTP header";
    return std::nullopt;  // the peer went away, a deadline passed, or the server closed the connection
}

namespace {

std::string lower_ascii(std::string_view text) {
    // Changes only A to Z, whatever the locale; bytes of multi-byte characters stay as they are.
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

// The request of a parsed head, or the text of a 400 for a head that is refused after parsing.
expected<ParsedHead, std::string> read_head(const http::request_parser<http::string_body>& parser,
                                            std::size_t head_size) {
    ParsedHead parsed;
    HttpRequest& request = parsed.request;
    const auto& head = parser.get();
    request.method = std::string(head.method_string());
    request.target = std::string(head.target());
    bool valid_text = core::valid_utf8(request.target);
    for (const auto& field : head) {
        // One bad value keeps the flag false for the rest of the loop, so the refusal can wait
        // until after it.
        valid_text = valid_text && core::valid_utf8(field.value());
        request.headers.insert_or_assign(lower_ascii(field.name_string()), std::string(field.value()));
    }
    if (!valid_text) return unexpected(std::string("invalid HTTP header"));
    if (head.chunked()) return unexpected(std::string("chunked request bodies are not supported"));
    // A request without Content-Length counts as having an empty body.
    parsed.content_length = parser.content_length().value_or(0);
    // The first test keeps the sum from wrapping: a length near the 64-bit maximum plus the head
    // could come out small and pass the second. With a 200-byte head, the largest body accepted is
    // 52428600 bytes.
    if (parsed.content_length > kMaxRequestBytes || head_size + parsed.content_length > kMaxRequestBytes)
        return unexpected(std::string("request body exceeds maximum allowed size"));
    // The whole value must match: "WebSocket" counts, a list such as "websocket, h2c" does not.
    if (const std::string* upgrade = request.header("upgrade"))
        request.websocket = lower_ascii(*upgrade) == "websocket";
    return parsed;
}

expected<ParsedHead, std::string> parse_request_head(std::string_view bytes, std::size_t header_limit) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(header_limit));
    // Without this, the parser's own default body limit would refuse a large Content-Length before
    // read_head could apply kMaxRequestBytes.
    parser.body_limit(boost::none);
    error_code ec;
    std::size_t used = 0;
    // One put may take only part of the input, so the loop continues from the first unread byte.
    // It stops at the end of the header, which makes `used` the head size that read_head counts.
    while (!ec && !parser.is_header_done() && used < bytes.size())
        used += parser.put(asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    // Input that ends before the blank line is incomplete, not malformed. Empty input skips the
    // loop and is caught by the second half of the test.
    if (ec == http::error::need_more || (!ec && !parser.is_header_done()))
        return unexpected(std::string("unexpected end of stream"));
    if (ec) return unexpected(head_error_text(ec).value_or(ec.message()));
    return read_head(parser, used);
}

}  // namespace quarn::server::web

#pragma once
// One request of the configuration port as the router sees it, and the response the handlers build.
// Plain values: the bytes on the wire are read and written by the server (server.cpp) alone.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn::server::web {

// Head and body of one request together stay within 50 MiB.
inline constexpr std::uint64_t kMaxRequestBytes = 52428800;

struct HttpRequest {
    std::string method;  // exactly as sent; comparisons are case-sensitive
    std::string target;  // the request target as sent, query included, nothing decoded
    // Lower-cased names, trimmed values; a repeated name keeps its last value.
    std::map<std::string, std::string> headers;
    std::string body;
    bool websocket = false;  // `upgrade: websocket` in any case

    // The header's value, or null.
    const std::string* header(std::string_view lower_name) const;
};

// "OK" for every code but the few the handlers use.
std::string_view reason_phrase(std::uint16_t status);

struct HttpResponse {
    std::uint16_t status = 200;
    std::string reason = "OK";
    std::string content_type = "text/plain; charset=utf-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // written after the fixed ones, in order

    static HttpResponse json_bytes(std::string bytes);
    static HttpResponse json_with_status(std::uint16_t status, std::string bytes);
    static HttpResponse text(std::uint16_t status, std::string reason, std::string text);
    static HttpResponse empty(std::uint16_t status);
    static HttpResponse bytes_with_headers(std::string content_type, std::string bytes,
                                           std::vector<std::pair<std::string, std::string>> headers);

    // 404 "Route not found".
    static HttpResponse not_found();
};

}  // namespace quarn::server::web

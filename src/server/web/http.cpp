/*
 * Builds the responses that handlers return and looks up request headers. Each builder starts from
 * a default HttpResponse (200, "OK", plain text) and overrides only what differs, so a field it
 * leaves alone keeps that default. Builders that take just a status get their phrase from
 * reason_phrase, while text takes the caller's.
 */
#include "server/web/http.hpp"

namespace quarn::server::web {

const std::string* HttpRequest::header(std::string_view lower_name) const {
    // Stored names are lower-cased, so "Host" would find nothing where "host" does. The result
    // points into the map and lasts only as long as that entry.
    auto it = headers.find(std::string(lower_name));
    return it == headers.end() ? nullptr : &it->second;
}

std::string_view reason_phrase(std::uint16_t status) {
    switch (status) {
        case 500:
            return "Internal Server Error";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 204:
            return "No Content";
        // A status without a case also lands here: 303 would read "OK", so its phrase has to come
        // in through text.
        default:
            return "OK";
    }
}

namespace {
constexpr std::string_view kJson = "application/json; charset=utf-8";
}

HttpResponse HttpResponse::json_bytes(std::string bytes) {
    return json_with_status(200, std::move(bytes));
}

HttpResponse HttpResponse::json_with_status(std::uint16_t status, std::string bytes) {
    HttpResponse response;
    response.status = status;
    response.reason = reason_phrase(status);
    response.content_type = kJson;
    response.body = std::move(bytes);
    response.headers.emplace_back("Cache-Control", "no-store");
    return response;
}

HttpResponse HttpResponse::text(std::uint16_t status, std::string reason, std::string text) {
    HttpResponse response;
    response.status = status;
    response.reason = std::move(reason);
    response.body = std::move(text);
    return response;
}

HttpResponse HttpResponse::empty(std::uint16_t status) {
    HttpResponse response;
    response.status = status;
    response.reason = reason_phrase(status);
    response.headers = {{"Allow", "GET, PATCH, PUT, OPTIONS"},
                        {"Access-Control-Allow-Methods", "GET, POST, PATCH, PUT, DELETE, OPTIONS"},
                        {"Cache-Control", "no-store"}};
    return response;
}

HttpResponse HttpResponse::bytes_with_headers(std::string content_type, std::string bytes,
                                              std::vector<std::pair<std::string, std::string>> headers) {
    HttpResponse response;
    response.content_type = std::move(content_type);
    response.body = std::move(bytes);
    // Replaces the whole list and adds no Cache-Control, so the caller must pass one if it wants
    // it.
    response.headers = std::move(headers);
    return response;
}

HttpResponse HttpResponse::not_found() {
    return text(404, "Not Found", "Route not found");
}

}  // namespace quarn::server::web

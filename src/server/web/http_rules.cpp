/*
 * Decides from request headers alone whether a request may come from another site and whether the
 * session cookie needs the Secure flag, and builds the sign-in responses. ticket_response ties
 * these together: it strips the ticket from the target, picks the cookie's flag from the Host, and
 * answers with a redirect or a forwarding page depending on where the navigation began. Host and
 * Origin are compared without regard to ASCII case.
 */
#include "server/web/http_rules.hpp"

#include <boost/asio/ip/address.hpp>

#include "common/forwarding_page.hpp"
#include "server/web/access.hpp"

namespace quarn::server::web {

namespace {

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool is_loopback_ip(std::string_view text) {
    boost::system::error_code ec;
    // The error_code form reports text that isn't an address instead of throwing, so names such as
    // "localhost" simply give false.
    const auto address = boost::asio::ip::make_address(std::string(text), ec);
    return !ec && address.is_loopback();
}

}  // namespace

bool is_loopback_host(const std::string* host) {
    if (!host) return false;
    const std::string_view value = *host;
    // The whole value goes first because a bare "::1" would be cut at its first colon below,
    // leaving nothing to test.
    if (is_loopback_ip(value)) return true;
    std::string_view part;
    if (value.starts_with('[')) {
        const std::size_t close = value.find(']');
        // For "[::1]:8080" the bracket closes at index 4, so three characters from index 1 give
        // "::1".
        part = close == std::string_view::npos ? value.substr(1) : value.substr(1, close - 1);
    } else {
        part = value.substr(0, value.find(':'));
    }
    return iequals(part, "localhost") || is_loopback_ip(part);
}

bool is_state_changing(std::string_view method) {
    // Methods are compared exactly as sent, so "post" doesn't count.
    return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

bool passes_cross_site_guard(const HttpRequest& request) {
    // This mark refuses the request even if Origin and Host agree.
    if (const std::string* site = request.header("sec-fetch-site"); site && iequals(*site, "cross-site"))
        return false;
    const std::string* origin = request.header("origin");
    if (!origin) return true;
    std::string_view rest = *origin;
    if (rest.starts_with("https://")) {
        rest.remove_prefix(8);
    } else if (rest.starts_with("http://")) {
        rest.remove_prefix(7);
    }
    while (rest.ends_with('/'))
        rest.remove_suffix(1);
    const std::string* host = request.header("host");
    // An Origin with no Host to compare it to is refused.
    return host && iequals(*host, rest);
}

HttpResponse ticket_response(const HttpRequest& request, std::string_view session_token) {
    const std::string target = without_query_param(request.target, "ticket");
    // A missing Host counts as not loopback, so the cookie is then marked Secure.
    const bool secure = !is_loopback_host(request.header("host"));
    const std::string cookie = settings_access().session_cookie(session_token, secure);
    // A ticket address opened from another site (the opener's private page is one) ends a cross-site
    // navigation, on which the browser withholds the strict cookie, redirects included: a page of this
    // origin sends the browser on instead, which makes the next request same-site.
    const std::string* site = request.header("sec-fetch-site");
    // "same-site" covers another port or subdomain, which is still another origin. "none",
    // "same-origin" and a missing header take the redirect below.
    if (site && (*site == "cross-site" || *site == "same-site")) {
        HttpResponse page = HttpResponse::text(200, "OK", common::forwarding_page_html(target));
        page.content_type = "text/html; charset=utf-8";
        page.headers = {
            {"Set-Cookie", cookie}, {"Cache-Control", "no-store"}, {"Referrer-Policy", "no-referrer"}};
        return page;
    }
    // A 303 makes the browser fetch the Location with GET.
    HttpResponse response = HttpResponse::text(303, "See Other", "");
    response.headers = {{"Location", target},
                        {"Set-Cookie", cookie},
                        {"Cache-Control", "no-store"},
                        {"Referrer-Policy", "no-referrer"}};
    return response;
}

HttpResponse sign_in_page() {
    HttpResponse response = HttpResponse::text(
        403, "Forbidden",
        "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Sign in to quarn-server</title></head>\n"
        "<body><h1>Sign in to quarn-server</h1>\n"
        "<p>The settings open with a sign-in link, which works once and within a minute. There are two ways "
        "to get one:</p>\n<ul><li>run <code>quarn-server --open</code> on the computer where the server "
        "runs;</li>\n<li>in quarn, while it is connected to this server (the local one or a saved one), "
        "choose <b>Server settings</b> in the server menu at the left of the title bar.</li></ul>"
        "</body></html>\n");
    // text leaves the type at text/plain, which would show the markup instead of rendering it.
    response.content_type = "text/html; charset=utf-8";
    response.headers = {{"Cache-Control", "no-store"}};
    return response;
}

}  // namespace quarn::server::web

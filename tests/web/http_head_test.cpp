// Decoding a request head as the configuration port does, and the access rules on its headers.

#include <gtest/gtest.h>

#include "server/web/access.hpp"
#include "server/web/http_rules.hpp"
#include "server/web/server.hpp"

namespace quarn::server::web {
namespace {

TEST(RequestHead, Decoding) {
    // Header names are stored in lower case, so X-One and x-one are one entry and the later value
    // replaces the earlier. The abc after the blank line belongs to the body.
    auto head = parse_request_head(
        "GET /index.html?a=%20 HTTP/1.1\r\nHost: localhost:8780\r\nX-One:  a \r\nx-one: b\r\n"
        "CONTENT-LENGTH: 3\r\nUpgrade: WebSocket\r\n\r\nabc");
    ASSERT_TRUE(head) << head.error();
    EXPECT_EQ(head->request.method, "GET");
    // The target is kept undecoded; query_param and its like decode it later.
    EXPECT_EQ(head->request.target, "/index.html?a=%20");
    EXPECT_EQ(head->request.headers.at("x-one"), "b");
    EXPECT_EQ(head->request.headers.at("host"), "localhost:8780");
    EXPECT_EQ(head->content_length, 3u);
    EXPECT_TRUE(head->request.websocket);
}

TEST(RequestHead, Refusals) {
    const std::string pad(20, 'x');
    struct Case {
        std::string head;
        std::string error;
    };
    // The texts are compared in full, so each case shows which check refused the head. The NUL
    // case gives an explicit length because a string built from the bare literal would end at the
    // NUL. 0xC3 needs a continuation byte, which 0x28 is not, and 0xFF never occurs in UTF-8.
    const Case cases[] = {
        {"GET / HTTP/1.1\nHost: x\n\n", "invalid HTTP header"},  // Beast: bad version
        {"GET / HTTP/1.1\r\nHost: x\r\n", "unexpected end of stream"},
        {"GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", "invalid HTTP header line"},
        {std::string("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 27), "invalid HTTP header line"},
        {"GET / HTTP/1.1\r\nNoColon\r\n\r\n", "invalid HTTP header line"},
        {"GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n", "invalid content-length"},
        {"GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", "invalid content-length"},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "chunked request bodies are not supported"},
        {"GET /\xC3\x28 HTTP/1.1\r\n\r\n", "invalid HTTP header"},
        {"GET / HTTP/1.1\r\nX: \xFF\r\n\r\n", "invalid HTTP header"},
        {"GET / HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n",
         "HTTP header exceeds maximum allowed size"},
    };
    for (const auto& c : cases) {
        auto head = parse_request_head(c.head);
        ASSERT_FALSE(head) << c.head.substr(0, 60);
        EXPECT_EQ(head.error(), c.error) << c.head.substr(0, 60);
    }
}

// The limit is 50 * 1024 * 1024 = 52,428,800 bytes for both parts: 100 + 52,428,700 meets it
// exactly and is accepted, 101 is one byte over.
TEST(RequestHead, FiftyMebibytesForHeadAndBodyTogether) {
    // Heads of exactly 100 and 101 bytes announcing 52,428,700 body bytes.
    auto head_of = [](std::size_t length) {
        std::string head = "POST /api/x HTTP/1.1\r\nContent-Length: 52428700\r\nX-Pad: ";
        // The 4 stands for the closing CRLF pair. The text before the padding has 55 characters,
        // so a head of 100 gets 41 of padding. A length below 59 would wrap the unsigned
        // subtraction.
        head += std::string(length - head.size() - 4, 'p') + "\r\n\r\n";
        return head;
    };
    // Checks the helper's own arithmetic first, since the limit is tested to the byte.
    ASSERT_EQ(head_of(101).size(), 101u);
    EXPECT_TRUE(parse_request_head(head_of(100)));
    auto refused = parse_request_head(head_of(101));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "request body exceeds maximum allowed size");
}

TEST(AccessRules, LoopbackHosts) {
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1:8780", true},
        {"[::1]:8780", true},
        {"LOCALHOST", true},
        {"localhost:1", true},
        {"::1", true},
        {"127.9.9.9", true},
        {"[::1", true},
        {"example.test", false},
        {"192.0.2.1:8780", false},
        {"localhost.evil", false},
        {"[fe80::1]:1", false},
        {"", false},
    };
    for (const auto& [host, loopback] : cases) {
        const std::string value = host;
        EXPECT_EQ(is_loopback_host(&value), loopback) << host;
    }
    EXPECT_FALSE(is_loopback_host(nullptr));
}

TEST(AccessRules, CrossSiteGuard) {
    struct Case {
        std::map<std::string, std::string> headers;
        bool passes;
    };
    // Origin is compared with Host without its scheme, a trailing slash or letter case, but with
    // the port. A request without Origin passes, as clients other than browsers often send none;
    // an Origin with no Host to compare it with is refused. Sec-Fetch-Site refuses only for
    // cross-site.
    const Case cases[] = {
        {{{"origin", "http://localhost:8780"}, {"host", "localhost:8780"}}, true},
        {{{"origin", "http://localhost:8780/"}, {"host", "localhost:8780"}}, true},
        {{{"origin", "https://LOCALHOST:8780"}, {"host", "localhost:8780"}}, true},
        {{{"host", "localhost:8780"}}, true},
        {{}, true},
        {{{"origin", "http://evil.example"}, {"host", "localhost:8780"}}, false},
        {{{"origin", "http://localhost:9999"}, {"host", "localhost:8780"}}, false},
        {{{"origin", "http://localhost:8780"}}, false},
        {{{"origin", "null"}, {"host", "localhost:8780"}}, false},
        {{{"sec-fetch-site", "Cross-Site"}, {"host", "localhost:8780"}}, false},
        {{{"sec-fetch-site", "same-site"}, {"origin", "http://localhost:8780"}, {"host", "localhost:8780"}},
         true},
    };
    for (const auto& c : cases) {
        HttpRequest request{"POST", "/", c.headers, "", false};
        EXPECT_EQ(passes_cross_site_guard(request), c.passes)
            << (c.headers.count("origin") ? c.headers.at("origin") : "(no origin)");
    }
}

TEST(AccessRules, TicketRedirect) {
    HttpRequest request{"GET", "/index.html?a=1&ticket=X", {{"host", "localhost:8780"}}, "", false};
    const HttpResponse local = ticket_response(request, "S");
    EXPECT_EQ(local.status, 303);
    EXPECT_EQ(local.reason, "See Other");
    // The checks below go by position, so the order of the headers is pinned too.
    ASSERT_EQ(local.headers.size(), 4u);
    // The ticket is cut from the target, so the address the browser ends up on no longer carries
    // it.
    EXPECT_EQ(local.headers[0], (std::pair<std::string, std::string>{"Location", "/index.html?a=1"}));
    EXPECT_EQ(local.headers[1].second,
              "quarn_settings_session=S; HttpOnly; SameSite=Strict; Path=/; Max-Age=43200");
    EXPECT_EQ(local.headers[2].second, "no-store");
    EXPECT_EQ(local.headers[3], (std::pair<std::string, std::string>{"Referrer-Policy", "no-referrer"}));
    request.headers = {{"host", "example.test"}};
    EXPECT_NE(ticket_response(request, "S").headers[1].second.find("; Secure;"), std::string::npos);
    // With no Host header the client is not known to be local, so the cookie is marked Secure as
    // for a remote host.
    request.headers.clear();
    EXPECT_NE(ticket_response(request, "S").headers[1].second.find("; Secure;"), std::string::npos);
}

}  // namespace
}  // namespace quarn::server::web

// The route table, the Web UI file service, the API's query helpers and the system routes.

#include "server/web/router.hpp"

#include <gtest/gtest.h>

#include "common/async/runtime.hpp"
#include "server/web/files.hpp"

namespace quarn::server::web {
namespace {

// Sends requests straight to route_request, with no socket between. The handles keep their default
// state, so the routes tested here must work without the services behind them.
class RouterTest : public ::testing::Test {
protected:
    common::async::Runtime runtime_{common::async::Runtime::Options{.worker_threads = 1}};
    WebHandles handles_;

    HttpResponse call(std::string method, std::string target,
                      std::map<std::string, std::string> headers = {}) {
        HttpRequest request{std::move(method), std::move(target), std::move(headers), "", false};
        auto result = runtime_.block_on(route_request(request, handles_));
        // An error result goes through error_response, so tests see refusals as ordinary responses
        // with a status and body.
        return result ? *result : error_response(result.error());
    }
    static std::string header(const HttpResponse& response, std::string_view name) {
        // Names are compared with case and the first match wins. The marker for a missing header
        // differs from an empty value and reads well in a failure message.
        for (const auto& [key, value] : response.headers)
            if (key == name) return value;
        return "(none)";
    }
};

TEST_F(RouterTest, UnmatchedPathsAndMethods) {
    struct Case {
        const char* method;
        const char* target;
        int status;
    };
    // The query plays no part in the match, but method case, path case and a trailing slash do. A
    // known path with the wrong method gets the same 404 as an unknown one, not a 405. Dot
    // segments are not resolved: the licenses case would otherwise reach index.html.
    const Case cases[] = {
        {"GET", "/api/health", 200},
        {"GET", "/api/health?x=1", 200},
        {"GET", "/api/health/", 404},
        {"get", "/api/health", 404},
        {"POST", "/api/health", 404},
        {"PATCH", "/api/server", 404},
        {"HEAD", "/index.html", 404},
        {"GET", "/api/addons/x/y", 404},
        {"GET", "/licenses/../index.html", 404},
        {"GET", "/INDEX.HTML", 404},
        {"GET", "/a\\b", 404},
        {"GET", "", 404},
        {"GET", "*", 404},
        {"BREW", "/", 404},
    };
    for (const auto& c : cases) {
        const HttpResponse response = call(c.method, c.target);
        EXPECT_EQ(response.status, c.status) << c.method << " " << c.target;
        if (c.status == 404) {
            EXPECT_EQ(response.body, "Route not found");
            EXPECT_EQ(response.reason, "Not Found");
            EXPECT_EQ(response.content_type, "text/plain; charset=utf-8");
        }
    }
}

TEST_F(RouterTest, OptionsOnAnyPath) {
    // No route has this path, so OPTIONS is answered without looking one up.
    const HttpResponse response = call("OPTIONS", "/anything");
    EXPECT_EQ(response.status, 204);
    EXPECT_EQ(response.reason, "No Content");
    EXPECT_TRUE(response.body.empty());
    EXPECT_EQ(header(response, "Allow"), "GET, PATCH, PUT, OPTIONS");
    EXPECT_EQ(header(response, "Access-Control-Allow-Methods"), "GET, POST, PATCH, PUT, DELETE, OPTIONS");
    EXPECT_EQ(header(response, "Cache-Control"), "no-store");
}

TEST_F(RouterTest, WebUiFiles) {
    const HttpResponse root = call("GET", "/?x=1");
    ASSERT_EQ(root.status, 200);
    EXPECT_EQ(root.content_type, "text/html; charset=utf-8");
    EXPECT_EQ(header(root, "Cache-Control"), "no-cache");
    EXPECT_NE(root.body.find("<div id=\"app\">"), std::string::npos);
    EXPECT_EQ(call("GET", "/index.html").body, root.body);

    const HttpResponse script = call("GET", "/index.js?v=2");
    ASSERT_EQ(script.status, 200);
    EXPECT_EQ(script.content_type, "application/javascript; charset=utf-8");
    // Scripts may not be stored at all, while the page itself may be stored but must be
    // revalidated before each use.
    EXPECT_EQ(header(script, "Cache-Control"), "no-cache, no-store, must-revalidate");
    for (const char* path : {"/index.css", "/favicon.svg", "/licenses.json", "/third-party-notices.txt"})
        EXPECT_EQ(call("GET", path).status, 200) << path;
}

TEST_F(RouterTest, FileTableIsSortedAndLicencesAreNamedByDigest) {
    const auto files = web_files();
    ASSERT_FALSE(files.empty());
    std::size_t licences = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        // Strictly less: this proves the order and also that no path occurs twice.
        if (i > 0) EXPECT_LT(files[i - 1].path, files[i].path);
        if (files[i].path.starts_with("licenses/")) {
            ++licences;
            // Only the length is compared, so the name must have twelve characters before .txt.
            EXPECT_EQ(files[i].path.size(), std::string_view("licenses/0123456789ab.txt").size());
        }
        // Compares addresses: the lookup returns the table's own entry, not a copy.
        EXPECT_EQ(find_web_file(files[i].path), &files[i]);
    }
    EXPECT_GT(licences, 0u);
    // A prefix of real entries such as index.html must not match.
    EXPECT_EQ(find_web_file("index"), nullptr);
}

TEST(ContentTypes, ByExtension) {
    // The type follows the last dot of the last path component, in any case. So archive.tar.zst is
    // judged by zst, and the dot in dir.d does not count. An unknown or missing extension falls
    // back to application/octet-stream.
    const std::pair<const char*, const char*> cases[] = {
        {"terminal-usage-split.gif", "image/gif"},
        {"a/b.HTML", "text/html; charset=utf-8"},
        {"x.mjs", "application/javascript; charset=utf-8"},
        {"x.webmanifest", "application/json; charset=utf-8"},
        {"x.woff2", "font/woff2"},
        {"clip.webm", "video/webm"},
        {"README", "application/octet-stream"},
        {"archive.tar.zst", "application/octet-stream"},
        {"dir.d/file", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases)
        EXPECT_EQ(content_type_for(path), type) << path;
}

TEST(QueryParams, ParseAndDecode) {
    // This parser differs from query_param: the last of several values wins, and a name without an
    // equals sign is left out. A second question mark ends the query, so s is only a+b and ignored
    // never appears.
    auto params = parse_query_params("/api/llm/stats?name=caf%C3%A9&bare&x=1&x=2&t=x%2&s=a+b?ignored=1");
    EXPECT_EQ(params["name"], "caf\xC3\xA9");
    EXPECT_EQ(params.count("bare"), 0u);
    EXPECT_EQ(params["x"], "2");
    EXPECT_EQ(params["s"], "a b");
    EXPECT_EQ(params.count("ignored"), 0u);
    // Unlike percent_decode, this decoder counts a missing or bad hex digit as zero: %2 becomes
    // 0x20 and %zz a NUL byte. The expected NUL is built by length, because a literal would
    // compare as empty.
    EXPECT_EQ(urldecode("x%2"), std::string("x\x20"));
    EXPECT_EQ(urldecode("%zz"), std::string(1, '\0'));
    EXPECT_EQ(urldecode("%FF"), "\xEF\xBF\xBD");
    EXPECT_TRUE(parse_query_params("/path").empty());
    EXPECT_EQ(normalized_path("/a/b?c?d"), "/a/b");
}

TEST_F(RouterTest, SystemRoutes) {
    const HttpResponse health = call("GET", "/api/health");
    EXPECT_EQ(health.body, R"({"ok":true})");
    EXPECT_EQ(health.content_type, "application/json; charset=utf-8");
    EXPECT_EQ(header(health, "Cache-Control"), "no-store");

    // The expected values hold for a build outside Windows running without elevation.
    EXPECT_EQ(call("GET", "/api/system/elevation").body,
              "{\n  \"elevated\": false,\n  \"windows\": false\n}");

    // The content type is checked before the platform. Both answers are 400, so only the body and
    // its type show which check refused. Parameters after the media type, such as a charset, are
    // accepted.
    const HttpResponse no_type = call("POST", "/api/system/restart-elevated");
    EXPECT_EQ(no_type.status, 400);
    EXPECT_EQ(no_type.body, R"({"error":"Bad request: restart-elevated requires application/json"})");
    const HttpResponse json_type =
        call("POST", "/api/system/restart-elevated", {{"content-type", "application/json; charset=utf-8"}});
    EXPECT_EQ(json_type.status, 400);
    EXPECT_EQ(json_type.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(json_type.body, "elevated restart is only supported on Windows");

    EXPECT_EQ(call("POST", "/api/system/open-full-disk-access").body,
              R"({"error":"Bad request: open-full-disk-access requires application/json"})");
    const HttpResponse disk =
        call("POST", "/api/system/open-full-disk-access", {{"content-type", "application/json"}});
    // With the right content type the request gets past the check and fails at opening the
    // settings, which is a 500 here. The expected text holds only where the system is not macOS.
    EXPECT_EQ(disk.status, 500);
    EXPECT_EQ(disk.reason, "Internal Server Error");
    EXPECT_EQ(disk.body,
              R"({"error":"I/O error: cannot run open: Full Disk Access settings exist only on macOS"})");
}

}  // namespace
}  // namespace quarn::server::web

// The addon HTTP client: loopback never through a proxy, one direct retry when a proxy in play refused
// the connection (tinyproxy as the proxy), methods, query encoding and the body bound.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "addon_test_support.hpp"
#include "common/proxy.hpp"
#include "common/test_deadline.hpp"
#include "process_fixtures/support.hpp"
#include "server/addon/http_client.hpp"

namespace addon = quarn::server::addon;
using quarn::test::FakeModel;
using quarn::test::TempHome;
using quarn::test::write_file;

namespace {

// tinyproxy in the foreground on a free port, logging every connection to `log`.
class Tinyproxy {
public:
    // Writes the configuration, starts the proxy and waits until it answers. LogLevel Connect is
    // what makes the connections show up in the log file, which the tests read to learn whether a
    // request went through the proxy.
    Tinyproxy(const TempHome& home) : port_(quarn::test::free_port()), log_(home.path() / "tinyproxy.log") {
        const auto conf = home.path() / "tinyproxy.conf";
        write_file(conf, "Port " + std::to_string(port_) + "\nListen 127.0.0.1\nTimeout 30\nLogFile \"" +
                             log_.string() + "\"\nLogLevel Connect\nMaxClients 20\nAllow 127.0.0.1\n");
        // Create the log before the start, so that log_text() has a file to read from the
        // beginning.
        write_file(log_, "");
        process_.emplace(std::vector<std::string>{"tinyproxy", "-d", "-c", conf.string()});
        // Ready once it accepts connections.
        EXPECT_TRUE(quarn::test::poll_until([&] {
            // The probe is sent with a client that has no proxy, straight to tinyproxy's port. Any
            // answer counts as ready, whatever its status.
            addon::AddonHttpRequest probe{
                "GET", "http://127.0.0.1:" + std::to_string(port_) + "/", {}, {}, {}, {}};
            auto answer = addon::send_with(*addon::client_for(quarn::common::ResolvedProxy::none()), probe);
            return answer.has_value();
        }));
    }
    // Destroying the child ends the proxy, but port_ stays, so url() goes on naming an address
    // where connections are now refused.
    void stop() { process_.reset(); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string log_text() const {
        std::ifstream in(log_);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

private:
    std::uint16_t port_;
    std::filesystem::path log_;
    std::optional<quarn::test::ChildProcess> process_;
};

}  // namespace

TEST(AddonHttp, LoopbackBypassesTheProxyAndARefusingProxyIsRetriedDirect) {
    TempHome home;
    quarn::test::LogCapture capture;
    Tinyproxy proxy(home);
    ::setenv("HTTP_PROXY", proxy.url().c_str(), 1);
    // Taken after the start, because the readiness probes may have left lines in the log already.
    const std::string before = proxy.log_text();

    FakeModel local;
    auto direct =
        addon::send_addon_request({"GET", local.url("/here"), {}, {}, {}, std::chrono::seconds(20)});
    ASSERT_TRUE(direct) << direct.error().text;
    EXPECT_EQ(direct->status, 200);
    EXPECT_EQ(proxy.log_text(), before) << "a loopback request went through the proxy";

    // 127.0.0.2 is not in the loopback list: through the proxy while it runs...
    FakeModel other("127.0.0.2");
    auto proxied =
        addon::send_addon_request({"GET", other.url("/via"), {}, {}, {}, std::chrono::seconds(20)});
    ASSERT_TRUE(proxied) << proxied.error().text;
    // The log names the destination of a proxied connection, so finding the address proves the
    // route; the answer alone would look the same for a direct request.
    EXPECT_NE(proxy.log_text().find("127.0.0.2"), std::string::npos);
    EXPECT_FALSE(capture.contains("retrying without proxy"));

    // ...and once directly after the stopped proxy refused the connection.
    proxy.stop();
    // The query is there for the checks below: the warning must give the address only up to
    // /again, without the key.
    auto retried = addon::send_addon_request(
        {"GET", other.url("/again?key=secret"), {}, {}, {}, std::chrono::seconds(20)});
    ASSERT_TRUE(retried) << retried.error().text;
    EXPECT_EQ(retried->status, 200);
    EXPECT_TRUE(
        capture.contains("addon HTTP connect failed with a proxy in play; the system proxy may have just "
                         "changed — retrying without proxy (url=" +
                         other.url("/again") + ")"));
    EXPECT_FALSE(capture.contains("secret"));
    // One request is /via through the proxy and the other is /again sent directly. The refused
    // attempt ended at the proxy's port and never reached this server.
    EXPECT_EQ(other.requests().size(), 2u);
    ::unsetenv("HTTP_PROXY");
}

TEST(AddonHttp, NoProxyMeansNoRetry) {
    TempHome home;
    // The process keeps its proxy lookup for two seconds: an earlier test's proxy must be forgotten.
    ASSERT_TRUE(quarn::test::poll_until([] {
        return quarn::common::resolve_system_proxy().kind == quarn::common::ResolvedProxy::Kind::None;
    }));
    quarn::test::LogCapture capture;
    // This address is outside the loopback list, so a proxy would have been used had there been
    // one. The failure to connect is then returned as it is, marked by connect_failure, with no
    // second attempt.
    auto refused =
        addon::send_addon_request({"GET", "http://127.0.0.2:9/", {}, {}, {}, std::chrono::seconds(20)});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().connect_failure);
    EXPECT_FALSE(capture.contains("retrying"));
}

TEST(AddonHttp, MethodsQueryHeadersAndBodyBound) {
    FakeModel fake;
    struct Case {
        const char* method;
        const char* sent;
    };
    // Method names are matched with their case: "post" in small letters goes out as GET, and so
    // does OPTIONS, while PATCH and PUT are kept.
    for (const Case c :
         {Case{"post", "GET"}, Case{"OPTIONS", "GET"}, Case{"PATCH", "PATCH"}, Case{"PUT", "PUT"}})
        ASSERT_TRUE(addon::send_addon_request({c.method, fake.url("/m"), {}, {}, {}, {}}));
    // The added pairs go behind the query already in the URL, and the fragment is dropped. A space
    // becomes "+", "&" becomes %26, and "ü" becomes the two UTF-8 bytes %C3%BC, so a value cannot
    // break into a second parameter.
    addon::AddonHttpRequest query{"GET",
                                  fake.url("/q?a=1#frag"),
                                  {{"X-Many", "1"}, {"X-Many", "2"}},
                                  {{"name", "a b&c"}, {"ü", "/"}},
                                  {},
                                  {}};
    ASSERT_TRUE(addon::send_addon_request(query));
    auto requests = fake.requests();
    // Four requests from the loop and the one with the query.
    ASSERT_EQ(requests.size(), 5u);
    const char* sent[] = {"GET", "GET", "PATCH", "PUT"};
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(requests[i].as_object().at("method"), sent[i]);
    EXPECT_EQ(requests[4].as_object().at("path"), "/q?a=1&name=a+b%26c&%C3%BC=%2F");

    // A line break in a header value would let it start a header of its own. The call fails before
    // anything is sent, which is why the count below stays at five.
    auto bad_header =
        addon::send_addon_request({"GET", fake.url("/h"), {{"X-Bad", "a\r\nInjected: 1"}}, {}, {}, {}});
    ASSERT_FALSE(bad_header);
    EXPECT_EQ(fake.requests().size(), 5u);

    // One byte above the bound is the smallest body that has to be refused. The longer time-out
    // leaves room for the transfer, so that the size and not the time ends the call.
    fake.respond_size(addon::kMaxResponseBody + 1);
    auto large = addon::send_addon_request({"GET", fake.url("/big"), {}, {}, {}, std::chrono::seconds(60)});
    ASSERT_FALSE(large);
    EXPECT_EQ(large.error().text, "response body exceeds 64 MiB");
}

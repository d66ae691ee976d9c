// The built-in cloudflare-ddns script against a stand-in of the provider's zone API in python3
// (addon_fixtures/dns_provider.py). The script runs in our engine with the functions a DNS provider's
// script gets (get_config() of the whole settings, get_ipv4, get_ipv6, http_request, log); its API
// host is pointed at the stand-in by the harness's http_request.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "addon_test_support.hpp"
#include "server/addon/host.hpp"
#include "server/addon/host_functions.hpp"
#include "server/addon/script_engine.hpp"

namespace addon = quarn::server::addon;

namespace {

constexpr std::string_view kApi = "https://api.cloudflare.com/client/v4";

class DnsProvider {
public:
    DnsProvider() : process_({"python3", (quarn::test::kAddonFixtures / "dns_provider.py").string()}) {
        auto line = process_.wait_for_line("dns provider listening on ");
        if (!line) throw std::runtime_error("the DNS provider did not start: " + process_.transcript());
        base_ = "http://127.0.0.1:" + line->substr(line->rfind(' ') + 1);
    }
    const std::string& base() const { return base_; }
    // Sends a GET without a body and a POST with one; the method is chosen before the body is
    // moved into the request. Only a failed exchange throws: the status is not looked at, so the
    // caller gets the body of an error answer too.
    std::string control(const std::string& path, std::optional<std::string> body = std::nullopt) {
        addon::AddonHttpRequest request;
        request.method = body ? "POST" : "GET";
        request.url = base_ + path;
        request.body = std::move(body);
        auto response = addon::send_addon_request(request);
        if (!response) throw std::runtime_error(response.error().text);
        return response->body;
    }

private:
    quarn::test::ChildProcess process_;
    std::string base_;
};

// Makes a host function without parameters that gives the same answer on each call. The value is
// captured by copy because the function outlives this call. No value becomes the script's
// undefined, which is how a case says that the machine has no address of that family.
addon::HostFunction text_or_undefined(std::string name, std::optional<std::string> value) {
    return {std::move(name), 0, [value](const std::vector<addon::ScriptArg>&) -> addon::HostResult {
                if (value) return *value;
                return addon::ScriptUndefined{};
            }};
}

// run() of `source` as the DNS executor calls it: the JSON text of its value.
std::string run_ddns(const std::string& source, const boost::json::object& config,
                     std::optional<std::string> ipv4, std::optional<std::string> ipv6,
                     const std::string& api_base) {
    auto engine = addon::ScriptEngine::create();
    EXPECT_TRUE(engine);
    auto& js = **engine;
    // The real HTTP function is built first and only its call member is replaced below, so its
    // name and other fields reach the engine unchanged.
    auto http = addon::make_http_request(addon::ExecutorKind::Mcp, std::chrono::seconds(30));
    // Keep the original callable before http.call is overwritten; the wrapper has to forward to it
    // and not to itself.
    auto inner = http.call;
    http.call = [inner, api_base](const std::vector<addon::ScriptArg>& args) {
        auto redirected = args;
        if (redirected.size() > 1 && redirected[1].text.starts_with(kApi))
            redirected[1].text.replace(0, kApi.size(), api_base + "/client/v4");
        return inner(redirected);
    };
    std::vector<addon::HostFunction> functions;
    functions.push_back(text_or_undefined("get_ipv4", std::move(ipv4)));
    functions.push_back(text_or_undefined("get_ipv6", std::move(ipv6)));
    functions.push_back(addon::make_log(addon::ExecutorKind::Mcp));
    functions.push_back(std::move(http));
    // This has to come before the next run, which assigns get_config onto the addon object and
    // needs it to exist. The functions must in turn be there before the script's run() calls them.
    EXPECT_TRUE(js.install_object("addon", std::move(functions)));
    // get_config() hands out one settings object, as the DNS executor's does.
    EXPECT_TRUE(js.run("addon.get_config = (function (c) { return function () { return c; }; })(" +
                       boost::json::serialize(config) + ");"));
    EXPECT_TRUE(js.run(source, "cloudflare-ddns.js"));
    // run() returns an object, so JSON.stringify turns it into the text that evaluate_string hands
    // back. The text keeps the order of the script's keys, which the last check of the test relies
    // on.
    auto value = js.evaluate_string("JSON.stringify(run())");
    EXPECT_TRUE(value) << value.error();
    return value ? *value : std::string();
}

}  // namespace

TEST(CloudflareDdnsScript, AgainstTheZoneApi) {
    auto host = addon::AddonHost::with_dir(std::nullopt);
    const std::string source = *host->get_source("cloudflare-ddns");
    DnsProvider provider;
    const boost::json::object config{
        {"email", "me@example.org"}, {"api_key", "k3y"}, {"domain", "example.org"}, {"subdomain", "home"}};
    // 300 characters, longer than the 240 that the script's error message keeps of a body, so the
    // "HTTP error" case sees the cut and the added "...".
    const std::string long_body(300, 'e');

    struct Case {
        std::string name;
        std::string state;
        std::optional<std::string> ipv4, ipv6;
        std::optional<std::string> override_answer;
        std::string result;                 // run()'s value
        std::vector<std::string> requests;  // method and path of each request
        std::string records;                // the records afterwards, when the case checks them
    };
    // An open piece of JSON: each case adds its records, separated by commas, and closes it with
    // "]}".
    const std::string zone = R"({"zones": {"example.org": "z1"}, "records": [)";
    const std::string a_old =
        R"({"id": "a1", "zone": "z1", "type": "A", "name": "home.example.org", "content": "192.0.2.9"})";
    const std::string a_now =
        R"({"id": "a1", "zone": "z1", "type": "A", "name": "home.example.org", "content": "192.0.2.1"})";
    const std::string aaaa =
        R"({"id": "q1", "zone": "z1", "type": "AAAA", "name": "home.example.org", "content": "2001:db8::1"})";
    const std::string lookup = "GET /client/v4/zones?name=example.org";
    const std::string a_lookup = "GET /client/v4/zones/z1/dns_records?type=A&name=home.example.org";
    const std::string aaaa_lookup = "GET /client/v4/zones/z1/dns_records?type=AAAA&name=home.example.org";
    // The script handles A before AAAA. "updated" is true after a write to either family: in
    // "delete" the A record already matches, but removing the AAAA record of a machine without
    // IPv6 counts. With both addresses present, "ip" is the IPv6 one. A failed zone lookup ends
    // the run after a single request.
    const Case cases[] = {
        {"create",
         zone + "]}",
         "192.0.2.1",
         std::nullopt,
         std::nullopt,
         R"({"success":true,"ip":"192.0.2.1","updated":true})",
         {lookup, a_lookup, "POST /client/v4/zones/z1/dns_records", aaaa_lookup},
         R"([{"type":"A","name":"home.example.org","content":"192.0.2.1","ttl":60,"proxied":false,"id":"r1","zone":"z1"}])"},
        {"update",
         zone + a_old + "]}",
         "192.0.2.1",
         std::nullopt,
         std::nullopt,
         R"({"success":true,"ip":"192.0.2.1","updated":true})",
         {lookup, a_lookup, "PUT /client/v4/zones/z1/dns_records/a1", aaaa_lookup},
         ""},
        {"unchanged",
         zone + a_now + "]}",
         "192.0.2.1",
         std::nullopt,
         std::nullopt,
         R"({"success":true,"ip":"192.0.2.1","updated":false})",
         {lookup, a_lookup, aaaa_lookup},
         ""},
        {"delete",
         zone + a_now + "," + aaaa + "]}",
         "192.0.2.1",
         std::nullopt,
         std::nullopt,
         R"({"success":true,"ip":"192.0.2.1","updated":true})",
         {lookup, a_lookup, aaaa_lookup, "DELETE /client/v4/zones/z1/dns_records/q1"},
         "[" + a_now + "]"},
        {"both families, IPv6 reported",
         zone + a_now + "," + aaaa + "]}",
         "192.0.2.1",
         "2001:db8::1",
         std::nullopt,
         R"({"success":true,"ip":"2001:db8::1","updated":false})",
         {lookup, a_lookup, aaaa_lookup},
         ""},
        {"zone not found",
         R"({"zones": {}})",
         "192.0.2.1",
         std::nullopt,
         std::nullopt,
         R"({"success":false,"error":"Zone not found: example.org"})",
         {lookup},
         ""},
        {"HTTP error",
         zone + "]}",
         "192.0.2.1",
         std::nullopt,
         boost::json::serialize(boost::json::object{{"status", 500}, {"body", long_body}}),
         R"({"success":false,"error":"Zone lookup failed: HTTP 500: )" + std::string(240, 'e') + R"(..."})",
         {lookup},
         ""},
        {"invalid JSON",
         zone + "]}",
         "192.0.2.1",
         std::nullopt,
         R"({"status": 200, "body": "not json"})",
         "",
         {lookup},
         ""},
        {"success false",
         zone + "]}",
         "192.0.2.1",
         std::nullopt,
         R"({"status": 200, "body": "{\"success\":false,\"errors\":[{\"code\":1,\"message\":\"bad zone\"},{\"code\":2}]}"})",
         R"({"success":false,"error":"Zone lookup failed: bad zone; {\"code\":2}"})",
         {lookup},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        provider.control("/__state", c.state);
        if (c.override_answer) provider.control("/__override", *c.override_answer);
        const std::string out = run_ddns(source, config, c.ipv4, c.ipv6, provider.base());
        // The middle of this message is the engine's own parse error, so only the script's text
        // before it and the quoted body after it are compared.
        if (c.name == "invalid JSON") {
            const auto error = std::string(boost::json::parse(out).at("error").as_string());
            EXPECT_TRUE(error.starts_with("Zone lookup returned invalid JSON: ")) << error;
            EXPECT_TRUE(error.ends_with(" (not json)")) << error;
        } else {
            // Comparing parsed values ignores the order of keys; the raw text is printed on a
            // mismatch.
            EXPECT_EQ(boost::json::parse(out), boost::json::parse(c.result)) << out;
        }
        const auto requests = boost::json::parse(provider.control("/__requests")).as_array();
        std::vector<std::string> seen;
        for (const auto& request : requests) {
            const auto& r = request.as_object();
            seen.push_back(std::string(r.at("method").as_string()) + " " +
                           std::string(r.at("path").as_string()));
            // The account settings travel as headers on each request, lookups included, and not
            // just on those that write.
            EXPECT_EQ(r.at("headers").at("x-auth-email"), "me@example.org");
            EXPECT_EQ(r.at("headers").at("x-auth-key"), "k3y");
            EXPECT_EQ(r.at("headers").at("content-type"), "application/json");
        }
        // Comparing the whole list checks the order and also catches a surplus request, such as a
        // PUT in the "unchanged" case.
        EXPECT_EQ(seen, c.requests);
        if (!c.records.empty()) {
            EXPECT_EQ(boost::json::parse(provider.control("/__records")), boost::json::parse(c.records));
        }
    }

    // api_key is left out. The answer is compared as text here, so the order of its keys matters,
    // unlike in the loop above.
    const auto missing = run_ddns(source, {{"email", "me@example.org"}, {"domain", "example.org"}},
                                  "192.0.2.1", std::nullopt, provider.base());
    EXPECT_EQ(missing, R"({"success":false,"error":"Missing required config: email, api_key, and domain"})");
}

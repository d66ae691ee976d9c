// The proxy from the environment and its cache.

#include "common/proxy.hpp"

#include <gtest/gtest.h>

#include <map>

using namespace quarn::common;

namespace {

ResolvedProxy lookup(const std::map<std::string, std::string>& vars) {
    return lookup_environment_proxy([&](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    });
}

}  // namespace

TEST(SystemProxy, ReadsProxyVariablesInOrder) {
    struct Case {
        std::map<std::string, std::string> vars;
        ResolvedProxy expected;
    };
    const std::vector<Case> cases = {
        {{}, ResolvedProxy::none()},
        {{{"http_proxy", "http://proxy.lan:3128"}}, ResolvedProxy::proxy("http://proxy.lan:3128")},
        {{{"http_proxy", "http://web:8080"}, {"https_proxy", "http://secure:8443"}},
         ResolvedProxy::proxy("http://secure:8443")},
        {{{"HTTPS_PROXY", "https://user:secret@secure.lan/"}}, ResolvedProxy::proxy("http://secure.lan:443")},
        // An unusable HTTPS value gives way to a usable HTTP one.
        {{{"https_proxy", "http://:8443"}, {"http_proxy", "proxy:3128"}},
         ResolvedProxy::proxy("http://proxy:3128")},
        {{{"https_proxy", "ftp://x:1"}, {"http_proxy", "http://[fd00::1]:3128"}},
         ResolvedProxy::proxy("http://[fd00::1]:3128")},
        {{{"all_proxy", "socks5h://127.0.0.1:1080"}}, ResolvedProxy::proxy("socks5://127.0.0.1:1080")},
        {{{"ALL_PROXY", "socks://gate"}}, ResolvedProxy::proxy("socks5://gate:1080")},
        {{{"http_proxy", "http://proxy"}}, ResolvedProxy::proxy("http://proxy:80")},
        // Lower case wins over upper case; an empty or non-UTF-8 value is unset.
        {{{"http_proxy", "http://low:1"}, {"HTTP_PROXY", "http://high:2"}},
         ResolvedProxy::proxy("http://low:1")},
        {{{"http_proxy", ""}, {"HTTP_PROXY", "http://high:2"}}, ResolvedProxy::proxy("http://high:2")},
        {{{"http_proxy", "http://bad\xFF:1"}}, ResolvedProxy::none()},
        {{{"http_proxy", "http://proxy:99999"}}, ResolvedProxy::none()},
        {{{"http_proxy", "http://proxy:x1"}}, ResolvedProxy::none()},
        {{{"no_proxy", "*"}}, ResolvedProxy::none()},
    };
    for (const auto& c : cases) {
        const auto got = lookup(c.vars);
        EXPECT_EQ(got, c.expected) << (c.vars.empty() ? ""
                                                      : c.vars.begin()->first + "=" + c.vars.begin()->second)
                                   << " gave " << got.url;
    }
}

TEST(SystemProxy, CachesALookupForTwoWholeSeconds) {
    int lookups = 0;
    auto now = std::chrono::steady_clock::time_point{};
    ProxyCache cache(
        [&] {
            ++lookups;
            return lookups == 1 ? ResolvedProxy::unavailable() : ResolvedProxy::proxy("http://p:1");
        },
        [&] { return now; });
    EXPECT_EQ(cache.get(), ResolvedProxy::unavailable());
    now += std::chrono::milliseconds(900);
    EXPECT_EQ(cache.get(), ResolvedProxy::unavailable());  // a failed lookup is cached like any other
    now += std::chrono::milliseconds(2099);                // 2.999 s: still two whole seconds
    cache.get();
    EXPECT_EQ(lookups, 1);
    now += std::chrono::milliseconds(1);
    EXPECT_EQ(cache.get(), ResolvedProxy::proxy("http://p:1"));
    EXPECT_EQ(lookups, 2);
}

#include "common/proxy.hpp"

#include <cstdlib>
#include <string_view>
#include "core/utf8.hpp"

namespace quarn::common {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// "[scheme://][user[:password]@]host[:port][/path]" to the client form, or nothing.
std::optional<std::string> proxy_url(std::string_view value) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
    std::string scheme = "http";
    if (const auto sep = value.find("://"); sep != std::string_view::npos) {
        scheme = lower(value.substr(0, sep));
        value.remove_prefix(sep + 3);
    }
    std::string out_scheme;
    unsigned default_port;
    if (scheme == "http") {
        out_scheme = "http";
        default_port = 80;
    } else if (scheme == "https") {
        out_scheme = "http";  // reached like an HTTP proxy, as the platform settings give it
        default_port = 443;
    } else if (scheme == "socks" || scheme == "socks5" || scheme == "socks5h" || scheme == "socks4" ||
               scheme == "socks4a") {
        out_scheme = "socks5";
        default_port = 1080;
    } else {
        return std::nullopt;
    }
    value = value.substr(0, value.find_first_of("/?#"));
    if (const auto at = value.rfind('@'); at != std::string_view::npos) value.remove_prefix(at + 1);

    std::string_view host = value, port_text;
    if (!value.empty() && value.front() == '[') {
        const auto close = value.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = value.substr(0, close + 1);
        const std::string_view rest = value.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            port_text = rest.substr(1);
        }
    } else if (const auto colon = value.rfind(':'); colon != std::string_view::npos) {
        host = value.substr(0, colon);
        port_text = value.substr(colon + 1);
    }
    if (host.empty() || host == "[]") return std::nullopt;
    unsigned port = default_port;
    if (!port_text.empty()) {
        if (port_text.size() > 5) return std::nullopt;
        port = 0;
        for (char c : port_text) {
            if (c < '0' || c > '9') return std::nullopt;
            port = port * 10 + static_cast<unsigned>(c - '0');
        }
        if (port == 0 || port > 65535) return std::nullopt;
    }
    return out_scheme + "://" + std::string(host) + ":" + std::to_string(port);
}

}  // namespace

ResolvedProxy lookup_environment_proxy(const EnvReader& env) {
    static constexpr std::pair<const char*, const char*> kOrder[] = {
        {"https_proxy", "HTTPS_PROXY"}, {"http_proxy", "HTTP_PROXY"}, {"all_proxy", "ALL_PROXY"}};
    for (const auto& [low, high] : kOrder) {
        for (const char* name : {low, high}) {
            const auto value = env(name);
            if (!value || value->empty() || !core::valid_utf8(*value)) continue;
            // The first variable that is set decides for its kind, as lower case wins over upper case.
            if (auto url = proxy_url(*value)) return ResolvedProxy::proxy(std::move(*url));
            break;
        }
    }
    return ResolvedProxy::none();
}

ProxyCache::ProxyCache(std::function<ResolvedProxy()> lookup, Clock clock)
    : lookup_(std::move(lookup)), clock_(std::move(clock)) {}

ResolvedProxy ProxyCache::get() {
    {
        std::lock_guard lock(mutex_);
        if (cached_) {
            const auto age = std::chrono::duration_cast<std::chrono::seconds>(clock_() - cached_->second);
            if (age.count() <= 2) return cached_->first;
        }
    }
    ResolvedProxy result = lookup_();
    std::lock_guard lock(mutex_);
    cached_.emplace(result, clock_());
    return result;
}

ResolvedProxy resolve_system_proxy() {
    static ProxyCache cache([] {
        return lookup_environment_proxy([](const char* name) -> std::optional<std::string> {
            const char* value = std::getenv(name);
            if (value == nullptr) return std::nullopt;
            return std::string(value);
        });
    });
    return cache.get();
}

}  // namespace quarn::common

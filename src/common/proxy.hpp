#pragma once
// The machine's proxy for outgoing HTTP clients. On Linux the proxy settings are the conventional
// environment variables; the result keeps the form the clients expect: "http://host:port" for an
// HTTPS or HTTP proxy, "socks5://host:port" for a SOCKS proxy.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace quarn::common {

struct ResolvedProxy {
    enum class Kind { Url, None, Unavailable };
    Kind kind = Kind::None;
    std::string url;  // for Kind::Url

    static ResolvedProxy proxy(std::string url) { return {Kind::Url, std::move(url)}; }
    static ResolvedProxy none() { return {Kind::None, {}}; }
    static ResolvedProxy unavailable() { return {Kind::Unavailable, {}}; }
    bool operator==(const ResolvedProxy&) const = default;
};

using EnvReader = std::function<std::optional<std::string>(const char* name)>;

// Tries, in order, https_proxy/HTTPS_PROXY, http_proxy/HTTP_PROXY and all_proxy/ALL_PROXY; the first
// value that names a host of a known scheme wins. Values that are empty or not UTF-8 count as unset;
// a missing port is the scheme's default; credentials and paths are not carried over.
ResolvedProxy lookup_environment_proxy(const EnvReader& env);

// Keeps a lookup for up to 2 whole seconds. The lock is not held while the lookup runs.
class ProxyCache {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    explicit ProxyCache(std::function<ResolvedProxy()> lookup, Clock clock = std::chrono::steady_clock::now);
    ResolvedProxy get();

private:
    std::function<ResolvedProxy()> lookup_;
    Clock clock_;
    std::mutex mutex_;
    std::optional<std::pair<ResolvedProxy, std::chrono::steady_clock::time_point>> cached_;
};

// The process-wide cached lookup from this process's environment.
ResolvedProxy resolve_system_proxy();

}  // namespace quarn::common

#include "server/relay/upstream.hpp"

#include "server/relay/manager.hpp"

namespace quarn::server::relay {

std::string normalize_relay_url(std::string_view address) {
    auto starts = [&](std::string_view prefix) { return address.starts_with(prefix); };
    auto rest_after = [&](std::size_t n) {
        auto rest = address.substr(n);
        while (!rest.empty() && rest.front() == '/')
            rest.remove_prefix(1);
        return std::string(rest);
    };
    if (starts("ws://") || starts("wss://")) return std::string(address);
    if (starts("http://")) return "ws://" + std::string(address.substr(7));
    if (starts("https://")) return "wss://" + std::string(address.substr(8));
    if (starts("ws:/")) return "ws://" + rest_after(4);
    if (starts("http:/")) return "ws://" + rest_after(6);
    if (starts("wss:/")) return "wss://" + rest_after(5);
    if (starts("https:/")) return "wss://" + rest_after(7);
    return "wss://" + std::string(address);
}

std::string relay_url_host(std::string_view url) {
    if (auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
    url = url.substr(0, url.find('/'));
    if (url.starts_with('[')) {
        const auto end = url.find(']');
        return std::string(end == std::string_view::npos ? url : url.substr(0, end + 1));
    }
    return std::string(url.substr(0, url.find(':')));
}

Async<void> run_upstream_connector(std::shared_ptr<RelayManager>, ConnectorTiming) {
    co_return;
}

}  // namespace quarn::server::relay

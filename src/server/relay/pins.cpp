#include "server/relay/pins.hpp"

#include <boost/json.hpp>
#include <fstream>
#include <sstream>

#include "common/atomic_write.hpp"
#include "common/home.hpp"
#include "server/relay/upstream.hpp"

namespace quarn::server::relay {

namespace {

boost::json::object read_pins(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) return {};
    std::stringstream text;
    text << in.rdbuf();
    boost::system::error_code ec;
    auto value = boost::json::parse(text.str(), ec);
    if (ec || !value.is_object()) return {};
    return value.as_object();
}

}  // namespace

std::optional<RelayPins> RelayPins::in_home() {
    auto home = common::home_folder();
    if (!home) return std::nullopt;
    return RelayPins(*home / ".ostrelterminal" / "relay_pins.json");
}

std::optional<std::string> RelayPins::get(const std::string& hub) const {
    const auto pins = read_pins(file_);
    auto it = pins.find(hub);
    if (it == pins.end() || !it->value().is_string()) return std::nullopt;
    return std::string(it->value().as_string());
}

expected<void, std::string> RelayPins::set(const std::string& hub, const std::string& key) const {
    auto pins = read_pins(file_);
    pins[hub] = key;
    return common::atomic_write(file_, boost::json::serialize(pins), true);
}

std::string relay_pin_name(const std::string& url) {
    const std::string host = relay_url_host(url);
    std::string_view rest = url;
    if (auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
    rest = rest.substr(0, rest.find('/'));
    rest.remove_prefix(std::min(rest.size(), host.size()));
    if (rest.starts_with(':')) return host + std::string(rest);
    return host + (url.starts_with("wss://") ? ":443" : ":80");
}

}  // namespace quarn::server::relay

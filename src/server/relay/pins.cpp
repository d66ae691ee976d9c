#include "server/relay/pins.hpp"

#include <boost/json.hpp>
#include <fstream>
#include <mutex>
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

struct Refusals {
    std::mutex mutex;
    std::map<std::string, std::string> keys;
    common::async::WatchSender<std::uint64_t> changes = common::async::make_watch<std::uint64_t>(0).first;
    std::uint64_t accepted = 0;
};

Refusals& refusals() {
    static Refusals* shared = new Refusals;  // process-wide, never torn down under a running connector
    return *shared;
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

std::map<std::string, std::string> RelayPins::all() const {
    std::map<std::string, std::string> out;
    for (const auto& [hub, key] : read_pins(file_)) {
        if (key.is_string()) out.emplace(std::string(hub), std::string(key.as_string()));
    }
    return out;
}

expected<void, std::string> RelayPins::set(const std::string& hub, const std::string& key) const {
    auto pins = read_pins(file_);
    pins[hub] = key;
    return common::atomic_write(file_, boost::json::serialize(pins), true);
}

void note_refused_key(const std::string& hub, const std::string& key) {
    auto& shared = refusals();
    std::lock_guard lock(shared.mutex);
    shared.keys[hub] = key;
}

std::optional<std::string> refused_key(const std::string& hub) {
    auto& shared = refusals();
    std::lock_guard lock(shared.mutex);
    auto it = shared.keys.find(hub);
    if (it == shared.keys.end()) return std::nullopt;
    return it->second;
}

expected<void, std::string> accept_refused_key(const RelayPins& pins, const std::string& hub,
                                               const std::string& key) {
    auto& shared = refusals();
    std::lock_guard lock(shared.mutex);
    auto it = shared.keys.find(hub);
    if (it == shared.keys.end() || it->second != key)
        return unexpected("hub " + hub +
                          " has presented no such key; reload the page to see the one it presents");
    if (auto stored = pins.set(hub, key); !stored) return stored;
    shared.keys.erase(it);
    shared.changes.send(++shared.accepted);
    return {};
}

common::async::WatchReceiver<std::uint64_t> pin_changes() {
    return refusals().changes.subscribe();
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

#pragma once
// The dynamic DNS manager: keeps a public name pointing at this machine through a DNS-provider addon.
// It decides when to run (at start, on every configuration change, then on a fixed interval), which
// addon to run, which addresses and settings to hand it, and records the outcome of each cycle.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/async/async.hpp"
#include "common/async/rw_lock.hpp"
#include "core/expected.hpp"
#include "server/addon/records.hpp"
#include "server/config/store.hpp"
#include "server/ddns/types.hpp"

namespace quarn::server::addon {
class AddonHost;
}

namespace quarn::server::ddns {

// What the manager needs of the addon host.
class DdnsAddons {
public:
    virtual ~DdnsAddons() = default;
    virtual std::vector<addon::AddonInstance> instances() const = 0;
    virtual std::optional<addon::AddonInstance> get_instance(const std::string& id) const = 0;
    virtual std::optional<std::string> get_source(const std::string& id) const = 0;
};
std::shared_ptr<DdnsAddons> addons_of(std::shared_ptr<addon::AddonHost> host);

struct DdnsOptions {
    std::chrono::seconds poll_interval{300};
    // Address discovery for the configured interface (the real scan and probes by default).
    std::function<LocalAddressSnapshot(const std::optional<std::string>& interface)> discover;
    // The addon run: source, settings, IPv4, IPv6 (execute_addon by default).
    std::function<AddonRunResult(const std::string&, const std::map<std::string, std::string>&,
                                 std::optional<std::string>, std::optional<std::string>)>
        execute;
};

class DdnsManager : public std::enable_shared_from_this<DdnsManager> {
public:
    DdnsManager(std::shared_ptr<config::ConfigManager> config, std::shared_ptr<DdnsAddons> addons,
                DdnsOptions options = {});

    // The update loop; ends when the configuration's change channel closes.
    Async<void> run();
    // One full cycle. Every outcome, failures included, is stored as the latest status too.
    Async<expected<DdnsStatus, DdnsError>> refresh_once();
    Async<DdnsStatus> status();

    std::chrono::seconds poll_interval() const { return options_.poll_interval; }

private:
    Async<void> store_status(DdnsStatus status);
    Async<void> store_disabled_status();

    std::shared_ptr<config::ConfigManager> config_;
    std::shared_ptr<DdnsAddons> addons_;
    DdnsOptions options_;
    common::async::AsyncRwLock<DdnsStatus> status_;
};

// The settings the script sees: user_config decrypted (kept as stored when that fails), then the
// manifest's defaults for keys not set.
std::map<std::string, std::string> addon_config_values(const config::DdnsConfig& settings,
                                                       const addon::AddonManifest& manifest);

}  // namespace quarn::server::ddns

#include "server/ddns/manager.hpp"

#include <fmt/chrono.h>
#include <spdlog/spdlog.h>

#include "common/async/select.hpp"
#include "common/async/spawn_blocking.hpp"
#include "common/async/timer.hpp"
#include "common/logging.hpp"
#include "common/secrets/secrets.hpp"
#include "server/addon/host.hpp"
#include "server/ddns/addresses.hpp"
#include "server/ddns/executor.hpp"

namespace quarn::server::ddns {

namespace {

std::shared_ptr<spdlog::logger> log() {
    static const auto logger = common::logger_for("quarn_server::ddns_client::manager");
    return logger;
}

constexpr std::string_view kProtected = "enc-v2:";

// Optional values in log lines: Some("x") or None, so that absent reads apart from empty.
std::string shown(const std::optional<std::string>& value) {
    return value ? "Some(\"" + *value + "\")" : "None";
}

std::string shown_time(const std::optional<std::chrono::system_clock::time_point>& when) {
    if (!when) return "None";
    return fmt::format("Some({:%Y-%m-%dT%H:%M:%S}Z)", std::chrono::floor<std::chrono::seconds>(*when));
}

class HostAddons final : public DdnsAddons {
public:
    explicit HostAddons(std::shared_ptr<addon::AddonHost> host) : host_(std::move(host)) {}
    std::vector<addon::AddonInstance> instances() const override { return host_->instances(); }
    std::optional<addon::AddonInstance> get_instance(const std::string& id) const override {
        return host_->get_instance(id);
    }
    std::optional<std::string> get_source(const std::string& id) const override {
        return host_->get_source(id);
    }

private:
    std::shared_ptr<addon::AddonHost> host_;
};

}  // namespace

std::shared_ptr<DdnsAddons> addons_of(std::shared_ptr<addon::AddonHost> host) {
    return std::make_shared<HostAddons>(std::move(host));
}

std::map<std::string, std::string> addon_config_values(const config::DdnsConfig& settings,
                                                       const addon::AddonManifest& manifest) {
    std::map<std::string, std::string> values;
    for (const auto& [key, stored] : settings.user_config) {
        const bool encrypted = stored.starts_with(kProtected);
        std::string value = stored;
        if (encrypted) {
            if (auto plain = common::secrets::decrypt_addon_secret(stored)) value = std::move(*plain);
        }
        log()->debug("DDNS config: key='{}', encrypted={}", key, encrypted);
        values.emplace(key, std::move(value));
    }
    for (const auto& field : manifest.config_fields) {
        if (values.contains(field.key) || !field.default_value) continue;
        // Only the key: a default may be a credential too.
        log()->debug("DDNS config: applying default for '{}'", field.key);
        values.emplace(field.key, *field.default_value);
    }
    return values;
}

DdnsManager::DdnsManager(std::shared_ptr<config::ConfigManager> config, std::shared_ptr<DdnsAddons> addons,
                         DdnsOptions options)
    : config_(std::move(config)), addons_(std::move(addons)), options_(std::move(options)) {
    if (!options_.discover) options_.discover = discover_local_addresses;
    if (!options_.execute)
        options_.execute = [](const std::string& source, const std::map<std::string, std::string>& values,
                              std::optional<std::string> ipv4, std::optional<std::string> ipv6) {
            return execute_addon(source, values, std::move(ipv4), std::move(ipv6));
        };
}

Async<DdnsStatus> DdnsManager::status() {
    auto guard = co_await status_.read();
    co_return *guard;
}

Async<void> DdnsManager::store_status(DdnsStatus status) {
    auto guard = co_await status_.write();
    *guard = std::move(status);
}

Async<void> DdnsManager::store_disabled_status() {
    DdnsStatus status;
    status.provider = (co_await config_->snapshot()).ddns.provider;
    co_await store_status(std::move(status));
}

Async<expected<DdnsStatus, DdnsError>> DdnsManager::refresh_once() {
    auto self = shared_from_this();
    const config::DdnsConfig settings = (co_await config_->snapshot()).ddns;
    log()->info("DDNS refresh_once: enabled={}, provider={}, polling_interval={}min", settings.enabled,
                shown(settings.provider), settings.polling_interval_minutes);
    DdnsStatus status;
    status.enabled = settings.enabled;
    status.provider = settings.provider;
    status.checked_at = std::chrono::system_clock::now();
    if (!settings.enabled) {
        log()->info("DDNS refresh skipped because it is disabled (provider={}, checked_at={})",
                    shown(settings.provider), shown_time(status.checked_at));
        co_await store_status(status);
        co_return status;
    }

    auto fail = [&](DdnsError error) -> Async<expected<DdnsStatus, DdnsError>> {
        status.error = error.to_string();
        co_await store_status(status);
        co_return unexpected(std::move(error));
    };

    std::optional<std::string> chosen;
    if (settings.provider && addons_->get_instance(*settings.provider)) chosen = settings.provider;
    if (!chosen) {
        for (const auto& instance : addons_->instances()) {
            if (instance.manifest.type == "ddns" || instance.manifest.type == "dns") {
                chosen = instance.manifest.id;
                break;
            }
        }
        if (!chosen) {
            log()->warn("DDNS refresh failed: no DDNS addons available");
            co_return co_await fail(DdnsError::config_incomplete("no DDNS addons available"));
        }
        if (settings.provider)
            log()->warn("DDNS provider '{}' not found in registry, auto-selected '{}'", *settings.provider,
                        *chosen);
        else
            log()->info("DDNS provider not set, auto-selected '{}'", *chosen);
        config::ConfigPatchRequest patch;
        patch.ddns.emplace();
        patch.ddns->provider = *chosen;
        if (auto stored = co_await config_->apply_patch(std::move(patch)); !stored)
            log()->warn("DDNS: failed to persist auto-resolved provider: {}", stored.error().to_string());
    }

    const auto instance = addons_->get_instance(*chosen);
    if (!instance) {
        log()->warn("DDNS refresh failed: addon '{}' not found in registry", *chosen);
        co_return co_await fail(DdnsError::provider_not_supported(*chosen));
    }
    log()->info("DDNS refresh: using addon '{}' (type={}, builtin={})", *chosen, instance->manifest.type,
                instance->builtin);

    const auto values = addon_config_values(settings, instance->manifest);
    std::string keys;
    for (const auto& [key, value] : values)
        keys += (keys.empty() ? "" : ", ") + key;
    log()->info("DDNS config values prepared: keys=[{}]", keys);

    status.local_addresses = options_.discover(settings.network_interface);
    log()->info("DDNS local IPs: ipv4={}, ipv6={}, ip_family={}", shown(status.local_addresses.ipv4),
                shown(status.local_addresses.ipv6), settings.ip_family);
    std::optional<std::string> ipv4 = status.local_addresses.ipv4;
    std::optional<std::string> ipv6 = status.local_addresses.ipv6;
    if (settings.ip_family == "ipv6")
        ipv4.reset();
    else if (settings.ip_family != "dual")
        ipv6.reset();
    log()->info("DDNS filtered IPs for addon: ipv4={}, ipv6={}", shown(ipv4), shown(ipv6));

    log()->info("DDNS: invoking addon '{}' run()", *chosen);
    std::string source = addons_->get_source(*chosen).value_or("");
    auto job = [execute = options_.execute, source = std::move(source), values, ipv4, ipv6] {
        return execute(source, values, ipv4, ipv6);
    };
    auto ran = co_await common::async::spawn_blocking_expected(std::move(job));
    AddonRunResult result;
    if (ran) {
        result = std::move(*ran);
    } else {
        log()->warn("DDNS addon '{}' execution panicked: {}", *chosen, ran.error().message);
        result.error = "JS execution panicked: " + ran.error().message;
    }

    if (result.success) {
        status.ip = result.ip;
        log()->info("DDNS refresh completed (enabled={}, provider={}, ip={}, checked_at={})", status.enabled,
                    shown(status.provider), shown(status.ip), shown_time(status.checked_at));
        co_await store_status(status);
        co_return status;
    }
    status.error = result.error.value_or("unknown error");
    log()->warn("DDNS refresh failed for addon '{}': {}", *chosen, *status.error);
    co_await store_status(status);
    co_return unexpected(DdnsError::addon_failed(result.error.value_or("unknown addon error")));
}

Async<void> DdnsManager::run() {
    auto self = shared_from_this();
    log()->info("DDNS manager started with poll interval of {} seconds", options_.poll_interval.count());
    auto changes = config_->subscribe();
    auto closed = [] { log()->warn("DDNS manager stopped because config updates are unavailable"); };
    for (;;) {
        if ((co_await config_->snapshot()).ddns.enabled) {
            if (auto refreshed = co_await refresh_once(); !refreshed)
                log()->warn("DDNS refresh failed: {}", refreshed.error().to_string());
            // Intervals too long for the clock wait ten years instead of overflowing into no wait.
            const auto wait =
                std::min<std::chrono::seconds>(options_.poll_interval, std::chrono::hours(24 * 3650));
            auto woke = co_await common::async::select(common::async::sleep_for(wait), changes.changed());
            if (woke.index() == 1 && !std::get<1>(woke)) co_return closed();
            continue;
        }
        co_await store_disabled_status();
        log()->info("DDNS manager idle because it is disabled");
        for (;;) {
            if (!co_await changes.changed()) co_return closed();
            if (changes.borrow_and_update()->ddns.enabled) break;
            co_await store_disabled_status();
        }
    }
}

}  // namespace quarn::server::ddns

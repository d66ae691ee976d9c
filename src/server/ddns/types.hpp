#pragma once
// The records of dynamic DNS: the outcome of one update cycle, the addresses discovery found, the
// error of a cycle, and the result of one provider-addon run.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quarn::server::ddns {

struct LocalAddressSnapshot {
    std::optional<std::string> ipv4;  // dotted decimal
    std::optional<std::string> ipv6;  // standard text form
    bool operator==(const LocalAddressSnapshot&) const = default;
};

struct DdnsStatus {
    bool enabled = false;
    std::optional<std::string> provider;  // as configured when the cycle started
    std::optional<std::string> ip;        // what the addon reported on success
    std::optional<std::string> error;
    std::optional<std::chrono::system_clock::time_point> checked_at;
    LocalAddressSnapshot local_addresses;
};

class DdnsError {
public:
    enum class Kind { ConfigIncomplete, ProviderNotSupported, AddonFailed };

    static DdnsError config_incomplete(std::string reason) {
        return {Kind::ConfigIncomplete, std::move(reason)};
    }
    static DdnsError provider_not_supported(std::string id) {
        return {Kind::ProviderNotSupported, std::move(id)};
    }
    static DdnsError addon_failed(std::string error) { return {Kind::AddonFailed, std::move(error)}; }

    Kind kind() const { return kind_; }
    std::string to_string() const {
        switch (kind_) {
            case Kind::ConfigIncomplete:
                return "DDNS configuration is incomplete: " + detail_;
            case Kind::ProviderNotSupported:
                return "DDNS provider '" + detail_ + "' is not supported";
            case Kind::AddonFailed:
                return "DDNS addon execution failed: " + detail_;
        }
        return {};
    }

private:
    DdnsError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind_;
    std::string detail_;
};

// One run of a provider addon's script.
struct AddonRunResult {
    std::vector<std::string> logs;  // what the script passed to addon.log, in call order
    std::optional<std::string> error;
    std::optional<std::string> ip;
    bool success = false;
};

}  // namespace quarn::server::ddns

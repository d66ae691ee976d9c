#pragma once
// The server keys of upstream hubs trusted on first use, per host and port, in
// "~/.ostrelterminal/relay_pins.json" (0600, rewritten whole).

#include <filesystem>
#include <optional>
#include <string>

#include "core/expected.hpp"

namespace quarn::server::relay {

class RelayPins {
public:
    explicit RelayPins(std::filesystem::path file) : file_(std::move(file)) {}
    // The file under the user's home, or nothing without a home.
    static std::optional<RelayPins> in_home();

    // The pinned key of "host:port", if any. An unreadable file pins nothing.
    std::optional<std::string> get(const std::string& hub) const;
    expected<void, std::string> set(const std::string& hub, const std::string& key) const;

private:
    std::filesystem::path file_;
};

// "host:port" of a normalised URL (the scheme's default port when none is given).
std::string relay_pin_name(const std::string& url);

}  // namespace quarn::server::relay

#pragma once
// The server keys of upstream hubs trusted on first use, per host and port, in
// "~/.ostrelterminal/relay_pins.json" (0600, rewritten whole). A hub that later presents another key is
// refused; the key it presented is kept in memory so that the owner can compare it with the pinned one
// and accept it (the Web UI's relay settings), after which the connector tries the hub again at once.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "common/async/watch.hpp"
#include "core/expected.hpp"

namespace quarn::server::relay {

class RelayPins {
public:
    explicit RelayPins(std::filesystem::path file) : file_(std::move(file)) {}
    // The file under the user's home, or nothing without a home.
    static std::optional<RelayPins> in_home();

    const std::filesystem::path& path() const { return file_; }
    // The pinned key of "host:port", if any. An unreadable file pins nothing.
    std::optional<std::string> get(const std::string& hub) const;
    // Every pin, by hub.
    std::map<std::string, std::string> all() const;
    expected<void, std::string> set(const std::string& hub, const std::string& key) const;

private:
    std::filesystem::path file_;
};

// "host:port" of a normalised URL (the scheme's default port when none is given).
std::string relay_pin_name(const std::string& url);

// The key a hub presented in place of its pin, as its last refused connection saw it.
void note_refused_key(const std::string& hub, const std::string& key);
std::optional<std::string> refused_key(const std::string& hub);
// Pins the key the hub last presented, when it is `key` (what the owner was shown): its refusal is then
// forgotten and pin_changes() wakes.
expected<void, std::string> accept_refused_key(const RelayPins& pins, const std::string& hub,
                                               const std::string& key);
// Counts accepted keys; a connector waiting to retry wakes on it.
common::async::WatchReceiver<std::uint64_t> pin_changes();

}  // namespace quarn::server::relay

#pragma once
// Share codes ("kelshare1:") as the server prints them: the server's name, address, secret key and CA
// certificate, decoded locally for the server manager's import.

#include <optional>
#include <string>
#include <string_view>

#include "common/share_link.hpp"

namespace quarn::app::ui::server_manager {

// A server offered by a share code, ready for the detail form.
struct SharedServer {
    std::string name;
    std::string address;  // "wss://{host}:{port}", an IPv6 host in brackets
    std::string secret_key;
    std::string ca_pem;  // "" when the code carries none
    bool operator==(const SharedServer&) const = default;
};

// Clipboard texts longer than this are not share codes and are not decoded.
inline constexpr std::size_t kMaxShareCodeSize = 64 * 1024;

// The server a share code made with `key` describes; nothing for any other text.
std::optional<SharedServer> decode_share_code(std::string_view text, const common::share_link::ShareKey& key);

}  // namespace quarn::app::ui::server_manager

#include "server/mcp/auth.hpp"

#include <openssl/crypto.h>

#include <array>
#include <boost/asio/ip/address.hpp>

namespace quarn::server::mcp {

bool is_loopback_peer(const common::PeerAddress& peer) {
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(peer.ip, ec);
    if (ec) return false;
    if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
    return address.to_v6() == boost::asio::ip::address_v6::loopback();
}

bool require_bearer(std::string_view expected_token, const std::string* authorization,
                    bool own_loopback_peer) {
    if (own_loopback_peer) return true;
    if (expected_token.empty() || !authorization) return false;
    for (char c : *authorization) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && byte != '\t') || byte >= 0x7F) return false;
    }
    constexpr std::string_view kPrefix = "Bearer ";
    if (authorization->size() < kPrefix.size() || authorization->compare(0, kPrefix.size(), kPrefix) != 0)
        return false;
    const std::string_view provided = std::string_view(*authorization).substr(kPrefix.size());
    if (provided.size() != expected_token.size()) return false;
    return CRYPTO_memcmp(provided.data(), expected_token.data(), provided.size()) == 0;
}

}  // namespace quarn::server::mcp

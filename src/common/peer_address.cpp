#include "common/peer_address.hpp"

#include <boost/asio/ip/address.hpp>

namespace quarn::common {

namespace asio = boost::asio;

std::string PeerAddress::to_string() const {
    if (is_v6) return "[" + ip + "]:" + std::to_string(port);
    return ip + ":" + std::to_string(port);
}

bool PeerAddress::is_loopback() const {
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(ip, ec);
    if (ec) return false;
    if (address.is_v4()) return address.to_v4().is_loopback();
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback();
    return v6.is_loopback();
}

}  // namespace quarn::common

#include "screen/transport/server/session.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

namespace quarn::screen::common::server {

std::string to_string(const Endpoint& e) {
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(e.ip.v6 ? AF_INET6 : AF_INET, e.ip.bytes.data(), text, sizeof text);
    return e.ip.v6 ? fmt::format("[{}]:{}", text, e.port) : fmt::format("{}:{}", text, e.port);
}

}  // namespace quarn::screen::common::server

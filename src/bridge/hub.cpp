/*
 * Fails each call with the header's fixed text, without looking at the board.
 */
#include "bridge/hub.hpp"

namespace quarn::bridge {

expected<HubChildren, BridgeError> platform_hub_children(const BridgeInfo&) {
    return unexpected(BridgeError::unsupported_platform(std::string(kHubEnumerationUnsupported)));
}

}  // namespace quarn::bridge

#pragma once
// The siblings of a board on its USB hub (UART ports, the TF-card disk, the SBC).

#include "bridge/error.hpp"
#include "bridge/status.hpp"
#include "core/expected.hpp"

namespace quarn::bridge {

inline constexpr std::string_view kHubEnumerationUnsupported =
    "hub enumeration is Windows-only in this version (udev / IOKit TODO)";

// The siblings of an enumerated board. This platform has no enumeration of them yet: always
// UnsupportedPlatform.
expected<HubChildren, BridgeError> platform_hub_children(const BridgeInfo& bridge);

}  // namespace quarn::bridge

/*
 * Builds the paths for temporary files, checks that a set of limits is consistent, and derives the
 * widest credit windows from it. The folder functions build on one another and create nothing on
 * disk. OutboundMultiplexer::create() runs validate() before it uses the limits.
 */
#include "transport/limits.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace quarn::transport {

namespace {

// An empty HOME counts as unset; the password entry of the effective user comes next, and the root
// folder is the last resort.
std::filesystem::path home_dir() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    if (const passwd* pw = getpwuid(geteuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
    return "/";
}

}  // namespace

std::filesystem::path per_user_temp_dir() {
    // A relative value is passed over, since the folder would then depend on the working
    // directory.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/') {
        return std::filesystem::path(runtime) / "quarn";
    }
    return home_dir() / ".ostrelterminal" / "tmp";
}

std::filesystem::path default_spool_dir() {
    return per_user_temp_dir() / "quarn-request-transport";
}

// Stops at the first broken rule, so the order decides which text the caller sees.
quarn::expected<void, TransportError> TransportLimits::validate() const {
    auto fail = [](const char* text) {
        return quarn::expected<void, TransportError>(quarn::unexpected(TransportError::resource_limit(text)));
    };
    if (max_metadata_bytes == 0) return fail("maximum metadata size must be nonzero");
    if (memory_body_threshold == 0) return fail("memory body threshold must be nonzero");
    if (max_body_bytes < memory_body_threshold) return fail("maximum body size is below memory threshold");
    if (max_open_requests == 0 || max_open_messages == 0)
        return fail("open request/message limits must be nonzero");
    if (max_spill_concurrency == 0) return fail("spill concurrency must be nonzero");
    if (spool_quota_bytes < max_body_bytes)
        return fail("spool quota must allow at least one maximum-sized body");
    if (message_credit == 0 || connection_credit == 0) return fail("flow-control credits must be nonzero");
    if (connection_credit < message_credit) return fail("connection credit is below message credit");
    if (max_outbound_bytes == 0) return fail("outbound buffer bound must be nonzero");
    if (credit_timeout <= std::chrono::milliseconds::zero()) return fail("credit timeout must be positive");
    return {};
}

// The defaults give 8388608 / 61396 = 136 whole chunks. A bound below message_credit chunks, 0
// included, gives message_credit.
std::uint32_t TransportLimits::max_message_window() const noexcept {
    const std::uint64_t chunks = std::min<std::uint64_t>(max_window_bytes / kMaxFramePayload, UINT32_MAX);
    return std::max(message_credit, static_cast<std::uint32_t>(chunks));
}

// One message may fill its whole window, so the connection's is at least as wide: max(128, 136) =
// 136 by default.
std::uint32_t TransportLimits::max_connection_window() const noexcept {
    return std::max(connection_credit, max_message_window());
}

}  // namespace quarn::transport

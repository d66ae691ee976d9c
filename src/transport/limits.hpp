#pragma once
// TransportLimits: the sizes, counts and credits one side of a request connection allows. Both sides
// use the same defaults. Frame size constants and the process-wide spool limits live here too.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "core/expected.hpp"
#include "transport/error.hpp"

namespace quarn::transport {

inline constexpr std::size_t kFrameHeaderBytes = 44;
inline constexpr std::size_t kMaxFrameBytes = 61440;  // header and payload: one encrypted message
inline constexpr std::size_t kMaxFramePayload = kMaxFrameBytes - kFrameHeaderBytes;  // 61396

// Whatever each connection's limits say, the whole process spools at most this much at once.
inline constexpr std::uint64_t kProcessSpoolQuotaBytes = 17179869184ULL;  // 16 GiB
inline constexpr std::uint64_t kProcessSpoolFiles = 64;

// The per-user private temporary folder: $XDG_RUNTIME_DIR/quarn, else ~/.ostrelterminal/tmp. Not
// created here.
std::filesystem::path per_user_temp_dir();
// The default spool folder: per_user_temp_dir() / "quarn-request-transport".
std::filesystem::path default_spool_dir();

struct TransportLimits {
    std::filesystem::path spool_dir = default_spool_dir();
    std::uint64_t max_metadata_bytes = 10485760;      // 10 MiB
    std::uint64_t memory_body_threshold = 8388608;    // 8 MiB; larger bodies go to a spool file
    std::uint64_t max_body_bytes = 2147483648ULL;     // 2 GiB
    std::uint64_t max_open_requests = 128;            // per direction
    std::uint64_t max_open_messages = 64;             // per direction
    std::uint64_t max_spill_concurrency = 8;          // spool files open at once per connection
    std::uint64_t spool_quota_bytes = 4294967296ULL;  // 4 GiB per connection
    std::uint32_t message_credit = 2;                 // unacknowledged data chunks per message
    std::uint32_t connection_credit = 128;            // unacknowledged data chunks per connection
    // A receiver widens a message's window beyond message_credit while the deliveries keep getting
    // faster, up to this many bytes in flight for the whole connection; the sender accepts credit up to
    // the same bound. 0 keeps every window at message_credit, as an older peer does.
    std::uint64_t max_window_bytes = 8388608;  // 8 MiB
    // Unsent answers (metadata and bodies in memory) a sender holds per connection before the tasks
    // that answer wait for room.
    std::uint64_t max_outbound_bytes = 67108864;  // 64 MiB
    // A sender with chunks unacknowledged, or data waiting for credit, that gets no credit for this long
    // gives up on the connection.
    std::chrono::milliseconds credit_timeout{120000};

    // The most data chunks one message may have in flight, and the connection as a whole.
    std::uint32_t max_message_window() const noexcept;
    std::uint32_t max_connection_window() const noexcept;

    // ResourceLimit with the first rule broken.
    quarn::expected<void, TransportError> validate() const;
};

}  // namespace quarn::transport

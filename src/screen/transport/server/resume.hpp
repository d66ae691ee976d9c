#pragma once
// Sessions carried over to the next screen-server process: the snapshot of live sessions, and the
// packet-number leases that keep a restored session from sealing a number twice under its keys. The
// file holds numbers ahead of the live counters; the counters never reach them until a newer file is
// written, so after a crash the next process resumes above everything sent.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "screen/transport/server/state.hpp"

namespace quarn::screen::common::server {

// What a live session needs to be re-created by another process.
struct ResumableSession {
    Endpoint peer;
    std::uint8_t version = 0;
    std::uint8_t ext_version = 0;
    std::uint8_t os = 0;
    std::vector<std::string> sources;  // the subscribed source specs
    std::optional<std::vector<std::string>> grant_sources;
    std::string grant_label;
    crypto::Token token{};
    std::optional<crypto::SessionKeyMaterial> keys;  // in the handshake's order
    std::uint32_t command_sent_no = 0;
    std::vector<std::pair<std::string, std::uint32_t>> stream_frames;  // spec, frame number lease
    std::optional<V7State> v7;                                         // next_seq_pn is a lease
    std::optional<token::ViewerScreen> viewer;
};

// One per active session that completed the handshake, under the caller's lock. The sequenced number is
// the live one plus the configured block; every frame watermark is the highest frame number of any
// stream plus the frame block, since stream ids may be handed out differently in the next process.
std::vector<ResumableSession> resumable_sessions(const ServerState& state);

// The saved file now holds `written` (an empty list: no file is left), under the caller's lock.
// Sessions whose keys it holds seal sequenced numbers only below their lease, and no frame is numbered
// at or above the frame lease while any keys are in it; sessions it lacks have no limit.
void commit_leases(ServerState& state, const std::vector<ResumableSession>& written);

// Re-creates the sessions a previous process saved, as a handshake would have, under the caller's lock:
// active and handshake-complete, commands 64 and sequenced numbers 65,536 past the saved ones, every
// stream's frames past the highest saved watermark plus 2,048 (new streams too), subscribed, with a
// ClientHello and the Subscribe events queued. Entries whose address already has a session are
// skipped, and so are entries without both keys and numbering (such a session could seal nothing).
// Until a file written
// by this process is committed, restored sessions seal no sequenced number and no frame is numbered.
// Returns how many sessions were created.
std::size_t restore_sessions(ServerState& state, const std::vector<ResumableSession>& saved,
                             Clock::time_point now);

}  // namespace quarn::screen::common::server

#pragma once
// The resumable-sessions file: a snapshot of every live media session (keys, numbering, subscriptions)
// that the next screen-server process on the same UDP port reads back, so that viewers go on without a
// new handshake. The file holds live keys and tokens: it is written 0600 in a 0700 folder, whole
// (temporary file, fsync, rename).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.hpp"
#include "screen/transport/server/media_server.hpp"

namespace quarn::screen::server::session_state {

// QUARN_SCREEN_SESSION_STATE when set and not empty; else "resumable-sessions.json" in the log folder.
std::filesystem::path state_path();

// The file's text for the sessions (a compact JSON array).
std::string encode(const std::vector<common::server::ResumableSession>& sessions);
// Writes the sessions to `path`; failures are logged at debug level and leave the previous file. True
// when the file holds them, its rename synced to its folder.
bool save(const std::vector<common::server::ResumableSession>& sessions, const std::filesystem::path& path);
bool save(const std::vector<common::server::ResumableSession>& sessions);

// The usable entries of a file's text: entries with a bad address or token are skipped; a bad
// `cipher_hex` drops the keys, a bad 64-bit number in `v7` drops the `v7` state. An error text when the
// file as a whole is corrupt.
quarn::expected<std::vector<common::server::ResumableSession>, std::string> decode(std::string_view text);

// The usable entries of the file at `path`: none when it is missing or unreadable; none, with one
// warning, when it is corrupt.
std::vector<common::server::ResumableSession> load(const std::filesystem::path& path);

// A socket address as the file writes it ("1.2.3.4:5", "[::1]:5", "[fe80::1%eth0]:5"); the scope is
// accepted and dropped.
std::optional<common::server::Endpoint> parse_endpoint(std::string_view text);

}  // namespace quarn::screen::server::session_state

#pragma once
// What a polish request refers to, written out for the model: the session's terminal (title, folder,
// detected application, recent lines and visible screen), a window of lines of a working-tree file, or
// the same of a file at a git revision. Never fails: a problem is described in the text instead. A
// session's record is read under its lock, which is released before any file or git access.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "common/async/async.hpp"
#include "core/expected.hpp"
#include "core/records/voice.hpp"
#include "server/voice/jobs.hpp"

namespace quarn::server::session {
class SessionManager;
}

namespace quarn::server::voice {

// Bounds of the expansion.
inline constexpr std::size_t kPolishHistoryLines = 200;
inline constexpr std::uint64_t kPolishFileLimit = 5'242'880;

struct PolishContext {
    VoicePolishMode mode = VoicePolishMode::NoTerminal;
    std::string text;
};

Async<PolishContext> voice_input_polish_context(std::shared_ptr<session::SessionManager> manager,
                                                core::VoiceInputOptimizationContext context);

// A regular file of at most kPolishFileLimit bytes read as UTF-8 text, without blocking on a FIFO or a
// device; the error is one of "metadata failed: {}", "not a file", "file too large: {} > {} bytes" and
// "read failed: {}".
expected<std::string, std::string> read_context_file(const std::string& path);

}  // namespace quarn::server::voice

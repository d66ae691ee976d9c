#pragma once
// The remote pointer as the stream's cursor thread handles it: the local-move grace that keeps the
// drawn pointer under the hand, the wire image turned into registry images, and the debugging dump of
// new shapes (QUARN_DUMP_CURSORS) into the per-user private folder.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/app_state/state/screen_stream/screen_stream.hpp"

namespace quarn::app::app_state::screen {

inline constexpr auto kLocalCursorGrace = std::chrono::milliseconds(120);

// What is left of the grace after a local pointer move; none when there was none or it has passed.
std::optional<Clock::duration> local_cursor_grace_remaining(std::optional<Clock::time_point> moved,
                                                            Clock::time_point now);

// A shape as straight-alpha R, G, B, A, and an opaque-white-where-inverted image when the mask sets
// any bit. None for an empty shape or pixels of the wrong length; a mask of the wrong length is ignored.
struct CursorImages {
    std::vector<std::uint8_t> rgba;
    std::optional<std::vector<std::uint8_t>> invert;
};
std::optional<CursorImages> convert_cursor_shape(const quarn::screen::common::CursorImage& image);

// Whether a value of QUARN_DUMP_CURSORS asks for dumps: set, not empty and not "0".
bool cursor_dump_wanted(const char* value);
// The dump's two files: a top-down 32-bit BMP of the wire pixels and a text map of them.
std::vector<std::uint8_t> cursor_dump_bmp(const quarn::screen::common::CursorShape& shape);
std::string cursor_dump_text(const std::string& source, std::uint64_t shape_id,
                             const quarn::screen::common::CursorImage& image);
// Writes both files under "quarn-cursor-<source>-<id>-<w>x<h>" (the source with everything but ASCII
// letters and digits as "-") when QUARN_DUMP_CURSORS asks for it.
void maybe_dump_cursor(const std::string& source, std::uint64_t shape_id,
                       const quarn::screen::common::CursorImage& image);

// Creates `name` in the per-user private folder (0600, never following or replacing a link) with the
// bytes; the path written, or why not.
quarn::expected<std::filesystem::path, std::string> write_private_dump(const std::string& name,
                                                                       std::span<const std::uint8_t> bytes);

}  // namespace quarn::app::app_state::screen

#pragma once
// Images on the clipboard: CLIPBOARD's "image/png" target read on an X connection of our own (any
// thread; large images arrive in INCR pieces), decoded to RGBA; and offered by a thread of our own.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/expected.hpp"

namespace quarn::ui::platform {

struct ClipboardImage {
    std::vector<std::uint8_t> rgba;  // 8-bit RGBA, row after row
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// An image declaring more pixel data than this counts as none; nothing is allocated for it.
inline constexpr std::uint64_t kClipboardImageMaxBytes = 512ull << 20;

// Whether CLIPBOARD's owner offers "image/png".
bool clipboard_offers_image();
// The clipboard's image; none without one, or when it cannot be read or decoded.
std::optional<ClipboardImage> get_clipboard_image();

// Offers `png` as CLIPBOARD's "image/png" until another client takes the selection, replacing an
// earlier offer of ours. A thread with its own X connection serves the requests (large images in INCR
// pieces), so the offer outlives no window and needs no event loop. Fails when the selection cannot
// be taken.
quarn::expected<void, std::string> offer_clipboard_png(std::vector<std::uint8_t> png);

// A PNG decoded to RGBA (palette, grey, 16-bit and interlaced images included); none when it is
// malformed or declares more than `max_bytes` of RGBA pixels.
std::optional<ClipboardImage> decode_png_rgba(std::span<const std::uint8_t> png,
                                              std::uint64_t max_bytes = kClipboardImageMaxBytes);

}  // namespace quarn::ui::platform

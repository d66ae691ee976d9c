#pragma once
// Images on the clipboard: CLIPBOARD's "image/png" target read on an X connection of our own (any
// thread; large images arrive in INCR pieces), decoded to RGBA.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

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

// A PNG decoded to RGBA (palette, grey, 16-bit and interlaced images included); none when it is
// malformed or declares more than `max_bytes` of RGBA pixels.
std::optional<ClipboardImage> decode_png_rgba(std::span<const std::uint8_t> png,
                                              std::uint64_t max_bytes = kClipboardImageMaxBytes);

}  // namespace quarn::ui::platform

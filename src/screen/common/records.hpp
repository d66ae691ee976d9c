#pragma once
// Payload records of the media protocol that both ends encode.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace quarn::screen::common {

enum class VideoCodec : std::uint8_t { H264 = 0, Hevc = 1 };

struct VideoInfo {
    std::uint16_t stream = 0;
    std::vector<std::uint8_t> parameter_sets;  // Annex-B SPS/PPS (and VPS for HEVC)
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint8_t codec = 0;
    std::uint8_t pixel_format = 0;
    std::uint8_t portrait = 0;
    std::uint8_t source_kind = 0;
    std::string source_spec;

    // [stream][P][parameter sets][width][height][codec][pixel format][portrait][kind][S][spec]
    std::vector<std::uint8_t> encode() const;
    // At least 14 bytes, the exact total length and a UTF-8 spec.
    static std::optional<VideoInfo> decode(std::span<const std::uint8_t> bytes);
    bool operator==(const VideoInfo&) const = default;
};

// [stream u16][status u8][length u16][text]. Status 0 grants, 4 refuses.
struct SubscribeResult {
    std::uint16_t stream = 0;
    std::uint8_t status = 0;
    std::string text;
    std::vector<std::uint8_t> encode() const;
    bool operator==(const SubscribeResult&) const = default;
};

// A notice for the viewer about one stream: [stream u16][length u16][text, UTF-8].
struct Notice {
    std::uint16_t stream = 0;
    std::string text;
    std::vector<std::uint8_t> encode() const;
    // The exact length and valid UTF-8.
    static std::optional<Notice> decode(std::span<const std::uint8_t> bytes);
    bool operator==(const Notice&) const = default;
};

// A cursor image in blue, green, red, alpha order, alpha not premultiplied.
struct CursorShape {
    std::uint32_t id = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::int16_t hot_x = 0;
    std::int16_t hot_y = 0;
    std::vector<std::uint8_t> pixels;
};

inline constexpr std::size_t kCursorChunkPiece = 1100;
inline constexpr std::size_t kCursorChunkHeader = 16;
// Shapes whose encoded image reaches this size are not accepted as chunks.
inline constexpr std::size_t kCursorShapeLimit = 16911;

// The encoded image cut into "CSH1" chunks of at most 1100 bytes each; always at least one chunk.
std::vector<std::vector<std::uint8_t>> cursor_shape_chunks(const CursorShape& shape);
// The shape id of a chunk that completes a shape (a lone chunk or the last of several), else nothing.
// A chunk counts only when its total, count and piece length agree.
std::optional<std::uint32_t> completed_cursor_shape(std::span<const std::uint8_t> chunk);

// An unchunked cursor image as it travels: the shape and, when the image carries one, its 1-bit invert
// mask of ((width + 7) / 8) bytes per row.
struct CursorImage {
    CursorShape shape;
    std::vector<std::uint8_t> mask;
};
// The image's exact length must match its header; the mask flag is 0 or 1.
std::optional<CursorImage> decode_cursor_image(std::span<const std::uint8_t> bytes);

// 18 bytes on the wire; the server writes a scale of at least 100.
struct CursorPos {
    std::uint32_t shape_id = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool visible = false;
    std::uint8_t scale = 100;
    std::uint16_t display_width = 0;
    std::uint16_t display_height = 0;
    std::vector<std::uint8_t> encode() const;
    // At least 18 bytes; a scale of 0 reads as 100.
    static std::optional<CursorPos> decode(std::span<const std::uint8_t> bytes);
};

// The 11-byte header of a clipboard chunk, both directions.
struct ClipboardChunk {
    static constexpr std::size_t kHeaderLen = 11;
    std::uint32_t transfer = 0;
    std::uint32_t total = 0;
    std::uint16_t index = 0;
    std::uint8_t flag = 0;
    std::span<const std::uint8_t> bytes;
    static std::optional<ClipboardChunk> decode(std::span<const std::uint8_t> payload);
    std::vector<std::uint8_t> encode() const;
};

// The answer to a clock-sync request: [echo u16][value u64][receive time u64][send time u64].
std::vector<std::uint8_t> encode_pong(std::uint16_t echo, std::uint64_t value, std::uint64_t receive_us,
                                      std::uint64_t send_us);

namespace mgmt {

struct VideoOnOff {
    bool on = false;
    bool operator==(const VideoOnOff&) const = default;
};
struct AudioOnOff {
    bool on = false;
    bool operator==(const AudioOnOff&) const = default;
};
// Codes 2 and 4 carry one byte whose meaning belongs to the streaming core.
struct Code2 {
    std::uint8_t value = 0;
    bool operator==(const Code2&) const = default;
};
struct VideoQuality {
    std::uint8_t mbps = 0;  // 0 = automatic
    bool operator==(const VideoQuality&) const = default;
};
struct Code4 {
    std::uint8_t value = 0;
    bool operator==(const Code4&) const = default;
};
struct RefreshAll {
    bool operator==(const RefreshAll&) const = default;
};
struct RefreshStream {
    std::uint16_t stream = 0;
    bool operator==(const RefreshStream&) const = default;
};
struct Resolution {
    std::uint16_t width = 0, height = 0, width2 = 0, height2 = 0;
    std::uint16_t scale = 0;  // hundredths; 0 when absent
    bool operator==(const Resolution&) const = default;
};
// Codes 7 and 8 carry nothing.
struct Code7 {
    bool operator==(const Code7&) const = default;
};
struct Code8 {
    bool operator==(const Code8&) const = default;
};
struct Paste {
    static constexpr std::size_t kMax = 4096;
    std::vector<std::uint8_t> bytes;
    bool operator==(const Paste&) const = default;
};
struct Subscribe {
    std::string spec;
    bool operator==(const Subscribe&) const = default;
};
struct Unsubscribe {
    std::uint16_t stream = 0;
    bool operator==(const Unsubscribe&) const = default;
};
struct ListSources {
    bool operator==(const ListSources&) const = default;
};
struct Rekey {
    std::array<std::uint8_t, 12> receive_base{};
    std::uint8_t epoch = 0;
    bool operator==(const Rekey&) const = default;
};
struct Ping {
    std::uint16_t echo = 0;
    std::uint64_t value = 0;
    bool operator==(const Ping&) const = default;
};

}  // namespace mgmt

// A viewer's management request; the variant index is the request's kind.
using MgmtRequest =
    std::variant<mgmt::VideoOnOff, mgmt::AudioOnOff, mgmt::Code2, mgmt::VideoQuality, mgmt::Code4,
                 mgmt::RefreshAll, mgmt::RefreshStream, mgmt::Resolution, mgmt::Code7, mgmt::Code8,
                 mgmt::Paste, mgmt::Subscribe, mgmt::Unsubscribe, mgmt::ListSources, mgmt::Rekey, mgmt::Ping>;

// Reads only the bytes the kind needs (viewers pad to 65 bytes). Nothing for an unknown code, a
// payload shorter than its kind needs, a paste over 4096 bytes or a spec that is not UTF-8.
std::optional<MgmtRequest> decode_mgmt_request(std::span<const std::uint8_t> payload);
// The wire form a viewer sends, unpadded.
std::vector<std::uint8_t> encode_mgmt_request(const MgmtRequest& request);

// 64-bit FNV-1a.
std::uint64_t fnv1a64(std::span<const std::uint8_t> bytes);
inline std::uint64_t hash_text(std::span<const std::uint8_t> bytes) {
    return fnv1a64(bytes);
}
// Whether an Annex-B access unit starts with an IDR or parameter set (H.264) or an IRAP or parameter
// set (HEVC), judged by the first NAL within its first 64 bytes.
bool is_idr_annexb(std::span<const std::uint8_t> bytes);

}  // namespace quarn::screen::common

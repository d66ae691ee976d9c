#include "screen/common/records.hpp"

#include <algorithm>

#include "core/utf8.hpp"
#include "screen/common/wire.hpp"

namespace quarn::screen::common {
namespace {

using wire::load;

void put16(std::vector<std::uint8_t>& out, std::size_t v) {
    wire::append(out, static_cast<std::uint16_t>(v));
}

}  // namespace

std::vector<std::uint8_t> VideoInfo::encode() const {
    std::vector<std::uint8_t> out;
    out.reserve(14 + parameter_sets.size() + source_spec.size());
    put16(out, stream);
    put16(out, parameter_sets.size());
    out.insert(out.end(), parameter_sets.begin(), parameter_sets.end());
    put16(out, width);
    put16(out, height);
    out.insert(out.end(), {codec, pixel_format, portrait, source_kind});
    put16(out, source_spec.size());
    out.insert(out.end(), source_spec.begin(), source_spec.end());
    return out;
}

std::optional<VideoInfo> VideoInfo::decode(std::span<const std::uint8_t> b) {
    if (b.size() < 14) return std::nullopt;
    VideoInfo v;
    v.stream = load<std::uint16_t>(b.data());
    const std::size_t p = load<std::uint16_t>(b.data() + 2);
    if (b.size() < 14 + p) return std::nullopt;
    v.parameter_sets.assign(b.begin() + 4, b.begin() + 4 + static_cast<std::ptrdiff_t>(p));
    const std::uint8_t* f = b.data() + 4 + p;
    v.width = load<std::uint16_t>(f);
    v.height = load<std::uint16_t>(f + 2);
    v.codec = f[4];
    v.pixel_format = f[5];
    v.portrait = f[6];
    v.source_kind = f[7];
    const std::size_t s = load<std::uint16_t>(f + 8);
    if (b.size() != 14 + p + s) return std::nullopt;
    v.source_spec.assign(reinterpret_cast<const char*>(f + 10), s);
    if (!core::valid_utf8(v.source_spec)) return std::nullopt;
    return v;
}

}  // namespace quarn::screen::common

namespace quarn::screen::common {
namespace {

using wire::append;
using wire::load;

}  // namespace

std::vector<std::uint8_t> SubscribeResult::encode() const {
    std::vector<std::uint8_t> out;
    out.reserve(5 + text.size());
    append(out, stream);
    out.push_back(status);
    append(out, static_cast<std::uint16_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

std::vector<std::uint8_t> Notice::encode() const {
    const auto length = std::min<std::size_t>(text.size(), 0xffff);
    std::vector<std::uint8_t> out;
    out.reserve(4 + length);
    append(out, stream);
    append(out, static_cast<std::uint16_t>(length));
    out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(length));
    return out;
}

std::optional<Notice> Notice::decode(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 4) return std::nullopt;
    const std::size_t length = wire::load<std::uint16_t>(bytes.data() + 2);
    if (bytes.size() != 4 + length) return std::nullopt;
    Notice n{wire::load<std::uint16_t>(bytes.data()),
             std::string(reinterpret_cast<const char*>(bytes.data() + 4), length)};
    if (!core::valid_utf8(n.text)) return std::nullopt;
    return n;
}

std::vector<std::vector<std::uint8_t>> cursor_shape_chunks(const CursorShape& shape) {
    std::vector<std::uint8_t> image;
    image.reserve(14 + shape.pixels.size());
    append(image, shape.id);
    append(image, shape.width);
    append(image, shape.height);
    append(image, shape.hot_x);
    append(image, shape.hot_y);
    image.insert(image.end(), {0, 0});  // no mask
    image.insert(image.end(), shape.pixels.begin(), shape.pixels.end());
    const std::size_t count =
        std::max<std::size_t>(1, (image.size() + kCursorChunkPiece - 1) / kCursorChunkPiece);
    std::vector<std::vector<std::uint8_t>> chunks;
    chunks.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t from = i * kCursorChunkPiece;
        const std::size_t to = std::min(image.size(), from + kCursorChunkPiece);
        std::vector<std::uint8_t> c{'C', 'S', 'H', '1'};
        c.reserve(kCursorChunkHeader + (to - from));
        append(c, shape.id);
        append(c, static_cast<std::uint16_t>(i));
        append(c, static_cast<std::uint16_t>(count));
        append(c, static_cast<std::uint32_t>(image.size()));
        c.insert(c.end(), image.begin() + static_cast<std::ptrdiff_t>(from),
                 image.begin() + static_cast<std::ptrdiff_t>(to));
        chunks.push_back(std::move(c));
    }
    return chunks;
}

std::optional<std::uint32_t> completed_cursor_shape(std::span<const std::uint8_t> c) {
    if (c.size() >= kCursorChunkHeader && c[0] == 'C' && c[1] == 'S' && c[2] == 'H' && c[3] == '1') {
        const auto id = load<std::uint32_t>(c.data() + 4);
        const std::size_t index = load<std::uint16_t>(c.data() + 8);
        const std::size_t count = load<std::uint16_t>(c.data() + 10);
        const std::size_t total = load<std::uint32_t>(c.data() + 12);
        if (total >= kCursorShapeLimit || count != (total + kCursorChunkPiece - 1) / kCursorChunkPiece ||
            index >= count ||
            c.size() - kCursorChunkHeader != std::min(total - kCursorChunkPiece * index, kCursorChunkPiece))
            return std::nullopt;
        if (index + 1 != count) return std::nullopt;
        return id;
    }
    // An unchunked shape: the encoded image itself, its length matching its header.
    if (c.size() < 14) return std::nullopt;
    const std::size_t w = load<std::uint16_t>(c.data() + 4);
    const std::size_t h = load<std::uint16_t>(c.data() + 6);
    const std::size_t mask = c[12] == 1 ? (w + 7) / 8 * h : 0;
    if (c.size() != 14 + w * h * 4 + mask) return std::nullopt;
    return load<std::uint32_t>(c.data());
}

std::vector<std::uint8_t> CursorPos::encode() const {
    std::vector<std::uint8_t> out;
    out.reserve(18);
    append(out, shape_id);
    append(out, x);
    append(out, y);
    out.push_back(visible ? 1 : 0);
    out.push_back(std::max<std::uint8_t>(scale, 100));
    append(out, display_width);
    append(out, display_height);
    return out;
}

std::optional<CursorPos> CursorPos::decode(std::span<const std::uint8_t> b) {
    if (b.size() < 18) return std::nullopt;
    CursorPos p;
    p.shape_id = load<std::uint32_t>(b.data());
    p.x = load<std::int32_t>(b.data() + 4);
    p.y = load<std::int32_t>(b.data() + 8);
    p.visible = b[12] != 0;
    p.scale = b[13] == 0 ? 100 : b[13];
    p.display_width = load<std::uint16_t>(b.data() + 14);
    p.display_height = load<std::uint16_t>(b.data() + 16);
    return p;
}

std::optional<CursorImage> decode_cursor_image(std::span<const std::uint8_t> b) {
    if (b.size() < 14 || b[12] > 1) return std::nullopt;
    CursorImage out;
    auto& s = out.shape;
    s.id = load<std::uint32_t>(b.data());
    s.width = load<std::uint16_t>(b.data() + 4);
    s.height = load<std::uint16_t>(b.data() + 6);
    s.hot_x = load<std::int16_t>(b.data() + 8);
    s.hot_y = load<std::int16_t>(b.data() + 10);
    const std::size_t pixels = std::size_t{s.width} * s.height * 4;
    const std::size_t mask = b[12] == 1 ? (std::size_t{s.width} + 7) / 8 * s.height : 0;
    if (b.size() != 14 + pixels + mask) return std::nullopt;
    s.pixels.assign(b.begin() + 14, b.begin() + 14 + static_cast<std::ptrdiff_t>(pixels));
    out.mask.assign(b.begin() + 14 + static_cast<std::ptrdiff_t>(pixels), b.end());
    return out;
}

std::optional<ClipboardChunk> ClipboardChunk::decode(std::span<const std::uint8_t> p) {
    if (p.size() < kHeaderLen) return std::nullopt;
    return ClipboardChunk{load<std::uint32_t>(p.data()), load<std::uint32_t>(p.data() + 4),
                          load<std::uint16_t>(p.data() + 8), p[10], p.subspan(kHeaderLen)};
}

std::vector<std::uint8_t> ClipboardChunk::encode() const {
    std::vector<std::uint8_t> out;
    out.reserve(kHeaderLen + bytes.size());
    append(out, transfer);
    append(out, total);
    append(out, index);
    out.push_back(flag);
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

std::vector<std::uint8_t> encode_pong(std::uint16_t echo, std::uint64_t value, std::uint64_t receive_us,
                                      std::uint64_t send_us) {
    std::vector<std::uint8_t> out;
    out.reserve(26);
    append(out, echo);
    append(out, value);
    append(out, receive_us);
    append(out, send_us);
    return out;
}

std::optional<MgmtRequest> decode_mgmt_request(std::span<const std::uint8_t> payload) {
    if (payload.empty()) return std::nullopt;
    const auto a = payload.subspan(1);
    const std::uint8_t* p = a.data();
    switch (payload[0]) {
        case 0:
            return a.empty() ? std::nullopt : std::optional<MgmtRequest>(mgmt::VideoOnOff{p[0] != 0});
        case 1:
            return a.empty() ? std::nullopt : std::optional<MgmtRequest>(mgmt::AudioOnOff{p[0] != 0});
        case 2:
            return a.empty() ? std::nullopt : std::optional<MgmtRequest>(mgmt::Code2{p[0]});
        case 3:
            return a.empty() ? std::nullopt : std::optional<MgmtRequest>(mgmt::VideoQuality{p[0]});
        case 4:
            return a.empty() ? std::nullopt : std::optional<MgmtRequest>(mgmt::Code4{p[0]});
        case 5:
            if (a.size() >= 2 && load<std::uint16_t>(p) != 0)
                return mgmt::RefreshStream{load<std::uint16_t>(p)};
            return mgmt::RefreshAll{};
        case 6: {
            if (a.size() < 8) return std::nullopt;
            mgmt::Resolution r{load<std::uint16_t>(p), load<std::uint16_t>(p + 2), load<std::uint16_t>(p + 4),
                               load<std::uint16_t>(p + 6), 0};
            if (a.size() >= 10) r.scale = load<std::uint16_t>(p + 8);
            return r;
        }
        case 7:
            return mgmt::Code7{};
        case 8:
            return mgmt::Code8{};
        case 9: {
            if (a.size() < 2) return std::nullopt;
            const std::size_t n = load<std::uint16_t>(p);
            if (n > mgmt::Paste::kMax || a.size() < 2 + n) return std::nullopt;
            return mgmt::Paste{{p + 2, p + 2 + n}};
        }
        case 10: {
            if (a.size() < 2) return std::nullopt;
            const std::size_t n = load<std::uint16_t>(p);
            if (a.size() < 2 + n) return std::nullopt;
            std::string spec(reinterpret_cast<const char*>(p + 2), n);
            if (!core::valid_utf8(spec)) return std::nullopt;
            return mgmt::Subscribe{std::move(spec)};
        }
        case 11:
            return a.size() < 2 ? std::nullopt
                                : std::optional<MgmtRequest>(mgmt::Unsubscribe{load<std::uint16_t>(p)});
        case 12:
            return mgmt::ListSources{};
        case 13: {
            if (a.size() < 13) return std::nullopt;
            mgmt::Rekey r;
            std::copy_n(p, 12, r.receive_base.begin());
            r.epoch = p[12];
            return r;
        }
        case 14:
            return a.size() < 10 ? std::nullopt
                                 : std::optional<MgmtRequest>(
                                       mgmt::Ping{load<std::uint16_t>(p), load<std::uint64_t>(p + 2)});
        default:
            return std::nullopt;
    }
}

std::vector<std::uint8_t> encode_mgmt_request(const MgmtRequest& request) {
    static constexpr std::uint8_t kCode[] = {0, 1, 2, 3, 4, 5, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    std::vector<std::uint8_t> out{kCode[request.index()]};
    std::visit(
        [&]<typename T>(const T& r) {
            if constexpr (std::is_same_v<T, mgmt::VideoOnOff> || std::is_same_v<T, mgmt::AudioOnOff>) {
                out.push_back(r.on ? 1 : 0);
            } else if constexpr (std::is_same_v<T, mgmt::Code2> || std::is_same_v<T, mgmt::Code4>) {
                out.push_back(r.value);
            } else if constexpr (std::is_same_v<T, mgmt::VideoQuality>) {
                out.push_back(r.mbps);
            } else if constexpr (std::is_same_v<T, mgmt::RefreshStream> ||
                                 std::is_same_v<T, mgmt::Unsubscribe>) {
                append(out, r.stream);
            } else if constexpr (std::is_same_v<T, mgmt::Resolution>) {
                for (auto v : {r.width, r.height, r.width2, r.height2, r.scale})
                    append(out, v);
            } else if constexpr (std::is_same_v<T, mgmt::Paste>) {
                append(out, static_cast<std::uint16_t>(r.bytes.size()));
                out.insert(out.end(), r.bytes.begin(), r.bytes.end());
            } else if constexpr (std::is_same_v<T, mgmt::Subscribe>) {
                append(out, static_cast<std::uint16_t>(r.spec.size()));
                out.insert(out.end(), r.spec.begin(), r.spec.end());
            } else if constexpr (std::is_same_v<T, mgmt::Rekey>) {
                out.insert(out.end(), r.receive_base.begin(), r.receive_base.end());
                out.push_back(r.epoch);
            } else if constexpr (std::is_same_v<T, mgmt::Ping>) {
                append(out, r.echo);
                append(out, r.value);
            }
        },
        request);
    return out;
}

std::uint64_t fnv1a64(std::span<const std::uint8_t> bytes) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (auto b : bytes) {
        h ^= b;
        h *= 0x100000001b3ull;
    }
    return h;
}

bool is_idr_annexb(std::span<const std::uint8_t> b) {
    const std::size_t n = std::min<std::size_t>(b.size(), 64);
    for (std::size_t i = 0; i + 2 < n; ++i) {
        if (b[i] != 0 || b[i + 1] != 0) continue;
        std::size_t nal = 0;
        if (b[i + 2] == 1) {
            nal = i + 3;
        } else if (i + 3 < n && b[i + 2] == 0 && b[i + 3] == 1) {
            nal = i + 4;
        } else {
            continue;
        }
        if (nal >= b.size()) return false;
        const std::uint8_t h = b[nal];
        if ((h & 0x1D) == 5) return true;
        const int hevc = (h >> 1) & 0x3F;
        return (hevc == 19 || hevc == 20 || hevc == 32 || hevc == 33) && nal + 1 < b.size() &&
               b[nal + 1] == 1;
    }
    return false;
}

}  // namespace quarn::screen::common

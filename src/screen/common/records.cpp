#include "screen/common/records.hpp"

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

#include "screen/client/decoder.hpp"

#include <cstring>
#include <string_view>

#include "screen/client/annexb.hpp"
#include "screen/client/h264_sps.hpp"

namespace quarn::screen::client::decoder {

std::optional<std::pair<std::uint32_t, std::uint32_t>> h264_sps_dimensions(
    std::span<const std::uint8_t> sps) {
    static constexpr std::uint8_t kLong[] = {0, 0, 0, 1};
    static constexpr std::uint8_t kShort[] = {0, 0, 1};
    if (sps.size() >= 4 && std::memcmp(sps.data(), kLong, 4) == 0)
        sps = sps.subspan(4);
    else if (sps.size() >= 3 && std::memcmp(sps.data(), kShort, 3) == 0)
        sps = sps.subspan(3);
    if (sps.empty() || (sps[0] & 0x1F) != 7) return std::nullopt;
    const auto payload = annexb::unescape(sps.subspan(1));
    BitReader r(payload, 31);
    auto head = detail::read_h264_sps_head(r);
    if (!head) return std::nullopt;
    const std::uint64_t field = head->frame_mbs_only ? 1 : 2;
    const std::uint64_t w = std::uint64_t{head->width_mbs} * 16;
    const std::uint64_t h = std::uint64_t{head->height_units} * 16 * field;
    const std::uint64_t crop_w = 2 * (std::uint64_t{head->crop_left} + head->crop_right);
    const std::uint64_t crop_h = 2 * field * (std::uint64_t{head->crop_top} + head->crop_bottom);
    if (crop_w >= w || crop_h >= h || w > 0xFFFFFFFFu || h > 0xFFFFFFFFu) return std::nullopt;
    return std::pair{static_cast<std::uint32_t>(w - crop_w), static_cast<std::uint32_t>(h - crop_h)};
}

std::uint8_t decoder_preference(const char* value) {
    if (!value) return kPreferAutomatic;
    const std::string_view v(value);
    if (v == "hardware") return kPreferHardware;
    if (v == "software") return kPreferSoftware;
    return kPreferAutomatic;
}

}  // namespace quarn::screen::client::decoder

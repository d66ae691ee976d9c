/*
 * Finds a stream's colour matrix and range by walking its first parameter set bit by bit as far as
 * the VUI. Field lengths and even the presence of fields depend on earlier values, so unneeded
 * fields are still parsed in stream order to arrive at the right bit. One BitReader carries that
 * position from the codec's own SPS walk into the VUI walk common to both codecs. A failed read or
 * rejected value ends the attempt with an empty result, which becomes descriptor 255.
 */
#include "screen/client/vui.hpp"

#include <array>
#include <vector>

#include "screen/client/annexb.hpp"
#include "screen/client/bit_reader.hpp"
#include "screen/client/h264_sps.hpp"

namespace quarn::screen::client {
namespace detail {

namespace {

// An SPS of these profiles has chroma format, bit depth and scaling fields right after its id.
// Leaving a profile out would make those bits be read as the fields that follow.
bool high_profile(std::uint32_t profile) {
    static constexpr std::array<std::uint32_t, 12> kHigh = {100, 110, 122, 244, 44,  83,
                                                            86,  118, 128, 138, 139, 134};
    for (auto p : kHigh)
        if (p == profile) return true;
    return profile == 135;
}

// A next of 0 ends the coded deltas, and the remaining entries take no bits. With last at 8, a
// delta of -8 gives (8 - 8 + 256) % 256 = 0, so reading stops there.
bool skip_h264_scaling_list(BitReader& r, int size) {
    std::int32_t last = 8, next = 8;
    for (int j = 0; j < size; ++j) {
        if (next != 0) {
            auto delta = r.se();
            if (!delta) return false;
            next = static_cast<std::int32_t>((static_cast<std::int64_t>(last) + *delta + 256) % 256);
            if (next < 0) next += 256;
        }
        if (next != 0) last = next;
    }
    return true;
}

}  // namespace

// On success the reader stands at vui_parameters_present_flag, which sps_colour reads next; adding
// or dropping a read here breaks that.
std::optional<H264SpsHead> read_h264_sps_head(BitReader& r) {
    auto profile = r.bits(8);
    if (!profile || !r.skip(16) || !r.ue()) return std::nullopt;  // constraint flags, level, sps id
    if (high_profile(*profile)) {
        auto chroma = r.ue();
        if (!chroma) return std::nullopt;
        if (*chroma == 3 && !r.bit()) return std::nullopt;
        if (!r.ue() || !r.ue() || !r.bit()) return std::nullopt;  // bit depths, transform bypass
        auto scaling = r.bit();
        if (!scaling) return std::nullopt;
        if (*scaling) {
            // 4:4:4 has six 8x8 lists instead of two. The first six lists are 4x4 with 16 entries,
            // the later ones have 64.
            const int lists = *chroma == 3 ? 12 : 8;
            for (int i = 0; i < lists; ++i) {
                auto present = r.bit();
                if (!present) return std::nullopt;
                if (*present && !skip_h264_scaling_list(r, i < 6 ? 16 : 64)) return std::nullopt;
            }
        }
    }
    if (!r.ue()) return std::nullopt;  // log2_max_frame_num_minus4
    auto poc_type = r.ue();
    if (!poc_type) return std::nullopt;
    if (*poc_type == 0) {
        if (!r.ue()) return std::nullopt;
    } else if (*poc_type == 1) {
        if (!r.bit() || !r.se() || !r.se()) return std::nullopt;
        auto cycle = r.ue();
        if (!cycle) return std::nullopt;
        for (std::uint32_t i = 0; i < *cycle; ++i)
            if (!r.se()) return std::nullopt;
    }
    if (!r.ue() || !r.bit()) return std::nullopt;  // max_num_ref_frames, gaps allowed
    auto w = r.ue();
    auto h = r.ue();
    auto frame_mbs_only = r.bit();
    if (!w || !h || !frame_mbs_only) return std::nullopt;
    if (!*frame_mbs_only && !r.bit()) return std::nullopt;  // mb_adaptive_frame_field
    if (!r.bit()) return std::nullopt;                      // direct_8x8_inference
    auto cropping = r.bit();
    if (!cropping) return std::nullopt;
    H264SpsHead head;
    // Sizes are coded minus one: 119 means 120 macroblocks, or 1920 luma samples. A height unit is
    // one macroblock row if frame_mbs_only is set and two otherwise, so the flag is returned with
    // it.
    head.width_mbs = *w + 1;
    head.height_units = *h + 1;
    head.frame_mbs_only = *frame_mbs_only;
    if (*cropping) {
        auto left = r.ue(), right = r.ue(), top = r.ue(), bottom = r.ue();
        if (!left || !right || !top || !bottom) return std::nullopt;
        head.crop_left = *left;
        head.crop_right = *right;
        head.crop_top = *top;
        head.crop_bottom = *bottom;
    }
    return head;
}

}  // namespace detail

namespace vui {
namespace {

// The general and sub-layer profile, tier and level of an HEVC SPS.
bool skip_profile_tier_level(BitReader& r, std::uint32_t max_sub_layers_minus1) {
    if (!r.skip(96)) return false;
    // The count comes from a 3-bit field, so at most 7 of the 8 slots are filled.
    std::array<bool, 8> profile{}, level{};
    for (std::uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
        auto p = r.bit(), l = r.bit();
        if (!p || !l) return false;
        profile[i] = *p;
        level[i] = *l;
    }
    // Once there is a sub-layer, the flags are padded to eight pairs: 2 sub-layers have 4 flag
    // bits, then 2 * (8 - 2) = 12 bits of padding.
    if (max_sub_layers_minus1 > 0 && !r.skip(2 * (8 - max_sub_layers_minus1))) return false;
    for (std::uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
        if (profile[i] && !r.skip(88)) return false;
        if (level[i] && !r.skip(8)) return false;
    }
    return true;
}

// Size 0 has 16 coefficients and the others 64; sizes 2 and 3 put a DC value in front. Size 3 has
// only matrices 0 and 3, hence the step of 3. A list predicted from another holds just a reference
// delta.
bool skip_hevc_scaling_list_data(BitReader& r) {
    for (int size = 0; size < 4; ++size) {
        for (int matrix = 0; matrix < 6; matrix += size == 3 ? 3 : 1) {
            auto pred_mode = r.bit();
            if (!pred_mode) return false;
            if (!*pred_mode) {
                if (!r.ue()) return false;
                continue;
            }
            const int coefs = std::min(64, 1 << (4 + (size << 1)));
            if (size > 1 && !r.se()) return false;
            for (int i = 0; i < coefs; ++i)
                if (!r.se()) return false;
        }
    }
    return true;
}

// Picture order offsets, nearest first on both sides. They are kept because the next set may be
// predicted from this one, and its number of flags then depends on count().
struct RefPicSet {
    std::vector<std::int32_t> negative;  // DeltaPocS0
    std::vector<std::int32_t> positive;  // DeltaPocS1
    std::size_t count() const { return negative.size() + positive.size(); }
};

constexpr std::size_t kMaxDeltaPocs = 32;

// One st_ref_pic_set of an SPS; the sets read before it are in `sets`.
bool read_st_ref_pic_set(BitReader& r, std::vector<RefPicSet>& sets) {
    const std::size_t idx = sets.size();
    bool inter = false;
    if (idx != 0) {
        auto b = r.bit();
        if (!b) return false;
        inter = *b;
    }
    RefPicSet set;
    if (inter) {
        // Within an SPS, prediction uses the set directly before. This reference points into
        // `sets`, so nothing may be appended until its last use.
        const RefPicSet& ref = sets[idx - 1];
        auto sign = r.bit();
        auto abs_minus1 = r.ue();
        if (!sign || !abs_minus1 || *abs_minus1 > 32767) return false;
        const std::int32_t delta_rps = (*sign ? -1 : 1) * static_cast<std::int32_t>(*abs_minus1 + 1);
        const std::size_t n = ref.count();
        // Entries cover the reference set's negatives, then its positives, then the reference
        // picture itself at index n. The second flag is coded only when the first is 0; otherwise
        // the entry stays true.
        std::vector<bool> use_delta(n + 1, true);
        for (std::size_t j = 0; j <= n; ++j) {
            auto used = r.bit();
            if (!used) return false;
            if (!*used) {
                auto u = r.bit();
                if (!u) return false;
                use_delta[j] = *u;
            }
        }
        const std::size_t neg = ref.negative.size();
        const std::size_t pos = ref.positive.size();
        // Shifted offsets can change sign, so both old lists feed the new one. This order keeps it
        // nearest first: {-1, -3} and {2} with delta_rps -4 give -2, -4, -5, -7. An offset that
        // lands on 0 goes into neither list.
        for (std::size_t j = pos; j-- > 0;) {
            const std::int32_t d = ref.positive[j] + delta_rps;
            if (d < 0 && use_delta[neg + j]) set.negative.push_back(d);
        }
        if (delta_rps < 0 && use_delta[n]) set.negative.push_back(delta_rps);
        for (std::size_t j = 0; j < neg; ++j) {
            const std::int32_t d = ref.negative[j] + delta_rps;
            if (d < 0 && use_delta[j]) set.negative.push_back(d);
        }
        // The mirrored walk for the positive side: the same lists with delta_rps 4 give 1, 3, 4,
        // 6.
        for (std::size_t j = neg; j-- > 0;) {
            const std::int32_t d = ref.negative[j] + delta_rps;
            if (d > 0 && use_delta[j]) set.positive.push_back(d);
        }
        if (delta_rps > 0 && use_delta[n]) set.positive.push_back(delta_rps);
        for (std::size_t j = 0; j < pos; ++j) {
            const std::int32_t d = ref.positive[j] + delta_rps;
            if (d > 0 && use_delta[neg + j]) set.positive.push_back(d);
        }
    } else {
        auto neg = r.ue();
        auto pos = r.ue();
        if (!neg || !pos || *neg > kMaxDeltaPocs || *pos > kMaxDeltaPocs) return false;
        std::int32_t poc = 0;
        // Each step is coded minus one from the previous offset, so 0 then 1 gives -1 and -3. The
        // bit after it is read only to move on.
        for (std::uint32_t i = 0; i < *neg; ++i) {
            auto d = r.ue();
            if (!d || *d > 32767 || !r.bit()) return false;
            poc -= static_cast<std::int32_t>(*d + 1);
            set.negative.push_back(poc);
        }
        poc = 0;
        for (std::uint32_t i = 0; i < *pos; ++i) {
            auto d = r.ue();
            if (!d || *d > 32767 || !r.bit()) return false;
            poc += static_cast<std::int32_t>(*d + 1);
            set.positive.push_back(poc);
        }
    }
    // The limit is on both lists together: 20 negative and 20 positive offsets pass the separate
    // checks but fail here. Prediction can also grow a set of 32 to 33.
    if (set.count() > kMaxDeltaPocs) return false;
    sets.push_back(std::move(set));
    return true;
}

// Reads an HEVC SPS up to its vui_parameters_present_flag; the flag's value.
std::optional<bool> hevc_sps_to_vui(BitReader& r) {
    if (!r.skip(4)) return std::nullopt;  // sps_video_parameter_set_id
    auto max_sub_layers_minus1 = r.bits(3);
    if (!max_sub_layers_minus1 || !r.skip(1)) return std::nullopt;
    if (!skip_profile_tier_level(r, *max_sub_layers_minus1)) return std::nullopt;
    if (!r.ue()) return std::nullopt;  // sps_seq_parameter_set_id
    auto chroma = r.ue();
    if (!chroma) return std::nullopt;
    if (*chroma == 3 && !r.bit()) return std::nullopt;
    if (!r.ue() || !r.ue()) return std::nullopt;  // picture size
    auto window = r.bit();
    if (!window) return std::nullopt;
    if (*window)
        for (int i = 0; i < 4; ++i)
            if (!r.ue()) return std::nullopt;
    if (!r.ue() || !r.ue()) return std::nullopt;  // bit depths
    auto log2_poc_lsb_minus4 = r.ue();
    if (!log2_poc_lsb_minus4 || *log2_poc_lsb_minus4 > 12) return std::nullopt;
    auto ordering_all = r.bit();
    if (!ordering_all) return std::nullopt;
    // With the flag set there is one triple per sub-layer, otherwise a single one: for a value of
    // 2, three triples or one.
    for (std::uint32_t i = *ordering_all ? 0 : *max_sub_layers_minus1; i <= *max_sub_layers_minus1; ++i)
        if (!r.ue() || !r.ue() || !r.ue()) return std::nullopt;
    for (int i = 0; i < 6; ++i)
        if (!r.ue()) return std::nullopt;  // block sizes and transform depths
    auto scaling = r.bit();
    if (!scaling) return std::nullopt;
    if (*scaling) {
        auto present = r.bit();
        if (!present) return std::nullopt;
        if (*present && !skip_hevc_scaling_list_data(r)) return std::nullopt;
    }
    if (!r.skip(2)) return std::nullopt;  // amp, sample adaptive offset
    auto pcm = r.bit();
    if (!pcm) return std::nullopt;
    if (*pcm && (!r.skip(8) || !r.ue() || !r.ue() || !r.bit())) return std::nullopt;
    auto sets = r.ue();
    if (!sets || *sets > 64) return std::nullopt;
    std::vector<RefPicSet> rps;
    for (std::uint32_t i = 0; i < *sets; ++i)
        if (!read_st_ref_pic_set(r, rps)) return std::nullopt;
    auto long_term = r.bit();
    if (!long_term) return std::nullopt;
    if (*long_term) {
        auto n = r.ue();
        if (!n || *n > 32) return std::nullopt;
        // Each entry is an order count of log2_poc_lsb_minus4 + 4 bits and a flag, so a coded 4
        // makes 9 bits.
        for (std::uint32_t i = 0; i < *n; ++i)
            if (!r.skip(*log2_poc_lsb_minus4 + 4 + 1)) return std::nullopt;
    }
    if (!r.skip(2)) return std::nullopt;  // temporal MVP, strong intra smoothing
    return r.bit();
}

// The VUI's video signal type up to matrix_coefficients.
std::optional<Colour> read_vui_colour(BitReader& r) {
    auto aspect = r.bit();
    if (!aspect) return std::nullopt;
    if (*aspect) {
        auto idc = r.bits(8);
        if (!idc) return std::nullopt;
        if (*idc == 255 && !r.skip(32)) return std::nullopt;
    }
    auto overscan = r.bit();
    if (!overscan) return std::nullopt;
    if (*overscan && !r.bit()) return std::nullopt;
    auto signal = r.bit();
    if (!signal || !*signal) return std::nullopt;
    if (!r.skip(3)) return std::nullopt;  // video_format
    auto full = r.bit();
    auto described = r.bit();
    // A range without a colour description is dropped, as the matrix would be unknown.
    if (!full || !described || !*described) return std::nullopt;
    if (!r.skip(16)) return std::nullopt;  // primaries, transfer
    auto coefficients = r.bits(8);
    if (!coefficients) return std::nullopt;
    auto matrix = matrix_from_coefficients(*coefficients);
    if (!matrix) return std::nullopt;
    return Colour{*matrix, *full};
}

}  // namespace

std::optional<YuvMatrix> matrix_from_coefficients(std::uint32_t c) {
    switch (c) {
        case 1:
        case 7:
            return YuvMatrix::Bt709;
        // 4 (FCC) and 5 (BT.470 B/G) share BT.601's weights; showing them with BT.709's shifts colours.
        case 2:
        case 3:
        case 4:
        case 5:
        case 6:
            return YuvMatrix::Bt601;
        case 9:
            return YuvMatrix::Bt2020;
        // Codes with no YuvMatrix counterpart, such as 0 for RGB, count as not signalled.
        default:
            return std::nullopt;
    }
}

std::optional<Colour> sps_colour(std::uint8_t codec, std::span<const std::uint8_t> bytes) {
    std::size_t i = 0, zeros = 0;
    // The buffer has to begin with a start code: 00 00 01 and 00 00 00 01 pass, 00 01 does not.
    while (i < bytes.size() && bytes[i] == 0)
        ++i, ++zeros;
    if (i >= bytes.size() || bytes[i] != 1 || zeros < 2) return std::nullopt;
    ++i;
    // The first unit only: up to the next start code.
    std::span<const std::uint8_t> rest = bytes.subspan(i);
    const auto units = annexb::split_annexb(bytes);
    if (!units.empty()) rest = units.front();
    // The NAL header is skipped without looking at the unit type, so the caller must put the SPS
    // first.
    const std::size_t header = codec == annexb::kHevc ? 2 : 1;
    if (rest.size() <= header) return std::nullopt;
    // Emulation prevention bytes are not part of the syntax and would shift the fields behind
    // them.
    const auto payload = annexb::unescape(rest.subspan(header));
    BitReader r(payload, 32);
    if (codec == annexb::kHevc) {
        auto vui = hevc_sps_to_vui(r);
        if (!vui || !*vui) return std::nullopt;
    } else {
        // The values are not needed, only the position the reader ends up at.
        if (!detail::read_h264_sps_head(r)) return std::nullopt;
        auto vui = r.bit();
        if (!vui || !*vui) return std::nullopt;
    }
    return read_vui_colour(r);
}

std::uint8_t colour_descriptor(const std::optional<Colour>& colour) {
    if (!colour) return 255;
    // Full-range BT.2020 gives 2 + 4 = 6, the highest code for a signalled colour, so 255 stays
    // distinct.
    return static_cast<std::uint8_t>(static_cast<std::uint8_t>(colour->first) + (colour->second ? 4 : 0));
}

}  // namespace vui
}  // namespace quarn::screen::client

/*
 * Cuts an H.264 or HEVC byte stream into its units at the start codes, and sorts, rejoins and
 * unescapes them. The other functions that take a whole access unit build on split_annexb and
 * nal_type. Units are views, so the input buffer must outlive them; join and unescape return
 * copies.
 */
#include "screen/client/annexb.hpp"

#include <array>

namespace quarn::screen::client::annexb {

// 00 00 00 01 67 00 00 01 68 gives the units 67 and 68. Bytes before the first start code are
// dropped, and so are empty units.
std::vector<Nal> split_annexb(std::span<const std::uint8_t> b) {
    std::vector<Nal> out;
    const std::size_t n = b.size();
    std::size_t i = 0;
    std::optional<std::size_t> start;  // first byte of the current unit
    while (i + 2 < n) {
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            if (start) {
                // A 4-byte start code's leading zero belongs to the code, not to the unit before it.
                std::size_t end = i;
                if (end > *start && b[end - 1] == 0) --end;
                if (end > *start) out.push_back(b.subspan(*start, end - *start));
            }
            i += 3;
            start = i;
            continue;
        }
        ++i;
    }
    if (start && *start < n) out.push_back(b.subspan(*start));
    return out;
}

std::optional<std::uint8_t> nal_type(std::uint8_t codec, Nal nal) {
    // The HEVC type sits in bits 1 to 6 of a two-byte header: 0x40 gives 32. Any other codec value
    // is read as H.264, where 0x67 gives 7.
    if (codec == kHevc) {
        if (nal.size() < 2) return std::nullopt;
        return static_cast<std::uint8_t>((nal[0] >> 1) & 0x3F);
    }
    if (nal.empty()) return std::nullopt;
    return static_cast<std::uint8_t>(nal[0] & 0x1F);
}

bool contains_idr(std::uint8_t codec, std::span<const std::uint8_t> au) {
    for (Nal nal : split_annexb(au)) {
        const auto t = nal_type(codec, nal);
        if (!t) continue;
        if (codec == kHevc ? (*t == 19 || *t == 20) : *t == 5) return true;
    }
    return false;
}

std::vector<Nal> parameter_sets(std::uint8_t codec, std::span<const std::uint8_t> au) {
    const auto units = split_annexb(au);
    // The output follows this order, not the stream's. 0xFF pads the H.264 list and cannot match,
    // as its types end at 31.
    const std::array<std::uint8_t, 3> order =
        codec == kHevc ? std::array<std::uint8_t, 3>{32, 33, 34} : std::array<std::uint8_t, 3>{7, 8, 0xFF};
    std::vector<Nal> out;
    for (std::uint8_t kind : order) {
        for (Nal nal : units)
            if (nal_type(codec, nal) == kind) out.push_back(nal);
    }
    return out;
}

std::vector<std::uint8_t> join(const std::vector<Nal>& units) {
    std::vector<std::uint8_t> out;
    for (Nal nal : units) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), nal.begin(), nal.end());
    }
    return out;
}

std::vector<std::uint8_t> unescape(std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> out;
    out.reserve(payload.size());
    int zeros = 0;
    for (std::uint8_t byte : payload) {
        if (zeros >= 2 && byte == 0x03) {
            // The count restarts, so 00 00 03 03 loses one 03 and not both.
            zeros = 0;
            continue;
        }
        zeros = byte == 0 ? zeros + 1 : 0;
        out.push_back(byte);
    }
    return out;
}

}  // namespace quarn::screen::client::annexb

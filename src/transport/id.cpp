/*
 * Makes request ids from given or random bytes and renders them as UUID text. from_bytes() takes
 * its input unchanged, zeros included, so a caller with foreign bytes tests is_zero() itself,
 * while random() sets the UUID version and variant bits.
 */
#include "transport/id.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

namespace quarn::transport {

RequestId RequestId::from_bytes(std::span<const std::uint8_t, 16> bytes) {
    std::array<std::uint8_t, 16> out{};
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return RequestId(out);
}

RequestId RequestId::random() {
    std::array<std::uint8_t, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw std::runtime_error("The system random generator failed.");
    }
    // Keeps the low nibble and forces the high one: 0xff becomes 0x4f, 0x00 becomes 0x40.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    return RequestId(bytes);                                         // the version bits make it nonzero
}

std::string RequestId::to_string() const {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits: 32 digits and 4
        // hyphens fill the 36 characters reserved.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kDigits[bytes_[i] >> 4]);
        out.push_back(kDigits[bytes_[i] & 0x0f]);
    }
    return out;
}

std::string RequestId::debug_string() const {
    return "RequestId(\"" + to_string() + "\")";
}

bool RequestId::is_zero() const noexcept {
    return std::all_of(bytes_.begin(), bytes_.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace quarn::transport

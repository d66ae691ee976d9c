#pragma once
// RequestId: the 16 opaque bytes that name one request of the request transport in both directions.
// The side that opens a request chooses it; all zeros is reserved. Shown as a lower-case hyphenated
// UUID.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace quarn::transport {

class RequestId {
public:
    constexpr RequestId() = default;  // the reserved zero id
    constexpr explicit RequestId(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}
    static RequestId from_bytes(std::span<const std::uint8_t, 16> bytes);

    // A random version-4 UUID; never zero.
    static RequestId random();

    // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower case.
    std::string to_string() const;
    // RequestId("xxxxxxxx-...")
    std::string debug_string() const;

    const std::array<std::uint8_t, 16>& bytes() const noexcept { return bytes_; }
    bool is_zero() const noexcept;

    friend constexpr auto operator<=>(const RequestId&, const RequestId&) = default;

private:
    std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace quarn::transport

template <>
struct std::hash<quarn::transport::RequestId> {
    std::size_t operator()(const quarn::transport::RequestId& id) const noexcept {
        std::uint64_t a = 0, b = 0;
        for (int i = 0; i < 8; ++i)
            a = (a << 8) | id.bytes()[i];
        for (int i = 8; i < 16; ++i)
            b = (b << 8) | id.bytes()[i];
        return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ULL));
    }
};

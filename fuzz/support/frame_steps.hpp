#pragma once
// Shared by the targets that read a peer's frames from the input: steps of bytes and length-prefixed
// frames, and handshake sides with fixed keys (every run encrypts the same bytes, so found inputs
// replay).

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

#include "core/crypto/message_crypto.hpp"

namespace quarn::fuzz {

struct FrameInput {
    std::span<const std::uint8_t> rest;
    std::optional<std::uint8_t> byte() {
        if (rest.empty()) return std::nullopt;
        const std::uint8_t b = rest[0];
        rest = rest.subspan(1);
        return b;
    }
    // A 16-bit little-endian length and that many bytes (fewer at the end of the input).
    std::optional<std::span<const std::uint8_t>> frame() {
        if (rest.size() < 2) return std::nullopt;
        const std::size_t n = std::min<std::size_t>(rest[0] | (rest[1] << 8), rest.size() - 2);
        const auto f = rest.subspan(2, n);
        rest = rest.subspan(2 + n);
        return f;
    }
};

inline core::crypto::MessageCryptoHandshake fixed_handshake_side(core::crypto::Role role, std::uint8_t seed) {
    core::crypto::Key32 static_key, ephemeral_key;
    static_key.fill(seed);
    ephemeral_key.fill(static_cast<std::uint8_t>(seed + 1));
    auto state = core::crypto::NoiseHandshake::create(
        {.role = role, .prologue = {}, .static_private = static_key, .ephemeral_private = ephemeral_key});
    if (!state) std::abort();
    return core::crypto::MessageCryptoHandshake(std::move(*state));
}

}  // namespace quarn::fuzz

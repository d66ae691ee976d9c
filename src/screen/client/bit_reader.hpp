#pragma once
// A most-significant-bit-first reader over an unescaped NAL payload. Every read reports failure at the
// end of the buffer instead of reading past it.

#include <cstdint>
#include <optional>
#include <span>

namespace quarn::screen::client {

class BitReader {
public:
    // `max_leading_zeros`: an Exp-Golomb code with more leading zero bits than this is refused.
    explicit BitReader(std::span<const std::uint8_t> data, int max_leading_zeros = 31)
        : data_(data), max_zeros_(max_leading_zeros) {}

    std::optional<std::uint32_t> bits(int n) {
        if (n < 0 || n > 32 || left() < static_cast<std::uint64_t>(n)) return std::nullopt;
        std::uint64_t v = 0;
        for (int i = 0; i < n; ++i)
            v = v << 1 | raw_bit();
        return static_cast<std::uint32_t>(v);
    }
    // Skips `n` bits, any count.
    bool skip(std::uint64_t n) {
        if (left() < n) return false;
        pos_ += n;
        return true;
    }
    std::optional<bool> bit() {
        if (left() == 0) return std::nullopt;
        return raw_bit() != 0;
    }
    std::optional<std::uint32_t> ue() {
        int zeros = 0;
        for (;;) {
            auto b = bit();
            if (!b) return std::nullopt;
            if (*b) break;
            if (++zeros > max_zeros_) return std::nullopt;
        }
        auto rest = bits(zeros);
        if (!rest) return std::nullopt;
        const std::uint64_t v = (std::uint64_t{1} << zeros) - 1 + *rest;
        if (v > 0xFFFFFFFFu) return std::nullopt;
        return static_cast<std::uint32_t>(v);
    }
    std::optional<std::int32_t> se() {
        auto k = ue();
        if (!k) return std::nullopt;
        const std::int64_t v = (*k & 1) ? (std::int64_t{*k} + 1) / 2 : -(std::int64_t{*k} / 2);
        return static_cast<std::int32_t>(v);
    }
    std::uint64_t left() const { return data_.size() * 8 - pos_; }

private:
    std::uint32_t raw_bit() {
        const std::uint32_t b = (data_[pos_ / 8] >> (7 - pos_ % 8)) & 1u;
        ++pos_;
        return b;
    }

    std::span<const std::uint8_t> data_;
    std::uint64_t pos_ = 0;
    int max_zeros_;
};

}  // namespace quarn::screen::client

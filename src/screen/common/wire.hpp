/*
 * Builds and splits integers byte by byte with shifts, so neither the host's byte order nor the
 * pointer's alignment matters.
 */
#pragma once
// Little-endian reads and writes of the media protocol's integers.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quarn::screen::common::wire {

template <typename T>
T load(const std::uint8_t* p) {
    T v = 0;
    // Runs from the top byte down: the bytes 34 12 give 0x12, then 0x1234.
    for (std::size_t i = sizeof(T); i-- > 0;)
        v = static_cast<T>((v << 8) | p[i]);
    return v;
}
template <typename T>
void store(std::uint8_t* p, T v) {
    for (std::size_t i = 0; i < sizeof(T); ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
template <typename T>
void append(std::vector<std::uint8_t>& out, T v) {
    for (std::size_t i = 0; i < sizeof(T); ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace quarn::screen::common::wire

// Feeds arbitrary bytes to the recorded-speech decoder as a gzip member. Beyond not crashing: inflating
// never yields more than its bound, is deterministic, and the samples are the inflated bytes.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "server/voice/audio.hpp"

namespace voice = quarn::server::voice;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kLimit = std::size_t{1} << 20;
    const std::span<const std::uint8_t> bytes(data, size);
    const auto inflated = voice::inflate_audio(bytes, kLimit);
    const auto again = voice::inflate_audio(bytes, kLimit);
    if (inflated.has_value() != again.has_value()) std::abort();
    if (inflated) {
        if (inflated->size() > kLimit || *inflated != *again) std::abort();
        const auto samples = voice::inflate_samples(bytes, kLimit);
        if (!samples || samples->size() != inflated->size() / 4) std::abort();
        if (!samples->empty() && std::memcmp(samples->data(), inflated->data(), samples->size() * 4) != 0)
            std::abort();
    } else if (inflated.error().empty() || inflated.error() != again.error()) {
        std::abort();
    }
    if (voice::audio_samples(bytes).size() != size / 4) std::abort();
    return 0;
}

// What a capture device delivers: raw interleaved bytes in one of the three formats, any channel count,
// at the rates the recorder may choose, through conversion, down-mixing, speech keeping and levels.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "app/platform/audio/audio_recorder.hpp"

using namespace quarn::app::platform::audio;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    static constexpr std::uint32_t kRates[] = {4000, 8000, 16000, 44100, 48000};
    static constexpr SampleFormat kFormats[] = {SampleFormat::I16, SampleFormat::U16, SampleFormat::F32};
    const SampleFormat format = kFormats[data[0] % 3];
    const std::size_t channels = 1 + data[1] % 8;
    const std::uint32_t rate = kRates[data[2] % 5];
    data += 3;
    size -= 3;
    RecorderShared shared(rate);
    // Buffers of varying length, cut where the input says.
    while (size > 0) {
        const std::size_t len = std::min<std::size_t>(size, 1 + (static_cast<std::size_t>(data[0]) << 4));
        auto samples = samples_to_float(data, len, format);
        auto mono = downmix_interleaved_to_mono(samples, channels);
        audio_callback(shared, mono);
        data += len;
        size -= len;
        const AsrCapture& c = shared.capture;
        if (c.pending.size() >= c.frame_len || c.pre_roll.size() > c.pre_roll_cap ||
            c.retained.size() > c.max_retained)
            std::abort();
    }
    for (const auto& bars : shared.levels.drain())
        for (auto b : bars)
            if (b < 10 || b > 160) std::abort();
    auto out = resample_to_16k(shared.capture.retained, rate);
    if (rate == 16000 && out.size() != shared.capture.retained.size()) std::abort();
    return 0;
}

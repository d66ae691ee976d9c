#include "server/voice/audio.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace quarn::server::voice {

namespace {

std::string exceeds(std::size_t limit) {
    return "audio exceeds " + std::to_string(limit >> 20) + " MiB";
}

// Inflates one gzip member, handing each produced piece to `sink(data, size)`; the total, or the error
// once more than `limit` bytes came out.
template <class Sink>
expected<std::size_t, std::string> inflate_member(std::span<const std::uint8_t> gzip, std::size_t limit,
                                                  Sink&& sink) {
    z_stream stream{};
    // 16 + MAX_WBITS: a gzip wrapper, nothing else.
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return unexpected(std::string("inflate init failed"));
    struct End {
        z_stream* s;
        ~End() { inflateEnd(s); }
    } end{&stream};

    std::array<std::uint8_t, 64 * 1024> piece;
    std::size_t produced = 0;
    std::size_t consumed = 0;
    for (;;) {
        // zlib counts in 32-bit units: feed in slices.
        const std::size_t in_slice = std::min<std::size_t>(gzip.size() - consumed, 1u << 30);
        stream.next_in = const_cast<Bytef*>(gzip.data() + consumed);
        stream.avail_in = static_cast<uInt>(in_slice);
        stream.next_out = piece.data();
        stream.avail_out = static_cast<uInt>(piece.size());
        const int rc = inflate(&stream, Z_NO_FLUSH);
        consumed += in_slice - stream.avail_in;
        const std::size_t out = piece.size() - stream.avail_out;
        if (out > limit - produced) return unexpected(exceeds(limit));
        sink(piece.data(), produced, out);
        produced += out;
        if (rc == Z_STREAM_END) return produced;
        if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR)
            return unexpected(std::string(stream.msg ? stream.msg : "invalid gzip data"));
        if (rc == Z_MEM_ERROR) return unexpected(std::string("out of memory"));
        if (rc == Z_BUF_ERROR || rc == Z_OK) {
            // No progress possible without more input: the member ends early.
            if (consumed == gzip.size() && out == 0)
                return unexpected(std::string("unexpected end of gzip stream"));
            continue;
        }
        return unexpected(std::string(stream.msg ? stream.msg : "inflate failed"));
    }
}

// Two passes: the size first (nothing kept), then into storage of exactly that size. A member that
// inflates past the bound costs no memory, and a valid one no regrowth copies.
template <class Storage>
expected<Storage, std::string> inflate_exact(std::span<const std::uint8_t> gzip, std::size_t limit,
                                             std::size_t element) {
    auto size = inflate_member(gzip, limit, [](const std::uint8_t*, std::size_t, std::size_t) {});
    if (!size) return unexpected(size.error());
    Storage storage((*size + element - 1) / element);
    auto* bytes = reinterpret_cast<std::uint8_t*>(storage.data());
    auto filled =
        inflate_member(gzip, *size, [bytes](const std::uint8_t* data, std::size_t at, std::size_t n) {
            // Empty audio has no storage at all: memcpy is not to be handed its null pointer.
            if (n > 0) std::memcpy(bytes + at, data, n);
        });
    if (!filled) return unexpected(filled.error());
    storage.resize(*size / element);
    return storage;
}

}  // namespace

expected<std::vector<std::uint8_t>, std::string> inflate_audio(std::span<const std::uint8_t> gzip,
                                                               std::size_t limit) {
    return inflate_exact<std::vector<std::uint8_t>>(gzip, limit, 1);
}

expected<std::vector<float>, std::string> inflate_samples(std::span<const std::uint8_t> gzip,
                                                          std::size_t limit) {
    auto samples = inflate_exact<std::vector<float>>(gzip, limit, 4);
    if (samples && std::endian::native != std::endian::little) {
        for (auto& sample : *samples)
            sample = std::bit_cast<float>(std::byteswap(std::bit_cast<std::uint32_t>(sample)));
    }
    return samples;
}

std::vector<float> audio_samples(std::span<const std::uint8_t> bytes) {
    std::vector<float> samples(bytes.size() / 4);
    if constexpr (std::endian::native == std::endian::little) {
        if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
    } else {
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const std::uint8_t* b = bytes.data() + i * 4;
            samples[i] = std::bit_cast<float>(std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 |
                                              std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24);
        }
    }
    return samples;
}

}  // namespace quarn::server::voice

/*
 * Builds the upload body in a single buffer and makes the boundary that frames it; the caller must
 * announce that same boundary in its request header.
 */
#include "server/addon/multipart.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "server/addon/wav.hpp"

namespace quarn::server::addon {

std::string multipart_boundary() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = static_cast<unsigned __int128>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
    const unsigned __int128 mixed = nanos ^ static_cast<unsigned __int128>(::getpid());
    // The upper half is zero unless the clock stands before 1970, when the negative count widens
    // to leading ones. With nanoseconds 0x10 and process id 0x3 the suffix is "13".
    const auto high = static_cast<std::uint64_t>(mixed >> 64);
    const auto low = static_cast<std::uint64_t>(mixed);
    return high ? fmt::format("----ostrelsupervisor{:x}{:016x}", high, low)
                : fmt::format("----ostrelsupervisor{:x}", low);
}

std::string wav_form_body(std::span<const float> samples, const std::string& boundary) {
    const std::string head = "--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\n"
                             "Content-Type: audio/wav\r\n\r\n";
    const std::string tail = "\r\n--" + boundary + "--\r\n";
    std::string body;
    body.resize(head.size() + wav_size(samples.size()) + tail.size());
    char* out = body.data();
    out = std::copy(head.begin(), head.end(), out);
    // The WAV must fill exactly wav_size(samples.size()) bytes, since the size above and the
    // tail's place below both rest on it.
    write_wav(samples, reinterpret_cast<std::uint8_t*>(out));
    out += wav_size(samples.size());
    std::copy(tail.begin(), tail.end(), out);
    return body;
}

}  // namespace quarn::server::addon

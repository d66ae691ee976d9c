#pragma once
// Helpers of the voice tests: recorded speech compressed the way the application sends it.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <vector>

namespace quarn::test {

// One gzip member of `data`.
inline std::vector<std::uint8_t> gzip(const std::vector<std::uint8_t>& data) {
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::vector<std::uint8_t> out(deflateBound(&stream, data.size()));
    stream.next_in = const_cast<Bytef*>(data.data());
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

}  // namespace quarn::test

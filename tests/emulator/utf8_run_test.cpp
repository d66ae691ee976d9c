/*
 * Compares the bulk UTF-8 decoders with the byte-wise one on random text. mixed_text builds the
 * input, and the test runs decode_utf8_run and decode_utf8_run_ssse3 over the same bytes, then
 * walks the result with decode_utf8_at. The fixed seed makes each run repeat the same rounds.
 */
#include "emulator/utf8_run.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "emulator/parser.hpp"

namespace quarn::emulator {
namespace {

// Text of characters of every length with, now and then, a malformed sequence or a control byte.
std::string mixed_text(std::mt19937& rng, std::size_t chars, bool faults) {
    // The zero byte needs the counted constructor; built from a literal it would be an empty
    // string.
    static const std::vector<std::string> bad = {
        "\x80",              // stray continuation byte
        "\xC0\xAF",          // overlong
        "\xE0\x80\xAF",      // overlong
        "\xED\xA0\x80",      // surrogate
        "\xF4\x90\x80\x80",  // past U+10FFFF
        "\xF8\x88\x80\x80",  // five-byte lead
        "\xE4\xB8",          // cut short
        "\x1B",
        "\x01",
        "\x1F",
        "\x7F",
        std::string(1, '\0'),
    };
    // The gaps leave out DEL, the C1 controls and the surrogates, so faults come only from the
    // list above.
    static const char32_t ranges[][2] = {
        {0x20, 0x7E}, {0xA1, 0x7FF}, {0x800, 0xD7FF}, {0xE000, 0xFFFF}, {0x10000, 0x10FFFF}};
    std::string s;
    for (std::size_t i = 0; i < chars; ++i) {
        if (faults && rng() % 200 == 0) {
            s += bad[rng() % bad.size()];
            continue;
        }
        // Picking a range first keeps short encodings frequent; a uniform pick over all code
        // points would give mostly four-byte ones.
        const auto& r = ranges[rng() % std::size(ranges)];
        const char32_t c = r[0] + rng() % (r[1] - r[0] + 1);
        std::uint8_t buf[4];
        if (c < 0x80) {
            s.push_back(static_cast<char>(c));
            continue;
        }
        const unsigned n = c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        static const std::uint8_t lead[5] = {0, 0, 0xC0, 0xE0, 0xF0};
        char32_t v = c;
        // Fills the tail from the last byte, six bits at a time, and leaves the lead's bits in v.
        // U+4E2D gives AD, then B8, then E0 | 4 = E4.
        for (unsigned k = n - 1; k > 0; --k, v >>= 6)
            buf[k] = static_cast<std::uint8_t>(0x80 | (v & 0x3F));
        buf[0] = static_cast<std::uint8_t>(lead[n] | v);
        s.append(reinterpret_cast<const char*>(buf), n);
    }
    return s;
}

// The AVX2 path takes exactly what the SSSE3 path takes, and both decode what the byte-wise decoder
// decodes, wherever a run starts and however much room it has.
TEST(Utf8Run, PathsAgreeWithTheBytewiseDecoder) {
    if (!detail::have_utf8_run_decoder()) GTEST_SKIP() << "No bulk decoder on this processor.";
    std::mt19937 rng(5);
    for (int round = 0; round < 300; ++round) {
        // Every third round has no faults. The four zero bytes stay outside avail but remain
        // readable, as decode_utf8_at is given no length.
        const std::string text = mixed_text(rng, 40 + rng() % 400, round % 3 != 0) + std::string(4, '\0');
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
        const std::size_t avail = text.size() - 4;
        // The start ignores character boundaries, so a run may begin on a continuation byte.
        const std::size_t start = rng() % 8;
        if (start >= avail) continue;
        // Room may be smaller than the text needs, so a run can also end for lack of output space.
        const std::size_t room = detail::utf8_run_min_room + rng() % 300;
        std::vector<char32_t> a(room, 0), b(room, 0);
        std::size_t made_a = 0, made_b = 0;
        const std::size_t took_a =
            detail::decode_utf8_run(bytes + start, avail - start, a.data(), room, made_a);
        const std::size_t took_b =
            detail::decode_utf8_run_ssse3(bytes + start, avail - start, b.data(), room, made_b);
        ASSERT_EQ(took_a, took_b) << "round " << round;
        ASSERT_EQ(made_a, made_b) << "round " << round;
        std::size_t at = start;
        for (std::size_t i = 0; i < made_a; ++i) {
            ASSERT_EQ(a[i], b[i]) << "round " << round << " char " << i;
            std::uint32_t cp = 0;
            const unsigned n = decode_utf8_at(bytes + at, cp);
            ASSERT_NE(n, 0u) << "round " << round << " char " << i;
            ASSERT_EQ(a[i], cp) << "round " << round << " char " << i;
            at += n;
        }
        // The byte-wise lengths must add up to the bytes reported as taken; a run that makes no
        // characters must therefore take no bytes.
        EXPECT_EQ(at, start + took_a) << "round " << round;
    }
}

}  // namespace
}  // namespace quarn::emulator

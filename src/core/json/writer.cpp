#include "core/json/writer.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>

#include "core/json/number_format.hpp"
#include "core/json/string_stops.hpp"
#include "core/utf8.hpp"

#if defined(__SSE2__)
#include <tmmintrin.h>
#endif

namespace quarn::core::json {

namespace {

// 0 = copy as is, 1 = needs an escape, 2 = start of a multi-byte UTF-8 sequence (checked).
constexpr std::array<std::uint8_t, 256> make_escape_class() {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 0x20; ++c)
        t[c] = 1;
    t['"'] = 1;
    t['\\'] = 1;
    for (int c = 0x80; c < 0x100; ++c)
        t[c] = 2;
    return t;
}
constexpr auto kEscapeClass = make_escape_class();

struct ByteText {
    char text[4];
    std::uint8_t size;
};
constexpr std::array<ByteText, 256> make_byte_texts() {
    std::array<ByteText, 256> t{};
    for (int v = 0; v < 256; ++v) {
        auto& e = t[v];
        if (v >= 100) {
            e.text[0] = static_cast<char>('0' + v / 100);
            e.text[1] = static_cast<char>('0' + v / 10 % 10);
            e.text[2] = static_cast<char>('0' + v % 10);
            e.size = 3;
        } else if (v >= 10) {
            e.text[0] = static_cast<char>('0' + v / 10);
            e.text[1] = static_cast<char>('0' + v % 10);
            e.size = 2;
        } else {
            e.text[0] = static_cast<char>('0' + v);
            e.size = 1;
        }
        e.text[3] = ',';
    }
    return t;
}
constexpr auto kByteTexts = make_byte_texts();

}  // namespace

void Writer::newline_indent() {
    out_.push_back('\n');
    out_.append(depth_ * 2, ' ');
}

void Writer::prefix_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (need_comma_) out_.push_back(',');
    if (style_ == Style::Pretty && depth_ > 0) newline_indent();
}

void Writer::begin_object() {
    prefix_value();
    out_.push_back('{');
    ++depth_;
    need_comma_ = false;
}

void Writer::end_object() {
    --depth_;
    if (style_ == Style::Pretty && need_comma_) newline_indent();
    out_.push_back('}');
    need_comma_ = true;
}

void Writer::begin_array() {
    prefix_value();
    out_.push_back('[');
    ++depth_;
    need_comma_ = false;
}

void Writer::end_array() {
    --depth_;
    if (style_ == Style::Pretty && need_comma_) newline_indent();
    out_.push_back(']');
    need_comma_ = true;
}

void Writer::key(std::string_view name) {
    if (need_comma_) out_.push_back(',');
    if (style_ == Style::Pretty) newline_indent();
    escape(name);
    out_ += style_ == Style::Pretty ? ": " : ":";
    after_key_ = true;
    need_comma_ = false;
}

void Writer::null() {
    prefix_value();
    out_ += "null";
    need_comma_ = true;
}

void Writer::boolean(bool value) {
    prefix_value();
    out_ += value ? "true" : "false";
    need_comma_ = true;
}

void Writer::unsigned_integer(std::uint64_t value) {
    prefix_value();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, r.ptr);
    need_comma_ = true;
}

void Writer::signed_integer(std::int64_t value) {
    prefix_value();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, r.ptr);
    need_comma_ = true;
}

void Writer::number(double value) {
    prefix_value();
    if (!append_double(out_, value)) out_ += "null";
    need_comma_ = true;
}

void Writer::number(float value) {
    prefix_value();
    if (!append_float(out_, value)) out_ += "null";
    need_comma_ = true;
}

void Writer::string(std::string_view value) {
    prefix_value();
    escape(value);
    need_comma_ = true;
}

void Writer::raw_value(std::string_view json) {
    prefix_value();
    out_ += json;
    need_comma_ = true;
}

void Writer::byte_list(std::span<const std::uint8_t> bytes) {
    if (style_ == Style::Pretty) {
        begin_array();
        for (auto b : bytes)
            unsigned_integer(b);
        end_array();
        return;
    }
    prefix_value();
    const std::size_t start = out_.size();
    // Each byte takes at most four characters with its comma; write into place, then trim.
    out_.resize(start + 2 + bytes.size() * 4);
    char* p = out_.data() + start;
    *p++ = '[';
    for (auto b : bytes) {
        const auto& t = kByteTexts[b];
        std::memcpy(p, t.text, 4);  // digits then a comma; a shorter number's comma is overwritten
        p += t.size;
        *p++ = ',';
    }
    if (!bytes.empty()) --p;  // drop the last comma
    *p++ = ']';
    out_.resize(static_cast<std::size_t>(p - out_.data()));
    need_comma_ = true;
}

namespace {

// Input bytes escaped per step straight into the output, which has six bytes of room for each (the
// longest escape, "\u00XX") and a word of slack for the whole-word copies.
constexpr std::size_t kEscapeBlock = 4096;
constexpr std::size_t kEscapeRoom = 6;
constexpr std::size_t kEscapeSlack = 16;

// The two-byte escapes ('"', '\\', \b, \t, \n, \f, \r) as they are stored; 0 for every other byte.
constexpr std::array<std::uint16_t, 256> make_short_escapes() {
    std::array<std::uint16_t, 256> t{};
    const auto put = [&t](unsigned char c, char e) {
        t[c] = static_cast<std::uint16_t>(std::endian::native == std::endian::little ? '\\' | (e << 8)
                                                                                     : ('\\' << 8) | e);
    };
    put('"', '"');
    put('\\', '\\');
    put('\b', 'b');
    put('\t', 't');
    put('\n', 'n');
    put('\f', 'f');
    put('\r', 'r');
    return t;
}
constexpr auto kShortEscapes = make_short_escapes();

char* escape_byte(unsigned char c, char* d) {
    static constexpr char kHex[] = "0123456789abcdef";
    *d++ = '\\';
    switch (c) {
        case '"':
            *d++ = '"';
            break;
        case '\\':
            *d++ = '\\';
            break;
        case '\b':
            *d++ = 'b';
            break;
        case '\t':
            *d++ = 't';
            break;
        case '\n':
            *d++ = 'n';
            break;
        case '\f':
            *d++ = 'f';
            break;
        case '\r':
            *d++ = 'r';
            break;
        default:
            std::memcpy(d, "u00", 3);
            d += 3;
            *d++ = kHex[c >> 4];
            *d++ = kHex[c & 0xF];
    }
    return d;
}

#if defined(__SSE2__)
// Where each output byte of eight escaped input bytes comes from, by the mask of the ones that take a
// short escape: input byte i is index i, its escape letter index 8 + i, and the backslash before it (and
// every byte past the end) 0x80, which the shuffle makes zero.
struct ShortEscapeShuffles {
    alignas(16) std::uint8_t index[256][16];
    std::uint8_t size[256];  // output bytes
};
constexpr ShortEscapeShuffles make_short_escape_shuffles() {
    ShortEscapeShuffles t{};
    for (unsigned mask = 0; mask < 256; ++mask) {
        unsigned j = 0;
        for (unsigned i = 0; i < 8; ++i) {
            if (mask >> i & 1) {
                t.index[mask][j++] = 0x80;
                t.index[mask][j++] = static_cast<std::uint8_t>(8 + i);
            } else {
                t.index[mask][j++] = static_cast<std::uint8_t>(i);
            }
        }
        t.size[mask] = static_cast<std::uint8_t>(j);
        while (j < 16)
            t.index[mask][j++] = 0x80;
    }
    return t;
}
constexpr auto kShortEscapeShuffles = make_short_escape_shuffles();

const bool kHasSsse3 = __builtin_cpu_supports("ssse3");

// Eight bytes and their escape letters (in the upper half of `source`) expanded by the mask of the
// bytes that take one; the output grows by a byte per escape.
__attribute__((target("ssse3"))) char* expand_short_escapes(__m128i source, unsigned mask, char* d) {
    const __m128i index = _mm_load_si128(reinterpret_cast<const __m128i*>(kShortEscapeShuffles.index[mask]));
    const __m128i backslashes =
        _mm_and_si128(_mm_cmplt_epi8(index, _mm_setzero_si128()), _mm_set1_epi8('\\'));
    detail::store_block(d, _mm_or_si128(_mm_shuffle_epi8(source, index), backslashes));
    return d + kShortEscapeShuffles.size[mask];
}

// Escapes whole blocks of 16 input bytes whose every stop takes a short escape (a line feed, tab,
// quotation mark ...), without a branch per stop: text dense with line feeds has one every few bytes.
// Answers the input bytes done, a multiple of 16; it stops before the first block with another stop.
// The output takes at most 32 bytes per block, stored 16 at a time.
__attribute__((target("ssse3"))) std::size_t escape_short_blocks(const unsigned char* p, std::size_t count,
                                                                 char*& out) {
    // Escape letters of the control bytes below 0x10, by their value; 0 for those without one.
    const __m128i letters_of = _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 'b', 't', 'n', 0, 'f', 'r', 0, 0);
    char* d = out;
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m128i block = detail::load_block(p + i);
        const unsigned stops = detail::block_stops(block);
        if (stops == 0) {
            detail::store_block(d, block);
            d += 16;
            continue;
        }
        // Signed compares: bytes >= 0x80 are negative.
        const __m128i low = _mm_and_si128(_mm_cmpgt_epi8(block, _mm_set1_epi8(-1)),
                                          _mm_cmplt_epi8(block, _mm_set1_epi8(0x10)));
        const __m128i named =
            _mm_and_si128(low, _mm_shuffle_epi8(letters_of, _mm_and_si128(block, _mm_set1_epi8(0x0F))));
        const __m128i self = _mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('"')),
                                          _mm_cmpeq_epi8(block, _mm_set1_epi8('\\')));
        const __m128i escaped =
            _mm_or_si128(_mm_andnot_si128(_mm_cmpeq_epi8(named, _mm_setzero_si128()), low), self);
        if (static_cast<unsigned>(_mm_movemask_epi8(escaped)) != stops) break;
        const __m128i letters = _mm_or_si128(named, _mm_and_si128(self, block));
        d = expand_short_escapes(_mm_unpacklo_epi64(block, letters), stops & 0xFF, d);
        d = expand_short_escapes(_mm_unpackhi_epi64(block, letters), stops >> 8, d);
    }
    out = d;
    return i;
}
#endif

}  // namespace

void Writer::escape(std::string_view value) {
    const auto* p = reinterpret_cast<const unsigned char*>(value.data());
    const std::size_t n = value.size();
    // A long text (a launch's output, a file) would otherwise grow the output a few times over; the
    // eighth on top covers a line feed every eight bytes.
    if (n > kEscapeBlock) out_.reserve(out_.size() + n + n / 8 + kEscapeBlock * kEscapeRoom + kEscapeSlack);
    out_.push_back('"');
    std::size_t i = 0;
    bool invalid = false;
    // After a block that is not all short escapes, the next blocks go the general way for a while:
    // text full of other stops (UTF-8, say) does not pay for both.
    std::size_t next_short = 0;
    const auto escape_all = [&]<bool kShuffles>() {
        while (i < n) {
            const std::size_t end = i + std::min(n - i, kEscapeBlock);
            const std::size_t base = out_.size();
            // A character that starts before `end` is finished past it: its lead byte's room covers it.
            out_.resize_and_overwrite(base + (end - i) * kEscapeRoom + kEscapeSlack, [&](char* buf,
                                                                                         std::size_t) {
                char* d = buf + base;
                std::size_t short_from = next_short;  // a local: the stores through `d` could alias a capture
                while (i < end) {
#if defined(__SSE2__)
                    if constexpr (kShuffles) {
                        if (i >= short_from && end - i >= 16) {
                            const std::size_t done = escape_short_blocks(p + i, end - i, d);
                            i += done;
                            if (done == 0) short_from = i + 64;
                            if (end - i < 16) continue;
                        }
                    }
                    // Sixteen bytes are stored at once, and the short escapes among them are written over
                    // them in place, each followed by the rest of the input stored again after it. The
                    // input is read at most 32 bytes on, and the output's slack covers the last store.
                    if (end - i >= 16 && n - i >= 32) {
                        const __m128i block = detail::load_block(p + i);
                        detail::store_block(d, block);
                        unsigned stops = detail::block_stops(block);
                        std::size_t placed = 0;  // bytes of the block at d already
                        unsigned at = 16;
                        while (stops != 0) {
                            const unsigned k = static_cast<unsigned>(std::countr_zero(stops));
                            const std::uint16_t escape = kShortEscapes[p[i + k]];
                            if (escape == 0) {
                                at = k;
                                break;
                            }
                            d += k - placed;
                            std::memcpy(d, &escape, 2);
                            d += 2;
                            placed = k + 1;
                            detail::store_block(d, detail::load_block(p + i + placed));
                            stops &= stops - 1;
                        }
                        d += at - placed;
                        i += at;
                        if (at == 16) continue;
                    } else
#endif
                        if (detail::kWordScan && end - i >= 8) {
                        const std::uint64_t word = detail::load_word(p + i);
                        detail::store_word(d, word);  // the bytes past a stop are overwritten
                        const std::size_t run = detail::first_stop(word);
                        i += run;
                        d += run;
                        if (run == 8) continue;
                    } else if (kEscapeClass[p[i]] == 0) {
                        *d++ = static_cast<char>(p[i++]);
                        continue;
                    }
                    const unsigned char c = p[i];
                    if (kEscapeClass[c] == 2) {
                        const std::size_t len = core::utf8_sequence_length(p + i, n - i);
                        if (len == 0) {
                            invalid = true;
                            ++i;
                            continue;
                        }
                        std::memcpy(d, p + i, len);
                        d += len;
                        i += len;
                        continue;
                    }
                    d = escape_byte(c, d);
                    ++i;
                }
                next_short = short_from;
                return static_cast<std::size_t>(d - buf);
            });
        }
    };
#if defined(__SSE2__)
    // Short texts (names, paths) keep the loop without the shuffles: there the call costs more than it
    // saves.
    if (kHasSsse3 && n >= 64)
        escape_all.template operator()<true>();
    else
#endif
        escape_all.template operator()<false>();
    if (invalid && error_.empty()) error_ = "invalid UTF-8 in a string";
    out_.push_back('"');
}

}  // namespace quarn::core::json

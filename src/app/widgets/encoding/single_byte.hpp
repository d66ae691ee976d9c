#pragma once
// Internal to the encodings: the byte tables and the decoders of the Encoding Standard.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "app/widgets/encoding/encoding.hpp"

namespace quarn::app::widgets::detail {

// The table of a single-byte encoding of the standard; null for the multi-byte ones.
const ByteTable* standard_byte_table(WhatwgEncoding e);
const ByteTable& code_page_byte_table(CodePage page);

// The decoders' output: a string written through a raw pointer, grown (without zero-filling) only
// when a write would not fit.
class Utf8Out {
public:
    // Starts with room for `expected` bytes.
    Utf8Out(std::string& text, std::size_t expected) : text_(text) {
        text_.clear();
        p_ = end_ = text_.data();
        grow(expected);
    }
    // Makes room for n more bytes.
    void room(std::size_t n) {
        if (static_cast<std::size_t>(end_ - p_) < n) [[unlikely]]
            grow(n);
    }
    void push_back(char c) {
        room(1);
        *p_++ = c;
    }
    void append(const char* s, std::size_t n) {
        room(n);
        std::memcpy(p_, s, n);
        p_ += n;
    }
    // Direct writes after room(): the position, and the position after them.
    char* pos() { return p_; }
    void set_pos(char* p) { p_ = p; }
    // Cuts the text to what was written.
    void finish() { text_.resize(static_cast<std::size_t>(p_ - text_.data())); }

    // Input that did not decode and was written as U+FFFD.
    std::size_t invalid = 0;

private:
    void grow(std::size_t n) {
        const std::size_t used = static_cast<std::size_t>(p_ - text_.data());
        const std::size_t size = std::max(text_.size() * 2, used + n);
        text_.resize_and_overwrite(size, [](char*, std::size_t len) { return len; });
        p_ = text_.data() + used;
        end_ = text_.data() + text_.size();
    }

    std::string& text_;
    char* p_ = nullptr;
    char* end_ = nullptr;
};

// Writes the UTF-8 text of `bytes` to `out`.
void decode_single_byte(const ByteTable& table, std::span<const std::uint8_t> bytes, Utf8Out& out);
void decode_utf8(std::span<const std::uint8_t> bytes, Utf8Out& out);
// Whether `bytes` are well-formed UTF-8 throughout.
bool is_valid_utf8(std::span<const std::uint8_t> bytes);
void decode_utf16(std::span<const std::uint8_t> bytes, bool big_endian, Utf8Out& out);
void decode_gb18030(std::span<const std::uint8_t> bytes, Utf8Out& out);
void decode_big5(std::span<const std::uint8_t> bytes, Utf8Out& out);
void decode_shift_jis(std::span<const std::uint8_t> bytes, Utf8Out& out);
void decode_euc_jp(std::span<const std::uint8_t> bytes, Utf8Out& out);
void decode_euc_kr(std::span<const std::uint8_t> bytes, Utf8Out& out);

// Writes the UTF-8 form of c at p; returns the position after it.
[[gnu::always_inline]] inline char* put_at(char* p, char32_t c) {
    if (c < 0x80) {
        *p++ = static_cast<char>(c);
    } else if (c < 0x800) {
        *p++ = static_cast<char>(0xC0 | (c >> 6));
        *p++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *p++ = static_cast<char>(0xE0 | (c >> 12));
        *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *p++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
        *p++ = static_cast<char>(0xF0 | (c >> 18));
        *p++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *p++ = static_cast<char>(0x80 | (c & 0x3F));
    }
    return p;
}

[[gnu::always_inline]] inline void put(Utf8Out& out, char32_t c) {
    out.room(4);
    out.set_pos(put_at(out.pos(), c));
}

inline constexpr char32_t kReplacement = 0xFFFD;

// U+FFFD in place of input that did not decode, counted.
[[gnu::always_inline]] inline void put_invalid(Utf8Out& out) {
    ++out.invalid;
    put(out, kReplacement);
}

}  // namespace quarn::app::widgets::detail

#pragma once
// Internal to the encodings: the byte tables and the decoders of the Encoding Standard.

#include <cstdint>
#include <span>
#include <string>

#include "app/widgets/encoding/encoding.hpp"

namespace quarn::app::widgets::detail {

// The table of a single-byte encoding of the standard; null for the multi-byte ones.
const ByteTable* standard_byte_table(WhatwgEncoding e);
const ByteTable& code_page_byte_table(CodePage page);

// Appends the UTF-8 text of `bytes` to `out`.
void decode_single_byte(const ByteTable& table, std::span<const std::uint8_t> bytes, std::string& out);
void decode_utf8(std::span<const std::uint8_t> bytes, std::string& out);
void decode_utf16(std::span<const std::uint8_t> bytes, bool big_endian, std::string& out);
void decode_gb18030(std::span<const std::uint8_t> bytes, std::string& out);
void decode_big5(std::span<const std::uint8_t> bytes, std::string& out);
void decode_shift_jis(std::span<const std::uint8_t> bytes, std::string& out);
void decode_euc_jp(std::span<const std::uint8_t> bytes, std::string& out);
void decode_euc_kr(std::span<const std::uint8_t> bytes, std::string& out);

inline void put(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

inline constexpr char32_t kReplacement = 0xFFFD;

}  // namespace quarn::app::widgets::detail

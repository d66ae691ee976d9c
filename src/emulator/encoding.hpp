#pragma once
// Session character encodings: the name table, the streaming input decoder (bytes from the program
// to UTF-8) and the encoder that turns snapshot text back into the session's bytes.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/utf8.hpp"

namespace quarn::emulator {

enum class EncodingKind : std::uint8_t { Utf8, Iconv, Table };

struct EncodingSpec {
    EncodingKind kind = EncodingKind::Utf8;
    const char* iconv_name = nullptr;                  // EncodingKind::Iconv
    const std::array<char32_t, 128>* table = nullptr;  // EncodingKind::Table
    bool drop_bom = false;                             // a byte-order mark at stream start is dropped
};

// Looks a session encoding name up (trimmed, ASCII lower-cased). Absent, "utf8", "utf-8" and unknown
// names all mean UTF-8.
EncodingSpec lookup_encoding(std::optional<std::string_view> name);

// Streaming decoder from the session's encoding to UTF-8. Malformed input becomes U+FFFD; an
// incomplete multi-byte sequence at the end of a chunk is kept for the next one.
class InputDecoder {
public:
    InputDecoder() = default;
    explicit InputDecoder(const EncodingSpec& spec);
    ~InputDecoder();
    InputDecoder(InputDecoder&& other) noexcept;
    InputDecoder& operator=(InputDecoder&& other) noexcept;
    InputDecoder(const InputDecoder&) = delete;
    InputDecoder& operator=(const InputDecoder&) = delete;

    // True when the input is UTF-8 and needs no decoding.
    bool passthrough() const { return spec_.kind == EncodingKind::Utf8; }
    // Decodes one chunk (not the end of the stream), replacing `out`.
    void decode(std::span<const std::uint8_t> in, std::string& out);

private:
    EncodingSpec spec_{};
    void* cd_ = nullptr;  // iconv_t
    std::string pending_;
    bool at_start_ = true;
};

using core::append_utf8;

// Encodes UTF-8 text into the encoding; characters the encoding cannot represent become '?'.
std::string encode_text(std::string_view utf8, const EncodingSpec& spec);

}  // namespace quarn::emulator

#pragma once
// The 48 text encodings a file can be shown in, and their decoders. Decoding never fails: malformed
// input becomes U+FFFD.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quarn::app::widgets {

// Encodings of the WHATWG Encoding Standard used by the table below.
enum class WhatwgEncoding : std::uint8_t {
    Gbk,
    Gb18030,
    Big5,
    ShiftJis,
    EucJp,
    EucKr,
    Windows1252,
    Iso8859_15,
    Macintosh,
    Windows1250,
    Iso8859_2,
    Windows1257,
    Iso8859_4,
    Iso8859_14,
    Iso8859_10,
    Iso8859_13,
    Windows1251,
    Koi8R,
    Koi8U,
    Iso8859_5,
    Ibm866,
    Windows1253,
    Iso8859_7,
    Windows1254,
    Windows1255,
    Iso8859_8,
    Windows1256,
    Iso8859_6,
    Windows874,
    Iso8859_16,
    Windows1258,
};

// The standard's name of an encoding ("gbk", "Shift_JIS", "windows-1252" ...).
std::string_view whatwg_name(WhatwgEncoding encoding);

// Bytes 0x80–0xFF of a single-byte code page; kUndefinedByte decodes as U+FFFD.
inline constexpr char32_t kUndefinedByte = 0x110000;
using ByteTable = std::array<char32_t, 128>;

// Code pages outside the standard.
enum class CodePage : std::uint8_t { Iso8859_3, Cp852, Cp865, Koi8Ru, Cp1125, Koi8T, Cp857, Cp437, Cp850 };
const ByteTable& code_page_table(CodePage page);

struct EncodingKind {
    enum class Tag : std::uint8_t { Utf8, Utf16Le, Utf16Be, Standard, SingleByte };
    Tag tag = Tag::Utf8;
    WhatwgEncoding standard = WhatwgEncoding::Gbk;  // Standard only
    CodePage table = CodePage::Iso8859_3;           // SingleByte only

    static constexpr EncodingKind utf8() { return {Tag::Utf8}; }
    static constexpr EncodingKind utf16le() { return {Tag::Utf16Le}; }
    static constexpr EncodingKind utf16be() { return {Tag::Utf16Be}; }
    static constexpr EncodingKind of(WhatwgEncoding e) { return {Tag::Standard, e}; }
    static constexpr EncodingKind of(CodePage p) { return {Tag::SingleByte, WhatwgEncoding::Gbk, p}; }

    // UTF-8 text of `bytes`: Utf16Le/Be drop their own byte-order mark; Standard encodings sniff
    // a UTF-8 or UTF-16 mark, which then overrides the encoding and is removed.
    std::string decode(std::span<const std::uint8_t> bytes) const;
    std::string decode(std::string_view bytes) const;
    // The text and how many pieces of input did not decode (each written as one U+FFFD): zero
    // means the text holds exactly what the bytes say.
    struct Decoded {
        std::string text;
        std::size_t invalid = 0;
    };
    Decoded decode_counted(std::span<const std::uint8_t> bytes) const;
    // Whether decode gives `bytes` back as they are (exact UTF-8 read as UTF-8), so a caller can
    // use them as the text without decoding.
    bool decodes_unchanged(std::span<const std::uint8_t> bytes) const;

    friend constexpr bool operator==(const EncodingKind& a, const EncodingKind& b) {
        if (a.tag != b.tag) return false;
        if (a.tag == Tag::Standard) return a.standard == b.standard;
        if (a.tag == Tag::SingleByte) return a.table == b.table;
        return true;
    }
};

struct EncodingInfo {
    EncodingKind kind;
    std::string_view label;       // shown in the picker
    std::string_view id;          // stored and passed around
    std::string_view short_name;  // shown on the button
};

inline constexpr std::size_t kEncodingCount = 48;
// Row 0 (UTF-8) is the default.
std::span<const EncodingInfo, kEncodingCount> encodings();
const EncodingInfo* encoding_by_id(std::string_view id);

}  // namespace quarn::app::widgets

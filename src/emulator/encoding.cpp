/*
 * Resolves session encoding names to specs and converts text both ways between those encodings and
 * UTF-8. lookup_encoding picks a spec, which then drives both an InputDecoder and encode_text,
 * either through iconv or through a 128-entry table for bytes 0x80 and up. The decoder is
 * stateful: it owns an iconv descriptor and carries unfinished bytes from one decode call to the
 * next, so chunks must arrive in stream order. encode_text keeps nothing between calls and opens
 * its own converter each time.
 */
#include "emulator/encoding.hpp"

#include <iconv.h>

#include <cerrno>
#include <utility>

#include "emulator/encoding_tables.hpp"

namespace quarn::emulator {
namespace {

struct NameEntry {
    std::string_view name;
    EncodingSpec spec;
};

constexpr EncodingSpec iconv_spec(const char* name, bool bom = false) {
    return EncodingSpec{EncodingKind::Iconv, name, nullptr, bom};
}
// The spec stores the address of the table, so the array must outlive every copy of the spec; the
// tables used here are globals.
constexpr EncodingSpec table_spec(const std::array<char32_t, 128>& t) {
    return EncodingSpec{EncodingKind::Table, nullptr, &t, false};
}

// Targets follow the WHATWG Encoding Standard; the iconv names are the C library's converters for
// them (Shift_JIS is windows-31j there, EUC-KR is windows-949, Big5 is Big5-HKSCS).
const NameEntry kNames[] = {
    {"utf16le", iconv_spec("UTF-16LE", true)},
    {"utf16be", iconv_spec("UTF-16BE", true)},
    {"gbk", iconv_spec("GBK")},
    {"gb18030", iconv_spec("GB18030")},
    {"gb2312", iconv_spec("GB18030")},
    {"cp950", iconv_spec("BIG5-HKSCS")},
    {"big5hkscs", iconv_spec("BIG5-HKSCS")},
    {"shiftjis", iconv_spec("CP932")},
    {"eucjp", iconv_spec("EUC-JP")},
    {"euckr", iconv_spec("CP949")},
    {"windows1252", iconv_spec("CP1252")},
    {"iso88591", iconv_spec("CP1252")},
    {"iso885915", iconv_spec("ISO-8859-15")},
    {"macroman", iconv_spec("MACINTOSH")},
    {"windows1250", iconv_spec("CP1250")},
    {"iso88592", iconv_spec("ISO-8859-2")},
    {"windows1257", iconv_spec("CP1257")},
    {"iso88594", iconv_spec("ISO-8859-4")},
    {"iso885914", iconv_spec("ISO-8859-14")},
    {"iso885910", iconv_spec("ISO-8859-10")},
    {"iso885913", iconv_spec("ISO-8859-13")},
    {"windows1251", iconv_spec("CP1251")},
    {"koi8r", iconv_spec("KOI8-R")},
    {"koi8u", iconv_spec("KOI8-U")},
    {"iso88595", iconv_spec("ISO-8859-5")},
    {"cp866", iconv_spec("CP866")},
    {"windows1253", iconv_spec("CP1253")},
    {"iso88597", iconv_spec("ISO-8859-7")},
    {"windows1254", iconv_spec("CP1254")},
    {"iso88599", iconv_spec("CP1254")},
    {"windows1255", iconv_spec("CP1255")},
    {"iso88598", iconv_spec("ISO-8859-8")},
    {"windows1256", iconv_spec("CP1256")},
    {"iso88596", iconv_spec("ISO-8859-6")},
    {"windows874", iconv_spec("CP874")},
    {"iso885911", iconv_spec("CP874")},
    {"iso885916", iconv_spec("ISO-8859-16")},
    {"windows1258", iconv_spec("CP1258")},
    {"iso88593", table_spec(encoding_tables::ISO_8859_3)},
    {"cp437", table_spec(encoding_tables::CP437)},
    {"cp850", table_spec(encoding_tables::CP850)},
    {"cp852", table_spec(encoding_tables::CP852)},
    {"cp857", table_spec(encoding_tables::CP857)},
    {"cp865", table_spec(encoding_tables::CP865)},
    {"cp1125", table_spec(encoding_tables::CP1125)},
    {"koi8t", table_spec(encoding_tables::KOI8_T)},
    {"koi8ru", table_spec(encoding_tables::KOI8_RU)},
};

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::string normalize_name(std::string_view name) {
    auto is_space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!name.empty() && is_space(name.front()))
        name.remove_prefix(1);
    while (!name.empty() && is_space(name.back()))
        name.remove_suffix(1);
    std::string out(name);
    // Only A-Z change, whatever the locale. Punctuation stays, so " KOI8R " finds the koi8r entry
    // while "koi8-r" matches none.
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

iconv_t as_cd(void* p) {
    return static_cast<iconv_t>(p);
}

}  // namespace

EncodingSpec lookup_encoding(std::optional<std::string_view> name) {
    if (!name) return {};
    std::string key = normalize_name(*name);
    for (const NameEntry& e : kNames)
        if (e.name == key) return e.spec;
    return {};
}

// When iconv_open fails, the spec falls back to the default, so passthrough() turns true and cd_
// stays null.
InputDecoder::InputDecoder(const EncodingSpec& spec) : spec_(spec) {
    if (spec_.kind != EncodingKind::Iconv) return;
    iconv_t cd = iconv_open("UTF-8", spec_.iconv_name);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        // The C library lacks the converter: treat the stream as UTF-8 rather than lose it.
        spec_ = EncodingSpec{};
        return;
    }
    cd_ = cd;
}

InputDecoder::~InputDecoder() {
    if (cd_) iconv_close(as_cd(cd_));
}

// Taking the descriptor and leaving null behind means exactly one object closes it. The source
// keeps its spec without a converter, so it is fit only for destruction or for being assigned to.
InputDecoder::InputDecoder(InputDecoder&& other) noexcept
    : spec_(other.spec_),
      cd_(std::exchange(other.cd_, nullptr)),
      pending_(std::move(other.pending_)),
      at_start_(other.at_start_) {}

InputDecoder& InputDecoder::operator=(InputDecoder&& other) noexcept {
    // Without this check a self-move would close the descriptor and then go on holding it.
    if (this != &other) {
        if (cd_) iconv_close(as_cd(cd_));
        spec_ = other.spec_;
        cd_ = std::exchange(other.cd_, nullptr);
        pending_ = std::move(other.pending_);
        at_start_ = other.at_start_;
    }
    return *this;
}

void InputDecoder::decode(std::span<const std::uint8_t> in, std::string& out) {
    out.clear();
    if (spec_.kind == EncodingKind::Table) {
        // A character up to U+FFFF takes at most three UTF-8 bytes, so such tables never force a
        // reallocation.
        out.reserve(in.size() * 3);
        for (std::uint8_t b : in) {
            if (b < 0x80) {
                out.push_back(static_cast<char>(b));
                continue;
            }
            // Byte 0x80 reads entry 0 and byte 0xFF entry 127.
            char32_t c = (*spec_.table)[b - 0x80];
            if (c == encoding_tables::undefined_byte)
                out.append(kReplacement);
            else
                append_utf8(out, c);
        }
        return;
    }
    // UTF-8 input is copied as it is, without validation.
    if (spec_.kind != EncodingKind::Iconv) {
        out.assign(reinterpret_cast<const char*>(in.data()), in.size());
        return;
    }
    // Declared outside the branch because src may point into it until the loop ends. With CP932, a
    // chunk ending in 0x82 leaves that byte pending; if the next chunk starts with 0xA0, the two
    // are joined here and decode as U+3042.
    std::string joined;
    const char* src = reinterpret_cast<const char*>(in.data());
    std::size_t left = in.size();
    if (!pending_.empty()) {
        joined = std::move(pending_);
        pending_.clear();
        joined.append(src, left);
        src = joined.data();
        left = joined.size();
    }
    // Worst case: every input byte becomes a three-byte replacement character.
    out.resize(left * 3 + 16);
    std::size_t written = 0;
    iconv_t cd = as_cd(cd_);
    while (left > 0) {
        char* inp = const_cast<char*>(src);
        // Recomputed on each pass, since a resize may have moved the buffer.
        char* outp = out.data() + written;
        std::size_t outleft = out.size() - written;
        std::size_t r = iconv(cd, &inp, &left, &outp, &outleft);
        // iconv reports its progress even when it fails, so the output count and source position
        // are brought up to date before errno decides what to do next.
        written = out.size() - outleft;
        src = inp;
        if (r != static_cast<std::size_t>(-1)) break;
        if (errno == E2BIG) {
            out.resize(out.size() * 2 + 16);
        } else if (errno == EINVAL) {
            pending_.assign(src, left);  // incomplete sequence: wait for the rest
            left = 0;
        } else {
            // Malformed byte: one replacement character, then carry on after it.
            if (out.size() - written < kReplacement.size()) out.resize(out.size() + 16);
            // Overwrites three bytes already inside the buffer, so its size stays the same.
            out.replace(written, kReplacement.size(), kReplacement);
            written += kReplacement.size();
            ++src;
            --left;
            // Null buffers put the converter back in its initial state, so the next byte is read
            // as the start of a character.
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    // Converters that hold a base character back to compose it with what follows would delay the
    // last character of a chunk until more output arrives: flush it now.
    for (;;) {
        char* outp = out.data() + written;
        std::size_t outleft = out.size() - written;
        std::size_t r = iconv(cd, nullptr, nullptr, &outp, &outleft);
        written = out.size() - outleft;
        if (r != static_cast<std::size_t>(-1) || errno != E2BIG) break;
        out.resize(out.size() * 2 + 16);
    }
    out.resize(written);
    // Only output ends the start of the stream. If UTF-16LE arrives as FF and then FE 41 00, the
    // first call yields nothing and leaves the flag set; the second yields the mark plus "A", and
    // the mark is removed.
    if (at_start_ && !out.empty()) {
        at_start_ = false;
        if (spec_.drop_bom && out.starts_with("\xEF\xBB\xBF")) out.erase(0, 3);
    }
}

std::string encode_text(std::string_view utf8, const EncodingSpec& spec) {
    if (spec.kind == EncodingKind::Utf8) return std::string(utf8);
    std::string out;
    if (spec.kind == EncodingKind::Table) {
        out.reserve(utf8.size());
        std::size_t i = 0;
        while (i < utf8.size()) {
            auto b = static_cast<unsigned char>(utf8[i]);
            if (b < 0x80) {
                out.push_back(static_cast<char>(b));
                ++i;
                continue;
            }
            // The length comes from the lead byte alone, so the text is expected to be valid
            // UTF-8; the bound in the loop below keeps a truncated last character from reading
            // past the end.
            int len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
            // Keeps the payload bits of the lead byte: the mask is 0x1F, 0x0F or 0x07 for lengths
            // 2, 3 and 4. For C3 A9, 0xC3 gives 3, and 3 << 6 | 0x29 is 0xE9.
            char32_t c = b & (0x3F >> (len - 1));
            for (int k = 1; k < len && i + k < utf8.size(); ++k)
                c = (c << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
            i += len;
            char mapped = '?';
            // Reverse lookup by linear scan; if a character occurs twice in the table, the lowest
            // byte wins.
            for (std::size_t k = 0; k < 128; ++k) {
                if ((*spec.table)[k] == c) {
                    mapped = static_cast<char>(0x80 + k);
                    break;
                }
            }
            out.push_back(mapped);
        }
        return out;
    }
    iconv_t cd = iconv_open(spec.iconv_name, "UTF-8");
    // The same fallback as in the InputDecoder constructor, so both directions treat the session
    // as UTF-8 when the converter is missing.
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::string(utf8);
    out.resize(utf8.size() * 4 + 16);
    std::size_t written = 0;
    const char* src = utf8.data();
    std::size_t left = utf8.size();
    while (left > 0) {
        char* inp = const_cast<char*>(src);
        char* outp = out.data() + written;
        std::size_t outleft = out.size() - written;
        std::size_t r = iconv(cd, &inp, &left, &outp, &outleft);
        written = out.size() - outleft;
        src = inp;
        if (r != static_cast<std::size_t>(-1)) break;
        // Only a full buffer is retried. Unlike in decode, an incomplete sequence is not kept, as
        // no later chunk can finish it.
        if (errno == E2BIG) {
            out.resize(out.size() * 2 + 16);
            continue;
        }
        // A character the encoding cannot represent (or a broken sequence) becomes '?'.
        if (written == out.size()) out.resize(out.size() + 16);
        out[written++] = '?';
        // Steps over the whole character: an unmappable E2 82 AC skips three bytes and gives one
        // '?', not three.
        std::size_t skip = 1;
        while (skip < left && (static_cast<unsigned char>(src[skip]) & 0xC0) == 0x80)
            ++skip;
        src += skip;
        left -= skip;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    for (;;) {
        // Collects what the converter still holds back after the last input byte; without it the
        // end of the text could be lost.
        char* outp = out.data() + written;
        std::size_t outleft = out.size() - written;
        std::size_t r = iconv(cd, nullptr, nullptr, &outp, &outleft);
        written = out.size() - outleft;
        if (r != static_cast<std::size_t>(-1) || errno != E2BIG) break;
        out.resize(out.size() * 2 + 16);
    }
    iconv_close(cd);
    out.resize(written);
    return out;
}

}  // namespace quarn::emulator

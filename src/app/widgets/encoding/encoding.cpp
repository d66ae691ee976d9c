#include "app/widgets/encoding/encoding.hpp"

#include <cstring>

#include "app/widgets/encoding/single_byte.hpp"

namespace quarn::app::widgets {

namespace {

using W = WhatwgEncoding;
using C = CodePage;
using K = EncodingKind;

constexpr std::array<EncodingInfo, kEncodingCount> kEncodings = {{
    {K::utf8(), "UTF-8", "utf8", "UTF-8"},
    {K::utf16le(), "UTF-16 LE", "utf16le", "UTF-16 LE"},
    {K::utf16be(), "UTF-16 BE", "utf16be", "UTF-16 BE"},
    {K::of(W::Gbk), "简体中文 (GBK)", "gbk", "GBK"},
    {K::of(W::Gb18030), "简体中文 (GB18030)", "gb18030", "GB18030"},
    {K::of(W::Gb18030), "简体中文 (GB 2312)", "gb2312", "GB2312"},
    {K::of(W::Big5), "繁體中文 (Big5)", "cp950", "CP950"},
    {K::of(W::Big5), "繁體中文 (Big5-HKSCS)", "big5hkscs", "Big5-HKSCS"},
    {K::of(W::ShiftJis), "日本語 (Shift JIS)", "shiftjis", "Shift JIS"},
    {K::of(W::EucJp), "日本語 (EUC-JP)", "eucjp", "EUC-JP"},
    {K::of(W::EucKr), "한국어 (EUC-KR)", "euckr", "EUC-KR"},
    {K::of(W::Windows1252), "Western (Windows 1252)", "windows1252", "Windows-1252"},
    {K::of(W::Windows1252), "Western (ISO 8859-1)", "iso88591", "ISO-8859-1"},
    {K::of(C::Iso8859_3), "Western (ISO 8859-3)", "iso88593", "ISO-8859-3"},
    {K::of(W::Iso8859_15), "Western (ISO 8859-15)", "iso885915", "ISO-8859-15"},
    {K::of(W::Macintosh), "Western (Mac Roman)", "macroman", "Mac Roman"},
    {K::of(W::Windows1250), "Central European (Windows 1250)", "windows1250", "Windows-1250"},
    {K::of(W::Iso8859_2), "Central European (ISO 8859-2)", "iso88592", "ISO-8859-2"},
    {K::of(C::Cp852), "Central European (CP 852)", "cp852", "CP852"},
    {K::of(W::Windows1257), "Baltic (Windows 1257)", "windows1257", "Windows-1257"},
    {K::of(W::Iso8859_4), "Baltic (ISO 8859-4)", "iso88594", "ISO-8859-4"},
    {K::of(W::Iso8859_14), "Celtic (ISO 8859-14)", "iso885914", "ISO-8859-14"},
    {K::of(W::Iso8859_10), "Nordic (ISO 8859-10)", "iso885910", "ISO-8859-10"},
    {K::of(C::Cp865), "Nordic DOS (CP 865)", "cp865", "CP865"},
    {K::of(W::Iso8859_13), "Eesti (ISO 8859-13)", "iso885913", "ISO-8859-13"},
    {K::of(W::Windows1251), "Кириллица (Windows 1251)", "windows1251", "Windows-1251"},
    {K::of(W::Koi8R), "Кириллица (KOI8-R)", "koi8r", "KOI8-R"},
    {K::of(W::Koi8U), "Кириллица (KOI8-U)", "koi8u", "KOI8-U"},
    {K::of(C::Koi8Ru), "Кириллица (KOI8-RU)", "koi8ru", "KOI8-RU"},
    {K::of(W::Iso8859_5), "Кириллица (ISO 8859-5)", "iso88595", "ISO-8859-5"},
    {K::of(W::Ibm866), "Кириллица (CP 866)", "cp866", "CP866"},
    {K::of(C::Cp1125), "Кириллица (CP 1125)", "cp1125", "CP1125"},
    {K::of(C::Koi8T), "Тоҷикӣ (KOI8-T)", "koi8t", "KOI8-T"},
    {K::of(W::Windows1253), "Ελληνικά (Windows 1253)", "windows1253", "Windows-1253"},
    {K::of(W::Iso8859_7), "Ελληνικά (ISO 8859-7)", "iso88597", "ISO-8859-7"},
    {K::of(W::Windows1254), "Türkçe (Windows 1254)", "windows1254", "Windows-1254"},
    {K::of(W::Windows1254), "Türkçe (ISO 8859-9)", "iso88599", "ISO-8859-9"},
    {K::of(C::Cp857), "Türkçe (CP 857)", "cp857", "CP857"},
    {K::of(W::Windows1255), "עברית (Windows 1255)", "windows1255", "Windows-1255"},
    {K::of(W::Iso8859_8), "עברית (ISO 8859-8)", "iso88598", "ISO-8859-8"},
    {K::of(W::Windows1256), "العربية (Windows 1256)", "windows1256", "Windows-1256"},
    {K::of(W::Iso8859_6), "العربية (ISO 8859-6)", "iso88596", "ISO-8859-6"},
    {K::of(W::Windows874), "ไทย (Windows 874)", "windows874", "Windows-874"},
    {K::of(W::Windows874), "ละติน/ไทย (ISO 8859-11)", "iso885911", "ISO-8859-11"},
    {K::of(W::Iso8859_16), "Română (ISO 8859-16)", "iso885916", "ISO-8859-16"},
    {K::of(W::Windows1258), "Tiếng Việt (Windows 1258)", "windows1258", "Windows-1258"},
    {K::of(C::Cp437), "DOS (CP 437)", "cp437", "CP437"},
    {K::of(C::Cp850), "Western European DOS (CP 850)", "cp850", "CP850"},
}};

constexpr std::string_view kWhatwgNames[] = {
    "gbk",          "gb18030",     "Big5",         "Shift_JIS",    "EUC-JP",       "EUC-KR",
    "windows-1252", "ISO-8859-15", "macintosh",    "windows-1250", "ISO-8859-2",   "windows-1257",
    "ISO-8859-4",   "ISO-8859-14", "ISO-8859-10",  "ISO-8859-13",  "windows-1251", "KOI8-R",
    "KOI8-U",       "ISO-8859-5",  "IBM866",       "windows-1253", "ISO-8859-7",   "windows-1254",
    "windows-1255", "ISO-8859-8",  "windows-1256", "ISO-8859-6",   "windows-874",  "ISO-8859-16",
    "windows-1258",
};

bool starts_with(std::span<const std::uint8_t> b, std::initializer_list<std::uint8_t> prefix) {
    return b.size() >= prefix.size() && std::memcmp(b.data(), prefix.begin(), prefix.size()) == 0;
}

// A byte-order mark that overrides a standard encoding's label.
bool starts_with_mark(std::span<const std::uint8_t> b) {
    return starts_with(b, {0xEF, 0xBB, 0xBF}) || starts_with(b, {0xFF, 0xFE}) || starts_with(b, {0xFE, 0xFF});
}

}  // namespace

std::string_view whatwg_name(WhatwgEncoding encoding) {
    const auto i = static_cast<std::size_t>(encoding);
    return i < std::size(kWhatwgNames) ? kWhatwgNames[i] : std::string_view{};
}

const ByteTable& code_page_table(CodePage page) {
    return detail::code_page_byte_table(page);
}

std::span<const EncodingInfo, kEncodingCount> encodings() {
    return kEncodings;
}

const EncodingInfo* encoding_by_id(std::string_view id) {
    for (const auto& e : kEncodings) {
        if (e.id == id) return &e;
    }
    return nullptr;
}

namespace {

void write_text(const EncodingKind& kind, std::span<const std::uint8_t> bytes, detail::Utf8Out& out) {
    using Tag = EncodingKind::Tag;
    switch (kind.tag) {
        case Tag::Utf8:
            detail::decode_utf8(bytes, out);
            break;
        case Tag::Utf16Le:
            detail::decode_utf16(starts_with(bytes, {0xFF, 0xFE}) ? bytes.subspan(2) : bytes, false, out);
            break;
        case Tag::Utf16Be:
            detail::decode_utf16(starts_with(bytes, {0xFE, 0xFF}) ? bytes.subspan(2) : bytes, true, out);
            break;
        case Tag::SingleByte:
            detail::decode_single_byte(detail::code_page_byte_table(kind.table), bytes, out);
            break;
        case Tag::Standard: {
            // A byte-order mark overrides the label.
            if (starts_with(bytes, {0xEF, 0xBB, 0xBF})) {
                detail::decode_utf8(bytes.subspan(3), out);
                break;
            }
            if (starts_with(bytes, {0xFF, 0xFE})) {
                detail::decode_utf16(bytes.subspan(2), false, out);
                break;
            }
            if (starts_with(bytes, {0xFE, 0xFF})) {
                detail::decode_utf16(bytes.subspan(2), true, out);
                break;
            }
            if (const ByteTable* t = detail::standard_byte_table(kind.standard)) {
                detail::decode_single_byte(*t, bytes, out);
                break;
            }
            switch (kind.standard) {
                case WhatwgEncoding::Gbk:
                case WhatwgEncoding::Gb18030:
                    detail::decode_gb18030(bytes, out);
                    break;
                case WhatwgEncoding::Big5:
                    detail::decode_big5(bytes, out);
                    break;
                case WhatwgEncoding::ShiftJis:
                    detail::decode_shift_jis(bytes, out);
                    break;
                case WhatwgEncoding::EucJp:
                    detail::decode_euc_jp(bytes, out);
                    break;
                case WhatwgEncoding::EucKr:
                    detail::decode_euc_kr(bytes, out);
                    break;
                default:
                    break;
            }
            break;
        }
    }
}

}  // namespace

std::string EncodingKind::decode(std::string_view bytes) const {
    return decode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string EncodingKind::decode(std::span<const std::uint8_t> bytes) const {
    return decode_counted(bytes).text;
}

EncodingKind::Decoded EncodingKind::decode_counted(std::span<const std::uint8_t> bytes) const {
    std::string text;
    // Single-byte decoders size their output exactly; for the others: most legacy text is mostly
    // ASCII, and CJK text grows by half when re-encoded as UTF-8.
    const bool sized_by_decoder =
        tag == Tag::SingleByte || (tag == Tag::Standard && detail::standard_byte_table(standard) != nullptr &&
                                   !starts_with_mark(bytes));
    detail::Utf8Out out(text, sized_by_decoder ? 0 : bytes.size() + bytes.size() / 2 + 16);
    write_text(*this, bytes, out);
    out.finish();
    return Decoded{std::move(text), out.invalid};
}

bool EncodingKind::decodes_unchanged(std::span<const std::uint8_t> bytes) const {
    return tag == Tag::Utf8 && detail::is_valid_utf8(bytes);
}

namespace detail {

namespace {

// Bytes below 0x80 from `i` on, eight at a time while they last.
std::size_t ascii_end(std::span<const std::uint8_t> bytes, std::size_t i) {
    const std::size_t n = bytes.size();
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + i, 8);
        if (word & 0x8080808080808080ULL) break;
    }
    while (i < n && bytes[i] < 0x80)
        ++i;
    return i;
}

struct Utf8Lead {
    std::size_t need;           // continuation bytes; 0 for a byte that cannot lead
    std::uint8_t lower, upper;  // the bounds of the first continuation byte
};

// What a non-ASCII byte asks of the bytes after it: overlong forms, surrogates and code points past
// U+10FFFF are ruled out by the first continuation byte's bounds.
Utf8Lead utf8_lead(std::uint8_t b) {
    if (b >= 0xC2 && b <= 0xDF) return {1, 0x80, 0xBF};
    if (b >= 0xE0 && b <= 0xEF)
        return {2, static_cast<std::uint8_t>(b == 0xE0 ? 0xA0 : 0x80),
                static_cast<std::uint8_t>(b == 0xED ? 0x9F : 0xBF)};
    if (b >= 0xF0 && b <= 0xF4)
        return {3, static_cast<std::uint8_t>(b == 0xF0 ? 0x90 : 0x80),
                static_cast<std::uint8_t>(b == 0xF4 ? 0x8F : 0xBF)};
    return {0, 0, 0};
}

// The length of the well-formed sequence led by bytes[i] (not ASCII), or 0.
std::size_t utf8_sequence(std::span<const std::uint8_t> bytes, std::size_t i) {
    auto [need, lower, upper] = utf8_lead(bytes[i]);
    if (need == 0 || i + need >= bytes.size()) return 0;
    for (std::size_t k = 1; k <= need; ++k) {
        const std::uint8_t c = bytes[i + k];
        if (c < lower || c > upper) return 0;
        lower = 0x80;
        upper = 0xBF;
    }
    return need + 1;
}

}  // namespace

bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
    for (std::size_t i = ascii_end(bytes, 0); i < bytes.size(); i = ascii_end(bytes, i)) {
        const std::size_t len = utf8_sequence(bytes, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

void decode_single_byte(const ByteTable& table, std::span<const std::uint8_t> bytes, Utf8Out& out) {
    // The UTF-8 form of every byte, padded to four bytes so that one fixed copy writes any of them
    // without a branch.
    struct Form {
        char bytes[4];
        std::uint32_t size;
    };
    std::array<Form, 256> forms;
    for (std::size_t i = 0; i < forms.size(); ++i) {
        const char32_t c = i < 0x80 ? static_cast<char32_t>(i) : table[i - 0x80];
        forms[i].size = static_cast<std::uint32_t>(
            put_at(forms[i].bytes, c == kUndefinedByte ? kReplacement : c) - forms[i].bytes);
    }
    std::size_t total = 0;
    std::size_t undefined = 0;
    for (std::uint8_t b : bytes) {
        total += forms[b].size;
        undefined += b >= 0x80 && table[b - 0x80] == kUndefinedByte;
    }
    out.invalid += undefined;
    out.room(total + 3);  // the last copy may write three bytes past a one-byte form
    char* p = out.pos();
    for (std::uint8_t b : bytes) {
        const Form& f = forms[b];
        std::memcpy(p, f.bytes, 4);
        p += f.size;
    }
    out.set_pos(p);
}

void decode_utf8(std::span<const std::uint8_t> bytes, Utf8Out& out) {
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t b = bytes[i];
        if (b < 0x80) {
            // Copy the ASCII run in one go.
            const std::size_t j = ascii_end(bytes, i + 1);
            out.append(reinterpret_cast<const char*>(bytes.data() + i), j - i);
            i = j;
            continue;
        }
        auto [need, lower, upper] = utf8_lead(b);
        if (need == 0) {
            put_invalid(out);
            ++i;
            continue;
        }
        // The longest valid prefix of a broken sequence counts as one error; the byte that broke it
        // starts over.
        std::size_t k = 1;
        for (; k <= need && i + k < n; ++k) {
            const std::uint8_t c = bytes[i + k];
            if (c < lower || c > upper) break;
            lower = 0x80;
            upper = 0xBF;
        }
        if (k == need + 1) {
            out.append(reinterpret_cast<const char*>(bytes.data() + i), need + 1);
        } else {
            put_invalid(out);
        }
        i += k;
    }
}

void decode_utf16(std::span<const std::uint8_t> bytes, bool big_endian, Utf8Out& out) {
    std::optional<char32_t> lead;
    const std::size_t pairs = bytes.size() / 2;
    for (std::size_t p = 0; p < pairs; ++p) {
        const std::uint8_t a = bytes[2 * p], b = bytes[2 * p + 1];
        const char32_t unit = big_endian ? (char32_t{a} << 8 | b) : (char32_t{b} << 8 | a);
        if (lead) {
            const char32_t l = *lead;
            lead.reset();
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
                put(out, 0x10000 + ((l - 0xD800) << 10) + (unit - 0xDC00));
                continue;
            }
            put_invalid(out);  // the unit is looked at again below
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            lead = unit;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            put_invalid(out);
        } else {
            put(out, unit);
        }
    }
    if (lead || bytes.size() % 2 != 0) put_invalid(out);
}

}  // namespace detail

}  // namespace quarn::app::widgets

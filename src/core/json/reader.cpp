/*
 * Reads typed values out of JSON text, with one input position that the calls share and move on. A
 * typed read looks at the next byte with peek, scans the token, converts it and leaves the
 * position just past it; containers are opened by a begin call and walked by next calls until they
 * answer End. The first fault is kept with its line, column and path, and a failing call hands
 * false or Next::Error up to its caller. Strings without escapes come out as views into the input;
 * those with escapes are decoded into the caller's string, or else into a scratch buffer that the
 * next escaped string overwrites.
 */
#include "core/json/reader.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "core/json/number_format.hpp"
#include "core/json/string_stops.hpp"
#include "core/utf8.hpp"

#if defined(__SSE2__)
#include <tmmintrin.h>
#endif

namespace quarn::core::json {

namespace {

// Bytes that end the fast scan of a string: the quotation mark, the backslash, control bytes and the
// lead bytes of multi-byte UTF-8 sequences.
constexpr std::array<bool, 256> make_string_stops() {
    // skip_plain and the byte loop of decode_escaped index this table with one byte, so it has an
    // entry for each of the 256 values. DEL (0x7F) is not a stop: a string may hold it unescaped.
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c)
        t[c] = true;
    for (int c = 0x80; c < 0x100; ++c)
        t[c] = true;
    t['"'] = true;
    t['\\'] = true;
    return t;
}
constexpr auto kStringStops = make_string_stops();

inline bool is_ws(unsigned char c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}
inline bool is_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}

// Returns -1 for a byte that is no hex digit, which read_hex4 takes as the sign of a broken
// escape. Both letter cases are accepted.
int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string quote_for_error(std::string_view s) {
    std::string out;
    append_quoted(out, s);
    return out;
}

}  // namespace

void append_quoted(std::string& out, std::string_view text, bool hex_controls) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    // The unsigned type matters: where char is signed, a byte such as 0xC3 would be negative, pass
    // the test for c < 0x20 and be escaped as a control character.
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || (hex_controls && c == 0x7F)) {
                    out += hex_controls ? "\\x" : "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

std::string Error::message() const {
    if (line == 0) return description;
    return description + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Keeps a pointer into the input, not a copy, so the text must outlive the reader and the views it
// hands out.
Reader::Reader(std::string_view input, ReadOptions options)
    : data_(input.data()), size_(input.size()), options_(options) {}

void Reader::skip_ws() {
    while (pos_ < size_ && is_ws(static_cast<unsigned char>(data_[pos_])))
        ++pos_;
}

// Moves past the whitespace as well as testing, so a fault reported right after it points at the
// first stray byte: for "1 x" that is column 3.
bool Reader::at_end() {
    skip_ws();
    return pos_ >= size_;
}

// Judges by one byte and leaves the position on it. A 't' answers True even for "tx";
// expect_literal finds the fault later. Calling it twice in a row changes nothing, so the typed
// reads can call it and then fall back on fail_invalid_type, which calls it again.
Token Reader::peek() {
    skip_ws();
    if (pos_ >= size_) return Token::Eof;
    switch (data_[pos_]) {
        case '{':
            return Token::Object;
        case '[':
            return Token::Array;
        case '"':
            return Token::String;
        case 't':
            return Token::True;
        case 'f':
            return Token::False;
        case 'n':
            return Token::Null;
        case '-':
            return Token::Number;
        default:
            return is_digit(static_cast<unsigned char>(data_[pos_])) ? Token::Number : Token::Invalid;
    }
}

// ---- Faults -------------------------------------------------------------------------------------------

bool Reader::fail_at(std::size_t offset, std::string description) {
    // Only the first fault is kept, since later ones are mostly its results. The return value is
    // false in both cases, so callers can write "return fail_at(...)".
    if (failed_) return false;
    failed_ = true;
    // The line is counted here from the start of the text, so that reading without a fault pays
    // nothing for it. A line feed at the offset itself still belongs to the line it ends.
    std::size_t line = 1, line_start = 0;
    const std::size_t end = offset < size_ ? offset : size_;
    for (std::size_t i = 0; i < end; ++i) {
        if (data_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    error_.description = std::move(description);
    error_.line = line;
    // A fault at the end of the input has no byte of its own and gets the column of the last byte:
    // "[1," fails at offset 3 and reports column 3. If the text ends with a line feed, the column
    // is 0 on the line after it.
    error_.column = offset < size_ ? offset - line_start + 1 : size_ - line_start;
    if (options_.track_path) {
        std::string path;
        for (const auto& seg : path_) {
            if (seg.is_index) {
                path += '[' + std::to_string(seg.index) + ']';
            } else {
                // The dot goes only before a key that has something in front of it. The segments
                // items, 3, name give "items[3].name", and an array at the top gives "[3].name".
                if (!path.empty()) path += '.';
                path += seg.key;
            }
        }
        error_.path = std::move(path);
    }
    return false;
}

bool Reader::fail_here(std::string description) {
    return fail_at(pos_, std::move(description));
}

// For faults known only once a token has been consumed: the position is then one past it, so the
// fault lands on its last byte. "300" refused as a u8 is reported at column 3, not at the comma
// that may follow.
bool Reader::fail_after(std::string description) {
    return fail_at(pos_ > 0 ? pos_ - 1 : 0, std::move(description));
}

bool Reader::fail_eof(std::string_view what) {
    return fail_at(size_, "EOF while parsing " + std::string(what));
}

// Integers are quoted as written, while other numbers are put in their shortest form, so 1.50 is
// shown as `1.5` and 1e2 as `100.0`. A number that double can't hold is quoted as written, since
// there is no value to format.
std::string Reader::describe_number(std::size_t start, std::size_t end, bool integral) const {
    std::string_view text(data_ + start, end - start);
    if (integral) return "integer `" + std::string(text) + "`";
    double d = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), d);
    if (r.ec == std::errc::result_out_of_range) {
        return "floating point `" + std::string(text) + "`";
    }
    return "floating point `" + format_double(d) + "`";
}

// Consumes what it describes, so that fail_after then points at its last byte; for a map or
// sequence that is just the opening bracket. A broken token records its own fault and gives an
// empty text, so the caller must look at failed_ before using the result.
std::string Reader::describe_next() {
    switch (peek()) {
        case Token::Eof:
            fail_eof("a value");
            return {};
        case Token::Invalid:
            fail_here("expected value");
            return {};
        case Token::Object:
            ++pos_;
            return "map";
        case Token::Array:
            ++pos_;
            return "sequence";
        case Token::True:
            if (!expect_literal("true")) return {};
            return "boolean `true`";
        case Token::False:
            if (!expect_literal("false")) return {};
            return "boolean `false`";
        case Token::Null:
            if (!expect_literal("null")) return {};
            return "null";
        case Token::String: {
            std::string_view s;
            if (!scan_string(s, nullptr)) return {};
            return "string " + quote_for_error(s);
        }
        case Token::Number: {
            std::size_t start, end;
            bool integral;
            if (!scan_number(start, end, integral)) return {};
            return describe_number(start, end, integral);
        }
    }
    return {};
}

bool Reader::fail_invalid_type(std::string_view expected) {
    std::string what = describe_next();
    // A broken token outranks a wrong type: for "nulx" where a string is wanted, the fault stays
    // "expected ident" at the x.
    if (failed_) return false;
    return fail_after("invalid type: " + what + ", expected " + std::string(expected));
}

// ---- Lexing -------------------------------------------------------------------------------------------

bool Reader::expect_literal(std::string_view word) {
    for (char w : word) {
        if (pos_ >= size_) return fail_eof("a value");
        if (data_[pos_] != w) return fail_here("expected ident");
        ++pos_;
    }
    return true;
}

namespace {

// Decoding writes straight into the string, which is given room once for the whole escaped text: the
// decoded text is never longer. Whole-word copies need a word of slack.
constexpr std::size_t kDecodeSlack = 16;

// What the two-byte escapes \", \\, \/, \b, \f, \n, \r and \t stand for, by their second byte; 0 for others.
constexpr std::array<char, 256> make_short_unescapes() {
    std::array<char, 256> t{};
    t['"'] = '"';
    t['\\'] = '\\';
    t['/'] = '/';
    t['b'] = '\b';
    t['f'] = '\f';
    t['n'] = '\n';
    t['r'] = '\r';
    t['t'] = '\t';
    return t;
}
constexpr auto kShortUnescapes = make_short_unescapes();

#if defined(__SSE2__)
// The bytes kept of eight, by the mask of those dropped (the backslashes of short escapes), packed to the
// front; 0x80 past them, which the shuffle makes zero.
struct KeptByteShuffles {
    // The mask 0b00000100 drops byte 2: its row is 0 1 3 4 5 6 7 followed by nine entries of 0x80,
    // and its size is 7. The alignment is needed by the aligned load in keep_bytes.
    alignas(16) std::uint8_t index[256][16];
    std::uint8_t size[256];  // bytes kept
};
constexpr KeptByteShuffles make_kept_byte_shuffles() {
    KeptByteShuffles t{};
    for (unsigned mask = 0; mask < 256; ++mask) {
        unsigned j = 0;
        for (unsigned i = 0; i < 8; ++i)
            if (!(mask >> i & 1)) t.index[mask][j++] = static_cast<std::uint8_t>(i);
        t.size[mask] = static_cast<std::uint8_t>(j);
        while (j < 16)
            t.index[mask][j++] = 0x80;
    }
    return t;
}
constexpr auto kKeptByteShuffles = make_kept_byte_shuffles();

// Asked of the processor at run time, because only the functions marked with the ssse3 target are
// built for that instruction set. They must not be called when this is false; decode_escaped sees
// to that.
const bool kHasSsse3 = __builtin_cpu_supports("ssse3");

// Packs the kept ones of the low eight bytes to the front and returns the end of the kept part.
// The zeros stored past that end are overwritten by the next store or lie beyond the final size.
__attribute__((target("ssse3"))) char* keep_bytes(__m128i eight, unsigned dropped, char* d) {
    const __m128i index = _mm_load_si128(reinterpret_cast<const __m128i*>(kKeptByteShuffles.index[dropped]));
    detail::store_block(d, _mm_shuffle_epi8(eight, index));
    return d + kKeptByteShuffles.size[dropped];
}

// Decodes whole blocks of 16 input bytes whose only stops are the backslashes of \n, \t, \r, \b, \f and
// \/ with their letter in the same block, without a branch per escape: text dense with line feeds has one
// every few bytes. Answers the input bytes done, a multiple of 16; it stops before the first other
// block (one with the closing quotation mark, an escaped quotation mark or backslash, a \u escape, ...).
// The output takes at most 16 bytes per block, stored 8 at a time into 16 bytes of room.
__attribute__((target("ssse3"))) std::size_t unescape_short_blocks(const unsigned char* in, std::size_t count,
                                                                   char*& out) {
    // Nothing here reads past in + count, and decode_escaped passes the distance to the closing
    // quotation mark as count. The rest of fewer than 16 bytes is left to the general way.
    char* d = out;
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m128i block = detail::load_block(in + i);
        const unsigned stops = detail::block_stops(block);
        if (stops == 0) {
            detail::store_block(d, block);
            d += 16;
            continue;
        }
        const __m128i backslash = _mm_cmpeq_epi8(block, _mm_set1_epi8('\\'));
        const unsigned dropped = static_cast<unsigned>(_mm_movemask_epi8(backslash));
        // Three reasons to give the block up: a stop that is no backslash, a backslash in byte 15
        // whose letter is in the next block, and two backslashes side by side, where the second is
        // itself escaped and must not be dropped.
        if (stops != dropped || (dropped & 0x8000) != 0 || (dropped & (dropped << 1)) != 0) break;
        const auto is = [&](char c) { return _mm_cmpeq_epi8(block, _mm_set1_epi8(c)); };
        const __m128i n = is('n'), t = is('t'), r = is('r'), b = is('b'), f = is('f'), slash = is('/');
        const unsigned named = static_cast<unsigned>(_mm_movemask_epi8(
            _mm_or_si128(_mm_or_si128(_mm_or_si128(n, t), _mm_or_si128(r, b)), _mm_or_si128(f, slash))));
        // Shifting the mask by one moves each backslash bit onto its letter, and each of these
        // must be one of the six named letters. An 'n' that follows no backslash may be set in
        // named as well; the mask ignores it.
        if ((named & dropped << 1) != dropped << 1) break;
        const __m128i decoded = _mm_or_si128(
            _mm_or_si128(
                _mm_or_si128(_mm_and_si128(n, _mm_set1_epi8('\n')), _mm_and_si128(t, _mm_set1_epi8('\t'))),
                _mm_or_si128(_mm_and_si128(r, _mm_set1_epi8('\r')), _mm_and_si128(b, _mm_set1_epi8('\b')))),
            _mm_or_si128(_mm_and_si128(f, _mm_set1_epi8('\f')), _mm_and_si128(slash, block)));
        // Each letter after a backslash becomes what it stands for; then the backslashes are dropped.
        const __m128i after = _mm_slli_si128(backslash, 1);
        // For a block that begins with ab\ncd, byte 2 is the backslash and after marks byte 3, so
        // the n there turns into a line feed while the other bytes stay. Dropping byte 2 then
        // leaves 15 bytes of output for 16 of input.
        const __m128i text = _mm_or_si128(_mm_and_si128(after, decoded), _mm_andnot_si128(after, block));
        d = keep_bytes(text, dropped & 0xFF, d);
        d = keep_bytes(_mm_srli_si128(text, 8), dropped >> 8, d);
    }
    out = d;
    return i;
}
#endif

// Writes a code point up to U+10FFFF as UTF-8.
char* put_utf8(char* d, std::uint32_t c) {
    // U+20AC takes the third branch: 0xE0 | 2, 0x80 | 0x02 and 0x80 | 0x2C give E2 82 AC.
    // Surrogates are not tested here; decode_escape has joined or refused them before the call.
    if (c < 0x80) {
        *d++ = static_cast<char>(c);
    } else if (c < 0x800) {
        *d++ = static_cast<char>(0xC0 | (c >> 6));
        *d++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *d++ = static_cast<char>(0xE0 | (c >> 12));
        *d++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *d++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
        *d++ = static_cast<char>(0xF0 | (c >> 18));
        *d++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        *d++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *d++ = static_cast<char>(0x80 | (c & 0x3F));
    }
    return d;
}

// The first byte from `pos` on that ends a plain run (a quotation mark, a backslash, a control or a
// non-ASCII byte), or `size`.
[[gnu::always_inline]] inline std::size_t skip_plain(const unsigned char* bytes, std::size_t pos,
                                                     std::size_t size) {
    // Eight bytes at a time while that many are left. A run below 8 means the position is already
    // on a stop, and the byte loop below then ends at once; otherwise that loop handles the last
    // few bytes.
    if constexpr (detail::kWordScan) {
        while (size - pos >= 8) {
            const std::size_t run = detail::first_stop(detail::load_word(bytes + pos));
            pos += run;
            if (run < 8) break;
        }
    }
    while (pos < size && !kStringStops[bytes[pos]])
        ++pos;
    return pos;
}

// Where the string that holds `from` ends: the first quotation mark after an even run of backslashes
// (none before `from`), else `size`.
std::size_t string_end(const char* data, std::size_t from, std::size_t size) {
    for (std::size_t at = from; at < size;) {
        const auto* quote = static_cast<const char*>(std::memchr(data + at, '"', size - at));
        if (!quote) break;
        const std::size_t k = static_cast<std::size_t>(quote - data);
        std::size_t slashes = 0;
        // In a\"b" the first mark has one backslash before it and is escaped, so the search goes
        // on to the second. In a\\" the two backslashes are a pair, and the mark closes the
        // string. A run can't reach back over the previous quotation mark, so no backslash is
        // counted for two marks.
        while (k - slashes > from && data[k - slashes - 1] == '\\')
            ++slashes;
        if (slashes % 2 == 0) return k;
        at = k + 1;
    }
    return size;
}

// How the decoding of an escaped string stopped; a fault is reported at the position it reached.
enum class Stop { Running, Closed, Eof, Here, After };

// What decode_escaped hands back to scan_string. Here means the byte at pos is at fault, After the
// byte before it, and Eof the end of the input; fault carries a text only for Here and After.
struct Decoded {
    std::size_t pos = 0;  // the input's position after the decoding
    char* end = nullptr;  // the decoded text's end
    Stop stop = Stop::Running;
    const char* fault = "";
};

// A fault of the decoding; `st` and `why` are the decoder's locals.
[[gnu::always_inline]] inline void decode_fault(Stop& st, const char*& why, Stop kind, const char* text) {
    st = kind;
    why = text;
}

// Four hex digits of a \u escape.
[[gnu::always_inline]] inline bool read_hex4(const unsigned char* in, std::size_t size, std::size_t& pos,
                                             std::uint32_t& v, Stop& st, const char*& why) {
    v = 0;
    for (int i = 0; i < 4; ++i) {
        // The position moves only past good digits. A bad one is therefore the byte that a Here
        // fault points at, and an input that ends inside the escape is an EOF fault, not an
        // invalid escape.
        if (pos >= size) return decode_fault(st, why, Stop::Eof, ""), false;
        const int h = hex_value(in[pos]);
        if (h < 0) return decode_fault(st, why, Stop::Here, "invalid escape"), false;
        // Each digit moves the earlier ones up four bits: 00e9 goes through 0, 0, 0xE and 0xE9.
        v = (v << 4) | static_cast<std::uint32_t>(h);
        ++pos;
    }
    return true;
}

// The escape whose letter is at `pos`, decoded at `d`; a \u escape takes a surrogate pair whole.
[[gnu::always_inline]] inline void decode_escape(const unsigned char* in, std::size_t size, std::size_t& pos,
                                                 char*& d, Stop& st, const char*& why) {
    // The caller has made sure that a letter is there. The position moves past it first, so an
    // After fault for an unknown letter points at the letter itself.
    switch (in[pos++]) {
        case 'n':
            *d++ = '\n';
            break;
        case '"':
            *d++ = '"';
            break;
        case '\\':
            *d++ = '\\';
            break;
        case '/':
            *d++ = '/';
            break;
        case 'b':
            *d++ = '\b';
            break;
        case 'f':
            *d++ = '\f';
            break;
        case 'r':
            *d++ = '\r';
            break;
        case 't':
            *d++ = '\t';
            break;
        case 'u': {
            std::uint32_t cp;
            if (!read_hex4(in, size, pos, cp, st, why)) break;
            // The low half of a pair is valid only right after a high half, and that case consumes
            // both below. One found here has no partner and no UTF-8 form.
            if (cp >= 0xDC00 && cp <= 0xDFFF) {
                decode_fault(st, why, Stop::After, "lone trailing surrogate in hex escape");
                break;
            }
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                if (pos + 1 >= size || in[pos] != '\\' || in[pos + 1] != 'u') {
                    decode_fault(st, why, Stop::After, "lone leading surrogate in hex escape");
                    break;
                }
                pos += 2;
                std::uint32_t low;
                if (!read_hex4(in, size, pos, low, st, why)) break;
                if (low < 0xDC00 || low > 0xDFFF) {
                    decode_fault(st, why, Stop::After, "lone leading surrogate in hex escape");
                    break;
                }
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            d = put_utf8(d, cp);
            break;
        }
        default:
            decode_fault(st, why, Stop::After, "invalid escape");
    }
}

#if defined(__SSE2__)
// Sixteen bytes are stored at once, and the short escapes among them are decoded over them in place, each
// followed by the rest of the input stored again after it. The input is read at most 33 bytes on; the text
// decoded never outgrows its escaped form, which ends at a stop. Answers whether the whole block was
// plain or short escapes; else `pos` is at the first other stop.
[[gnu::always_inline]] inline bool copy_block(const unsigned char* in, std::size_t& pos, char*& d) {
    // For a block that begins with ab\ncd", the stops are bytes 2 and 6. The first is decoded: d
    // moves by 2, takes the line feed, and the bytes from 4 on are stored again behind it. The
    // second is a plain quotation mark, so the block ends there with pos 6 further, d 5 further
    // and the answer false.
    const __m128i block = detail::load_block(in + pos);
    detail::store_block(d, block);
    unsigned stops = detail::block_stops(block);
    std::size_t placed = 0;  // input bytes of the block decoded at d already
    std::size_t at = 16;
    while (stops != 0) {
        const unsigned k = static_cast<unsigned>(std::countr_zero(stops));
        // When the backslash is byte 15, this reads the first byte of the next block, which is why
        // the caller needs more than 16 bytes left.
        const unsigned char escaped = in[pos + k + 1];
        const char decoded = in[pos + k] == '\\' ? kShortUnescapes[escaped] : 0;
        if (decoded == 0) {
            at = k;
            break;
        }
        // The plain bytes between the last escape and this one are in the output already from the
        // previous store; only the pointer has to move over them.
        d += k - placed;
        *d++ = decoded;
        placed = k + 2;
        detail::store_block(d, detail::load_block(in + pos + placed));
        stops &= stops - 1;
        // An escaped '"' or '\\' is the next stop (when it is in the block): no stop of its own.
        if (escaped == '"' || escaped == '\\') stops &= stops - 1;
    }
    // Matters when an escape begins in byte 15: placed is then 17, past the end of the block, and
    // the position has to move on by 17 so that the letter is not read again as text.
    at = std::max(at, placed);
    d += at - placed;
    pos += at;
    return at >= 16;
}
#endif

// Decodes from `pos`, which is at a backslash, to the closing quotation mark at `close` (or to the fault
// before it) into `d`. Locals, not members or captures: the stores through `d` could alias those and
// force them to be read again for every byte.
[[gnu::always_inline]] inline Decoded decode_escaped(const unsigned char* const in, const std::size_t size,
                                                     std::size_t pos, const std::size_t close, char* d) {
    Stop st = Stop::Running;
    const char* why = "";
#if defined(__SSE2__)
    // After a block that is not all short escapes, the next blocks go the general way for a while.
    std::size_t next_short = kHasSsse3 ? pos : close;
#endif
    while (st == Stop::Running) {
        if (pos >= size) {
            st = Stop::Eof;
            break;
        }
#if defined(__SSE2__)
        // The fast way works only on whole blocks before the closing mark. When it gets nowhere,
        // it is not tried again for 64 bytes, so text full of other stops doesn't pay for a failed
        // try at every turn.
        if (pos >= next_short && pos + 16 <= close) {
            const std::size_t done = unescape_short_blocks(in + pos, close - pos, d);
            pos += done;
            if (done == 0) next_short = pos + 64;
            // Without a closing mark, close equals size and the blocks may use up the whole input.
            // Going round again reaches the EOF test before any byte is read.
            if (pos >= size) continue;
        }
        // copy_block reads up to 33 bytes ahead of the position, so it must not run near the end
        // of the input. The last bytes are taken by word, where that is supported, and then one at
        // a time.
        if (size - pos >= 48) {
            if (copy_block(in, pos, d)) continue;
        } else
#endif
            if (detail::kWordScan && size - pos >= 8) {
            const std::uint64_t word = detail::load_word(in + pos);
            detail::store_word(d, word);  // the bytes past a stop are overwritten
            const std::size_t run = detail::first_stop(word);
            pos += run;
            d += run;
            if (run == 8) continue;
        } else if (!kStringStops[in[pos]]) {
            *d++ = static_cast<char>(in[pos++]);
            continue;
        }
        // From here on the position is at a stop: a backslash, a quotation mark, a control byte or
        // a byte of 0x80 or more.
        const unsigned char c = in[pos];
        if (c == '\\') {
            ++pos;
            if (pos >= size) {
                st = Stop::Eof;
                break;
            }
            decode_escape(in, size, pos, d, st, why);
            continue;
        }
        if (c == '"') {
            // The position ends up past the closing mark, as it does on the fast path of
            // scan_string.
            ++pos;
            st = Stop::Closed;
            break;
        }
        if (c < 0x20) {
            decode_fault(st, why, Stop::Here,
                         "control character (\\u0000-\\u001F) found while parsing a string");
            break;
        }
        // Only a byte of 0x80 or more is left at this point. The sequence is checked and copied
        // whole, so its later bytes are never met as stops of their own.
        const std::size_t n = utf8_sequence_length(in + pos, size - pos);
        if (n == 0) {
            decode_fault(st, why, Stop::Here, "invalid unicode code point");
            break;
        }
        std::memcpy(d, in + pos, n);
        d += n;
        pos += n;
    }
    return {pos, d, st, why};
}

}  // namespace

// The position must be on the opening quotation mark. The view in out points into the input, into
// *owned, or into scratch_; in the last case it holds only until the next string with an escape is
// scanned, keys and skipped strings included.
bool Reader::scan_string(std::string_view& out, std::string* owned) {
    ++pos_;  // opening quote
    const auto* bytes = reinterpret_cast<const unsigned char*>(data_);
    const std::size_t start = pos_;
    // Fast path: plain ASCII without escapes stays a view into the input.
    for (;;) {
        pos_ = skip_plain(bytes, pos_, size_);
        if (pos_ >= size_) return fail_eof("a string");
        const unsigned char c = bytes[pos_];
        if (c == '"') {
            out = std::string_view(data_ + start, pos_ - start);
            if (owned) owned->assign(out);
            ++pos_;
            return true;
        }
        if (c == '\\') break;
        if (c < 0x20) return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
        const std::size_t n = utf8_sequence_length(bytes + pos_, size_ - pos_);
        if (n == 0) return fail_here("invalid unicode code point");
        pos_ += n;
    }
    // Slow path: decode escapes into a buffer.
    std::string& buf = owned ? *owned : scratch_;
    // The text before the first backslash has been checked already and is copied as it is, so
    // decoding starts at the backslash. If a fault follows, the target is left with the part
    // decoded so far.
    buf.assign(data_ + start, pos_ - start);
    // Without a closing quotation mark the input ends first.
    const std::size_t close = string_end(data_, pos_, size_);
    Decoded decoded;
    const std::size_t base = buf.size();
    // resize_and_overwrite spares filling the room with zeros first; the lambda returns the true
    // length, and the string is cut to that. A 16-byte store can begin as late as the closing
    // mark, and the slack gives it room there.
    buf.resize_and_overwrite(base + (close - pos_) + kDecodeSlack, [&](char* b, std::size_t) {
        decoded = decode_escaped(bytes, size_, pos_, close, b + base);
        return static_cast<std::size_t>(decoded.end - b);
    });
    // Has to come before the faults below, since fail_here and fail_after report relative to pos_.
    pos_ = decoded.pos;
    switch (decoded.stop) {
        case Stop::Closed:
            // A kept text dense with escapes gives back the room its escaped form needed.
            if (owned && buf.capacity() > 2 * buf.size() + 64) buf.shrink_to_fit();
            // The view is taken after the shrink, because shrink_to_fit may move the characters
            // and would leave an earlier view pointing at freed memory.
            out = buf;
            return true;
        case Stop::Eof:
            return fail_eof("a string");
        case Stop::Here:
            return fail_here(decoded.fault);
        case Stop::After:
        case Stop::Running:
            break;
    }
    return fail_after(decoded.fault);
}

// Checks the JSON grammar only and converts nothing: start and end delimit the text, and integral
// turns false on a fraction or an exponent, so 1.0 and 1e3 are not integers. The position must be
// on a '-' or a digit, as after peek has answered Number.
bool Reader::scan_number(std::size_t& start, std::size_t& end, bool& integral) {
    start = pos_;
    integral = true;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data_);
    if (bytes[pos_] == '-') ++pos_;
    if (pos_ >= size_) return fail_eof("a value");
    // A leading zero must stand alone: "0" and "0.5" pass, while "01" fails at the 1.
    if (bytes[pos_] == '0') {
        ++pos_;
        if (pos_ < size_ && is_digit(bytes[pos_])) return fail_here("invalid number");
    } else if (is_digit(bytes[pos_])) {
        while (pos_ < size_ && is_digit(bytes[pos_]))
            ++pos_;
    } else {
        return fail_here("invalid number");
    }
    if (pos_ < size_ && bytes[pos_] == '.') {
        integral = false;
        ++pos_;
        if (pos_ >= size_) return fail_eof("a value");
        if (!is_digit(bytes[pos_])) return fail_here("invalid number");
        while (pos_ < size_ && is_digit(bytes[pos_]))
            ++pos_;
    }
    if (pos_ < size_ && (bytes[pos_] == 'e' || bytes[pos_] == 'E')) {
        integral = false;
        ++pos_;
        if (pos_ < size_ && (bytes[pos_] == '+' || bytes[pos_] == '-')) ++pos_;
        if (pos_ >= size_) return fail_eof("a value");
        if (!is_digit(bytes[pos_])) return fail_here("invalid number");
        while (pos_ < size_ && is_digit(bytes[pos_]))
            ++pos_;
    }
    end = pos_;
    return true;
}

bool Reader::number_text_unsigned(std::string_view text, std::uint64_t& out) const {
    std::uint64_t v = 0;
    for (char ch : text) {
        const auto d = static_cast<std::uint64_t>(ch - '0');
        // Tests v * 10 + d against the maximum without computing it, as the sum itself could wrap.
        // For 18446744073709551615 the last step compares 1844674407370955161 with the same limit
        // and passes; with a last digit of 6 the limit is one lower and the text is refused.
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return false;
        v = v * 10 + d;
    }
    out = v;
    return true;
}

// ---- Containers ---------------------------------------------------------------------------------------

bool Reader::begin_object() {
    if (peek() != Token::Object) return fail_invalid_type("a map");
    // The test comes before the increment, so max_depth containers may be open at once and the
    // next one fails at its bracket. The count goes down again where the closing bracket is
    // consumed.
    if (depth_ >= options_.max_depth) return fail_here("recursion limit exceeded");
    ++depth_;
    ++pos_;
    return true;
}

bool Reader::begin_array() {
    if (peek() != Token::Array) return fail_invalid_type("a sequence");
    if (depth_ >= options_.max_depth) return fail_here("recursion limit exceeded");
    ++depth_;
    ++pos_;
    return true;
}

// Pass first as true for the first call after begin_object, as it decides whether a comma is due.
// After Item the position is past the colon, and the caller must read or skip the value before
// calling again. The key may lie in scratch_, so compare or copy it before reading a value.
Reader::Next Reader::next_member(bool first, std::string_view& key) {
    skip_ws();
    if (pos_ >= size_) return fail_eof("an object"), Next::Error;
    char c = data_[pos_];
    if (c == '}') {
        ++pos_;
        --depth_;
        return Next::End;
    }
    if (!first) {
        if (c != ',') return fail_here("expected `,` or `}`"), Next::Error;
        ++pos_;
        skip_ws();
        if (pos_ >= size_) return fail_eof("an object"), Next::Error;
        c = data_[pos_];
        // Tested after the comma, so {"a":1,} is named a trailing comma, while {,} fails as a key
        // that is no string.
        if (c == '}') return fail_here("trailing comma"), Next::Error;
    }
    if (c != '"') return fail_here("key must be a string"), Next::Error;
    if (!scan_string(key, nullptr)) return Next::Error;
    skip_ws();
    if (pos_ >= size_) return fail_eof("an object"), Next::Error;
    if (data_[pos_] != ':') return fail_here("expected `:`"), Next::Error;
    ++pos_;
    return Next::Item;
}

// For a caller that expects no further member: only whitespace may stand before the closing brace,
// and even a comma is a fault.
bool Reader::close_object() {
    skip_ws();
    if (pos_ >= size_) return fail_eof("an object");
    if (data_[pos_] != '}') return fail_here("expected value");
    ++pos_;
    --depth_;
    return true;
}

// Item leaves the position on the first byte of the element without judging it; the read that
// follows reports a bad one. As with members, first tells whether a comma is due.
Reader::Next Reader::next_element(bool first) {
    skip_ws();
    if (pos_ >= size_) return fail_eof("a list"), Next::Error;
    const char c = data_[pos_];
    if (c == ']') {
        ++pos_;
        --depth_;
        return Next::End;
    }
    if (!first) {
        if (c != ',') return fail_here("expected `,` or `]`"), Next::Error;
        ++pos_;
        skip_ws();
        if (pos_ >= size_) return fail_eof("a list"), Next::Error;
        if (data_[pos_] == ']') return fail_here("trailing comma"), Next::Error;
    }
    return Next::Item;
}

// ---- Scalars ------------------------------------------------------------------------------------------

bool Reader::read_string(std::string& out) {
    if (peek() != Token::String) return fail_invalid_type("a string");
    std::string_view view;
    // The text goes straight into out, so it stays valid whatever is read later; the view is not
    // needed.
    return scan_string(view, &out);
}

bool Reader::read_string_view(std::string_view& out) {
    if (peek() != Token::String) return fail_invalid_type("a string");
    return scan_string(out, nullptr);
}

bool Reader::read_bool(bool& out) {
    switch (peek()) {
        case Token::True:
            // Set before the word has been checked in full, so out means something only when the
            // call returns true.
            out = true;
            return expect_literal("true");
        case Token::False:
            out = false;
            return expect_literal("false");
        default:
            return fail_invalid_type("a boolean");
    }
}

// Answers false in two cases. If the next value is something else, nothing but whitespace is
// consumed and no fault is recorded, so the caller can go on to read it; if the word is broken, as
// in "nul", a fault is recorded too.
bool Reader::consume_null() {
    if (peek() != Token::Null) return false;
    return expect_literal("null");
}

// The type only fills the message, as in "expected u8"; max is what limits the value.
bool Reader::read_unsigned(std::uint64_t max, std::string_view type, std::uint64_t& out) {
    if (peek() != Token::Number) return fail_invalid_type(type);
    std::size_t start, end;
    bool integral;
    if (!scan_number(start, end, integral)) return false;
    if (!integral)
        return fail_after("invalid type: " + describe_number(start, end, false) + ", expected " +
                          std::string(type));
    std::string_view text(data_ + start, end - start);
    const bool negative = text[0] == '-';
    std::uint64_t v = 0;
    const bool fits = number_text_unsigned(negative ? text.substr(1) : text, v);
    // "-0" is accepted as 0. Any other negative number falls through to the fault below, even
    // though its digits fit.
    if (negative && fits && v == 0) {
        out = 0;
        return true;
    }
    if (negative || !fits || v > max) {
        return fail_after("invalid value: integer `" + std::string(text) + "`, expected " +
                          std::string(type));
    }
    out = v;
    return true;
}

bool Reader::read_signed(std::int64_t min, std::int64_t max, std::string_view type, std::int64_t& out) {
    if (peek() != Token::Number) return fail_invalid_type(type);
    std::size_t start, end;
    bool integral;
    if (!scan_number(start, end, integral)) return false;
    if (!integral)
        return fail_after("invalid type: " + describe_number(start, end, false) + ", expected " +
                          std::string(type));
    std::string_view text(data_ + start, end - start);
    const bool negative = text[0] == '-';
    std::uint64_t magnitude = 0;
    bool ok = number_text_unsigned(negative ? text.substr(1) : text, magnitude);
    std::int64_t v = 0;
    if (ok) {
        if (negative) {
            // The negative side reaches one further than the positive: 9223372036854775808 is
            // allowed after a minus sign and refused without one.
            if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
                ok = false;
            } else {
                // The subtraction is done in unsigned arithmetic, where it wraps: 5 becomes 2^64 -
                // 5, which converts to -5. Converting first and negating after would overflow for
                // the lowest value.
                v = static_cast<std::int64_t>(0 - magnitude);
            }
        } else if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            ok = false;
        } else {
            v = static_cast<std::int64_t>(magnitude);
        }
    }
    if (!ok || v < min || v > max) {
        return fail_after("invalid value: integer `" + std::string(text) + "`, expected " +
                          std::string(type));
    }
    out = v;
    return true;
}

namespace {

// from_chars reports both overflow and underflow as out of range; a number whose magnitude is below
// the smallest double reads as zero, like any other parser rounds it.
bool is_underflow(std::string_view text) {
    // With an exponent its sign decides: 1e-400 counts as too small, 1e400 does not. Without one,
    // a number that begins with 0 has only a fraction and can't be too large.
    const auto e = text.find_first_of("eE");
    if (e != std::string_view::npos) return e + 1 < text.size() && text[e + 1] == '-';
    std::string_view integer = text.substr(text[0] == '-' ? 1 : 0);
    return integer.size() >= 1 && integer[0] == '0';
}

}  // namespace

bool Reader::read_double(std::string_view type, double& out) {
    if (peek() != Token::Number) return fail_invalid_type(type);
    std::size_t start, end;
    bool integral;
    if (!scan_number(start, end, integral)) return false;
    std::string_view text(data_ + start, end - start);
    double d = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), d);
    if (r.ec == std::errc::result_out_of_range) {
        if (!is_underflow(text)) return fail_after("number out of range");
        // The sign is kept, so -1e-400 reads as -0.0.
        d = text[0] == '-' ? -0.0 : 0.0;
    } else if (r.ec != std::errc()) {
        return fail_after("invalid number");
    }
    out = d;
    return true;
}

bool Reader::read_float(std::string_view type, float& out) {
    if (peek() != Token::Number) return fail_invalid_type(type);
    // Taken after peek, which has moved past the whitespace; from_chars accepts none in front of
    // the number.
    const std::size_t start = pos_;
    double d;
    if (!read_double(type, d)) return false;
    // A number beyond the float range would turn into an infinity, which has no JSON text to be
    // written back as; refuse it like a double that overflows.
    if (std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max()))
        return fail_after("number out of range");
    // Parse again as float: rounding the double first could round twice.
    float f = 0;
    auto r = std::from_chars(data_ + start, data_ + pos_, f);
    // A number too small for a float, such as 1e-60, makes from_chars report out of range although
    // it passed the test above. The double, converted, then gives the nearest float, here 0.
    out = r.ec == std::errc() ? f : static_cast<float>(d);
    return true;
}

bool Reader::read_number(Number& out) {
    if (peek() != Token::Number) return fail_invalid_type("a number");
    std::size_t start, end;
    bool integral;
    if (!scan_number(start, end, integral)) return false;
    std::string_view text(data_ + start, end - start);
    // An integer keeps its exact value where 64 bits can hold it: 5 is Unsigned, while -5 and also
    // -0 are Signed. Beyond that range, as with 18446744073709551616, it is read as a double and
    // may lose digits.
    if (integral) {
        const bool negative = text[0] == '-';
        std::uint64_t magnitude = 0;
        if (number_text_unsigned(negative ? text.substr(1) : text, magnitude)) {
            if (!negative) {
                out.kind = Number::Kind::Unsigned;
                out.u = magnitude;
                return true;
            }
            if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
                out.kind = Number::Kind::Signed;
                out.i = static_cast<std::int64_t>(0 - magnitude);
                return true;
            }
        }
    }
    // Goes back to the first byte, because read_double scans the number itself.
    pos_ = start;
    out.kind = Number::Kind::Double;
    return read_double("a number", out.d);
}

bool Reader::read_byte_list(std::vector<std::uint8_t>& out) {
    if (peek() != Token::Array) return fail_invalid_type("a sequence");
    if (!begin_array()) return false;
    // Earlier content is dropped only once the array is open, so a value of the wrong type leaves
    // out unchanged. After a later fault it holds the bytes read up to there.
    out.clear();
    const auto* bytes = reinterpret_cast<const unsigned char*>(data_);
    bool first = true;
    for (;;) {
        // Inline separator handling: this loop carries every byte of terminal output.
        while (pos_ < size_ && is_ws(bytes[pos_]))
            ++pos_;
        if (pos_ >= size_) return fail_eof("a list");
        unsigned char c = bytes[pos_];
        if (c == ']') {
            ++pos_;
            --depth_;
            return true;
        }
        if (!first) {
            if (c != ',') return fail_here("expected `,` or `]`");
            ++pos_;
            while (pos_ < size_ && is_ws(bytes[pos_]))
                ++pos_;
            if (pos_ >= size_) return fail_eof("a list");
            c = bytes[pos_];
            if (c == ']') return fail_here("trailing comma");
        }
        first = false;
        // Fast path: one to three digits followed by a separator.
        if (is_digit(c)) {
            // A local position, so that giving up leaves pos_ on the first digit for read_unsigned
            // to start over.
            std::size_t p = pos_;
            unsigned v = c - '0';
            ++p;
            // A zero takes no further digit. In "07" the 7 then fails the test below, and
            // read_unsigned reports the leading zero.
            if (v != 0) {
                if (p < size_ && is_digit(bytes[p])) {
                    v = v * 10 + (bytes[p++] - '0');
                    if (p < size_ && is_digit(bytes[p])) v = v * 10 + (bytes[p++] - '0');
                }
            }
            if (v <= 255 && (p >= size_ || (bytes[p] != '.' && bytes[p] != 'e' && bytes[p] != 'E' &&
                                            !is_digit(bytes[p])))) {
                pos_ = p;
                out.push_back(static_cast<std::uint8_t>(v));
                continue;
            }
        }
        // Reached by what the fast path won't take: 256, 1000, 1.5, 1e1 or a value that is no
        // number, each of which gets its fault from read_unsigned. Only "-0" comes through here as
        // a valid byte.
        std::uint64_t v = 0;
        if (!read_unsigned(255, "u8", v)) return false;
        out.push_back(static_cast<std::uint8_t>(v));
    }
}

// ---- Skipping -----------------------------------------------------------------------------------------

bool Reader::skip_value() {
    // Iterative, so that a deeply nested value under an unknown key cannot exhaust the stack.
    std::string stack;
    // The stack has one character for each container still open, '{' or '[', and its top tells
    // which separators are allowed. For {"a":[1,2]} it grows to "{[" before the 1, the comma leads
    // to the 2, and the two closing brackets empty it. These containers don't count towards
    // max_depth.
    for (;;) {
        // Read one value (or open a container).
        switch (peek()) {
            case Token::Eof:
                return fail_eof("a value");
            case Token::Invalid:
                return fail_here("expected value");
            case Token::String: {
                std::string_view s;
                // Even a skipped string is checked in full, and one with escapes overwrites
                // scratch_, so a key view taken before the skip may no longer hold its text.
                if (!scan_string(s, nullptr)) return false;
                break;
            }
            case Token::Number: {
                std::size_t a, b;
                bool integral;
                if (!scan_number(a, b, integral)) return false;
                break;
            }
            case Token::True:
                if (!expect_literal("true")) return false;
                break;
            case Token::False:
                if (!expect_literal("false")) return false;
                break;
            case Token::Null:
                if (!expect_literal("null")) return false;
                break;
            case Token::Object: {
                ++pos_;
                skip_ws();
                if (pos_ >= size_) return fail_eof("an object");
                // An empty container is a complete value by itself and is never pushed. Handling
                // it here also lets the code below take a closing bracket after a comma as a
                // trailing comma.
                if (data_[pos_] == '}') {
                    ++pos_;
                    break;
                }
                stack.push_back('{');
                if (data_[pos_] != '"') return fail_here("key must be a string");
                std::string_view k;
                if (!scan_string(k, nullptr)) return false;
                skip_ws();
                if (pos_ >= size_) return fail_eof("an object");
                if (data_[pos_] != ':') return fail_here("expected `:`");
                ++pos_;
                // The value of the first member comes next, so this goes back to the outer loop
                // instead of closing anything.
                continue;
            }
            case Token::Array: {
                ++pos_;
                skip_ws();
                if (pos_ >= size_) return fail_eof("a list");
                if (data_[pos_] == ']') {
                    ++pos_;
                    break;
                }
                stack.push_back('[');
                continue;
            }
        }
        // A value is complete: close containers until one expects another member or element.
        for (;;) {
            // The outermost value is complete. The position is just past it, and what follows is
            // left to the caller.
            if (stack.empty()) return true;
            skip_ws();
            const bool in_object = stack.back() == '{';
            if (pos_ >= size_) return fail_eof(in_object ? "an object" : "a list");
            const char c = data_[pos_];
            if (c == (in_object ? '}' : ']')) {
                ++pos_;
                stack.pop_back();
                // The container just closed is itself a complete value of the one around it, so
                // the same test is made again for its parent.
                continue;
            }
            if (c != ',') return fail_here(in_object ? "expected `,` or `}`" : "expected `,` or `]`");
            ++pos_;
            skip_ws();
            if (pos_ >= size_) return fail_eof(in_object ? "an object" : "a list");
            if (data_[pos_] == (in_object ? '}' : ']')) return fail_here("trailing comma");
            if (in_object) {
                if (data_[pos_] != '"') return fail_here("key must be a string");
                std::string_view k;
                if (!scan_string(k, nullptr)) return false;
                skip_ws();
                if (pos_ >= size_) return fail_eof("an object");
                if (data_[pos_] != ':') return fail_here("expected `:`");
                ++pos_;
            }
            // Leaves only the inner loop; the position is now before the next element, or past the
            // colon of the next member, and the outer loop reads that value.
            break;
        }
    }
}

}  // namespace quarn::core::json

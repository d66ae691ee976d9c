// The Encoding Standard's decoders for the CJK encodings. Their indexes (pointer → code point) are
// built once, on first use, by running glibc's iconv over every pointer's byte sequence, then
// patched where glibc's charsets differ from the standard's indexes.

#include <iconv.h>
#include <spdlog/spdlog.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "app/widgets/encoding/single_byte.hpp"

namespace quarn::app::widgets::detail {

namespace {

// 0 marks a pointer without a code point (U+0000 is never an index value).
using Index = std::vector<char32_t>;

// Leads every patch list, so that an empty list is still an array; no index reaches it.
constexpr std::uint32_t kNoPointer = 0xFFFFFFFF;

// One correction to an index, applied after iconv has filled it, so it can replace, add or clear
// an entry.
struct Patch {
    std::uint32_t pointer;
    char32_t code_point;  // 0: the standard has no code point here
};

// Converts one byte sequence with `cd` to a single code point; 0 when iconv refuses it or
// produces anything but one character.
char32_t convert_one(iconv_t cd, const std::uint8_t* bytes, std::size_t len) {
    // Puts the converter back in its initial state, since one descriptor serves a whole index and
    // a refused sequence may have left state behind.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char in[4];
    std::memcpy(in, bytes, len);
    char32_t out[4] = {};
    char* ip = in;
    auto* op = reinterpret_cast<char*>(out);
    std::size_t il = len, ol = sizeof(out);
    // Input left unread counts as a refusal too, so a sequence is accepted only when iconv takes
    // every byte of it.
    if (iconv(cd, &ip, &il, &op, &ol) == static_cast<std::size_t>(-1) || il != 0) return 0;
    // Flush a stateful converter (Big5-HKSCS holds back a base letter that may combine).
    if (iconv(cd, nullptr, nullptr, &op, &ol) == static_cast<std::size_t>(-1)) return 0;
    // One character uses 4 of the 16 output bytes, leaving ol at 12 and giving (16 - 12) / 4 = 1.
    // A letter plus a combining mark gives 2 and is stored as 0, because an index entry holds a
    // single code point.
    const std::size_t produced = (sizeof(out) - ol) / sizeof(char32_t);
    return produced == 1 ? out[0] : 0;
}

// Builds an index of `size` pointers; `bytes_of` writes a pointer's byte sequence and returns its
// length (0: leave the pointer empty).
template <class BytesOf>
Index build_index(const char* charset, std::size_t size, BytesOf bytes_of, std::span<const Patch> patches) {
    // Starts with every pointer unmapped, so sequences that are skipped or refused need no further
    // handling.
    Index index(size, 0);
    iconv_t cd = iconv_open("UTF-32LE", charset);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        // A missing converter is logged and not fatal: the index keeps its full size, and the
        // patches below still go in.
        spdlog::error(
            "[encoding] iconv has no {} converter ({}); its text decodes as replacement characters.", charset,
            std::strerror(errno));
    } else {
        std::uint8_t seq[4];
        for (std::size_t p = 0; p < size; ++p) {
            const std::size_t len = bytes_of(static_cast<std::uint32_t>(p), seq);
            if (len != 0) index[p] = convert_one(cd, seq, len);
        }
        iconv_close(cd);
    }
    // Patches come last so that they win over iconv's results. The bound check is what drops the
    // kNoPointer entry that leads each list.
    for (const auto& patch : patches) {
        if (patch.pointer < size) index[patch.pointer] = patch.code_point;
    }
    return index;
}

// ---- Indexes ---------------------------------------------------------------------------------------

// gb18030's two-byte pointers: (lead − 0x81) × 190 + (trail − offset).
constexpr Patch kGb18030Patches[] = {
    {kNoPointer, 0},
#include "app/widgets/encoding/patches_gb18030.inc"
};
// Four-byte pointers below 39420 (the BMP part of the ranges).
constexpr Patch kGb18030RangePatches[] = {
    {kNoPointer, 0},
#include "app/widgets/encoding/patches_gb18030_ranges.inc"
};
// Numbered as in decode_big5: (lead - 0x81) × 157 + trail, with trail counted from 0 across its
// two byte ranges.
constexpr Patch kBig5Patches[] = {
    {kNoPointer, 0},
#include "app/widgets/encoding/patches_big5.inc"
};
// Shift_JIS and EUC-JP share this numbering, as one Shift_JIS lead covers two rows of 94. The
// bytes 82 A0 give 1 × 188 + 95 = 283, and A4 A2 give 3 × 94 + 1 = 283.
constexpr Patch kJis0208Patches[] = {
    {kNoPointer, 0},
#include "app/widgets/encoding/patches_jis0208.inc"
};
// Row × 94 + cell, both counted from byte 0xA1.
constexpr Patch kJis0212Patches[] = {
    {kNoPointer, 0},
#include "app/widgets/encoding/patches_jis0212.inc"
};
// (lead - 0x81) × 190 + (trail - 0x41).
constexpr Patch kEucKrPatches[] = {
    {kNoPointer, 0},
#include "app/widgets/encoding/patches_euc_kr.inc"
};

// The local static is built on the first call, and C++ makes concurrent first callers wait for it.
// The size is 126 leads (0x81–0xFE) × 190 trails.
const Index& gb18030_index() {
    static const Index index = build_index(
        "GB18030", 23940,
        [](std::uint32_t p, std::uint8_t* s) -> std::size_t {
            const std::uint32_t trail = p % 190;
            s[0] = static_cast<std::uint8_t>(p / 190 + 0x81);
            // Steps over 0x7F, which is no trail byte: trail 0x3E becomes 0x7E and 0x3F becomes
            // 0x80.
            s[1] = static_cast<std::uint8_t>(trail < 0x3F ? trail + 0x40 : trail + 0x41);
            return 2;
        },
        kGb18030Patches);
    return index;
}

const Index& gb18030_ranges_index() {
    static const Index index = build_index(
        "GB18030", 39420,
        [](std::uint32_t p, std::uint8_t* s) -> std::size_t {
            // The pointer is split into mixed-radix digits: the second and fourth bytes have 10
            // values, the third has 126. Pointer 39419 gives 3, 1, 35 and 9, hence the bytes 84 31
            // A4 39.
            s[0] = static_cast<std::uint8_t>(p / 12600 + 0x81);
            s[1] = static_cast<std::uint8_t>(p / 1260 % 10 + 0x30);
            s[2] = static_cast<std::uint8_t>(p / 10 % 126 + 0x81);
            s[3] = static_cast<std::uint8_t>(p % 10 + 0x30);
            return 4;
        },
        kGb18030RangePatches);
    return index;
}

// The size is 126 leads × 157 trails, 63 of them from 0x40 to 0x7E and 94 from 0xA1 to 0xFE.
const Index& big5_index() {
    static const Index index = build_index(
        "BIG5-HKSCS", 19782,
        [](std::uint32_t p, std::uint8_t* s) -> std::size_t {
            const std::uint32_t trail = p % 157;
            s[0] = static_cast<std::uint8_t>(p / 157 + 0x81);
            // Trail 0x3E becomes 0x7E and 0x3F jumps to 0xA1. This must stay the inverse of the
            // offsets in decode_big5.
            s[1] = static_cast<std::uint8_t>(trail < 0x3F ? trail + 0x40 : trail + 0x62);
            return 2;
        },
        kBig5Patches);
    return index;
}

// jis0208 through Windows-31J's Shift_JIS bytes, which carry the NEC and IBM rows the standard's
// index includes.
const Index& jis0208_index() {
    static const Index index = build_index(
        "WINDOWS-31J", 11104,
        [](std::uint32_t p, std::uint8_t* s) -> std::size_t {
            if (p >= 8836 && p <= 10715) return 0;  // the private-use block, decoded without the index
            const std::uint32_t lead = p / 188, trail = p % 188;
            // Lead numbers up to 0x1E become 0x81–0x9F, and 0x1F continues at 0xE0. The gap holds
            // the single-byte katakana, which decode_shift_jis handles without a lead.
            s[0] = static_cast<std::uint8_t>(lead < 0x1F ? lead + 0x81 : lead + 0xC1);
            s[1] = static_cast<std::uint8_t>(trail < 0x3F ? trail + 0x40 : trail + 0x41);
            return 2;
        },
        kJis0208Patches);
    return index;
}

const Index& jis0212_index() {
    static const Index index = build_index(
        "EUC-JP", 8836,
        [](std::uint32_t p, std::uint8_t* s) -> std::size_t {
            // In EUC-JP the prefix 0x8F selects JIS X 0212; row and cell follow, each 0xA1–0xFE,
            // which makes 94 × 94 = 8836 pointers.
            s[0] = 0x8F;
            s[1] = static_cast<std::uint8_t>(p / 94 + 0xA1);
            s[2] = static_cast<std::uint8_t>(p % 94 + 0xA1);
            return 3;
        },
        kJis0212Patches);
    return index;
}

// The size covers 125 leads, 0x81–0xFD. Lead 0xFE starts at pointer 125 × 190 = 23750, just past
// the end, so lookup finds nothing for it.
const Index& euc_kr_index() {
    static const Index index = build_index(
        "CP949", 23750,
        [](std::uint32_t p, std::uint8_t* s) -> std::size_t {
            s[0] = static_cast<std::uint8_t>(p / 190 + 0x81);
            // Trails run from 0x41 to 0xFE without a gap; byte pairs that CP949 lacks are refused
            // by iconv and stay 0 unless patched.
            s[1] = static_cast<std::uint8_t>(p % 190 + 0x41);
            return 2;
        },
        kEucKrPatches);
    return index;
}

// The bound check matters because decoders can form pointers past the end: Shift_JIS FC 4C gives
// 59 × 188 + 12 = 11104, exactly the size of that index.
char32_t lookup(const Index& index, std::uint32_t pointer) {
    return pointer < index.size() ? index[pointer] : 0;
}

char32_t gb18030_ranges_code_point(std::uint32_t pointer) {
    // Pointers between the BMP part and the supplementary planes, and those beyond U+10FFFF, have
    // no code point.
    if ((pointer > 39419 && pointer < 189000) || pointer > 1237575) return 0;
    // From here the mapping is linear and needs no table: 90 30 81 30 is pointer 15 × 12600 =
    // 189000, or U+10000, and 1237575 is U+10FFFF.
    if (pointer >= 189000) return 0x10000 + pointer - 189000;
    return lookup(gb18030_ranges_index(), pointer);
}

// ---- The decoders ----------------------------------------------------------------------------------

// The input with the standard's "prepend": bytes pushed back are read again before the rest.
class ByteQueue {
public:
    explicit ByteQueue(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    bool empty() const { return pending_ == 0 && pos_ == bytes_.size(); }
    // Needs empty() to be false, as neither source is bounds-checked. Pushed-back bytes are used
    // up before the input moves on.
    std::uint8_t next() { return pending_ != 0 ? stack_[--pending_] : bytes_[pos_++]; }
    // Pushes bytes back so that they are read in the order given.
    void prepend(std::initializer_list<std::uint8_t> bytes) {
        // The stack is read from its top, so the bytes go in last to first. It has room for four;
        // the largest push is three, and the decoders push only after earlier pushed-back bytes
        // have been read.
        for (auto it = std::rbegin(bytes); it != std::rend(bytes); ++it)
            stack_[pending_++] = *it;
    }
    // The next n bytes when nothing is pushed back and that many remain, else null.
    const std::uint8_t* peek(std::size_t n) const {
        return pending_ == 0 && bytes_.size() - pos_ >= n ? bytes_.data() + pos_ : nullptr;
    }
    // Unchecked, so call it only after peek has returned non-null for the same count.
    void skip(std::size_t n) { pos_ += n; }
    // Appends the ASCII run that starts here (only when nothing is pushed back).
    void copy_ascii(Utf8Out& out) {
        if (pending_ != 0) return;
        const std::size_t start = pos_;
        while (pos_ < bytes_.size() && bytes_[pos_] < 0x80)
            ++pos_;
        out.append(reinterpret_cast<const char*>(bytes_.data() + start), pos_ - start);
    }

private:
    // A view, so the caller's bytes must outlive the queue.
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
    std::array<std::uint8_t, 4> stack_{};
    std::size_t pending_ = 0;
};

bool is_ascii(std::uint8_t b) {
    return b < 0x80;
}

}  // namespace

void decode_gb18030(std::span<const std::uint8_t> bytes, Utf8Out& out) {
    const Index& index = gb18030_index();
    ByteQueue q(bytes);
    // The bytes of an unfinished character; 0 means none. That works because first and third are
    // 0x81–0xFE and second is 0x30–0x39, so a stored byte is never 0.
    std::uint8_t first = 0, second = 0, third = 0;
    while (true) {
        // ASCII runs may be copied only between characters, since a trail byte can itself be below
        // 0x80.
        if (first == 0) {
            q.copy_ascii(out);
            // Fast path: a whole two-byte character.
            if (const std::uint8_t* pair = q.peek(2)) {
                const std::uint8_t lead = pair[0], trail = pair[1];
                if (lead >= 0x81 && lead <= 0xFE &&
                    ((trail >= 0x40 && trail <= 0x7E) || (trail >= 0x80 && trail <= 0xFE))) {
                    const char32_t c =
                        lookup(index, (lead - 0x81u) * 190 + (trail - (trail < 0x7F ? 0x40u : 0x41u)));
                    // An unmapped pair is not consumed here; the byte-by-byte path below reads it
                    // again and decides how much of it to drop.
                    if (c != 0) {
                        q.skip(2);
                        put(out, c);
                        continue;
                    }
                }
            }
        }
        if (q.empty()) break;
        const std::uint8_t b = q.next();
        if (third != 0) {
            if (b < 0x30 || b > 0x39) {
                // Only the first byte is given up. In 81 30 81 41 the lead becomes U+FFFD, then 30
                // is read as the digit 0 and 81 41 as a pair of its own.
                q.prepend({second, third, b});
                first = second = third = 0;
                put_invalid(out);
                continue;
            }
            // The inverse of the split in gb18030_ranges_index: 84 31 A4 39 gives ((3 × 10 + 1) ×
            // 126 + 35) × 10 + 9 = 39419.
            const std::uint32_t pointer =
                ((static_cast<std::uint32_t>(first - 0x81) * 10 + (second - 0x30)) * 126 + (third - 0x81)) *
                    10 +
                (b - 0x30);
            first = second = third = 0;
            const char32_t c = gb18030_ranges_code_point(pointer);
            if (c != 0) {
                put(out, c);
            } else {
                put_invalid(out);
            }
            continue;
        }
        if (second != 0) {
            if (b >= 0x81 && b <= 0xFE) {
                third = b;
                continue;
            }
            // The digit held in second is plain text once the four-byte form fails, so it goes
            // back together with b.
            q.prepend({second, b});
            first = second = 0;
            put_invalid(out);
            continue;
        }
        if (first != 0) {
            // Two-byte trails start at 0x40, so a digit after a lead can only mean the four-byte
            // form.
            if (b >= 0x30 && b <= 0x39) {
                second = b;
                continue;
            }
            const std::uint8_t lead = first;
            first = 0;
            char32_t c = 0;
            if ((b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFE)) {
                const std::uint32_t offset = b < 0x7F ? 0x40 : 0x41;
                c = lookup(index, (lead - 0x81u) * 190 + (b - offset));
            }
            if (c != 0) {
                put(out, c);
                continue;
            }
            // An ASCII byte after a bad lead is kept: 81 0A yields U+FFFD and then the newline.
            // Another byte is swallowed with the lead.
            if (is_ascii(b)) q.prepend({b});
            put_invalid(out);
            continue;
        }
        if (is_ascii(b)) {
            out.push_back(static_cast<char>(b));
        } else if (b == 0x80) {
            put(out, 0x20AC);
        } else if (b == 0xFF) {
            put_invalid(out);
        } else {
            first = b;
        }
    }
    // Input that stops inside a character yields one U+FFFD, however many bytes were held.
    if (first != 0 || second != 0 || third != 0) put_invalid(out);
}

void decode_big5(std::span<const std::uint8_t> bytes, Utf8Out& out) {
    const Index& index = big5_index();
    ByteQueue q(bytes);
    std::uint8_t lead = 0;
    while (true) {
        if (lead == 0) q.copy_ascii(out);
        if (q.empty()) break;
        const std::uint8_t b = q.next();
        if (lead != 0) {
            const std::uint8_t l = lead;
            lead = 0;
            // Optional because 0 is a valid pointer and cannot stand for a trail byte outside both
            // ranges.
            std::optional<std::uint32_t> pointer;
            if ((b >= 0x40 && b <= 0x7E) || (b >= 0xA1 && b <= 0xFE)) {
                const std::uint32_t offset = b < 0x7F ? 0x40 : 0x62;
                pointer = (l - 0x81u) * 157 + (b - offset);
            }
            if (pointer) {
                // Four pointers stand for a letter with a combining mark.
                switch (*pointer) {
                    // The bytes 88 62 give 7 × 157 + 34 = 1133. These cases come before the lookup
                    // because an index entry cannot hold two code points. Each continue goes on
                    // with the outer loop, as a switch does not catch it.
                    case 1133:
                        put(out, 0x00CA);
                        put(out, 0x0304);
                        continue;
                    case 1135:
                        put(out, 0x00CA);
                        put(out, 0x030C);
                        continue;
                    case 1164:
                        put(out, 0x00EA);
                        put(out, 0x0304);
                        continue;
                    case 1166:
                        put(out, 0x00EA);
                        put(out, 0x030C);
                        continue;
                    default:
                        break;
                }
            }
            const char32_t c = pointer ? lookup(index, *pointer) : 0;
            if (c != 0) {
                put(out, c);
                continue;
            }
            if (is_ascii(b)) q.prepend({b});
            put_invalid(out);
            continue;
        }
        if (is_ascii(b)) {
            out.push_back(static_cast<char>(b));
        } else if (b >= 0x81 && b <= 0xFE) {
            lead = b;
        } else {
            put_invalid(out);
        }
    }
    if (lead != 0) put_invalid(out);
}

void decode_shift_jis(std::span<const std::uint8_t> bytes, Utf8Out& out) {
    const Index& index = jis0208_index();
    ByteQueue q(bytes);
    std::uint8_t lead = 0;
    while (true) {
        if (lead == 0) q.copy_ascii(out);
        if (q.empty()) break;
        const std::uint8_t b = q.next();
        if (lead != 0) {
            const std::uint8_t l = lead;
            lead = 0;
            char32_t c = 0;
            if ((b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFC)) {
                const std::uint32_t offset = b < 0x7F ? 0x40 : 0x41;
                const std::uint32_t lead_offset = l < 0xA0 ? 0x81 : 0xC1;
                const std::uint32_t pointer = (l - lead_offset) * 188 + (b - offset);
                // The private-use block is computed: F0 40 gives 47 × 188 = 8836, or U+E000, and
                // the last pointer, 10715, gives U+E757. The index leaves these pointers unfilled,
                // so the range test has to come first.
                c = pointer >= 8836 && pointer <= 10715 ? 0xE000 - 8836 + pointer : lookup(index, pointer);
            }
            if (c != 0) {
                put(out, c);
                continue;
            }
            if (is_ascii(b)) q.prepend({b});
            put_invalid(out);
            continue;
        }
        // Byte 0x80 passes through as U+0080, unlike in the other decoders here, so the test is
        // not is_ascii.
        if (b <= 0x80) {
            put(out, b);
        } else if (b >= 0xA1 && b <= 0xDF) {
            // Half-width katakana take one byte: 0xA1 becomes U+FF61 and 0xDF becomes U+FF9F.
            put(out, 0xFF61 - 0xA1 + b);
        } else if ((b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC)) {
            lead = b;
        } else {
            put_invalid(out);
        }
    }
    if (lead != 0) put_invalid(out);
}

void decode_euc_jp(std::span<const std::uint8_t> bytes, Utf8Out& out) {
    const Index& jis0208 = jis0208_index();
    const Index& jis0212 = jis0212_index();
    ByteQueue q(bytes);
    std::uint8_t lead = 0;
    // Set while a three-byte character is open, after 0x8F and a valid second byte, and picks the
    // index for the last byte.
    bool in_jis0212 = false;
    while (true) {
        if (lead == 0) q.copy_ascii(out);
        if (q.empty()) break;
        const std::uint8_t b = q.next();
        // This test and the next must precede the general lead case, which would treat 0x8E and
        // 0x8F as failed leads.
        if (lead == 0x8E && b >= 0xA1 && b <= 0xDF) {
            lead = 0;
            put(out, 0xFF61 - 0xA1 + b);
            continue;
        }
        if (lead == 0x8F && b >= 0xA1 && b <= 0xFE) {
            in_jis0212 = true;
            // The second byte takes the place of 0x8F, so the last byte is then handled like the
            // end of an ordinary pair.
            lead = b;
            continue;
        }
        if (lead != 0) {
            const std::uint8_t l = lead;
            lead = 0;
            char32_t c = 0;
            // The check on l also rejects 0x8E or 0x8F followed by a wrong byte, where l - 0xA1
            // would wrap around.
            if (l >= 0xA1 && l <= 0xFE && b >= 0xA1 && b <= 0xFE)
                c = lookup(in_jis0212 ? jis0212 : jis0208, (l - 0xA1u) * 94 + (b - 0xA1));
            // Cleared on success and failure alike; otherwise the next two-byte character would be
            // looked up in jis0212.
            in_jis0212 = false;
            if (c != 0) {
                put(out, c);
                continue;
            }
            if (is_ascii(b)) q.prepend({b});
            put_invalid(out);
            continue;
        }
        if (is_ascii(b)) {
            out.push_back(static_cast<char>(b));
        } else if (b == 0x8E || b == 0x8F || (b >= 0xA1 && b <= 0xFE)) {
            lead = b;
        } else {
            put_invalid(out);
        }
    }
    if (lead != 0) put_invalid(out);
}

void decode_euc_kr(std::span<const std::uint8_t> bytes, Utf8Out& out) {
    const Index& index = euc_kr_index();
    ByteQueue q(bytes);
    std::uint8_t lead = 0;
    while (true) {
        if (lead == 0) q.copy_ascii(out);
        if (q.empty()) break;
        const std::uint8_t b = q.next();
        if (lead != 0) {
            const std::uint8_t l = lead;
            lead = 0;
            char32_t c = 0;
            // Any trail in this span forms a pointer, and unmapped ones come back as 0 from the
            // index. The bytes B0 A1 give 47 × 190 + 96 = 9026.
            if (b >= 0x41 && b <= 0xFE) c = lookup(index, (l - 0x81u) * 190 + (b - 0x41));
            if (c != 0) {
                put(out, c);
                continue;
            }
            // Keeps an ASCII byte that followed a bad lead, so markup or a line break after
            // damaged text survives.
            if (is_ascii(b)) q.prepend({b});
            put_invalid(out);
            continue;
        }
        if (is_ascii(b)) {
            out.push_back(static_cast<char>(b));
        } else if (b >= 0x81 && b <= 0xFE) {
            lead = b;
        } else {
            put_invalid(out);
        }
    }
    // A lead with no byte after it still counts as one invalid piece.
    if (lead != 0) put_invalid(out);
}

}  // namespace quarn::app::widgets::detail

#pragma once
// A literal's place in a text, found with SIMD compares of two of its bytes: the two rarest in source
// code and prose, so that few places get past the filter to a full comparison. Compared without ASCII
// case, a letter matches either case by setting bit 0x20 of the text's byte before comparing, which
// only a letter's two cases share.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::server::files {

// How often a byte occurs in source code and text, in parts per 100 million (C and C++ headers and
// sources, Python, JavaScript, plain-text documentation): 0 for a byte never seen there.
std::uint32_t byte_frequency(unsigned char byte);

class LiteralFinder {
public:
    // `needle` (not empty) as it must appear, or, with `ascii_caseless`, lower-cased: its ASCII letters
    // then match either case.
    LiteralFinder(std::string needle, bool ascii_caseless);

    // The first place at or after `from` where `hay` holds the needle.
    std::optional<std::size_t> find(std::string_view hay, std::size_t from = 0) const;

    std::size_t size() const { return needle_.size(); }
    // The needle's offsets whose bytes the filter compares.
    std::size_t first_anchor() const { return first_; }
    std::size_t second_anchor() const { return second_; }

    // Whether the needle starts at `at`, which has at least size() bytes.
    bool same_at(const char* at) const;

private:
    std::string needle_;
    std::string masks_;  // per byte: 0x20 for a letter compared without case, else 0
    bool caseless_ = false;
    std::size_t first_ = 0;
    std::size_t second_ = 0;
};

// The number of LF bytes in `text`.
std::size_t count_newlines(std::string_view text);

// core::valid_utf8(), with runs of ASCII passed over 32 bytes at a time.
bool valid_utf8_text(std::string_view text);

}  // namespace quarn::server::files

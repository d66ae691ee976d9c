#include "common/pem.hpp"

#include <array>
#include <optional>

#include "common/unicode_trim.hpp"
#include "core/utf8.hpp"

namespace quarn::common {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view data) {
    std::vector<std::uint8_t> out;
    out.reserve(data.size() / 4 * 3);
    std::uint32_t acc = 0;
    int bits = 0;
    std::size_t symbols = 0, padding = 0;
    for (std::size_t i = 0; i < data.size(); ++i) {
        const char c = data[i];
        if (is_space(c)) continue;
        if (c == '=') {
            ++padding;
            ++symbols;
            continue;
        }
        const int v = base64_value(c);
        if (v < 0 || padding > 0)
            return unexpected("invalid data: invalid base64 symbol " +
                              std::to_string(static_cast<unsigned char>(c)) + " at offset " +
                              std::to_string(i));
        ++symbols;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
            acc &= (1u << bits) - 1;
        }
    }
    if (symbols % 4 != 0 || padding > 2)
        return unexpected(std::string("invalid data: invalid base64 length"));
    // Left-over bits of the last group must be zero in canonical encodings.
    if (acc != 0) return unexpected(std::string("invalid data: invalid base64 trailing bits"));
    return out;
}

struct Found {
    PemBlock block;
    std::size_t next = 0;
};

// Reads the block that begins at or after `from`; nothing when no BEGIN tag follows.
expected<std::optional<Found>, std::string> next_block(std::string_view text, std::size_t from) {
    const std::size_t begin = text.find(kBegin, from);
    if (begin == std::string_view::npos) return std::optional<Found>{};
    const std::size_t label_start = begin + kBegin.size();
    const std::size_t label_end = text.find(kDashes, label_start);
    if (label_end == std::string_view::npos) return unexpected(std::string("missing BEGIN tag"));
    const std::string_view label = text.substr(label_start, label_end - label_start);
    if (label.find('\n') != std::string_view::npos) return unexpected(std::string("missing BEGIN tag"));

    const std::size_t body_start = label_end + kDashes.size();
    const std::size_t end = text.find(kEnd, body_start);
    if (end == std::string_view::npos) return unexpected(std::string("missing END tag"));
    const std::size_t end_label_start = end + kEnd.size();
    const std::size_t end_label_end = text.find(kDashes, end_label_start);
    if (end_label_end == std::string_view::npos) return unexpected(std::string("missing END tag"));
    const std::string_view end_label = text.substr(end_label_start, end_label_end - end_label_start);

    if (!core::valid_utf8(label))
        return unexpected(std::string("invalid utf-8 value: the BEGIN label is not UTF-8"));
    if (!core::valid_utf8(end_label))
        return unexpected(std::string("invalid utf-8 value: the END label is not UTF-8"));
    if (label != end_label) {
        return unexpected("mismatching BEGIN (\"" + std::string(label) + "\") and END (\"" +
                          std::string(end_label) + "\") tags");
    }

    // Optional "Name: value" header lines come first, then a blank line, then the base64 data.
    std::string_view body = text.substr(body_start, end - body_start);
    std::string data;
    bool in_data = false;
    while (!body.empty()) {
        const std::size_t nl = body.find('\n');
        const std::string_view line = trim_chars(body.substr(0, nl), " \t\r\n");
        body = nl == std::string_view::npos ? std::string_view{} : body.substr(nl + 1);
        if (line.empty()) continue;
        if (line.find(':') != std::string_view::npos) {
            const std::size_t colon = line.find(':');
            if (in_data || colon == 0) return unexpected("invalid header: " + std::string(line));
            continue;
        }
        in_data = true;
        data.append(line);
    }
    if (data.empty()) return unexpected(std::string("missing data"));
    auto contents = base64_decode(data);
    if (!contents) return unexpected(std::move(contents.error()));
    return std::optional<Found>(
        Found{PemBlock{std::string(label), std::move(*contents)}, end_label_end + kDashes.size()});
}

}  // namespace

expected<PemBlock, std::string> parse_pem(std::string_view text) {
    auto found = next_block(text, 0);
    if (!found) return unexpected(std::move(found.error()));
    if (!found->has_value()) return unexpected(std::string("missing BEGIN tag"));
    return std::move((*found)->block);
}

expected<std::vector<PemBlock>, std::string> parse_pem_many(std::string_view text) {
    std::vector<PemBlock> blocks;
    std::size_t pos = 0;
    while (true) {
        auto found = next_block(text, pos);
        if (!found) return unexpected(std::move(found.error()));
        if (!found->has_value()) return blocks;
        pos = (*found)->next;
        blocks.push_back(std::move((*found)->block));
    }
}

std::string encode_pem(std::string_view label, const std::vector<std::uint8_t>& contents) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string b64;
    for (std::size_t i = 0; i < contents.size(); i += 3) {
        const std::uint32_t n = (std::uint32_t{contents[i]} << 16) |
                                (i + 1 < contents.size() ? std::uint32_t{contents[i + 1]} << 8 : 0) |
                                (i + 2 < contents.size() ? contents[i + 2] : 0);
        b64 += kAlphabet[(n >> 18) & 63];
        b64 += kAlphabet[(n >> 12) & 63];
        b64 += i + 1 < contents.size() ? kAlphabet[(n >> 6) & 63] : '=';
        b64 += i + 2 < contents.size() ? kAlphabet[n & 63] : '=';
    }
    std::string out = "-----BEGIN " + std::string(label) + "-----\n";
    for (std::size_t i = 0; i < b64.size(); i += 64)
        out.append(b64, i, 64).push_back('\n');
    out += "-----END " + std::string(label) + "-----\n";
    return out;
}

}  // namespace quarn::common

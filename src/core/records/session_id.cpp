/*
 * Converts between 16-byte session ids and their text and JSON forms. Each accepted text form is
 * reduced to 32 or 36 characters according to its length, then one digit parser fills the bytes.
 * to_string is the reverse and always gives the hyphenated lower-case form, on which the JSON
 * output, the debug output and the short form build. Bad text yields an empty optional, which the
 * JSON reader turns into an error message, while a failing random generator throws.
 */
#include "core/records/session_id.hpp"

#include <openssl/rand.h>

#include <stdexcept>

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"

namespace quarn::core {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Folds only the ASCII letters, so the result does not depend on the locale.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// 32 hexadecimal digits, with hyphens at exactly the positions of the 8-4-4-4-12 grouping when
// `hyphenated` is set.
std::optional<SessionId> parse_digits(std::string_view text, bool hyphenated) {
    std::array<std::uint8_t, 16> bytes{};
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
            if (text[i] != '-') return std::nullopt;
            continue;
        }
        const int d = hex_digit(text[i]);
        // The bound on n keeps n / 2 inside the 16 bytes for text of any length.
        if (d < 0 || n >= 32) return std::nullopt;
        // The first digit of a pair goes to the high half and the second is added below it: "4f"
        // gives 0x40, then 0x40 | 0x0F = 0x4F.
        bytes[n / 2] = static_cast<std::uint8_t>(bytes[n / 2] | (n % 2 == 0 ? d << 4 : d));
        ++n;
    }
    if (n != 32) return std::nullopt;
    return SessionId(bytes);
}

}  // namespace

SessionId SessionId::new_random() {
    std::array<std::uint8_t, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw std::runtime_error("The system random generator failed.");
    }
    // Six bits are overwritten after the random fill, so 122 of the 128 stay random; a byte 0xAB
    // here becomes 0x4B.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return SessionId(bytes);
}

std::optional<SessionId> SessionId::parse(std::string_view text) {
    switch (text.size()) {
        case 32:
            return parse_digits(text, false);
        case 36:
            return parse_digits(text, true);
        case 38:
            if (text.front() != '{' || text.back() != '}') return std::nullopt;
            return parse_digits(text.substr(1, 36), true);
        case 45:
            if (!equals_ignoring_case(text.substr(0, 9), "urn:uuid:")) return std::nullopt;
            return parse_digits(text.substr(9), true);
        default:
            return std::nullopt;
    }
}

std::string SessionId::to_string() const {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    s.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
        s += kHex[bytes_[i] >> 4];
        s += kHex[bytes_[i] & 0xF];
    }
    return s;
}

std::string SessionId::short_string() const {
    return to_string().substr(0, 8);
}

bool SessionId::is_nil() const {
    for (auto b : bytes_)
        if (b != 0) return false;
    return true;
}

bool json_read(json::Reader& r, SessionId& out) {
    // Checked before reading, so that another JSON type is reported as a wrong type, not as a bad
    // value.
    if (r.peek() != json::Token::String) return r.fail_invalid_type("a formatted UUID string");
    std::string_view text;
    if (!r.read_string_view(text)) return false;
    auto id = SessionId::parse(text);
    if (!id) {
        std::string shown(text.substr(0, 64));
        return r.fail_after("invalid value: string \"" + shown + (text.size() > 64 ? "..." : "") +
                            "\", expected a formatted UUID string");
    }
    // out changes only here, so it keeps its old value on every failure.
    out = *id;
    return true;
}

void json_write(json::Writer& w, const SessionId& id) {
    w.string(id.to_string());
}

void json_debug(std::string& out, const SessionId& id) {
    out += id.to_string();
}

}  // namespace quarn::core

#pragma once
// SessionId: the identity of a terminal session (and of a tab: the session that opened it), a UUID
// held as 16 bytes. New identities are random version-4 UUIDs. Its JSON form is the 36-character
// hyphenated lower-case text; reading accepts any standard UUID text form in either letter case.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::core {

namespace json {
class Reader;
class Writer;
}  // namespace json

class SessionId {
public:
    constexpr SessionId() = default;  // the nil UUID
    constexpr explicit SessionId(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

    // A new random identity (UUID version 4).
    static SessionId new_random();
    // Parses the 36-character hyphenated form, 32 hexadecimal digits, the braced form (38 characters)
    // or the URN form ("urn:uuid:" and the hyphenated form, 45 characters), in either letter case.
    static std::optional<SessionId> parse(std::string_view text);

    // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower case.
    std::string to_string() const;
    // The first 8 characters of to_string(), the form log lines use.
    std::string short_string() const;

    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
    bool is_nil() const;

    friend constexpr auto operator<=>(const SessionId&, const SessionId&) = default;

private:
    std::array<std::uint8_t, 16> bytes_{};
};

bool json_read(json::Reader& r, SessionId& out);
void json_write(json::Writer& w, const SessionId& id);
void json_debug(std::string& out, const SessionId& id);

}  // namespace quarn::core

template <>
struct std::hash<quarn::core::SessionId> {
    std::size_t operator()(const quarn::core::SessionId& id) const noexcept {
        std::uint64_t a = 0, b = 0;
        for (int i = 0; i < 8; ++i)
            a = (a << 8) | id.bytes()[i];
        for (int i = 8; i < 16; ++i)
            b = (b << 8) | id.bytes()[i];
        return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ULL));
    }
};

#pragma once
// The text form of a stream token: 32 lower-case hexadecimal digits, two per byte, high nibble first.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::screen_ctl {

using StreamToken = std::array<std::uint8_t, 16>;

std::string token_to_hex(const StreamToken& token);
// Surrounding (Unicode) white space is ignored; the rest must be exactly 32 hexadecimal digits of
// either case. Nothing otherwise.
std::optional<StreamToken> token_from_hex(std::string_view text);

}  // namespace quarn::screen_ctl

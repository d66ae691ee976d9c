/*
 * Quotes a path for a shell, switching to a byte-by-byte escaped form only when it holds a control
 * character.
 */
#include "app/ui/content_panel/drop_text.hpp"

#include <fmt/format.h>

#include "common/shell_quote.hpp"

namespace quarn::app::ui::content_panel {

std::string shell_typed_path(std::string_view path) {
    if (!common::find_control_character(path)) return "'" + common::shell_single_quote(path) + "'";
    std::string out = "$'";
    for (std::size_t i = 0; i < path.size(); ++i) {
        const auto b = static_cast<unsigned char>(path[i]);
        // C2 85 is a C1 control; C2 A9 is ordinary text, and a lone C2 at the end is copied
        // unchanged.
        const bool c1 = b == 0xC2 && i + 1 < path.size() && static_cast<unsigned char>(path[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(path[i + 1]) <= 0x9F;
        if (b == '\n') {
            out += "\\n";
        } else if (b == '\t') {
            out += "\\t";
        } else if (b == '\'' || b == '\\') {
            out += '\\';
            out += static_cast<char>(b);
        } else if (b < 0x20 || b == 0x7F) {
            // Two digits keep the next character out of the escape: byte 0x01 before "a" gives
            // \x01a, while \x1a would mean byte 0x1A.
            out += fmt::format("\\x{:02x}", b);
        } else if (c1) {
            // A C1 control is two bytes in UTF-8; both are written escaped.
            out += fmt::format("\\x{:02x}\\x{:02x}", b, static_cast<unsigned char>(path[i + 1]));
            // Without this the second byte would be copied raw after its escape.
            ++i;
        } else {
            out += static_cast<char>(b);  // UTF-8 continuation bytes are never below 0x80
        }
    }
    out += "'";
    return out;
}

}  // namespace quarn::app::ui::content_panel

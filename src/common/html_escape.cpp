/*
 * Escapes in one pass over the input, so an ampersand it has just written is not escaped again.
 */
#include "common/html_escape.hpp"

namespace quarn::common {

std::string html_escape(std::string_view text) {
    std::string out;
    // A lower bound, as each replacement is longer than the character it stands for.
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace quarn::common

#include "server/session/environment_script.hpp"

namespace quarn::server::session {

std::string batch_key(std::string_view name) {
    std::string out;
    for (char c : name) {
        const bool keep =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (keep) out += c;
    }
    return out;
}

std::string batch_value(std::string_view value) {
    std::string out;
    for (char c : value) {
        if (c == '%') {
            out += "%%";
        } else if (c != '"') {
            out += c;
        }
    }
    return out;
}

std::string powershell_single_quote(std::string_view value) {
    std::string out;
    for (char c : value) {
        out += c;
        if (c == '\'') out += '\'';
    }
    return out;
}

}  // namespace quarn::server::session

/*
 * Reads a direction word and looks up a sequence participant by id; both report failure as a
 * value, not an exception.
 */
#include "mermaid/model/diagram.hpp"

#include <string>

namespace quarn::mermaid::model {

namespace {
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
}  // namespace

// Ignores surrounding white space and ASCII case, so \" lr \" gives LR. Blank or unknown text
// gives NotGiven.
Direction Direction::parse(std::string_view text) {
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    std::string up(text);
    for (char& c : up)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (up == "TB" || up == "TD" || up == "V") return TB;
    if (up == "BT" || up == "^") return BT;
    if (up == "LR" || up == ">") return LR;
    if (up == "RL" || up == "<") return RL;
    return NotGiven;
}

// Scans from the front, so the first of several equal ids is returned.
std::optional<std::size_t> Sequence::participant_index(std::string_view id) const {
    for (std::size_t i = 0; i < participants.size(); ++i)
        if (participants[i].id == id) return i;
    return std::nullopt;
}

}  // namespace quarn::mermaid::model

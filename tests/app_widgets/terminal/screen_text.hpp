#pragma once
// A session's screen in the model as text, and whether it holds a row.

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state/app_state.hpp"

namespace quarn::app::test {

inline std::string screen_text(app_state::AppState& s, const core::SessionId& id) {
    auto it = s.session_runtimes.find(id);
    if (it == s.session_runtimes.end() || !it->second.terminal) return "";
    return it->second.terminal_read()->grid_to_string();
}

// Whether a row, its trailing blanks left out, is exactly `line`.
inline bool has_line(const std::string& text, const std::string& line) {
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        while (!l.empty() && l.back() == ' ')
            l.pop_back();
        if (l == line) return true;
    }
    return false;
}

// The rows without their trailing blanks, the empty rows at the end left out.
inline std::vector<std::string> rows(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        while (!l.empty() && l.back() == ' ')
            l.pop_back();
        out.push_back(std::move(l));
    }
    while (!out.empty() && out.back().empty())
        out.pop_back();
    return out;
}

// Whether the screen holds `part` with its rows joined: a long typed line wraps wherever its length puts it.
inline bool shows_joined(app_state::AppState& s, const core::SessionId& id, std::string_view part) {
    auto joined = screen_text(s, id);
    std::erase(joined, '\n');
    return joined.find(part) != std::string::npos;
}

}  // namespace quarn::app::test

#pragma once
// A session's screen in the model as text, and whether it holds a row.

#include <sstream>
#include <string>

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

}  // namespace quarn::app::test

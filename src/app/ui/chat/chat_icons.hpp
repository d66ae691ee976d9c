#pragma once
// The chat panel's small icons as SVG sources, tinted through "currentColor".

#include <string_view>

namespace quarn::app::ui::chat::icons {

inline constexpr std::string_view kChevronDown =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 12 12"><path d="M3 4.5l3 3 3-3" fill="none" stroke="currentColor" stroke-width="1.4" stroke-linecap="round" stroke-linejoin="round"/></svg>)";
inline constexpr std::string_view kChevronRight =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 12 12"><path d="M4.5 3l3 3-3 3" fill="none" stroke="currentColor" stroke-width="1.4" stroke-linecap="round" stroke-linejoin="round"/></svg>)";
inline constexpr std::string_view kGlobe =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 14 14"><g fill="none" stroke="currentColor" stroke-width="1.3"><circle cx="7" cy="7" r="5.6"/><path d="M1.4 7h11.2"/><ellipse cx="7" cy="7" rx="2.6" ry="5.6"/></g></svg>)";
inline constexpr std::string_view kClose =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 12 12"><path d="M3 3l6 6M9 3l-6 6" stroke="currentColor" stroke-width="1.2" stroke-linecap="round"/></svg>)";
inline constexpr std::string_view kCopy =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 14 14"><g fill="none" stroke="currentColor" stroke-width="1.2"><rect x="4.5" y="4.5" width="7" height="7" rx="1.5"/><rect x="2.5" y="2.5" width="7" height="7" rx="1.5"/></g></svg>)";
inline constexpr std::string_view kClipboard =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 14 14"><g fill="none" stroke="currentColor" stroke-width="1.2"><rect x="2.5" y="2.5" width="9" height="10" rx="1.5"/><path d="M5 2.5h4M5 6h4M5 8.5h4"/></g></svg>)";

}  // namespace quarn::app::ui::chat::icons

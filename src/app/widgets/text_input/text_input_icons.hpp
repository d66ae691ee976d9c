#pragma once
// The text field's small stroked icons, tinted through "currentColor".

#include <string_view>

namespace quarn::app::widgets::text_input_icons {

inline constexpr std::string_view kEye =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="none" stroke="currentColor" stroke-width="1.3" stroke-linecap="round" stroke-linejoin="round"><path d="M1.5 8s2.4-4.5 6.5-4.5S14.5 8 14.5 8 12.1 12.5 8 12.5 1.5 8 1.5 8z"/><circle cx="8" cy="8" r="2"/></svg>)";
inline constexpr std::string_view kEyeOff =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="none" stroke="currentColor" stroke-width="1.3" stroke-linecap="round" stroke-linejoin="round"><path d="M1.5 8s2.4-4.5 6.5-4.5S14.5 8 14.5 8 12.1 12.5 8 12.5 1.5 8 1.5 8z"/><circle cx="8" cy="8" r="2"/><path d="M2.5 13.5l11-11"/></svg>)";
inline constexpr std::string_view kClear =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 12 12" fill="none" stroke="currentColor" stroke-width="1.4" stroke-linecap="round"><path d="M3 3l6 6M9 3l-6 6"/></svg>)";
inline constexpr std::string_view kCopy =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 14 14" fill="none" stroke="currentColor" stroke-width="1.2" stroke-linejoin="round"><rect x="4.5" y="4.5" width="7.5" height="7.5" rx="1.5"/><path d="M9.5 2.5v-0.2A1.3 1.3 0 0 0 8.2 1H3.3A1.3 1.3 0 0 0 2 2.3v4.9a1.3 1.3 0 0 0 1.3 1.3h0.2"/></svg>)";
inline constexpr std::string_view kCut =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 14 14" fill="none" stroke="currentColor" stroke-width="1.2" stroke-linecap="round"><circle cx="3.5" cy="10.5" r="2"/><circle cx="10.5" cy="10.5" r="2"/><path d="M5 9l6-7.5M9 9L3 1.5"/></svg>)";
inline constexpr std::string_view kPaste =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 14 14" fill="none" stroke="currentColor" stroke-width="1.2" stroke-linejoin="round"><rect x="2.5" y="2.5" width="9" height="10.5" rx="1.5"/><rect x="4.8" y="1" width="4.4" height="2.6" rx="0.8"/><path d="M5 7h4M5 9.5h4" stroke-linecap="round"/></svg>)";
inline constexpr std::string_view kSelectAll =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 14 14" fill="none" stroke="currentColor" stroke-width="1.2" stroke-dasharray="2 1.5"><rect x="1.5" y="1.5" width="11" height="11" rx="1.5"/><path d="M4.5 7h5" stroke-dasharray="none" stroke-linecap="round"/></svg>)";

}  // namespace quarn::app::widgets::text_input_icons

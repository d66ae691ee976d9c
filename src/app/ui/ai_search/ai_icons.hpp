/*
 * Holds the icons as SVG strings compiled into the program, so drawing them needs no file access;
 * the header hands two of them to draw_svg_tint with a theme colour.
 */
#pragma once
// The AI search view's icons (SVG tinted through "currentColor").

#include <string_view>

#include "app/ui/framework.hpp"

namespace quarn::app::ui::search {

inline constexpr std::string_view kAiMicIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="22" height="22" viewBox="0 0 22 22" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round"><rect x="8" y="2.5" width="6" height="11" rx="3"/><path d="M4.5 10.5a6.5 6.5 0 0 0 13 0M11 17v3"/></svg>)";
inline constexpr std::string_view kAiStopIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="22" height="22" viewBox="0 0 22 22" fill="currentColor"><rect x="6" y="6" width="10" height="10" rx="2"/></svg>)";
// Its 13-unit viewBox matches the 13 by 13 square the header draws it in, whereas the 22-unit
// microphone is scaled down there.
inline constexpr std::string_view kAiBackIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="13" height="13" viewBox="0 0 13 13" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round"><path d="M8 2.5L4 6.5l4 4"/></svg>)";

}  // namespace quarn::app::ui::search

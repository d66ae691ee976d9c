/*
 * SVG sources held as compile-time text, each drawn without fill and stroked in currentColor, so
 * the renderer's current colour decides the tint. The views point at string literals, which live
 * for the whole program, so they can be kept without copying.
 */
#pragma once
// The icons of the file headers above the editor and the diff view.

#include <string_view>

namespace quarn::app::ui::editor::icons {

inline constexpr std::string_view kSave =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="14" height="14" viewBox="0 0 14 14" fill="none" stroke="currentColor" stroke-width="1.2" stroke-linejoin="round"><path d="M2.5 2.5h7l2 2v7h-9z"/><path d="M4.5 2.5v3h4v-3M4.5 11.5v-3.5h5v3.5"/></svg>)";
inline constexpr std::string_view kPreview =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="14" height="14" viewBox="0 0 14 14" fill="none" stroke="currentColor" stroke-width="1.2"><path d="M1.5 7s2-4 5.5-4 5.5 4 5.5 4-2 4-5.5 4-5.5-4-5.5-4z"/><circle cx="7" cy="7" r="1.8"/></svg>)";
inline constexpr std::string_view kSplit =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="14" height="14" viewBox="0 0 14 14" fill="none" stroke="currentColor" stroke-width="1.2"><rect x="1.5" y="2.5" width="11" height="9" rx="1"/><path d="M7 2.5v9"/></svg>)";
// Its box is 12 units wide, where the other icons use 14. The strokes run from 3 to 9 on both
// axes, so they cross at the centre, 6.
inline constexpr std::string_view kClose =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="12" height="12" viewBox="0 0 12 12" fill="none" stroke="currentColor" stroke-width="1.3" stroke-linecap="round"><path d="M3 3l6 6M9 3l-6 6"/></svg>)";

}  // namespace quarn::app::ui::editor::icons

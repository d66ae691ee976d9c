/*
 * Builds small SVG documents as compile-time strings, one constant per icon. A macro wraps a
 * fragment of paths and shapes in a common svg element, so the icons share round caps, round joins
 * and no fill, and differ in box size, stroke width and body. The constants are views of string
 * literals, so using them allocates nothing and they stay valid for the whole run. The macro is
 * undefined at the end, which keeps it out of the files that include this one.
 */
#pragma once
// The git panel's stroke icons, white strokes tinted by whoever draws them.

#include <string_view>

namespace quarn::app::ui::git::icons {

// The pieces are joined by literal concatenation, so each argument must itself be a string
// literal, not a constexpr variable. `box` serves as width, height and both viewBox extents: with
// "12" the drawing is 12 by 12 and one path unit is one pixel at that size. A body may be several
// adjacent raw literals, since without a comma between them they still form one macro argument.
#define QUARN_GIT_ICON(box, width, body)                                                                \
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" box "\" height=\"" box "\" viewBox=\"0 0 " box \
    " " box "\" fill=\"none\" stroke=\"currentColor\" stroke-width=\"" width                            \
    "\" stroke-linecap=\"round\" stroke-linejoin=\"round\">" body "</svg>"

inline constexpr std::string_view kCross =
    QUARN_GIT_ICON("12", "1.2", R"(<path d="M3.5 3.5l5 5M8.5 3.5l-5 5"/>)");
inline constexpr std::string_view kPlus = QUARN_GIT_ICON("12", "1.4", R"(<path d="M6 2.5v7M2.5 6h7"/>)");
inline constexpr std::string_view kMinus = QUARN_GIT_ICON("12", "1.4", R"(<path d="M2.5 6h7"/>)");
inline constexpr std::string_view kCheck = QUARN_GIT_ICON("12", "1.4", R"(<path d="M2.5 6l2.5 2.5 4.5-5"/>)");
inline constexpr std::string_view kStash =
    QUARN_GIT_ICON("14", "1.3",
                   R"(<path d="M1.8 2.2h10.4v2.4H1.8z"/>)"
                   R"(<path d="M2.6 4.6v6.4a1.2 1.2 0 0 0 1.2 1.2h6.4a1.2 1.2 0 0 0 1.2-1.2V4.6"/>)"
                   R"(<path d="M5.4 7.4h3.2"/>)");
inline constexpr std::string_view kChevronDown = QUARN_GIT_ICON("12", "1.5", R"(<path d="M2 4.5l4 4 4-4"/>)");
inline constexpr std::string_view kChevronRight =
    QUARN_GIT_ICON("12", "1.5", R"(<path d="M4.5 2l4 4-4 4"/>)");
inline constexpr std::string_view kPop = QUARN_GIT_ICON(
    "12", "1.3", R"(<path d="M6 1.8v5.2"/><path d="M3.6 4.2L6 1.8l2.4 2.4"/><path d="M2 9.8h8"/>)");
inline constexpr std::string_view kBox = QUARN_GIT_ICON(
    "12", "1.2", R"(<path d="M1.5 2h9v2h-9z"/><path d="M2.2 4v5.5h7.6V4"/><path d="M4.8 6.2h2.4"/>)");
inline constexpr std::string_view kBranch =
    QUARN_GIT_ICON("12", "1.2",
                   R"(<circle cx="3.5" cy="2.8" r="1.3"/><circle cx="3.5" cy="9.2" r="1.3"/>)"
                   R"(<circle cx="8.5" cy="4" r="1.3"/><path d="M3.5 4.1v3.8M8.5 5.3c0 2-5 1.5-5 2.6"/>)");
inline constexpr std::string_view kCommit =
    QUARN_GIT_ICON("12", "1.2", R"(<circle cx="6" cy="6" r="2.2"/><path d="M1 6h2.8M8.2 6H11"/>)");
// The last path is just 0.2 long; its round caps turn it into the dot of the exclamation mark,
// about as wide as the stroke.
inline constexpr std::string_view kWarning = QUARN_GIT_ICON(
    "20", "1.6", R"(<path d="M10 2.5L18.5 17.5h-17z"/><path d="M10 8v4.5"/><path d="M10 14.8v.2"/>)");
// Context-menu icons, 14 x 14.
inline constexpr std::string_view kHistory =
    QUARN_GIT_ICON("14", "1.2", R"(<circle cx="7" cy="7" r="5.2"/><path d="M7 4v3.2l2.2 1.4"/>)");
inline constexpr std::string_view kCopy = QUARN_GIT_ICON(
    "14", "1.2",
    R"(<rect x="4.5" y="4.5" width="7.5" height="7.5" rx="1.3"/><path d="M9.5 4.5V2H2v7.5h2.5"/>)");
inline constexpr std::string_view kFolder =
    QUARN_GIT_ICON("14", "1.2", R"(<path d="M1.5 3.5h4l1.3 1.5h5.7v6.5h-11z"/>)");
inline constexpr std::string_view kTerminal = QUARN_GIT_ICON(
    "14", "1.2",
    R"(<rect x="1.5" y="2.5" width="11" height="9" rx="1.5"/><path d="M4 6l2 1.5L4 9M7.5 9.5h2.5"/>)");
inline constexpr std::string_view kEye = QUARN_GIT_ICON(
    "14", "1.2",
    R"(<path d="M1.5 7s2-4 5.5-4 5.5 4 5.5 4-2 4-5.5 4-5.5-4-5.5-4z"/><circle cx="7" cy="7" r="1.6"/>)");
inline constexpr std::string_view kTrash =
    QUARN_GIT_ICON("14", "1.2", R"(<path d="M2.5 4h9M5.5 4V2.5h3V4M3.5 4l.7 8h5.6l.7-8"/>)");

inline constexpr std::string_view kCloud = QUARN_GIT_ICON(
    "14", "1.3", R"(<path d="M4.2 11h6a2.6 2.6 0 0 0 .3-5.2A3.6 3.6 0 0 0 3.6 6.6 2.2 2.2 0 0 0 4.2 11z"/>)");
inline constexpr std::string_view kCheckout =
    QUARN_GIT_ICON("14", "1.3", R"(<circle cx="7" cy="7" r="2.2"/><path d="M7 1.5v3.3M7 9.2v3.3"/>)");
inline constexpr std::string_view kUndo = QUARN_GIT_ICON(
    "14", "1.3", R"(<path d="M4.5 3L2 5.5 4.5 8"/><path d="M2 5.5h6.5a3.5 3.5 0 0 1 0 7H6"/>)");
inline constexpr std::string_view kDiff = QUARN_GIT_ICON("14", "1.3", R"(<path d="M7 2v6M4 5h6M4 11.5h6"/>)");
inline constexpr std::string_view kFetch = QUARN_GIT_ICON(
    "14", "1.3", R"(<path d="M2.5 6.5a4.5 4.5 0 0 1 9 0"/><path d="M7 6v6M4.8 9.8L7 12l2.2-2.2"/>)");
inline constexpr std::string_view kArrowDown =
    QUARN_GIT_ICON("14", "1.4", R"(<path d="M7 2v10M3.5 8.5L7 12l3.5-3.5"/>)");
inline constexpr std::string_view kArrowUp =
    QUARN_GIT_ICON("14", "1.4", R"(<path d="M7 12V2M3.5 5.5L7 2l3.5 3.5"/>)");
inline constexpr std::string_view kChevronLeft = QUARN_GIT_ICON("16", "1.6", R"(<path d="M10 3L5 8l5 5"/>)");
inline constexpr std::string_view kTag = QUARN_GIT_ICON(
    "14", "1.2",
    R"(<path d="M1.8 2.2v4.3l5.5 5.5 4.7-4.7-5.5-5.5H2.2z"/><circle cx="4.6" cy="4.6" r=".9"/>)");
inline constexpr std::string_view kWorktree = QUARN_GIT_ICON(
    "14", "1.2", R"(<rect x="1.5" y="2.5" width="11" height="9" rx="1.3"/><path d="M7 2.5v9"/>)");
// The stem runs from 4.1 to 9.9, the facing edges of the circles at 2.8 and 11.2 with radius 1.3.
// The curve ends at 8.7, the left edge of the third circle at 10.
inline constexpr std::string_view kMerge = QUARN_GIT_ICON(
    "14", "1.2",
    R"(<circle cx="4" cy="2.8" r="1.3"/><circle cx="4" cy="11.2" r="1.3"/><circle cx="10" cy="7" r="1.3"/>)"
    R"(<path d="M4 4.1v5.8M4 4.5c0 2.5 4.7 2.5 4.7 2.5"/>)");

#undef QUARN_GIT_ICON

}  // namespace quarn::app::ui::git::icons

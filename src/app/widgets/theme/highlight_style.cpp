/*
 * Turns a capture name into a style by prefix search, and a style into a colour by table lookup.
 * The colours are written as rows of styles that share them; at compile time `build` spreads these
 * rows into one light and one dark table, indexed by style and then by theme. The lookup reads
 * only the mode and theme of the record it is given, and falls back to that record's
 * text_secondary for Plain.
 */
#include "app/widgets/theme/highlight_style.hpp"

#include <array>

#include "app/widgets/theme/theme_tables.hpp"

namespace quarn::app::widgets {

namespace {

using S = HighlightStyle;

// Styles that share one colour in every palette, and that colour per palette (theme order).
// Unused style slots stay Plain, which no row colours.
struct SyntaxRow {
    // Four slots fit the largest group, Keyword with headings, list markers and diff deltas. Slots
    // left out of a row are zero-initialised, and zero is Plain.
    std::array<HighlightStyle, 4> styles;
    // Column t belongs to the theme whose enum value is t, so a reordered enum needs its columns
    // moved in every row of both tables.
    std::array<std::string_view, kWindowThemeCount> colors;
};

// Each style except Plain stands in exactly one row. Were it in two, the later row would overwrite
// the earlier one. Label and Attribute have separate rows because they differ in the seventh
// column, and so do Type and Constructor; merging either pair would change that theme.
constexpr SyntaxRow kSyntaxLight[] = {
    {{S::Variable}, {"#115e59", "#334155", "#c2410c", "#1e40af", "#be185d", "#1e40af", "#155e75", "#4a3f35"}},
    {{S::Constant}, {"#b45309", "#6d28d9", "#0891b2", "#be185d", "#0891b2", "#0e7490", "#be123c", "#9c3a35"}},
    {{S::Module, S::MarkupLink},
     {"#1d4ed8", "#2563eb", "#2563eb", "#0e7490", "#2563eb", "#4338ca", "#0369a1", "#3d6b8a"}},
    {{S::Label}, {"#ca8a04", "#9333ea", "#a21caf", "#c026d3", "#7c3aed", "#6d28d9", "#a21caf", "#8a2e29"}},
    {{S::String, S::MarkupRaw, S::DiffPlus},
     {"#c2410c", "#047857", "#15803d", "#047857", "#047857", "#047857", "#047857", "#4a7c59"}},
    {{S::Character},
     {"#b91c1c", "#be123c", "#c2185b", "#db2777", "#e11d48", "#be123c", "#be185d", "#a8332a"}},
    {{S::Boolean}, {"#15803d", "#4338ca", "#c2185b", "#7c3aed", "#db2777", "#1d4ed8", "#c2410c", "#7a3a6e"}},
    {{S::Number}, {"#b91c1c", "#be123c", "#d97706", "#c2410c", "#9333ea", "#b45309", "#b45309", "#9c6b28"}},
    {{S::Type}, {"#0f766e", "#0e7490", "#7c3aed", "#b45309", "#e11d48", "#0369a1", "#0f766e", "#2f6b78"}},
    {{S::Attribute, S::MarkupMath},
     {"#ca8a04", "#9333ea", "#a21caf", "#c026d3", "#7c3aed", "#6d28d9", "#a16207", "#8a2e29"}},
    {{S::Property, S::DiffMinus},
     {"#92400e", "#b91c1c", "#be123c", "#db2777", "#c026d3", "#9333ea", "#86198f", "#9c3a35"}},
    {{S::Function}, {"#1d4ed8", "#2563eb", "#2563eb", "#0e7490", "#2563eb", "#2563eb", "#6d28d9", "#a8740e"}},
    {{S::Constructor},
     {"#0f766e", "#0e7490", "#7c3aed", "#b45309", "#e11d48", "#0369a1", "#5b21b6", "#2f6b78"}},
    {{S::Operator, S::TagDelimiter},
     {"#475569", "#475569", "#6b4f2a", "#475569", "#6b4f6a", "#475569", "#3f6472", "#6b5d4f"}},
    {{S::Keyword, S::MarkupHeading, S::MarkupList, S::DiffDelta},
     {"#ca8a04", "#9333ea", "#a21caf", "#c026d3", "#7c3aed", "#6d28d9", "#0e7490", "#9c3a35"}},
    {{S::Punctuation},
     {"#64748b", "#94a3b8", "#7a6b4f", "#7c8798", "#9d6b8a", "#64748b", "#557887", "#8c7e6d"}},
    {{S::Comment, S::MarkupStrikethrough, S::MarkupQuote},
     {"#65a30d", "#64748b", "#8a7a5c", "#6366f1", "#9d6b8a", "#6b7280", "#64838f", "#9c8f7a"}},
    {{S::CommentSpecial},
     {"#b91c1c", "#be123c", "#cf3a8c", "#db2777", "#db2777", "#be123c", "#be123c", "#b8413a"}},
    {{S::Tag}, {"#b91c1c", "#b91c1c", "#be123c", "#db2777", "#c026d3", "#2563eb", "#0e7490", "#9c3a35"}},
    {{S::TagAttribute},
     {"#15803d", "#6d28d9", "#d97706", "#7c3aed", "#9333ea", "#b45309", "#b45309", "#9c6b28"}},
    {{S::MarkupStrong, S::MarkupItalic},
     {"#0b1a2a", "#1f2937", "#3a2f1a", "#1a2238", "#2a0f1c", "#0a1430", "#062a33", "#2b2520"}},
};

// This table is expanded independently of the light one, so its groups need not be the same, but a
// style added to one table needs a row in the other as well. Here Label and Attribute have equal
// colours throughout, as do Type and Constructor.
constexpr SyntaxRow kSyntaxDark[] = {
    {{S::Variable}, {"#86efac", "#cbd5e1", "#ff8c5a", "#93c5fd", "#f9a8d4", "#93c5fd", "#a5f3fc", "#c9b89c"}},
    {{S::Constant}, {"#fbbf24", "#a78bfa", "#4fd1c5", "#f472b6", "#22d3ee", "#5eead4", "#fb7185", "#e07a72"}},
    {{S::Module, S::MarkupLink},
     {"#93c5fd", "#60a5fa", "#6cb6ff", "#22d3ee", "#60a5fa", "#818cf8", "#38bdf8", "#7eb0d0"}},
    {{S::Label}, {"#facc15", "#c084fc", "#e879f9", "#e879f9", "#a78bfa", "#a78bfa", "#fde047", "#e0938c"}},
    {{S::String, S::MarkupRaw, S::DiffPlus},
     {"#fdba74", "#34d399", "#7ee787", "#2dd4bf", "#6ee7b7", "#6ee7b7", "#3ce8b0", "#7fc098"}},
    {{S::Character},
     {"#fca5a5", "#fb7185", "#ff6b9d", "#f9a8d4", "#fb7185", "#f9a8d4", "#fda4af", "#e88a82"}},
    {{S::Boolean}, {"#4ade80", "#818cf8", "#ff6b9d", "#c084fc", "#f472b6", "#60a5fa", "#f97316", "#c08ab8"}},
    {{S::Number}, {"#fca5a5", "#fb7185", "#ffb454", "#fb923c", "#c084fc", "#fbbf24", "#f59e0b", "#e0b860"}},
    {{S::Type}, {"#5eead4", "#22d3ee", "#b794f6", "#fbbf24", "#fb7185", "#22d3ee", "#2dd4bf", "#6fc0cf"}},
    {{S::Attribute, S::MarkupMath},
     {"#facc15", "#c084fc", "#e879f9", "#e879f9", "#a78bfa", "#a78bfa", "#fde047", "#e0938c"}},
    {{S::Property, S::DiffMinus},
     {"#fcd34d", "#f87171", "#ff7b9c", "#f9a8d4", "#e879f9", "#f0abfc", "#f472b6", "#e07a72"}},
    {{S::Function}, {"#93c5fd", "#60a5fa", "#6cb6ff", "#22d3ee", "#60a5fa", "#4f9dff", "#22d3ee", "#ecc05a"}},
    {{S::Constructor},
     {"#5eead4", "#22d3ee", "#b794f6", "#fbbf24", "#fb7185", "#22d3ee", "#2dd4bf", "#6fc0cf"}},
    {{S::Operator, S::TagDelimiter},
     {"#86efac", "#94a3b8", "#d4c5a0", "#93c5fd", "#f5d6e6", "#93c5fd", "#94b8c4", "#a89884"}},
    {{S::Keyword, S::MarkupHeading, S::MarkupList, S::DiffDelta},
     {"#facc15", "#c084fc", "#e879f9", "#e879f9", "#a78bfa", "#a78bfa", "#22d3ee", "#e07a72"}},
    {{S::Punctuation},
     {"#6b7280", "#64748b", "#9a8f7a", "#7c8798", "#c4b5c9", "#6b78a8", "#5e8c99", "#837560"}},
    {{S::Comment, S::MarkupStrikethrough, S::MarkupQuote},
     {"#a3e635", "#94a3b8", "#9a8f7a", "#818cf8", "#c4b5c9", "#5b6890", "#4d7c8a", "#6e6253"}},
    {{S::CommentSpecial},
     {"#fca5a5", "#fb7185", "#ff6b9d", "#f472b6", "#f472b6", "#f0abfc", "#fb7185", "#e07a72"}},
    {{S::Tag}, {"#fca5a5", "#f87171", "#ff7b9c", "#f9a8d4", "#e879f9", "#4f9dff", "#22d3ee", "#e07a72"}},
    {{S::TagAttribute},
     {"#4ade80", "#a78bfa", "#ffb454", "#c084fc", "#c084fc", "#fbbf24", "#3ce8b0", "#e0b860"}},
    {{S::MarkupStrong, S::MarkupItalic},
     {"#e8f5ef", "#e2e8f0", "#ede4d0", "#e8edf6", "#f5ecf5", "#d8e3ff", "#d2f0f2", "#e8e0cf"}},
};

using StyleTable = std::array<std::array<Color, kWindowThemeCount>, kHighlightStyleCount>;

// N is deduced from the array, so a new row needs no count changed. For example, column 1 of the
// light Module row, "#2563eb", is written to both out[Module][1] and out[MarkupLink][1], that is
// to style rows 3 and 26.
template <std::size_t N>
constexpr StyleTable build(const SyntaxRow (&rows)[N]) {
    // A style that no row names keeps a value-initialised Color and raises no error. With the
    // present rows that is Plain alone.
    StyleTable out{};
    for (const auto& row : rows) {
        for (HighlightStyle s : row.styles) {
            // Skips the unused slots. Without this, a row with fewer than four styles would write
            // its colours into the Plain entry, again and again.
            if (s == S::Plain) continue;
            for (std::size_t t = 0; t < kWindowThemeCount; ++t)
                out[static_cast<std::size_t>(s)][t] = detail::parse_hex(row.colors[t]);
        }
    }
    return out;
}

// Being constexpr, both tables are finished before the program runs, so painting a span costs an
// index and no parsing.
constexpr StyleTable kLightStyles = build(kSyntaxLight);
constexpr StyleTable kDarkStyles = build(kSyntaxDark);

// Pairs the start of a capture name with its style. Several prefixes may lead to one style, as
// "field" and "property" do.
struct Prefix {
    std::string_view prefix;
    HighlightStyle style;
};

// Order matters: the first prefix that matches wins.
constexpr Prefix kPrefixes[] = {
    {"comment.todo", S::CommentSpecial},
    {"comment.note", S::CommentSpecial},
    {"comment.warning", S::CommentSpecial},
    {"comment.error", S::CommentSpecial},
    {"comment", S::Comment},
    {"string.escape", S::String},
    {"string.regexp", S::String},
    {"string.special", S::String},
    {"string", S::String},
    {"character", S::Character},
    {"boolean", S::Boolean},
    {"number", S::Number},
    {"keyword", S::Keyword},
    {"type", S::Type},
    {"attribute", S::Attribute},
    {"constructor", S::Constructor},
    {"function", S::Function},
    {"property", S::Property},
    {"field", S::Property},
    {"variable", S::Variable},
    {"parameter", S::Variable},
    {"constant", S::Constant},
    {"operator", S::Operator},
    {"punctuation", S::Punctuation},
    {"module", S::Module},
    {"label", S::Label},
    {"tag.attribute", S::TagAttribute},
    {"tag.delimiter", S::TagDelimiter},
    {"tag", S::Tag},
    {"markup.heading", S::MarkupHeading},
    {"markup.strong", S::MarkupStrong},
    {"markup.italic", S::MarkupItalic},
    {"markup.strikethrough", S::MarkupStrikethrough},
    {"markup.link", S::MarkupLink},
    {"markup.raw", S::MarkupRaw},
    {"markup.list", S::MarkupList},
    {"markup.quote", S::MarkupQuote},
    {"markup.math", S::MarkupMath},
    {"diff.plus", S::DiffPlus},
    {"diff.minus", S::DiffMinus},
    {"diff.delta", S::DiffDelta},
};

}  // namespace

// Compares characters, not dot-separated parts: "type.builtin" is Type, and so is "typedef". The
// search is case-sensitive and linear, and an unknown or empty name runs through the whole list
// before it becomes Plain.
HighlightStyle highlight_style_from_capture_name(std::string_view name) {
    for (const auto& p : kPrefixes) {
        if (name.starts_with(p.prefix)) return p.style;
    }
    return S::Plain;
}

Color highlight_style_color(HighlightStyle style, const ThemeColors& colors) {
    // Plain leaves before the tables are read, as its entry there holds no chosen colour. It
    // therefore follows a text_secondary changed by an override, while the other styles do not.
    if (style == S::Plain) return colors.text_secondary;
    const auto s = static_cast<std::size_t>(style);
    // The modulo keeps the column inside the table for a theme value out of range: with eight
    // themes, 9 reads column 1.
    const auto t = static_cast<std::size_t>(colors.theme) % kWindowThemeCount;
    // Guards against a value cast from an integer: 33, DiffDelta, is the last row, and 34 would
    // read past the table. A new enumerator needs kHighlightStyleCount raised, or it ends here.
    if (s >= kHighlightStyleCount) return colors.text_secondary;
    return (colors.is_dark ? kDarkStyles : kLightStyles)[s][t];
}

}  // namespace quarn::app::widgets

/*
 * Picks the comment markers for a file from its name, and adds them to or strips them from a group
 * of lines. One decision is taken for the whole group before a line is changed, so a mixed group
 * ends up fully commented instead of having each line flipped. Markers go at column 0, in front of
 * the indentation, and are looked for there too. Blank lines have no say in the decision and pass
 * through unchanged.
 */
#include "app/text/comment_toggle.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace quarn::app::text {

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back()))
        s.remove_suffix(1);
    return s;
}

std::string_view trim_end(std::string_view s) {
    while (!s.empty() && is_blank(s.back()))
        s.remove_suffix(1);
    return s;
}

std::string_view trim_start(std::string_view s) {
    while (!s.empty() && is_blank(s.front()))
        s.remove_prefix(1);
    return s;
}

// Searched from the front with an extension that is already lower case, so keys must be lower case
// and without the dot. The array size has to follow the entries: too many fail to compile, while
// too few leave default entries whose empty key would match a name ending in a dot.
constexpr std::array<std::pair<std::string_view, CommentStyle>, 51> kByExtension = {{
    {"c", CommentStyle::line("//")},
    {"cc", CommentStyle::line("//")},
    {"cp", CommentStyle::line("//")},
    {"cpp", CommentStyle::line("//")},
    {"cxx", CommentStyle::line("//")},
    {"h", CommentStyle::line("//")},
    {"hh", CommentStyle::line("//")},
    {"hpp", CommentStyle::line("//")},
    {"hxx", CommentStyle::line("//")},
    {"cs", CommentStyle::line("//")},
    {"java", CommentStyle::line("//")},
    {"js", CommentStyle::line("//")},
    {"jsx", CommentStyle::line("//")},
    {"mjs", CommentStyle::line("//")},
    {"cjs", CommentStyle::line("//")},
    {"ts", CommentStyle::line("//")},
    {"tsx", CommentStyle::line("//")},
    {"go", CommentStyle::line("//")},
    {"rs", CommentStyle::line("//")},
    {"swift", CommentStyle::line("//")},
    {"kt", CommentStyle::line("//")},
    {"kts", CommentStyle::line("//")},
    {"scala", CommentStyle::line("//")},
    {"dart", CommentStyle::line("//")},
    {"php", CommentStyle::line("//")},
    {"sh", CommentStyle::line("#")},
    {"bash", CommentStyle::line("#")},
    {"zsh", CommentStyle::line("#")},
    {"fish", CommentStyle::line("#")},
    {"py", CommentStyle::line("#")},
    {"rb", CommentStyle::line("#")},
    {"pl", CommentStyle::line("#")},
    {"pm", CommentStyle::line("#")},
    {"r", CommentStyle::line("#")},
    {"ps1", CommentStyle::line("#")},
    {"psm1", CommentStyle::line("#")},
    {"yaml", CommentStyle::line("#")},
    {"yml", CommentStyle::line("#")},
    {"toml", CommentStyle::line("#")},
    {"ini", CommentStyle::line("#")},
    {"cfg", CommentStyle::line("#")},
    {"conf", CommentStyle::line("#")},
    {"sql", CommentStyle::line("--")},
    {"lua", CommentStyle::line("--")},
    {"tex", CommentStyle::line("%")},
    {"css", CommentStyle::block("/*", "*/")},
    {"scss", CommentStyle::block("/*", "*/")},
    {"less", CommentStyle::block("/*", "*/")},
    {"html", CommentStyle::block("<!--", "-->")},
    {"htm", CommentStyle::block("<!--", "-->")},
    {"xml", CommentStyle::block("<!--", "-->")},
}};

// Tests the line as it stands, without skipping indentation: `  // x` does not count as commented,
// and toggling it gives `//   // x`. A block style needs both markers on the same line.
bool is_commented(std::string_view line, const CommentStyle& style) {
    if (style.kind == CommentStyle::Kind::Line) return line.starts_with(style.open);
    return line.starts_with(style.open) && trim_end(line).ends_with(style.close);
}

}  // namespace

// Only the part after the last slash or backslash is looked at, in ASCII lower case, and only its
// last dot counts: `src/A.test.JS` is looked up as `js`. A name without a dot has to be one of the
// few known build files. The returned markers view string literals, so they outlive the local
// `name`.
std::optional<CommentStyle> comment_style_for_file(std::string_view path) {
    const std::size_t slash = path.find_last_of("/\\");
    std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos) {
        if (name == "dockerfile" || name == "makefile" || name == "gnumakefile")
            return CommentStyle::line("#");
        return std::nullopt;
    }
    const std::string_view ext = std::string_view(name).substr(dot + 1);
    if (ext == "svg") return CommentStyle::block("<!--", "-->");
    for (const auto& [e, style] : kByExtension)
        if (e == ext) return style;
    return std::nullopt;
}

std::vector<std::string> toggle_line_comments(const std::vector<std::string>& lines,
                                              const CommentStyle& style) {
    // True as well for a group that is empty or all blank, which then comes back as it was. A
    // single uncommented line makes it false, and lines already commented then get a second
    // marker, which the next toggle takes off again.
    const bool uncomment = std::all_of(lines.begin(), lines.end(), [&](const std::string& l) {
        return trim(l).empty() || is_commented(l, style);
    });
    std::vector<std::string> out;
    out.reserve(lines.size());
    for (const std::string& line : lines) {
        if (trim(line).empty()) {
            out.push_back(line);
            continue;
        }
        std::string_view s = line;
        if (!uncomment) {
            std::string t(style.open);
            t += ' ';
            t += s;
            if (style.kind == CommentStyle::Kind::Block) {
                t += ' ';
                t += style.close;
            }
            out.push_back(std::move(t));
        } else if (style.kind == CommentStyle::Kind::Line) {
            if (s.starts_with(style.open)) s.remove_prefix(style.open.size());
            // Removes just the one space that commenting added, so the indentation survives the
            // round trip: `  foo` becomes `//   foo` and then `  foo` again.
            if (s.starts_with(' ')) s.remove_prefix(1);
            out.emplace_back(s);
        } else {
            if (s.starts_with(style.open)) s.remove_prefix(style.open.size());
            s = trim_start(s);
            if (s.ends_with(style.close)) s.remove_suffix(style.close.size());
            out.emplace_back(trim_end(s));
        }
    }
    return out;
}

}  // namespace quarn::app::text

#pragma once
// A file's line-comment style, and commenting or uncommenting a group of lines.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::app::text {

struct CommentStyle {
    enum class Kind { Line, Block };
    Kind kind = Kind::Line;
    std::string_view open;   // the prefix of a Line style
    std::string_view close;  // Block only
    static constexpr CommentStyle line(std::string_view prefix) { return {Kind::Line, prefix, {}}; }
    static constexpr CommentStyle block(std::string_view o, std::string_view c) {
        return {Kind::Block, o, c};
    }
    friend bool operator==(const CommentStyle&, const CommentStyle&) = default;
};

std::optional<CommentStyle> comment_style_for_file(std::string_view path);

// Same length and order as `lines`: all commented when any non-blank line is not, else all uncommented.
std::vector<std::string> toggle_line_comments(const std::vector<std::string>& lines,
                                              const CommentStyle& style);

}  // namespace quarn::app::text

#pragma once
// The multi-line input's rules that need no window: its height for a number of visual lines, soft
// wrapping by character widths, the undo record, and the typing animation that reveals a generated
// text a few characters at a time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::app::ui::chat_area {

struct ChatAreaOptions {
    std::int32_t min_height = 48;
    std::int32_t max_height = 200;
    // At least 56 pixels once the text has two or more visual lines.
    bool tall_with_two_lines = false;
    std::string placeholder_key;
    // A translate button under the AI button once the box holds two lines and is taller than 55.
    bool translate_enabled = false;
};

inline constexpr std::int32_t kLineHeight = 18;

// clamp(lines x 18 + 8, min, max), at least 56 with two or more lines when the options ask for it.
std::int32_t chat_area_height(std::size_t visual_lines, const ChatAreaOptions& options);

// One edit, enough to take it back: `removed` goes back at `at` in place of `inserted_len` bytes.
struct TextUndoEntry {
    std::string removed;
    std::size_t at = 0;
    std::size_t inserted_len = 0;
    std::size_t cursor_before = 0;
    friend bool operator==(const TextUndoEntry&, const TextUndoEntry&) = default;
};

// One visual line: [start, end) byte offsets of the displayed text, without its newline.
struct WrappedLine {
    std::size_t start = 0;
    std::size_t end = 0;
    friend bool operator==(const WrappedLine&, const WrappedLine&) = default;
};

// The advance of one character in pixels.
using CharWidth = std::function<float(char32_t)>;

// Visual lines of `text` no wider than `width`: at the last white space of a line, or at a character
// when a word alone is too wide or `char_wrap` is set. Never empty: an empty text or a width of 0 or
// less gives the one line {0, 0}.
std::vector<WrappedLine> wrap_text(std::string_view text, float width, bool char_wrap, const CharWidth& char_width);

// The first line with start <= offset <= end, else the last line (0 for none).
std::size_t find_visual_line_index(const std::vector<WrappedLine>& lines, std::size_t offset);

// Offsets moved by word: to the start of the run of same-class characters before `at`, or to the end
// of the run that starts at `at` (white space, newlines included, is a run of its own class).
std::size_t word_left(std::string_view text, std::size_t at);
std::size_t word_right(std::string_view text, std::size_t at);
// The word (or run of spaces, or one newline) under `at`: [start, end); empty for an empty text.
std::pair<std::size_t, std::size_t> word_at(std::string_view text, std::size_t at);
// The first character that is not white space, or the end; the end of the last one, or 0.
std::size_t trimmed_start(std::string_view text);
std::size_t trimmed_end(std::string_view text);

// The greyed completion after the caret: what all candidates longer than the caret's logical line
// share beyond it. Only at the end of a non-empty logical line and without a selection.
std::optional<std::string> completion_tail(std::string_view text, std::size_t cursor, bool has_selection,
                                           const std::vector<std::string>& candidates);

// Dropped paths as typed text: each in double quotes, inner quotes escaped, joined by spaces.
std::string quoted_paths(const std::vector<std::string>& paths);

// Typed text that may be inserted: no control characters but the newline.
bool insertable_text(std::string_view text);

// Reveals `pending` up to 3 characters per step, never two steps within 15 milliseconds.
class TypingAnimation {
public:
    using Clock = std::chrono::steady_clock;

    void start(std::string text, Clock::time_point now);
    void clear();
    bool active() const { return !pending_.empty(); }
    // The text to show after a step at `now`, or none when no step is due.
    std::optional<std::string> step(Clock::time_point now);
    bool finished() const { return !pending_.empty() && typed_ >= pending_.size(); }
    std::size_t typed() const { return typed_; }
    const std::string& pending() const { return pending_; }

private:
    std::string pending_;
    std::size_t typed_ = 0;
    std::optional<Clock::time_point> last_step_;
};

}  // namespace quarn::app::ui::chat_area

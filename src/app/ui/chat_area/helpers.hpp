#pragma once
// The multi-line input's rules that need no window: its height for a number of visual lines, and the
// typing animation that reveals a generated text a few characters at a time.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

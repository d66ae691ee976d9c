#include "app/ui/chat_area/helpers.hpp"

#include <algorithm>

namespace quarn::app::ui::chat_area {

std::int32_t chat_area_height(std::size_t visual_lines, const ChatAreaOptions& options) {
    const std::int64_t lines = std::max<std::size_t>(visual_lines, 1);
    const std::int64_t raw = std::min<std::int64_t>(lines * kLineHeight + 8, INT32_MAX);
    auto h = static_cast<std::int32_t>(
        std::clamp<std::int64_t>(raw, options.min_height, std::max(options.min_height, options.max_height)));
    if (options.tall_with_two_lines && visual_lines >= 2) h = std::max(h, 56);
    return h;
}

void TypingAnimation::start(std::string text, Clock::time_point now) {
    pending_ = std::move(text);
    typed_ = 0;
    last_step_ = now;
}

void TypingAnimation::clear() {
    pending_.clear();
    typed_ = 0;
    last_step_.reset();
}

std::optional<std::string> TypingAnimation::step(Clock::time_point now) {
    if (pending_.empty() || typed_ >= pending_.size()) return std::nullopt;
    if (last_step_ && std::chrono::duration_cast<std::chrono::milliseconds>(now - *last_step_).count() <= 15)
        return std::nullopt;
    // Up to three characters: a UTF-8 character is never cut.
    for (int n = 0; n < 3 && typed_ < pending_.size(); ++n) {
        ++typed_;
        while (typed_ < pending_.size() && (static_cast<unsigned char>(pending_[typed_]) & 0xC0) == 0x80)
            ++typed_;
    }
    last_step_ = now;
    return pending_.substr(0, typed_);
}

}  // namespace quarn::app::ui::chat_area

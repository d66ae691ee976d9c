#pragma once
// The commit card shown beside a commit the pointer rests on. Its owners hand it a `GitTipData` and the
// anchor rectangle in screen coordinates; the card keeps the anchor and itself as the area the pointer
// may cross without the card closing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/ui/framework.hpp"

namespace quarn::app::ui::git {

struct GitTipData {
    std::string hash;
    std::string text;  // rendered in the body: the message, or its translation while shown
    std::string message;
    std::string author;
    std::string date;
    std::string exact_time;
    std::optional<std::string> translation;
    bool showing_translation = false;
    bool operator==(const GitTipData&) const = default;
};

// A tip an owner asked for during an event; the panel shows it after the event.
struct PendingTipShow {
    GitTipData data;
    Rect anchor;  // screen coordinates
};

class GitTip {
public:
    void show(WindowId parent, std::uint64_t owner_id, GitTipData data, Rect anchor);
    void hide();
    bool is_showing_hash(std::string_view hash) const { return data_ && data_->hash == hash; }
    bool contains_safe_screen_point(std::int32_t x, std::int32_t y) const;
    const std::optional<GitTipData>& data() const { return data_; }
    std::optional<GitTipData>& data() { return data_; }
    void recompute_size_and_repaint() {}
    void tick() {}

private:
    std::optional<GitTipData> data_;
    std::optional<Rect> safe_area_;
    WindowId parent_ = WindowId::none();
    std::uint64_t owner_id_ = 0;
};

}  // namespace quarn::app::ui::git

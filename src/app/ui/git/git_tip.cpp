#include "app/ui/git/git_tip.hpp"

#include <algorithm>

namespace quarn::app::ui::git {

void GitTip::show(WindowId parent, std::uint64_t owner_id, GitTipData data, Rect anchor) {
    if (is_showing_hash(data.hash)) return;
    data_ = std::move(data);
    parent_ = parent;
    owner_id_ = owner_id;
    safe_area_ = anchor;
}

void GitTip::hide() {
    data_.reset();
    safe_area_.reset();
}

bool GitTip::contains_safe_screen_point(std::int32_t x, std::int32_t y) const {
    return safe_area_ && x >= safe_area_->x && x < safe_area_->x + safe_area_->w && y >= safe_area_->y &&
           y < safe_area_->y + safe_area_->h;
}

}  // namespace quarn::app::ui::git

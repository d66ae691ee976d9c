#pragma once
// The recently opened files, listed under the editor's title.

// The widget kit and the model are read before quarn::app::ui opens (see framework.hpp).
#include <string>
#include <vector>

#include "app/ui/editor/popup_list.hpp"
#include "app/ui/framework.hpp"

namespace quarn::app::ui::editor {

class RecentDropdown : public PopupList {
public:
    static constexpr std::int32_t kRow = 28;

    void set_files(std::vector<std::string> paths);
    const std::vector<std::string>& files() const { return paths_; }
    void set_active(std::string path) { active_ = std::move(path); }
    const std::string& active() const { return active_; }
    // (width, height) for a requested width; also taken as the list's size.
    std::pair<std::int32_t, std::int32_t> compute_menu_size(std::int32_t requested_width);
    std::int32_t content_height() const override {
        return static_cast<std::int32_t>(paths_.size()) * kRow + 8;
    }
    void show(fw::WindowId owner, std::int32_t x, std::int32_t y, std::int32_t requested_width);

    std::function<void(const std::string&)> on_select;

    void paint(fw::DrawContext& ctx) override;

protected:
    std::int32_t view_width() const override { return width_; }
    std::int32_t view_height() const override { return height_; }
    std::int32_t row_height() const override { return kRow; }
    std::optional<std::size_t> row_at(std::int32_t x, std::int32_t y) const override;
    void chosen(std::size_t row) override;
    std::pair<std::int32_t, std::int32_t> scrollbar_metrics() const override;

private:
    std::vector<std::string> paths_;
    std::string active_;
    std::int32_t width_ = 280;
    std::int32_t height_ = 36;
};

}  // namespace quarn::app::ui::editor

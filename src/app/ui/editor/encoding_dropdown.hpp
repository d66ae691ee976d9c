#pragma once
// The list of the 48 text encodings a file can be reopened with; the diff view uses it too.

// The widget kit and the model are read before quarn::app::ui opens (see framework.hpp).
#include "app/ui/editor/popup_list.hpp"
#include "app/ui/framework.hpp"
#include "app/widgets/encoding/encoding.hpp"

namespace quarn::app::ui::editor {

class EncodingDropdown : public PopupList {
public:
    static constexpr std::int32_t kWidth = 330;
    static constexpr std::int32_t kHeight = 352;
    static constexpr std::int32_t kRow = 26;

    void set_selected(const widgets::EncodingInfo& info) { selected_ = &info; }
    const widgets::EncodingInfo& selected() const { return *selected_; }
    // The offset at which the current row shows when the list opens.
    static std::int32_t initial_scroll(std::size_t row);
    void show(fw::WindowId owner, std::int32_t x, std::int32_t y);
    std::int32_t content_height() const override {
        return 36 + static_cast<std::int32_t>(widgets::kEncodingCount) * kRow;
    }

    std::function<void(const widgets::EncodingInfo&)> on_select;

    void paint(fw::DrawContext& ctx) override;

protected:
    std::int32_t view_width() const override { return kWidth; }
    std::int32_t view_height() const override { return kHeight; }
    std::int32_t row_height() const override { return kRow; }
    std::optional<std::size_t> row_at(std::int32_t x, std::int32_t y) const override;
    void chosen(std::size_t row) override;
    std::pair<std::int32_t, std::int32_t> scrollbar_metrics() const override { return {340, 93}; }

private:
    std::size_t selected_row() const;
    const widgets::EncodingInfo* selected_ = &widgets::encodings()[0];
};

}  // namespace quarn::app::ui::editor

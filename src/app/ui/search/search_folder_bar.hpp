#pragma once
// The bar above the search box that names the folder being searched: its name, then its parent dimmed.

#include <string>
#include <string_view>
#include <utility>

#include "app/ui/framework.hpp"
#include "app/widgets/text/text_wrap.hpp"

namespace quarn::app::ui::search {

// (name, parent) of a folder path: the last component and the path before it; a root ("/", "C:\")
// gives the whole path as its name and no parent.
std::pair<std::string, std::string> folder_name_and_parent(std::string_view path);

class SearchFolderBar : public UIComponent {
public:
    void set_folder(std::string name, std::string parent);
    const std::string& name() const { return name_; }
    const std::string& parent() const { return parent_; }

    Size measure(const Constraints& c) override { return c.clamp(c.max_w, 24); }
    void arrange(const Rect& rect) override { set_frame(rect); }
    void paint(DrawContext& ctx) override;

private:
    std::string name_;
    std::string parent_;
    widgets::TextWidthCache widths_;
};

}  // namespace quarn::app::ui::search

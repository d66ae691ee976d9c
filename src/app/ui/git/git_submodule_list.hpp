#pragma once
// The git panel's submodules: one row per submodule with its branch or detached commit. A click opens
// the submodule as a nested repository; the menu copies, reveals or changes into its folder.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/ui/framework.hpp"
#include "app/ui/git/git_row_list.hpp"
#include "app/ui/git/git_status_list.hpp"
#include "core/records/git.hpp"

namespace quarn::app::ui::git {

// The submodules of the repository: a click opens one as a nested repository.
class GitSubmoduleList : public GitRowList<std::size_t> {
public:
    void set_submodules(std::vector<core::GitSubmoduleInfo> submodules);
    const std::vector<core::GitSubmoduleInfo>& submodules() const { return submodules_; }
    std::size_t len() const { return submodules_.size(); }
    bool is_empty() const { return submodules_.empty(); }
    void set_repo_root(std::optional<std::string> root) { repo_root_ = std::move(root); }
    void set_visible_band(VisibleBand band) { band_ = band; }
    std::int32_t content_height() const override {
        return static_cast<std::int32_t>(submodules_.size()) * kRowHeight;
    }
    std::optional<std::size_t> hit_item(std::int32_t x, std::int32_t y) const {
        return uniform_row_at(x, y, submodules_.size());
    }
    std::string resolve_full_path(std::string_view path) const;
    void show_context_menu(const std::string& path, std::int32_t x, std::int32_t y);
    void run_menu_action(const std::string& id);

    std::function<void(const std::string& path)> on_submodule_click;

    void paint(DrawContext& ctx) override;

private:
    std::optional<std::size_t> row_at(std::int32_t x, std::int32_t y) const override {
        return hit_item(x, y);
    }
    sidebar::FileDragItem drag_item(const std::size_t& row) const override;
    void on_row_release(const std::size_t& row, const MouseEvent& e) override;

    std::vector<core::GitSubmoduleInfo> submodules_;
    std::optional<std::string> context_menu_target_;
    std::optional<std::string> repo_root_;
    VisibleBand band_;
};

}  // namespace quarn::app::ui::git

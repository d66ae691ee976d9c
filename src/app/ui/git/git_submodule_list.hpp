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
#include "app/ui/git/git_status_list.hpp"
#include "core/records/git.hpp"

namespace quarn::app::ui::git {

// The submodules of the repository: a click opens one as a nested repository.
class GitSubmoduleList : public UIComponent {
public:
    static constexpr std::int32_t kRowHeight = 24;

    void set_submodules(std::vector<core::GitSubmoduleInfo> submodules);
    const std::vector<core::GitSubmoduleInfo>& submodules() const { return submodules_; }
    std::size_t len() const { return submodules_.size(); }
    bool is_empty() const { return submodules_.empty(); }
    void clear_hover() { hovered_row_.reset(); }
    void set_repo_root(std::optional<std::string> root) { repo_root_ = std::move(root); }
    void set_visible_band(VisibleBand band) { band_ = band; }
    std::int32_t content_height() const { return static_cast<std::int32_t>(submodules_.size()) * kRowHeight; }
    std::optional<std::size_t> hit_item(std::int32_t x, std::int32_t y) const;
    std::string resolve_full_path(std::string_view path) const;
    void show_context_menu(const std::string& path, std::int32_t x, std::int32_t y);
    void run_menu_action(const std::string& id);
    std::optional<sidebar::FileDragInfo> take_pending_file_drag() {
        return std::exchange(pending_file_drag_, std::nullopt);
    }
    widgets::ContextMenu& context_menu() { return context_menu_; }

    std::function<void(const std::string& path)> on_submodule_click;

    Size measure(const Constraints& c) override { return c.clamp(c.max_w, content_height()); }
    void arrange(const Rect& rect) override { set_frame(rect); }
    void paint(DrawContext& ctx) override;
    void handle_event(UIEvent& e) override { context_menu_.handle_event(e); }
    EventResult on_mouse_down(const MouseEvent& e) override;
    EventResult on_mouse_up(const MouseEvent& e) override;
    EventResult on_mouse_move(const MouseEvent& e) override;
    void on_mouse_leave() override;

private:
    std::vector<core::GitSubmoduleInfo> submodules_;
    std::optional<std::size_t> hovered_row_;
    std::optional<std::pair<std::int32_t, std::int32_t>> press_;
    std::optional<sidebar::FileDragInfo> pending_file_drag_;
    widgets::ContextMenu context_menu_;
    std::optional<std::string> context_menu_target_;
    std::optional<std::string> repo_root_;
    VisibleBand band_;
};

}  // namespace quarn::app::ui::git

#pragma once
// The git panel's stashes: one row per stash, expandable (by stash number, so it stays open across
// refreshes) to the files it holds, with apply, pop and drop buttons on the hovered row and a menu.
// Operations go to the panel through callbacks; the list asks nothing itself.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/ui/framework.hpp"
#include "app/ui/git/git_status_list.hpp"
#include "core/records/git.hpp"

namespace quarn::app::ui::git {

enum class StashButton : std::uint8_t { Apply = 0, Pop = 1, Drop = 2 };

struct StashRow {
    std::size_t stash = 0;
    std::optional<std::size_t> file;  // none: the stash's own row
    bool operator==(const StashRow&) const = default;
};

class GitStashList : public UIComponent {
public:
    static constexpr std::int32_t kRowHeight = 24;

    void set_entries(std::vector<core::GitStashEntry> entries);
    const std::vector<core::GitStashEntry>& entries() const { return entries_; }
    std::size_t len() const { return entries_.size(); }
    bool is_empty() const { return entries_.empty(); }
    const std::set<std::uint32_t>& expanded() const { return expanded_; }
    void clear_hover();
    void set_repo_root(std::optional<std::string> root) { repo_root_ = std::move(root); }
    void set_visible_band(VisibleBand band) { band_ = band; }

    std::int32_t content_height() const;
    std::int32_t row_y(const StashRow& row) const;
    std::optional<StashRow> hit_row(std::int32_t x, std::int32_t y) const;
    Rect action_btn_frame(StashButton button, std::int32_t row_top) const;
    std::optional<StashButton> hit_action_btn(std::int32_t x, std::int32_t y, std::int32_t row_top) const;
    void show_stash_context_menu(std::uint32_t stash, std::int32_t x, std::int32_t y);
    void run_menu_action(const std::string& id);
    std::optional<sidebar::FileDragInfo> take_pending_file_drag() {
        return std::exchange(pending_file_drag_, std::nullopt);
    }
    widgets::ContextMenu& context_menu() { return context_menu_; }

    std::function<void(StashButton button, std::uint32_t stash)> on_stash_action;
    std::function<void(std::uint32_t stash)> on_view_diff;
    std::function<void(std::uint32_t stash, const std::string& path)> on_file_click;
    std::function<void()> on_toggle;

    Size measure(const Constraints& c) override { return c.clamp(c.max_w, content_height()); }
    void arrange(const Rect& rect) override { set_frame(rect); }
    void paint(DrawContext& ctx) override;
    void handle_event(UIEvent& e) override { context_menu_.handle_event(e); }
    EventResult on_mouse_down(const MouseEvent& e) override;
    EventResult on_mouse_up(const MouseEvent& e) override;
    EventResult on_mouse_move(const MouseEvent& e) override;
    void on_mouse_leave() override;
    std::string tooltip_text() const override;
    Rect tooltip_anchor() const override;

private:
    std::vector<core::GitStashEntry> entries_;
    std::set<std::uint32_t> expanded_;
    std::optional<StashRow> hovered_row_;
    std::optional<StashButton> hovered_button_;
    std::optional<std::pair<std::int32_t, std::int32_t>> press_;
    std::optional<sidebar::FileDragInfo> pending_file_drag_;
    widgets::ContextMenu context_menu_;
    std::optional<std::uint32_t> context_menu_stash_;
    std::optional<std::string> repo_root_;
    VisibleBand band_;
};

}  // namespace quarn::app::ui::git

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
#include "app/ui/git/git_row_list.hpp"
#include "app/ui/git/git_status_list.hpp"
#include "core/records/git.hpp"

namespace quarn::app::ui::git {

enum class StashButton : std::uint8_t { Apply = 0, Pop = 1, Drop = 2 };

struct StashRow {
    std::size_t stash = 0;
    std::optional<std::size_t> file;  // none: the stash's own row
    bool operator==(const StashRow&) const = default;
};

class GitStashList : public GitRowList<StashRow, StashButton> {
public:
    void set_entries(std::vector<core::GitStashEntry> entries);
    const std::vector<core::GitStashEntry>& entries() const { return entries_; }
    std::size_t len() const { return entries_.size(); }
    bool is_empty() const { return entries_.empty(); }
    const std::set<std::uint32_t>& expanded() const { return expanded_; }
    void set_repo_root(std::optional<std::string> root) { repo_root_ = std::move(root); }
    void set_visible_band(VisibleBand band) { band_ = band; }

    std::int32_t content_height() const override;
    std::int32_t row_y(const StashRow& row) const;
    std::optional<StashRow> hit_row(std::int32_t x, std::int32_t y) const;
    Rect action_btn_frame(StashButton button, std::int32_t row_top) const;
    std::optional<StashButton> hit_action_btn(std::int32_t x, std::int32_t y, std::int32_t row_top) const;
    void show_stash_context_menu(std::uint32_t stash, std::int32_t x, std::int32_t y);
    void run_menu_action(const std::string& id);

    std::function<void(StashButton button, std::uint32_t stash)> on_stash_action;
    std::function<void(std::uint32_t stash)> on_view_diff;
    std::function<void(std::uint32_t stash, const std::string& path)> on_file_click;
    std::function<void()> on_toggle;

    void paint(DrawContext& ctx) override;
    std::string tooltip_text() const override;
    Rect tooltip_anchor() const override;

private:
    std::optional<StashRow> row_at(std::int32_t x, std::int32_t y) const override { return hit_row(x, y); }
    std::optional<StashButton> button_at(const StashRow& row, std::int32_t x, std::int32_t y) const override;
    // Only a stash's files drag; the stash's own row does not.
    bool can_drag(const StashRow& row) const override { return row.file.has_value(); }
    sidebar::FileDragItem drag_item(const StashRow& row) const override;
    void on_row_release(const StashRow& row, const MouseEvent& e) override;

    std::vector<core::GitStashEntry> entries_;
    std::set<std::uint32_t> expanded_;
    std::optional<std::uint32_t> context_menu_stash_;
    std::optional<std::string> repo_root_;
    VisibleBand band_;
};

}  // namespace quarn::app::ui::git

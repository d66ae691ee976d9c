#pragma once
// One list of changed files in the git panel: the staged changes or the changes not yet staged. Rows
// show a status badge, the file's name and folder; the hovered row offers stage, unstage or discard.
// Clicks select (Control toggles, Shift extends), a right click opens the file's menu, and a press
// moved past 4 pixels prepares a drag of the file. Git work is handed to the panel through callbacks.

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/ui/framework.hpp"
#include "app/ui/git/git_row_list.hpp"
#include "app/ui/sidebar/file_list.hpp"
#include "core/records/git.hpp"

namespace quarn::app::ui::git {

using GitFileStatus = core::GitFileStatus;

// "M", "A", "D", "?", "!".
std::string_view badge_char(GitFileStatus status);
Color status_color(GitFileStatus status, const ThemeColors& c);

struct GitStatusItem {
    std::string path;  // relative to the repository root, "/" separators
    bool is_submodule = false;
    bool submodule_dirty = false;
    GitFileStatus status = GitFileStatus::Modified;
    bool operator==(const GitStatusItem&) const = default;
};

enum class GitStatusAction : std::uint8_t {
    Stage = 0,
    Unstage = 1,
    Discard = 2,
    EnterSubmodule = 3,
    Stash = 4
};
enum class GitStatusButton : std::uint8_t { Discard = 0, Primary = 1 };

// Rows are painted only inside [top, bottom): the part of a scrolled column not under its pinned header.
struct VisibleBand {
    std::int32_t top = std::numeric_limits<std::int32_t>::min();
    std::int32_t bottom = std::numeric_limits<std::int32_t>::max();
    bool overlaps(std::int32_t y, std::int32_t h) const { return y < bottom && y + h > top; }
};

// ---- paths, without a window -------------------------------------------------------------------------

// `path` (relative, "/" separators) joined to `base` with the style's separator, not normalised.
std::string join_repo_path(std::string_view path, std::string_view base, bool windows);
// `path` (relative, "/" separators) under `base`, in the explorer's path style.
std::string resolve_full_path(std::string_view path, const std::optional<std::string>& base, bool windows);
// The folder "cd here" changes into for a file at `full_path`: its parent, the separator alone for a
// file at the root, none without a separator.
std::optional<std::string> cd_target_for_file(std::string_view full_path, bool windows);
// (name, folder) of a row's path: split at the last "/" after trailing ones are removed.
std::pair<std::string, std::string> split_row_path(std::string_view path);

// The panel's window-dependent answers, shared by the git lists.
struct GitListContext {
    // The window's active session and whether "cd here" may type into it (it runs no program).
    static std::optional<core::SessionId> active_session(WindowId window);
    static bool cd_enabled(WindowId window);
    static bool windows_paths(WindowId window);
    // Types "cd <folder>" into the active session, quoted for its shell.
    static void type_cd(WindowId window, const std::string& folder);
    static std::optional<std::string> base_folder(WindowId window,
                                                  const std::optional<std::string>& repo_root);
};

class GitStatusList : public GitRowList<std::size_t, GitStatusButton> {
public:
    explicit GitStatusList(bool unstaged);

    void set_items(std::vector<GitStatusItem> items);
    const std::vector<GitStatusItem>& items() const { return items_; }
    void set_repo_root(std::optional<std::string> root);
    const std::optional<std::string>& repo_root() const { return repo_root_; }
    void set_selected_file(const std::optional<std::string>& path);
    std::size_t item_count() const { return items_.size(); }
    std::int32_t content_height() const override {
        return static_cast<std::int32_t>(items_.size()) * kRowHeight;
    }
    std::optional<GitFileStatus> file_status(std::string_view path) const;
    std::optional<std::size_t> hit_item(std::int32_t x, std::int32_t y) const {
        return uniform_row_at(x, y, items_.size());
    }
    // The button under a point of a row whose top is `row_top` and whose right edge is `right`.
    static std::optional<GitStatusButton> hit_action_btn(bool unstaged, std::int32_t x, std::int32_t y,
                                                         std::int32_t row_top, std::int32_t right,
                                                         bool is_submodule);
    std::string resolve_full_path(std::string_view path) const;
    std::optional<std::string> cd_target_for_file(std::string_view path) const;
    void show_file_context_menu(std::size_t row, std::int32_t x, std::int32_t y);
    void run_menu_action(const std::string& id);

    const std::set<std::string>& selection() const { return selection_; }
    const std::vector<std::string>& context_menu_targets() const { return context_menu_targets_; }
    bool unstaged() const { return unstaged_; }
    void set_visible_band(VisibleBand band) { band_ = band; }

    std::function<void(const std::string& path)> on_file_click;
    std::function<void(GitStatusAction action, std::vector<std::string> paths)> on_action;
    std::function<void(const std::string& path)> on_view_file_history;

    void paint(DrawContext& ctx) override;
    void register_children() override;
    std::string tooltip_text() const override;
    Rect tooltip_anchor() const override;

private:
    std::optional<std::size_t> row_at(std::int32_t x, std::int32_t y) const override {
        return hit_item(x, y);
    }
    std::optional<GitStatusButton> button_at(const std::size_t& row, std::int32_t x,
                                             std::int32_t y) const override;
    sidebar::FileDragItem drag_item(const std::size_t& row) const override;
    void on_row_release(const std::size_t& row, const MouseEvent& e) override;
    std::vector<std::string> targets_for(std::size_t row) const;

    bool unstaged_;
    std::vector<GitStatusItem> items_;
    std::set<std::string> selection_;
    std::optional<std::size_t> selection_anchor_;
    std::optional<std::string> last_clicked_;
    std::optional<std::string> context_menu_target_;
    std::vector<std::string> context_menu_targets_;
    std::optional<std::string> repo_root_;
    VisibleBand band_;
};

}  // namespace quarn::app::ui::git

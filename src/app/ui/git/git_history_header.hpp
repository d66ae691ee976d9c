#pragma once
// The 28 px bar above the commit history: the branch selector and, while the pointer is over the bar,
// fetch, pull and push buttons at its right end; in a file's history instead a back button and the
// file's name and folder.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/ui/framework.hpp"
#include "app/ui/git/branch_selector.hpp"

namespace quarn::app::ui::git {

class GitHistoryHeader : public UIComponent {
public:
    GitHistoryHeader();

    bool is_file_history() const { return file_history_path_.has_value(); }
    void set_branch_name(std::string name);
    void set_detached(std::string short_hash);
    void set_file_history(std::optional<std::string> path);
    const std::optional<std::string>& file_history_path() const { return file_history_path_; }
    void set_git_data_available(bool available);
    bool git_data_available() const { return git_data_available_; }
    BranchSelector& branch_selector() { return selector_; }
    // Box of git button i (0 fetch, 1 pull, 2 push).
    Rect btn_frame(std::size_t i) const;
    std::optional<std::size_t> hit_btn(std::int32_t x, std::int32_t y) const;
    bool header_hovered() const { return hovered_; }
    widgets::IconButton& button(std::size_t i) { return *buttons_[i]; }
    widgets::IconButton& exit_button() { return exit_button_; }

    std::function<void()> on_fetch;
    std::function<void()> on_pull;
    std::function<void()> on_push;
    std::function<void()> on_exit_file_history;

    Size measure(const Constraints& c) override { return c.clamp(c.max_w, 28); }
    void arrange(const Rect& rect) override;
    void register_children() override;
    void paint(DrawContext& ctx) override;
    EventResult on_mouse_down(const MouseEvent& e) override;
    EventResult on_mouse_up(const MouseEvent& e) override;
    EventResult on_mouse_move(const MouseEvent& e) override;
    void on_mouse_leave() override;

private:
    bool in_exit_box(std::int32_t x, std::int32_t y) const;
    bool in_selector(std::int32_t x, std::int32_t y) const;

    std::optional<std::string> file_history_path_;
    BranchSelector selector_;
    widgets::IconButton fetch_button_;
    widgets::IconButton pull_button_;
    widgets::IconButton push_button_;
    widgets::IconButton exit_button_;
    std::array<widgets::IconButton*, 3> buttons_;
    bool git_data_available_ = false;
    bool hovered_ = false;
    bool exit_hovered_ = false;
};

}  // namespace quarn::app::ui::git

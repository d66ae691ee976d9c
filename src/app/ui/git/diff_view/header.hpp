#pragma once
// The 32-pixel bar on top of the diff view: the file name and its folder, save (editable diffs only),
// previous and next change, the AI button, split, preview (Markdown and Mermaid files), the text
// encoding and close. It does nothing itself: every button calls a callback of its owner.

// The widget kit and the model are read before quarn::app::ui opens (see framework.hpp).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/ui/framework.hpp"
#include "app/widgets/encoding/encoding_button.hpp"
#include "app/widgets/icon_button.hpp"
#include "app/widgets/menu/context_menu.hpp"
#include "ui/uicomponent.hpp"

namespace quarn::app::ui::git::diff_view {

namespace fw = ::quarn::ui;

// What the hunk analyses of the shown diff are doing.
enum class AnalysisState : std::uint8_t { None = 0, Arriving = 1, Complete = 2 };

// The AI button: asks the server to explain every hunk of the shown diff.
class DiffAiButton : public fw::UIComponent {
public:
    static constexpr std::int32_t kIconSize = 14;

    void set_analysis_state(AnalysisState state);
    AnalysisState analysis_state() const { return state_; }
    void set_click_callback(std::function<void()> cb) { on_click_ = std::move(cb); }

    fw::Size measure(const fw::Constraints& c) override { return c.clamp(kIconSize + 8, kIconSize + 8); }
    void arrange(const fw::Rect& rect) override { set_frame(rect); }
    void paint(fw::DrawContext& ctx) override;
    void on_mouse_enter() override { set_hovered(true); }
    void on_mouse_leave() override { set_hovered(false); }
    fw::EventResult on_mouse_down(const fw::MouseEvent& e) override;
    fw::EventResult on_mouse_up(const fw::MouseEvent& e) override;

private:
    AnalysisState state_ = AnalysisState::None;
    std::function<void()> on_click_;
};

// (file name, folder shown) of `path` in `width` pixels at 12 points: the whole folder when it fits,
// else its longest tail that fits after "…/", else its last part alone.
std::pair<std::string, std::string> header_title(const std::string& path, std::int32_t width);

class DiffHeader : public fw::UIComponent {
public:
    static constexpr std::int32_t kHeight = 32;

    DiffHeader();

    void set_file_name(std::string path);
    const std::string& file_path() const { return path_; }
    void set_editable(bool editable);
    bool editable() const { return editable_; }
    void set_modified(bool modified);
    bool modified() const { return modified_; }
    void set_preview_available(bool available);
    bool preview_available() const { return preview_available_; }
    void set_reveal_enabled(bool enabled) { reveal_enabled_ = enabled; }
    void set_split_active(bool active) { split_.set_active(active); }

    // The title area the content panel starts window and tab drags from.
    fw::Rect draggable_title_rect() const;
    // Where the previous-change button goes at most: left of the preview (or encoding) button.
    std::int32_t rightmost_prev_diff_x() const;
    fw::Rect save_rect() const { return save_.frame(); }
    fw::Rect prev_rect() const { return prev_.frame(); }
    fw::Rect next_rect() const { return next_.frame(); }
    fw::Rect split_rect() const { return split_.frame(); }
    fw::Rect preview_rect() const { return preview_.frame(); }
    fw::Rect encoding_rect() const { return encoding_.frame(); }
    fw::Rect ai_rect() const { return ai_.frame(); }
    fw::Rect close_rect() const { return close_.frame(); }
    widgets::EncodingButton& encoding_button() { return encoding_; }
    widgets::IconButton& preview_button() { return preview_; }
    DiffAiButton& ai_button() { return ai_; }
    widgets::ContextMenu& title_menu() { return title_menu_; }
    // (file name, folder) as the last paint drew them.
    const std::pair<std::string, std::string>& drawn_title() const { return drawn_title_; }

    std::function<void()> on_save;
    std::function<void()> on_close;
    std::function<void()> on_prev_change;
    std::function<void()> on_next_change;
    std::function<void()> on_split;
    std::function<void()> on_preview;
    std::function<void()> on_encoding;
    std::function<void()> on_analyse;
    std::function<void()> on_copy_path;
    std::function<void()> on_reveal;

    fw::Size measure(const fw::Constraints& c) override { return c.clamp(c.max_w, kHeight); }
    void arrange(const fw::Rect& rect) override;
    void paint(fw::DrawContext& ctx) override;
    void register_children() override;
    fw::EventResult on_mouse_down(const fw::MouseEvent& e) override;
    fw::EventResult on_mouse_move(const fw::MouseEvent& e) override;

private:
    void place_change_buttons();
    void update_save_icon_color();
    std::int32_t title_start() const { return frame().x + (editable_ ? 36 : 12); }

    widgets::IconButton save_;
    widgets::IconButton prev_;
    widgets::IconButton next_;
    DiffAiButton ai_;
    widgets::IconButton split_;
    widgets::IconButton preview_;
    widgets::EncodingButton encoding_;
    widgets::IconButton close_;
    widgets::ContextMenu title_menu_;
    std::string path_;
    std::pair<std::string, std::string> drawn_title_;
    std::optional<std::int32_t> title_end_;
    bool editable_ = false;
    bool modified_ = false;
    bool preview_available_ = false;
    bool reveal_enabled_ = false;
};

}  // namespace quarn::app::ui::git::diff_view

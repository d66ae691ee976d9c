#pragma once
// The find bar and the go-to-line bar: small panels floating at the top-right corner of the frame
// their host gives them. They only report what the user asks for; the host searches and moves.

// The widget kit and the model are read before quarn::app::ui opens (see framework.hpp).
#include <cstdint>
#include <functional>
#include <string>

#include "app/ui/framework.hpp"
#include "app/widgets/icon_button.hpp"
#include "app/widgets/text_input/text_input.hpp"
#include "ui/uicomponent.hpp"

namespace quarn::app::ui::editor {

namespace fw = ::quarn::ui;

class FloatingBar : public fw::UIComponent {
public:
    void set_visible(bool v) override;
    fw::Size measure(const fw::Constraints&) override;
    bool hit_test(std::int32_t x, std::int32_t y) const override;
    widgets::TextInput& input() { return input_; }
    // The panel, or an empty rectangle while hidden.
    fw::Rect panel_rect() const;

protected:
    FloatingBar(std::int32_t width);
    void paint_panel(fw::DrawContext& ctx);
    bool over_button(std::int32_t x, std::int32_t y) const;
    void hover_buttons(std::int32_t x, std::int32_t y);

    std::int32_t width_;
    widgets::TextInput input_;
    std::vector<widgets::IconButton*> buttons_;
};

class SearchBar : public FloatingBar {
public:
    SearchBar();

    void set_counter(std::size_t current, std::size_t total);
    std::pair<std::size_t, std::size_t> counter() const { return {current_, total_}; }
    // A search again when nothing matched (the content may have changed).
    void refresh_search_if_needed();
    void search_next();

    std::function<void(const std::string&)> on_search;
    std::function<void()> on_prev;
    std::function<void()> on_next;
    std::function<void()> on_close;

    void arrange(const fw::Rect& frame) override;
    void paint(fw::DrawContext& ctx) override;
    void register_children() override;
    fw::EventResult on_mouse_down(const fw::MouseEvent& e) override;
    fw::EventResult on_mouse_up(const fw::MouseEvent& e) override;
    fw::EventResult on_mouse_move(const fw::MouseEvent& e) override;

private:
    widgets::IconButton prev_;
    widgets::IconButton next_;
    widgets::IconButton close_;
    std::size_t current_ = 0;
    std::size_t total_ = 0;
};

class GotoBar : public FloatingBar {
public:
    GotoBar();

    std::function<void(std::uint32_t)> on_goto_line;
    std::function<void()> on_close;

    void arrange(const fw::Rect& frame) override;
    void paint(fw::DrawContext& ctx) override;
    void register_children() override;
    fw::EventResult on_mouse_down(const fw::MouseEvent& e) override;
    fw::EventResult on_mouse_up(const fw::MouseEvent& e) override;
    fw::EventResult on_mouse_move(const fw::MouseEvent& e) override;

private:
    widgets::IconButton close_;
};

}  // namespace quarn::app::ui::editor

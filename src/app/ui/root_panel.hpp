#pragma once
// The root component of a main window: the title bar over the content panel, the window's menus and
// dialogs (server manager, settings, voice input). It routes the pointer, turns theme changes into colours
// for every part and asks the window for a redraw when something is damaged.

#include <functional>
#include <memory>

#include "app/ui/content_panel/content_panel.hpp"
#include "app/ui/menu/menus.hpp"
#include "app/ui/server_manager/server_manager.hpp"
#include "app/ui/settings/settings_dialog.hpp"
#include "app/ui/title_bar/title_bar.hpp"
#include "app/ui/voice_input_dialog.hpp"

namespace quarn::app::ui {

// The colours of the model's theme settings.
ThemeColors theme_colors_of(const app_state::AppState& state);
// Gives the window the record of these colours; true when it changed (the window then repaints).
bool apply_theme(WindowId window, const ThemeColors& colors);

class RootPanel : public UIComponent, public Ticking {
public:
    RootPanel(WindowId window, const std::string& server_name,
              std::unique_ptr<content_panel::TerminalArea> terminal, Clock clock = default_clock());
    ~RootPanel() override;

    // Everything in the window that changes with time; when the loop must next turn for it.
    std::optional<TimePoint> tick(TimePoint now) override;

    title_bar::TitleBar& title_bar() { return title_bar_; }
    content_panel::ContentPanel& content_panel() { return content_panel_; }
    menu::ServerMenu& server_menu() { return server_menu_; }
    menu::ProfileMenu& profile_menu() { return profile_menu_; }
    server_manager::ServerManager& server_manager() { return server_manager_; }
    settings::SettingsDialog& settings_dialog() { return settings_dialog_; }
    VoiceInputDialog& voice_input_dialog() { return voice_input_dialog_; }
    WindowId window() const { return window_; }

    void set_connected(bool connected);
    void set_left_menu_visible(bool visible);
    // Called when a component of the tree asks for a repaint. The frame's damage comes from comparing
    // recorded frames, so the tree is not walked for it here.
    void set_redraw_callback(std::function<void()> cb) { redraw_ = std::move(cb); }

    Size measure(const Constraints& c) override { return c.clamp(c.max_w, c.max_h); }
    void arrange(const Rect& rect) override;
    void paint(DrawContext& ctx) override;
    void register_children() override;
    void handle_event(UIEvent& event) override;
    void dispatch_event(UIEvent& event) override { handle_event(event); }
    EventResult on_mouse_move(const MouseEvent& e) override;
    EventResult on_mouse_up(const MouseEvent& e) override;
    void on_mouse_leave() override;
    void request_redraw() override;
    void force_invalidate() override;

private:
    UIComponent* capturing_child() const;

    WindowId window_;
    title_bar::TitleBar title_bar_;
    content_panel::ContentPanel content_panel_;
    settings::SettingsDialog settings_dialog_;
    server_manager::ServerManager server_manager_;
    menu::ServerMenu server_menu_;
    VoiceInputDialog voice_input_dialog_;
    menu::ProfileMenu profile_menu_;
    std::function<void()> redraw_;
};

}  // namespace quarn::app::ui

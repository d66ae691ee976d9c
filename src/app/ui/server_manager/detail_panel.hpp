#pragma once
// The server manager's form: title, address, secret key and CA certificate of one entry, the strict
// verification check box, Cancel and Save, and two icon buttons: import of a share code found on the
// clipboard (Add view) and the web settings of the connected server (Edit view of that server).

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Widget headers first: inside quarn::app they say `ui::` for the framework, which the namespace
// quarn::app::ui hides once declared (so the include sorter must leave them here).
// clang-format off
#include "app/widgets/checkbox.hpp"
#include "app/widgets/clipboard.hpp"
#include "app/widgets/dialogs/dialog_button.hpp"
#include "app/widgets/icon_button.hpp"
#include "app/widgets/paint_util.hpp"
#include "app/widgets/text_input/text_input.hpp"
#include "app/widgets/theme/theme.hpp"
// clang-format on

#include "app/ui/server_manager/server_list.hpp"
#include "app/ui/server_manager/share_payload.hpp"
#include "ui/uicomponent.hpp"

namespace quarn::app::ui::server_manager {

// What the form's buttons recorded for the manager.
enum class DetailAction { None, Cancel, Save, OpenSettings };

class DetailPanel : public quarn::ui::UIComponent {
public:
    static constexpr std::size_t kFields = 4;

    DetailPanel(std::shared_ptr<DetailAction> action);

    // The view and a copy of the list, on every paint of the manager.
    void set_data(DetailView view, const std::vector<ManagedServer>& servers);
    void set_view(DetailView view);
    DetailView view() const { return view_; }
    void hide_inputs();
    // Fills the inputs for `view` unless they already show it.
    void sync_inputs_for_view(DetailView view);
    void set_focused_field(std::size_t index);
    std::optional<std::size_t> sync_focus_from_widgets();
    std::optional<std::size_t> focused_field() const { return focused_field_; }
    std::optional<std::size_t> hovered_field() const { return hovered_field_; }
    void set_connected_server(std::optional<std::string> id);
    bool settings_available() const;
    const std::optional<SharedServer>& pending_import() const { return pending_import_; }
    // Puts the offered share code's server into the inputs.
    void apply_pending_import();
    // The values the inputs hold now.
    DetailValues values() const;
    // Save's check: a blank address is refused with the field's error (and the field focused); true
    // when refused. The error goes with the next fill or edit of the address.
    bool refuse_blank_address();
    const std::optional<std::string>& address_error() const { return address_error_; }
    // Clears hover state (the dialog closed).
    void reset_hover();

    widgets::TextInput& input(std::size_t index) { return *inputs_[index]; }
    widgets::Checkbox& strict_tls() { return strict_tls_; }
    widgets::DialogButton& cancel_button() { return cancel_button_; }
    widgets::DialogButton& save_button() { return save_button_; }
    widgets::IconButton& paste_button() { return paste_button_; }
    widgets::IconButton& settings_button() { return settings_button_; }

    // Geometry in the form's frame.
    struct FieldFrame {
        quarn::ui::Rect label;
        quarn::ui::Rect input;
    };
    FieldFrame form_field_frame(std::size_t index) const;
    quarn::ui::Rect input_rect(std::size_t index) const { return form_field_frame(index).input; }
    quarn::ui::Rect strict_tls_frame() const;
    quarn::ui::Rect paste_btn_frame() const;
    std::pair<std::int32_t, std::int32_t> button_widths() const;

    void register_children() override;
    quarn::ui::Size measure(const quarn::ui::Constraints& c) override { return c.clamp(360, 420); }
    void arrange(const quarn::ui::Rect& rect) override;
    void paint(quarn::ui::DrawContext& ctx) override;
    quarn::ui::EventResult on_mouse_down(const quarn::ui::MouseEvent& e) override;
    quarn::ui::EventResult on_mouse_up(const quarn::ui::MouseEvent& e) override;
    quarn::ui::EventResult on_mouse_move(const quarn::ui::MouseEvent& e) override;
    void on_mouse_leave() override;
    quarn::ui::EventResult on_key_down(const quarn::ui::KeyEvent& e) override;

private:
    enum class Synced { Empty, Edit, Add, Stale };
    bool in_sync(DetailView view) const;
    void layout_children();
    void update_strict_tls_from_ca();
    quarn::ui::EventResult tab_key(const quarn::ui::KeyEvent& e);
    const ManagedServer* entry(DetailView view) const;

    std::shared_ptr<DetailAction> action_;
    DetailView view_;
    Synced synced_ = Synced::Stale;
    std::size_t synced_index_ = 0;
    std::vector<ManagedServer> servers_;
    std::array<std::unique_ptr<widgets::TextInput>, kFields> inputs_;
    widgets::Checkbox strict_tls_;
    widgets::DialogButton cancel_button_;
    widgets::DialogButton save_button_;
    widgets::IconButton paste_button_;
    widgets::IconButton settings_button_;
    std::optional<SharedServer> pending_import_;
    std::optional<std::size_t> focused_field_;
    std::optional<std::size_t> hovered_field_;
    std::optional<std::string> connected_server_;
    std::optional<std::string> address_error_;
};

}  // namespace quarn::app::ui::server_manager

#include "app/widgets/dialogs/dialog_dropdown.hpp"

#include <utility>

namespace quarn::app::widgets {

void lend_modality(Dialog& dialog, bool list_open) {
    auto window = dialog.window();
    if (!window) return;
    // The list opens over the dialog, which keeps the keyboard (Escape closes the list) and its place
    // over the main window.
    window->make_modal(!list_open, false);
    window->show();
    window->redraw();
}

void attach_dropdown(Dialog& dialog, SelectDropdown& dropdown, std::function<void(std::size_t)> picked) {
    dropdown.set_on_popup_change([&dialog, &dropdown, picked = std::move(picked)](bool open) {
        lend_modality(dialog, open);
        if (open) return;
        if (const auto index = dropdown.take_pending_change()) {
            dropdown.set_selected_index(*index);
            if (picked) picked(*index);
        }
    });
}

}  // namespace quarn::app::widgets

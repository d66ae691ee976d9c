#pragma once
// The right-click menu of an editable text: Copy, Cut, Paste, a separator and Select All, each entry
// enabled as its field says and running the field's own step when chosen.

#include <functional>

#include "app/widgets/menu/context_menu.hpp"

namespace quarn::app::widgets {

struct EditMenuEntry {
    bool enabled = false;
    std::function<void()> run;
};

struct EditMenu {
    EditMenuEntry copy, cut, paste, select_all;
};

// Refills `menu` with the four entries and opens it at (x, y) of `window`.
void show_edit_menu(ContextMenu& menu, ui::WindowId window, std::int32_t x, std::int32_t y, EditMenu entries);

}  // namespace quarn::app::widgets

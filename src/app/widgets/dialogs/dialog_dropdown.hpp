#pragma once
// A drop-down inside a dialog: the dialog lends its modality to the open list, and the option picked in
// the list becomes the selection once the list closes.

#include <cstddef>
#include <functional>

#include "app/widgets/dialogs/dialog.hpp"
#include "app/widgets/dropdown/select_dropdown.hpp"

namespace quarn::app::widgets {

// While a list of the dialog's opens in its own modal popup, the dialog gives up its modality so the
// list takes input; when the list closes the dialog takes it back and is shown over its owner again
// (dropping modality handed the top of the stack to the owner).
void lend_modality(Dialog& dialog, bool list_open);

// Replaces the drop-down's popup handler; `picked` (when set) hears of each option applied.
void attach_dropdown(Dialog& dialog, SelectDropdown& dropdown,
                     std::function<void(std::size_t index)> picked = {});

}  // namespace quarn::app::widgets

/*
 * Fills a shared context menu for an editable text and opens it at a point. The ids given to the
 * items are the same strings the selection callback compares, so both lists must change together.
 */
#include "app/widgets/text_input/edit_menu.hpp"

#include <string>
#include <string_view>

#include "app/i18n/i18n.hpp"
#include "app/widgets/text_input/text_input_icons.hpp"

namespace quarn::app::widgets {

void show_edit_menu(ContextMenu& menu, ui::WindowId window, std::int32_t x, std::int32_t y,
                    EditMenu entries) {
    const auto item = [](std::string id, std::string_view key, std::string_view icon, bool enabled) {
        MenuItem m(std::move(id), std::string(i18n::t(key)));
        m.icon = std::string(icon);
        m.enabled = enabled;
        return m;
    };
    // The menu is reused, so the entries of the previous opening go first.
    menu.clear_items();
    menu.add_item(item("copy", "chat_menu.copy", text_input_icons::kCopy, entries.copy.enabled));
    menu.add_item(item("cut", "chat_menu.cut", text_input_icons::kCut, entries.cut.enabled));
    menu.add_item(item("paste", "chat_menu.paste", text_input_icons::kPaste, entries.paste.enabled));
    menu.add_separator();
    menu.add_item(
        item("select_all", "chat_menu.select_all", text_input_icons::kSelectAll, entries.select_all.enabled));
    // The callback takes over the entries, so their enabled flags have to be read above. An
    // unknown id or an entry without a step does nothing.
    menu.set_selection_callback([entries = std::move(entries)](const std::string& id) {
        const EditMenuEntry* chosen = id == "copy"         ? &entries.copy
                                      : id == "cut"        ? &entries.cut
                                      : id == "paste"      ? &entries.paste
                                      : id == "select_all" ? &entries.select_all
                                                           : nullptr;
        if (chosen && chosen->run) chosen->run();
    });
    menu.show(window, x, y);
}

}  // namespace quarn::app::widgets

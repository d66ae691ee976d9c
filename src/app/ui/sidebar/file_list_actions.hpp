#pragma once
// What the explorer does to files and folders, without a window: the context menus of the list and
// of the breadcrumb, the texts their entries put on the clipboard or type into the shell, the
// inline name input's new path, and the icons both draw.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/widgets/menu/menu_item.hpp"
// Read before this namespace exists (framework.hpp says why).
#include "app/ui/framework.hpp"
#include "core/records/server_lists.hpp"

namespace quarn::app::ui::sidebar {

namespace icons {
extern const std::string_view kFolder;
extern const std::string_view kFolderOpen;
extern const std::string_view kDocument;
extern const std::string_view kPin;
extern const std::string_view kPinTilted;
extern const std::string_view kTerminal;
extern const std::string_view kCode;
extern const std::string_view kSearch;
extern const std::string_view kCopy;
extern const std::string_view kGlobe;
}  // namespace icons

// The inline name input's purpose.
struct NewFolder {
    std::string parent;
};
struct NewFile {
    std::string parent;
};
struct Rename {
    std::string old_path;
    std::string parent;
};
using InlineInputAction = std::variant<NewFolder, NewFile, Rename>;

// What the list's menu is opened for and what the window offers.
struct MenuTarget {
    std::string path;
    bool is_folder = false;
    bool has_item = false;
};
struct MenuContext {
    std::string current_path;              // the flat list's folder, whose name a file's "cd" entry shows
    bool session_is_local = false;         // the session runs on this machine
    bool cd_enabled = false;               // an active session whose record runs no app
    bool paste_offered = false;            // the path clipboard holds paths of the window's server
    std::vector<core::KnownAppInfo> apps;  // of the session's server
};

// The list's context menu for one target, in the order users see it.
std::vector<widgets::MenuEntry> file_menu_entries(const MenuTarget& target, const MenuContext& context);
// The breadcrumb's context menu for one folder.
std::vector<widgets::MenuEntry> breadcrumb_menu_entries(std::string_view path, bool session_is_local,
                                                        bool cd_enabled);

// "cd" and the folder's name in double quotes: the last non-empty component, else the whole path.
std::string cd_here_label(std::string_view folder);
// What "cd here" types: for a Unix shell the folder as one shell word (no part of the name runs),
// for a Windows shell the folder in double quotes; then a carriage return.
std::string cd_here_input(std::string_view folder, bool windows);
// `path` relative to the repository root with "/" separators; the path itself without a root, and
// with "/" separators when it lies outside the root.
std::string relative_path_text(std::string_view path, const std::optional<std::string>& repo_root);
// The path an inline input's trimmed `name` gives under `parent`, normalised for the session's OS.
std::string inline_target_path(std::string_view parent, std::string_view name, bool windows);
// "open_app:<n>" as an index below `count`; none for any other id.
std::optional<std::size_t> app_index_of(std::string_view id, std::size_t count);

}  // namespace quarn::app::ui::sidebar

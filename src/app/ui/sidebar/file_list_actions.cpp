/*
 * Builds the context menus of the explorer list and carries out what the user picks in them,
 * together with the inline name input and the delete confirmation. The menu builders turn a target
 * and a context into entries with string ids; FileList::show_context_menu fills that context from
 * the model and remembers the target, and FileList::run_action later maps a picked id back to that
 * target. Work on files and sessions leaves as posted UI messages, while clipboard text and the
 * desktop helpers are called directly. Rename, new file and new folder share one text input, whose
 * pending action is set when it opens and taken out on commit or cancel. Deletion keeps its paths
 * aside until the dialog answers.
 */
#include "app/ui/sidebar/file_list_actions.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <tuple>

#include "app/i18n/i18n.hpp"
#include "app/platform/desktop.hpp"
#include "app/ui/post.hpp"
#include "app/ui/sidebar/file_list.hpp"
#include "app/ui/sidebar/file_list_rows.hpp"
#include "app/widgets/clipboard.hpp"
#include "common/shell_quote.hpp"
#include "ui/focus_manager.hpp"
#include "ui/platform/window.hpp"

namespace quarn::app::ui::sidebar {

namespace icons {
// Draws a 16-unit picture at 14 pixels, so the 1.3 stroke comes out about 1.14 pixels wide (1.3 *
// 14 / 16). The body has to be a string literal, because the pieces are joined by literal
// concatenation. The views built from it point at static storage and stay valid for the whole run.
#define QUARN_ICON_14(body)                                                                              \
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="14" height="14" viewBox="0 0 16 16" fill="none" )" \
    R"(stroke="currentColor" stroke-width="1.3" stroke-linecap="round" stroke-linejoin="round">)" body   \
    "</svg>"
const std::string_view kFolder = QUARN_ICON_14(R"(<path d="M1.5 4h4.5l1.5 1.7h7v7.8h-13z"/>)");
const std::string_view kFolderOpen =
    QUARN_ICON_14(R"(<path d="M1.5 13.5v-9.5h4.5l1.5 1.7h5.5v1.8"/><path d="M1.5 13.5l2.2-6h11l-2.2 6z"/>)");
const std::string_view kDocument =
    QUARN_ICON_14(R"(<path d="M3.5 1.5h6l3 3v10h-9z"/><path d="M9.5 1.5v3h3"/>)");
// The pins are written out in full because they use a 24-unit view box at 12 pixels, which the
// macro cannot give. Their 1.8 stroke is halved to 0.9 pixels.
const std::string_view kPin =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="12" height="12" viewBox="0 0 24 24" fill="none" )"
    R"(stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round">)"
    R"(<path d="M9 3h6l-1 6 4 4H6l4-4z"/><path d="M12 13v8"/></svg>)";
// The body uses the svg raw-string delimiter because the rotate(...) attribute contains a closing
// parenthesis followed by a quote, which would end a plain raw string in the middle of the markup.
const std::string_view kPinTilted =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="12" height="12" viewBox="0 0 24 24" fill="none" )"
    R"(stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round">)"
    R"svg(<g transform="rotate(-30 12 12)"><path d="M9 3h6l-1 6 4 4H6l4-4z"/><path d="M12 13v8"/></g></svg>)svg";
const std::string_view kTerminal = QUARN_ICON_14(
    R"(<rect x="1.5" y="2.5" width="13" height="11" rx="1.5"/><path d="M4.5 6l2 2-2 2M8 10.5h3.5"/>)");
const std::string_view kCode = QUARN_ICON_14(R"(<path d="M5.5 4.5L2 8l3.5 3.5M10.5 4.5L14 8l-3.5 3.5"/>)");
const std::string_view kSearch =
    QUARN_ICON_14(R"(<circle cx="7" cy="7" r="4.5"/><path d="M10.5 10.5l4 4"/>)");
const std::string_view kHistory =
    QUARN_ICON_14(R"(<circle cx="8" cy="8" r="6.5"/><path d="M8 4.5V8l2.5 1.5"/>)");
const std::string_view kCopy =
    QUARN_ICON_14(R"(<rect x="5" y="5" width="9" height="9" rx="1.5"/><path d="M11 5V2.5H2.5V11H5"/>)");
const std::string_view kCut = QUARN_ICON_14(
    R"(<circle cx="4.5" cy="12" r="2"/><circle cx="11.5" cy="12" r="2"/><path d="M6 10.5L12.5 2M10 10.5L3.5 2"/>)");
const std::string_view kPaste =
    QUARN_ICON_14(R"(<rect x="3" y="3" width="10" height="11.5" rx="1.5"/><path d="M6 1.5h4v3H6z"/>)");
const std::string_view kNewFolder =
    QUARN_ICON_14(R"(<path d="M1.5 4h4.5l1.5 1.7h7v7.8h-13z"/><path d="M8 7.5v4M6 9.5h4"/>)");
const std::string_view kNewFile =
    QUARN_ICON_14(R"(<path d="M3.5 1.5h6l3 3v10h-9z"/><path d="M8 7v5M5.5 9.5h5"/>)");
// Sized at 16 pixels, unlike the macro's 14, so the markup is spelled out; one view unit is one
// pixel here.
const std::string_view kRename =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" viewBox="0 0 16 16" fill="none" )"
    R"(stroke="currentColor" stroke-width="1.3" stroke-linecap="round" stroke-linejoin="round">)"
    R"(<path d="M10.5 2.5l3 3-8 8H2.5v-3z"/></svg>)";
const std::string_view kGear = QUARN_ICON_14(
    R"(<circle cx="8" cy="8" r="2.5"/><path d="M8 1.5v2M8 12.5v2M1.5 8h2M12.5 8h2M3.4 3.4l1.4 1.4M11.2 11.2l1.4 1.4M3.4 12.6l1.4-1.4M11.2 4.8l1.4-1.4"/>)");
const std::string_view kGlobe = QUARN_ICON_14(
    R"(<circle cx="8" cy="8" r="6.5"/><path d="M1.5 8h13M8 1.5c2 2 2 11 0 13M8 1.5c-2 2-2 11 0 13"/>)");
const std::string_view kTrash = QUARN_ICON_14(R"(<path d="M2.5 4h11M6 4V2.5h4V4M4 4l.8 10h6.4L12 4"/>)");
#undef QUARN_ICON_14
}  // namespace icons

namespace {

// Takes a translation key, not a text: the label is looked up when the menu is built. The id is
// what comes back to run_action and must match a branch there.
widgets::MenuItem item(std::string id, std::string_view key, std::string_view icon, bool enabled = true) {
    widgets::MenuItem m(std::move(id), std::string(i18n::t(key)));
    m.icon = std::string(icon);
    m.enabled = enabled;
    return m;
}

// Compares the whole last component, case included: "/p/.quarn" matches, "/p/.quarn-old" does not.
// A path without a last component counts as no match.
bool is_quarn_folder(std::string_view path) {
    return utils::last_path_component(path).value_or("") == ".quarn";
}

}  // namespace

// Works from its two arguments and the translations, without touching the list or the model, so
// whatever an entry depends on must be put into the target or the context first. A new id also
// needs a branch in FileList::run_action, or picking it does nothing.
std::vector<widgets::MenuEntry> file_menu_entries(const MenuTarget& target, const MenuContext& context) {
    std::vector<widgets::MenuEntry> out;
    out.emplace_back(item("open_terminal", "file_menu.open_terminal", icons::kTerminal));
    // Without known apps the submenu is left out altogether instead of being shown empty. The
    // number in each id is the position in context.apps, which app_index_of reads back: the third
    // app becomes "open_app:2".
    if (!context.apps.empty()) {
        std::vector<widgets::MenuEntry> apps;
        for (std::size_t i = 0; i < context.apps.size(); ++i)
            apps.emplace_back(
                widgets::MenuItem("open_app:" + std::to_string(i), context.apps[i].display_name));
        auto submenu = widgets::MenuItem::with_submenu("apps", std::string(i18n::t("terminal_menu.apps")),
                                                       std::move(apps));
        submenu.icon = std::string(icons::kTerminal);
        out.emplace_back(std::move(submenu));
    }
    // Falls back to the current folder when the target is a file. run_action makes the same choice
    // when it builds the command, and the two must stay in step or the label would name another
    // folder than the one entered.
    widgets::MenuItem cd("cd_here", cd_here_label(target.is_folder ? target.path : context.current_path));
    cd.icon = std::string(icons::kTerminal);
    cd.enabled = context.cd_enabled;
    out.emplace_back(std::move(cd));
    out.push_back(widgets::MenuEntry::separator());
    // Both entries hand the path to programs on this machine, so they make sense only when the
    // session's files are here too.
    if (context.session_is_local) {
        out.emplace_back(item("open_vscode", "file_menu.open_vscode", icons::kCode));
        out.emplace_back(item("reveal", "file_menu.reveal", icons::kFolder));
    }
    out.emplace_back(item("search", "file_menu.search_in_folder", icons::kSearch));
    if (target.has_item)
        out.emplace_back(item("view_file_history", "git_menu.view_file_history", icons::kHistory));
    out.emplace_back(item("copy_full_path", "file_menu.copy_full_path", icons::kCopy));
    out.emplace_back(item("copy_relative_path", "file_menu.copy_relative_path", icons::kCopy));
    out.push_back(widgets::MenuEntry::separator());
    if (target.has_item) {
        out.emplace_back(item("cut", "file_menu.cut", icons::kCut));
        out.emplace_back(item("copy", "file_menu.copy", icons::kCopy));
    }
    if (context.paste_offered) out.emplace_back(item("paste", "file_menu.paste", icons::kPaste));
    out.push_back(widgets::MenuEntry::separator());
    out.emplace_back(item("new_folder", "file_menu.new_folder", icons::kNewFolder));
    out.emplace_back(item("new_file", "file_menu.new_file", icons::kNewFile));
    if (target.has_item) out.emplace_back(item("rename", "file_menu.rename", icons::kRename));
    // The generators appear only on the .quarn folder entry itself, not on its contents or on the
    // empty area of the list.
    if (target.has_item && target.is_folder && is_quarn_folder(target.path)) {
        out.push_back(widgets::MenuEntry::separator());
        out.emplace_back(item("generate_commands", "file_menu.generate_commands", icons::kGear));
        out.emplace_back(item("generate_launch", "file_menu.generate_launch", icons::kDocument));
    }
    out.push_back(widgets::MenuEntry::separator());
    out.emplace_back(item("host_http", "file_menu.host_http", icons::kGlobe));
    if (target.has_item) out.emplace_back(item("delete", "file_menu.delete", icons::kTrash));
    // Without an item the clipboard group can be empty: its two separators would stand together.
    const auto doubled =
        std::unique(out.begin(), out.end(), [](const widgets::MenuEntry& a, const widgets::MenuEntry& b) {
            return a.is_separator() && b.is_separator();
        });
    // std::unique only moves the kept entries to the front and returns the new end; without the
    // erase, leftover moved-from entries would stay at the bottom of the menu.
    out.erase(doubled, out.end());
    return out;
}

// Reuses the ids of file_menu_entries with the same labels. There is nothing here to cut, rename
// or delete, since the path is a folder being looked at and not an entry of the list.
std::vector<widgets::MenuEntry> breadcrumb_menu_entries(std::string_view path, bool session_is_local,
                                                        bool cd_enabled) {
    std::vector<widgets::MenuEntry> out;
    out.emplace_back(item("copy_full_path", "file_menu.copy_full_path", icons::kCopy));
    out.emplace_back(item("copy_relative_path", "file_menu.copy_relative_path", icons::kCopy));
    if (session_is_local) {
        out.emplace_back(item("open_vscode", "file_menu.open_vscode", icons::kCode));
        out.emplace_back(item("reveal", "file_menu.reveal", icons::kFolder));
    }
    out.emplace_back(item("search", "file_menu.search_in_folder", icons::kSearch));
    out.emplace_back(item("host_http", "file_menu.host_http", icons::kGlobe));
    out.push_back(widgets::MenuEntry::separator());
    widgets::MenuItem cd("cd_here", cd_here_label(path));
    cd.icon = std::string(icons::kTerminal);
    cd.enabled = cd_enabled;
    out.emplace_back(std::move(cd));
    return out;
}

// Shows just the last component to keep the entry short: "/home/u/src" gives cd "src". A path that
// has no last component is shown whole. This is display text; the command really typed comes from
// cd_here_input.
std::string cd_here_label(std::string_view folder) {
    const auto name = utils::last_path_component(folder);
    return "cd \"" + (name ? *name : std::string(folder)) + "\"";
}

std::string cd_here_input(std::string_view folder, bool windows) {
    // The name is the user's data, not a command: a Unix shell gets it as one quoted word, so that
    // "$(...)", backquotes and "$VAR" in it stay text.
    if (windows) return "cd \"" + utils::normalize_path_for_os(folder, false) + "\"\r";
    // An empty folder becomes "/", because a bare cd would go to the home directory. The trailing
    // carriage return acts as the Enter key, so the shell runs the line at once.
    return "cd " + common::shell_typed_path(folder.empty() ? std::string_view("/") : folder) + "\r";
}

// Compares with forward slashes on both sides, so the result uses them too: "C:\repo\src\a.cpp"
// under "C:\repo\" gives "src/a.cpp". Without a repository the path comes back untouched.
std::string relative_path_text(std::string_view path, const std::optional<std::string>& repo_root) {
    if (!repo_root) return std::string(path);
    std::string p(path), root(*repo_root);
    std::replace(p.begin(), p.end(), '\\', '/');
    std::replace(root.begin(), root.end(), '\\', '/');
    // Trailing slashes are stripped and exactly one is put back, so the prefix ends on a component
    // boundary: root "/repo" does not match "/repo2/x". A root of "/" is emptied and becomes "/"
    // again. The repository folder itself lacks the final slash, does not match, and is returned
    // as a full path.
    while (!root.empty() && root.back() == '/')
        root.pop_back();
    root += '/';
    if (p.starts_with(root)) return p.substr(root.size());
    return p;
}

// Adds a separator only if the parent does not already end in one, of either kind: "/home/u" and
// "a.txt" give "/home/u/a.txt", and "C:\" gains no second backslash. An empty parent gets a
// separator too, which on Unix places the name under the root.
std::string inline_target_path(std::string_view parent, std::string_view name, bool windows) {
    std::string joined(parent);
    if (joined.empty() || (joined.back() != '/' && joined.back() != '\\')) joined += windows ? '\\' : '/';
    joined += name;
    return utils::normalize_path_for_os(joined, !windows);
}

// Reads the position back from an id made by file_menu_entries and checks it against the current
// number of apps. With three apps "open_app:2" gives 2 and "open_app:3" gives nothing.
std::optional<std::size_t> app_index_of(std::string_view id, std::size_t count) {
    constexpr std::string_view kPrefix = "open_app:";
    if (!id.starts_with(kPrefix)) return std::nullopt;
    const std::string_view digits = id.substr(kPrefix.size());
    std::size_t index = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    // The end check refuses trailing characters, as in "open_app:1x", where from_chars would
    // accept the 1 and stop. Missing digits, a minus sign and a number too large for size_t are
    // reported through ec.
    if (ec != std::errc{} || end != digits.data() + digits.size() || digits.empty() || index >= count)
        return std::nullopt;
    return index;
}

// ---- the list's actions ------------------------------------------------------------------------------

namespace um = app_state::ui_message;

// Rebuilds the menu from scratch each time it opens, so its entries reflect the model at that
// moment. The ids carry no path; run_action relies on the target stored here.
void FileList::show_context_menu(std::string target, bool is_folder, bool has_item, std::int32_t x,
                                 std::int32_t y) {
    const WindowId window = state().window_id;
    const auto& model = ui::model();
    MenuContext context;
    context.current_path = current_path_;
    // If the model does not know the window, the context keeps its defaults apart from the current
    // path, and the menu still opens.
    if (model.find_window(window)) {
        const auto session = model.active_session_id_for_window(window);
        const auto* info = session ? model.session_info(*session) : nullptr;
        context.session_is_local = model.session_is_local_for_window(window);
        // Typing a cd command is offered only when the session reports no app name, since the text
        // would otherwise go to that app instead of a shell. run_action tests this again when the
        // entry is picked.
        context.cd_enabled = info && info->app.name.empty();
        // The clipboard holds paths, which mean something only on the server they were taken from,
        // so another server's paths are not offered for pasting.
        context.paste_offered = !model.explorer_clipboard_paths.empty() &&
                                model.explorer_clipboard_source == model.active_server_id_for_window(window);
        if (info) {
            const auto apps = model.known_apps.find(model.server_list_key(info->server_id));
            if (apps != model.known_apps.end()) context.apps = apps->second;
        }
    }
    // One menu object serves every opening, so the entries of the previous target have to go
    // before new ones are added.
    context_menu_.clear_items();
    for (auto& entry : file_menu_entries(MenuTarget{target, is_folder, has_item}, context)) {
        if (entry.is_separator()) {
            context_menu_.add_separator();
        } else {
            context_menu_.add_item(std::move(*entry.item));
        }
    }
    // The target is moved only now, after its copy went into the MenuTarget above; moving it
    // earlier would build the menu for an empty path.
    context_target_ = std::pair{std::move(target), is_folder};
    context_menu_.show(window, x, y);
}

void FileList::run_action(const std::string& id) {
    // Handled before the context target is looked at, because it works on reveal_target_ instead.
    // The exchange clears that target, so one opening reveals at most once.
    if (id == "reveal_in_file_explorer") {
        if (const auto target = std::exchange(reveal_target_, std::nullopt)) reveal_download_dest(*target);
        return;
    }
    if (!context_target_) return;
    // The structured binding copies the pair, so path and folder stay valid even if an action
    // replaces context_target_.
    const auto [path, folder] = *context_target_;
    const WindowId window = state().window_id;
    const auto& model = ui::model();
    const auto session = active_session();
    const bool tree = nail_mode_ || search_active_;
    const std::string folder_of_target =
        folder ? path : (nail_mode_ ? parent_of_path(windows_, path) : current_path_);
    if (id == "open_terminal" || id.starts_with("open_app:")) {
        std::optional<std::string> app;
        if (id != "open_terminal") {
            const auto* info = session ? model.session_info(*session) : nullptr;
            // A missing session gives the end iterator as well, so the single test below covers
            // both "no session" and "no apps known for this server".
            const auto apps =
                info ? model.known_apps.find(model.server_list_key(info->server_id)) : model.known_apps.end();
            if (apps == model.known_apps.end()) return;
            const auto index = app_index_of(id, apps->second.size());
            if (!index) return;
            app = apps->second[*index].executable;
        }
        post_ui(um::ExplorerIntent{
            um::ExplorerOpenInApp{window, folder ? path : parent_of_path(windows_, path), app}});
    } else if (id == "cd_here") {
        const auto* info = session ? model.session_info(*session) : nullptr;
        // The session may have changed while the menu was open, so the state that enabled the
        // entry is checked again before text is typed into it.
        if (!info || !info->app.name.empty()) return;
        post_ui(um::TypeIntoSession{*session, cd_here_input(folder ? path : current_path_, windows_)});
    } else if (id == "open_vscode") {
        utils::open_in_visual_studio_code(path);
    } else if (id == "reveal") {
        utils::reveal_in_file_explorer(path, folder);
    } else if (id == "search") {
        if (on_search_in_folder) on_search_in_folder(path);
    } else if (id == "view_file_history") {
        if (on_view_file_history) on_view_file_history(path);
    } else if (id == "copy_full_path") {
        widgets::set_clipboard_text(utils::normalize_path_for_os(path, !windows_));
    } else if (id == "copy_relative_path") {
        const auto* tab = active_tab();
        widgets::set_clipboard_text(relative_path_text(path, tab ? tab->git_repo_root : std::nullopt));
    } else if (id == "cut" || id == "copy") {
        // Cut and copy act on the whole selection, not just on the entry the menu was opened on.
        // Cutting moves nothing yet: the flag and the server id travel with the paths, and the
        // server id is what show_context_menu compares before offering a paste.
        std::vector<std::string> paths;
        for (auto& [p, is_dir] : selected_paths())
            paths.push_back(std::move(p));
        if (paths.empty()) return;
        post_ui(um::ExplorerIntent{um::ExplorerSetClipboard{std::move(paths), id == "cut",
                                                            model.active_server_id_for_window(window)}});
    } else if (id == "paste") {
        if (model.explorer_clipboard_paths.empty() || !session) return;
        post_ui(um::ExplorerIntent{um::ExplorerPastePaths{*session, model.explorer_clipboard_paths,
                                                          folder_of_target,
                                                          model.explorer_clipboard_clear_after_paste}});
    } else if (id == "new_folder") {
        show_inline_input(NewFolder{folder_of_target});
    } else if (id == "new_file") {
        show_inline_input(NewFile{folder_of_target});
    } else if (id == "rename") {
        show_inline_input(Rename{path, parent_of_path(windows_, path)});
    } else if (id == "generate_commands" || id == "generate_launch") {
        if (session)
            post_ui(um::ExplorerIntent{um::ExplorerGenerateConfig{
                *session, path, id == "generate_commands" ? "commands" : "launch"}});
    } else if (id == "host_http") {
        if (session)
            post_ui(um::ExplorerIntent{
                um::ExplorerHostFolder{*session, folder ? path : parent_of_path(windows_, path)}});
    } else if (id == "delete") {
        // Like cut and copy, deletion covers the selected entries rather than the stored target,
        // and nothing is removed before the dialog is confirmed.
        show_delete_confirm();
    }
    (void)tree;
}

// Opens the shared text input for a rename, a new file or a new folder. An input that is still
// open is committed first, as if it had lost the focus, because its text and pending action are
// about to be overwritten.
void FileList::show_inline_input(InlineInputAction action) {
    if (inline_active()) commit_inline_input();
    if (const auto* rename = std::get_if<Rename>(&action)) {
        inline_input_.set_value(utils::last_path_component(rename->old_path).value_or(""));
        inline_input_.set_placeholder(std::string(i18n::t("file_menu.rename")));
    } else {
        const bool new_folder = std::holds_alternative<NewFolder>(action);
        const std::string& parent =
            new_folder ? std::get<NewFolder>(action).parent : std::get<NewFile>(action).parent;
        inline_input_.set_value("");
        inline_input_.set_placeholder(
            std::string(i18n::t(new_folder ? "file_menu.new_folder" : "file_menu.new_file")));
        // A new entry in the pinned tree needs its parent open, or there would be no place among
        // the rows for the input. The rows are invalidated after the set changes so that the slot
        // lookup below sees the opened folder. The pinned root itself is not put into the set.
        if (nail_mode_ && !parent.empty() && parent != nail_root_) {
            expanded_dirs_.insert(parent);
            rows_changed();
            sync_nail_state_to_tab();
        }
    }
    // Has to be read before the action is moved on the next line; the rename pointer and the
    // parent reference above also point into it and must not be used afterwards.
    const bool new_item = !std::holds_alternative<Rename>(action);
    inline_action_ = std::move(action);
    inline_input_.on_submit = [this] { commit_inline_input(); };
    inline_input_.on_blur = [this] { commit_inline_input(); };
    // Escape is consumed so that nothing further up reacts to it as well; other keys bubble on to
    // their usual handling.
    inline_input_.key_down_filter = [this](const fw::KeyEvent& e) {
        if (e.key.key != fw::Key::Escape) return EventResult::Bubble;
        cancel_inline_input();
        return EventResult::Consume;
    };
    const Rect list = list_rect();
    if (const auto slot = inline_input_slot(); slot && list.h > 0) {
        const std::int32_t top = slot->slot * kRowHeight;
        // Scrolls only if the slot is not fully in view, and then as little as possible: a slot
        // above goes to the top edge, one below to the bottom edge. If rows were 20 high and the
        // list 100, slot 7 at offset 0 would have top 140 and give 140 + 20 - 100 = 60.
        if (!(top >= scroll_offset_ && scroll_offset_ + list.h >= top + kRowHeight))
            scroll_offset_ = top >= scroll_offset_ ? top + kRowHeight - list.h : top;
        // A new item takes a row that item_count does not include, so the scroll range is one row
        // longer than usual; without it an input after the last row could be clamped out of view.
        // A rename reuses an existing row.
        const std::int32_t rows = static_cast<std::int32_t>(item_count()) + (new_item ? 1 : 0);
        scroll_offset_ = std::clamp(scroll_offset_, 0, std::max(0, rows * kRowHeight - list.h));
    }
    inline_input_.set_visible(true);
    // Runs after the scrolling above, because the input's position is computed from
    // scroll_offset_.
    update_inline_input_layout();
    inline_input_.take_focus();
    invalidate();
}

// Places the input over its row, shifted by the scroll offset, so it has to run again whenever the
// scrolling, the rows or the list's rectangle change. It leaves the old position alone when there
// is no slot or no room.
void FileList::update_inline_input_layout() {
    if (!inline_active()) return;
    const Rect list = list_rect();
    const auto slot = inline_input_slot();
    if (!slot || list.w <= 0 || list.h <= 0) return;
    const std::int32_t offset = nail_mode_ ? static_cast<std::int32_t>(slot->depth) * kIndentStep + 34 : 34;
    // The text starts 34 pixels in, plus one indent step per tree level, and keeps 12 pixels free
    // on the right. A 300-pixel list with no scrollbar space and depth 0 leaves 300 - 34 - 12 =
    // 254; a very narrow list is held at 0 rather than going negative.
    inline_input_.arrange(Rect{list.x + offset, list.y + slot->slot * kRowHeight - scroll_offset_ + 3,
                               std::max(0, list.w - row_geometry().scrollbar_reserved_width() - offset - 12),
                               22});
}

// Drops the action before giving up the focus. Otherwise the blur handler would commit the very
// name the user is discarding.
void FileList::cancel_inline_input() {
    inline_action_.reset();
    inline_input_.on_blur = nullptr;
    inline_input_.release_focus();
    inline_input_.set_value("");
    inline_input_.set_visible(false);
    invalidate();
}

// Reached from Enter, from losing the focus and from opening another input. It posts the request
// and closes the input without waiting for a result.
void FileList::commit_inline_input() {
    if (!inline_action_) return;
    const std::string name = trimmed_name(inline_input_.text());
    // Taking the action out first makes a nested call return at the check above. The name has
    // already been read at this point, since the input is emptied below.
    const InlineInputAction action = *std::exchange(inline_action_, std::nullopt);
    // Losing the focus commits too: the handler must not run a second time.
    inline_input_.on_blur = nullptr;
    inline_input_.release_focus();
    inline_input_.set_value("");
    inline_input_.set_visible(false);
    const auto session = active_session();
    // A blank name counts as giving up, so clicking away from an empty input creates nothing. The
    // input is already closed by then.
    if (name.empty() || !session) {
        invalidate();
        return;
    }
    std::visit(
        [&](const auto& a) {
            using T = std::decay_t<decltype(a)>;
            // A rename keeps its parent folder, so only the last component changes: "/d/a.txt"
            // with the name "b.txt" goes to "/d/b.txt".
            const std::string target = inline_target_path(a.parent, name, windows_);
            if constexpr (std::is_same_v<T, Rename>) {
                // An unchanged name posts nothing, which is the usual case when a rename input
                // just loses the focus. This return leaves the lambda only, so the repaint below
                // still happens.
                if (utils::last_path_component(a.old_path).value_or("") == name) return;
                post_ui(um::ExplorerIntent{um::ExplorerRenamePath{*session, a.old_path, target}});
            } else {
                post_ui(um::ExplorerIntent{
                    um::ExplorerCreatePath{*session, target, std::is_same_v<T, NewFolder>}});
            }
        },
        action);
    invalidate();
}

// Sets the selected paths aside and asks first. With nothing selected or no active session no
// dialog appears.
void FileList::show_delete_confirm() {
    auto entries = selected_paths();
    const auto session = active_session();
    if (entries.empty() || !session) return;
    // The dialog is created on first use and then kept; its result handler is replaced on each
    // opening, so it refers to the current session.
    if (!delete_dialog_) delete_dialog_ = std::make_unique<widgets::ConfirmDialog>();
    pending_delete_ = std::move(entries);
    const core::SessionId id = *session;
    // The session id is captured when the dialog opens. If the user switches sessions before
    // answering, the paths still go to the session they were selected in.
    delete_dialog_->on_result = [this, id](bool confirmed) {
        // Emptied on either answer, so a cancelled deletion leaves no paths behind for a later
        // one.
        auto pending = std::exchange(pending_delete_, {});
        if (!confirmed || pending.empty()) return;
        std::vector<std::string> paths;
        for (auto& [p, is_dir] : pending)
            paths.push_back(std::move(p));
        post_ui(um::ExplorerIntent{um::ExplorerDeletePaths{id, std::move(paths)}});
    };
    const WindowId window = state().window_id;
    // The window's position and size are passed on for the dialog; they stay zero if the native
    // window cannot be found, and the dialog is shown regardless.
    std::int32_t x = 0, y = 0, w = 0, h = 0;
    if (auto native = ::quarn::ui::platform::Window::by_id(window)) {
        std::tie(x, y) = native->position();
        const auto size = native->size();
        w = size.w;
        h = size.h;
    }
    // The count comes from pending_delete_, as entries was moved from above.
    delete_dialog_->show(window, x, y, w, h, std::string(i18n::t("file.delete_title")),
                         i18n::t_fmt1("file.delete_message", std::to_string(pending_delete_.size())),
                         std::string(i18n::t("file.delete_confirm")), std::string(i18n::t("dialog.cancel")),
                         true);
}

}  // namespace quarn::app::ui::sidebar

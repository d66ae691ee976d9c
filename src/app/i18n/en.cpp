// The English texts: the full key set, and the fallback of every other language.

#include <unordered_map>

#include "app/i18n/i18n.hpp"

namespace quarn::app::i18n::en {
namespace {

// One row of the table. Both views point at string literals, which live as long as the process, so
// a text can be handed out without a copy. A text may hold the markers {0} and {1}: t_fmt1 fills
// the first, t_fmt2 both, and plain t leaves them as they stand, so a change of the markers in a
// text has to go together with the calls that use its key.
struct Entry {
    std::string_view key;
    std::string_view text;
};

// Grouped by the key's first segment.
constexpr Entry kTable[] = {
    // chat_menu
    {"chat_menu.copy", "Copy"},
    {"chat_menu.cut", "Cut"},
    {"chat_menu.paste", "Paste"},
    {"chat_menu.select_all", "Select All"},
    // connection
    {"connection.connecting", "Connecting..."},
    {"connection.failed_title", "Connection failed"},
    {"connection.error_message", "Could not reach {0}."},
    {"connection.retry", "Retry"},
    // dialog
    {"dialog.rename", "Rename Session"},
    // file_menu
    {"file_menu.generate_commands", "Generate commands.json"},
    // group
    {"group.new_group", "New Group"},
    {"group.ungrouped", "Ungrouped"},
    {"group.move_to_new_window", "Move Group to New Window"},
    // notification
    {"notification.confirm", "Confirm"},
    {"notification.go_to_terminal", "Go to Terminal"},
    // profile_menu
    {"profile_menu.no_profiles", "No profiles"},
    // server_menu
    {"server_menu.local", "Local"},
    {"server_menu.servers", "Servers"},
    {"server_menu.settings", "Settings"},
    // server_manager
    {"server_manager.title", "Server Manager"},
    {"server_manager.add_server", "Add Server"},
    {"server_manager.edit_server", "Edit"},
    {"server_manager.empty_hint_1", "Select a server to edit"},
    {"server_manager.empty_hint_2", "or add a new one"},
    {"server_manager.field.title", "Title"},
    {"server_manager.field.address", "Address"},
    {"server_manager.error.address_required", "Enter the server's address"},
    {"server_manager.field.secret_key", "Secret Key (optional)"},
    {"server_manager.field.ca_pem", "Root CA Certificate (PEM)"},
    {"server_manager.field.strict_tls", "Strict CA verification (chain, validity & SAN)"},
    // settings
    {"settings.title", "Settings"},
    {"settings.nav.general", "General"},
    {"settings.nav.appearance", "Appearance"},
    {"settings.nav.terminal", "Terminal"},
    {"settings.nav.editor", "Editor"},
    {"settings.language", "Language"},
    {"settings.window_theme", "Window Theme"},
    {"settings.ui_font", "UI Font"},
    {"settings.theme", "Theme"},
    {"settings.theme.light", "Light"},
    {"settings.theme.dark", "Dark"},
    {"settings.theme.system", "System"},
    {"settings.theme.default", "Default"},
    {"settings.theme.inkpaint", "Inkpaint"},
    {"settings.theme.frost", "Frost"},
    {"settings.theme.amber", "Amber"},
    {"settings.theme.nebula", "Nebula"},
    {"settings.theme.anime", "Anime"},
    {"settings.theme.cosmos", "Cosmos"},
    {"settings.theme.cyber", "Cyber"},
    {"settings.theme.midnight", "Midnight"},
    {"settings.theme.classic", "Classic"},
    {"settings.font", "Font"},
    {"settings.font_size", "Terminal Font Size"},
    {"settings.color_theme", "Color Theme"},
    {"settings.editor_font", "Font"},
    {"settings.editor_tab_width", "Tab Width"},
    // status
    {"status.connecting", "Connecting to {0}"},
    {"status.connected", "Connected to {0}"},
    {"status.connection_error", "Unable to connect to {0}. Start quarn-server first. {1}"},
    {"status.creating_terminal", "Creating terminal on the server"},
    {"status.streaming", "Streaming terminal {0}"},
    {"status.created", "Created terminal {0}"},
    {"status.closed", "Terminal closed: {0}"},
    {"status.copied", "Selection copied"},
    {"status.copy_failed", "Could not copy to the clipboard: {0}"},
    {"status.simulator_copied", "Simulator clipboard copied to the host"},
    {"status.file_changed_on_disk", "File changed on disk: {0}"},
    {"status.simulator_copied_empty", "Simulator clipboard is empty"},
    {"status.waiting", "Connected, waiting for server terminals"},
    {"status.disconnected", "Disconnected from {0}. Start quarn-server first and reconnect."},
    {"status.disconnected_error", "Disconnected from {0}. {1}"},
    {"status.protocol_mismatch",
     "Protocol version mismatch: server uses {0}, this client uses {1}. Some features may not work."},
    {"status.request_failed", "Request {0} failed: {1}"},
    {"status.error", "{0}: {1}"},
    {"status.git_files_capped", "Changed files: showing the first {0} of {1}"},
    {"status.booted", "{0} booted"},
    {"status.shutdown", "{0} shut down"},
    // tab
    {"tab.empty_title", "No terminal open"},
    {"tab.empty_subtitle", "Click the icon above to create a new tab"},
    // tab_menu
    {"tab_menu.detach", "Detach Tab"},
    {"tab_menu.duplicate", "Duplicate Tab"},
    {"tab_menu.move_to_new_window", "Move To New Window"},
    {"tab_menu.rename", "Rename"},
    {"tab_menu.move_to_group", "Move to Group"},
    // terminal_menu
    {"terminal_menu.paste", "Paste"},
    {"terminal_menu.paste_image", "Paste Image"},
    {"terminal_menu.envs", "Envs"},
    {"terminal_menu.quick_commands", "Commands"},
    {"terminal_menu.apps", "Apps"},
    {"terminal_menu.apply", "Apply"},
    {"terminal_menu.clear", "Clear"},
    {"terminal_menu.encoding", "Encoding"},
    {"terminal_menu.copy_all_text", "Copy All Text"},
    {"terminal_menu.copy_terminal_id", "Copy Terminal ID"},
    {"terminal_menu.terminal_id_copied", "Terminal ID copied to clipboard"},
    {"terminal_menu.split", "Split"},
    {"terminal_menu.split_left", "Left"},
    {"terminal_menu.split_right", "Right"},
    {"terminal_menu.split_top", "Top"},
    {"terminal_menu.split_bottom", "Bottom"},
    {"terminal_menu.open_in_file_explorer", "Reveal in File Explorer"},
    {"terminal_menu.close_terminal", "Close Terminal"},
    {"terminal_menu.enable_mouse", "Enable Mouse"},
    {"terminal_menu.disable_mouse", "Disable Mouse"},
    {"terminal_menu.enable_notifications", "Enable Notifications"},
    {"terminal_menu.disable_notifications", "Disable Notifications"},
    {"terminal_menu.enable_auto_confirm", "Enable Auto Confirm"},
    {"terminal_menu.disable_auto_confirm", "Disable Auto Confirm"},
    // translate
    {"translate.tip.loading", "Translating…"},
    {"translate.tip.title", "Translation"},
    // transfer
    {"transfer.download_staged", "Downloaded to {0}"},
};

// The hash index over kTable, built on the first lookup. Rows can therefore stand in any order in
// kTable, unlike the entries that find_entry searches, which must be sorted by length and bytes.
const std::unordered_map<std::string_view, std::string_view>& table() {
    // A local static is initialized once even when several threads make the first call together;
    // the others wait until the map is complete. The map is held by pointer and is not deleted, so
    // lookups that run while static objects are being destroyed at exit still find it.
    static const auto* map = [] {
        auto* m = new std::unordered_map<std::string_view, std::string_view>();
        // Room for all rows at once, so that filling the map does not rehash it on the way.
        m->reserve(std::size(kTable));
        // emplace keeps the row that is already there, so of two rows with the same key the first
        // one wins and the second has no effect. The map stores views, not characters: each key
        // and text stays in the literal it came from.
        for (const auto& e : kTable)
            m->emplace(e.key, e.text);
        return m;
    }();
    // Nothing writes to the map after it is built, and callers get it as const, so lookups from
    // several threads need no lock.
    return *map;
}

}  // namespace

// Finds the text by the exact key, byte for byte: "settings.theme" has a row of its own, while
// "settings.nav" has none although longer keys begin with it. t comes here first when the language
// is English, and for another language after that language's own table had no text.
std::optional<std::string_view> translate(std::string_view key) {
    const auto& map = table();
    auto it = map.find(key);
    // None is different from an empty text: on none, t goes on to return the key itself, while an
    // empty text would be shown as it is.
    if (it == map.end()) return std::nullopt;
    // The view is of the table's literal, not of `key`, so the caller's key may go away after the
    // call.
    return it->second;
}

}  // namespace quarn::app::i18n::en

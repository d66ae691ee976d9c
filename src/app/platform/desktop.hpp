#pragma once
// Desktop helpers shared by the panels: the installed font families (collected once on a background
// thread), opening URLs and folders with the desktop's opener, revealing a file in the file manager,
// opening a path in Visual Studio Code, and two path-text helpers.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::app::utils {

enum class FontCache { System, Terminal };

// Starts "quarn-font-cache" once per process; it fills both caches and ends.
void spawn_font_cache_warmup();
// A copy of the cached list; nothing while the warm-up has not stored it.
std::optional<std::vector<std::string>> cached_fonts(FontCache cache);
void store_cached_fonts(FontCache cache, std::vector<std::string> fonts);
// Every usable family; empty while the cache is empty.
std::vector<std::string> system_fonts();
// The monospaced families; empty while the cache is empty.
std::vector<std::string> system_terminal_fonts();

// What the warm-up does, without touching the caches: {system families, monospaced families}.
struct FontLists {
    std::vector<std::string> system;
    std::vector<std::string> terminal;
};
FontLists collect_font_lists();

// Trims, drops leading "B ", "I " and "P " (style letters some families carry), trims again.
std::string clean_font_name(std::string_view name);
// Sorts by the ASCII-lower-cased name (stable), then drops entries equal, ignoring ASCII case, to the
// entry before them.
void sort_and_dedup_fonts(std::vector<std::string>& fonts);

// True for an absolute path or a URL whose scheme is one a terminal link may carry.
bool is_openable_target(std::string_view target);
// Hands an openable target to xdg-open as its only argument; does not wait. False when refused or the
// process could not start.
bool open_external_url(std::string_view target);
// A folder opens in the file manager; a file is shown selected in its folder (FileManager1 over D-Bus,
// else its folder opens); the file itself is never opened. Does not wait.
bool reveal_in_file_explorer(std::string_view path, bool is_folder);
// Runs `code` with the path; does not wait.
bool open_in_visual_studio_code(std::string_view path);

// The text after the last slash or backslash once trailing separators are removed; nothing when
// that is empty.
std::optional<std::string> last_path_component(std::string_view path);
// POSIX style: slashes, no trailing slash, "" -> "/". Windows style: backslashes, no trailing
// backslash, a bare drive "C:" gets one back.
std::string normalize_path_for_os(std::string_view path, bool posix);

}  // namespace quarn::app::utils

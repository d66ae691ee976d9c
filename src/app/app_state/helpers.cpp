/*
 * Collects the model's stateless helpers: parent folders of remote paths, setup and text
 * extraction of client terminals, and the location of session files. The two restore functions do
 * not set fields; they write escape sequences and let the terminal's own parser apply them. The
 * session paths build on each other, from home folder to server folder to file, with the server
 * key turned into one folder name on the way.
 */
#include "app/app_state/helpers.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

#include "common/secrets/secrets.hpp"

namespace quarn::app::app_state {

std::string short_session_id(const core::SessionId& id) {
    return id.short_string();
}

bool is_windows_drive_designator(std::string_view text) {
    // The cast is needed because isalpha is undefined for negative char values, which bytes of
    // non-ASCII text can be.
    return text.size() == 2 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':';
}

std::string explorer_parent_folder(std::string_view path, bool windows_paths) {
    if (!windows_paths) {
        std::string_view p = path;
        // Trailing slashes go first, so "/a/b/" gives "/a" just as "/a/b" does. A path of slashes
        // alone, an empty one, a name without a slash and "/a" all give "/".
        while (!p.empty() && p.back() == '/')
            p.remove_suffix(1);
        if (p.empty()) return "/";
        auto slash = p.rfind('/');
        if (slash != std::string_view::npos && slash > 0) return std::string(p.substr(0, slash));
        return "/";
    }
    std::string p(path);
    auto not_space = [](unsigned char c) { return !std::isspace(c); };
    p.erase(p.begin(), std::find_if(p.begin(), p.end(), not_space));
    p.erase(std::find_if(p.rbegin(), p.rend(), not_space).base(), p.end());
    std::replace(p.begin(), p.end(), '/', '\\');
    if (p.empty()) return "";
    // Must come before the trimming below, which would turn "C:\" into "C:" and lose the step up
    // to the drive list.
    if (p.size() == 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' && p[2] == '\\')
        return "/";
    while (!p.empty() && p.back() == '\\')
        p.pop_back();
    auto sep = p.rfind('\\');
    if (sep == std::string::npos) return "";
    std::string before = p.substr(0, sep);
    // A bare "C:" is not the root folder, so the separator is put back: "C:/Users" becomes
    // "C:\Users" and gives "C:\", while "C:\Users\me" gives "C:\Users". A name without any
    // separator gives an empty string.
    if (is_windows_drive_designator(before)) return before + "\\";
    return before;
}

// The folder is compared as text, so it must be spelled as explorer_parent_folder returns it: with
// Windows paths, backslashes and no trailing one except on a drive root. Repeated paths are kept.
std::vector<std::string> paths_directly_in(std::span<const std::string> paths, std::string_view folder,
                                           const std::set<std::string>& known, bool windows_paths) {
    std::vector<std::string> out;
    for (const auto& path : paths) {
        if (explorer_parent_folder(path, windows_paths) == folder && !known.contains(path))
            out.push_back(path);
    }
    return out;
}

emulator::Terminal new_client_terminal(std::uint16_t rows, std::uint16_t cols, std::string_view terminal_type,
                                       std::optional<std::string_view> encoding) {
    auto terminal = emulator::Terminal::new_with_type_and_encoding(rows, cols, terminal_type, encoding);
    terminal.set_scrollback_limit(kClientScrollbackLines);  // also trims to the limit
    return terminal;
}

std::string terminal_range_text(const emulator::Terminal& t, std::size_t start_line, std::size_t start_col,
                                std::size_t end_line, std::size_t end_col) {
    std::vector<std::string> lines;
    std::string line;
    std::vector<emulator::Cell> cells;
    for (std::size_t index = start_line; index <= end_line; ++index) {
        // Skipped rows add no empty line, and the test also keeps cells.size() - 1 below from
        // wrapping round.
        if (!t.read_line(index, cells) || cells.empty()) continue;  // beyond the history
        const std::size_t from = index == start_line ? start_col : 0;
        const std::size_t to = index == end_line ? std::min(end_col, cells.size() - 1) : cells.size() - 1;
        for (std::size_t c = from; c <= to; ++c) {
            if (!cells[c].is_continuation()) t.append_char(line, cells[c].ch);
        }
        // The text carries over into the next row untrimmed, because blanks at a soft wrap lie
        // inside the logical line.
        if (index != end_line && t.line_wrapped(index)) continue;
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
        lines.push_back(std::move(line));
        line.clear();
    }
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
    return text;
}

// Only switches modes on; a mode that is false here is left as the terminal has it, so a fresh
// terminal is expected. Mouse tracking and mouse encoding are independent settings, and an unknown
// value of either adds nothing.
void restore_interactive_modes(emulator::Terminal& terminal, const emulator::InteractiveModes& modes) {
    std::string s;
    if (modes.bracketed_paste) s += "\x1b[?2004h";
    if (modes.application_cursor_keys) s += "\x1b[?1h";
    if (modes.application_keypad) s += "\x1b=";
    switch (static_cast<emulator::MouseMode>(modes.mouse_tracking)) {
        case emulator::MouseMode::X10: s += "\x1b[?9h"; break;
        case emulator::MouseMode::Normal: s += "\x1b[?1000h"; break;
        case emulator::MouseMode::ButtonEvent: s += "\x1b[?1002h"; break;
        case emulator::MouseMode::AnyEvent: s += "\x1b[?1003h"; break;
        default: break;
    }
    switch (static_cast<emulator::MouseEncoding>(modes.mouse_encoding)) {
        case emulator::MouseEncoding::Utf8: s += "\x1b[?1005h"; break;
        case emulator::MouseEncoding::Sgr: s += "\x1b[?1006h"; break;
        default: break;
    }
    terminal.process(std::string_view(s));
}

void restore_kitty_state(emulator::Terminal& terminal, std::uint16_t flags, std::span<const std::uint16_t> stack) {
    // Each push keeps the current flags on the stack and sets the next.
    std::string s = "\x1b[=" + std::to_string(stack.empty() ? flags : stack.front()) + ";1u";
    // The oldest entry was set directly, so pushing starts at the second. With stack {1, 3} and
    // flags 5 the steps are set 1, push 3, push 5, which leaves 1 and 3 stacked and 5 active. With
    // an empty stack the flags are set and nothing is pushed.
    for (std::size_t i = 1; i < stack.size(); ++i)
        s += "\x1b[>" + std::to_string(stack[i]) + "u";
    if (!stack.empty()) s += "\x1b[>" + std::to_string(flags) + "u";
    terminal.process(std::string_view(s));
}

SharedTerminal share_terminal(emulator::Terminal terminal) {
    return std::make_shared<TerminalLock>(std::move(terminal));
}

std::filesystem::path session_home_dir() {
    const char* name = std::getenv("USERPROFILE") != nullptr ? "USERPROFILE" : "HOME";
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return ".";  // "unable to determine user home directory"
    return value;
}

std::string server_key_folder_name(std::string_view server_key) {
    // The empty key needs its own test because all_of is true for it, and the dot names because
    // they pass the character test yet mean a folder itself or its parent. Separators are not in
    // the allowed set, so a key like "a/b" is hashed and cannot add a path level.
    const bool plain =
        !server_key.empty() && server_key.size() <= 128 && server_key != "." && server_key != ".." &&
        std::all_of(server_key.begin(), server_key.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
        });
    if (plain) return std::string(server_key);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(server_key.data()), server_key.size(), digest);
    // 16 of the 32 digest bytes are used, so such a name is 35 characters long whatever the key's
    // length.
    return "id-" + common::secrets::encode_hex(std::span<const std::uint8_t>(digest, 16));
}

// Builds the path only; the folder is not created or looked up.
std::filesystem::path session_state_dir(std::string_view server_key) {
    return session_home_dir() / ".ostrelterminal" / "sessions" / server_key_folder_name(server_key);
}

std::filesystem::path session_state_path(std::string_view server_key, const core::SessionId& session) {
    return session_state_dir(server_key) / (session.to_string() + ".json");
}

}  // namespace quarn::app::app_state

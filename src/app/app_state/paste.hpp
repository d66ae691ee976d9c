#pragma once
// Pasting the clipboard into a terminal session: short text is typed (in bracketed-paste markers when
// the program asked for them); longer text is stored as a private file whose quoted path is typed.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state/app_state.hpp"
#include "core/expected.hpp"

namespace quarn::app::app_state {

// Up to this many bytes of clipboard text are typed; more goes through a file.
inline constexpr std::size_t kPasteTypedLimit = 1024;

// Each line loses its trailing white space; lines left empty go with their terminator; CR LF and LF
// stay as they were.
std::string normalize_pasted_text(std::string_view text);

// Types text into a session, between bracketed-paste markers when its terminal has mode 2004 set.
void paste_text_to_session(AppState& state, const SessionId& id, std::string_view text);

// Writes text to <temp_root>/quarn-paste/<uuid>/clipboard-<uuid>.txt, a new 0600 file in new 0700
// folders; its path.
expected<std::filesystem::path, std::string> write_paste_file(const std::filesystem::path& temp_root,
                                                              std::string_view text);

// Pastes clipboard text into a session (nothing for none). A long paste on a session of another
// server is not written here: it reports that the upload is not available.
void paste_clipboard(AppState& state, const SessionId& id, const std::optional<std::string>& clipboard);

}  // namespace quarn::app::app_state

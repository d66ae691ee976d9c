#pragma once
// Project paths as AI coding tools store them, and the rules that compare them. Every function is pure
// text work except where it reads the environment (the home folder) or the process's current folder.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::server::agent_history {

namespace fs = std::filesystem;

// USERPROFILE when set, else HOME; nothing when neither is.
std::optional<fs::path> user_home_dir();

// "~" and "~/rest" against the home folder; anything else (and everything without a home) unchanged.
std::string expand_home_path_text(std::string_view text);
// "\\?\UNC\x" becomes "\\x", "\\?\x" becomes "x"; other texts are unchanged.
std::string strip_windows_extended_path_prefix(std::string_view text);
// Lossy text of the path without the extended prefix: how project folders are stored and shown.
std::string display_path_string(const fs::path& path);
// Expanded, prefix stripped, "\" as "/", ASCII lower case.
std::string normalize_path_text(std::string_view text);
// Both normalised: equal, or `path` below `project` by whole components.
bool is_path_within_project(std::string_view path, std::string_view project);
bool is_same_brenn_project(std::string_view a, std::string_view b);
// Expanded, prefix stripped, "\" as "/", trailing "/" removed; case kept.
std::string normalize_qwen_project_path(std::string_view text);
// Equal, or the conversation ran in a worktree of the project ("<project>/.qwen/worktrees/...").
bool is_same_qwen_project(std::string_view cwd, std::string_view working_path);
// The expanded path with every character other than an ASCII letter or digit replaced by "-".
std::string sanitized_project_path(std::string_view working_path);
// Expanded and made absolute against the current folder ("." components dropped).
std::string pi_resolved_working_path(std::string_view text);
// "--" + the path without its first "/" and with "/", "\" and ":" as "-" + "--".
std::string pi_session_directory_name(std::string_view path);

// The canonical form of `path` when it is a regular file inside the canonical folder `root`.
std::optional<fs::path> confined_regular_file(const fs::path& path, const fs::path& root);
// The canonical form of an existing folder.
std::optional<fs::path> canonical_folder(const fs::path& path);

}  // namespace quarn::server::agent_history

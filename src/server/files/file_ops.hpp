#pragma once
// The explorer's changes to the file system: create a file or folder, rename, delete several paths,
// and paste several paths into a folder as copies or moves. Paths come as the client wrote them and are
// resolved against the session's base folder (resolve_filesystem_path). Each operation blocks; run it
// on the blocking pool. An operation on several paths stops at the first failure and keeps what it did
// before. Every change is announced by a WARN "file operation: ..." line before it is made.
//
// Nothing here follows a symbolic link that a path ends in: a link is deleted, moved or copied as a
// link. Renames and moves never replace what exists at the destination, also when another client
// creates it at the same moment.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.hpp"
#include "server/files/path_listing.hpp"

namespace quarn::server::files {

using OpResult = expected<void, std::string>;

// A folder with its missing parents (an existing folder is fine), or an empty file, created
// exclusively (its missing parent folders first).
OpResult create_path(const std::optional<std::string>& base, std::string_view path, bool is_dir,
                     SessionTerminalOs os = kRuntimeOs);

// Renames `old_path` to `new_path`; the same path is a no-op. "Destination already exists: {new}"
// when anything is there. A rename across file systems fails with the system's text.
OpResult rename_path(const std::optional<std::string>& base, std::string_view old_path,
                     std::string_view new_path, SessionTerminalOs os = kRuntimeOs);

// Deletes each path (a folder with everything below it); missing ones are passed over. The whole list
// is checked first: when one resolves (links followed) to "/", the home folder or a top-level system
// folder, nothing is deleted ("Refusing to delete {path}").
OpResult delete_paths(const std::optional<std::string>& base, const std::vector<std::string>& paths,
                      SessionTerminalOs os = kRuntimeOs);

// Copies (or, with `cut`, moves) each source into `destination` under its own name, or the first free
// "name copy.ext", "name copy 2.ext", ... A move across file systems copies and then deletes.
OpResult paste_paths(const std::optional<std::string>& base, const std::vector<std::string>& sources,
                     std::string_view destination, bool cut, SessionTerminalOs os = kRuntimeOs);

// Copies `source` to `target`, which must not exist: a folder recursively, a symbolic link as a link
// with the same target text, a file with its content and permission bits. FIFOs, sockets and devices
// are refused ("Cannot copy special file: {path}").
OpResult copy_one(const std::filesystem::path& source, const std::filesystem::path& target);

// Whether deleting `path` must be refused: it resolves to "/", $HOME, or one of the top-level system
// folders (/bin, /etc, /usr, ...).
bool is_protected_from_delete(const std::filesystem::path& path);

}  // namespace quarn::server::files

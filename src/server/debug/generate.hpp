#pragma once
// Starter tool files: a ".quarn/commands.json" or ".quarn/launch.json" with entries chosen by the kind
// of project found at the project root. A file that already holds entries, and one that does not parse,
// is never replaced; a new file replaces the old one whole (a link is replaced, never written through).

#include <string>
#include <string_view>

#include "common/async/async.hpp"
#include "core/expected.hpp"
#include "server/debug/error.hpp"
#include "server/debug/tool_files.hpp"

namespace quarn::server::debug {

enum class ProjectKind { Gradle, Npm, Cargo, Dotnet, Xcode, None };

// The kind of the project at `root`, first match wins: Gradle wrapper or settings, package.json,
// Cargo.toml, global.json, a .sln or .csproj entry, an .xcodeproj or .xcworkspace entry.
ProjectKind detect_project(const std::string& root);

// The starter file's text for a kind: "launch" or "commands".
std::string launch_file_content(ProjectKind kind);
std::string command_file_content(ProjectKind kind);

// Writes the starter file of `config_type` ("commands" or "launch") for the tool folder named by
// `quarn_path`: an absolute ".quarn" folder, or any folder inside a git work tree (its top's ".quarn").
// Succeeds without writing when the file already holds entries.
Async<quarn::expected<void, ChainError>> generate(std::string quarn_path, std::string config_type);

}  // namespace quarn::server::debug

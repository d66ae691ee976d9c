#pragma once
// Oversized MCP tool results stay out of an agent's context: every text item of a result longer than
// kSpillThreshold bytes is written to a file of its own and replaced by a short record (a preview, the
// size and the file's path) that tells the agent to read the file with its file tools.
//
// Spill files live in quarn-mcp-spill inside the per-user temporary folder on disk
// (~/.ostrelterminal/tmp, 0700): results can be large, and another user must neither read them nor
// plant a link where one is about to be written. Each file is created new (mode 0600, never through a
// link); a name already taken gets "-1", "-2", ... before ".txt". Results can come fast and large, so
// the folder is capped: after each spill the oldest files go until the rest fit kSpillDirCapBytes.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace quarn::server::addon {

inline constexpr std::size_t kSpillThreshold = 262144;  // a text of exactly this many bytes stays inline
inline constexpr std::size_t kSpillPreviewBytes = 2048;
// What the spill folder keeps at most; the newest file stays even when it alone is larger.
inline constexpr std::size_t kSpillDirCapBytes = std::size_t{256} << 20;

// <home>/.ostrelterminal/tmp/quarn-mcp-spill
std::filesystem::path default_spill_dir();

// The tool name with everything but ASCII letters, digits and "-" made "_", then "-<ms>".
std::string spill_file_stem(std::string_view tool_name, std::int64_t unix_ms);

// At most kSpillPreviewBytes of `text`, never ending inside a character.
std::string_view spill_preview(std::string_view text);

// The spill step of a tool call: `result` unchanged unless it is a JSON object whose "content" is an
// array; then that object again as compact JSON with sorted keys, each oversized text item spilled.
std::string spill_oversized_items(std::string_view result, std::string_view tool_name,
                                  const std::filesystem::path& spill_dir = default_spill_dir(),
                                  std::size_t dir_cap = kSpillDirCapBytes);

}  // namespace quarn::server::addon

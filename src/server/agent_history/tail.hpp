#pragma once
// Bounded reads of the tools' files: the last 8 MiB of a conversation, whole index files up to a cap,
// brenn logs (zstd or plain) up to 64 MiB, and file times.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quarn::server::agent_history {

namespace fs = std::filesystem;

inline constexpr std::uint64_t kConversationTailBytes = 8ull * 1024 * 1024;
inline constexpr std::uint64_t kWholeFileCapBytes = 256ull * 1024 * 1024;
inline constexpr std::uint64_t kBrennLogCapBytes = 64ull * 1024 * 1024;
inline constexpr std::uint64_t kFirstLineCapBytes = 1024ull * 1024;

// A regular file's last 8 MiB, starting at a whole line (all of it when it is no longer).
std::optional<std::string> open_conversation_tail(const fs::path& path);
// Up to `bytes` bytes from the start of a regular file.
std::optional<std::string> read_file_head(const fs::path& path, std::uint64_t bytes);
// A whole file up to 256 MiB; a larger one gives nothing and a warning.
std::optional<std::string> read_whole_file(const fs::path& path);
// The log, decompressed when its name ends in ".jsonl.zstd"; nothing above 64 MiB.
std::optional<std::string> read_brenn_log(const fs::path& path);
// The first line (without its "\n"), decompressed when `zstd`; nothing when it takes more than `cap`
// bytes with its "\n".
std::optional<std::string> read_first_line(const fs::path& path, bool zstd,
                                           std::uint64_t cap = kFirstLineCapBytes);

std::optional<std::uint64_t> metadata_modified_secs_opt(const fs::path& path);
// The modification time, else now.
std::uint64_t metadata_modified_secs(const fs::path& path);
std::string metadata_time(const fs::path& path);

// The folder's "*.jsonl" entries, newest first.
std::vector<fs::path> list_jsonl_files(const fs::path& folder);
void sort_paths_by_mtime_desc(std::vector<fs::path>& paths);

}  // namespace quarn::server::agent_history

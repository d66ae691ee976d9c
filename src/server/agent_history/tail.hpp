#pragma once
// Bounded reads of the tools' files: the last 8 MiB of a conversation, whole index files up to a cap,
// brenn logs (zstd or plain) up to 64 MiB, and file times.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quarn::server::agent_history {

namespace fs = std::filesystem;

inline constexpr std::uint64_t kConversationTailBytes = 8ull * 1024 * 1024;
inline constexpr std::uint64_t kWholeFileCapBytes = 256ull * 1024 * 1024;
inline constexpr std::uint64_t kBrennLogCapBytes = 64ull * 1024 * 1024;
inline constexpr std::uint64_t kFirstLineCapBytes = 1024ull * 1024;
// No reader keeps a longer line: a line this long is passed over, whatever file it is in.
inline constexpr std::uint64_t kMaxLineBytes = kConversationTailBytes;

// A regular file's last 8 MiB, starting at a whole line (all of it when it is no longer).
std::optional<std::string> open_conversation_tail(const fs::path& path);
// Up to `bytes` bytes from the start of a regular file.
std::optional<std::string> read_file_head(const fs::path& path, std::uint64_t bytes);
// A whole file up to `cap` bytes; a larger one gives nothing and a warning.
std::optional<std::string> read_whole_file(const fs::path& path, std::uint64_t cap = kWholeFileCapBytes);
// Each line of a regular file up to 256 MiB, in order, read a piece at a time so that only one line is
// held: split at "\n", one "\r" before it dropped, no empty line after a final "\n". A line longer than
// 8 MiB is handed over as an empty line (its bytes are never kept), so line numbers stay right. `line`
// returns false to stop early. False when the file cannot be read (missing, not a regular file, larger
// than 256 MiB, a read error).
using LineVisitor = std::function<bool(std::string_view line)>;
bool for_each_file_line(const fs::path& path, const LineVisitor& line);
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

#pragma once
// The small scanners several readers share: Qwen and brenn session files by their first line, the Kimi
// session index, and Pi conversation headers.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quarn::server::agent_history {

namespace fs = std::filesystem;

struct QwenSessionArtifact {
    fs::path path;
    std::string session_id;
    std::string cwd;
    std::uint64_t modified = 0;
};

struct BrennSessionArtifact {
    fs::path path;
    std::string id;
    std::string cwd;
    std::optional<std::string> origin;
    std::uint64_t modified = 0;
};

struct KimiSessionIndexEntry {
    std::string session_id;
    std::string session_dir;
    std::string work_dir;
    fs::path wire_path() const { return fs::path(session_dir) / "agents" / "main" / "wire.jsonl"; }
};

struct PiSessionHeader {
    std::string id;
    std::string cwd;
};

std::optional<QwenSessionArtifact> qwen_session_artifact(const fs::path& path);
// Newest first, then by session id.
std::vector<QwenSessionArtifact> qwen_session_artifacts(const fs::path& folder);
// The newest version of each session two folder levels below the root; newest first, then by id.
std::vector<BrennSessionArtifact> brenn_session_artifacts(const fs::path& sessions_root);
// The version of a brenn session file name ("session" 0, "session.v<N>" N), nothing for other names.
std::optional<std::uint32_t> brenn_session_file_version(std::string_view file_name);
// ~/.kimi-code/session_index.jsonl in file order.
std::vector<KimiSessionIndexEntry> read_kimi_session_index(const fs::path& home);
std::optional<PiSessionHeader> parse_pi_session_header(const fs::path& path);

}  // namespace quarn::server::agent_history

#pragma once
// What a dictation refers to: the terminal of a session, or a range of lines of a file now or at a
// git revision. JSON: an object tagged by "kind" ("transparent", "git", "file").

#include <cstdint>
#include <string>
#include <variant>

#include "core/json/rules.hpp"
#include "core/records/session_id.hpp"

namespace quarn::core {

struct VoiceContextTransparent {
    SessionId session_id;
    bool operator==(const VoiceContextTransparent&) const = default;
};
QUARN_DESCRIBE_AS(VoiceContextTransparent, "Transparent", (session_id))

struct VoiceContextGit {
    SessionId session_id;
    std::string file_path;
    std::string git_hash;
    std::uint32_t start_line = 0;
    std::uint32_t end_line = 0;
    bool operator==(const VoiceContextGit&) const = default;
};
QUARN_DESCRIBE_AS(VoiceContextGit, "Git", (session_id, file_path, git_hash, start_line, end_line))

struct VoiceContextFile {
    SessionId session_id;
    std::string file_path;
    std::uint32_t start_line = 0;
    std::uint32_t end_line = 0;
    bool operator==(const VoiceContextFile&) const = default;
};
QUARN_DESCRIBE_AS(VoiceContextFile, "File", (session_id, file_path, start_line, end_line))

struct VoiceInputOptimizationContext
    : std::variant<VoiceContextTransparent, VoiceContextGit, VoiceContextFile> {
    using Transparent = VoiceContextTransparent;
    using Git = VoiceContextGit;
    using File = VoiceContextFile;
    using variant::variant;
};
QUARN_JSON_UNION(VoiceInputOptimizationContext, "VoiceInputOptimizationContext", json::Tagging::Internal,
                 "kind", "transparent", "git", "file")

}  // namespace quarn::core

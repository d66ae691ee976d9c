#pragma once
// Workspace file operation and transfer messages. Payload types of Message; each names its MessageKind.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json/rules.hpp"
#include "core/json/value.hpp"
#include "core/protocol/message_kind.hpp"
#include "core/records/records.hpp"

namespace quarn::core::protocol {

// client -> server: read one file. Answered by FileContent.
struct FetchFile {
    static constexpr MessageKind kind = MessageKind::FetchFile;
    SessionId session_id;
    std::string path;
    std::uint64_t max_size = 1048576;
    bool operator==(const FetchFile&) const = default;
};
QUARN_DESCRIBE(FetchFile, (session_id, path, max_size))
QUARN_JSON_RECORD(FetchFile, json::plain, json::defaulted("max_size"))

// server -> client: a file's content with its changed-line runs; also sent unasked when the file named in the
// session's file watch changes.
struct FileContent {
    static constexpr MessageKind kind = MessageKind::FileContent;
    SessionId session_id;
    std::string path;
    std::vector<std::uint8_t> data;
    std::vector<FileDiffRange> diff_ranges;
    std::optional<std::string> error;
    bool operator==(const FileContent&) const = default;
};
QUARN_DESCRIBE(FileContent, (session_id, path, data, diff_ranges, error))
QUARN_JSON_RECORD(FileContent, json::plain, json::defaulted("data").secret(), json::omit_empty("diff_ranges"))

// client -> server: replace a file's whole content. Answered by SaveFileResult.
struct SaveFile {
    static constexpr MessageKind kind = MessageKind::SaveFile;
    SessionId session_id;
    std::string path;
    std::vector<std::uint8_t> data;
    bool operator==(const SaveFile&) const = default;
};
QUARN_DESCRIBE(SaveFile, (session_id, path, data))
QUARN_JSON_RECORD(SaveFile, json::plain, json::field("data").secret())

// server -> client: outcome of `SaveFile`.
struct SaveFileResult {
    static constexpr MessageKind kind = MessageKind::SaveFileResult;
    SessionId session_id;
    std::string path;
    std::optional<std::string> error;
    bool operator==(const SaveFileResult&) const = default;
};
QUARN_DESCRIBE(SaveFileResult, (session_id, path, error))

// client -> server: store one uploaded file in a temporary place, and type its path into the session's
// terminal if asked. Answered by TempFileUploadResult.
struct TempFileUploadStart {
    static constexpr MessageKind kind = MessageKind::TempFileUploadStart;
    std::string task_id;
    SessionId session_id;
    std::string file_name;
    std::string content_type;
    TempFileUsage usage;
    bool operator==(const TempFileUploadStart&) const = default;
};
QUARN_DESCRIBE(TempFileUploadStart, (task_id, session_id, file_name, content_type, usage))

// server -> client: outcome, with the stored file's path.
struct TempFileUploadResult {
    static constexpr MessageKind kind = MessageKind::TempFileUploadResult;
    std::string task_id;
    SessionId session_id;
    std::optional<std::string> path;
    std::uint64_t bytes = 0;
    std::optional<std::string> error;
    bool operator==(const TempFileUploadResult&) const = default;
};
QUARN_DESCRIBE(TempFileUploadResult, (task_id, session_id, path, bytes, error))

// client -> server: write uploaded files and folders into a folder. Answered by UploadResult.
struct UploadStart {
    static constexpr MessageKind kind = MessageKind::UploadStart;
    std::string task_id;
    SessionId session_id;
    std::string dst_dir;
    bool operator==(const UploadStart&) const = default;
};
QUARN_DESCRIBE(UploadStart, (task_id, session_id, dst_dir))

// server -> client: outcome, with counts.
struct UploadResult {
    static constexpr MessageKind kind = MessageKind::UploadResult;
    std::string task_id;
    SessionId session_id;
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    std::optional<std::string> error;
    bool operator==(const UploadResult&) const = default;
};
QUARN_DESCRIBE(UploadResult, (task_id, session_id, files, bytes, error))

// client -> server: send files and folders to the client. Answered by DownloadResult.
struct DownloadStart {
    static constexpr MessageKind kind = MessageKind::DownloadStart;
    std::string task_id;
    SessionId session_id;
    std::vector<std::string> paths;
    bool operator==(const DownloadStart&) const = default;
};
QUARN_DESCRIBE(DownloadStart, (task_id, session_id, paths))

// server -> client: outcome, with counts.
struct DownloadResult {
    static constexpr MessageKind kind = MessageKind::DownloadResult;
    std::string task_id;
    SessionId session_id;
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    std::optional<std::string> error;
    bool operator==(const DownloadResult&) const = default;
};
QUARN_DESCRIBE(DownloadResult, (task_id, session_id, files, bytes, error))

// client -> server: create one file or folder. Answered by CreatePathResult.
struct CreatePath {
    static constexpr MessageKind kind = MessageKind::CreatePath;
    SessionId session_id;
    std::string path;
    bool is_dir = false;
    bool operator==(const CreatePath&) const = default;
};
QUARN_DESCRIBE(CreatePath, (session_id, path, is_dir))

// server -> client: outcome of `CreatePath`.
struct CreatePathResult {
    static constexpr MessageKind kind = MessageKind::CreatePathResult;
    SessionId session_id;
    std::string path;
    std::optional<std::string> error;
    bool operator==(const CreatePathResult&) const = default;
};
QUARN_DESCRIBE(CreatePathResult, (session_id, path, error))

// client -> server: delete files and folders. Answered by DeletePathsResult.
struct DeletePaths {
    static constexpr MessageKind kind = MessageKind::DeletePaths;
    SessionId session_id;
    std::vector<std::string> paths;
    bool operator==(const DeletePaths&) const = default;
};
QUARN_DESCRIBE(DeletePaths, (session_id, paths))

// server -> client: outcome of `DeletePaths`.
struct DeletePathsResult {
    static constexpr MessageKind kind = MessageKind::DeletePathsResult;
    SessionId session_id;
    std::optional<std::string> error;
    bool operator==(const DeletePathsResult&) const = default;
};
QUARN_DESCRIBE(DeletePathsResult, (session_id, error))

// client -> server: copy or move files and folders into a folder. Answered by PastePathsResult.
struct PastePaths {
    static constexpr MessageKind kind = MessageKind::PastePaths;
    SessionId session_id;
    std::vector<std::string> src_paths;
    std::string dst_dir;
    bool is_cut = false;
    bool operator==(const PastePaths&) const = default;
};
QUARN_DESCRIBE(PastePaths, (session_id, src_paths, dst_dir, is_cut))

// server -> client: outcome of `PastePaths`.
struct PastePathsResult {
    static constexpr MessageKind kind = MessageKind::PastePathsResult;
    SessionId session_id;
    std::optional<std::string> error;
    bool operator==(const PastePathsResult&) const = default;
};
QUARN_DESCRIBE(PastePathsResult, (session_id, error))

// client -> server: rename or move one file or folder. Answered by RenamePathResult.
struct RenamePath {
    static constexpr MessageKind kind = MessageKind::RenamePath;
    SessionId session_id;
    std::string old_path;
    std::string new_path;
    bool operator==(const RenamePath&) const = default;
};
QUARN_DESCRIBE(RenamePath, (session_id, old_path, new_path))

// server -> client: outcome of `RenamePath`.
struct RenamePathResult {
    static constexpr MessageKind kind = MessageKind::RenamePathResult;
    SessionId session_id;
    std::optional<std::string> error;
    bool operator==(const RenamePathResult&) const = default;
};
QUARN_DESCRIBE(RenamePathResult, (session_id, error))

// client -> server: write a project's ".quarn/launch.json" or ".quarn/commands.json". Answered by
// GenerateQuarnConfigResult.
struct GenerateQuarnConfig {
    static constexpr MessageKind kind = MessageKind::GenerateQuarnConfig;
    std::optional<SessionId> session_id;
    std::string quarn_path;
    std::string config_type;
    bool operator==(const GenerateQuarnConfig&) const = default;
};
QUARN_DESCRIBE(GenerateQuarnConfig, (session_id, quarn_path, config_type))

// server -> client: outcome of `GenerateQuarnConfig`.
struct GenerateQuarnConfigResult {
    static constexpr MessageKind kind = MessageKind::GenerateQuarnConfigResult;
    std::optional<SessionId> session_id;
    std::string quarn_path;
    std::string config_type;
    std::optional<std::string> error;
    bool operator==(const GenerateQuarnConfigResult&) const = default;
};
QUARN_DESCRIBE(GenerateQuarnConfigResult, (session_id, quarn_path, config_type, error))

// client -> server: serve a folder over HTTP. Answered by StartStaticHttpServerResult.
struct StartStaticHttpServer {
    static constexpr MessageKind kind = MessageKind::StartStaticHttpServer;
    SessionId session_id;
    std::string path;
    bool request_port_forward = false;
    bool operator==(const StartStaticHttpServer&) const = default;
};
QUARN_DESCRIBE(StartStaticHttpServer, (session_id, path, request_port_forward))
QUARN_JSON_RECORD(StartStaticHttpServer, json::plain, json::defaulted("request_port_forward"))

// server -> client: where and how the folder is served, or why not.
struct StartStaticHttpServerResult {
    static constexpr MessageKind kind = MessageKind::StartStaticHttpServerResult;
    SessionId session_id;
    std::string path;
    std::optional<std::uint16_t> port;
    std::optional<std::string> url;
    std::optional<std::string> share_token;
    bool port_forwarded = false;
    std::optional<std::string> error;
    bool operator==(const StartStaticHttpServerResult&) const = default;
};
QUARN_DESCRIBE(StartStaticHttpServerResult, (session_id, path, port, url, share_token, port_forwarded, error))
QUARN_JSON_RECORD(StartStaticHttpServerResult, json::plain, json::field("share_token").secret(),
                  json::defaulted("port_forwarded"))

}  // namespace quarn::core::protocol

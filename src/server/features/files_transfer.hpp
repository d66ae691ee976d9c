#pragma once
// File content that travels as a request-transport body: reading a file, downloading files and folders
// as a folder stream, storing a pasted file, saving a file whose content is the body, and the
// destination of a streamed folder upload. The request connection answers with what these return.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "core/expected.hpp"
#include "core/protocol/file_messages.hpp"
#include "server/features/files.hpp"
#include "transport/body.hpp"

namespace quarn::server::features {

// A FileContent answer and, on success, the opened file as its body.
struct FileRead {
    core::protocol::FileContent message;
    transport::OutboundBody body;
};

// FetchFile: file-level problems ("Invalid path", "Failed to read file: ...", "Not a file", "File too
// large: {size} > {max_size} bytes") are answered in the message; the error is for the session, the
// resolution, opening the file and reading its length. The caller records a file that was read as
// recent (WorkspaceFiles::record_recent_file_and_broadcast) once the answer is queued.
Async<expected<FileRead, std::string>> read_file_transport(WorkspaceFiles& files,
                                                           core::protocol::FetchFile request);

struct DownloadAnswer {
    core::protocol::DownloadResult message;
    transport::OutboundBody body;  // Skip frames of invalid paths, then the folder stream of the rest
};
// DownloadStart: a result with error "Invalid path" and no body when no path resolves.
Async<expected<DownloadAnswer, std::string>> download_transport(WorkspaceFiles& files,
                                                                core::protocol::DownloadStart request);

// TempFileUploadStart: every failure is answered in the result's error.
Async<core::protocol::TempFileUploadResult> upload_temp_file(WorkspaceFiles& files,
                                                             core::protocol::TempFileUploadStart request,
                                                             transport::ReceivedBody body);

// SaveFile whose content is the body (an empty body saves an empty file). Every failure is answered in
// the result's error, an unknown session included.
Async<expected<core::protocol::SaveFileResult, std::string>> save_file_body(WorkspaceFiles& files,
                                                                            core::protocol::SaveFile request,
                                                                            transport::ReceivedBody body);

// The folder a streamed upload writes into, created with its parents: "Session not found: {id}", the
// resolution's error, "Invalid destination path", or "Failed to create destination: {error}".
Async<expected<std::filesystem::path, std::string>> upload_destination(WorkspaceFiles& files,
                                                                       core::SessionId session,
                                                                       std::string dst_dir);

}  // namespace quarn::server::features

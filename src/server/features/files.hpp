#pragma once
// The workspace-file service: the file requests of the explorer and the editor (list a folder with git
// marks, read, save, create, delete, paste, rename) answered for a session's folder, and what the
// request connection needs of it (the base folder, recent files, typing a path into the session). Every
// request gets an answer, failures included. Find in files and path-name search run on the blocking
// pool and stream their answers. SetFsWatchers hands the session's watch set to the watch service
// (answered only on failure). Folder hosting goes to the static hosting service.
//
// Paths from the client are resolved the way the explorer shows them (files::resolve_filesystem_path):
// "~" and "~/" expand to the home folder, absolute paths stay, relative paths are joined to the
// session's base folder (the folder its explorer views, else the shell's working folder). Paths inside
// folder streams are stricter: relative, without "..", and under their destination once resolved.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/async.hpp"
#include "core/expected.hpp"
#include "core/protocol/file_messages.hpp"
#include "core/protocol/message.hpp"
#include "core/protocol/workspace_messages.hpp"
#include "core/records/file_ops.hpp"
#include "core/records/files.hpp"
#include "core/records/session_id.hpp"
#include "server/connection/error.hpp"
#include "transport/body.hpp"

namespace quarn::server::session {
class SessionManager;
}
namespace quarn::server::connection {
class Connection;
}
namespace quarn::server::runtime {
class StaticHostingService;
}

namespace quarn::server::features {

using FileStatus = expected<void, std::string>;

// Writes what `write_content` writes (at the current offset of the descriptor it is given, about
// `length` bytes) as the new content of `target`, keeping the file's owner, group, mode, extended
// attributes and hard links. A symbolic link is followed to the file it names, so the link stays.
// When a rename keeps all of that (the file's only name, a folder we may write in, owner and group
// and attributes that the new file can take), the content goes to ".quarn-save-<uuid>.tmp" beside the
// file, is flushed and renamed over it, so no reader sees it half written. Otherwise it is written in
// place: the length is reserved and the old bytes copied aside first, and a failed write or flush puts
// them back. A new file is created by the rename, with 0666 less the umask. Only a regular file is
// replaced: a folder ("Cannot save over a folder: {target}") or a FIFO, socket or device ("Cannot save
// over a special file: {target}") is refused. On failure the file holds its old content.
using SaveContent = std::function<FileStatus(int fd)>;
FileStatus save_file(const std::filesystem::path& target, std::uint64_t length,
                     const SaveContent& write_content);

// The rest of an open file, read to its end whatever its reported size says (files in /proc report 0,
// a file may grow): "File too large: more than {max_size} bytes" past the limit, "Failed to read file:
// {error}" when a read fails.
expected<std::vector<std::uint8_t>, std::string> read_to_end(int fd, std::uint64_t max_size);

class WorkspaceFiles {
public:
    // The working-tree diff ranges of a file in a repository folder; no answer when there is nothing to
    // show. Installed by the git service; without it files have none.
    using DiffRangesReader =
        std::function<expected<std::optional<std::vector<core::FileDiffRange>>, std::string>(
            const std::string& repo_folder, const std::string& file_path)>;

    struct Options {
        DiffRangesReader diff_ranges;
        // Where pasted files are stored ("quarn-paste" in the per-user temporary folder when empty).
        std::filesystem::path paste_dir;
        // Folder hosting, once start-up has created it; without it hosting requests answer an error.
        std::function<std::shared_ptr<runtime::StaticHostingService>()> hosting;
    };

    explicit WorkspaceFiles(std::shared_ptr<session::SessionManager> manager);
    WorkspaceFiles(std::shared_ptr<session::SessionManager> manager, Options options);

    const std::shared_ptr<session::SessionManager>& manager() const { return manager_; }
    const Options& options() const { return options_; }

    // The session's viewing folder when set, else its working folder, else none. The error is the
    // session error's text ("Session not found: {id}").
    Async<expected<std::optional<std::string>, std::string>> base_folder(core::SessionId session);
    // `path` goes to the front of the session's recent files and the session list is broadcast; an
    // unknown session is passed over.
    Async<void> record_recent_file_and_broadcast(core::SessionId session, std::string path);
    // Types bytes into the session.
    Async<FileStatus> forward_input(core::SessionId session, std::vector<std::uint8_t> bytes);
    // Diff ranges of a file below 1 MiB in a session with a base folder; empty when there are none.
    std::vector<core::FileDiffRange> diff_ranges(const std::optional<std::string>& base_folder,
                                                 const std::string& file_path) const;

    // The dispatcher's file route. ListPathContent answers PathContentList at once and, for a folder in
    // a work tree, a second one with git's marks while the session still shows that folder; a failure
    // is Error ServerError with its text. FetchFile, SaveFile, the path operations and
    // StartStaticHttpServer answer their result message, failures (an unknown session too) in its error.
    // FindFiles and SearchPathNames start their search and answer through it; a newer search of the
    // session stops the older one. A listing also moves the session's git watch to the folder's
    // repository. Other file requests are answered with Error ServerError "{name} is not available on
    // this server".
    Async<connection::Status> handle_file_message(connection::Connection& connection,
                                          core::protocol::Message message);

private:
    Async<connection::Status> list_path_content(connection::Connection& connection,
                                        core::protocol::ListPathContent request);
    Async<connection::Status> fetch_file(connection::Connection& connection, core::protocol::FetchFile request);
    // Replaces the session's watches; this connection owns them and receives their file and folder
    // refreshes. A path that is gone is only logged; other failures are answered Error InvalidMessage.
    Async<connection::Status> set_fs_watchers(connection::Connection& connection,
                                      core::protocol::SetFsWatchers request);
    Async<connection::Status> save_file(connection::Connection& connection, core::protocol::SaveFile request);
    Async<connection::Status> path_operation(connection::Connection& connection, core::protocol::Message message);
    // Start a search and answer through its chunks (files_search.cpp).
    Async<connection::Status> find_files(connection::Connection& connection, core::protocol::FindFiles request);
    Async<connection::Status> search_path_names(connection::Connection& connection,
                                        core::protocol::SearchPathNames request);
    Async<connection::Status> host_folder(connection::Connection& connection,
                                  core::protocol::StartStaticHttpServer request);
    // Git's marks for a listing, sent on `listing` as a second PathContentList when they are ready.
    void spawn_annotation(core::SessionId session, std::uint64_t generation, std::string listed_path,
                          std::string folder, connection::Connection& listing);

    std::shared_ptr<session::SessionManager> manager_;
    Options options_;
};

// How an upload's body arrived, for logs: "empty", "memory({n} bytes)" or "tempfile({n} bytes)".
std::string body_kind_label(const transport::ReceivedBody* body);

// The file route for the dispatcher (ConnectionServices::files).
std::function<Async<connection::Status>(connection::Connection&, core::protocol::Message)>
file_feature_handler(std::shared_ptr<WorkspaceFiles> files);

}  // namespace quarn::server::features

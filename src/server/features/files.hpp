#pragma once
// The workspace-file service as far as the request connection needs it: the session's base folder and
// path resolution, listing a folder, saving and reading files, pasted temporary files, and the folder
// streams of uploads and downloads. The file explorer's other requests (searches, watches, create,
// delete, paste, rename, folder hosting) are answered as a feature this server does not offer.
//
// Paths from the client are resolved the way the explorer shows them: "~" and "~/" expand to the home
// folder, absolute paths stay, relative paths are joined to the session's base folder (the folder its
// explorer views, else the shell's working folder). Paths inside folder streams are stricter: relative,
// without "..", and under their destination once resolved.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.hpp"
#include "core/protocol/message.hpp"
#include "core/records/file_ops.hpp"
#include "core/records/files.hpp"
#include "core/records/session_id.hpp"

namespace quarn::server::session {
class SessionManager;
}
namespace quarn::server::connection {
class Connection;
}

namespace quarn::server::features {

template <class T>
using FileTask = boost::asio::awaitable<T>;
using FileStatus = expected<void, std::string>;

// The file-system path for a path the client sent: "~" and "~/..." expand to $HOME ("HOME is not set;
// cannot expand '~' path" / "... '~/' path" without it), an absolute path is kept, anything else is
// joined to the trimmed, expanded `base`, or to the server's working folder when there is no base.
// Nothing is normalised or checked for existence. No result when the path cannot name a file (it holds
// a NUL byte: the file API would silently name another file).
expected<std::optional<std::string>, std::string> resolve_filesystem_path(
    const std::optional<std::string>& base, std::string_view candidate);

// Replaces `target` with new content that no reader sees half written: the content goes to
// ".quarn-save-<uuid>.tmp" in the folder of the real file (a symbolic link is followed to the file it
// names, so the link stays), is flushed to disk, takes the old file's permission bits, and is renamed
// over it. A new file gets 0666 less the umask. On failure the temporary file is removed and the
// target is untouched. `write_content` writes the content into the open temporary file.
FileStatus save_file_atomically(const std::filesystem::path& target,
                                const std::function<FileStatus(int fd)>& write_content);

// The folder listing of `folder`: every entry but "." and "..", folders first, then by name compared
// without ASCII case, ties broken by the exact bytes. `is_dir` is true for folders (symbolic links are
// not followed) and absent otherwise; ".git" entries, or everything inside a ".git" folder, are marked
// ignored. The error is the system's text.
expected<std::vector<core::FileListItem>, std::string> list_folder(const std::filesystem::path& folder);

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
    };

    explicit WorkspaceFiles(std::shared_ptr<session::SessionManager> manager);
    WorkspaceFiles(std::shared_ptr<session::SessionManager> manager, Options options);

    const std::shared_ptr<session::SessionManager>& manager() const { return manager_; }
    const Options& options() const { return options_; }

    // The session's viewing folder when set, else its working folder, else none. The error is the
    // session error's text ("Session not found: {id}").
    FileTask<expected<std::optional<std::string>, std::string>> base_folder(core::SessionId session);
    // `path` goes to the front of the session's recent files and the session list is broadcast; an
    // unknown session is passed over.
    FileTask<void> record_recent_file_and_broadcast(core::SessionId session, std::string path);
    // Types bytes into the session.
    FileTask<FileStatus> forward_input(core::SessionId session, std::vector<std::uint8_t> bytes);
    // Diff ranges of a file below 1 MiB in a session with a base folder; empty when there are none.
    std::vector<core::FileDiffRange> diff_ranges(const std::optional<std::string>& base_folder,
                                                 const std::string& file_path) const;

    // The dispatcher's file route: ListPathContent and SaveFile; every other file request is answered
    // with Error ServerError "{name} is not available on this server".
    FileTask<FileStatus> handle_file_message(connection::Connection& connection,
                                             core::protocol::Message message);

private:
    FileTask<FileStatus> list_path_content(connection::Connection& connection,
                                           core::protocol::Message message);
    FileTask<FileStatus> save_file(connection::Connection& connection, core::protocol::Message message);

    std::shared_ptr<session::SessionManager> manager_;
    Options options_;
};

// The file route for the dispatcher (ConnectionServices::files).
std::function<FileTask<FileStatus>(connection::Connection&, core::protocol::Message)> file_feature_handler(
    std::shared_ptr<WorkspaceFiles> files);

}  // namespace quarn::server::features

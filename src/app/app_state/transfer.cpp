/*
 * Starts uploads and downloads, follows them in a list and unpacks downloaded streams onto disk. A
 * start function records a task and a handle under one id, then spawns a coroutine that moves the
 * bytes and a poller that samples the control record both share. Those coroutines never touch the
 * application state: they post messages, which the handlers here apply to the list. Failures,
 * server results and local errors alike end in handle_transfer_stream_result, which removes the
 * handle, so the first result for an id wins and later ones are ignored. Registration therefore
 * has to come before spawning.
 */
#include "app/app_state/transfer.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "app/app_state/drag_staging.hpp"
#include "app/i18n/i18n.hpp"
#include "common/async/spawn_blocking.hpp"
#include "common/async/timer.hpp"
#include "common/atomic_write.hpp"
#include "common/shell_quote.hpp"
#include "core/protocol/messages.hpp"
#include "core/utf8.hpp"
#include "transport/detail/unique_fd.hpp"

namespace quarn::app::app_state {

namespace fs = std::filesystem;
namespace protocol = core::protocol;

namespace {

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

void post(const ui::Sender<AppMessage>& sender, UiMessage message) {
    (void)sender.send(AppMessage::Ui{std::move(message)});
}

// Reports a local failure in the same form as a server result, with zero files and bytes.
void post_result(const ui::Sender<AppMessage>& sender, std::string task_id, std::string error) {
    post(sender, UiMessage{ui_message::TransferStreamResult{std::move(task_id), 0, 0, std::move(error)}});
}

// Posts the sampled progress until the transfer is finished or stopped.
boost::asio::awaitable<void> progress_poller(std::string task_id,
                                             std::shared_ptr<transport::FolderStreamControl> control,
                                             std::shared_ptr<std::atomic<bool>> finished,
                                             std::shared_ptr<std::atomic<int>> live,
                                             ui::Sender<AppMessage> sender) {
    // Counted when the coroutine first runs, not when it is spawned. The guard below takes the
    // count back on every way out, including an exception or the destruction of a suspended
    // coroutine.
    ++*live;
    struct Leave {
        std::shared_ptr<std::atomic<int>> live;
        ~Leave() { --*live; }
    } leave{live};
    for (;;) {
        // The wait comes first, so a transfer that ends within one interval posts no progress, and
        // a stopped poller may linger for up to one interval before it notices.
        co_await common::async::sleep_for(kTransferProgressInterval);
        if (finished->load() || control->cancelled.load()) co_return;
        // A copy, so the message is built from one consistent sample while the transfer keeps
        // changing the record.
        const auto p = control->snapshot();
        post(sender,
             UiMessage{ui_message::TransferProgress{task_id, fs::path(p.current_path).filename().string(),
                                                    p.current_size, p.current_sent, p.files_completed}});
    }
}

boost::asio::awaitable<void> upload_task(std::shared_ptr<ClientConnection> client,
                                         ui::Sender<AppMessage> sender, protocol::UploadStart start,
                                         std::vector<fs::path> entries,
                                         std::shared_ptr<transport::FolderStreamControl> control) {
    // Copied because `start` is moved into the request, while the id is still needed for a failure
    // report.
    const std::string task_id = start.task_id;
    // Begins as a failure, so a null client falls through to the report below without a branch of
    // its own.
    expected<void, std::string> sent = unexpected<std::string>("Not connected");
    if (client) {
        std::vector<transport::FolderStreamEntry> items;
        for (auto& e : entries)
            items.push_back({std::move(e), {}});
        // The reader gets the same control as the handle and the poller; that is how a stop
        // reaches it and how its progress gets out.
        auto body = transport::OutboundBody::from_source(
            std::make_unique<transport::FolderStreamReader>(std::move(items), control));
        sent = co_await client->send_request_with_source(std::move(start), std::move(body));
    }
    // Success posts nothing here: the task stays Running until the server's UploadResult arrives.
    if (!sent) {
        spdlog::warn("[transfer] upload request failed: task={} error={}", task_id, sent.error());
        post_result(sender, task_id, sent.error());
    }
}

boost::asio::awaitable<void> download_task(std::shared_ptr<ClientConnection> client,
                                           ui::Sender<AppMessage> sender, protocol::DownloadStart start,
                                           fs::path local_folder,
                                           std::shared_ptr<transport::FolderStreamControl> control) {
    const std::string task_id = start.task_id;
    expected<void, std::string> sent;
    // Dereferences the client unchecked, so the caller has to rule out a null one; start_download
    // does so before spawning.
    if (!client->is_active()) {
        sent = unexpected<std::string>("connection is no longer active");
    } else {
        auto writer = std::make_shared<DownloadWriter>(local_folder, control);
        // Held by pointer so that copies of the sink would still share one flag and one writer,
        // and the report stays single.
        auto reported = std::make_shared<std::atomic<bool>>(false);
        // A stopped download brings no result from the server: it is reported here, once.
        auto sink = [writer, reported, sender = std::make_shared<ui::Sender<AppMessage>>(sender.clone()),
                     task_id](std::span<const std::uint8_t> bytes) {
            // False comes back only for a cancelled transfer. A broken or aborted stream still
            // yields true and is read to its end with the data dropped.
            if (writer->push(bytes)) return true;
            if (!reported->exchange(true)) post_result(*sender, task_id, "Transfer cancelled");
            return false;
        };
        sent = co_await client->send_request_with_stream(std::move(start), std::move(sink));
    }
    if (!sent) {
        spdlog::warn("[transfer] download request failed: task={} error={}", task_id, sent.error());
        // May follow the sink's own cancel report for the same task; the second result then finds
        // no handle and is dropped.
        post_result(sender, task_id, sent.error());
    }
}

// Paths of the items of a finished drag-out download that exist in its staging folder.
std::vector<std::string> staged_items(const FolderTransferHandle& handle) {
    std::vector<std::string> out;
    if (!handle.staging_folder) return out;
    for (const auto& name : handle.items) {
        std::error_code ec;
        const fs::path p = *handle.staging_folder / name;
        // Looks at the entry itself without following links, so a symbolic link whose target is
        // missing still counts as present.
        if (fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec) out.push_back(p.string());
    }
    return out;
}

}  // namespace

// ---- the list ----------------------------------------------------------------------------------------

void TransferManager::push_task(TransferTask task) {
    // Incremented before use and not set back by reset(), so numbers stay unique for the manager's
    // lifetime.
    task.sequence = ++count;
    // Inserting at the front shifts the vector, so pointers obtained from find_task must not be
    // kept across this call.
    tasks.insert(tasks.begin(), std::move(task));
}

// Matches either id; the start functions set both to the same value. The result points into
// `tasks` and is null when nothing matches.
TransferTask* TransferManager::find_task(const std::string& id) {
    auto it = std::ranges::find_if(
        tasks, [&](const TransferTask& t) { return t.stream_task_id == id || t.id == id; });
    return it == tasks.end() ? nullptr : &*it;
}

// Handles are stopped before they are dropped, because the coroutines hold the shared flags and
// outlive the map entry. Results they post afterwards find no handle and are ignored.
void TransferManager::reset() {
    for (auto& [id, handle] : handles) {
        handle.stop();
        if (handle.done) handle.done(std::string("Not connected"));
    }
    handles.clear();
    tasks.clear();
    drag_out_ready.reset();
}

// Trailing separators go first, so a folder path still gives a name: "/srv/data/" gives "data",
// "C:\logs\" gives "logs", and "/" alone leaves nothing and gives "file".
std::string remote_file_name(std::string_view path) {
    while (!path.empty() && is_separator(path.back()))
        path.remove_suffix(1);
    const auto cut = path.find_last_of("/\\");
    if (cut != std::string_view::npos) path.remove_prefix(cut + 1);
    return path.empty() ? std::string("file") : std::string(path);
}

std::string format_transfer_bytes(std::uint64_t n) {
    if (n < 1024) return std::to_string(n) + " B";
    static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
    double value = static_cast<double>(n) / 1024.0;
    std::size_t unit = 0;
    // Stops at the last unit, so larger values just grow. 1536 gives "1.5 KB"; 1048576 starts as
    // 1024.0 KB, is divided once more and gives "1.0 MB".
    while (value >= 1024.0 && unit < 3) {
        value /= 1024.0;
        ++unit;
    }
    return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

// For "a.txt" and a count of 3 the result is "a.txt +2"; a count of 0 or 1 gives the bare name.
std::string transfer_display_name(std::string_view first, std::size_t count) {
    if (count < 2) return std::string(first);
    return fmt::format("{} +{}", first, count - 1);
}

UiEvents transfer_events(const AppState& state) {
    UiEvents events;
    // The list is shared by the windows, so a change made from one of them has to redraw them all.
    for (const auto& [id, window] : state.windows)
        events.push_back(window_event(id, model_event::TransfersChanged{}));
    return events;
}

// ---- starting --------------------------------------------------------------------------------------

UiEvents start_upload(AppState& state, const SessionId& session, std::string server_folder,
                      std::vector<fs::path> entries) {
    // The code below reads the first entry, so an empty list ends here with no task created.
    if (entries.empty()) return {};
    TransferTask task;
    task.id = common::random_uuid_v4();
    task.display_name = transfer_display_name(remote_file_name(entries.front().string()), entries.size());
    task.remote_path = server_folder;
    task.local_path = entries.front().string();
    task.stream_task_id = task.id;
    task.session_id = session;
    FolderTransferHandle handle;
    for (const auto& e : entries)
        handle.items.push_back(remote_file_name(e.string()));
    handle.local_folder = entries.front().parent_path();
    // The id and the shared flags are copied out now, because the task and the handle are moved
    // away before the coroutines need them.
    const std::string id = task.id;
    auto control = handle.control;
    auto finished = handle.finished;
    // Both records exist before anything is spawned, so even a result that comes at once finds its
    // handle.
    state.transfers.push_task(std::move(task));
    state.transfers.handles.emplace(id, std::move(handle));
    spdlog::info("[transfer] upload started: task={} entries={}", id, entries.size());
    if (state.runtime) {
        // A null client is passed on as it is: upload_task turns it into a posted "Not connected"
        // result.
        state.runtime->spawn(upload_task(state.client, state.ui_sender.clone(),
                                         protocol::UploadStart{id, session, std::move(server_folder)},
                                         std::move(entries), control));
        state.runtime->spawn(
            progress_poller(id, control, finished, state.transfers.live_pollers, state.ui_sender.clone()));
    }
    return transfer_events(state);
}

UiEvents start_download(AppState& state, WindowId window, fs::path local_folder, const SessionId& session,
                        std::vector<std::string> remote_paths, bool drag_out,
                        std::optional<fs::path> staging_folder,
                        std::function<void(std::optional<std::string>)> done) {
    (void)window;
    if (remote_paths.empty()) return {};
    TransferTask task;
    task.id = common::random_uuid_v4();
    task.display_name = transfer_display_name(remote_file_name(remote_paths.front()), remote_paths.size());
    // One item shows its full path; several show the folder of the first. For "/srv/a/x.txt" and
    // "/srv/a/y.txt" that is "/srv/a", and a first path without a separator is shown whole.
    if (remote_paths.size() == 1) {
        task.remote_path = remote_paths.front();
    } else {
        std::string_view first = remote_paths.front();
        // Without this, "/srv/a/" would be cut at its trailing separator and give "/srv/a" instead
        // of the parent "/srv".
        while (!first.empty() && is_separator(first.back()))
            first.remove_suffix(1);
        const auto cut = first.find_last_of("/\\");
        task.remote_path = std::string(cut == std::string_view::npos ? first : first.substr(0, cut));
    }
    task.local_path = local_folder.string();
    task.is_download = true;
    task.stream_task_id = task.id;
    task.session_id = session;
    FolderTransferHandle handle;
    for (const auto& p : remote_paths)
        handle.items.push_back(remote_file_name(p));
    handle.local_folder = local_folder;
    handle.is_download = true;
    handle.drag_out = drag_out;
    // Kept in the handle so that the result handler can either offer the staged items to the drag
    // or schedule the folder's cleanup.
    handle.staging_folder = std::move(staging_folder);
    handle.done = std::move(done);
    const std::string id = task.id;
    auto control = handle.control;
    auto finished = handle.finished;
    state.transfers.push_task(std::move(task));
    state.transfers.handles.emplace(id, std::move(handle));
    state.transfers.list_changed = true;
    spdlog::info("[transfer] download started: task={} paths={} [{}] drag_out={}", id, remote_paths.size(),
                 fmt::join(remote_paths, ", "), drag_out);
    // Goes through the normal result path, with the handle already registered, so `done` is called
    // and a drag-out's staging folder is cleaned up as for any other failure. No poller has been
    // started at this point.
    if (!state.client || !state.runtime) {
        return handle_transfer_stream_result(state, id, 0, 0, std::string("Not connected"));
    }
    state.runtime->spawn(download_task(state.client, state.ui_sender.clone(),
                                       protocol::DownloadStart{id, session, std::move(remote_paths)},
                                       std::move(local_folder), control));
    state.runtime->spawn(
        progress_poller(id, control, finished, state.transfers.live_pollers, state.ui_sender.clone()));
    return transfer_events(state);
}

// ---- results ---------------------------------------------------------------------------------------

UiEvents handle_transfer_stream_result(AppState& state, const std::string& task_id, std::uint64_t files,
                                       std::uint64_t bytes, std::optional<std::string> error) {
    // The handle marks a transfer as pending. A repeated result, or one that comes after reset(),
    // ends here without touching the task.
    auto it = state.transfers.handles.find(task_id);
    if (it == state.transfers.handles.end()) {
        spdlog::info("[transfer] transfer result for unknown task {}", task_id);
        return {};
    }
    // Taken out of the map before `done` runs, so a callback that leads back here with the same id
    // finds nothing and cannot finish the transfer twice.
    FolderTransferHandle handle = std::move(it->second);
    state.transfers.handles.erase(it);
    // A download's result is answered before its stream and counts nothing: what this side stored does.
    if (handle.is_download) {
        // The writer raises these counters only for files stored whole, so a failed download still
        // reports what it completed.
        files = handle.control->completed_files.load();
        bytes = handle.control->completed_bytes.load();
    }
    spdlog::info("[transfer] transfer finished: task={} files={} bytes={} error={}", task_id, files, bytes,
                 error.value_or("none"));
    // Ends the poller at its next wake-up.
    handle.finished->store(true);
    // Only a Running task changes, so one already in another final state keeps it, while the steps
    // after this block still run.
    if (TransferTask* task = state.transfers.find_task(task_id);
        task && task->state == TransferState::Running) {
        task->state = error ? TransferState::Failed : TransferState::Done;
        task->error = error;
        task->files_done = files;
        // The meaning changes here: during the transfer this field holds the bytes of the current
        // file, from now on the total of the whole transfer.
        task->bytes_done = bytes;
        task->current_file.reset();
        // Also done after a failure, since some of the files may already have reached the server.
        if (!task->is_download) state.refresh_file_explorer(task->session_id);
    }
    if (handle.done) handle.done(error);
    if (handle.drag_out && handle.staging_folder) {
        // An error skips the lookup, so a partly filled staging folder is never offered to the
        // drag; the empty list leads to the cleanup below.
        auto items = error ? std::vector<std::string>{} : staged_items(handle);
        if (!items.empty()) {
            // The staging folder is left in place on this path, because the drag still needs the
            // files in it.
            state.transfers.drag_out_ready = std::move(items);
            ui::awake();
        } else {
            schedule_staging_cleanup(*handle.staging_folder);
        }
    }
    return transfer_events(state);
}

UiEvents handle_transfer_progress(AppState& state, const ui_message::TransferProgress& progress) {
    TransferTask* task = state.transfers.find_task(progress.task_id);
    // A sample posted just before the end can be handled after the result; dropping it keeps the
    // final totals from being overwritten.
    if (!task || task->state != TransferState::Running) return {};
    task->current_file = progress.current_file;
    // Bytes and size describe the current file and start over with each one; only
    // `files_completed` grows across the transfer.
    task->bytes_done = progress.current_done;
    task->bytes_total = progress.current_size;
    task->files_done = progress.files_completed;
    return transfer_events(state);
}

std::optional<UiEvents> handle_transfer_message(AppState& state, protocol::Message& message) {
    // The optional result tells "not a transfer message" (nullopt) apart from "handled, nothing to
    // redraw" (an empty event list).
    if (auto* m = message.get_if<protocol::UploadResult>())
        return handle_transfer_stream_result(state, m->task_id, m->files, m->bytes, m->error);
    if (auto* m = message.get_if<protocol::DownloadResult>())
        return handle_transfer_stream_result(state, m->task_id, m->files, m->bytes, m->error);
    return std::nullopt;
}

void fail_pending_transfers(AppState& state, std::string_view kind,
                            const std::optional<std::string>& task_id) {
    const bool upload = kind == "UploadStart";
    if (!upload && kind != "DownloadStart") return;
    // Ids are collected first because finishing a transfer erases its handle, which would
    // invalidate the iterator of a loop over the same map.
    std::vector<std::string> failed;
    for (const auto& [id, handle] : state.transfers.handles) {
        // Skips the other direction: for "UploadStart" `upload` is true, so handles with
        // is_download set are passed over; for "DownloadStart" it is the reverse.
        if (handle.is_download == upload) continue;
        if (task_id && *task_id != id) continue;
        failed.push_back(id);
    }
    for (const auto& id : failed)
        (void)handle_transfer_stream_result(state, id, 0, 0, std::string("Request failed"));
}

// ---- dropped files ---------------------------------------------------------------------------------

namespace {
struct OpenedFile {
    transport::detail::UniqueFd fd;
    std::uint64_t size = 0;
};
}  // namespace

boost::asio::awaitable<void> upload_dropped_temp_files(std::shared_ptr<ClientConnection> client,
                                                       ui::Sender<AppMessage> sender, WindowId window,
                                                       SessionId session, std::vector<fs::path> paths,
                                                       bool bracketed_paste) {
    // Starts as success; the loop runs only while it stays so, which makes the first error end the
    // batch. Files sent before it are not taken back.
    expected<void, std::string> outcome;
    if (!client) outcome = unexpected<std::string>("Not connected");
    // Indices and named awaitables: GCC 12 destroys temporaries captured in a co_await expression twice.
    for (std::size_t i = 0; outcome && i < paths.size(); ++i) {
        const std::string name = paths[i].filename().string();
        // The name travels in the request as text, so one that is empty or not valid UTF-8 is
        // rejected before the file is opened.
        if (name.empty() || !core::valid_utf8(name)) {
            outcome = unexpected<std::string>("Invalid dropped file name");
            break;
        }
        // Owns its copy of the path and returns the error as a value, so the blocking open and
        // stat can run away from the coroutine's thread.
        auto open_file = [path = paths[i].string()]() -> expected<OpenedFile, std::string> {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            struct stat st {};
            if (fd < 0 || ::fstat(fd, &st) != 0) {
                // Read before close(), which may change errno. The descriptor has no owner yet on
                // this path, so it is closed by hand.
                const std::string reason = std::strerror(errno);
                if (fd >= 0) ::close(fd);
                return unexpected(path + ": " + reason);
            }
            // From here UniqueFd owns the descriptor. The size is the one at opening time and is
            // handed to the body along with it.
            return OpenedFile{transport::detail::UniqueFd(fd), static_cast<std::uint64_t>(st.st_size)};
        };
        auto opening = common::async::spawn_blocking(std::move(open_file));
        auto opened = co_await std::move(opening);
        if (!opened) {
            outcome = unexpected(opened.error());
            break;
        }
        protocol::TempFileUploadStart start;
        // Each file is a request of its own with a fresh id; these uploads get no entry in the
        // transfer list.
        start.task_id = common::random_uuid_v4();
        start.session_id = session;
        start.file_name = name;
        start.content_type = "application/octet-stream";
        start.usage = core::TempFileUsage{core::TempFileInsertIntoTerminal{bracketed_paste}};
        auto body = transport::OutboundBody::from_open_file(std::move(opened->fd), opened->size);
        auto sending = client->send_request_with_source(std::move(start), std::move(body));
        outcome = co_await std::move(sending);
    }
    if (!outcome)
        post(sender, UiMessage::ShowStatus{
                         StatusMessage{i18n::t_fmt2("status.error", "TempFileUpload", outcome.error()),
                                       window, StatusLevel::Error}});
}

// ---- the download writer ---------------------------------------------------------------------------

DownloadWriter::DownloadWriter(fs::path root, std::shared_ptr<transport::FolderStreamControl> control)
    : root_(std::move(root)), destination_(root_), control_(std::move(control)) {}

// Writes out what is still buffered when a stream stops in the middle of a file. The partial file
// stays on disk and is not counted as completed.
DownloadWriter::~DownloadWriter() {
    close_file();
}

// May be called with no file open; it then returns true and changes nothing that matters. The
// buffer is emptied even after a failed flush, so leftover bytes cannot end up in the next file.
bool DownloadWriter::close_file() {
    bool whole = true;
    if (fd_ >= 0) {
        if (auto flushed = block_.flush(fd_); !flushed) {
            spdlog::warn("[transfer] download: write failed: {}", flushed.error().message());
            whole = false;
        }
        ::close(fd_);
    }
    block_.discard();
    fd_ = -1;
    return whole;
}

bool DownloadWriter::push(std::span<const std::uint8_t> bytes) {
    if (control_->cancelled.load()) return false;
    // Anything after the end or an abort is swallowed, and true lets the transport read the rest
    // of the body.
    if (ended_ || aborted_) return true;
    auto frames = decoder_.push(bytes);
    if (!frames) {
        spdlog::warn("[transfer] download stream decode failed: {}", frames.error());
        aborted_ = true;
        close_file();
        return true;
    }
    for (auto& frame : *frames) {
        if (auto* begin = std::get_if<transport::FolderFileBegin>(&frame)) {
            begin_file(begin->path, begin->size);
        } else if (auto* chunk = std::get_if<transport::FolderChunk>(&frame)) {
            // A descriptor of -1 marks data to drop: the file was refused, or an earlier write to
            // it failed. Such chunks do not advance the progress either.
            if (fd_ < 0) continue;  // a refused file's data
            if (auto written = block_.write(fd_, chunk->data); !written) {
                spdlog::warn("[transfer] download: write failed: {}", written.error().message());
                // Emptied first, so that close_file() does not try to write the same bytes again.
                // The descriptor becomes -1, and the file's end frame then sees it as not stored.
                block_.discard();
                close_file();
            } else {
                // Counts bytes taken by the block writer, some of which may still be buffered, so
                // the sum is final only once close_file() has succeeded.
                file_bytes_ += chunk->data.size();
            }
            // The progress record is also read by the poller, so it is changed only under the
            // lock.
            std::lock_guard lock(control_->mutex);
            control_->progress.current_sent += chunk->data.size();
        } else if (auto* end = std::get_if<transport::FolderFileEnd>(&frame)) {
            // Only a file stored whole counts: not a refused one, one the peer cut short or one whose
            // writes failed.
            const bool stored = fd_ >= 0 && end->missing == 0;
            // close_file() stands first so that it runs even when `stored` is false; the other way
            // round, a file cut short would stay open. A failed final flush also keeps the file
            // from counting.
            if (close_file() && stored) {
                control_->completed_bytes += file_bytes_;
                ++control_->completed_files;
            }
            std::lock_guard lock(control_->mutex);
            // Counts every file that ended, refused ones included. With three files of which one
            // is refused, the progress reaches 3 while completed_files stops at 2.
            ++control_->progress.files_completed;
        } else if (std::holds_alternative<transport::FolderEnd>(frame)) {
            spdlog::info("[transfer] download: stream end");
            ended_ = true;
            close_file();
        } else if (auto* error = std::get_if<transport::FolderError>(&frame)) {
            spdlog::warn("[transfer] download: stream aborted by peer: {}", error->text);
            aborted_ = true;
            close_file();
        } else if (auto* skip = std::get_if<transport::FolderSkip>(&frame)) {
            spdlog::info("[transfer] download: item skipped: {} ({})",
                         common::escape_unsafe_characters(skip->path), skip->reason);
        }
    }
    return true;
}

void DownloadWriter::begin_file(const std::string& stream_path, std::uint64_t size) {
    // Closes a file whose end frame never came; it is not counted. The descriptor is now -1 and
    // stays so on each early return below, which makes push() drop this file's data.
    close_file();
    file_bytes_ = 0;
    {
        // The inner scope releases the lock before the file is created, so slow disk work does not
        // hold up the poller.
        std::lock_guard lock(control_->mutex);
        control_->progress.current_path = stream_path;
        control_->progress.current_size = size;
        control_->progress.current_sent = 0;
    }
    // The path comes from the peer, so unsafe characters are escaped before it goes into the log.
    const std::string shown = common::escape_unsafe_characters(stream_path);
    std::optional<std::string> refused;
    // These shapes are turned away before the destination sees them: "a//b", "a/" and "a\b" all
    // end here. Other refusals come from create_file().
    if (stream_path.find("//") != std::string::npos || stream_path.ends_with('/'))
        refused = "the path holds an empty component";
    else if (stream_path.find('\\') != std::string::npos)
        refused = "the path holds a backslash";
    if (refused) {
        spdlog::warn("[transfer] download: path refused: \"{}\": {}", shown, *refused);
        return;
    }
    auto created = destination_.create_file(stream_path);
    if (!created) {
        using Kind = transport::StreamDestination::Failure::Kind;
        switch (created.error().kind) {
            case Kind::Refused:
                spdlog::warn("[transfer] download: path refused: \"{}\": {}", shown, created.error().text);
                break;
            case Kind::NoFreeName:
                spdlog::warn("[transfer] download: no free name for \"{}\"", shown);
                break;
            case Kind::Folders:
                spdlog::warn("[transfer] download: cannot create directories for \"{}\"", shown);
                break;
            case Kind::File:
                spdlog::warn("[transfer] download: cannot create file \"{}\": {}", shown,
                             created.error().text);
                break;
        }
        return;
    }
    // The writer owns this raw descriptor from here on, and close_file() is the one place that
    // closes it.
    fd_ = created->fd;
    const fs::path& target = created->path;
    // Recorded at creation, before any data, so the list also holds files that are later cut short
    // or fail to write. The path is the one actually created, which may differ from the stream's
    // when that name was taken.
    written_.push_back(target);
    spdlog::debug("[transfer] download: file begin \"{}\" ({} bytes)", shown, size);
}

}  // namespace quarn::app::app_state

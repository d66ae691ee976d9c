/*
 * Unpacks a folder upload stream into files below a destination folder, with the disk work done on
 * the blocking pool. UploadWriteBehind gathers incoming chunks into batches and runs one write
 * task after another; each task feeds its chunks to FolderUploadSink, which decodes frames and
 * creates, fills and closes the files. The sink has no lock and relies on this strict sequence.
 * Its first stream error is kept and stops further work, while a file that ends short is removed
 * and the upload goes on. Call finish after the last chunk and then read result.
 */
#include "server/connection/request_upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/async/spawn_blocking.hpp"
#include "server/connection/log.hpp"

namespace quarn::server::connection {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int error) {
    return std::error_code(error, std::generic_category()).message();
}

}  // namespace

// A destination that could not be determined becomes the sink's first error: later chunks are
// ignored and result reports it. destination_ is therefore set whenever error_ is empty.
FolderUploadSink::FolderUploadSink(std::string task_id, core::SessionId session,
                                   expected<fs::path, std::string> destination)
    : task_id_(std::move(task_id)), session_(session) {
    if (destination)
        destination_ = std::move(*destination);
    else
        error_ = std::move(destination.error());
}

FolderUploadSink::~FolderUploadSink() {
    flush();
}

// Writes out buffered bytes but keeps the file open, without the length check that close_file
// makes. A write error is ignored here.
void FolderUploadSink::flush() {
    if (file_) (void)writer_.flush(file_.get());
}

void FolderUploadSink::push(std::span<const std::uint8_t> chunk) {
    if (error_) return;
    auto frames = decoder_.push(chunk);
    if (!frames) {
        fail("bad upload stream: " + frames.error());
        return;
    }
    for (auto& frame : *frames) {
        // A frame earlier in the same chunk may have failed, and the frames after it must not be
        // written.
        if (error_) return;
        consume(std::move(frame));
    }
}

// Makes folder_ the open descriptor of the file's parent, creating missing levels on the way. The
// previous file must be closed first, because its removal on failure goes through the old folder_.
expected<void, std::string> FolderUploadSink::open_folder(std::string_view folder, std::string_view path) {
    // Consecutive files of one folder reuse its descriptor. The test of folder_ matters for files
    // directly in the destination: their folder name is empty and would otherwise match before
    // anything had been opened.
    if (folder_ && folder == folder_name_) return {};
    folder_.reset();
    if (!root_) {
        const int fd = ::open(destination_->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return unexpected("create failed: " + errno_text(errno));
        root_.reset(fd);
    }
    // The walk replaces its descriptor at each level, so it works on a duplicate and root_ stays
    // open for the next folder. For an empty folder name the duplicate itself becomes folder_.
    transport::detail::UniqueFd at(::dup(root_.get()));
    if (!at) return unexpected("create failed: " + errno_text(errno));
    // Steps through the parts between slashes: "a//b" gives "a", an empty part that is skipped,
    // and "b".
    for (std::size_t start = 0; start < folder.size();) {
        std::size_t end = folder.find('/', start);
        if (end == std::string_view::npos) end = folder.size();
        const std::string name(folder.substr(start, end - start));
        start = end + 1;
        if (name.empty()) continue;
        if (::mkdirat(at.get(), name.c_str(), 0777) != 0 && errno != EEXIST)
            return unexpected("mkdir failed: " + errno_text(errno));
        // Each level is opened relative to its parent and without following a link. Combined with
        // O_DIRECTORY, a link may be reported as ENOTDIR instead of ELOOP, so both lead to the
        // slower path.
        const int next = ::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            // A link (or not a folder): resolved and checked the slow way.
            if (errno == ELOOP || errno == ENOTDIR) return open_folder_through_links(folder, path);
            return unexpected("mkdir failed: " + errno_text(errno));
        }
        at.reset(next);
    }
    folder_ = std::move(at);
    folder_name_ = std::string(folder);
    return {};
}

// Resolves the whole folder path again from the destination, allowing links as long as the target
// stays below it. Levels already made by open_folder are simply found again.
expected<void, std::string> FolderUploadSink::open_folder_through_links(std::string_view folder,
                                                                        std::string_view path) {
    const auto outside = [&] {
        return unexpected("bad upload stream: The path \"" + std::string(path) +
                          "\" leads outside the destination folder.");
    };
    const fs::path target = *destination_ / fs::path(std::string(folder));
    // Checked before anything is made (a link must not get folders made outside), and again on the
    // folder as opened, so that a link planted meanwhile cannot redirect the files.
    if (!transport::path_stays_under(*destination_, target)) return outside();
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) return unexpected("mkdir failed: " + ec.message());
    transport::detail::UniqueFd opened(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!opened) return unexpected("mkdir failed: " + errno_text(errno));
    // The /proc/self/fd entry leads to the folder that the descriptor really holds, whatever the
    // path points to by now.
    if (!transport::path_stays_under(*destination_, "/proc/self/fd/" + std::to_string(opened.get())))
        return outside();
    folder_ = std::move(opened);
    folder_name_ = std::string(folder);
    return {};
}

// Splits at the last slash: "a/b/c.txt" gives folder "a/b" and leaf "c.txt", while "c.txt" alone
// goes into the destination itself.
void FolderUploadSink::begin_file(const transport::FolderFileBegin& begin) {
    const std::string_view path = begin.path;
    const std::size_t slash = path.rfind('/');
    const std::string_view folder =
        slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    const std::string_view leaf = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (auto opened = open_folder(folder, path); !opened) {
        fail(opened.error());
        return;
    }
    // A name that exists already gets the first free copy name; O_EXCL makes the choice and the create
    // one step.
    int fd = -1;
    std::string name;
    for (int n = 0; n <= transport::kMaxCopyNumber; ++n) {
        name = transport::copy_name(leaf, n);
        fd =
            ::openat(folder_.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        // Only a taken name leads to another try. If all numbers up to kMaxCopyNumber are taken,
        // errno is still EEXIST and the upload fails with that text.
        if (fd >= 0 || errno != EEXIST) break;
    }
    if (fd < 0) {
        fail("create failed: " + errno_text(errno));
        return;
    }
    if (connection_log()->should_log(spdlog::level::debug))
        connection_log()->debug("upload: file begin task_id={} path={} size={}", task_id_,
                                (*destination_ / folder / name).string(), begin.size);
    file_ = transport::detail::UniqueFd(fd);
    // The name really created, possibly a copy name. Removal must use this one, since the sender's
    // path could name a file that was there before.
    file_leaf_ = std::move(name);
    file_name_ = begin.path;
    file_size_ = begin.size;
    file_received_ = 0;
}

void FolderUploadSink::consume(transport::FolderFrame frame) {
    if (auto* begin = std::get_if<transport::FolderFileBegin>(&frame)) {
        // A begin also ends a file whose own end frame never came. Closing may fail the stream, so
        // the error is tested before the next file is opened.
        close_file();
        if (!error_) begin_file(*begin);
        return;
    }
    if (auto* chunk = std::get_if<transport::FolderChunk>(&frame)) {
        // Data without an open file is dropped and not counted.
        if (!file_) return;
        if (auto written = writer_.write(file_.get(), chunk->data); !written) {
            fail("write failed: " + written.error().message());
            return;
        }
        // Counts what the writer accepted, including bytes of files that are later removed for
        // ending short.
        bytes_ += chunk->data.size();
        file_received_ += chunk->data.size();
        return;
    }
    if (std::holds_alternative<transport::FolderFileEnd>(frame)) {
        close_file();
        return;
    }
    if (auto* error = std::get_if<transport::FolderError>(&frame)) {
        fail("cancelled: " + error->text);
        return;
    }
    if (auto* skip = std::get_if<transport::FolderSkip>(&frame)) {
        connection_log()->warn("upload: file skipped task_id={} path={} reason={}", task_id_, skip->path,
                               skip->reason);
    }
}

// The buffer is flushed while the descriptor is still open, and a failed flush removes the file
// through fail.
void FolderUploadSink::close_file() {
    if (!file_) return;
    if (auto flushed = writer_.flush(file_.get()); !flushed) {
        fail("write failed: " + flushed.error().message());
        return;
    }
    file_.reset();
    // More bytes than declared still count as complete, as when a file grew while being sent. With
    // 10 declared and 7 received, the file is removed and reported as 3 bytes short.
    if (file_received_ >= file_size_) {
        ++files_;
        return;
    }
    // Never leave a truncated file under the name of the whole one.
    ::unlinkat(folder_.get(), file_leaf_.c_str(), 0);
    connection_log()->warn("upload: file ended short task_id={} path={} received={} declared={}", task_id_,
                           file_name_, file_received_, file_size_);
    // The first short file is described in full and later ones are just counted, which keeps the
    // message short. error_ stays empty, so the following files are still written.
    if (short_files_) {
        ++more_short_files_;
        return;
    }
    short_files_ = "Upload of " + file_name_ + " ended " + std::to_string(file_size_ - file_received_) +
                   " bytes short of its " + std::to_string(file_size_) + " bytes";
}

// Gives a file still open at the end of the stream the same length check as any other.
void FolderUploadSink::finish() {
    close_file();
}

// The first failure wins. Buffered bytes are discarded because the file they belong to is removed;
// files completed earlier stay in place.
void FolderUploadSink::fail(std::string text) {
    if (error_) return;
    connection_log()->warn("upload: stream failed mid-transfer task_id={} error={}", task_id_, text);
    error_ = std::move(text);
    writer_.discard();
    if (file_) {
        file_.reset();
        ::unlinkat(folder_.get(), file_leaf_.c_str(), 0);
    }
}

// A stream error takes precedence over short files. With three short files the text describes the
// first and ends in "(and 2 more files)".
core::protocol::UploadResult FolderUploadSink::result() const {
    auto error = error_;
    if (!error && short_files_) {
        error = *short_files_;
        if (more_short_files_ > 0)
            *error += " (and " + std::to_string(more_short_files_) +
                      (more_short_files_ == 1 ? " more file)" : " more files)");
    }
    return core::protocol::UploadResult{task_id_, session_, files_, bytes_, std::move(error)};
}

UploadWriteBehind::UploadWriteBehind(std::unique_ptr<FolderUploadSink> sink,
                                     boost::asio::any_io_executor executor)
    : sink_(std::move(sink)), executor_(std::move(executor)) {}

// A destructor cannot await, so the remaining chunks are just handed to a task, which shares
// ownership of the sink.
UploadWriteBehind::~UploadWriteBehind() {
    if (!gathered_.empty()) write_gathered();
}

// Each task joins the one before it, so batches reach the sink in arrival order and never at the
// same time, even when the caller has not waited.
void UploadWriteBehind::write_gathered() {
    auto previous = std::move(writing_);
    writing_ = common::async::spawn(executor_,
                                    [sink = sink_, batch = std::move(gathered_),
                                     previous = std::move(previous)]() mutable -> Async<void> {
                                        if (previous) (void)co_await previous->join();
                                        auto job = [sink, batch = std::move(batch)] {
                                            for (const auto& chunk : batch)
                                                sink->push(chunk);
                                        };
                                        co_await common::async::spawn_blocking(std::move(job));
                                    });
    // A moved-from vector has no guaranteed content, so it is cleared before new chunks are
    // gathered.
    gathered_.clear();
    gathered_bytes_ = 0;
}

Async<void> UploadWriteBehind::push(std::vector<std::uint8_t> chunk) {
    gathered_bytes_ += chunk.size();
    gathered_.push_back(std::move(chunk));
    if (gathered_bytes_ < kBatchBytes) co_return;
    // Waiting here slows the sender to the speed of the disk: at most one batch is being written
    // while another is gathered. The chunk that crosses kBatchBytes still belongs to the current
    // batch.
    if (writing_) (void)co_await writing_->join();
    write_gathered();
}

// Stops without treating the stream as complete: what arrived is written, but an open file is
// neither checked nor counted. finish does both.
Async<void> UploadWriteBehind::close() {
    if (!gathered_.empty()) write_gathered();
    if (writing_) (void)co_await writing_->join();
    writing_.reset();
    auto job = [sink = sink_] { sink->flush(); };
    co_await common::async::spawn_blocking(std::move(job));
}

// The sink is returned after its last job has ended, so the caller can read result without a write
// still running.
Async<std::shared_ptr<FolderUploadSink>> UploadWriteBehind::finish() {
    if (!gathered_.empty()) write_gathered();
    if (writing_) (void)co_await writing_->join();
    writing_.reset();
    auto job = [sink = sink_] { sink->finish(); };
    co_await common::async::spawn_blocking(std::move(job));
    co_return sink_;
}

}  // namespace quarn::server::connection

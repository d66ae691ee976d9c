#include "server/connection/request_upload.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "server/connection/log.hpp"

namespace quarn::server::connection {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int error) {
    return std::error_code(error, std::generic_category()).message();
}

}  // namespace

FolderUploadSink::FolderUploadSink(std::string task_id, core::SessionId session,
                                   expected<fs::path, std::string> destination)
    : task_id_(std::move(task_id)), session_(session) {
    if (destination)
        destination_ = std::move(*destination);
    else
        error_ = std::move(destination.error());
}

FolderUploadSink::~FolderUploadSink() {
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
        if (error_) return;
        consume(std::move(frame));
    }
}

void FolderUploadSink::consume(transport::FolderFrame frame) {
    if (auto* begin = std::get_if<transport::FolderFileBegin>(&frame)) {
        close_file();
        auto joined = transport::resolve_stream_path(*destination_, begin->path);
        if (!joined) {
            fail("bad upload stream: " + joined.error());
            return;
        }
        const fs::path target = transport::unique_destination_path(*joined);
        connection_log()->debug("upload: file begin task_id={} path={} size={}", task_id_, target.string(),
                                begin->size);
        std::error_code ec;
        fs::create_directories(target.parent_path(), ec);
        if (ec) {
            fail("mkdir failed: " + ec.message());
            return;
        }
        // A folder made above may be a link planted meanwhile; the final check is on the real parent.
        if (!transport::path_stays_under(*destination_, target.parent_path())) {
            fail("bad upload stream: The path \"" + begin->path + "\" leads outside the destination folder.");
            return;
        }
        const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0) {
            fail("create failed: " + errno_text(errno));
            return;
        }
        file_ = transport::detail::UniqueFd(fd);
        file_target_ = target;
        file_name_ = begin->path;
        file_size_ = begin->size;
        file_received_ = 0;
        return;
    }
    if (auto* chunk = std::get_if<transport::FolderChunk>(&frame)) {
        if (!file_) return;
        if (auto written = writer_.write(file_.get(), chunk->data); !written) {
            fail("write failed: " + written.error().message());
            return;
        }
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

void FolderUploadSink::close_file() {
    if (!file_) return;
    if (auto flushed = writer_.flush(file_.get()); !flushed) {
        fail("write failed: " + flushed.error().message());
        return;
    }
    file_.reset();
    if (file_received_ >= file_size_) {
        ++files_;
        return;
    }
    // Never leave a truncated file under the name of the whole one.
    ::unlink(file_target_.c_str());
    connection_log()->warn("upload: file ended short task_id={} path={} received={} declared={}", task_id_,
                           file_name_, file_received_, file_size_);
    if (short_files_) {
        ++more_short_files_;
        return;
    }
    short_files_ = "Upload of " + file_name_ + " ended " + std::to_string(file_size_ - file_received_) +
                   " bytes short of its " + std::to_string(file_size_) + " bytes";
}

void FolderUploadSink::finish() {
    close_file();
}

void FolderUploadSink::fail(std::string text) {
    if (error_) return;
    connection_log()->warn("upload: stream failed mid-transfer task_id={} error={}", task_id_, text);
    error_ = std::move(text);
    writer_.discard();
    if (file_) {
        file_.reset();
        ::unlink(file_target_.c_str());
    }
}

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

}  // namespace quarn::server::connection

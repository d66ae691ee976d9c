#include "server/features/files_transfer.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "common/async/spawn_blocking.hpp"
#include "common/atomic_write.hpp"
#include "common/errno_text.hpp"
#include "common/logging.hpp"
#include "common/shell_quote.hpp"
#include "server/features/blocking_job.hpp"
#include "server/files/path_listing.hpp"
#include "server/session/session_manager.hpp"
#include "transport/detail/unique_fd.hpp"
#include "transport/folder_stream.hpp"
#include "transport/spool.hpp"

namespace quarn::server::features {

namespace protocol = core::protocol;
namespace fs = std::filesystem;
namespace async = common::async;
using transport::OutboundBody;
using transport::ReceivedBody;
using transport::detail::UniqueFd;

using common::errno_text;

namespace {

constexpr std::uint64_t kDiffRangeSizeLimit = 1048576;

auto log() {
    static auto logger = common::logger_for("quarn_server::features::files");
    return logger;
}

FileStatus write_all(int fd, const std::uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return unexpected(errno_text(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// Writes a received body into `fd`: bytes in memory as they are, a spooled body copied from its file
// (within the kernel where it can). The number of bytes written.
expected<std::uint64_t, std::string> write_body(const ReceivedBody& body, int fd) {
    if (const auto* bytes = body.bytes()) {
        if (auto ok = write_all(fd, bytes->data(), bytes->size()); !ok) return unexpected(ok.error());
        return bytes->size();
    }
    const auto* spooled = body.temp_file();
    if (spooled == nullptr) return 0;
    const std::uint64_t length = spooled->length();
    loff_t offset = 0;
    bool in_kernel = true;
    std::vector<std::uint8_t> buffer;
    while (static_cast<std::uint64_t>(offset) < length) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length - offset, 1 << 20));
        if (in_kernel) {
            const ssize_t n = ::copy_file_range(spooled->fd(), &offset, fd, nullptr, want, 0);
            if (n > 0) continue;
            if (n == 0) return unexpected(std::string("the spooled body ended early"));
            if (errno == EINTR) continue;
            if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
                return unexpected(errno_text(errno));
            in_kernel = false;
            buffer.resize(1 << 20);
        }
        const ssize_t n = ::pread(spooled->fd(), buffer.data(), want, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return unexpected(errno_text(errno));
        }
        if (n == 0) return unexpected(std::string("the spooled body ended early"));
        if (auto ok = write_all(fd, buffer.data(), static_cast<std::size_t>(n)); !ok)
            return unexpected(ok.error());
        offset += n;
    }
    return length;
}

bool valid_temp_file_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// The input that types a path into a shell: single-quoted, a space after it, inside bracketed-paste
// markers when the terminal wants them. Refused when the path holds a control character.
expected<std::vector<std::uint8_t>, std::string> quoted_path_input(const std::string& path, bool bracketed) {
    auto quoted = common::shell_quoted_path(path);
    if (!quoted) return unexpected(quoted.error());
    std::string text;
    if (bracketed) text += "\x1b[200~";
    text += *quoted + " ";
    if (bracketed) text += "\x1b[201~";
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

}  // namespace

Async<expected<FileRead, std::string>> read_file_transport(WorkspaceFiles& files,
                                                           protocol::FetchFile request) {
    auto base = co_await files.base_folder(request.session_id);
    if (!base) co_return unexpected(base.error());
    FileRead out;
    out.message = protocol::FileContent{request.session_id, request.path, {}, {}, std::nullopt};
    auto resolved = files::resolve_filesystem_path(*base, request.path);
    if (!resolved) co_return unexpected(resolved.error());
    if (!*resolved) {
        out.message.error = "Invalid path";
        co_return out;
    }

    struct Opened {
        std::optional<std::string> answer;  // a file-level problem for the FileContent
        std::string failure;                // a failure of the handler
        UniqueFd fd;                        // a large file to stream, else its content is `data`
        std::uint64_t length = 0;
        std::vector<std::uint8_t> data;
        std::vector<core::FileDiffRange> ranges;
    };
    auto job = [path = **resolved, max_size = request.max_size, base = *base,
                diff = files.options().diff_ranges]() -> Opened {
        Opened opened;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            opened.answer = "Failed to read file: " + errno_text(errno);
            return opened;
        }
        if (!S_ISREG(st.st_mode)) {
            opened.answer = "Not a file";
            return opened;
        }
        const auto size = static_cast<std::uint64_t>(st.st_size);
        if (size > max_size) {
            opened.answer =
                "File too large: " + std::to_string(size) + " > " + std::to_string(max_size) + " bytes";
            return opened;
        }
        if (size < kDiffRangeSizeLimit && base && diff) {
            if (auto ranges = diff(*base, path); ranges && *ranges) opened.ranges = std::move(**ranges);
        }
        // Non-blocking, so that a FIFO put in the file's place cannot hold the open.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            opened.failure = errno_text(errno);
            return opened;
        }
        opened.fd = UniqueFd(fd);
        struct stat now {};
        if (::fstat(fd, &now) != 0) {
            opened.failure = errno_text(errno);
            return opened;
        }
        if (!S_ISREG(now.st_mode)) {
            opened.answer = "Not a file";
            return opened;
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        opened.length = static_cast<std::uint64_t>(now.st_size);
        // Small files, and files whose size says nothing (/proc, /sys), are read to their end here; a
        // large one streams from the file with the length it has now.
        if (opened.length < kDiffRangeSizeLimit) {
            auto data = read_to_end(fd, max_size);
            if (data)
                opened.data = std::move(*data);
            else
                opened.answer = std::move(data.error());
            opened.fd = UniqueFd();
        }
        return opened;
    };
    Opened opened = co_await async::spawn_blocking(std::move(job));
    if (!opened.failure.empty()) co_return unexpected(std::move(opened.failure));
    if (opened.answer) {
        out.message.error = std::move(opened.answer);
        co_return out;
    }
    out.message.diff_ranges = std::move(opened.ranges);
    out.body = opened.fd ? OutboundBody::from_open_file(std::move(opened.fd), opened.length)
                         : OutboundBody::from_vec(std::move(opened.data));
    co_return out;
}

Async<expected<DownloadAnswer, std::string>> download_transport(WorkspaceFiles& files,
                                                                protocol::DownloadStart request) {
    log()->info("download: request received task_id={} session={} paths={}", request.task_id,
                request.session_id.to_string(), request.paths.size());
    auto base = co_await files.base_folder(request.session_id);
    if (!base) co_return unexpected(base.error());
    std::vector<transport::FolderStreamEntry> items;
    std::vector<std::uint8_t> skips;
    for (const auto& entry : request.paths) {
        auto resolved = files::resolve_filesystem_path(*base, entry);
        if (!resolved) co_return unexpected(resolved.error());
        if (*resolved) {
            items.push_back({fs::path(**resolved), std::string()});
            continue;
        }
        const fs::path entry_path(entry);
        const std::string name = entry_path.has_filename() ? entry_path.filename().string() : entry;
        transport::FolderFrameWriter::skip(skips, name, "invalid path");
    }
    DownloadAnswer answer;
    answer.message = protocol::DownloadResult{request.task_id, request.session_id, 0, 0, std::nullopt};
    if (items.empty()) {
        log()->warn("download: failed before streaming task_id={}", request.task_id);
        answer.message.error = "Invalid path";
        co_return answer;
    }
    log()->info("download: streaming items task_id={} items={}", request.task_id, items.size());
    auto reader = std::make_unique<transport::FolderStreamReader>(std::move(items));
    reader->prepend(skips);
    answer.body = OutboundBody::from_source(std::move(reader));
    co_return answer;
}

Async<protocol::TempFileUploadResult> upload_temp_file(WorkspaceFiles& files,
                                                       protocol::TempFileUploadStart request,
                                                       ReceivedBody body) {
    log()->info("temporary file upload request task_id={} session={} body={}", request.task_id,
                request.session_id.to_string(), body_kind_label(&body));
    protocol::TempFileUploadResult result{request.task_id, request.session_id, std::nullopt, 0, std::nullopt};
    auto fail = [&](std::string text) {
        log()->warn("temporary file upload failed task_id={} error={}", request.task_id, text);
        result.path.reset();
        result.bytes = 0;
        result.error = std::move(text);
        return result;
    };
    if (!valid_temp_file_name(request.file_name)) co_return fail("Invalid temporary file name");
    if (const auto c = common::find_unsafe_name_character(request.file_name))
        co_return fail("Invalid temporary file name: " + common::unsafe_character_reason(*c));

    const fs::path root = files.options().paste_dir.empty() ? transport::per_user_temp_dir() / "quarn-paste"
                                                            : files.options().paste_dir;
    const fs::path folder = root / common::random_uuid_v4();
    const fs::path file = folder / request.file_name;
    // The path is checked before anything is written, so that a path that cannot be typed leaves nothing.
    std::vector<std::uint8_t> typed;
    if (const auto* insert = std::get_if<core::TempFileInsertIntoTerminal>(&request.usage)) {
        auto input = quoted_path_input(file.string(), insert->bracketed_paste);
        if (!input) co_return fail("Failed to insert temporary file path: " + input.error());
        typed = std::move(*input);
    }
    auto shared_body = std::make_shared<ReceivedBody>(std::move(body));
    auto job = [root, folder, file, shared_body]() -> expected<std::uint64_t, std::string> {
        if (auto made = transport::ensure_private_dir(root); !made)
            return unexpected("Failed to create temporary directory: " + made.error().message());
        if (::mkdir(folder.c_str(), 0700) != 0)
            return unexpected("Failed to create temporary directory: " + errno_text(errno));
        if (shared_body->size() == 0) return unexpected(std::string("Temporary file is empty"));
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return unexpected("Failed to write temporary file: " + errno_text(errno));
        UniqueFd owned(fd);
        auto written = write_body(*shared_body, fd);
        if (!written) return unexpected("Failed to write temporary file: " + written.error());
        return *written;
    };
    auto written = co_await async::spawn_blocking(std::move(job));
    if (!written) co_return fail(written.error());

    if (!typed.empty()) {
        auto forwarded = co_await files.forward_input(request.session_id, std::move(typed));
        if (!forwarded) co_return fail("Failed to insert temporary file path: " + forwarded.error());
    }
    log()->info("temporary file uploaded task_id={} bytes={}", request.task_id, *written);
    result.path = file.string();
    result.bytes = *written;
    co_return result;
}

Async<expected<protocol::SaveFileResult, std::string>> save_file_body(WorkspaceFiles& files,
                                                                      protocol::SaveFile request,
                                                                      ReceivedBody body) {
    auto answer = [&](std::optional<std::string> error) {
        if (error)
            log()->warn("SaveFile failed session={} path={} error={}", request.session_id.to_string(),
                        request.path, *error);
        return protocol::SaveFileResult{request.session_id, request.path, std::move(error)};
    };
    auto fs_error = [](std::string text) {
        return session::SessionError::file_system_error(std::move(text)).message();
    };
    auto base = co_await files.base_folder(request.session_id);
    if (!base) co_return answer(base.error());
    auto resolved = files::resolve_filesystem_path(*base, request.path);
    if (!resolved) co_return answer(fs_error(resolved.error()));
    if (!*resolved) co_return answer(std::string("Invalid path"));
    const fs::path target(**resolved);

    auto shared_body = std::make_shared<ReceivedBody>(std::move(body));
    auto job = [target, shared_body]() -> FileStatus {
        std::error_code ec;
        if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
        if (ec) return unexpected(ec.message());
        return save_file(target, shared_body->size(), [&](int fd) -> FileStatus {
            auto written = write_body(*shared_body, fd);
            if (!written) return unexpected(written.error());
            return {};
        });
    };
    auto ran = co_await run_blocking(std::move(job));
    const FileStatus saved = ran ? std::move(*ran) : FileStatus(unexpected(ran.error()));
    if (!saved) co_return answer(fs_error(saved.error()));
    co_await files.record_recent_file_and_broadcast(request.session_id, request.path);
    co_return answer(std::nullopt);
}

Async<expected<fs::path, std::string>> upload_destination(WorkspaceFiles& files, core::SessionId session,
                                                          std::string dst_dir) {
    auto shared = co_await files.manager()->get_session(session);
    if (!shared) co_return unexpected(std::string("Session not found"));
    auto base = co_await files.base_folder(session);
    if (!base) co_return unexpected(std::string("Session not found"));
    auto resolved = files::resolve_filesystem_path(*base, dst_dir);
    if (!resolved) co_return unexpected(resolved.error());
    if (!*resolved) co_return unexpected(std::string("Invalid destination path"));
    fs::path folder(**resolved);
    auto job = [folder]() -> FileStatus {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) return unexpected("Failed to create destination: " + ec.message());
        return {};
    };
    if (auto made = co_await async::spawn_blocking(std::move(job)); !made) co_return unexpected(made.error());
    co_return folder;
}

}  // namespace quarn::server::features

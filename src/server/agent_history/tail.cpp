/*
 * Reads history files within fixed byte limits and looks up their modification times. The readers
 * open the path through File, which accepts regular files only and notes the size at that moment,
 * and then fetch bytes by offset with read_at. Compressed logs go through decompress, which stops
 * at a limit on the output, not on the input. Missing files and read errors come back as an empty
 * optional or false, which callers can tell from an empty file.
 */
#include "server/agent_history/tail.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <system_error>

#include "server/agent_history/text.hpp"

namespace quarn::server::agent_history {

namespace {

// An open regular file; closed on scope exit. Opened without following a FIFO or device into a block.
class File {
public:
    // The check runs on the open descriptor, so it holds for the very file that is read later,
    // even if the path is replaced meanwhile. O_NONBLOCK keeps the open of a FIFO without a writer
    // from waiting.
    explicit File(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {
        if (fd_ < 0) return;
        struct stat info {};
        if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        size_ = static_cast<std::uint64_t>(info.st_size);
    }
    ~File() {
        if (fd_ >= 0) ::close(fd_);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    bool ok() const { return fd_ >= 0; }
    std::uint64_t size() const { return size_; }
    // Up to `count` bytes from `offset` (fewer at the end of the file); nothing on an error.
    std::optional<std::string> read_at(std::uint64_t offset, std::uint64_t count) const {
        // pread takes its own offset and leaves the file position alone, which lets this method be
        // const and be called in any order.
        std::string out;
        std::uint64_t done = 0;
        bool failed = false;
        // Filled by pread straight away: no zero fill of a buffer of up to 256 MiB first.
        out.resize_and_overwrite(count, [&](char* data, std::size_t) {
            while (done < count) {
                const auto got = ::pread(fd_, data + done, count - done, static_cast<off_t>(offset + done));
                if (got < 0) {
                    // A signal can interrupt a read before any byte arrives; that is retried, not
                    // reported.
                    if (errno == EINTR) continue;
                    failed = true;
                    break;
                }
                // Zero bytes means the end of the file, for instance when it shrank after it was
                // opened; what was read so far is kept.
                if (got == 0) break;
                done += static_cast<std::uint64_t>(got);
            }
            // The returned count becomes the string's length, so a short read leaves no unset
            // bytes at its end.
            return static_cast<std::size_t>(done);
        });
        if (failed) return std::nullopt;
        return out;
    }

private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

bool is_zstd_log(const fs::path& path) {
    return path.filename().string().ends_with(".jsonl.zstd");
}

// Decompresses from `file` until `cap` bytes are out or `stop` says so; nothing on a corrupt stream.
template <class Stop>
std::optional<std::string> decompress(const File& file, std::uint64_t cap, Stop stop) {
    std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> context(ZSTD_createDCtx(), &ZSTD_freeDCtx);
    if (!context) return std::nullopt;
    std::string out;
    std::string chunk(ZSTD_DStreamOutSize(), '\0');
    std::uint64_t offset = 0;
    const std::size_t in_size = ZSTD_DStreamInSize();
    // The limit is on decompressed bytes, as a small file can expand enormously. When the input
    // runs out first, even inside a frame, what came out so far is returned.
    while (out.size() < cap) {
        auto input = file.read_at(offset, in_size);
        if (!input) return std::nullopt;
        if (input->empty()) break;
        offset += input->size();
        ZSTD_inBuffer in{input->data(), input->size(), 0};
        // One input piece can yield more than one chunk of output, so the decoder is called until
        // it has taken the whole piece.
        while (in.pos < in.size && out.size() < cap) {
            ZSTD_outBuffer buffer{chunk.data(), chunk.size(), 0};
            const auto result = ZSTD_decompressStream(context.get(), &buffer, &in);
            if (ZSTD_isError(result)) return std::nullopt;
            // The last chunk is trimmed so that the result never exceeds cap.
            out.append(chunk.data(), std::min<std::uint64_t>(buffer.pos, cap - out.size()));
            if (stop(out)) return out;
        }
    }
    return out;
}

}  // namespace

std::optional<std::string> open_conversation_tail(const fs::path& path) {
    File file(path);
    if (!file.ok()) return std::nullopt;
    if (file.size() <= kConversationTailBytes) return file.read_at(0, file.size());
    // For a file 100 bytes over the limit, start is 100 and the read begins at byte 99. The size
    // test above guarantees that start is at least 1.
    const std::uint64_t start = file.size() - kConversationTailBytes;
    // The byte before the cut tells whether the tail starts at a whole line.
    auto text = file.read_at(start - 1, kConversationTailBytes + 1);
    if (!text || text->empty()) return std::nullopt;
    if ((*text)[0] == '\n') return text->substr(1);
    const auto newline = text->find('\n');
    // The tail lies wholly inside one line longer than the limit: an empty text, not an error.
    if (newline == std::string::npos) return std::string();
    return text->substr(newline + 1);
}

std::optional<std::string> read_file_head(const fs::path& path, std::uint64_t bytes) {
    File file(path);
    if (!file.ok()) return std::nullopt;
    // Taking the smaller of the two keeps a large limit from allocating more than the file holds.
    return file.read_at(0, std::min(file.size(), bytes));
}

std::optional<std::string> read_whole_file(const fs::path& path, std::uint64_t cap) {
    File file(path);
    if (!file.ok()) return std::nullopt;
    if (file.size() > cap) {
        spdlog::warn("[ai-history] not reading {}: {} bytes is more than the {} bytes read of a history file",
                     path.string(), file.size(), cap);
        return std::nullopt;
    }
    return file.read_at(0, file.size());
}

bool for_each_file_line(const fs::path& path, const LineVisitor& visit) {
    File file(path);
    if (!file.ok()) return false;
    if (file.size() > kWholeFileCapBytes) {
        spdlog::warn("[ai-history] not reading {}: {} bytes is more than the {} bytes read of a history file",
                     path.string(), file.size(), kWholeFileCapBytes);
        return false;
    }
    // Lines are found in 64 KiB pieces. One that lies within a piece is passed on as a view
    // without copying; one that crosses a boundary is collected in pending. The view given to
    // visit is valid only during that call.
    constexpr std::uint64_t kPiece = 64 * 1024;
    // The part of a line that began in an earlier piece; dropped once the line is too long to keep.
    std::string pending;
    bool too_long = false;
    bool passed_over = false;
    const auto deliver = [&](std::string_view line) {
        if (too_long) {
            passed_over = true;
            // The line still reaches the visitor, as an empty one, so a visitor that counts lines
            // stays in step.
            line = {};
        } else if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        return visit(line);
    };
    // Only what the file held when it was opened: a file still growing is read up to there.
    const std::uint64_t size = file.size();
    std::uint64_t offset = 0;
    while (offset < size) {
        auto piece = file.read_at(offset, std::min(kPiece, size - offset));
        if (!piece) return false;
        if (piece->empty()) break;
        offset += piece->size();
        std::string_view rest = *piece;
        for (;;) {
            const auto newline = rest.find('\n');
            const std::string_view part = rest.substr(0, newline);
            // Checked before appending, so pending never grows beyond the limit. Without a
            // newline, part is the rest of the piece and the line continues in the next one.
            if (!too_long && pending.size() + part.size() > kMaxLineBytes) {
                too_long = true;
                // Swapping with a new string gives the memory back; clear() would normally keep
                // it.
                std::string().swap(pending);
            }
            if (newline == std::string_view::npos) {
                if (!too_long) pending.append(part);
                break;
            }
            rest.remove_prefix(newline + 1);
            bool go_on = true;
            if (pending.empty()) {
                // A line marked too long also comes this way, since its pending text was dropped,
                // and deliver replaces part with an empty line.
                go_on = deliver(part);
            } else {
                if (!too_long) pending.append(part);
                go_on = deliver(pending);
                pending.clear();
            }
            // Reset at each newline, so the mark covers just the line that earned it.
            too_long = false;
            if (!go_on) return true;
        }
    }
    // The last line has no newline after it. When the file ends in one, pending is empty and
    // nothing more is delivered.
    if (!pending.empty() || too_long) deliver(pending);
    if (passed_over)
        spdlog::debug("[ai-history] passed over lines of more than {} bytes in {}", kMaxLineBytes,
                      path.string());
    return true;
}

std::optional<std::string> read_brenn_log(const fs::path& path) {
    File file(path);
    if (!file.ok()) return std::nullopt;
    // One byte above the cap is enough to tell a log that fits exactly from one that is too large,
    // without reading the rest.
    constexpr std::uint64_t kLimit = kBrennLogCapBytes + 1;
    std::optional<std::string> bytes;
    if (is_zstd_log(path))
        bytes = decompress(file, kLimit, [](const std::string&) { return false; });
    else
        bytes = file.read_at(0, std::min(file.size(), kLimit));
    if (!bytes || bytes->size() >= kLimit) return std::nullopt;
    return bytes;
}

std::optional<std::string> read_first_line(const fs::path& path, bool zstd, std::uint64_t cap) {
    // Reads one byte more than cap, so an overlong line shows up as length cap + 1. For compressed
    // files the reading stops after the first chunk of output that contains a newline.
    File file(path);
    if (!file.ok()) return std::nullopt;
    std::optional<std::string> bytes;
    if (zstd)
        bytes = decompress(file, cap + 1,
                           [](const std::string& out) { return out.find('\n') != std::string::npos; });
    else
        bytes = file.read_at(0, std::min(file.size(), cap + 1));
    if (!bytes) return std::nullopt;
    // The line as read, its "\n" included, must fit in `cap`.
    const auto newline = bytes->find('\n');
    // With a cap of 10, nine characters and a newline fit, as do ten characters at the end of the
    // file; ten and a newline do not.
    const auto length = newline == std::string::npos ? bytes->size() : newline + 1;
    if (length > cap) return std::nullopt;
    bytes->resize(newline == std::string::npos ? length : newline);
    if (bytes->ends_with('\r')) bytes->pop_back();
    return bytes;
}

std::optional<std::uint64_t> metadata_modified_secs_opt(const fs::path& path) {
    struct stat info {};
    // Times before 1970 are treated like a missing file, since the result is unsigned.
    if (::stat(path.c_str(), &info) != 0 || info.st_mtim.tv_sec < 0) return std::nullopt;
    return static_cast<std::uint64_t>(info.st_mtim.tv_sec);
}

std::uint64_t metadata_modified_secs(const fs::path& path) {
    // A file that cannot be examined counts as changed just now and so sorts first in
    // sort_paths_by_mtime_desc.
    if (auto secs = metadata_modified_secs_opt(path)) return *secs;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::string metadata_time(const fs::path& path) {
    return format_unix_timestamp_secs(metadata_modified_secs(path));
}

std::vector<fs::path> list_jsonl_files(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return files;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        // Only the name is tested here, so a folder called "x.jsonl" is listed too; File refuses
        // it when it is read.
        if (it->path().extension() == ".jsonl") files.push_back(it->path());
    }
    sort_paths_by_mtime_desc(files);
    return files;
}

void sort_paths_by_mtime_desc(std::vector<fs::path>& paths) {
    // Each time is fetched once, before sorting. Asking during the comparisons would cost many
    // more calls, and a file written meanwhile could make the order inconsistent, which
    // std::stable_sort does not allow.
    std::vector<std::pair<std::uint64_t, fs::path>> keyed;
    keyed.reserve(paths.size());
    for (auto& path : paths)
        keyed.emplace_back(metadata_modified_secs(path), std::move(path));
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    paths.clear();
    for (auto& [secs, path] : keyed)
        paths.push_back(std::move(path));
}

}  // namespace quarn::server::agent_history

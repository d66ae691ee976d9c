/*
 * Turns chosen files and folders into one byte stream of small frames, and turns such a stream
 * back into frames and files. On the sending side read() hands out the bytes in `out_` and calls
 * produce() for the next step of the walk whenever they run out. On the receiving side the decoder
 * accepts input cut at any point and keeps an incomplete frame until the next push.
 * StreamDestination then creates the files, checking that their folders stay below its root. The
 * writer, the decoder and the chunk loop in produce() share one frame layout and must change
 * together.
 */
#include "transport/folder_stream.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "common/shell_quote.hpp"
#include "transport/detail/bytes.hpp"

namespace quarn::transport {

namespace {

constexpr std::size_t kMaxChunk = 65536;                    // bytes of one Chunk frame
constexpr std::size_t kMaxFileRead = std::size_t{1} << 20;  // bytes of one read of a file
// Texts travel behind a 16-bit length, so 65535 bytes is the most that one can hold.
constexpr std::size_t kMaxText = std::numeric_limits<std::uint16_t>::max();

// These values are the first byte of each frame on the wire. The decoder switches on the same
// numbers, so changing one breaks streams between peers that differ.
enum : std::uint8_t { kFileBegin = 1, kChunk = 2, kFileEnd = 3, kEnd = 4, kError = 5, kSkip = 6 };

// Cutting first keeps the length within 16 bits, and the cut falls between characters, so a long
// name does not end in half a UTF-8 sequence.
void put_text16(std::vector<std::uint8_t>& out, std::string_view text) {
    const std::string_view cut = detail::utf8_prefix(text, kMaxText);
    detail::put_le<std::uint16_t>(out, static_cast<std::uint16_t>(cut.size()));
    detail::put_bytes(out, cut);
}

std::string text_at(const std::uint8_t* p, std::size_t n) {
    return detail::lossy_utf8(std::span(p, n));
}

// Call it right after the failed call, before anything else can change errno.
std::error_code last_error() {
    return std::error_code(errno, std::generic_category());
}

// The name of a chosen entry in the stream: its given name, else its file name.
std::string entry_name(const FolderStreamEntry& entry) {
    if (!entry.name.empty()) return entry.name;
    return detail::lossy_utf8(entry.path.lexically_normal().filename().native());
}

// The child is decoded leniently, so the stream name can differ from the bytes on disk. Files are
// therefore opened by their directory entry, not by this name.
std::string join_name(const std::string& parent, std::string_view child) {
    std::string name = detail::lossy_utf8(child);
    return parent.empty() ? name : parent + "/" + name;
}

// A name holding characters the receiver refuses becomes a Skip frame, those characters escaped.
bool skip_unsafe_name(std::vector<std::uint8_t>& out, const std::string& stream_name) {
    if (!common::find_unsafe_name_character(stream_name)) return false;
    FolderFrameWriter::skip(out, common::escape_unsafe_characters(stream_name), "unsafe name");
    return true;
}

}  // namespace

// ---- Writer -----------------------------------------------------------------------------------------

void FolderFrameWriter::file_begin(std::vector<std::uint8_t>& out, std::string_view path,
                                   std::uint64_t size) {
    out.push_back(kFileBegin);
    put_text16(out, path);
    detail::put_le<std::uint64_t>(out, size);
}

// The length travels in 32 bits, so `data` must not be larger than that can express. The decoder
// also refuses more bytes than the file's declared size leaves open.
void FolderFrameWriter::chunk(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> data) {
    out.push_back(kChunk);
    detail::put_le<std::uint32_t>(out, static_cast<std::uint32_t>(data.size()));
    detail::put_bytes(out, data);
}

// `missing` is how many of the declared bytes were not sent: a file announced with 100 bytes that
// ended after 60 gives 40.
void FolderFrameWriter::file_end(std::vector<std::uint8_t>& out, std::uint64_t missing) {
    out.push_back(kFileEnd);
    detail::put_le<std::uint64_t>(out, missing);
}

void FolderFrameWriter::end(std::vector<std::uint8_t>& out) {
    out.push_back(kEnd);
}

void FolderFrameWriter::error(std::vector<std::uint8_t>& out, std::string_view text) {
    out.push_back(kError);
    put_text16(out, text);
}

void FolderFrameWriter::skip(std::vector<std::uint8_t>& out, std::string_view path, std::string_view reason) {
    out.push_back(kSkip);
    put_text16(out, path);
    put_text16(out, reason);
}

// ---- Decoder ----------------------------------------------------------------------------------------

quarn::expected<void, std::string> FolderFrameDecoder::fail(std::string text) {
    failed_ = true;
    buffer_.clear();
    return quarn::unexpected(std::move(text));
}

// Decodes as many frames as the input completes. Chunk payload is passed on as it arrives and
// never waits in `buffer_`, so a file's size does not affect the memory kept between pushes; what
// waits is one incomplete header or text frame, at most a Skip of just under 1 + 2 + 65535 + 2 +
// 65535 = 131075 bytes.
quarn::expected<std::vector<FolderFrame>, std::string> FolderFrameDecoder::push(
    std::span<const std::uint8_t> bytes) {
    std::vector<FolderFrame> frames;
    // Input after the end or after a failure is ignored without a new error, so the caller must
    // act on the first one.
    if (finished_ || failed_) return frames;
    // Parse straight from the input unless an incomplete frame waits in the buffer.
    std::span<const std::uint8_t> data = bytes;
    // The waiting bytes are the start of a frame, so the new input has to follow them directly
    // before parsing can resume.
    if (!buffer_.empty()) {
        buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
        data = buffer_;
    }
    std::size_t pos = 0;
    // Handles one frame, or one piece of chunk payload. Before returning false it leaves `pos` and
    // the decoder's state untouched, so the same frame is parsed again from its kind byte once
    // more input is there.
    auto step = [&]() -> quarn::expected<bool, std::string> {  // false: wait for more bytes
        const std::uint8_t* p = data.data() + pos;
        const std::size_t avail = data.size() - pos;
        // Payload has no kind byte, so this test must come before the switch. A chunk of 100 bytes
        // that arrives as 40 and 60 gives two FolderChunk frames.
        if (in_chunk_) {
            if (!open_) {
                auto failed = fail("chunk payload without FileBegin");
                return quarn::unexpected(failed.error());
            }
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_left_, avail));
            frames.push_back(FolderChunk{std::vector<std::uint8_t>(p, p + take)});
            pos += take;
            chunk_left_ -= take;
            open_->received += take;
            if (chunk_left_ == 0) in_chunk_ = false;
            // Dropped once the declared size is reached, so a further chunk needs a new FileBegin.
            // This also keeps `received` below `size` while bytes are due, and the subtraction in
            // the kChunk case cannot wrap.
            if (open_->received >= open_->size) open_.reset();
            return true;
        }
        switch (p[0]) {
            case kFileBegin: {
                // The length field must be complete before it can be read, and only then is the
                // full frame size known: 3 + path + 8.
                if (avail < 3) return false;
                const std::size_t len = detail::get_le<std::uint16_t>(p + 1);
                if (avail < 3 + len + 8) return false;
                std::string path = text_at(p + 3, len);
                // Checked before the frame is handed out, so a caller sees such a path only if it
                // asked for that through `pass_unsafe_paths_`.
                if (!pass_unsafe_paths_ && !is_safe_stream_path(path)) {
                    auto failed = fail("unsafe path in folder stream: \"" +
                                       common::escape_unsafe_characters(path) + "\"");
                    return quarn::unexpected(failed.error());
                }
                const auto size = detail::get_le<std::uint64_t>(p + 3 + len);
                open_ = OpenFile{size, 0};
                frames.push_back(FolderFileBegin{std::move(path), size});
                pos += 3 + len + 8;
                return true;
            }
            case kChunk: {
                if (avail < 5) return false;
                const std::uint32_t len = detail::get_le<std::uint32_t>(p + 1);
                if (!open_) {
                    auto failed = fail("chunk before FileBegin");
                    return quarn::unexpected(failed.error());
                }
                // Checked against the header alone, so an oversized chunk is refused before any of
                // its payload is passed on.
                if (len > open_->size - open_->received) {
                    auto failed = fail("chunk exceeds declared file size");
                    return quarn::unexpected(failed.error());
                }
                pos += 5;
                chunk_left_ = len;
                // An empty chunk has no payload to wait for and gives no frame.
                in_chunk_ = len > 0;
                return true;
            }
            case kFileEnd: {
                if (avail < 9) return false;
                // The file may end before all its bytes came, as happens when it shrank at the
                // sender; the count in the frame tells the caller how many are missing.
                open_.reset();
                frames.push_back(FolderFileEnd{detail::get_le<std::uint64_t>(p + 1)});
                pos += 9;
                return true;
            }
            case kEnd:
                finished_ = true;
                frames.push_back(FolderEnd{});
                pos = data.size();  // nothing after End counts
                return true;
            case kError: {
                if (avail < 3) return false;
                const std::size_t len = detail::get_le<std::uint16_t>(p + 1);
                if (avail < 3 + len) return false;
                // The sender's own error arrives as a normal frame, the last one of the stream,
                // and not as a decoding failure, so the frames before it are still delivered.
                failed_ = true;
                frames.push_back(FolderError{text_at(p + 3, len)});
                pos = data.size();
                return true;
            }
            case kSkip: {
                if (avail < 3) return false;
                const std::size_t plen = detail::get_le<std::uint16_t>(p + 1);
                if (avail < 3 + plen + 2) return false;
                const std::size_t rlen = detail::get_le<std::uint16_t>(p + 3 + plen);
                if (avail < 3 + plen + 2 + rlen) return false;
                frames.push_back(FolderSkip{text_at(p + 3, plen), text_at(p + 5 + plen, rlen)});
                pos += 5 + plen + rlen;
                return true;
            }
            default: {
                auto failed = fail(fmt::format("unknown frame kind 0x{:02x}", p[0]));
                return quarn::unexpected(failed.error());
            }
        }
    };
    while (pos < data.size() && !finished_ && !failed_) {
        auto progressed = step();
        if (!progressed) return quarn::unexpected(progressed.error());
        if (!*progressed) break;
    }
    // What was not parsed is kept for the next push. The caller's bytes are copied because the
    // span need not outlive this call; leftovers already in `buffer_` just move to its front.
    if (finished_ || failed_) {
        buffer_.clear();
    } else if (data.data() == buffer_.data()) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(pos));
    } else {
        buffer_.assign(data.begin() + static_cast<std::ptrdiff_t>(pos), data.end());
    }
    return frames;
}

// ---- Paths ------------------------------------------------------------------------------------------

bool is_safe_stream_path(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    if (common::find_unsafe_name_character(path)) return false;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::string_view part =
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part == "." || part == "..") return false;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return true;
}

// Compares resolved paths part by part, so links and ".." are followed first and "/srv/in2" does
// not count as being under "/srv/in", as it would with a plain prefix test. The candidate need not
// exist. A path that cannot be resolved counts as outside.
bool path_stays_under(const std::filesystem::path& root, const std::filesystem::path& candidate) {
    std::error_code ec;
    const auto base = std::filesystem::weakly_canonical(root, ec);
    if (ec) return false;
    const auto resolved = std::filesystem::weakly_canonical(candidate, ec);
    if (ec) return false;
    auto b = base.begin();
    auto r = resolved.begin();
    for (; b != base.end(); ++b, ++r) {
        if (b->empty() && std::next(b) == base.end()) break;  // a trailing separator
        if (r == resolved.end() || *b != *r) return false;
    }
    return true;
}

// The text check comes first, then the check on disk, which also catches a link below the root
// that leads out of it.
quarn::expected<std::filesystem::path, std::string> resolve_stream_path(const std::filesystem::path& root,
                                                                        std::string_view stream_path) {
    if (!is_safe_stream_path(stream_path)) {
        return quarn::unexpected("Refused the unsafe path \"" +
                                 common::escape_unsafe_characters(stream_path) + "\".");
    }
    std::filesystem::path candidate = root / std::filesystem::path(std::string(stream_path));
    if (!path_stays_under(root, candidate)) {
        return quarn::unexpected("The path \"" + std::string(stream_path) +
                                 "\" leads outside the destination folder.");
    }
    return candidate;
}

// The number goes before the last extension: "a.tar.gz" with 2 gives "a.tar copy 2.gz". A leading
// dot does not start an extension, so ".profile" with 1 gives ".profile copy". With 0 the name
// stays as it is.
std::string copy_name(std::string_view name, int n) {
    if (n == 0) return std::string(name);
    const std::size_t dot = name.rfind('.');
    const bool has_ext = dot != std::string_view::npos && dot != 0;
    const std::string_view stem = has_ext ? name.substr(0, dot) : name;
    const std::string_view ext = has_ext ? name.substr(dot) : std::string_view();
    return n == 1 ? fmt::format("{} copy{}", stem, ext) : fmt::format("{} copy {}{}", stem, n, ext);
}

std::filesystem::path unique_destination_path(const std::filesystem::path& path) {
    // Looks at a link itself and not at its target, so a name held by a dangling link counts as
    // taken.
    const auto exists = [](const std::filesystem::path& p) {
        std::error_code ec;
        return std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found && !ec;
    };
    if (!exists(path)) return path;
    const std::string name = path.filename().string();
    const std::filesystem::path parent = path.parent_path();
    for (int n = 1; n <= kMaxCopyNumber; ++n) {
        auto candidate = parent / copy_name(name, n);
        if (!exists(candidate)) return candidate;
    }
    // With all numbers used up the original path comes back, so the result is not always a free
    // name.
    return path;
}

// ---- Destination ------------------------------------------------------------------------------------

namespace {

// `relative` opened with `flags` beneath the folder `dir_fd`: the kernel refuses ".." out of it, absolute
// links, links that lead out (EXDEV) and the links of /proc (ELOOP).
int open_beneath(int dir_fd, const std::string& relative, int flags) {
    // Zeroed because the kernel rejects a call with unexpected values here, such as a mode without
    // a file being created.
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(::syscall(SYS_openat2, dir_fd, relative.c_str(), &how, sizeof how));
}

}  // namespace

// Touches nothing on disk; the root is made and opened by the first create_file() that passes the
// path check.
StreamDestination::StreamDestination(std::filesystem::path root) : root_(std::move(root)) {}

StreamDestination::~StreamDestination() {
    if (root_fd_ >= 0) ::close(root_fd_);
}

// Opens the folder `relative` below the root and makes the levels that do not exist. The caller
// owns the returned descriptor. `stream_path` serves the error text alone. create_file() must have
// opened the root before.
quarn::expected<int, StreamDestination::Failure> StreamDestination::open_folder(
    std::string_view relative, std::string_view stream_path) {
    const auto failed = [](int error) {
        return quarn::unexpected(Failure{Failure::Kind::Folders, std::strerror(error)});
    };
    const auto outside = [&] {
        return quarn::unexpected(
            Failure{Failure::Kind::Refused,
                    "The path \"" + std::string(stream_path) + "\" leads outside the destination folder."});
    };
    // One folder below the root: where the kernel resolves beneath a folder, it checks; else the
    // resolved path is.
    const auto open_one = [&](const std::string& folder) -> quarn::expected<int, Failure> {
        if (beneath_) {
            const int fd = open_beneath(root_fd_, folder, O_PATH | O_DIRECTORY);
            if (fd >= 0) return fd;
            if (errno == EXDEV) return outside();
            return failed(errno);
        }
        if (!path_stays_under(root_, root_ / folder)) return outside();
        const int fd = ::openat(root_fd_, folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return failed(errno);
        return fd;
    };
    const std::string folder(relative);
    if (beneath_) {
        // Most entries land in a folder that an earlier one made.
        const int fd = open_beneath(root_fd_, folder, O_PATH | O_DIRECTORY);
        if (fd >= 0) return fd;
        if (errno == EXDEV) return outside();
        // Just a missing level leads on to the loop; any other error would come back there too.
        if (errno != ENOENT) return failed(errno);
    }
    // Made one level at a time, each inside the folder just opened beneath the root.
    detail::UniqueFd current;
    // For "a/b/c" the loop makes "a" in the root, "b" in "a" and "c" in "b", and after each step
    // opens "a", "a/b" and "a/b/c" from the root again, so each level is checked as a whole path.
    for (std::size_t start = 0;;) {
        const std::size_t slash = folder.find('/', start);
        const std::string name = folder.substr(start, slash == std::string::npos ? slash : slash - start);
        // A name that already exists is fine here, because open_one() then decides whether it is a
        // folder that may be used.
        if (::mkdirat(current ? current.get() : root_fd_, name.c_str(), 0777) != 0 && errno != EEXIST)
            return failed(errno);
        auto next = open_one(folder.substr(0, slash));
        if (!next) return quarn::unexpected(next.error());
        // Closes the level above, so one folder at most is held at a time.
        current.reset(*next);
        if (slash == std::string::npos) return current.release();
        start = slash + 1;
    }
}

// Creates a new file for the stream path and never opens an existing one: if the name is taken it
// goes on to "name copy", "name copy 2" and so on up to kMaxCopyNumber. The result holds the open
// file and the path it really got, which can differ from the one asked for.
quarn::expected<StreamDestination::Created, StreamDestination::Failure> StreamDestination::create_file(
    std::string_view stream_path) {
    if (!is_safe_stream_path(stream_path))
        return quarn::unexpected(
            Failure{Failure::Kind::Refused,
                    "Refused the unsafe path \"" + common::escape_unsafe_characters(stream_path) + "\"."});
    if (root_fd_ < 0) {
        std::error_code ec;
        // The error is not looked at because the open below fails with its own reason if the
        // folder is not there.
        std::filesystem::create_directories(root_, ec);
        root_fd_ = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (root_fd_ < 0) return quarn::unexpected(Failure{Failure::Kind::Folders, std::strerror(errno)});
        // A kernel before 5.6, or a filter that refuses the call: folders are checked by their path.
        const int probe = open_beneath(root_fd_, ".", O_PATH | O_DIRECTORY);
        if (probe >= 0)
            ::close(probe);
        else
            beneath_ = false;
    }
    const std::size_t slash = stream_path.rfind('/');
    const std::string_view folder =
        slash == std::string_view::npos ? std::string_view() : stream_path.substr(0, slash);
    const std::string_view name =
        slash == std::string_view::npos ? stream_path : stream_path.substr(slash + 1);
    // Closes the folder on return; the created file stays open without it.
    detail::UniqueFd dir;
    if (!folder.empty()) {
        auto opened = open_folder(folder, stream_path);
        if (!opened) return quarn::unexpected(opened.error());
        dir.reset(*opened);
    }
    const int dir_fd = dir ? dir.get() : root_fd_;
    // O_EXCL takes the first free name at once and never follows a link left at it.
    for (int n = 0; n <= kMaxCopyNumber; ++n) {
        const std::string candidate = copy_name(name, n);
        const int fd =
            ::openat(dir_fd, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) return Created{fd, root_ / std::filesystem::path(std::string(folder)) / candidate};
        // Just a taken name is worth another try; a full disk or a missing permission would fail
        // for the next name too.
        if (errno != EEXIST) return quarn::unexpected(Failure{Failure::Kind::File, std::strerror(errno)});
    }
    return quarn::unexpected(Failure{Failure::Kind::NoFreeName, {}});
}

// ---- Reader -----------------------------------------------------------------------------------------

struct FolderStreamReader::Listing {
    DIR* dir = nullptr;
    std::filesystem::path path;
    std::string stream_name;
    // Closing the directory stream also closes the descriptor it was made from.
    ~Listing() {
        if (dir != nullptr) ::closedir(dir);
    }
};

// A missing control is replaced by a private one, so the other methods can use `control_` without
// a null check.
FolderStreamReader::FolderStreamReader(std::vector<FolderStreamEntry> entries,
                                       std::shared_ptr<FolderStreamControl> control)
    : entries_(std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end())),
      control_(control ? std::move(control) : std::make_shared<FolderStreamControl>()) {}

FolderStreamReader::~FolderStreamReader() = default;

// Goes in front of the bytes not yet read and behind those already handed out, so the next read()
// starts with it.
void FolderStreamReader::prepend(std::span<const std::uint8_t> bytes) {
    out_.insert(out_.begin() + static_cast<std::ptrdiff_t>(out_pos_), bytes.begin(), bytes.end());
}

quarn::expected<std::size_t, std::error_code> FolderStreamReader::read(std::span<std::uint8_t> buffer) {
    if (buffer.empty()) return std::size_t{0};
    // A step of the walk may give no bytes, for instance when a folder is queued or passed over.
    // Returning 0 then would mean the end of the body, so the loop goes on until there are bytes,
    // an error or `done_`.
    for (;;) {
        if (out_pos_ < out_.size()) {
            const std::size_t n = std::min(buffer.size(), out_.size() - out_pos_);
            std::memcpy(buffer.data(), out_.data() + out_pos_, n);
            out_pos_ += n;
            if (out_pos_ == out_.size()) {
                out_.clear();
                out_pos_ = 0;
            }
            return n;
        }
        if (done_) return std::size_t{0};
        if (auto produced = produce(buffer.size()); !produced) return quarn::unexpected(produced.error());
    }
}

// Writes the FileEnd frame and closes the file, which sends produce() on to the next entry. A file
// with missing bytes is left out of the completed counts.
void FolderStreamReader::finish_file(std::uint64_t missing) {
    FolderFrameWriter::file_end(out_, missing);
    file_.reset();
    if (missing == 0) {
        control_->completed_files.fetch_add(1);
        control_->completed_bytes.fetch_add(file_size_);
        // The progress fields are guarded by the mutex, while the two totals above are atomic and
        // can be read without it.
        std::lock_guard lock(control_->mutex);
        ++control_->progress.files_completed;
    }
}

// Takes over the descriptor: on a Skip it closes on return, else it moves to `file_`. The checks
// use the open file, so they hold for the very file that is read, whatever happens to its name.
void FolderStreamReader::start_file(detail::UniqueFd fd, const std::string& stream_name) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        FolderFrameWriter::skip(out_, stream_name, "unreadable");
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        FolderFrameWriter::skip(out_, stream_name, "not a file");
        return;
    }
    // Opened without blocking so that a special file swapped in cannot stall the walk; reads block.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    FolderFrameWriter::file_begin(out_, stream_name, size);
    {
        std::lock_guard lock(control_->mutex);
        control_->progress.current_path = stream_name;
        control_->progress.current_size = size;
        control_->progress.current_sent = 0;
    }
    file_ = std::move(fd);
    file_size_ = size;
    // The size announced in FileBegin is also the most that is read, so bytes appended to the file
    // later are not sent.
    file_left_ = size;
    if (size == 0) finish_file(0);  // complete as it stands
}

// Links are followed here, unlike in the walk, because the user of the stream named this path. A
// failure becomes a Skip frame and the stream goes on.
void FolderStreamReader::open_chosen_file(const std::filesystem::path& path, const std::string& stream_name) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        FolderFrameWriter::skip(out_, stream_name, "unreadable");
        return;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        FolderFrameWriter::skip(out_, stream_name, "cannot open");
        return;
    }
    start_file(detail::UniqueFd(fd), stream_name);
}

// Reads directory entries until one has written something to `out_`, a file's start or a Skip
// frame, and then returns true; false means the folder is done and closed. Subfolders are just
// queued, so the files of a folder come before those in the folders below it.
bool FolderStreamReader::continue_listing() {
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing_->dir);
        if (entry == nullptr) {
            listing_.reset();
            return false;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        const int dir_fd = ::dirfd(listing_->dir);
        unsigned char type = entry->d_type;
        // Some file systems do not fill in the type, so it is looked up without following links.
        // Everything but folders and regular files is labelled DT_LNK, which the test below passes
        // over.
        if (type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
        }
        const std::string stream_name = join_name(listing_->stream_name, name);
        if (type == DT_DIR) {
            if (skip_unsafe_name(out_, stream_name)) return true;
            dirs_.push_back(PendingDir{listing_->path / std::string(name), stream_name, false});
            continue;
        }
        if (type != DT_REG) continue;  // symbolic links and special files are passed over
        if (skip_unsafe_name(out_, stream_name)) return true;
        // Opened by its raw name inside the listed folder, so a changed path above it does not
        // matter. A link put in the file's place makes the open fail, which gives a Skip frame.
        const int fd = ::openat(dir_fd, entry->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) {
            FolderFrameWriter::skip(out_, stream_name, "cannot open");
            return true;
        }
        start_file(detail::UniqueFd(fd), stream_name);
        return true;
    }
}

// Sorts one chosen entry into the queue for skips, files or folders and writes nothing to `out_`;
// the next produce() call picks it up.
void FolderStreamReader::take_next_entry() {
    FolderStreamEntry entry = std::move(entries_.front());
    entries_.pop_front();
    const std::string name = entry_name(entry);
    struct stat st {};
    if (common::find_unsafe_name_character(name)) {
        skips_.emplace_back();
        skip_unsafe_name(skips_.back(), name);
    } else if (::stat(entry.path.c_str(), &st) != 0) {
        skips_.emplace_back();
        FolderFrameWriter::skip(skips_.back(), name, "unreadable");
    } else if (S_ISDIR(st.st_mode)) {
        dirs_.push_back(PendingDir{entry.path, name, true});  // a chosen link to a folder counts
    } else if (S_ISREG(st.st_mode)) {
        files_.emplace_back(entry.path, name);
    } else {
        skips_.emplace_back();
        FolderFrameWriter::skip(skips_.back(), name, "not a file");
    }
}

// Does one step of the walk. The order of the tests is the order of the stream: an open file is
// finished before anything else, and a new chosen entry is taken only when the folders of the last
// one are done. read() calls it only with `out_` empty.
quarn::expected<void, std::error_code> FolderStreamReader::produce(std::size_t room) {
    // Looked at before each step, so a cancel takes effect after the bytes already in `out_`. The
    // Error frame ends the stream, even in the middle of a file, with no FileEnd or End.
    if (control_->cancelled.load()) {
        FolderFrameWriter::error(out_, "cancelled");
        done_ = true;
        file_.reset();
        listing_.reset();
        return {};
    }
    if (file_) {
        // One large read, sent as Chunk frames of at most kMaxChunk bytes (nor more than the caller
        // reads at once).
        const std::size_t frame_max = std::min(room, kMaxChunk);
        // A caller with a large buffer gets up to 1 MiB per system call, sent as 16 chunks of
        // 65536 bytes; one with a small buffer gets no more than it asked for.
        const std::size_t want = static_cast<std::size_t>(
            std::min<std::uint64_t>(file_left_, room <= kMaxChunk ? room : kMaxFileRead));
        if (read_buf_.size() < want) read_buf_.resize(want);  // grown only: never zero-filled again
        ssize_t n;
        do {
            n = ::read(file_.get(), read_buf_.data(), want);
        } while (n < 0 && errno == EINTR);
        if (n < 0) return quarn::unexpected(last_error());
        if (n == 0) {  // the file shrank
            finish_file(file_left_);
            return {};
        }
        const auto got = static_cast<std::size_t>(n);
        // Each frame adds a header of 5 bytes: 150000 bytes in frames of 65536 need 150000 / 65536
        // + 1 = 3 headers, so 150015 bytes are reserved. An exact multiple reserves one header too
        // many.
        out_.reserve(out_.size() + got + 5 * (got / frame_max + 1));
        for (std::size_t at = 0; at < got; at += frame_max) {
            const std::size_t len = std::min(frame_max, got - at);
            // The same layout as FolderFrameWriter::chunk(), written in place from the read
            // buffer.
            out_.push_back(kChunk);
            detail::put_le<std::uint32_t>(out_, static_cast<std::uint32_t>(len));
            out_.insert(out_.end(), read_buf_.begin() + static_cast<std::ptrdiff_t>(at),
                        read_buf_.begin() + static_cast<std::ptrdiff_t>(at + len));
        }
        file_left_ -= got;
        {
            std::lock_guard lock(control_->mutex);
            control_->progress.current_sent += got;
        }
        if (file_left_ == 0) finish_file(0);
        return {};
    }
    if (!skips_.empty()) {
        // Replacing `out_` loses nothing, because it is empty whenever a step starts.
        out_ = std::move(skips_.front());
        skips_.pop_front();
        return {};
    }
    if (!files_.empty()) {
        auto [path, name] = std::move(files_.front());
        files_.pop_front();
        open_chosen_file(path, name);
        return {};
    }
    if (listing_) {
        continue_listing();
        return {};
    }
    if (!dirs_.empty()) {
        // Taken from the front while subfolders join at the back, so a chosen folder is walked
        // level by level.
        PendingDir dir = std::move(dirs_.front());
        dirs_.pop_front();
        // Folders met inside the walk are never followed through a link that replaced them meanwhile.
        const int fd =
            ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (dir.follow ? 0 : O_NOFOLLOW));
        if (fd < 0) return {};  // a folder that cannot be listed is passed over
        // On success the directory stream owns the descriptor and Listing closes it; on failure it
        // is still ours to close.
        DIR* handle = ::fdopendir(fd);
        if (handle == nullptr) {
            ::close(fd);
            return {};
        }
        listing_ = std::make_unique<Listing>();
        listing_->dir = handle;
        listing_->path = std::move(dir.path);
        listing_->stream_name = std::move(dir.stream_name);
        return {};
    }
    if (!entries_.empty()) {
        take_next_entry();
        return {};
    }
    // Reached once each queue is empty and no file or listing is open. `done_` makes read() report
    // the end after these last bytes are handed out.
    FolderFrameWriter::end(out_);
    done_ = true;
    return {};
}

}  // namespace quarn::transport

#pragma once
// Folder streams: whole folders as one byte stream, the body of an upload or a download. The stream is a
// sequence of frames, each starting with a type byte (integers little-endian, texts UTF-8):
//
//   1 FileBegin  path length u16, path, size u64     a file starts; its path is relative, "/"-separated
//   2 Chunk      length u32, bytes                   bytes of the open file
//   3 FileEnd    u64                                 declared bytes that were not sent (0: whole file)
//   4 End                                            the stream is complete
//   5 Error      text length u16, text               the sender stopped ("cancelled")
//   6 Skip       path length u16, path, reason length u16, reason
//
// FolderStreamReader walks chosen files and folders and produces the stream; FolderFrameDecoder turns
// received bytes back into frames. The decoder refuses FileBegin paths that are absolute, empty or hold
// "." or ".." components, control characters or bidirectional controls (a name that acts on a terminal
// or reads as another); the reader skips such names. resolve_stream_path() also checks, after resolution,
// that a path stays under the receiver's destination.

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/expected.hpp"
#include "transport/body.hpp"
#include "transport/detail/unique_fd.hpp"

namespace quarn::transport {

struct FolderFileBegin {
    std::string path;
    std::uint64_t size = 0;
    bool operator==(const FolderFileBegin&) const = default;
};
struct FolderChunk {
    std::vector<std::uint8_t> data;
    bool operator==(const FolderChunk&) const = default;
};
struct FolderFileEnd {
    std::uint64_t missing = 0;  // declared bytes that were not sent
    bool operator==(const FolderFileEnd&) const = default;
};
struct FolderEnd {
    bool operator==(const FolderEnd&) const = default;
};
struct FolderError {
    std::string text;
    bool operator==(const FolderError&) const = default;
};
struct FolderSkip {
    std::string path;
    std::string reason;  // "unreadable", "cannot open", "not a file", or the sender's own
    bool operator==(const FolderSkip&) const = default;
};

using FolderFrame =
    std::variant<FolderFileBegin, FolderChunk, FolderFileEnd, FolderEnd, FolderError, FolderSkip>;

// Appends frames to a buffer. Texts longer than a u16 length allows are cut (at a UTF-8 boundary).
struct FolderFrameWriter {
    static void file_begin(std::vector<std::uint8_t>& out, std::string_view path, std::uint64_t size);
    static void chunk(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> data);
    static void file_end(std::vector<std::uint8_t>& out, std::uint64_t missing);
    static void end(std::vector<std::uint8_t>& out);
    static void error(std::vector<std::uint8_t>& out, std::string_view text);
    static void skip(std::vector<std::uint8_t>& out, std::string_view path, std::string_view reason);
};

class FolderFrameDecoder {
public:
    FolderFrameDecoder() = default;
    // `pass_unsafe_paths`: FileBegin frames with unsafe paths are delivered instead of failing the
    // stream, for a receiver that refuses such files one by one.
    explicit FolderFrameDecoder(bool pass_unsafe_paths) : pass_unsafe_paths_(pass_unsafe_paths) {}

    // Every frame that the bytes complete. Chunk frames come piece by piece as their bytes arrive. After
    // End, Error or a decoding error every later push returns nothing.
    quarn::expected<std::vector<FolderFrame>, std::string> push(std::span<const std::uint8_t> bytes);

    bool finished() const noexcept { return finished_; }
    bool failed() const noexcept { return failed_; }

private:
    quarn::expected<void, std::string> fail(std::string text);

    struct OpenFile {
        std::uint64_t size = 0;
        std::uint64_t received = 0;
    };
    std::vector<std::uint8_t> buffer_;
    std::optional<OpenFile> open_;
    std::uint64_t chunk_left_ = 0;
    bool in_chunk_ = false;
    bool pass_unsafe_paths_ = false;
    bool finished_ = false;
    bool failed_ = false;
};

// Whether a FileBegin path may be joined to a destination: relative, not empty, without "." or ".."
// components, control characters (NUL included) or bidirectional controls.
bool is_safe_stream_path(std::string_view path);

// `root` joined with a stream path, refused (with a sentence saying why) when the path is unsafe or
// when, after resolving what already exists on disk (symbolic links included), it leaves `root`.
quarn::expected<std::filesystem::path, std::string> resolve_stream_path(const std::filesystem::path& root,
                                                                        std::string_view stream_path);

// Whether `candidate` lies under `root` (or is `root`) once both are resolved.
bool path_stays_under(const std::filesystem::path& root, const std::filesystem::path& candidate);

// A receiver's destination folder, opened once: the files of a stream are created relative to it, and
// every lookup stays beneath it (the kernel refuses what would leave it: a link that leads out, an
// absolute link), so no entry costs a resolution of its whole path. Folders that are missing are made;
// existing files are never replaced (the names of unique_destination_path).
class StreamDestination {
public:
    explicit StreamDestination(std::filesystem::path root);
    ~StreamDestination();
    StreamDestination(const StreamDestination&) = delete;
    StreamDestination& operator=(const StreamDestination&) = delete;

    struct Created {
        int fd = -1;  // open for writing; the caller closes it
        std::filesystem::path path;
    };
    struct Failure {
        enum class Kind { Refused, NoFreeName, Folders, File } kind;
        std::string text;
    };
    // The file of `stream_path`, created write-only under the first free name, with its folders.
    // Refused: unsafe, or it leads outside the folder (the texts of resolve_stream_path); NoFreeName:
    // every copy name exists; Folders: a folder could not be made or opened; File: the file could not
    // be created (the system's text).
    quarn::expected<Created, Failure> create_file(std::string_view stream_path);

private:
    quarn::expected<int, Failure> open_folder(std::string_view relative, std::string_view stream_path);

    std::filesystem::path root_;
    int root_fd_ = -1;
    bool beneath_ = true;  // the kernel resolves beneath a folder (else each folder is checked by path)
};

// A destination that does not exist yet: the path itself, else "{stem} copy{ext}", then
// "{stem} copy {n}{ext}" for n = 2 ... 99999 in the same folder; the path itself when all exist.
std::filesystem::path unique_destination_path(const std::filesystem::path& path);

// The n-th name unique_destination_path() tries for the file name `name`: n = 0 is the name itself,
// 1 is "{stem} copy{ext}", n >= 2 is "{stem} copy {n}{ext}".
std::string copy_name(std::string_view name, int n);
inline constexpr int kMaxCopyNumber = 99999;

// What the owner of a FolderStreamReader shares with it: the cancel flag, the progress of the file in
// transfer (under `mutex`) and the count of completed files.
struct FolderStreamControl {
    std::atomic<bool> cancelled{false};
    // Files that went through whole, and their content bytes: running totals as the stream goes.
    std::atomic<std::uint64_t> completed_files{0};
    std::atomic<std::uint64_t> completed_bytes{0};

    struct Progress {
        std::string current_path;
        std::uint64_t current_size = 0;
        std::uint64_t current_sent = 0;
        std::uint64_t files_completed = 0;
    };
    mutable std::mutex mutex;
    Progress progress;

    Progress snapshot() const {
        std::lock_guard lock(mutex);
        return progress;
    }
};

// One chosen file or folder and the name under which it appears in the stream (empty: its file name).
struct FolderStreamEntry {
    std::filesystem::path path;
    std::string name;
};

// Produces the folder stream of the chosen entries, in order: a chosen file as itself (symbolic links
// followed), a chosen folder breadth first (symbolic links and special files inside it passed over).
// Reads block; it holds only the frame in production. Unreadable entries become Skip frames.
class FolderStreamReader final : public BodySource {
public:
    explicit FolderStreamReader(std::vector<FolderStreamEntry> entries,
                                std::shared_ptr<FolderStreamControl> control = nullptr);
    ~FolderStreamReader() override;

    // Bytes read before the first frame (Skip frames of entries the owner refused, say).
    void prepend(std::span<const std::uint8_t> bytes);

    quarn::expected<std::size_t, std::error_code> read(std::span<std::uint8_t> buffer) override;

    const std::shared_ptr<FolderStreamControl>& control() const noexcept { return control_; }

private:
    struct PendingDir {
        std::filesystem::path path;
        std::string stream_name;  // the name of the folder in the stream
        bool follow = false;      // a chosen folder may be reached through a symbolic link
    };
    struct Listing;

    quarn::expected<void, std::error_code> produce(std::size_t room);
    void start_file(detail::UniqueFd fd, const std::string& stream_name);
    void open_chosen_file(const std::filesystem::path& path, const std::string& stream_name);
    void finish_file(std::uint64_t missing);
    bool continue_listing();
    void take_next_entry();

    std::deque<FolderStreamEntry> entries_;
    std::deque<std::pair<std::filesystem::path, std::string>> files_;  // chosen files and their names
    std::deque<PendingDir> dirs_;
    std::unique_ptr<Listing> listing_;
    std::deque<std::vector<std::uint8_t>> skips_;  // encoded Skip frames
    detail::UniqueFd file_;
    std::uint64_t file_size_ = 0;
    std::uint64_t file_left_ = 0;
    std::vector<std::uint8_t> out_;
    std::size_t out_pos_ = 0;
    std::vector<std::uint8_t> read_buf_;  // one read of the open file
    bool done_ = false;
    std::shared_ptr<FolderStreamControl> control_;
};

}  // namespace quarn::transport

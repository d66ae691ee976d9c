#include "server/addon/spill.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "core/expected.hpp"
#include "server/addon/huge_pages.hpp"

namespace quarn::server::addon {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSavedNote =
    "Result exceeded the executor size cap and was written to a file. Analyze it with file tools (grep, "
    "ranged reads); do not re-fetch the full payload into the conversation.";
constexpr int kMaxNameTries = 10000;
constexpr unsigned kMaxDepth = 512;

std::string errno_text(int error) {
    return std::strerror(error);
}

fs::path home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

// Each missing folder of `dir` made 0700; `dir` itself must end up a real folder of ours that no one
// else can enter.
expected<void, std::string> make_private_dir(const fs::path& dir) {
    fs::path partial;
    for (const auto& part : dir) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
            return unexpected("cannot create " + partial.string() + ": " + errno_text(errno));
    }
    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0)
        return unexpected("cannot open " + dir.string() + ": " + errno_text(errno));
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        return unexpected(dir.string() + " is not a private folder of this user");
    if ((info.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
        return unexpected("cannot restrict " + dir.string() + ": " + errno_text(errno));
    return {};
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// Gives the file a modification time after every earlier spill's: the system's own stamps are as coarse
// as its clock tick, and the folder's pruning goes by them.
bool stamp_in_order(int fd) {
    static std::atomic<std::int64_t> last_ns{0};
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::int64_t stamp = std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
    std::int64_t seen = last_ns.load();
    while (true) {
        const std::int64_t next = std::max(stamp, seen + 1);
        if (last_ns.compare_exchange_weak(seen, next)) {
            stamp = next;
            break;
        }
    }
    const timespec times[2] = {{stamp / 1'000'000'000, stamp % 1'000'000'000},
                               {stamp / 1'000'000'000, stamp % 1'000'000'000}};
    return ::futimens(fd, times) == 0;
}

// Removes the oldest spill files of the folder until the rest, `keep` among them, hold at most `cap`
// bytes; `keep` (the file just written, which the result names) stays whatever its size.
void prune_spill_dir(int dir_fd, const std::string& keep, std::size_t cap) {
    const int list_fd = ::dup(dir_fd);
    if (list_fd < 0) return;
    DIR* listing = ::fdopendir(list_fd);
    if (!listing) {
        ::close(list_fd);
        return;
    }
    struct File {
        std::string name;
        std::int64_t mtime_ns = 0;
        std::size_t bytes = 0;
    };
    std::vector<File> files;
    std::size_t total = 0;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (!name.ends_with(".txt")) continue;
        struct stat info {};
        if (::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
            continue;
        const auto bytes = static_cast<std::size_t>(info.st_size);
        total += bytes;
        if (name != keep)
            files.push_back(File{std::string(name),
                                 std::int64_t{info.st_mtim.tv_sec} * 1'000'000'000 + info.st_mtim.tv_nsec,
                                 bytes});
    }
    ::closedir(listing);
    if (total <= cap) return;
    std::sort(files.begin(), files.end(), [](const File& a, const File& b) {
        return a.mtime_ns != b.mtime_ns ? a.mtime_ns < b.mtime_ns : a.name < b.name;
    });
    for (const File& file : files) {
        if (total <= cap) break;
        if (::unlinkat(dir_fd, file.name.c_str(), 0) == 0 || errno == ENOENT) total -= file.bytes;
    }
}

// Writes `text` to a new file named after `stem` in `dir`, then keeps the folder within `cap`; the
// file's path or the reason it failed.
expected<fs::path, std::string> write_spill_file(const fs::path& dir, const std::string& stem,
                                                 std::string_view text, std::size_t cap) {
    if (auto made = make_private_dir(dir); !made) return unexpected(made.error());
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir_fd < 0) return unexpected("cannot open " + dir.string() + ": " + errno_text(errno));
    std::string name;
    int fd = -1;
    for (int attempt = 0; attempt < kMaxNameTries && fd < 0; ++attempt) {
        name = attempt == 0 ? stem + ".txt" : stem + "-" + std::to_string(attempt) + ".txt";
        // Never through a link or onto a file someone else made: a taken name moves on to the next.
        fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) {
            const int error = errno;
            ::close(dir_fd);
            return unexpected("cannot create " + (dir / name).string() + ": " + errno_text(error));
        }
    }
    if (fd < 0) {
        ::close(dir_fd);
        return unexpected("no free file name for " + (dir / stem).string());
    }
    if (!write_all(fd, text) || !stamp_in_order(fd)) {
        const int error = errno;
        ::close(fd);
        ::unlinkat(dir_fd, name.c_str(), 0);
        ::close(dir_fd);
        return unexpected("cannot write " + (dir / name).string() + ": " + errno_text(error));
    }
    const bool closed = ::close(fd) == 0;
    const int error = errno;
    if (!closed) ::unlinkat(dir_fd, name.c_str(), 0);
    if (closed) prune_spill_dir(dir_fd, name, cap);
    ::close(dir_fd);
    if (!closed) return unexpected("cannot write " + (dir / name).string() + ": " + errno_text(error));
    return dir / name;
}

std::int64_t now_unix_ms() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

// The record that stands for a spilled text, keys in ascending order.
std::string spill_record(std::string_view text, std::string_view tool_name, const fs::path& dir,
                         std::size_t cap) {
    boost::json::object record;
    auto saved = write_spill_file(dir, spill_file_stem(tool_name, now_unix_ms()), text, cap);
    if (saved) {
        record["note"] = kSavedNote;
    } else {
        record["note"] = "Result exceeded the executor size cap and spilling to a file failed (" +
                         saved.error() + "); it was truncated to the preview.";
    }
    record["preview"] = spill_preview(text);
    if (saved) record["savedTo"] = saved->string();
    record["sizeBytes"] = static_cast<std::uint64_t>(text.size());
    return boost::json::serialize(record);
}

// Large strings of a parsed result on huge pages, small ones from the heap. Small blocks come from operator
// new as the standard resource makes them: the aligned form only for alignments beyond the default, since the
// alignment a block is freed with need not be the one it was asked for with, and the two forms of operator
// new must not meet the other's delete.
class HugePageResource final : public boost::json::memory_resource {
    static bool over_aligned(std::size_t align) { return align > __STDCPP_DEFAULT_NEW_ALIGNMENT__; }
    void* do_allocate(std::size_t bytes, std::size_t align) override {
        if (bytes < kHugeBlockMin)
            return over_aligned(align) ? ::operator new(bytes, std::align_val_t(align))
                                       : ::operator new(bytes);
        void* block = huge_alloc(bytes);
        if (!block) throw std::bad_alloc();
        return block;
    }
    void do_deallocate(void* block, std::size_t bytes, std::size_t align) override {
        if (bytes >= kHugeBlockMin)
            huge_free(block, bytes);
        else if (over_aligned(align))
            ::operator delete(block, std::align_val_t(align));
        else
            ::operator delete(block);
    }
    bool do_is_equal(const memory_resource& other) const noexcept override { return this == &other; }
};

HugePageResource& huge_page_resource() {
    static auto* resource = new HugePageResource;
    return *resource;
}

// Rebuilds every object of `value` with its members in ascending byte order of their keys. A number
// too large for a double (1E400, or 0E99999 as NaN) becomes null, as JSON.stringify writes it: JSON has
// no text for it, and the result must parse again.
void sort_keys(boost::json::value& value, unsigned depth = 0) {
    if (depth > kMaxDepth) return;
    if (value.is_double() && !std::isfinite(value.get_double())) {
        value = nullptr;
        return;
    }
    if (auto* array = value.if_array()) {
        for (auto& element : *array)
            sort_keys(element, depth + 1);
        return;
    }
    auto* object = value.if_object();
    if (!object) return;
    for (auto& member : *object)
        sort_keys(member.value(), depth + 1);
    std::vector<boost::json::key_value_pair*> members;
    members.reserve(object->size());
    for (auto& member : *object)
        members.push_back(&member);
    if (std::is_sorted(members.begin(), members.end(),
                       [](const auto* a, const auto* b) { return a->key() < b->key(); }))
        return;
    std::sort(members.begin(), members.end(),
              [](const auto* a, const auto* b) { return a->key() < b->key(); });
    boost::json::object sorted(object->storage());
    sorted.reserve(members.size());
    for (auto* member : members)
        sorted.emplace(member->key(), std::move(member->value()));
    *object = std::move(sorted);
}

}  // namespace

fs::path default_spill_dir() {
    return home_dir() / ".ostrelterminal" / "tmp" / "quarn-mcp-spill";
}

std::string spill_file_stem(std::string_view tool_name, std::int64_t unix_ms) {
    std::string stem;
    stem.reserve(tool_name.size() + 16);
    for (const char c : tool_name) {
        const bool keep =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        stem.push_back(keep ? c : '_');
    }
    stem.push_back('-');
    stem += std::to_string(unix_ms);
    return stem;
}

std::string_view spill_preview(std::string_view text) {
    if (text.size() <= kSpillPreviewBytes) return text;
    std::size_t end = kSpillPreviewBytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

std::string spill_oversized_items(std::string_view result, std::string_view tool_name,
                                  const fs::path& spill_dir, std::size_t dir_cap) {
    boost::json::parse_options options;
    options.max_depth = kMaxDepth;
    boost::system::error_code ec;
    boost::json::value parsed =
        boost::json::parse(result, ec, boost::json::storage_ptr(&huge_page_resource()), options);
    if (ec) return std::string(result);
    auto* object = parsed.if_object();
    auto* content = object ? object->if_contains("content") : nullptr;
    if (!content || !content->is_array()) return std::string(result);

    for (auto& item : content->get_array()) {
        auto* fields = item.if_object();
        if (!fields) continue;
        const auto* type = fields->if_contains("type");
        const auto* text = fields->if_contains("text");
        if (!type || !type->is_string() || type->get_string() != "text" || !text || !text->is_string() ||
            text->get_string().size() <= kSpillThreshold)
            continue;
        std::string record = spill_record(text->get_string(), tool_name, spill_dir, dir_cap);
        boost::json::object replacement;
        replacement["text"] = std::move(record);
        replacement["type"] = "text";
        item = std::move(replacement);
    }
    sort_keys(parsed);
    return boost::json::serialize(parsed);
}

}  // namespace quarn::server::addon

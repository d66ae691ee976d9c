/*
 * Charges spooled bodies against two budgets, one held by each SpoolBudget and one shared by the
 * whole process, and creates and unlinks their files. create_spool_file takes a slot before it
 * touches the disk and returns it if the directory or the file cannot be made. Bytes are charged
 * separately through reserve. Unlinking a file leaves both budgets alone, so its owner must also
 * call release.
 */
#include "transport/spool.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string>

#include "common/async/blocking_pool.hpp"
#include "common/async/runtime.hpp"

namespace quarn::transport {

namespace {

struct ProcessUsage {
    std::mutex mutex;
    SpoolBudget::Usage usage;
};

ProcessUsage& process() {
    static ProcessUsage instance;
    return instance;
}

// The first test keeps a + b from wrapping around. Reaching the limit exactly is allowed: with
// limit 100 and a = 90, b = 10 passes and b = 11 does not.
bool overflows(std::uint64_t a, std::uint64_t b, std::uint64_t limit) {
    return a > std::numeric_limits<std::uint64_t>::max() - b || a + b > limit;
}

// Stops at zero, since a wrapped total would look enormous and block later reservations.
std::uint64_t minus(std::uint64_t a, std::uint64_t b) {
    return a > b ? a - b : 0;
}

std::string random_name() {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char raw[6];
    if (RAND_bytes(raw, sizeof raw) != 1) {
        for (auto& b : raw)
            b = static_cast<unsigned char>(std::rand());
    }
    std::string name = "quarn-request-";
    // sizeof counts the terminating NUL, hence the minus one. With 62 characters, byte 200 gives
    // index 14, the letter O.
    for (unsigned char b : raw)
        name.push_back(kAlphabet[b % (sizeof kAlphabet - 1)]);
    return name + ".spool";
}

}  // namespace

SpoolBudget::SpoolBudget(std::uint64_t max_files, std::uint64_t quota_bytes)
    : max_files_(max_files), quota_bytes_(quota_bytes) {}

// Charges this budget first, then the process; a refusal by either leaves both totals without
// these bytes. The two mutexes are never held together, so another thread may briefly see a charge
// that is then undone.
quarn::expected<void, TransportError> SpoolBudget::reserve(std::uint64_t bytes) {
    {
        std::lock_guard lock(mutex_);
        if (overflows(usage_.bytes, bytes, quota_bytes_)) {
            return quarn::unexpected(TransportError::resource_limit("inbound spool quota exceeded"));
        }
        usage_.bytes += bytes;
    }
    {
        auto& p = process();
        std::lock_guard lock(p.mutex);
        if (!overflows(p.usage.bytes, bytes, kProcessSpoolQuotaBytes)) {
            p.usage.bytes += bytes;
            return {};
        }
    }
    // Subtracts instead of restoring a saved total, because other threads may have changed it
    // since.
    std::lock_guard lock(mutex_);
    usage_.bytes = minus(usage_.bytes, bytes);
    return quarn::unexpected(TransportError::resource_limit("process-wide inbound spool quota exceeded"));
}

quarn::expected<void, TransportError> SpoolBudget::take_slot() {
    {
        std::lock_guard lock(mutex_);
        if (usage_.files >= max_files_) {
            return quarn::unexpected(TransportError::resource_limit("too many concurrent spooled bodies"));
        }
        ++usage_.files;
    }
    {
        auto& p = process();
        std::lock_guard lock(p.mutex);
        if (p.usage.files < kProcessSpoolFiles) {
            ++p.usage.files;
            return {};
        }
    }
    std::lock_guard lock(mutex_);
    usage_.files = minus(usage_.files, 1);
    return quarn::unexpected(TransportError::resource_limit("process-wide concurrent spool limit exceeded"));
}

// Amounts must match what was reserved, as nothing here checks them. Pass slot = false to return
// bytes while the file stays open.
void SpoolBudget::release(std::uint64_t bytes, bool slot) {
    {
        std::lock_guard lock(mutex_);
        usage_.bytes = minus(usage_.bytes, bytes);
        if (slot) usage_.files = minus(usage_.files, 1);
    }
    auto& p = process();
    std::lock_guard lock(p.mutex);
    p.usage.bytes = minus(p.usage.bytes, bytes);
    if (slot) p.usage.files = minus(p.usage.files, 1);
}

SpoolBudget::Usage SpoolBudget::usage() const {
    std::lock_guard lock(mutex_);
    return usage_;
}

SpoolBudget::Usage SpoolBudget::process_usage() {
    auto& p = process();
    std::lock_guard lock(p.mutex);
    return p.usage;
}

quarn::expected<void, std::error_code> ensure_private_dir(const std::filesystem::path& dir) {
    const auto errno_code = [] { return std::error_code(errno, std::generic_category()); };
    std::filesystem::path partial;
    for (const auto& part : dir) {
        partial /= part;
        // EEXIST also covers a plain file of that name, so the final path is examined below.
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return quarn::unexpected(errno_code());
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return quarn::unexpected(errno_code());
    if (!S_ISDIR(st.st_mode)) return quarn::unexpected(std::make_error_code(std::errc::not_a_directory));
    if (st.st_uid != ::geteuid())
        return quarn::unexpected(std::make_error_code(std::errc::permission_denied));
    // Mode 0755 leaves 055 under this mask and is tightened to 0700.
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return quarn::unexpected(errno_code());
    return {};
}

quarn::expected<SpoolFile, TransportError> create_spool_file(const std::filesystem::path& dir,
                                                             SpoolBudget& budget) {
    if (auto slot = budget.take_slot(); !slot) return quarn::unexpected(slot.error());
    if (auto made = ensure_private_dir(dir); !made) {
        budget.release(0, true);
        return quarn::unexpected(TransportError::io_error(made.error()));
    }
    // Six random characters rarely collide; a few more tries keep a collision from failing a body.
    int error = EEXIST;
    // Only a name collision is retried; any other error ends the loop at once.
    for (int attempt = 0; attempt < 16 && error == EEXIST; ++attempt) {
        std::filesystem::path path = dir / random_name();
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        // The slot stays taken on success.
        if (fd >= 0) return SpoolFile{detail::UniqueFd(fd), std::move(path)};
        // Saved now because later calls may overwrite errno.
        error = errno;
    }
    budget.release(0, true);
    return quarn::unexpected(TransportError::io_error(std::error_code(error, std::generic_category())));
}

void remove_spool_file(const std::filesystem::path& path) {
    if (path.empty()) return;
    if (auto* runtime = common::async::Runtime::current()) {
        // The path is copied since the task may outlive the caller. If the pool refuses it, the
        // unlink runs inline.
        if (runtime->blocking_pool().execute([path] { ::unlink(path.c_str()); })) return;
    }
    ::unlink(path.c_str());
}

}  // namespace quarn::transport

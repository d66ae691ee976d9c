/*
 * Writes a file by filling a fresh sibling and renaming it into place, so the destination keeps
 * its old content until the last step. The text overload forwards to the byte overload, which
 * first creates missing parents, then names the sibling with a random UUID. System call failures
 * come back as text inside the result.
 */
#include "common/atomic_write.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace quarn::common {
namespace {

std::string errno_text(int err) {
    return std::strerror(err);
}

// Recurses to the topmost missing folder and creates them on the way back; the empty parent of a
// relative path ends the recursion.
expected<void, std::string> create_folders(const std::filesystem::path& dir) {
    if (dir.empty()) return {};
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec)) return {};
    if (auto r = create_folders(dir.parent_path()); !r) return r;
    if (::mkdir(dir.c_str(), 0700) != 0) {
        // Saved before is_directory can change errno. EEXIST with a real folder counts as success,
        // since another process may have created it meanwhile.
        const int err = errno;
        // EEXIST also names a file standing where the folder should be.
        if (err != EEXIST || !std::filesystem::is_directory(dir, ec))
            return unexpected("Failed to create folder " + dir.string() + ": " +
                              errno_text(err == EEXIST ? ENOTDIR : err));
    }
    return {};
}

}  // namespace

std::string random_uuid_v4() {
    std::array<unsigned char, 16> b{};
    // A failure leaves as an exception, through atomic_write too, before any temporary file
    // exists.
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1)
        throw std::runtime_error("The system's random source failed");
    // Version in the high nibble, variant in the top two bits: 0xAB becomes 0x4B here, and 0xFF
    // becomes 0xBF below.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kDigits[b[i] >> 4]);
        out.push_back(kDigits[b[i] & 0x0F]);
    }
    return out;
}

expected<void, std::string> atomic_write(const std::filesystem::path& path,
                                         std::span<const std::uint8_t> bytes, bool is_private) {
    if (auto r = create_folders(path.parent_path()); !r) return r;
    std::filesystem::path temp = path;
    // The old extension is replaced: state.json gives state.tmp-<uuid>.
    temp.replace_extension("tmp-" + random_uuid_v4());

    // O_EXCL refuses a name that already exists; the umask may narrow the mode further.
    const int fd =
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, is_private ? 0600 : 0644);
    if (fd < 0) return unexpected("Failed to create " + temp.string() + ": " + errno_text(errno));
    // Every failure from here on takes the temporary file away again.
    auto fail = [&temp](std::string what, int err) -> expected<void, std::string> {
        ::unlink(temp.c_str());
        return unexpected(what + ": " + errno_text(err));
    };
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A zero-byte write sets no errno, so EIO stands in.
            const int err = n < 0 ? errno : EIO;
            ::close(fd);
            return fail("Failed to write " + temp.string(), err);
        }
        done += static_cast<std::size_t>(n);
    }
    int rc;
    // Data must reach the disk before the rename, or a crash could leave the new name on
    // incomplete content.
    do {
        rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int err = errno;
        ::close(fd);
        return fail("Failed to sync " + temp.string(), err);
    }
    // Linux has released the descriptor even on EINTR, so closing again could hit another thread's
    // file.
    if (::close(fd) != 0 && errno != EINTR) return fail("Failed to close " + temp.string(), errno);
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail("Failed to replace " + path.string(), errno);
    return {};
}

expected<void, std::string> atomic_write(const std::filesystem::path& path, std::string_view text,
                                         bool is_private) {
    return atomic_write(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                        is_private);
}

}  // namespace quarn::common

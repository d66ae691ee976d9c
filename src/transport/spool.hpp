#pragma once
// Spool files: where the receiving side keeps bodies too large for memory. Each connection has a
// SpoolBudget (files open at once, bytes spooled); the process as a whole has one more (64 files,
// 16 GiB). A connection's budget is taken before the process's; a failure on the process's gives the
// connection's share back.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>

#include "core/expected.hpp"
#include "transport/detail/unique_fd.hpp"
#include "transport/error.hpp"
#include "transport/limits.hpp"

namespace quarn::transport {

class SpoolBudget {
public:
    struct Usage {
        std::uint64_t files = 0;
        std::uint64_t bytes = 0;
        bool operator==(const Usage&) const = default;
    };

    SpoolBudget(std::uint64_t max_files, std::uint64_t quota_bytes);
    explicit SpoolBudget(const TransportLimits& limits)
        : SpoolBudget(limits.max_spill_concurrency, limits.spool_quota_bytes) {}
    SpoolBudget(const SpoolBudget&) = delete;
    SpoolBudget& operator=(const SpoolBudget&) = delete;

    // Bytes about to be written to a spool file. ResourceLimit "inbound spool quota exceeded" or
    // "process-wide inbound spool quota exceeded".
    quarn::expected<void, TransportError> reserve(std::uint64_t bytes);
    // One spool file about to be created. ResourceLimit "too many concurrent spooled bodies" or
    // "process-wide concurrent spool limit exceeded".
    quarn::expected<void, TransportError> take_slot();
    // Gives back bytes and, when `slot`, one file; never below zero.
    void release(std::uint64_t bytes, bool slot);

    Usage usage() const;
    static Usage process_usage();

private:
    const std::uint64_t max_files_;
    const std::uint64_t quota_bytes_;
    mutable std::mutex mutex_;
    Usage usage_;
};

// A created spool file; it holds a slot of its budget, which the owner gives back.
struct SpoolFile {
    detail::UniqueFd fd;
    std::filesystem::path path;
};

// Takes a slot of `budget`, creates `dir` (0700) and a new file "quarn-request-XXXXXX.spool" in it
// (O_EXCL, 0600). Blocking. Any failure gives the slot back; file system failures are Io.
quarn::expected<SpoolFile, TransportError> create_spool_file(const std::filesystem::path& dir,
                                                             SpoolBudget& budget);

// Deletes a spool file without waiting: on a worker of the async runtime the deletion goes to its
// blocking pool; elsewhere it runs at once. An empty path does nothing; errors are ignored.
void remove_spool_file(const std::filesystem::path& path);

// Creates `dir` and missing parents with mode 0700 and makes sure `dir` is a real folder of ours
// that nobody else can enter.
quarn::expected<void, std::error_code> ensure_private_dir(const std::filesystem::path& dir);

}  // namespace quarn::transport

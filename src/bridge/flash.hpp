#pragma once
// Flashing a firmware image onto a board's TF card: inspect the image, route the card to the host,
// wait for the card reader's disk, write. This platform can neither find the hub's disk nor write a
// raw disk, so every flash ends with the wait's time-out, 15 s after routing. Also the background
// flash task of a board, whose status the web routes start and poll.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "bridge/error.hpp"
#include "bridge/image_source.hpp"
#include "bridge/manager.hpp"
#include "common/async/async.hpp"
#include "core/expected.hpp"
#include "core/json/rules.hpp"

namespace quarn::bridge {

inline constexpr std::uint64_t kFlashChunkSize = 1048576;

// How long the engine waits for the TF-card disk after routing the card, and how often it looks.
struct FlashTiming {
    std::chrono::milliseconds disk_wait{15000};
    std::chrono::milliseconds probe_interval{500};
};

class FlashProgress {
public:
    virtual ~FlashProgress() = default;
    // Bytes written to the card so far, and the total to write.
    virtual void on_progress(std::uint64_t, std::uint64_t) {}
    // Bytes read from the image file so far, and its length.
    virtual void on_source_progress(std::uint64_t, std::uint64_t) {}
};

class NoProgress final : public FlashProgress {};

struct FlashReport {
    std::uint64_t bytes_written = 0;
    bool verified = false;
    std::uint64_t duration_ms = 0;
    std::optional<std::string> physical_drive;
    bool operator==(const FlashReport&) const = default;
};
QUARN_DESCRIBE(FlashReport, (bytes_written, verified, duration_ms, physical_drive))
QUARN_JSON_RECORD(FlashReport, core::json::camel_keys, core::json::null_absent("physical_drive"))

enum class FlashTaskState { Idle, Preparing, Writing, Completed, Failed };
QUARN_DESCRIBE_ENUM(FlashTaskState, Idle, Preparing, Writing, Completed, Failed)
QUARN_JSON_ENUM_NAMES(FlashTaskState, "idle", "preparing", "writing", "completed", "failed")

struct FlashTaskStatus {
    std::string sn;
    FlashTaskState state = FlashTaskState::Idle;
    std::optional<std::string> image_path;
    std::uint64_t bytes_written = 0;
    std::uint64_t total_bytes = 0;
    std::uint64_t source_bytes_read = 0;
    std::uint64_t source_total_bytes = 0;
    bool requires_elevation = false;
    std::optional<std::string> error;
    std::optional<FlashReport> report;
};
QUARN_DESCRIBE(FlashTaskStatus, (sn, state, image_path, bytes_written, total_bytes, source_bytes_read,
                                 source_total_bytes, requires_elevation, error, report))
QUARN_JSON_RECORD(FlashTaskStatus, core::json::camel_keys, core::json::null_absent("image_path"),
                  core::json::null_absent("error"), core::json::null_absent("report"))

// The latest status of each board's flash task, by upper-case serial. Entries are replaced, never
// removed.
struct FlashTaskTable {
    std::mutex mutex;
    std::map<std::string, FlashTaskStatus> entries;
};

struct FlashRequest {
    std::filesystem::path image_path;
    std::uint64_t chunk_size = kFlashChunkSize;
    bool verify = false;
    OstrelBridgeManager manager;
    std::string sn;
    std::shared_ptr<FlashProgress> progress;
    FlashTiming timing;
};

// Routes the card to the host and waits until its disk shows with a capacity: the disk's capacity.
Async<expected<std::uint64_t, BridgeError>> prepare_card_for_flash(const OstrelBridgeManager& manager,
                                                                   std::string sn, FlashTiming timing);

// The whole flash; each device or disk step runs as a job on the blocking pool.
Async<expected<FlashReport, BridgeError>> flash_image_with_progress(FlashRequest request);
Async<expected<FlashReport, BridgeError>> flash_image(OstrelBridgeManager manager, std::string sn,
                                                      std::filesystem::path image_path, bool verify);

// Finds the board, inspects the image, registers a "preparing" status (refused while a task of the
// board runs) and starts the task on the awaiting coroutine's executor; the new status.
Async<expected<FlashTaskStatus, BridgeError>> start_flash_inner(OstrelBridgeManager manager, std::string sn,
                                                                std::filesystem::path image_path, bool verify,
                                                                FlashTiming timing = {});

// A copy of the board's status, or the idle record with `sn` as asked.
FlashTaskStatus flash_status(const OstrelBridgeManager& manager, std::string_view sn);

}  // namespace quarn::bridge

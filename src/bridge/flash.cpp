/*
 * Runs a flash as a chain of blocking jobs awaited by coroutines: inspect the image, route the
 * card to the host, poll for its disk, compare sizes, then the write step. A flash can be awaited
 * directly or started as a background task, which records its state in the manager's
 * FlashTaskTable under the upper-cased serial. That table is shared between the task, its progress
 * sink and the status look-up, so its mutex guards each access. The lock is not held across a
 * co_await.
 */
#include "bridge/flash.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/asio/this_coro.hpp>

#include "bridge/hub.hpp"
#include "common/async/spawn_blocking.hpp"
#include "common/async/task.hpp"
#include "common/async/timer.hpp"
#include "common/logging.hpp"

namespace quarn::bridge {

namespace {

// The logger is built on the first call; initialisation of a function-local static is thread-safe.
const std::shared_ptr<spdlog::logger>& log() {
    static const auto logger = common::logger_for("quarn_bridge::flash");
    return logger;
}

// Makes the table key, so "ab12" and "AB12" name the same board. Bytes outside a to z pass
// unchanged, whatever the locale.
std::string upper_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// Invalid UTF-8 as U+FFFD, so that the status stays writable as JSON.
std::string lossy_utf8(const std::string& bytes) {
    std::string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        // The lead byte gives the sequence length; 0 marks a byte that cannot start one, such as a
        // stray continuation byte 0x80.
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        bool ok = n > 0 && i + n <= bytes.size();
        for (std::size_t k = 1; ok && k < n; ++k)
            ok = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
        // A well-formed bit pattern is not enough: overlong forms, surrogates and values above
        // 0x10FFFF are refused too. E2 82 AC gives 0x2, 0x82, then 0x20AC, which is at least 0x800
        // and is kept; C0 AF gives 0x2F, below 0x80, and is refused.
        if (ok && n > 1) {
            std::uint32_t cp = c & (0xFF >> (n + 1));
            for (std::size_t k = 1; k < n; ++k)
                cp = (cp << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
            const std::uint32_t min = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
            ok = cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        }
        if (ok) {
            out.append(bytes, i, n);
            i += n;
        } else {
            // Skips one byte only, so valid text right after a bad lead byte survives: C3 28
            // becomes U+FFFD followed by "(".
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

// Runs `f`, which must return an expected with a BridgeError, on the blocking pool and flattens
// the two layers of result: a failure of the job itself becomes an Os error, otherwise the answer
// of `f` is passed on.
template <class F>
Async<expected<typename std::invoke_result_t<F&>::value_type, BridgeError>> job(F f) {
    auto joined = co_await common::async::spawn_blocking_expected(std::move(f));
    if (!joined) co_return unexpected(BridgeError::os("join error: " + joined.error().message));
    co_return std::move(*joined);
}

// Writes progress into the board's table entry. It shares ownership of the table, so the table
// lives at least as long as the sink.
class TaskProgress final : public FlashProgress {
public:
    TaskProgress(std::string key, std::shared_ptr<FlashTaskTable> table)
        : key_(std::move(key)), table_(std::move(table)) {}

    // Sets Writing whatever the state was, so it must not be called once run_flash_task has
    // settled the entry as Completed or Failed. A missing entry is ignored.
    void on_progress(std::uint64_t written, std::uint64_t total) override {
        std::lock_guard lock(table_->mutex);
        auto found = table_->entries.find(key_);
        if (found == table_->entries.end()) return;
        found->second.state = FlashTaskState::Writing;
        found->second.bytes_written = written;
        found->second.total_bytes = total;
    }

    // Leaves the state alone: reading the source does not by itself mean that the card is being
    // written.
    void on_source_progress(std::uint64_t read, std::uint64_t total) override {
        std::lock_guard lock(table_->mutex);
        auto found = table_->entries.find(key_);
        if (found == table_->entries.end()) return;
        found->second.source_bytes_read = read;
        found->second.source_total_bytes = total;
    }

private:
    std::string key_;
    std::shared_ptr<FlashTaskTable> table_;
};

// The body of the background task: awaits the flash, then settles the entry as Completed or
// Failed, which is what allows start_flash_inner to accept the board again.
Async<void> run_flash_task(std::string key, FlashRequest request, std::shared_ptr<FlashTaskTable> table) {
    // Copied first, because the request is moved away on the next line and the log lines still
    // need the serial.
    const std::string sn = request.sn;
    auto outcome = co_await flash_image_with_progress(std::move(request));
    // Taken only after the await, so that the flash itself and its progress calls can use the
    // table.
    std::lock_guard lock(table->mutex);
    auto found = table->entries.find(key);
    if (outcome) {
        log()->info("Flash task completed sn={} bytes_written={} duration_ms={} physical_drive={}", sn,
                    outcome->bytes_written, outcome->duration_ms, outcome->physical_drive.value_or("null"));
        if (found == table->entries.end()) co_return;
        FlashTaskStatus& status = found->second;
        status.state = FlashTaskState::Completed;
        status.bytes_written = outcome->bytes_written;
        // The total may be 0 when the expanded size was not known at the start: 4096 bytes written
        // then gives a total of 4096, while an earlier total of 8192 would stay.
        status.total_bytes = std::max(outcome->bytes_written, status.total_bytes);
        status.source_bytes_read = status.source_total_bytes;
        status.report = *outcome;
        status.requires_elevation = false;
        status.error.reset();
        co_return;
    }
    const BridgeError& error = outcome.error();
    const bool elevation = error.kind() == BridgeError::Kind::ElevationRequired;
    log()->error("Flash task failed sn={} requires_elevation={} error={} error_debug={}", sn, elevation,
                 error.to_string(), error.debug());
    if (found == table->entries.end()) co_return;
    // The byte counters keep their last values, so a poller can see how far the flash came.
    found->second.state = FlashTaskState::Failed;
    found->second.requires_elevation = elevation;
    found->second.error = error.to_string();
}

}  // namespace

// `manager` is held by reference across suspensions, so the caller must keep it alive until the
// result is there; flash_image_with_progress does so through the request in its own frame.
Async<expected<std::uint64_t, BridgeError>> prepare_card_for_flash(const OstrelBridgeManager& manager,
                                                                   std::string sn, FlashTiming timing) {
    // Each job captures its own clone of the manager and a copy of the serial, and opens the board
    // for that job alone.
    auto read = [manager = manager.clone(), sn]() -> expected<GpioState, BridgeError> {
        auto bridge = manager.open(sn);
        if (!bridge) return unexpected(bridge.error());
        return bridge->get_gpio();
    };
    auto gpio = co_await job(std::move(read));
    if (!gpio) co_return unexpected(gpio.error());
    log()->info("Read SD_SEL before flashing sn={} sd_sel={}", sn, gpio->sd_sel);
    // sd_sel true means the card is on the SBC. The route is set only then, so a card already on
    // the host is left undisturbed.
    if (gpio->sd_sel) {
        log()->info("SD_SEL is 1 (SBC); switching it to 0 (host) sn={}", sn);
        // The bool carries no information; only the error is looked at.
        auto route = [manager = manager.clone(), sn]() -> expected<bool, BridgeError> {
            auto bridge = manager.open(sn);
            if (!bridge) return unexpected(bridge.error());
            if (auto done = bridge->set_sd_route(SdRoute::Host); !done) return unexpected(done.error());
            return true;
        };
        auto routed = co_await job(std::move(route));
        if (!routed) co_return unexpected(routed.error());
    } else {
        log()->info("SD_SEL is already 0 (host) sn={}", sn);
    }

    // The clock starts after routing, so time spent on the GPIO exchanges does not shorten the
    // wait for the disk.
    const auto deadline = common::async::Clock::now() + timing.disk_wait;
    std::string reason = "TF-card disk is not present";
    for (;;) {
        auto probe = [manager = manager.clone(), sn]() { return manager.enumerate_hub_children(sn); };
        auto children = co_await job(std::move(probe));
        if (!children) {
            // A failed probe does not end the wait. Its text is kept as the reason, and the latest
            // reason ends up in the time-out error.
            reason = children.error().to_string();
        } else if (!children->tf_card) {
            reason = "TF-card disk is not present";
        } else {
            const TfCardChild& card = *children->tf_card;
            // A drive name that is empty or all white space counts as not there yet.
            const auto first = card.physical_drive.find_first_not_of(" \t\r\n\v\f");
            if (first == std::string::npos) {
                reason = "physical drive is unavailable";
            } else if (!card.size_bytes || *card.size_bytes == 0) {
                // A card reader may show its drive before the capacity is known, so a missing or
                // zero size means another probe.
                reason = "capacity is unavailable for " + card.physical_drive;
            } else {
                co_return *card.size_bytes;
            }
        }
        // Checked after the probe, so even a zero disk_wait looks once. With the default 15000 ms
        // and 500 ms, instant probes would run about 31 times.
        if (common::async::Clock::now() >= deadline) {
            log()->warn("Timed out waiting for TF-card disk sn={} detail={}", sn, reason);
            co_return unexpected(BridgeError::hub_child_not_found(
                "TF-card disk with capacity was not detected within 15 seconds after routing SD_SEL to host "
                "(0): " +
                reason));
        }
        co_await common::async::sleep_for(timing.probe_interval);
    }
}

Async<expected<FlashReport, BridgeError>> flash_image_with_progress(FlashRequest request) {
    // Inspection comes first, so an unsupported or unreadable image is refused before the card is
    // taken from the SBC.
    auto inspect = [path = request.image_path]() { return inspect_image(path); };
    auto info = co_await job(std::move(inspect));
    if (!info) co_return unexpected(info.error());
    auto capacity = co_await prepare_card_for_flash(request.manager, request.sn, request.timing);
    if (!capacity) co_return unexpected(capacity.error());
    // Skipped when the expanded size is unknown, as for gz, bz2, xz and zst. An image exactly as
    // large as the card is accepted.
    if (info->expanded_bytes && *info->expanded_bytes > *capacity)
        co_return unexpected(BridgeError::invalid_argument(fmt::format(
            "expanded image is larger than the TF card ({} > {} bytes)", *info->expanded_bytes, *capacity)));
    log()->info("TF-card disk is ready for flashing sn={} capacity_bytes={}", request.sn, *capacity);
    auto write = []() -> expected<FlashReport, BridgeError> {
        return unexpected(
            BridgeError::unsupported_platform("raw-disk flashing is Windows-only in this version"));
    };
    co_return co_await job(std::move(write));
}

Async<expected<FlashReport, BridgeError>> flash_image(OstrelBridgeManager manager, std::string sn,
                                                      std::filesystem::path image_path, bool verify) {
    // The fields are initialised by position and must follow the order of their declaration in
    // FlashRequest.
    FlashRequest request{std::move(image_path), kFlashChunkSize, verify,
                         std::move(manager),    std::move(sn),   std::make_shared<NoProgress>(),
                         FlashTiming{}};
    co_return co_await flash_image_with_progress(std::move(request));
}

Async<expected<FlashTaskStatus, BridgeError>> start_flash_inner(OstrelBridgeManager manager, std::string sn,
                                                                std::filesystem::path image_path, bool verify,
                                                                FlashTiming timing) {
    // The look-up enumerates USB and the inspection reads the file: both off the async threads.
    auto check = [manager = manager.clone(), sn, image_path]() -> expected<ImageInfo, BridgeError> {
        // An unknown board is reported before the image is looked at, and both before any status
        // is registered.
        if (auto found = manager.find(sn); !found) return unexpected(found.error());
        return inspect_image(image_path);
    };
    auto info = co_await job(std::move(check));
    if (!info) co_return unexpected(info.error());

    const std::string key = upper_ascii(sn);
    FlashTaskStatus status;
    // The status keeps the serial as asked; only the key is upper-cased.
    status.sn = sn;
    status.state = FlashTaskState::Preparing;
    status.image_path = lossy_utf8(image_path.string());
    // 0 stands for a size not yet known.
    status.total_bytes = info->expanded_bytes.value_or(0);
    status.source_total_bytes = info->source_bytes;
    // A copy of the shared pointer, taken before `manager` is moved into the request; the task and
    // its progress sink share it.
    const auto table = manager.flash_tasks();
    {
        // The check and the insertion happen under one lock, so of two simultaneous starts for a
        // board one is refused. A Completed or Failed entry is replaced by the new status.
        std::lock_guard lock(table->mutex);
        auto found = table->entries.find(key);
        if (found != table->entries.end() && (found->second.state == FlashTaskState::Preparing ||
                                              found->second.state == FlashTaskState::Writing))
            co_return unexpected(
                BridgeError::invalid_argument("a flash task is already running for this bridge"));
        table->entries.insert_or_assign(key, status);
    }
    auto progress = std::make_shared<TaskProgress>(key, table);
    FlashRequest request{std::move(image_path), kFlashChunkSize,     verify, std::move(manager),
                         std::move(sn),         std::move(progress), timing};
    const auto executor = co_await boost::asio::this_coro::executor;
    // The task works on the table entry, not on the local `status`, so the caller gets the
    // Preparing record even if the task has already moved on.
    common::async::spawn(executor, run_flash_task(key, std::move(request), table));
    co_return status;
}

FlashTaskStatus flash_status(const OstrelBridgeManager& manager, std::string_view sn) {
    const auto& table = manager.flash_tasks();
    {
        // The entry is copied while the lock is held, so the caller gets a consistent snapshot.
        std::lock_guard lock(table->mutex);
        auto found = table->entries.find(upper_ascii(sn));
        if (found != table->entries.end()) return found->second;
    }
    // The idle record is not inserted, so polling unknown serials does not grow the table.
    FlashTaskStatus idle;
    idle.sn = std::string(sn);
    return idle;
}

}  // namespace quarn::bridge

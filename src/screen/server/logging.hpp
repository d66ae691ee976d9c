#pragma once
// Logging of quarn-screen-server: one file per launch in the log folder ("quarn-screen-{stamp}-pid{pid}.log",
// 0600 in a 0700 folder) and standard output, written by the log writer thread so that no capture,
// network or control thread ever waits for a disk or a pipe. The file copy carries no colour
// sequences. Standard output is written without blocking: a supervisor that never reads it costs
// the console copy its lines, never the file.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/log_writer.hpp"

namespace spdlog {
class logger;
}

namespace quarn::screen::server::logging {

namespace qc = ::quarn::common;

// ~/.ostrelterminal; nothing without a home folder.
std::optional<std::filesystem::path> app_dir();
// QUARN_SCREEN_LOG_DIR when set and not empty; else logs/quarn-screen in the application folder; else
// the per-user fallback.
std::filesystem::path log_dir();
// The per-user folder used when the log folder cannot be written: $XDG_RUNTIME_DIR/quarn/screen-logs,
// else ~/.ostrelterminal/tmp/screen-logs.
std::filesystem::path fallback_log_dir();
// The log folder when it can be created and written, else the fallback (with a line on standard error).
std::filesystem::path effective_log_dir();
// UTC YYYYMMDD-HHMMSS; the epoch for a clock set before it.
std::string launch_timestamp(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Opens the log file, installs the process-wide logger, logs the start line and starts the clean-up.
// Never fails: problems leave standard output as the only sink.
void init(const std::filesystem::path& folder, std::string_view commit, std::string_view commit_time);
// Waits up to `limit` for everything logged so far to be written; false when the writer did not answer.
bool flush(std::chrono::milliseconds limit = std::chrono::seconds(2));
// The path of this launch's log file, when one is open.
std::optional<std::filesystem::path> log_file();

// The logger of the screen server's own modules ("quarn_screen_server").
std::shared_ptr<spdlog::logger> log();

// QUARN_SCREEN_PERF_LOG set, not empty and not "0"; read once.
bool screen_perf_log_enabled();

// Removes ANSI CSI sequences (ESC '[' ... final byte 0x40-0x7E) on the way to the wrapped sink; a
// sequence unterminated at the end of one write is dropped to the end of that write.
class StripAnsi final : public qc::LogSink {
public:
    explicit StripAnsi(std::unique_ptr<qc::LogSink> inner) : inner_(std::move(inner)) {}
    void write(std::string_view bytes) override;
    void flush() override { inner_->flush(); }

private:
    std::unique_ptr<qc::LogSink> inner_;
};
std::string strip_ansi(std::string_view bytes);

// A pipe or terminal written without ever blocking. A line the descriptor cannot take now is dropped
// for this sink alone and counted; the count is reported here once lines pass again. A line written
// in part keeps its rest (up to 64 KiB) for the next write, so lines stay whole.
class NonBlockingSink final : public qc::LogSink {
public:
    explicit NonBlockingSink(int fd);
    ~NonBlockingSink() override;
    void write(std::string_view bytes) override;
    void flush() override {}
    std::uint64_t dropped() const { return dropped_; }

private:
    bool drain();
    long try_write(std::string_view bytes);
    int fd_;
    bool socket_ = false;
    std::string pending_;
    std::uint64_t dropped_ = 0;
    std::uint64_t unreported_ = 0;
};

}  // namespace quarn::screen::server::logging

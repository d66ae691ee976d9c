#pragma once
// A session on a serial line. One I/O thread owns the port and does both directions: it writes what
// the session's writers queued between reads, and gathers what the line sends into batches for the
// session's output queue, small reads (interactive echo) at once, medium reads until 4096 bytes or 8 ms
// of quiet, large reads at once. When the output queue is full the batch waits in the thread; more
// than 8 MiB waiting closes the session instead of losing output silently.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/async/channel.hpp"
#include "core/expected.hpp"
#include "server/config/types.hpp"
#include "server/session/serial_port.hpp"

namespace quarn::server::session {

using Bytes = std::vector<std::uint8_t>;

// One queued write; `queued_at` feeds the latency probe.
struct SerialWrite {
    Bytes data;
    std::chrono::steady_clock::time_point queued_at;
};

inline constexpr std::chrono::milliseconds serial_read_timeout{10};
inline constexpr std::size_t kSerialReadSize = 4096;
inline constexpr std::size_t kSerialSmallRead = 128;     // forwarded at once: echo
inline constexpr std::size_t kSerialLargeRead = 2048;    // forwarded at once: bulk
inline constexpr std::size_t kSerialForwardSize = 4096;  // gathered output forwarded from here on
inline constexpr std::chrono::milliseconds serial_quiet_flush{8};
inline constexpr std::chrono::milliseconds serial_idle_write_wait{1};
inline constexpr std::size_t kSerialBacklogLimit = 8388608;

// Whether output gathered so far goes out after a read of `read` bytes left `pending` bytes waiting.
inline bool serial_forward_after_read(std::size_t read, std::size_t pending) {
    return read <= kSerialSmallRead || read >= kSerialLargeRead || pending >= kSerialForwardSize;
}

// Offers the pending bytes to the output queue without waiting. True when they were taken, or when
// the queue is full (they stay pending, unchanged); false when the queue is closed (they are dropped).
bool try_flush_output(Bytes& pending, common::async::Sender<Bytes>& output);

struct SerialIoOptions {
    std::size_t backlog_limit = kSerialBacklogLimit;
};

class SerialTransport {
public:
    // Opens the configured port: data bits 5 to 8, the line settings, a 10 ms read time-out, exclusive
    // use; then DTR on, and RTS on when there is no flow control (the flow control owns RTS otherwise).
    // DTR and RTS failures are only logged.
    static quarn::expected<SerialTransport, std::string> open(const config::UartPortConfig& settings);

    SerialTransport(SerialTransport&&) noexcept = default;
    SerialTransport& operator=(SerialTransport&&) noexcept = default;
    // Stops the I/O thread (it closes the port at its next pass).
    ~SerialTransport();

    // Where writers queue bytes for the line; sending never waits and fails once the thread has ended.
    common::async::UnboundedSender<SerialWrite> writer() const { return writer_tx_; }

    // Starts the I/O thread once (a second call starts nothing). `on_line_end` runs on the thread when
    // the line ends by itself (a port error, a closed output queue, the backlog limit), so that the
    // session is closed; it may block the thread.
    void spawn_io(common::async::Sender<Bytes> output, std::string session_id,
                  std::function<void()> on_line_end, SerialIoOptions options = {});

    // The thread ends at its next pass; output not yet forwarded is discarded.
    void stop();

private:
    SerialTransport(SerialPort port, common::async::UnboundedSender<SerialWrite> writer_tx,
                    common::async::Receiver<SerialWrite> write_rx);

    common::async::UnboundedSender<SerialWrite> writer_tx_;
    std::optional<SerialPort> port_;
    std::optional<common::async::Receiver<SerialWrite>> write_rx_;
    std::shared_ptr<std::atomic<bool>> running_;
};

namespace detail {

// The serial I/O thread's loop, run on the calling thread until the line ends or `running` turns false.
void run_serial_io(SerialPort& port, common::async::Receiver<SerialWrite>& writes,
                   const std::atomic<bool>& running, common::async::Sender<Bytes>& output,
                   const std::string& session_id, const std::function<void()>& on_line_end,
                   const SerialIoOptions& options);

}  // namespace detail

}  // namespace quarn::server::session

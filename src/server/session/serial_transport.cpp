#include "server/session/serial_transport.hpp"

#include <spdlog/spdlog.h>

#include <array>
#include <system_error>
#include <thread>

#include "common/async/thread_name.hpp"
#include "server/session/latency_probe.hpp"

namespace quarn::server::session {

namespace {

using Clock = std::chrono::steady_clock;

std::string_view short_id(const std::string& session_id) {
    return std::string_view(session_id).substr(0, 8);
}

std::uint64_t whole_ms(Clock::duration duration) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void write_serial(SerialPort& port, const std::string& session_id, SerialWrite write) {
    const auto started = Clock::now();
    const auto queue_wait_ms = whole_ms(started - write.queued_at);
    if (auto written = port.write_all(write.data); !written) {
        spdlog::warn("Serial write failed for session {}: {}", short_id(session_id), written.error());
        return;
    }
    const auto finished = Clock::now();
    const auto total_ms = whole_ms(finished - write.queued_at);
    if (latency_probe::slow(latency_probe::kSerialWrite, session_id, static_cast<double>(total_ms))) {
        spdlog::trace(
            "[latency] serial write path was slow stage={} session={} bytes={} queue_wait_ms={} "
            "write_ms={}",
            latency_probe::kSerialWrite.name, short_id(session_id), write.data.size(), queue_wait_ms,
            whole_ms(finished - started));
    }
}

}  // namespace

bool try_flush_output(Bytes& pending, common::async::Sender<Bytes>& output) {
    if (pending.empty()) return true;
    auto offered = output.try_send(std::move(pending));
    if (offered) {
        pending = Bytes();
        pending.reserve(2 * kSerialReadSize);
        return true;
    }
    if (offered.error().kind == common::async::TrySendErrorKind::Full) {
        pending = std::move(offered.error().value);
        return true;
    }
    pending.clear();
    return false;
}

quarn::expected<SerialTransport, std::string> SerialTransport::open(const config::UartPortConfig& settings) {
    if (settings.data_bits < 5 || settings.data_bits > 8)
        return quarn::unexpected("Unsupported UART data bits value: " + std::to_string(settings.data_bits));
    auto port = SerialPort::open(settings, serial_read_timeout);
    if (!port) return quarn::unexpected(std::move(port.error()));
    if (auto dtr = port->set_dtr(true); !dtr)
        spdlog::warn("Failed to assert DTR on {}: {}", settings.port, dtr.error());
    if (settings.flow_control == config::UartFlowControl::None) {
        if (auto rts = port->set_rts(true); !rts)
            spdlog::warn("Failed to assert RTS on {}: {}", settings.port, rts.error());
    }
    auto [sender, receiver] = common::async::make_unbounded_channel<SerialWrite>();
    return SerialTransport(std::move(*port), std::move(sender), std::move(receiver));
}

SerialTransport::SerialTransport(SerialPort port, common::async::UnboundedSender<SerialWrite> writer_tx,
                                 common::async::Receiver<SerialWrite> write_rx)
    : writer_tx_(std::move(writer_tx)),
      port_(std::move(port)),
      write_rx_(std::move(write_rx)),
      running_(std::make_shared<std::atomic<bool>>(true)) {}

SerialTransport::~SerialTransport() {
    stop();
}

void SerialTransport::stop() {
    if (running_) running_->store(false, std::memory_order_relaxed);
}

void SerialTransport::spawn_io(common::async::Sender<Bytes> output, std::string session_id,
                               std::function<void()> on_line_end, SerialIoOptions options) {
    if (!port_ || !write_rx_) return;
    auto body = [port = std::move(*port_), writes = std::move(*write_rx_), running = running_,
                 output = std::move(output), session_id = std::move(session_id),
                 on_line_end = std::move(on_line_end), options]() mutable {
        common::async::set_current_thread_name("quarn-serial-io");
        detail::run_serial_io(port, writes, *running, output, session_id, on_line_end, options);
        // The port closes here, when the thread's copy of it goes.
    };
    port_.reset();
    write_rx_.reset();
    try {
        std::thread(std::move(body)).detach();
    } catch (const std::system_error&) {
        throw std::runtime_error("failed to spawn serial I/O thread");
    }
}

namespace detail {

void run_serial_io(SerialPort& port, common::async::Receiver<SerialWrite>& writes,
                   const std::atomic<bool>& running, common::async::Sender<Bytes>& output,
                   const std::string& session_id, const std::function<void()>& on_line_end,
                   const SerialIoOptions& options) {
    std::array<std::uint8_t, kSerialReadSize> buffer{};
    Bytes pending;
    pending.reserve(2 * kSerialReadSize);
    auto last_data = Clock::now();
    auto end_line = [&] {
        if (on_line_end) on_line_end();
    };

    while (running.load(std::memory_order_relaxed)) {
        while (auto write = writes.try_receive())
            write_serial(port, session_id, std::move(*write));

        auto waiting = port.bytes_to_read();
        if (!waiting) {
            (void)try_flush_output(pending, output);
            spdlog::warn("Serial port status poll failed for session {}: {}", short_id(session_id),
                         waiting.error());
            return end_line();
        }

        bool forwarding = true;
        if (*waiting > 0) {
            auto read = port.read(std::span(buffer).first(std::min(*waiting, buffer.size())));
            if (!read && !read.error().timed_out) {
                (void)try_flush_output(pending, output);
                spdlog::warn("Serial reader stopped for session {}: {}", short_id(session_id),
                             read.error().text);
                return end_line();
            }
            if (read && *read > 0) {
                pending.insert(pending.end(), buffer.begin(),
                               buffer.begin() + static_cast<std::ptrdiff_t>(*read));
                last_data = Clock::now();
                if (serial_forward_after_read(*read, pending.size()))
                    forwarding = try_flush_output(pending, output);
            }
        } else {
            if (!pending.empty() && Clock::now() - last_data >= serial_quiet_flush)
                forwarding = try_flush_output(pending, output);
            auto write = writes.receive_blocking_for(serial_idle_write_wait);
            if (write) {
                write_serial(port, session_id, std::move(*write));
            } else if (write.error() == common::async::TryReceiveError::Closed) {
                return;  // every writer and the transport are gone: the session was dropped
            }
        }
        if (!forwarding) {
            spdlog::warn("Serial output processor stopped for session {}; closing transport",
                         short_id(session_id));
            return end_line();
        }
        if (pending.size() > options.backlog_limit) {
            spdlog::error(
                "Serial output backlog exceeded {} bytes for session {}; closing to avoid silent data loss",
                options.backlog_limit, short_id(session_id));
            return end_line();
        }
    }
}

}  // namespace detail

}  // namespace quarn::server::session

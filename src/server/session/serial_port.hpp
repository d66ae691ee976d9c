#pragma once
// A serial line opened for one session: a tty device with the configured line settings, raw mode and
// exclusive use, the modem lines DTR and RTS, the count of bytes waiting, reads with a time-out and
// whole writes. Also the enumeration of the machine's serial devices from /sys/class/tty.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "core/expected.hpp"
#include "server/config/types.hpp"

namespace quarn::server::session {

// What a second opener of a held port is told.
inline constexpr std::string_view kSerialPortBusy = "Unable to acquire exclusive lock on serial port";

class SerialPort {
public:
    struct ReadError {
        bool timed_out = false;  // nothing arrived within the time-out
        std::string text;
    };

    // Opens the device without making it the controlling terminal, takes it for exclusive use (an
    // advisory lock plus the tty's exclusive mode, so a second open fails even for root), and applies
    // the baud rate, data bits, parity, stop bits and flow control in raw mode. The modem lines are
    // left as the driver sets them. Fails with a sentence naming the device.
    static quarn::expected<SerialPort, std::string> open(const config::UartPortConfig& settings,
                                                         std::chrono::milliseconds timeout);

    SerialPort(SerialPort&& other) noexcept;
    SerialPort& operator=(SerialPort&& other) noexcept;
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;
    ~SerialPort();

    quarn::expected<void, std::string> set_dtr(bool on);
    quarn::expected<void, std::string> set_rts(bool on);
    // Bytes received and not read yet.
    quarn::expected<std::size_t, std::string> bytes_to_read();
    // Waits up to the time-out for data, then reads what is there (at most buffer.size()).
    quarn::expected<std::size_t, ReadError> read(std::span<std::uint8_t> buffer);
    // Writes every byte; a line that takes nothing for a whole time-out fails the write.
    quarn::expected<void, std::string> write_all(std::span<const std::uint8_t> bytes);

    const std::string& path() const { return path_; }

private:
    SerialPort(int fd, std::string path, std::chrono::milliseconds timeout)
        : fd_(fd), path_(std::move(path)), timeout_(timeout) {}
    quarn::expected<void, std::string> set_modem_line(int line, bool on);

    int fd_ = -1;
    std::string path_;
    std::chrono::milliseconds timeout_;
};

// The device paths ("/dev/ttyUSB0", ...) of the serial devices the kernel lists under `class_dir`
// that are backed by hardware: entries with a device link, except the placeholder ports of the
// platform driver that report no UART. Sorted, without duplicates; empty when the folder is unreadable.
std::vector<std::string> enumerate_serial_ports(const std::filesystem::path& class_dir = "/sys/class/tty");

}  // namespace quarn::server::session

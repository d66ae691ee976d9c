// The Linux serial line: termios2 for arbitrary baud rates (so this file uses the kernel's termios
// structures and never includes <termios.h>), flock plus TIOCEXCL for exclusive use.

#include "server/session/serial_port.hpp"

#include <asm/termbits.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>
#include <utility>

namespace quarn::server::session {

namespace {

std::string errno_text(int error) {
    return std::error_code(error, std::generic_category()).message();
}

int poll_ms(std::chrono::milliseconds timeout) {
    return static_cast<int>(std::clamp<std::int64_t>(timeout.count(), 0, 60'000));
}

tcflag_t size_flag(std::uint8_t data_bits) {
    switch (data_bits) {
        case 5:
            return CS5;
        case 6:
            return CS6;
        case 7:
            return CS7;
        default:
            return CS8;
    }
}

// Raw mode: no line discipline, no translation, no echo, no signals; reads return what is there.
void make_raw(termios2& tio, const config::UartPortConfig& settings) {
    tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                                          IXOFF | IXANY | INPCK);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | CBAUD);
    tio.c_cflag |= CREAD | CLOCAL | size_flag(settings.data_bits) | BOTHER;
    if (settings.parity != config::UartParity::None) {
        tio.c_cflag |= PARENB;
        tio.c_iflag |= INPCK;
        if (settings.parity == config::UartParity::Odd) tio.c_cflag |= PARODD;
    }
    if (settings.stop_bits == config::UartStopBits::Two) tio.c_cflag |= CSTOPB;
    switch (settings.flow_control) {
        case config::UartFlowControl::None:
            break;
        case config::UartFlowControl::Software:
            tio.c_iflag |= IXON | IXOFF;
            break;
        case config::UartFlowControl::Hardware:
            tio.c_cflag |= CRTSCTS;
            break;
    }
    tio.c_cflag &= ~static_cast<tcflag_t>(CBAUD << IBSHIFT);
    tio.c_cflag |= BOTHER << IBSHIFT;
    tio.c_ispeed = settings.baud_rate;
    tio.c_ospeed = settings.baud_rate;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
}

std::string read_small_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    return text;
}

}  // namespace

quarn::expected<SerialPort, std::string> SerialPort::open(const config::UartPortConfig& settings,
                                                          std::chrono::milliseconds timeout) {
    const std::string& path = settings.port;
    if (settings.baud_rate == 0) return quarn::unexpected(fmt::format("Invalid baud rate 0 for {}", path));

    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        const int error = errno;
        if (error == EBUSY) return quarn::unexpected(std::string(kSerialPortBusy));
        return quarn::unexpected(fmt::format("Cannot open serial port {}: {}", path, errno_text(error)));
    }
    SerialPort port(fd, path, timeout);
    if (!::isatty(fd)) return quarn::unexpected(fmt::format("{} is not a serial port", path));
    // The advisory lock keeps out other openers that lock too; the tty's exclusive mode keeps out
    // everyone else, except privileged openers, which the check of an already set mode catches.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return quarn::unexpected(std::string(kSerialPortBusy));
        return quarn::unexpected(fmt::format("Cannot lock serial port {}: {}", path, errno_text(errno)));
    }
    int held = 0;
    if (::ioctl(fd, TIOCGEXCL, &held) == 0 && held != 0)
        return quarn::unexpected(std::string(kSerialPortBusy));
    if (::ioctl(fd, TIOCEXCL) != 0)
        return quarn::unexpected(fmt::format("Cannot take serial port {}: {}", path, errno_text(errno)));

    termios2 tio{};
    if (::ioctl(fd, TCGETS2, &tio) != 0)
        return quarn::unexpected(fmt::format("Cannot read settings of {}: {}", path, errno_text(errno)));
    make_raw(tio, settings);
    if (::ioctl(fd, TCSETS2, &tio) != 0)
        return quarn::unexpected(fmt::format("Cannot apply settings to {}: {}", path, errno_text(errno)));
    return port;
}

SerialPort::SerialPort(SerialPort&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), timeout_(other.timeout_) {}

SerialPort& SerialPort::operator=(SerialPort&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
        timeout_ = other.timeout_;
    }
    return *this;
}

SerialPort::~SerialPort() {
    if (fd_ >= 0) {
        (void)::ioctl(fd_, TIOCNXCL);
        ::close(fd_);
    }
}

quarn::expected<void, std::string> SerialPort::set_modem_line(int line, bool on) {
    if (::ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &line) != 0) return quarn::unexpected(errno_text(errno));
    return {};
}

quarn::expected<void, std::string> SerialPort::set_dtr(bool on) {
    return set_modem_line(TIOCM_DTR, on);
}

quarn::expected<void, std::string> SerialPort::set_rts(bool on) {
    return set_modem_line(TIOCM_RTS, on);
}

quarn::expected<std::size_t, std::string> SerialPort::bytes_to_read() {
    int waiting = 0;
    if (::ioctl(fd_, FIONREAD, &waiting) != 0) return quarn::unexpected(errno_text(errno));
    return static_cast<std::size_t>(std::max(waiting, 0));
}

quarn::expected<std::size_t, SerialPort::ReadError> SerialPort::read(std::span<std::uint8_t> buffer) {
    pollfd entry{fd_, POLLIN, 0};
    for (;;) {
        const int ready = ::poll(&entry, 1, poll_ms(timeout_));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return quarn::unexpected(ReadError{false, errno_text(errno)});
        if (ready == 0) return quarn::unexpected(ReadError{true, "Operation timed out"});
        break;
    }
    for (;;) {
        const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        if (n > 0) return static_cast<std::size_t>(n);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return quarn::unexpected(ReadError{true, "Operation timed out"});
        // A hang-up: the device went away (unplugged) or the other side of a pseudo-terminal closed.
        if (n == 0) return quarn::unexpected(ReadError{false, "Serial line hung up"});
        return quarn::unexpected(ReadError{false, errno_text(errno)});
    }
}

quarn::expected<void, std::string> SerialPort::write_all(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n > 0) {
            bytes = bytes.subspan(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return quarn::unexpected(errno_text(errno));
        pollfd entry{fd_, POLLOUT, 0};
        const int ready = ::poll(&entry, 1, poll_ms(timeout_));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return quarn::unexpected(errno_text(errno));
        if (ready == 0) return quarn::unexpected(std::string("Operation timed out"));
    }
    return {};
}

std::vector<std::string> enumerate_serial_ports(const std::filesystem::path& class_dir) {
    std::vector<std::string> ports;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(class_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const auto entry = it->path();
        std::error_code link_ec;
        if (!std::filesystem::exists(entry / "device", link_ec)) continue;  // virtual terminals, ptys
        const auto subsystem = std::filesystem::read_symlink(entry / "device" / "subsystem", link_ec);
        // The platform driver registers every legacy port whether a UART answers or not; "type" 0
        // means none does.
        if (!link_ec && subsystem.filename() == "platform" && read_small_file(entry / "type") == "0")
            continue;
        ports.push_back("/dev/" + entry.filename().string());
    }
    std::sort(ports.begin(), ports.end());
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
    return ports;
}

}  // namespace quarn::server::session

#pragma once
// Crash logs. A program that dies of a fatal signal or an uncaught exception (our "panic") leaves
// "fatal_{time}_{kind}_{pid}.log" in its crash-log folder. The signal path runs on an alternate stack
// and is async-signal-safe: fixed buffers, no allocation, write(2) only.

#include <signal.h>

#include <filesystem>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quarn::common {

inline constexpr std::size_t kAlternateSignalStackSize = 256 * 1024;

// Sets the folder for crash logs and the program version, once per process; later calls are
// ignored and return false. Until it is set no crash log is written.
bool set_crash_log_context(const std::filesystem::path& folder, std::string_view version);

// Writes one crash log with the standard header followed by `report`; the path, or nothing when the
// context is not set or the file cannot be created.
std::optional<std::filesystem::path> write_fatal_log(std::string_view kind, std::string_view report);

// "sigsegv", "sigbus", "sigill", "sigfpe", "sigabrt", or "signal" for any other number.
const char* signal_kind_name(int signal_number);

// An exception for broken invariants that remembers where it was thrown; when it escapes, the crash
// log names that place.
class PanicError : public std::logic_error {
public:
    explicit PanicError(const std::string& message,
                        std::source_location where = std::source_location::current())
        : std::logic_error(message), where_(where) {}
    const std::source_location& where() const noexcept { return where_; }

private:
    std::source_location where_;
};

struct PanicInfo {
    std::optional<std::string> message;  // nothing when the payload was not text
    std::string location;                // "file:line:column", or "<unknown>"
};

// What the panic hook does: writes the "panic" crash log with the thread, location, message and a
// backtrace, and prints "PANIC: ...; fatal_log=Some(\"...\")" (or None) to standard error.
std::optional<std::filesystem::path> report_panic(const PanicInfo& info);

// Makes an uncaught exception (std::terminate) report a panic, then end the process with SIGABRT.
void install_panic_hook();

// Allocates a 256 KiB alternate signal stack with a guard page for the calling thread and installs
// fatal_signal_handler for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT. A signal that cannot be
// installed is reported on standard error; the others are still installed.
void install_fatal_signal_handlers();

// The three above in order: context, panic hook, signal handlers. Called first thing in main().
void install_crash_handlers(const std::filesystem::path& folder, std::string_view version);

// The handler itself: writes the crash log, reports on standard error, then lets the signal end the
// process with its default action (and a core dump where the system keeps them).
void fatal_signal_handler(int signal_number, siginfo_t* info, void* context);

}  // namespace quarn::common

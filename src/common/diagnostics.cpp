/*
 * Turns a crash into a log file and one line on stderr, by two routes that share
 * write_fatal_log_raw. An uncaught exception goes through terminate_handler and report_panic,
 * which may allocate; a fatal signal goes through fatal_signal_handler, which formats into stack
 * buffers with Text. Both read the folder and version from g_context, which set_crash_log_context
 * fills once. Until that has happened no file is written and only the stderr line appears. Both
 * routes end by letting the process die.
 */
#include "common/diagnostics.hpp"

#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "common/civil_date.hpp"

namespace quarn::common {
namespace {

#if defined(__x86_64__)
constexpr const char* kArch = "x86_64";
#elif defined(__aarch64__)
constexpr const char* kArch = "aarch64";
#elif defined(__i386__)
constexpr const char* kArch = "x86";
#elif defined(__arm__)
constexpr const char* kArch = "arm";
#else
constexpr const char* kArch = "unknown";
#endif
constexpr const char* kOs = "linux";
// Bounds the frame arrays kept on the stack; deeper stacks are cut off here.
constexpr int kMaxFrames = 128;

// The crash-log context: fixed storage so the signal handler can read it without allocating.
struct CrashContext {
    // Published last, with release order: a reader that sees true through an acquire load also
    // sees the complete folder and version.
    std::atomic<bool> set{false};
    // Picks the single caller allowed to fill the buffers. It is separate from `set` because the
    // buffers are still incomplete between the two.
    std::atomic<bool> claimed{false};
    char folder[PATH_MAX] = {};
    char version[256] = {};
    std::atomic<long> utc_offset_seconds{0};  // local time zone, refreshed outside signal handlers
};
CrashContext g_context;

// Seconds east of UTC, or 0 when the conversion fails. localtime_r is not async-signal-safe, so
// the signal handler uses the value stored in g_context instead of calling this.
long current_utc_offset() {
    const time_t now = time(nullptr);
    struct tm local {};
    if (localtime_r(&now, &local) == nullptr) return 0;
    return local.tm_gmtoff;
}

// A bounded text buffer for code that must not allocate.
class Text {
public:
    // `cap` must be at least 1, because each append writes a terminator. The constructor writes
    // nothing, so the buffer is a valid C string only after the first append. Text that does not
    // fit is cut off silently.
    Text(char* data, std::size_t cap) : data_(data), cap_(cap) {}
    Text& str(const char* s) {
        // The + 1 keeps one byte free for the terminator.
        while (*s != '\0' && len_ + 1 < cap_)
            data_[len_++] = *s++;
        data_[len_] = '\0';
        return *this;
    }
    Text& str(std::string_view s) {
        for (char c : s) {
            if (len_ + 1 >= cap_) break;
            data_[len_++] = c;
        }
        data_[len_] = '\0';
        return *this;
    }
    // Digits come out lowest first and are copied backwards: num(7, 2) collects '7', then the
    // padding '0', and appends "07". The do loop makes zero print as "0". A 64-bit value needs at
    // most 20 digits, and `min_digits` must not exceed the 24 that the array holds.
    Text& num(std::uint64_t v, int min_digits = 1) {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        while (n < min_digits)
            digits[n++] = '0';
        while (n > 0 && len_ + 1 < cap_)
            data_[len_++] = digits[--n];
        data_[len_] = '\0';
        return *this;
    }
    Text& hex(std::uintptr_t v) {
        static constexpr char kDigits[] = "0123456789abcdef";
        // Two hex digits for each byte of the value, so the array always suffices.
        char digits[2 * sizeof v];
        int n = 0;
        do {
            digits[n++] = kDigits[v & 0xF];
            v >>= 4;
        } while (v != 0);
        str("0x");
        while (n > 0 && len_ + 1 < cap_)
            data_[len_++] = digits[--n];
        data_[len_] = '\0';
        return *this;
    }
    const char* c_str() const { return data_; }
    std::size_t size() const { return len_; }

private:
    char* data_;
    std::size_t cap_;
    std::size_t len_ = 0;
};

// Continues after short writes and interrupted calls. Any other failure drops the rest silently,
// as a crashing process has nowhere left to report it.
void write_all(int fd, const char* data, std::size_t len) {
    while (len > 0) {
        const ssize_t n = ::write(fd, data, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        len -= static_cast<std::size_t>(n);
    }
}

// Calendar fields already shifted to local time; `offset` keeps the shift in seconds so that the
// log header can print it.
struct LocalTime {
    std::int64_t year;
    unsigned month, day, hour, minute, second, millis;
    long offset;
};

// Broken-down local time from the clock and a UTC offset, without the time-zone machinery.
LocalTime local_time_now(long offset) {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    const std::int64_t secs = static_cast<std::int64_t>(ts.tv_sec) + offset;
    std::int64_t days = secs / 86400, rem = secs % 86400;
    // Division truncates toward zero, so times before 1970 need a borrow: -1 second gives day 0,
    // remainder -1, which becomes day -1, remainder 86399, or 23:59:59 on 1969-12-31.
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    const CivilDate date = civil_from_days(days);
    LocalTime t{};
    t.day = date.day;
    t.month = date.month;
    t.year = date.year;
    t.hour = static_cast<unsigned>(rem / 3600);
    // With a remainder of 3661 the hour is 1, the minute 61 % 60 = 1 and the second 1.
    t.minute = static_cast<unsigned>(rem / 60 % 60);
    t.second = static_cast<unsigned>(rem % 60);
    t.millis = static_cast<unsigned>(ts.tv_nsec / 1000000);
    t.offset = offset;
    return t;
}

// Cuts a stack copy of the path at each slash in turn, which avoids allocation: "/var/log" tries
// "/var", then "/var/log". Starting at index 1 skips the leading slash, and the terminator at
// `len` counts as the final cut. An existing file in the way also yields EEXIST and passes here;
// the later open then fails.
bool make_folders(const char* folder) {
    char path[PATH_MAX];
    const std::size_t len = strnlen(folder, sizeof path - 1);
    memcpy(path, folder, len);
    path[len] = '\0';
    for (std::size_t i = 1; i <= len; ++i) {
        if (path[i] != '/' && path[i] != '\0') continue;
        const char saved = path[i];
        path[i] = '\0';
        if (::mkdir(path, 0700) != 0 && errno != EEXIST) return false;
        path[i] = saved;
    }
    return true;
}

void thread_identity(Text& out) {
    // The kernel fills at most 16 bytes, terminator included.
    char name[17] = {};
    if (prctl(PR_GET_NAME, name, 0, 0, 0) != 0 || name[0] == '\0') {
        out.str("<unnamed>");
    } else {
        out.str(name);
    }
    out.str(" (").num(static_cast<std::uint64_t>(syscall(SYS_gettid))).str(")");
}

// Creates the crash log, writes the header and `report`, optionally a backtrace straight to the
// file, and the final line feed. Async-signal-safe as long as `offset` is passed in.
bool write_fatal_log_raw(const char* kind, const char* report, std::size_t report_len, bool backtrace_to_file,
                         long offset, char* path_out, std::size_t path_cap) {
    // Pairs with the release store in set_crash_log_context. Without a context nothing is created
    // and `path_out` stays untouched.
    if (!g_context.set.load(std::memory_order_acquire)) return false;
    if (!make_folders(g_context.folder)) return false;
    const LocalTime t = local_time_now(offset);

    // Builds names such as fatal_2024-03-07_09-05-02_007_sigsegv_412.log; the zero padding makes
    // names sort by local time. The path is filled in before the open, so callers may use it only
    // when the result is true.
    Text path(path_out, path_cap);
    path.str(g_context.folder).str("/fatal_");
    path.num(static_cast<std::uint64_t>(t.year), 4).str("-").num(t.month, 2).str("-").num(t.day, 2);
    path.str("_")
        .num(t.hour, 2)
        .str("-")
        .num(t.minute, 2)
        .str("-")
        .num(t.second, 2)
        .str("_")
        .num(t.millis, 3);
    path.str("_").str(kind).str("_").num(static_cast<std::uint64_t>(getpid())).str(".log");

    // There is no O_EXCL: a second report of the same kind in the same millisecond and process is
    // appended to the first. O_NOFOLLOW rejects a symbolic link at the final name.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;

    char head_buf[1024];
    Text head(head_buf, sizeof head_buf);
    head.str("timestamp: ").num(static_cast<std::uint64_t>(t.year), 4).str("-").num(t.month, 2).str("-");
    head.num(t.day, 2).str("T").num(t.hour, 2).str(":").num(t.minute, 2).str(":").num(t.second, 2);
    head.str(".").num(t.millis, 3);
    // num takes unsigned values, so the sign is printed separately: -12600 gives "-", 12600 / 3600
    // = 3 and 210 % 60 = 30, hence "-03:30".
    const long abs_offset = t.offset < 0 ? -t.offset : t.offset;
    head.str(t.offset < 0 ? "-" : "+").num(static_cast<std::uint64_t>(abs_offset / 3600), 2).str(":");
    head.num(static_cast<std::uint64_t>(abs_offset / 60 % 60), 2).str("\n");
    head.str("process_id: ").num(static_cast<std::uint64_t>(getpid())).str("\n");
    head.str("version: ").str(g_context.version[0] != '\0' ? g_context.version : "<unknown>").str("\n");
    head.str("os: ").str(kOs).str("\n");
    head.str("arch: ").str(kArch).str("\n");
    head.str("kind: ").str(kind).str("\n");
    write_all(fd, head.c_str(), head.size());
    write_all(fd, report, report_len);
    if (backtrace_to_file) {
        void* frames[kMaxFrames];
        // backtrace_symbols_fd writes directly to the descriptor, whereas backtrace_symbols would
        // call malloc, which may deadlock if the signal interrupted the allocator.
        const int n = backtrace(frames, kMaxFrames);
        backtrace_symbols_fd(frames, n, fd);  // every frame ends with a line feed
    } else {
        // Reports on this branch arrive without a final line feed; report_panic strips its own for
        // that reason.
        write_all(fd, "\n", 1);
    }
    ::close(fd);
    return true;
}

// Gives the same Some("...") or None form that report_panic builds from strings, but without
// allocating, for the signal handler.
void print_fatal_log_path(Text& line, bool written, const char* path) {
    line.str("fatal_log=");
    if (written) {
        line.str("Some(\"").str(path).str("\")");
    } else {
        line.str("None");
    }
}

// Allocates, so it belongs to the terminate route only. If the symbol lookup fails, each frame
// still gets a "?" line, which preserves the stack depth.
std::string capture_backtrace() {
    void* frames[kMaxFrames];
    const int n = backtrace(frames, kMaxFrames);
    std::string out;
    char** symbols = backtrace_symbols(frames, n);
    for (int i = 0; i < n; ++i) {
        out += symbols != nullptr ? symbols[i] : "?";
        out += '\n';
    }
    // The array and its strings are one malloc block, so a single free releases them all; a null
    // pointer is fine.
    free(symbols);
    return out;
}

void terminate_handler() {
    static std::atomic<bool> entered{false};
    // Only the first entry reports. A later one, from another thread or from a failure while
    // reporting, goes straight to the abort.
    if (!entered.exchange(true)) {
        // The message starts out empty and stays so for a thrown type that no typed clause below
        // matches; report_panic then prints its placeholder.
        PanicInfo info{std::nullopt, "<unknown>"};
        if (const std::exception_ptr current = std::current_exception()) {
            // Rethrowing is the way to learn the type of the active exception. Only PanicError
            // carries a source position; for the others the location remains "<unknown>".
            try {
                std::rethrow_exception(current);
            } catch (const PanicError& e) {
                info.message = e.what();
                info.location = std::string(e.where().file_name()) + ":" + std::to_string(e.where().line()) +
                                ":" + std::to_string(e.where().column());
            } catch (const std::exception& e) {
                info.message = e.what();
            } catch (const std::string& s) {
                info.message = s;
            } catch (const char* s) {
                info.message = s;
            } catch (...) {
            }
        } else {
            info.message = "terminate called without an active exception";
        }
        report_panic(info);
    }
    // One crash log is enough: let SIGABRT end the process without the signal handler's report.
    signal(SIGABRT, SIG_DFL);
    // A terminate handler must not return.
    std::abort();
}

}  // namespace

bool set_crash_log_context(const std::filesystem::path& folder, std::string_view version) {
    const std::string f = folder.string();
    // Checked before the claim, so a rejected folder does not use up the one chance to set the
    // context. The size limit leaves room for the terminator.
    if (f.empty() || f.size() >= sizeof g_context.folder) return false;
    if (g_context.claimed.exchange(true)) return false;
    memcpy(g_context.folder, f.c_str(), f.size() + 1);
    // A longer version is cut to 255 bytes.
    const std::size_t vlen = std::min(version.size(), sizeof g_context.version - 1);
    memcpy(g_context.version, version.data(), vlen);
    g_context.version[vlen] = '\0';
    g_context.utc_offset_seconds.store(current_utc_offset());
    // Must stay after all the writes above, or a crash in another thread could read a half-filled
    // context.
    g_context.set.store(true, std::memory_order_release);
    return true;
}

// Returns string literals, so it can be called inside the handler. The result ends up in the log's
// file name and in its `kind` line.
const char* signal_kind_name(int signal_number) {
    switch (signal_number) {
        case SIGSEGV:
            return "sigsegv";
        case SIGBUS:
            return "sigbus";
        case SIGILL:
            return "sigill";
        case SIGFPE:
            return "sigfpe";
        case SIGABRT:
            return "sigabrt";
        default:
            return "signal";
    }
}

// The route for ordinary code: it may allocate and consult the time zone. It also refreshes the
// stored offset, so a later signal report uses the newer one.
std::optional<std::filesystem::path> write_fatal_log(std::string_view kind, std::string_view report) {
    const long offset = current_utc_offset();
    g_context.utc_offset_seconds.store(offset);
    char path[PATH_MAX + 128];
    // A string_view need not be terminated, and the raw writer expects a C string.
    const std::string kind_text(kind);
    // No backtrace is requested because the caller's report already contains whatever trace it
    // wants.
    if (!write_fatal_log_raw(kind_text.c_str(), report.data(), report.size(), false, offset, path,
                             sizeof path))
        return std::nullopt;
    return std::filesystem::path(path);
}

// Composes the whole report in memory, so it must not be called from a signal handler. The stderr
// line is printed even when no log could be written, and then says None.
std::optional<std::filesystem::path> report_panic(const PanicInfo& info) {
    char thread_buf[64];
    Text thread(thread_buf, sizeof thread_buf);
    thread_identity(thread);
    const std::string message = info.message.value_or("<non-string panic payload>");
    std::string report = "thread: " + std::string(thread.c_str()) + "\n";
    report += "location: " + info.location + "\n";
    report += "message: " + message + "\n";
    report += "backtrace:\n" + capture_backtrace();
    // write_fatal_log_raw adds the final line feed itself; keeping this one would leave an empty
    // line at the end.
    if (!report.empty() && report.back() == '\n') report.pop_back();
    const auto path = write_fatal_log("panic", report);
    const std::string line = "PANIC: panicked at " + info.location + ": " + message + "; fatal_log=" +
                             (path ? "Some(\"" + path->string() + "\")" : std::string("None")) + "\n";
    write_all(STDERR_FILENO, line.data(), line.size());
    return path;
}

void install_panic_hook() {
    std::set_terminate(terminate_handler);
}

void fatal_signal_handler(int signal_number, siginfo_t* info, void* /*context*/) {
    // From here to the raise only stack buffers and calls that do not allocate may be used, since
    // the signal may have interrupted malloc or a holder of its lock.
    const int saved_errno = errno;
    const char* name = signal_kind_name(signal_number);
    // A fault address exists for faults the kernel raised, not for signals sent by a process.
    const bool has_address = info != nullptr && info->si_code > 0 &&
                             (signal_number == SIGSEGV || signal_number == SIGBUS ||
                              signal_number == SIGILL || signal_number == SIGFPE);
    // The longest 64-bit text, "Some(0x" with 16 digits and ")", takes 24 characters.
    char address_buf[40];
    Text address(address_buf, sizeof address_buf);
    if (has_address) {
        address.str("Some(").hex(reinterpret_cast<std::uintptr_t>(info->si_addr)).str(")");
    } else {
        address.str("None");
    }

    // Unwinding needs stack; skip it on a small alternate stack and leave it to the core dump.
    stack_t current{};
    // SS_DISABLE means that this thread has no alternate stack, so the handler is running on the
    // ordinary one. Otherwise the alternate stack must hold at least 65536 bytes.
    const bool can_backtrace = sigaltstack(nullptr, &current) == 0 &&
                               ((current.ss_flags & SS_DISABLE) != 0 || current.ss_size >= 65536);

    char report_buf[512];
    Text report(report_buf, sizeof report_buf);
    report.str("signal: ").num(static_cast<std::uint64_t>(signal_number)).str(" (").str(name).str(")\n");
    report.str("fault_address: ").str(address.c_str()).str("\n");
    report.str("thread: ");
    thread_identity(report);
    report.str("\n");
    report.str(can_backtrace ? "backtrace:\n"
                             : "backtrace: <skipped: altstack too small; use the core dump>");

    char path[PATH_MAX + 128] = {};
    // Passes the stored offset because computing a new one would enter the time-zone code. It can
    // be out of date if the local offset has changed since the last store.
    const bool written =
        write_fatal_log_raw(name, report.c_str(), report.size(), can_backtrace,
                            g_context.utc_offset_seconds.load(std::memory_order_relaxed), path, sizeof path);

    // The line is assembled first and handed over whole, which makes mixing with other threads'
    // output less likely.
    char line_buf[PATH_MAX + 256];
    Text line(line_buf, sizeof line_buf);
    line.str("FATAL SIGNAL: ")
        .str(name)
        .str(" (sig=")
        .num(static_cast<std::uint64_t>(signal_number))
        .str(")");
    line.str(" fault_address=").str(address.c_str()).str("; ");
    print_fatal_log_path(line, written, path);
    line.str("\n");
    write_all(STDERR_FILENO, line.c_str(), line.size());

    // The handler was reset to the default action on entry: raising again ends the process as the
    // signal would have.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal_number);
    // The action's full mask blocks this signal too while the handler runs; without the unblock,
    // raise would leave it pending and execution would reach the abort, ending with SIGABRT
    // instead.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    errno = saved_errno;
    raise(signal_number);
    // Reached only if raise did not end the process.
    std::abort();
}

void install_fatal_signal_handlers() {
    // Load the unwinder now: its first use may allocate, which a signal handler must not.
    void* warm[2];
    backtrace(warm, 2);

    const long page = sysconf(_SC_PAGESIZE);
    // One page more than the stack size, to make room for the guard. The mapping is never
    // released, because the kernel keeps using it as the signal stack.
    void* mem = mmap(nullptr, kAlternateSignalStackSize + static_cast<std::size_t>(page),
                     PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mem != MAP_FAILED) {
        // The lowest page is the guard: an overflow of the alternate stack faults instead of
        // writing over whatever lies below it.
        mprotect(mem, static_cast<std::size_t>(page), PROT_NONE);
        stack_t stack{};
        // The usable part starts just above the guard page; the size excludes that page.
        stack.ss_sp = static_cast<char*>(mem) + page;
        stack.ss_size = kAlternateSignalStackSize;
        stack.ss_flags = 0;
        // An alternate stack belongs to one thread, so this covers only the caller. Threads that
        // set up none run the handler on their ordinary stack. A failure is reported, and the
        // handlers are installed all the same.
        if (sigaltstack(&stack, nullptr) != 0) {
            std::string line =
                std::string("failed to install alternate signal stack: ") + std::strerror(errno) + "\n";
            write_all(STDERR_FILENO, line.data(), line.size());
        }
    }

    for (int signal_number : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) {
        struct sigaction action {};
        action.sa_sigaction = fatal_signal_handler;
        // Blocks other signals while the handler runs, so another catchable one does not interrupt
        // the report.
        sigfillset(&action.sa_mask);
        // SA_ONSTACK lets the handler run after a stack overflow, when the normal stack has no
        // room. SA_RESETHAND restores the default action on entry, so a repeat of the same signal
        // ends the process instead of looping. SA_SIGINFO supplies the fault address.
        action.sa_flags = SA_ONSTACK | SA_RESETHAND | SA_NODEFER | SA_SIGINFO;
        if (sigaction(signal_number, &action, nullptr) != 0) {
            const std::string line = "failed to install crash handler for signal " +
                                     std::to_string(signal_number) + ": " + std::strerror(errno) + "\n";
            write_all(STDERR_FILENO, line.data(), line.size());
        }
    }
}

// The context comes first so that a crash during the next two steps can already be logged. A
// rejected folder or a repeated call does not stop the handlers from being installed.
void install_crash_handlers(const std::filesystem::path& folder, std::string_view version) {
    set_crash_log_context(folder, version);
    install_panic_hook();
    install_fatal_signal_handlers();
}

}  // namespace quarn::common

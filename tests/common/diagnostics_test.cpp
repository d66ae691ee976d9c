// Crash logs written by a child process that really crashes: fatal signals (a stack overflow among
// them, which needs the alternate stack), uncaught exceptions, and the logs' names and contents.

#include "common/diagnostics.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "test_process.hpp"

using quarn::test::run_process;
using quarn::test::TempDir;

namespace {

// One file from the log folder, read whole, with its path kept because the name carries the kind
// and the process number.
struct CrashLog {
    std::filesystem::path path;
    std::string content;
};

std::vector<CrashLog> crash_logs(const std::filesystem::path& dir) {
    std::vector<CrashLog> logs;
    // A folder that was never created gives an empty list. A child that logged nothing then fails
    // the count check instead of raising an exception here.
    if (!std::filesystem::exists(dir)) return logs;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path());
        std::ostringstream ss;
        ss << in.rdbuf();
        logs.push_back({entry.path(), ss.str()});
    }
    return logs;
}

}  // namespace

TEST(CrashLogs, FatalSignalsAndPanicsLeaveALog) {
    // One run of the helper. The mode is its first argument, and kind is expected both in the
    // log's name and in its kind line.
    struct Case {
        std::string mode;
        int signal;  // what ends the process
        std::string kind;
        std::vector<std::string> lines;  // expected in the crash log
        std::string stderr_start;
    };
    // The segv mode writes to address 16, hence Some(0x10), while abort has no fault address. The
    // panic modes end in SIGABRT like abort, but their kind must stay panic. The mode
    // unknown-signal passes SIGUSR1 to the handler, which gives it the general name signal.
    const std::vector<Case> cases = {
        {"segv",
         SIGSEGV,
         "sigsegv",
         {"signal: 11 (sigsegv)", "fault_address: Some(0x10)", "thread: quarn-crashtest (", "backtrace:\n"},
         "FATAL SIGNAL: sigsegv (sig=11) fault_address=Some(0x10); fatal_log=Some(\""},
        {"overflow",
         SIGSEGV,
         "sigsegv",
         {"signal: 11 (sigsegv)", "fault_address: Some(0x"},
         "FATAL SIGNAL: sigsegv"},
        {"abort",
         SIGABRT,
         "sigabrt",
         {"signal: 6 (sigabrt)", "fault_address: None"},
         "FATAL SIGNAL: sigabrt (sig=6)"},
        {"bus", SIGBUS, "sigbus", {"signal: 7 (sigbus)"}, "FATAL SIGNAL: sigbus (sig=7) fault_address=None"},
#if defined(__x86_64__)
        {"fpe",
         SIGFPE,
         "sigfpe",
         {"signal: 8 (sigfpe)", "fault_address: Some(0x"},
         "FATAL SIGNAL: sigfpe (sig=8)"},
#endif
        {"unknown-signal", SIGUSR1, "signal", {"signal: 10 (signal)"}, "FATAL SIGNAL: signal (sig=10)"},
        {"small-altstack",
         SIGSEGV,
         "sigsegv",
         {"backtrace: <skipped: altstack too small; use the core dump>\n"},
         "FATAL SIGNAL: sigsegv"},
        {"panic",
         SIGABRT,
         "panic",
         {"thread: quarn-crashtest (", "location: <unknown>", "message: bad state 42", "backtrace:\n"},
         "PANIC: panicked at <unknown>: bad state 42; fatal_log=Some(\""},
        {"panic-location",
         SIGABRT,
         "panic",
         {"crash_helper.cpp:", "message: invariant broken"},
         "PANIC: panicked at "},
        {"panic-nonstring", SIGABRT, "panic", {"message: <non-string panic payload>"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        TempDir dir;
        // Neither logs nor nested exists when the child starts, so the crash code has to create
        // both levels.
        const auto folder = dir / "logs" / "nested";
        auto r = run_process({QUARN_CRASH_HELPER, c.mode, folder.string()});
        EXPECT_EQ(r.term_signal, c.signal) << r.err;

        const auto logs = crash_logs(folder);
        // This must stop the test on failure, because front on an empty list is undefined.
        ASSERT_EQ(logs.size(), 1u) << r.err;  // one log, also for panics that end in SIGABRT
        const auto& log = logs.front();
        std::smatch m;
        // The match results point into this string, so it has to be a named variable that outlives
        // them.
        const std::string name = log.path.filename().string();
        ASSERT_TRUE(std::regex_match(
            name, m, std::regex(R"(fatal_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d_\d{3}_([a-z]+)_(\d+)\.log)")))
            << name;
        // The first group is the kind and the second the process number, which the header check
        // below uses again.
        EXPECT_EQ(m[1], c.kind);
        // Searching for these lines as one string also fixes their order. The process number comes
        // from the file name, so name and content must agree, and the version is the one the
        // helper passes in.
        const std::string header = "process_id: " + m[2].str() + "\nversion: 9.8.7-test\nos: linux\narch: ";
        EXPECT_NE(log.content.find(header), std::string::npos) << log.content;
        // The zone is written as a signed offset such as +02:00, and the line must end right after
        // it.
        EXPECT_TRUE(std::regex_search(
            log.content, std::regex(R"(^timestamp: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d\n)")))
            << log.content;
        EXPECT_NE(log.content.find("\nkind: " + c.kind + "\n"), std::string::npos);
        for (const auto& line : c.lines)
            EXPECT_NE(log.content.find(line), std::string::npos) << line << "\n" << log.content;
        // The text may stand anywhere in stderr, not only at its start, so other output ahead of
        // it does no harm.
        EXPECT_EQ(r.err.find(c.stderr_start) != std::string::npos, true) << r.err;
        // Stderr also has to give the log's full path, so that a user can find the file.
        EXPECT_NE(r.err.find(log.path.string()), std::string::npos) << r.err;
        EXPECT_EQ(log.content.back(), '\n');
    }
}

TEST(CrashLogs, WithoutAContextAPanicWritesNothing) {
    TempDir dir;
    // In this mode the helper installs the panic hook alone and never hands it the folder. The
    // message still goes to stderr, with None in place of a log path.
    auto r = run_process({QUARN_CRASH_HELPER, "panic-no-context", (dir / "logs").string()});
    EXPECT_EQ(r.term_signal, SIGABRT);
    EXPECT_NE(r.err.find("PANIC: panicked at <unknown>: no context; fatal_log=None"), std::string::npos)
        << r.err;
    // Not even the folder may appear, since the hook was given no place to write.
    EXPECT_FALSE(std::filesystem::exists(dir / "logs"));
}

TEST(CrashLogs, NamesSignals) {
    // The numbers 10 and 15 stand for signals without a name of their own here, and both fall back
    // to signal.
    const std::vector<std::pair<int, std::string>> cases = {{11, "sigsegv"}, {10, "signal"}, {7, "sigbus"},
                                                            {4, "sigill"},   {8, "sigfpe"},  {6, "sigabrt"},
                                                            {15, "signal"}};
    for (const auto& [number, name] : cases)
        EXPECT_EQ(quarn::common::signal_kind_name(number), name) << number;
}

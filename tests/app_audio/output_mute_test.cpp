// Output muting through pactl: a scripted pactl on PATH for the answers and failures, and the real
// pactl against a PulseAudio daemon with a null sink that the test starts.
#include "app/platform/audio/output_mute.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app_audio/pulse_daemon.hpp"

namespace quarn::app::platform::audio {
namespace {

namespace fs = std::filesystem;

// A file that can't be opened gives an empty string, so a pactl that never ran reads as no calls.
std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Sets an environment variable for the test's lifetime.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // Copied before the variable changes, since setenv or unsetenv can invalidate the pointer
        // getenv returned.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            setenv(name_.c_str(), old_->c_str(), 1);
        else
            unsetenv(name_.c_str());
    }

private:
    std::string name_;
    // Empty means the variable was unset, which the destructor restores with unsetenv; a variable
    // set to an empty string comes back as an empty string.
    std::optional<std::string> old_;
};

// Captures the default logger's lines.
class LogCapture {
public:
    // The sink writes into out_ by reference and the pattern puts the level name first, so a test
    // can match text such as "warning [playback_mute]". The debug level lets through lines that a
    // logger at its default info level would drop.
    LogCapture() : old_(spdlog::default_logger()) {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
        auto logger = std::make_shared<spdlog::logger>("capture", sink);
        logger->set_level(spdlog::level::debug);
        logger->set_pattern("%l %v");
        spdlog::set_default_logger(logger);
    }
    // Runs before the members are destroyed, so the default logger no longer points at out_ when
    // that stream goes away.
    ~LogCapture() { spdlog::set_default_logger(old_); }
    std::string text() const { return out_.str(); }

private:
    std::ostringstream out_;
    std::shared_ptr<spdlog::logger> old_;
};

fs::path make_temp_dir() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer of our own.
    std::string tmpl = (fs::temp_directory_path() / "quarn-mute-XXXXXX").string();
    return fs::path(mkdtemp(tmpl.data()));
}

// A pactl that appends its arguments to calls.log and answers get-sink-mute from the given script body.
struct FakePactl {
    fs::path dir = make_temp_dir();
    explicit FakePactl(const std::string& get_body) {
        const auto script = dir / "pactl";
        // The stream is a temporary that closes at the end of this statement; a script still open
        // for writing could not be executed on Linux.
        std::ofstream(script) << "#!/bin/sh\necho \"$*\" >> '" << (dir / "calls.log").string() << "'\n"
                              << "if [ \"$1\" = get-sink-mute ]; then\n"
                              << get_body << "\nfi\nexit 0\n";
        fs::permissions(script, fs::perms::owner_all);
    }
    ~FakePactl() { fs::remove_all(dir); }
    std::string calls() const { return read_file(dir / "calls.log"); }
};

TEST(OutputMute, AnswersOfAScriptedPactl) {
    struct Case {
        const char* name;
        std::string get_body;
        bool result;
        std::string calls_after_mute;
        std::string warning;
    };
    // A true result covers both an output that was already muted and a failed query: in either
    // case nothing was changed, so set-sink-mute must not appear. The hanging script uses exec so
    // that sleep replaces the shell, leaving no child of its own behind when it is ended.
    const Case cases[] = {
        {"unmuted", "echo 'Mute: no'", false,
         "get-sink-mute @DEFAULT_SINK@\nset-sink-mute @DEFAULT_SINK@ 1\n", ""},
        {"muted", "echo 'Mute: yes'", true, "get-sink-mute @DEFAULT_SINK@\n", ""},
        {"bare yes with a line break", "printf 'yes\\n'", true, "get-sink-mute @DEFAULT_SINK@\n", ""},
        {"other letter case", "echo 'Mute: Yes'", false,
         "get-sink-mute @DEFAULT_SINK@\nset-sink-mute @DEFAULT_SINK@ 1\n", ""},
        {"no sound server", "echo 'Connection failure: Connection refused' >&2; exit 1", true,
         "get-sink-mute @DEFAULT_SINK@\n",
         "[playback_mute] failed to mute default output: pactl get mute failed: Connection failure: "
         "Connection refused"},
        // Hangs: bounded, then handled like a failure.
        {"hanging", "exec sleep 30", true, "get-sink-mute @DEFAULT_SINK@\n",
         "pactl get mute failed: timed out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakePactl fake(c.get_body);
        // The scripted folder comes first and hides an installed pactl; the system folders stay
        // because the hanging script needs sleep.
        const std::string path = fake.dir.string() + ":/usr/bin:/bin";
        ScopedEnv env("PATH", path.c_str());
        LogCapture log;
        const bool was_muted = mute_default_output();
        EXPECT_EQ(was_muted, c.result);
        EXPECT_EQ(fake.calls(), c.calls_after_mute);
        restore_default_output(was_muted);
        // Unmuting is expected only after a false result: the unmuted case ends with three calls,
        // get, set 1 and set 0, while the muted one still has its single query.
        const std::string expected_end =
            was_muted ? c.calls_after_mute : c.calls_after_mute + "set-sink-mute @DEFAULT_SINK@ 0\n";
        EXPECT_EQ(fake.calls(), expected_end);
        if (!c.warning.empty()) {
            EXPECT_NE(log.text().find(c.warning), std::string::npos) << log.text();
        }
        EXPECT_NE(log.text().find("PATH has pactl? true"), std::string::npos);
    }
}

TEST(OutputMute, MissingPactlLeavesTheOutputAlone) {
    const auto empty = make_temp_dir();
    {
        ScopedEnv env("PATH", empty.c_str());
        LogCapture log;
        EXPECT_FALSE(has_in_path());
        // With nothing to spawn the answer is true, as for a muted output, so a later restore
        // would not unmute anything.
        EXPECT_TRUE(mute_default_output());
        EXPECT_NE(
            log.text().find("warning [playback_mute] failed to mute default output: failed to spawn pactl: "),
            std::string::npos)
            << log.text();
    }
    {
        ScopedEnv env("PATH", nullptr);
        ScopedEnv pulse("PULSE_SERVER", nullptr);
        LogCapture log;
        log_env_diagnostics();
        EXPECT_NE(log.text().find("PATH has pactl? false | PULSE_SERVER=<unset>"), std::string::npos)
            << log.text();
        EXPECT_NE(log.text().find("[playback_mute] PATH = <unset>"), std::string::npos);
    }
    fs::remove_all(empty);
}

TEST(OutputMute, RealSoundServerIsMutedWhileRecordingAndRestored) {
    test::PulseDaemon daemon;
    ASSERT_TRUE(daemon.ready()) << daemon.log();
    ScopedEnv server("PULSE_SERVER", daemon.server().c_str());
    // Asks through the daemon's own --server argument, so the state is checked independently of
    // the PULSE_SERVER value the muting code uses.
    const auto sink_mute = [&] { return daemon.sink_mute(); };
    ASSERT_EQ(sink_mute(), "Mute: no");
    const bool was_muted = mute_default_output();
    EXPECT_FALSE(was_muted);
    EXPECT_EQ(sink_mute(), "Mute: yes");
    restore_default_output(was_muted);
    EXPECT_EQ(sink_mute(), "Mute: no");

    // Muted by the user before: stays muted, and nothing unmutes it.
    ASSERT_TRUE(run_pactl({"set-sink-mute", "@DEFAULT_SINK@", "1"}));
    // Started only now, so the first round's lines can't reach the check that no restore was
    // logged.
    LogCapture log;
    const bool before = mute_default_output();
    EXPECT_TRUE(before);
    restore_default_output(before);
    EXPECT_EQ(sink_mute(), "Mute: yes");
    EXPECT_NE(log.text().find("default output was already muted — no change"), std::string::npos);
    EXPECT_EQ(log.text().find("restoring default output"), std::string::npos);
}

}  // namespace
}  // namespace quarn::app::platform::audio

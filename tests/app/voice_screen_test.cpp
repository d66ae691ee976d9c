// Dictation as a user drives it, on a private Xvfb with the real programs: SDL's disk driver plays
// espeak-ng speech as the microphone, the server's supervised speech companion is the stand-in that
// recognises with pocketsphinx, and the polish model is the addon tests' fake model. A double Control
// tap opens the dialog recording; Stop sends the speech and its transcript shows; Insert dictates it
// again into the text, which the model is then asked to polish whole; the polished text, submitted with
// Control+Return from the text box, is what the tab's shell reads. Five minutes of noise are sent whole
// and answered. A server without speech recognition answers "Voice recognition is not enabled", shown
// as the text and submitted as it is. Escape while the server transcribes leaves the dialog waiting, a
// server without a polish model shows no auto-polish, a double tap closes a recording dialog and
// unmutes a sound server the test runs, and taps 400 ms apart do nothing even when handled together.

#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "app/support/app_program.hpp"
#include "app/support/fake_model.hpp"
#include "app/support/preview_screen.hpp"
#include "app/support/servers.hpp"
#include "app_audio/pulse_daemon.hpp"
#include "app_widgets/support/reference_image.hpp"
#include "common/test_process.hpp"
#include "ui/platform/support/x_display.hpp"

namespace quarn::app::test {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// The transcript in the first polish request the fake model received; empty before there is one.
std::string polish_source(int port) {
    const std::string all = model_requests(port);
    const std::string mark = R"(Voice transcript to polish:\\n)";
    const auto at = all.find(mark);
    if (at == std::string::npos) return {};
    const auto from = at + mark.size();
    return all.substr(from, all.find(R"(\")", from) - from);
}

class VoiceScreenTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto error = quarn::ui::platform::testing::ensure_xvfb()) GTEST_SKIP() << *error;
        dir = app.home() / "voice";
        fs::create_directories(dir);
    }
    // The server first (it would start its companion again), then the companion it left behind.
    void TearDown() override {
        if (HasFailure()) print_log_ends(app.home());
        for (pid_t p : pids_running(app.home() / "bin" / "quarn-server"))
            ::kill(p, SIGKILL);
        const std::string companion = (app.home() / ".ostrelterminal/bin/quarn-voice").string();
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/proc", ec)) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            if (read_file(entry.path() / "cmdline").find(companion) != std::string::npos)
                ::kill(std::stoi(name), SIGKILL);
        }
    }
    void run(const std::vector<std::string>& argv) {
        const auto r = quarn::test::run_process(argv);
        ASSERT_EQ(r.exit_code, 0) << argv[0] << ": " << r.err;
    }
    // espeak-ng's speech with 1 s of silence before and 2.5 s after, as the disk driver's raw 16 kHz
    // floats.
    void make_speech(const std::string& words) {
        run({"espeak-ng", "-w", (dir / "speech.wav").string(), words});
        run({"sox", (dir / "speech.wav").string(), "-r", "16000", "-c", "1", "-e", "floating-point", "-b",
             "32", "-t", "raw", microphone.string(), "pad", "1", "2.5"});
    }
    // server.json's speech recognition through the stand-in companion on a free port.
    static std::string asr_section() {
        const std::string port = std::to_string(quarn::test::free_port());
        return R"(, "asr": {"enabled": true, "load_on_startup": true, "provider": "ostrel-voice", )"
               R"("provider_config": {"base_url": "https://127.0.0.1:)" +
               port + R"("}, "bind_address": "127.0.0.1", "port": )" + port + "}";
    }
    // The application with the stand-in companion installed; `sections` are server.json's own.
    void start(const std::string& sections) {
        const auto home = app.home();
        write_server_json(home, port, secret, "", sections, true);
        const auto bin = home / ".ostrelterminal" / "bin";
        fs::create_directories(bin);
        fs::copy_file(std::string(QUARN_TEST_SOURCE_DIR) + "/voice/fake_companion.py", bin / "quarn-voice");
        fs::permissions(bin / "quarn-voice", fs::perms::owner_all);
        // The tab's shell: everything typed into it, as it comes, into typed.txt.
        {
            std::ofstream shell(dir / "shell.sh");
            shell << "#!/bin/sh\nstty -icanon -echo\nexec cat > '" << typed.string() << "'\n";
        }
        fs::permissions(dir / "shell.sh", fs::perms::owner_all);
        std::vector<std::string> env = {"HOME=" + home.string(),
                                        "DISPLAY=" + std::string(std::getenv("DISPLAY")),
                                        "PATH=" + std::string(std::getenv("PATH")),
                                        "PORT=" + std::to_string(port),
                                        "CONFIG_PORT=" + std::to_string(quarn::test::free_port()),
                                        "SHELL=" + (dir / "shell.sh").string(),
                                        "HISTFILE=",
                                        "LIBGL_ALWAYS_SOFTWARE=1",
                                        "SDL_AUDIODRIVER=disk",
                                        "SDL_DISKAUDIOFILEIN=" + microphone.string(),
                                        "FAKE_COMPANION_LOG=" + (dir / "companion.log").string()};
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        pid = spawn_with(env, {app.program().string()});
        std::vector<std::string> windows;
        ASSERT_TRUE(wait_for([&] { return (windows = visible_windows(pid)).size() == 1; }, 90s))
            << "no window; log folder " << (home / ".ostrelterminal/logs/quarn").string();
        main_window = windows[0];
        xdotool({"windowmove", main_window, "100", "100"});
        xdotool({"windowsize", main_window, "900", "600"});
        ASSERT_TRUE(wait_for([&] { return fs::exists(typed); }, 90s)) << "the tab's shell did not start";
        // The companion starts with a certificate to make: what the dialog records goes to it once it
        // serves, which the server's first request to it, in its log, shows.
        if (sections.find("\"asr\"") != std::string::npos)
            ASSERT_TRUE(wait_for([&] {
                return read_file(dir / "companion.log").find("\"method\"") != std::string::npos;
            })) << "the speech companion did not start serving";
        xdotool({"mousemove", "550", "400"});
    }
    // Control tapped twice until the dialog shows: its window, once there.
    std::optional<Geometry> open_dialog() {
        std::optional<Geometry> dialog;
        for (int attempt = 0; attempt < 3 && !dialog; ++attempt) {
            xdotool({"key", "Control_L", "Control_L"});
            wait_for([&] { return (dialog = other_window(pid, main_window)).has_value(); });
        }
        return dialog;
    }
    // Whether the application has read the whole microphone file (the disk driver plays it in real time
    // and closes it at its end): the recording has started and the file is no longer open.
    bool microphone_played(std::size_t recordings = 1) const {
        if (count(voice_log(), "[voice_input] recording started") < recordings) return false;
        std::error_code ec;
        for (const pid_t p : pids_running(app.program())) {
            for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(p) + "/fd", ec))
                if (fs::read_symlink(fd.path(), ec) == microphone) return false;
        }
        return true;
    }
    void click(const Geometry& dialog, int x, int y) {
        xdotool({"mousemove", std::to_string(dialog.x + x), std::to_string(dialog.y + y), "click", "1"});
    }
    // Presses (x, y) of the dialog until `done` holds, waiting a while after each press, so that a
    // press that took effect is not repeated on what the dialog shows next.
    template <class F>
    bool press_until(const Geometry& dialog, int x, int y, F&& done) {
        return wait_for([&] {
            click(dialog, x, y);
            return wait_for(done, 5s);
        });
    }
    // Control+Return in the dialog's text box until the shell has read `text`. Keys go only while the
    // dialog is open, and each press waits a while for what it typed: a press after the dialog has
    // closed would reach the shell.
    bool submit_until(const Geometry& dialog, const std::string& text) {
        return wait_for([&] {
            if (other_window(pid, main_window)) {
                click(dialog, 240, 250);
                xdotool({"key", "ctrl+Return"});
            }
            wait_for([&] { return !read_file(typed).empty(); }, 5s);
            return read_file(typed) == text;
        });
    }
    // The pixel of the dialog at (x, y).
    std::optional<std::array<std::uint8_t, 3>> pixel(const Geometry& dialog, int x, int y) {
        const auto shot = grab(dialog.x + x, dialog.y + y, 1, 1);
        if (!shot) return std::nullopt;
        return std::array<std::uint8_t, 3>{shot->rgba[0], shot->rgba[1], shot->rgba[2]};
    }
    // Waits until the window at `at` has handled every input event sent before: the pointer goes onto
    // (x, y), where a button lights up under it, and back to (away_x, away_y), and each change is
    // awaited on screen. A window takes its events in order, so the earlier ones were handled first.
    bool drained(const Geometry& at, int x, int y, int away_x, int away_y) {
        const auto spot = [&] { return grab(at.x + x - 2, at.y + y - 2, 4, 4); };
        const auto before = spot();
        if (!before) return false;
        xdotool({"mousemove", std::to_string(at.x + x), std::to_string(at.y + y)});
        if (!wait_for([&] {
                const auto now = spot();
                return now && now->rgba != before->rgba;
            }))
            return false;
        xdotool({"mousemove", std::to_string(at.x + away_x), std::to_string(at.y + away_y)});
        return wait_for([&] {
            const auto now = spot();
            return now && now->rgba == before->rgba;
        });
    }
    // The voice lines of the application's log, for failure messages.
    std::string voice_log() const {
        std::string out;
        std::error_code ec;
        for (const auto& f : fs::directory_iterator(app.home() / ".ostrelterminal/logs/quarn", ec)) {
            std::istringstream lines(read_file(f.path()));
            for (std::string line; std::getline(lines, line);)
                if (line.find("[voice") != std::string::npos || line.find("[audio") != std::string::npos ||
                    line.find("[playback_mute]") != std::string::npos)
                    out += line + "\n";
        }
        return out;
    }
    void quit() {
        close_windows_of(pid);
        EXPECT_TRUE(wait_exit(pid).has_value());
    }

    AppHome app;
    fs::path dir, microphone = app.home() / "voice" / "microphone.raw",
                  typed = app.home() / "voice" / "typed.txt";
    std::vector<std::string> extra_env;  // more of the application's environment, as NAME=value
    const std::uint16_t port = quarn::test::free_port();
    const std::string secret = "correct-horse-42";
    pid_t pid = -1;
    std::string main_window;
};

TEST_F(VoiceScreenTest, DictatePolishAndSubmitIntoTheShell) {
    make_speech("open the terminal");
    if (HasFatalFailure()) return;
    FakeModel model("Open the terminal, please.");
    if (HasFailure()) return;
    start(asr_section() + ", " + model.llm_section("voice_polish"));
    if (HasFatalFailure()) return;

    const auto dialog = open_dialog();
    ASSERT_TRUE(dialog) << "the voice dialog did not open";
    EXPECT_EQ(dialog->w, 480);
    EXPECT_EQ(dialog->h, 460);
    // Stop, enabled once speech is kept, after the whole file has played.
    ASSERT_TRUE(wait_for([&] { return microphone_played(); })) << "the microphone file was not read\n"
                                                               << voice_log();
    ASSERT_TRUE(press_until(
        *dialog, 440, 438,
        [&] { return read_file(dir / "companion.log").find("upload_bytes") != std::string::npos; }))
        << "Stop sent nothing\n"
        << voice_log();

    // Insert, pressed once the transcript shows, records again (the driver plays the file anew) and
    // splices the second transcript in at the caret.
    ASSERT_TRUE(press_until(*dialog, 160, 438,
                            [&] { return count(voice_log(), "[voice_input] recording started") >= 2; }))
        << "Insert did not record again\n"
        << voice_log();
    ASSERT_TRUE(wait_for([&] { return microphone_played(2); })) << "the second recording did not play\n"
                                                                << voice_log();
    ASSERT_TRUE(press_until(*dialog, 440, 438,
                            [&] { return count(read_file(dir / "companion.log"), "upload_bytes") >= 2; }))
        << "the second Stop sent nothing\n"
        << voice_log();

    // Polish, pressed once the text shows, asks the model to polish the transcript twice over.
    std::string source;
    ASSERT_TRUE(press_until(*dialog, 248, 438, [&] { return !(source = polish_source(model.port)).empty(); }))
        << "the model was not asked to polish";
    const std::string once = source.substr(0, source.size() / 2);
    EXPECT_EQ(source, once + once) << "the second transcript was not spliced in";

    // The pill turns to Polished (its right half in Submit's accent); Control+Return in the text box
    // types the polished text into the shell and closes the dialog.
    ASSERT_TRUE(wait_for([&] {
        const auto pill = pixel(*dialog, 125, 100), submit = pixel(*dialog, 430, 429);
        return pill && pill == submit;
    })) << "the pill did not turn to Polished";
    click(*dialog, 240, 250);
    xdotool({"key", "ctrl+Return"});
    ASSERT_TRUE(wait_for([&] { return read_file(typed) == "Open the terminal, please."; }))
        << "the shell read \"" << read_file(typed) << "\"\n"
        << voice_log();
    EXPECT_TRUE(wait_for([&] { return visible_windows(pid).size() == 1; })) << "the dialog stayed open";
    quit();
}

// Five minutes of noise, played as fast as the disk driver reads: the newest 300 s go out whole (over
// 10 MiB compressed), the companion answers them without recognising, and the connection stays up to
// carry the answer back.
TEST_F(VoiceScreenTest, AFiveMinuteRecordingIsSentWholeAndAnswered) {
    run({"sox", "-n", "-r", "16000", "-c", "1", "-e", "floating-point", "-b", "32", "-t", "raw",
         microphone.string(), "synth", "302", "whitenoise", "vol", "0.5"});
    if (HasFatalFailure()) return;
    extra_env = {"SDL_DISKAUDIODELAY=0"};
    start(asr_section());
    if (HasFatalFailure()) return;
    const auto dialog = open_dialog();
    ASSERT_TRUE(dialog) << "the voice dialog did not open";
    ASSERT_TRUE(wait_for([&] { return microphone_played(); })) << "the microphone file was not read\n"
                                                               << voice_log();
    const std::string upload = R"("upload_bytes": )" + std::to_string(44 + 2 * 16000 * 300);
    ASSERT_TRUE(
        press_until(*dialog, 440, 438,
                    [&] { return read_file(dir / "companion.log").find(upload) != std::string::npos; }))
        << "no whole upload: " << read_file(dir / "companion.log") << "\n"
        << voice_log();
    ASSERT_TRUE(submit_until(*dialog, "long recording received")) << "the shell read \""
        << read_file(typed) << "\"\n"
        << voice_log();
    quit();
}

TEST_F(VoiceScreenTest, AServerWithoutRecognitionAnswersWithItsErrorAsTheText) {
    make_speech("list the files");
    if (HasFatalFailure()) return;
    start("");
    if (HasFatalFailure()) return;
    const auto dialog = open_dialog();
    ASSERT_TRUE(dialog) << "the voice dialog did not open";
    ASSERT_TRUE(wait_for([&] { return microphone_played(); })) << "the microphone file was not read\n"
                                                               << voice_log();
    // Stop (pressed until the recording ends: the same place holds Submit once the answer shows), then
    // the error text is submitted as the transcript.
    ASSERT_TRUE(press_until(*dialog, 440, 438,
                            [&] { return voice_log().find("[audio_recorder] stopped") != std::string::npos; }))
        << "Stop did not end the recording\n"
        << voice_log();
    ASSERT_TRUE(submit_until(*dialog, "Voice recognition is not enabled"))
        << "the shell read \""
        << read_file(typed) << "\"\n"
        << voice_log();
    quit();
}

// The server keeps its answer back until the test lets it go: Escape while the dialog waits for it
// leaves the dialog open, and the answer then arrives in it. The server has no polish model, so the
// result shows no auto-polish box, says why in its place, and keeps Polish disabled.
TEST_F(VoiceScreenTest, EscapeWhileTranscribingIsIgnoredAndNoPolishModelHidesAutoPolish) {
    namespace xt = ::quarn::ui::platform::testing;
    make_speech("list the files");
    if (HasFatalFailure()) return;
    const fs::path release = dir / "release";
    extra_env = {"FAKE_COMPANION_HOLD=" + release.string()};
    start(asr_section());
    if (HasFatalFailure()) return;
    const auto dialog = open_dialog();
    ASSERT_TRUE(dialog) << "the voice dialog did not open";
    ASSERT_TRUE(wait_for([&] { return microphone_played(); })) << "the microphone file was not read\n"
                                                               << voice_log();
    ASSERT_TRUE(press_until(
        *dialog, 440, 438,
        [&] { return read_file(dir / "companion.log").find("upload_bytes") != std::string::npos; }))
        << "Stop sent nothing\n"
        << voice_log();

    // Escape, handled for sure once the close button has lit up under the pointer after it.
    xdotool({"key", "Escape"});
    ASSERT_TRUE(drained(*dialog, 448, 22, 240, 300)) << "the dialog did not answer the pointer";
    ASSERT_TRUE(other_window(pid, main_window)) << "Escape closed the dialog while it was transcribing";

    // The row under the header and the row of buttons: in the result, the pill with the hint in place of
    // the auto-polish box, and Polish disabled, which do not depend on what was recognised.
    const auto rows = [&] {
        auto top = grab(dialog->x, dialog->y + 84, 480, 40);
        const auto bottom = grab(dialog->x, dialog->y + 416, 480, 44);
        if (!top || !bottom) return std::optional<xt::Image>{};
        top->height += bottom->height;
        top->rgba.insert(top->rgba.end(), bottom->rgba.begin(), bottom->rgba.end());
        return top;
    };
    const auto waiting = rows();
    ASSERT_TRUE(waiting);
    std::ofstream(release).put('\n');
    const std::string name = "voice-dialog-result-without-polish.png";
    const auto expected = widgets::testing::updating_references()
                              ? std::nullopt
                              : xt::read_png(std::string(QUARN_APP_REFERENCE_DIR) + "/" + name);
    std::optional<xt::Image> shot;
    int rounds = 0;
    wait_for([&] {
        shot = rows();
        if (!shot || shot->rgba == waiting->rgba) return false;
        return expected ? widgets::testing::matches_reference(*shot, *expected) : ++rounds >= 20;
    });
    ASSERT_TRUE(shot);
    widgets::testing::expect_reference(*shot, QUARN_APP_REFERENCE_DIR, name);

    // The transcript arrived in the same dialog, and goes to the shell as it is.
    click(*dialog, 240, 250);
    xdotool({"key", "ctrl+Return"});
    ASSERT_TRUE(wait_for([&] { return !read_file(typed).empty(); }))
        << "nothing was submitted\n"
        << voice_log() << read_file(dir / "companion.log");
    quit();
}

// Taps are timed by the X server's stamps: with the application stopped, Control is tapped three times
// 400 ms apart and then twice quickly. Handled together once it runs again, only the quick pair toggles
// the dialog (timed by handling, the first pair would open it and the second close it again).
TEST_F(VoiceScreenTest, TapsFarApartDoNothingEvenWhenTheWindowHandlesThemTogether) {
    run({"sox", "-n", "-r", "16000", "-c", "1", "-e", "floating-point", "-b", "32", "-t", "raw",
         microphone.string(), "synth", "5", "sine", "300", "vol", "0.3"});
    if (HasFatalFailure()) return;
    start(asr_section());
    if (HasFatalFailure()) return;

    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    const auto taps = quarn::test::run_process(
        {"xdotool",   "keydown", "Control_L", "keyup",   "Control_L", "sleep",   "0.4",       "keydown",
         "Control_L", "keyup",   "Control_L", "sleep",   "0.4",       "keydown", "Control_L", "keyup",
         "Control_L", "sleep",   "0.05",      "keydown", "Control_L", "keyup",   "Control_L"});
    ::kill(pid, SIGCONT);
    ASSERT_EQ(taps.exit_code, 0) << taps.err;
    std::optional<Geometry> dialog;
    ASSERT_TRUE(wait_for([&] { return (dialog = other_window(pid, main_window)).has_value(); }))
        << "the quick pair did not open the dialog, or a pair 400 ms apart closed it again\n"
        << voice_log();
    EXPECT_EQ(count(voice_log(), "[voice_input] recording started"), 1u) << voice_log();
    quit();
}

// With a sound server of the test's own: a double tap opens the dialog, which mutes the output while
// it records, and a double tap in the dialog closes it and unmutes the output.
TEST_F(VoiceScreenTest, ADoubleTapWhileRecordingClosesTheDialogAndUnmutes) {
    ::quarn::app::platform::audio::test::PulseDaemon pulse;
    ASSERT_TRUE(pulse.ready()) << pulse.log();
    ASSERT_EQ(pulse.sink_mute(), "Mute: no");
    run({"sox", "-n", "-r", "16000", "-c", "1", "-e", "floating-point", "-b", "32", "-t", "raw",
         microphone.string(), "synth", "5", "sine", "300", "vol", "0.3"});
    if (HasFatalFailure()) return;
    extra_env = {"PULSE_SERVER=" + pulse.server()};
    start(asr_section());
    if (HasFatalFailure()) return;

    const auto dialog = open_dialog();
    ASSERT_TRUE(dialog) << "the voice dialog did not open";
    ASSERT_TRUE(wait_for([&] { return pulse.sink_mute() == "Mute: yes"; }))
        << "the output was not muted while recording\n"
        << voice_log();
    // The pointer on the dialog gives it the keyboard; a double tap there closes it. A pair read apart
    // on a loaded machine is sent again, but only after the whole deadline: a pair read late but
    // together has already closed it.
    xdotool({"mousemove", std::to_string(dialog->x + 240), std::to_string(dialog->y + 300)});
    bool closed = false;
    for (int attempt = 0; attempt < 3 && !closed; ++attempt) {
        xdotool({"key", "Control_L", "Control_L"});
        closed = wait_for([&] { return visible_windows(pid).size() == 1; });
    }
    ASSERT_TRUE(closed) << "the dialog stayed open";
    EXPECT_TRUE(wait_for([&] { return pulse.sink_mute() == "Mute: no"; })) << "the output stayed muted\n"
                                                                           << voice_log();
    EXPECT_NE(voice_log().find("[playback_mute] restoring default output (unmuting)"), std::string::npos);
    quit();
}

}  // namespace
}  // namespace quarn::app::test

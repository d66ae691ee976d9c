// The recorder through SDL's real capture path, with SDL's disk driver reading a raw file that
// espeak-ng and sox made: speech with silence around it, silence alone, a 48 kHz stereo source, and
// more than 300 s of sound.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/platform/audio/audio_recorder.hpp"

namespace quarn::app::platform::audio {
namespace {

namespace fs = std::filesystem;

class SdlDisk : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The driver is chosen when SDL's audio starts, once per process.
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIODELAY", "0", 1);
    }
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "quarn-disk-XXXXXX").string();
        dir_ = mkdtemp(tmpl.data());
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Runs a command built from fixed words and our own temporary paths.
    static void run(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

    fs::path path(const char* name) const { return dir_ / name; }

    static std::vector<float> read_f32(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
        std::vector<float> out(bytes.size() / 4);
        std::memcpy(out.data(), bytes.data(), out.size() * 4);
        return out;
    }

    static std::size_t sox_samples(const fs::path& wav) {
        std::string cmd = "soxi -s '" + wav.string() + "'";
        FILE* f = popen(cmd.c_str(), "r");
        std::size_t n = 0;
        if (f != nullptr) {
            if (std::fscanf(f, "%zu", &n) != 1) n = 0;
            pclose(f);
        }
        return n;
    }

    // Speech by espeak-ng at 16 kHz with `lead` s of silence before and `trail` s after; returns the
    // onset and offset (in 16 kHz samples) where sox's silence effect puts the speech.
    std::pair<std::size_t, std::size_t> make_speech(double lead, double trail) {
        run("espeak-ng -w '" + path("speech.wav").string() +
            "' 'Please open the terminal and list the files'");
        run("sox '" + path("speech.wav").string() + "' -r 16000 -c 1 -e floating-point -b 32 '" +
            path("padded.wav").string() + "' pad " + std::to_string(lead) + " " + std::to_string(trail));
        run("sox '" + path("padded.wav").string() + "' '" + path("lead.wav").string() +
            "' silence 1 0.01 1%");
        run("sox '" + path("padded.wav").string() + "' '" + path("tail.wav").string() +
            "' reverse silence 1 0.01 1% reverse");
        const std::size_t total = sox_samples(path("padded.wav"));
        return {total - sox_samples(path("lead.wav")), sox_samples(path("tail.wav"))};
    }

    // Records from `file` until the callback has seen `samples` mono samples.
    static std::vector<float> capture(CaptureLayer& layer, const fs::path& file, std::uint64_t samples,
                                      std::vector<LevelBars>* levels = nullptr) {
        setenv("SDL_DISKAUDIOFILEIN", file.c_str(), 1);
        auto rec = AudioRecorder::start(std::nullopt, layer);
        EXPECT_TRUE(rec);
        if (!rec) return {};
        const auto drain = [&] {
            if (levels == nullptr) return;
            auto got = rec->levels().drain();
            levels->insert(levels->end(), got.begin(), got.end());
        };
        // (Without a delay the driver can read the whole file before the first look.)
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
        while (rec->samples_seen() < samples && std::chrono::steady_clock::now() < deadline) {
            drain();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        drain();
        EXPECT_GE(rec->samples_seen(), samples);
        return rec->stop_recording();
    }

    // The offset, in whole 20 ms frames of 16 kHz, at which `kept` best matches `source`, and the
    // signal-to-noise ratio there in dB.
    static std::pair<std::size_t, double> align(const std::vector<float>& source,
                                                const std::vector<float>& kept) {
        std::size_t best = 0;
        double best_snr = -1e9;
        for (std::size_t off = 0; off + kept.size() <= source.size() + 16000; off += 320) {
            double sig = 0, noise = 0;
            for (std::size_t i = 0; i < kept.size(); ++i) {
                const double ref = off + i < source.size() ? source[off + i] : 0.0;
                sig += ref * ref;
                noise += (ref - kept[i]) * (ref - kept[i]);
            }
            const double snr = 10 * std::log10(sig / std::max(noise, 1e-20));
            if (snr > best_snr) {
                best_snr = snr;
                best = off;
            }
        }
        return {best, best_snr};
    }

    fs::path dir_;
};

TEST_F(SdlDisk, SpeechIsKeptWithItsLeadInAndTail) {
    const auto [onset, offset] = make_speech(1.0, 2.0);
    run("sox '" + path("padded.wav").string() + "' -t raw '" + path("in.raw").string() + "'");
    const auto source = read_f32(path("in.raw"));
    std::vector<LevelBars> levels;
    const auto kept = capture(sdl_capture_layer(), path("in.raw"), source.size() + 16000, &levels);
    ASSERT_FALSE(kept.empty());
    const auto [start, snr] = align(source, kept);
    EXPECT_GT(snr, 100.0);  // float at 16 kHz passes through untouched
    // The first voiced frame follows 3 frames of lead-in (10 frames before the 8th voiced one); the
    // last voiced frame precedes 25 unvoiced ones. The detector itself holds "voiced" for 8 frames
    // (160 ms) after speech ends in its least aggressive mode.
    const double voiced_start_ms = (static_cast<double>(start) + 3 * 320 - static_cast<double>(onset)) / 16.0;
    const double voiced_end_ms =
        (static_cast<double>(start + kept.size()) - 25 * 320 - 8 * 320 - static_cast<double>(offset)) / 16.0;
    EXPECT_LE(std::abs(voiced_start_ms), 40.0) << "start " << start << " onset " << onset;
    EXPECT_LE(std::abs(voiced_end_ms), 40.0) << "end " << start + kept.size() << " offset " << offset;

    ASSERT_FALSE(levels.empty());
    bool moved = false;
    for (const auto& bars : levels)
        for (auto b : bars) {
            EXPECT_GE(b, 10);
            EXPECT_LE(b, 160);
            moved = moved || b > 10;
        }
    EXPECT_TRUE(moved);
}

TEST_F(SdlDisk, SilenceAloneKeepsNothing) {
    run("sox -n -r 16000 -c 1 -e floating-point -b 32 -t raw '" + path("in.raw").string() + "' trim 0 3");
    EXPECT_TRUE(capture(sdl_capture_layer(), path("in.raw"), 16000 * 4).empty());
}

TEST_F(SdlDisk, StereoS16At48kDownmixesAndResamples) {
    make_speech(1.0, 2.0);
    // Left the speech, right the same at half level; the reference is sox's own mix and resampling.
    run("sox '" + path("padded.wav").string() + "' -r 48000 -e signed -b 16 '" + path("in48.wav").string() +
        "' remix 1 1v0.5");
    run("sox '" + path("in48.wav").string() + "' -t raw '" + path("in.raw").string() + "'");
    run("sox '" + path("in48.wav").string() + "' -r 16000 -c 1 -e floating-point -b 32 -t raw '" +
        path("ref.raw").string() + "' remix 1v0.5,2v0.5");
    const auto reference = read_f32(path("ref.raw"));
    auto layer = make_sdl_capture_layer(
        {.unknown_spec = {2, 48000, 48000, SampleFormat::I16}, .exact_channels = true});
    const auto kept = capture(*layer, path("in.raw"), fs::file_size(path("in.raw")) / 4 + 48000);
    ASSERT_FALSE(kept.empty());
    const auto [start, snr] = align(reference, kept);
    EXPECT_GE(snr, 30.0) << "at " << start;
}

TEST_F(SdlDisk, LongRecordingKeepsTheNewest300s) {
    // 302 s of loud noise; the newest 300 s are kept, ending with the 500 ms tail of silence.
    run("sox -n -r 16000 -c 1 -e floating-point -b 32 -t raw '" + path("in.raw").string() +
        "' synth 302 whitenoise vol 0.5");
    const auto source = read_f32(path("in.raw"));
    const auto kept = capture(sdl_capture_layer(), path("in.raw"), source.size() + 16000);
    ASSERT_EQ(kept.size(), 16000u * 300);
    std::size_t last = kept.size() - 1;
    while (last > 0 && kept[last] == 0.0f)
        --last;
    EXPECT_GE(kept.size() - 1 - last, 25u * 320);  // the tail of silence
    EXPECT_EQ(kept[last], source.back());
    EXPECT_EQ(kept.front(), source[source.size() - 1 - last]);  // one unbroken stretch up to the end
}

}  // namespace
}  // namespace quarn::app::platform::audio

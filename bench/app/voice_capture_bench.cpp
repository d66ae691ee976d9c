// The voice dialog's capture path on the audio thread, against an anchor measured in the same run:
//
//  - one second of 48 kHz stereo 16-bit speech (espeak-ng, converted by sox) handed to the recorder's
//    real data callback in device-sized buffers: conversion, down-mix, voice detection, pre-roll and
//    speech keeping, and the 84 level bars of every buffer;
//  - the anchor: `sox` resampling the same second to 16 kHz mono and trimming its silence at both ends
//    (process start included), the work the callback stands in for.
//
// Target: at most 1x, so that capture never falls behind the device.
//
//   voice_capture_bench [--buffer=FRAMES] [benchmark flags]

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/platform/audio/audio_recorder.hpp"
#include "support/flags.hpp"
#include "support/run.hpp"
#include "support/samples.hpp"
#include "support/work_dir.hpp"

namespace {

using namespace quarn;
namespace audio = app::platform::audio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::size_t g_buffer_frames = 1024;  // SDL's default buffer at 48 kHz

const fs::path& work_dir() {
    return bench::work_dir("voice-capture-bench");
}

void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// One second of speech at 48 kHz, stereo, signed 16-bit: the WAV for sox and its raw samples.
const std::vector<std::uint8_t>& second_of_speech() {
    static const std::vector<std::uint8_t> bytes = [] {
        const auto dir = work_dir();
        run("espeak-ng -w '" + (dir / "speech.wav").string() +
            "' 'Please open the terminal and list the files in this folder'");
        run("sox '" + (dir / "speech.wav").string() + "' -r 48000 -c 2 -b 16 -e signed-integer '" +
            (dir / "second.wav").string() + "' trim 0 1");
        run("sox '" + (dir / "second.wav").string() + "' -t raw '" + (dir / "second.raw").string() + "'");
        std::ifstream in(dir / "second.raw", std::ios::binary);
        return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), {});
    }();
    return bytes;
}

// A device that only delivers 48 kHz stereo 16-bit, whose data callback the benchmark calls itself.
class BenchLayer : public audio::CaptureLayer {
public:
    struct Stream : audio::InputStream {
        bool start() override { return true; }
    };
    std::vector<audio::CaptureDevice> input_devices() override { return {{"bench"}}; }
    std::optional<audio::CaptureDevice> default_input_device() override {
        return audio::CaptureDevice{"bench"};
    }
    expected<std::vector<audio::InputConfig>, std::string> supported_input_configs(
        const audio::CaptureDevice&) override {
        return std::vector<audio::InputConfig>{{2, 48000, 48000, audio::SampleFormat::I16}};
    }
    std::unique_ptr<audio::InputStream> build_input_stream(const audio::CaptureDevice&,
                                                           std::uint16_t channels, std::uint32_t,
                                                           audio::SampleFormat, audio::DataCallback on_data,
                                                           audio::ErrorCallback) override {
        if (channels != 2) return nullptr;  // mono refused: the callback down-mixes
        feed = std::move(on_data);
        return std::make_unique<Stream>();
    }
    audio::DataCallback feed;
};

void BM_Callback(benchmark::State& state) {
    const auto& bytes = second_of_speech();
    const std::size_t buffer = g_buffer_frames * 4;  // two channels of two bytes
    for (auto _ : state) {
        BenchLayer layer;
        auto recorder = audio::AudioRecorder::start(std::nullopt, layer);
        if (!recorder || recorder->sample_rate() != 48000) throw std::runtime_error("no 48 kHz recorder");
        const auto start = Clock::now();
        for (std::size_t at = 0; at < bytes.size(); at += buffer)
            layer.feed(bytes.data() + at, std::min(buffer, bytes.size() - at));
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        benchmark::DoNotOptimize(recorder->levels().drain());
        bench::note(state, "callback", seconds);
    }
}

void BM_Sox(benchmark::State& state) {
    (void)second_of_speech();
    const auto dir = work_dir();
    const std::string command = "sox '" + (dir / "second.wav").string() + "' -r 16000 -c 1 '" +
                                (dir / "trimmed.wav").string() +
                                "' silence 1 0.01 1% reverse silence 1 0.01 1% reverse";
    for (auto _ : state) {
        const auto start = Clock::now();
        run(command);
        bench::note(state, "sox", std::chrono::duration<double>(Clock::now() - start).count());
    }
}

void register_all() {
    // Anchor and subject alternate, so that a change of the machine's load touches both.
    for (int round = 0; round < 3; ++round) {
        bench::register_timed("BM_Callback", BM_Callback, 0, 50);
        bench::register_timed("BM_Sox", BM_Sox, 0, 10);
    }
}

}  // namespace

int main(int argc, char** argv) {
    bench::take_flags(argc, argv,
                      {{"--buffer=", [](const std::string& v) { g_buffer_frames = std::stoul(v); }}});
    spdlog::set_level(spdlog::level::err);  // the stereo fallback warns once per recorder
    register_all();
    const auto ran = bench::run_benchmarks(argc, argv, "voice_capture_bench");
    if (!ran) return 1;
    std::printf("\n");
    bench::print_ratio("one second of 48 kHz stereo through the capture callback vs sox rate+silence",
                       "callback", "sox", 1.0, "ms", 3);
    std::error_code ignored;
    fs::remove_all(work_dir(), ignored);
    return *ran;
}

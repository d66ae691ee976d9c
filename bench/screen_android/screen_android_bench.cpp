// The access-unit splitter of Android screen recordings against ffmpeg's own H.264 parser splitting the
// same bytes (`ffmpeg -i x.h264 -c copy -f null -`), measured alternately in the same run.
//
//   screen_android_bench [--seconds N] [--rounds N] [--dir FOLDER]
//
// The stream (testsrc2, 1920x1080, 30 fps, 8 Mbit/s like screenrecord's, libx264 without B-frames) is
// made once with ffmpeg and kept in FOLDER (default ./screen_android_bench.d).

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "screen/server/android/h264_stream.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace h = quarn::screen::server::android::h264_stream;

int run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 60, rounds = 5;
    std::filesystem::path dir = "screen_android_bench.d";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--seconds")
            seconds = std::atoi(argv[i + 1]);
        else if (flag == "--rounds")
            rounds = std::atoi(argv[i + 1]);
        else if (flag == "--dir")
            dir = argv[i + 1];
    }
    ::mkdir(dir.c_str(), 0700);
    const auto stream = dir / ("testsrc2-1080p-" + std::to_string(seconds) + "s.h264");
    if (!std::filesystem::exists(stream)) {
        std::fprintf(stderr, "making %s\n", stream.c_str());
        const auto tmp = stream.string() + ".tmp.h264";
        if (run({"ffmpeg",   "-v",
                 "error",    "-y",
                 "-f",       "lavfi",
                 "-i",       "testsrc2=size=1920x1080:rate=30",
                 "-t",       std::to_string(seconds),
                 "-c:v",     "libx264",
                 "-preset",  "ultrafast",
                 "-bf",      "0",
                 "-g",       "60",
                 "-b:v",     "8M",
                 "-pix_fmt", "yuv420p",
                 "-f",       "h264",
                 tmp}) != 0) {
            std::fprintf(stderr, "ffmpeg could not make the stream\n");
            return 1;
        }
        std::filesystem::rename(tmp, stream);
    }

    std::vector<double> ours, theirs;
    std::size_t units = 0, bytes = 0;
    for (int r = 0; r < rounds; ++r) {
        // Ours: read the file and split it in the 64 KiB reads the screenrecord reader makes.
        auto t = Clock::now();
        std::ifstream in(stream, std::ios::binary);
        std::vector<std::uint8_t> chunk(65536);
        h::AuSplitter splitter;
        units = bytes = 0;
        while (in) {
            in.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
            const auto n = static_cast<std::size_t>(in.gcount());
            if (n == 0) break;
            for (const auto& au : splitter.push(std::span(chunk.data(), n))) {
                ++units;
                bytes += au.bytes.size();
            }
        }
        ours.push_back(ms_since(t));
        // The anchor: ffmpeg's parser over the same file, nothing decoded.
        t = Clock::now();
        if (run({"ffmpeg", "-v", "error", "-i", stream.string(), "-c", "copy", "-f", "null", "-"}) != 0) {
            std::fprintf(stderr, "ffmpeg -c copy failed\n");
            return 1;
        }
        theirs.push_back(ms_since(t));
    }
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    const double a = ours[ours.size() / 2], b = theirs[theirs.size() / 2];
    const auto size = std::filesystem::file_size(stream);
    std::printf("stream: %d s 1080p, %.1f MiB, %zu units (%zu bytes)\n", seconds, size / 1048576.0, units,
                bytes);
    std::printf("splitter: median %.1f ms (%.0f MiB/s)\n", a, size / 1048576.0 / (a / 1000));
    std::printf("ffmpeg -c copy: median %.1f ms\n", b);
    std::printf("ratio splitter/ffmpeg: %.2f (target <= 1.5)\n", a / b);
    return a / b <= 1.5 ? 0 : 2;
}

#pragma once
// Elementary streams made by ffmpeg for the tests, with access-unit delimiters so that the units can be
// cut apart again, and ffprobe's and ffmpeg's own readings of them as the oracle.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "screen/client/annexb.hpp"

namespace screen_client_test {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Runs argv (no shell) and returns its standard output; fails the test on a non-zero exit.
inline std::string run(const std::vector<std::string>& argv) {
    int pipefd[2];
    if (::pipe(pipefd) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipefd[1], 1);
        ::close(pipefd[0]);
        ::close(pipefd[1]);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(pipefd[1]);
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(pipefd[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " failed");
    return out;
}

inline Bytes read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A scratch folder of the test program, removed at exit.
inline const fs::path& scratch() {
    static const fs::path dir = [] {
        std::string templ = (fs::temp_directory_path() / "quarn-screen-client-XXXXXX").string();
        const char* made = ::mkdtemp(templ.data());
        return fs::path(made ? made : templ);
    }();
    static struct Cleanup {
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    } cleanup;
    return dir;
}

// Encodes `frames` frames of `source` (a lavfi graph) with the encoder arguments into a raw stream.
inline fs::path encode(const std::string& name, const std::string& source,
                       const std::vector<std::string>& codec_args, int frames = 6) {
    const fs::path out = scratch() / name;
    if (fs::exists(out)) return out;
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y",        "-f",
                                     "lavfi",  "-i", source,  "-frames:v", std::to_string(frames)};
    argv.insert(argv.end(), codec_args.begin(), codec_args.end());
    argv.push_back(out.string());
    run(argv);
    return out;
}

// ffprobe's view of the first video stream: key=value lines.
inline std::map<std::string, std::string> probe(const fs::path& file) {
    const std::string text =
        run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
             "stream=width,height,color_range,color_space", "-of", "default=nw=1", file.string()});
    std::map<std::string, std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t end = text.find('\n', pos);
        const std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        const auto eq = line.find('=');
        if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return out;
}

// The key-frame flag of every packet, in order.
inline std::vector<bool> probe_key_packets(const fs::path& file) {
    const std::string text = run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                  "packet=flags", "-of", "csv=p=0", file.string()});
    std::vector<bool> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t end = text.find('\n', pos);
        const std::string line = text.substr(pos, end - pos);
        if (!line.empty()) out.push_back(line.find('K') != std::string::npos);
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return out;
}

// The stream cut into access units at its delimiters (H.264 type 9, HEVC type 35), each unit with its
// delimiter and 4-byte start codes.
inline std::vector<Bytes> access_units(const Bytes& stream, std::uint8_t codec) {
    namespace ab = quarn::screen::client::annexb;
    std::vector<Bytes> units;
    const std::uint8_t aud = codec == ab::kHevc ? 35 : 9;
    for (auto nal : ab::split_annexb(stream)) {
        if (ab::nal_type(codec, nal) == aud || units.empty()) units.emplace_back();
        units.back().insert(units.back().end(), {0, 0, 0, 1});
        units.back().insert(units.back().end(), nal.begin(), nal.end());
    }
    return units;
}

}  // namespace screen_client_test

#pragma once
// The command line: mode words anywhere (the last wins), options read left to right, `--version` or
// `-V` anywhere over everything else. Fixed error texts, so a small parser of our own.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "screen/server/source.hpp"

namespace quarn::screen::server {

enum class Mode { Standalone, List, Install, Remove, Start, Stop, Service, Worker };
enum class Codec : std::uint8_t { H264 = 0, Hevc = 1 };
enum class PixelFormat : std::uint8_t { Nv12 = 0, P010 = 1 };

struct Args {
    Mode mode = Mode::Standalone;
    SourceSelection source = source_kind::MainDisplay{};
    std::uint32_t fps = 60;
    std::uint32_t bitrate = 5000;  // kbit/s
    std::uint16_t port = 0;        // 0: the system chooses
    bool ipv4_only = false;
    Codec codec = Codec::H264;
    PixelFormat format = PixelFormat::Nv12;
    bool virtual_display = false;
    bool trace = false;  // accepted, no effect
};

// The process ends without running: print `out` on standard output, `err` on standard error (each
// with a newline when not empty), exit with `status`.
struct ArgsExit {
    int status = 0;
    std::string out;
    std::string err;
};

inline constexpr const char* kVersion = "1.0.0";

// `words` without the program name.
std::variant<Args, ArgsExit> parse_args(const std::vector<std::string>& words);

// What a mode this platform lacks prints and its status; nothing for standalone and list.
std::optional<ArgsExit> platform_missing_mode(Mode mode);

}  // namespace quarn::screen::server

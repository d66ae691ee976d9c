#include "screen/server/args.hpp"

#include <charconv>
#include <limits>
#include <optional>
#include <string_view>

namespace quarn::screen::server {

namespace {

std::optional<Mode> mode_word(std::string_view word) {
    static constexpr std::pair<std::string_view, Mode> kWords[] = {
        {"--standalone", Mode::Standalone}, {"--list", Mode::List},    {"--install", Mode::Install},
        {"--remove", Mode::Remove},         {"--start", Mode::Start},  {"--stop", Mode::Stop},
        {"--service", Mode::Service},       {"--worker", Mode::Worker}};
    for (const auto& [text, mode] : kWords)
        if (word == text) return mode;
    return std::nullopt;
}

template <class T>
std::optional<T> decimal(std::string_view text) {
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

ArgsExit usage_error(std::string text) {
    return ArgsExit{2, {}, std::move(text)};
}

}  // namespace

std::variant<Args, ArgsExit> parse_args(const std::vector<std::string>& words) {
    for (const auto& w : words)
        if (w == "--version" || w == "-V")
            return ArgsExit{0, std::string("quarn-screen-server ") + kVersion, {}};

    Args args;
    std::vector<std::string_view> options;
    for (const auto& w : words) {
        if (auto mode = mode_word(w)) {
            args.mode = *mode;
        } else {
            options.push_back(w);
        }
    }
    for (std::size_t i = 0; i < options.size(); ++i) {
        const std::string_view option = options[i];
        const bool takes_value = option == "--port" || option == "--fps" || option == "--bitrate" ||
                                 option == "--codec" || option == "--format" || option == "--source";
        if (option == "--ipv4-only") {
            args.ipv4_only = true;
            continue;
        }
        if (option == "--virtual-display") {
            args.virtual_display = true;
            continue;
        }
        if (option == "--trace") {
            args.trace = true;
            continue;
        }
        if (!takes_value) return usage_error("unknown option '" + std::string(option) + "'");
        if (i + 1 >= options.size()) return usage_error(std::string(option) + " needs a value");
        const std::string_view value = options[++i];
        if (option == "--port") {
            auto port = decimal<std::uint16_t>(value);
            if (!port) return usage_error("bad --port");
            args.port = *port;
        } else if (option == "--fps") {
            auto fps = decimal<std::uint32_t>(value);
            if (!fps) return usage_error("bad --fps");
            args.fps = *fps;
        } else if (option == "--bitrate") {
            auto bitrate = decimal<std::uint32_t>(value);
            if (!bitrate) return usage_error("bad --bitrate");
            args.bitrate = *bitrate;
        } else if (option == "--codec") {
            if (value == "h264") {
                args.codec = Codec::H264;
            } else if (value == "hevc" || value == "h265") {
                args.codec = Codec::Hevc;
            } else {
                return usage_error("unknown codec '" + std::string(value) + "'");
            }
        } else if (option == "--format") {
            if (value == "nv12") {
                args.format = PixelFormat::Nv12;
            } else if (value == "p010") {
                args.format = PixelFormat::P010;
            } else {
                return usage_error("unknown format '" + std::string(value) + "'");
            }
        } else {
            auto source = SourceSelection::parse(value);
            if (!source) return usage_error("bad --source '" + std::string(value) + "': " + source.error());
            args.source = std::move(*source);
        }
    }
    return args;
}

std::optional<ArgsExit> platform_missing_mode(Mode mode) {
    switch (mode) {
        case Mode::Standalone:
        case Mode::List:
            return std::nullopt;
        case Mode::Install:
            return ArgsExit{1, {}, "services are Windows-only in v1 (use --standalone)"};
        case Mode::Remove:
        case Mode::Start:
        case Mode::Stop:
            return ArgsExit{1, {}, "services are Windows-only in v1"};
        case Mode::Service:
            return ArgsExit{1, {}, "--service is Windows-only (use --standalone)"};
        case Mode::Worker:
            return ArgsExit{1, {}, "--worker is Windows-only"};
    }
    return std::nullopt;
}

}  // namespace quarn::screen::server

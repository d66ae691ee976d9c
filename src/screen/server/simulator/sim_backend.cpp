#include "screen/server/simulator/sim_backend.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "common/atomic_write.hpp"
#include "common/unicode_trim.hpp"
#include "screen/server/logging.hpp"
#include "screen/server/simulator/coredevice_hid.hpp"
#include "screen/server/simulator/simulator.hpp"

namespace quarn::screen::server::simulator {

namespace cd = coredevice_hid;
using namespace std::chrono_literals;

namespace {

// This platform has no SimulatorKit, so the older HID route has no client to send through.
Error legacy_unavailable() {
    return Error::input("simulator HID client unavailable");
}

template <class T>
std::optional<T> parse_whole(std::string_view s, int base = 10) {
    T v{};
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

bool iequal_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::optional<std::uint32_t> edge_override() {
    const char* v = std::getenv("QUARN_SIM_TOUCH_EDGE_OVERRIDE");
    if (!v) return std::nullopt;
    const std::string_view text(v);
    if (text.starts_with("0x")) return parse_whole<std::uint32_t>(text.substr(2), 16);
    return parse_whole<std::uint32_t>(text);
}

// The edge of the touch in progress, per simulator.
struct TouchEdges {
    std::mutex mutex;
    std::map<std::string, std::uint32_t> edges;
};
TouchEdges& touch_edges() {
    static TouchEdges t;
    return t;
}

// A regular file of a few bytes; nothing for anything else (a FIFO, a folder, a large file).
std::optional<std::string> read_small_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> out;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= 64) {
        char buf[64];
        const auto n = ::read(fd, buf, sizeof buf);
        if (n >= 0) out = std::string(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

void warn(const std::string& text) {
    if (auto log = logging::log()) log->warn("{}", text);
}

quarn::expected<void, Error> simulator_key_hid(const std::string& udid, std::uint32_t usage, bool down) {
    if (use_coredevice_hid(udid)) {
        auto ok = cd::key_hid(udid, usage, down ? 1 : 0);
        if (ok) return {};
        warn("cdhid key failed, falling back to legacy: " + ok.error().message() + " udid=" + udid);
    }
    return quarn::unexpected(legacy_unavailable());
}

quarn::expected<void, Error> type_coredevice(const std::string& udid, const std::string& text) {
    constexpr std::uint32_t kLeftShift = 0xE1;
    bool typed = false;
    for (const char c : text) {
        const auto hid = ascii_to_hid(c);
        if (!hid) continue;
        typed = true;
        const auto [usage, shift] = *hid;
        if (shift)
            if (auto ok = cd::key_hid(udid, kLeftShift, 1); !ok) return ok;
        if (auto ok = cd::key_hid(udid, usage, 1); !ok) return ok;
        std::this_thread::sleep_for(10ms);
        if (auto ok = cd::key_hid(udid, usage, 0); !ok) return ok;
        if (shift)
            if (auto ok = cd::key_hid(udid, kLeftShift, 0); !ok) return ok;
    }
    if (!typed) return quarn::unexpected(Error::input("no typeable ASCII characters in text"));
    return {};
}

}  // namespace

std::optional<unsigned> ios_major(std::string_view runtime_name) {
    if (!runtime_name.starts_with("iOS ")) return std::nullopt;
    auto rest = runtime_name.substr(4);
    return parse_whole<unsigned>(::quarn::common::trim_ascii_whitespace(rest.substr(0, rest.find('.'))));
}

bool use_coredevice_hid(const std::string& udid) {
    if (std::getenv("QUARN_SIM_FORCE_LEGACY")) return false;
    if (std::getenv("QUARN_SIM_FORCE_CDHID")) return cd::api() != nullptr;
    static std::mutex mutex;
    static std::map<std::string, std::optional<unsigned>> majors;  // also the misses, looked up once
    std::optional<unsigned> major;
    bool cached = false;
    {
        std::lock_guard lock(mutex);
        if (auto it = majors.find(udid); it != majors.end()) {
            major = it->second;
            cached = true;
        }
    }
    if (!cached) {
        for (const auto& sim : simulators().list())
            if (iequal_ascii(sim.udid, udid) && sim.runtime) major = ios_major(*sim.runtime);
        std::lock_guard lock(mutex);
        majors.emplace(udid, major);
    }
    return major && *major >= 26 && cd::api() != nullptr;
}

std::optional<std::pair<std::uint32_t, bool>> ascii_to_hid(char c) {
    if (c >= 'a' && c <= 'z') return std::pair{0x04u + static_cast<std::uint32_t>(c - 'a'), false};
    if (c >= 'A' && c <= 'Z') return std::pair{0x04u + static_cast<std::uint32_t>(c - 'A'), true};
    if (c >= '1' && c <= '9') return std::pair{0x1Eu + static_cast<std::uint32_t>(c - '1'), false};
    if (c == '0') return std::pair{0x27u, false};
    if (c == ' ') return std::pair{0x2Cu, false};
    // The symbols over the digits 1 to 0, then the punctuation keys from 0x2D on.
    static constexpr std::string_view kShiftedDigits = "!@#$%^&*()";
    if (auto at = kShiftedDigits.find(c); at != std::string_view::npos)
        return std::pair{0x1Eu + static_cast<std::uint32_t>(at), true};
    struct Key {
        std::uint32_t usage;
        char plain, shifted;
    };
    static constexpr Key kKeys[] = {
        {0x2D, '-', '_'},  {0x2E, '=', '+'}, {0x2F, '[', '{'},  {0x30, ']', '}'},
        {0x31, '\\', '|'}, {0x33, ';', ':'}, {0x34, '\'', '"'}, {0x35, '`', '~'},
        {0x36, ',', '<'},  {0x37, '.', '>'}, {0x38, '/', '?'},
    };
    for (const auto& k : kKeys) {
        if (c == k.plain) return std::pair{k.usage, false};
        if (c == k.shifted) return std::pair{k.usage, true};
    }
    return std::nullopt;
}

std::uint32_t touch_edge(double dx, double dy) {
    if (auto forced = edge_override()) return *forced;
    if (dy >= 0.96) return 3;
    if (dy <= 0.04) return 1;
    if (dx <= 0.04) return 2;
    if (dx >= 0.96) return 4;
    return 0;
}

bool is_uuid_text(std::string_view udid) {
    if (udid.size() != 36) return false;
    for (std::size_t i = 0; i < udid.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? udid[i] != '-' : !std::isxdigit(static_cast<unsigned char>(udid[i]))) return false;
    }
    return true;
}

std::optional<std::filesystem::path> orientation_state_file(const std::string& udid) {
    if (!is_uuid_text(udid)) {
        if (auto log = logging::log())
            log->warn("simulator orientation file refused for a udid that is no UUID");
        return std::nullopt;
    }
    auto app = logging::app_dir();
    if (!app) return std::nullopt;
    return *app / "sim-orientations" / udid;
}

std::optional<std::uint8_t> parse_orientation(std::string_view text) {
    const auto v = parse_whole<std::uint8_t>(::quarn::common::trim_ascii_whitespace(text));
    if (v && *v <= 1) return v;
    return std::nullopt;
}

std::shared_ptr<std::atomic<std::uint8_t>> sim_orientation_slot(const std::string& udid) {
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<std::atomic<std::uint8_t>>> slots;
    std::lock_guard lock(mutex);
    if (auto it = slots.find(udid); it != slots.end()) return it->second;
    std::uint8_t initial = 0;
    if (auto file = orientation_state_file(udid))
        if (auto text = read_small_file(*file)) initial = parse_orientation(*text).value_or(0);
    auto slot = std::make_shared<std::atomic<std::uint8_t>>(initial);
    slots.emplace(udid, slot);
    return slot;
}

SimBackend::SimBackend(std::string udid)
    : udid_(std::move(udid)), orientation_(sim_orientation_slot(udid_)) {}

void SimBackend::touch(std::uint8_t phase, std::uint32_t, std::uint16_t x, std::uint16_t y) {
    enum class Class { Down, Up, Move };
    const Class cls = phase == 0 ? Class::Down : phase == 1 ? Class::Up : Class::Move;
    const double nx = x / 32767.0, ny = y / 32767.0;
    const bool landscape = orientation_->load() == 1;
    const double dx = landscape ? 1.0 - ny : nx, dy = landscape ? nx : ny;

    std::uint32_t edge = 0;
    {
        auto& t = touch_edges();
        std::lock_guard lock(t.mutex);
        if (cls == Class::Down) {
            edge = touch_edge(dx, dy);
            t.edges[udid_] = edge;
        } else if (auto it = t.edges.find(udid_); it != t.edges.end()) {
            edge = it->second;
            if (cls == Class::Up) t.edges.erase(it);
        }
    }
    if (use_coredevice_hid(udid_)) {
        const std::uint32_t cd_phase = cls == Class::Down ? 0 : cls == Class::Move ? 1 : 2;
        auto ok = cd::touch(udid_, cd_phase, dx, dy, edge);
        if (ok) return;
        warn("cdhid touch failed, falling back to legacy: " + ok.error().message() + " udid=" + udid_);
    }
    warn("simulator touch failed: " + legacy_unavailable().message() + " udid=" + udid_);
}

void SimBackend::key_hid(std::uint32_t usage, bool pressed) {
    if (auto ok = simulator_key_hid(udid_, usage, pressed); !ok)
        warn("simulator HID key failed: " + ok.error().message() + " udid=" + udid_ +
             " hid=" + std::to_string(usage));
}

void SimBackend::text(const std::string& text) {
    if (text.empty()) return;
    if (use_coredevice_hid(udid_)) {
        auto ok = type_coredevice(udid_, text);
        if (ok) return;
        warn("cdhid typing failed, falling back to legacy: " + ok.error().message() + " udid=" + udid_);
    }
    warn("simulator typing failed: " + legacy_unavailable().message() + " udid=" + udid_);
}

void SimBackend::button(std::uint8_t id, bool pressed) {
    if (!pressed) return;
    if (id == 0) {
        if (use_coredevice_hid(udid_)) {
            auto ok = cd::home_press(udid_);
            if (ok) return;
            warn("cdhid home failed, falling back to legacy: " + ok.error().message() + " udid=" + udid_);
        }
        warn("simulator button failed: " + legacy_unavailable().message() + " udid=" + udid_);
    } else if (id == 1) {
        if (auto ok = simulator_key_hid(udid_, 0x4A, true); !ok)
            warn("simulator button failed: " + ok.error().message() + " udid=" + udid_);
    } else {
        warn("unknown iOS button id udid=" + udid_ + " button=" + std::to_string(id));
    }
}

void SimBackend::rotate(bool landscape) {
    if (auto ok = simulators().rotate(udid_, landscape); !ok) {
        warn("simulator rotate failed: " + Error::input(ok.error()).message() + " udid=" + udid_ +
             " landscape=" + (landscape ? "true" : "false"));
        return;
    }
    orientation_->store(landscape ? 1 : 0);
    // The next process starts this simulator the same way; a failed write only loses that.
    if (auto file = orientation_state_file(udid_))
        (void)::quarn::common::atomic_write(*file, landscape ? "1" : "0", true);
}

void SimBackend::scroll(std::int16_t, std::int16_t dy) {
    if (!use_coredevice_hid(udid_)) {
        warn("simulator scroll failed: " + legacy_unavailable().message() + " udid=" + udid_);
        return;
    }
    if (dy == 0) return;
    // A swipe through the screen's middle; no fallback, the older route has no swipe of its own.
    const double start = dy > 0 ? 0.3 : 0.7, end = dy > 0 ? 0.7 : 0.3;
    const bool landscape = orientation_->load() == 1;
    auto send = [&](std::uint32_t phase, double h) {
        return landscape ? cd::touch(udid_, phase, 1.0 - h, 0.5, 0) : cd::touch(udid_, phase, 0.5, h, 0);
    };
    auto ok = send(0, start);
    for (int k = 1; ok && k <= 4; ++k) {
        std::this_thread::sleep_for(25ms);
        ok = send(1, start + (end - start) * k / 4);
    }
    if (ok) ok = send(2, end);
    if (!ok) warn("simulator scroll failed: " + ok.error().message() + " udid=" + udid_);
}

}  // namespace quarn::screen::server::simulator

#pragma once
// The input back-end of a simulator stream: touches (with the edge a swipe starts from), keys, typed
// text, the home button, rotation and scrolling, through the simulator HID library. A failing library
// call falls back to the older HID route, which this platform lacks, so it ends in a warning. Also the
// per-simulator orientation, kept across restarts in ~/.ostrelterminal/sim-orientations/<udid>.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "screen/server/mobile_input.hpp"

namespace quarn::screen::server::simulator {

class SimBackend final : public MobileInputBackend {
public:
    explicit SimBackend(std::string udid);

    void touch(std::uint8_t phase, std::uint32_t pointer, std::uint16_t x, std::uint16_t y) override;
    // Simulators take keys as HID usages only.
    void key(std::uint32_t, bool) override {}
    void key_hid(std::uint32_t usage, bool pressed) override;
    void text(const std::string& text) override;
    void button(std::uint8_t id, bool pressed) override;
    void rotate(bool landscape) override;
    void scroll(std::int16_t dx, std::int16_t dy) override;

private:
    std::string udid_;
    std::shared_ptr<std::atomic<std::uint8_t>> orientation_;
};

// True when the simulator's input goes through the HID library: forced by QUARN_SIM_FORCE_CDHID, or
// an iOS 26 or later runtime; never with QUARN_SIM_FORCE_LEGACY or without the library.
bool use_coredevice_hid(const std::string& udid);
// 26 for "iOS 26.1"; nothing for another system's runtime or an unreadable version.
std::optional<unsigned> ios_major(std::string_view runtime_name);

// The usage (keyboard page) of a character on a US keyboard and whether it needs shift.
std::optional<std::pair<std::uint32_t, bool>> ascii_to_hid(char c);
// The edge a touch starting at (dx, dy), 0..1 of the portrait screen, comes from: 3 bottom, 1 top,
// 2 left, 4 right, 0 none; QUARN_SIM_TOUCH_EDGE_OVERRIDE ("0x10" or "16") replaces the rule.
std::uint32_t touch_edge(double dx, double dy);

// Canonical 8-4-4-4-12 hexadecimal text: the only UDIDs used in a file name.
bool is_uuid_text(std::string_view udid);
// The simulator's orientation file; nothing for a UDID that is no UUID or without a home folder.
std::optional<std::filesystem::path> orientation_state_file(const std::string& udid);
// "0" or "1", white space around it allowed.
std::optional<std::uint8_t> parse_orientation(std::string_view text);
// 0 portrait, 1 landscape; shared by every user of one simulator, first read from its file.
std::shared_ptr<std::atomic<std::uint8_t>> sim_orientation_slot(const std::string& udid);

}  // namespace quarn::screen::server::simulator

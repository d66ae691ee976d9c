#pragma once
// The simulator HID route through libquarncdhid, loaded at run time: one library handle per process,
// the set of simulators with an open session (or one being opened in advance), every library call
// serialised, and the library's integer results turned into errors the simulator back-end can fall
// back on.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/expected.hpp"
#include "screen/server/error.hpp"

namespace quarn::screen::server::simulator::coredevice_hid {

struct Api {
    std::filesystem::path path;
    void* handle = nullptr;
    std::int32_t (*open)(const char*) = nullptr;
    std::int32_t (*close)(const char*) = nullptr;
    std::int32_t (*touch)(const char*, std::int32_t, double, double, std::uint32_t, std::uint32_t) = nullptr;
    std::int32_t (*key)(const char*, std::uint32_t, std::uint32_t, std::int32_t) = nullptr;
    std::int32_t (*button_press)(const char*, std::uint32_t, std::uint32_t) = nullptr;
    const char* (*last_error)() = nullptr;
};

// QUARN_CDHID_DYLIB when set, then libquarncdhid.so in the running executable's folder.
std::vector<std::filesystem::path> candidates();
// The first candidate that loads and has all six entry points; one that lacks an entry point is
// logged and closed again.
std::optional<Api> load(const std::vector<std::filesystem::path>& candidates);
// The process's library, loaded at the first call; nothing when no candidate loads.
const Api* api();

// phase 0 down, 1 move, 2 up; x and y 0..1 of the portrait screen. A simulator whose session is
// still being opened in advance skips the event (success).
quarn::expected<void, Error> touch(const std::string& udid, std::uint32_t phase, double x, double y,
                                   std::uint32_t edge);
// A keyboard usage (page 7); down 1 press, 0 release.
quarn::expected<void, Error> key_hid(const std::string& udid, std::uint32_t usage, std::uint32_t down);
// The home button: consumer page 12, usage 64.
quarn::expected<void, Error> home_press(const std::string& udid);

// Closes and forgets the simulator's session (after a boot or shutdown).
void invalidate(const std::string& udid);
bool session_ready(const std::string& udid);
bool session_opening(const std::string& udid);
// Opens the session on a thread of its own, unless one is open or being opened.
void prewarm(const std::string& udid);

}  // namespace quarn::screen::server::simulator::coredevice_hid

#pragma once
// The Android SDK tools as the rest of the screen server reaches them: the tool paths with their
// control-socket overrides and records, tool runs with a time-out, and the two adb outputs several
// modules read (the device list and one batch of device properties). One process-wide instance;
// tests put a stand-in in its place.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.hpp"
#include "screen/server/error.hpp"
#include "screen_ctl/records.hpp"

namespace quarn::screen::server::android {

class Tools {
public:
    virtual ~Tools() = default;

    // The adb executable, or a "capture source not found" error.
    virtual quarn::expected<std::string, Error> adb_path() = 0;
    // adb with `args`, to its end or the time-out; its standard output.
    virtual quarn::expected<std::string, Error> run_adb(const std::vector<std::string>& args,
                                                        std::chrono::milliseconds timeout) = 0;
    virtual quarn::expected<std::string, Error> emulator_path() = 0;
    // The names of the installed emulator images; empty when no tool can list them.
    virtual std::vector<std::string> list_avds() = 0;

    // Set (a path) or clear (nothing) an override; the tool's new record, or an error and no change.
    virtual quarn::expected<screen_ctl::PathInfo, Error> set_sdk_override(
        const std::optional<std::string>& path) = 0;
    virtual quarn::expected<screen_ctl::PathInfo, Error> set_adb_override(
        const std::optional<std::string>& path) = 0;
    virtual quarn::expected<screen_ctl::PathInfo, Error> set_agent_dir_override(
        const std::optional<std::string>& path) = 0;

    virtual screen_ctl::PathInfo sdk_path_info() = 0;
    virtual screen_ctl::PathInfo adb_path_info() = 0;
    virtual screen_ctl::PathInfo agent_dir_info() = 0;
};

// The process-wide tools: the SDK search of this machine unless a test replaced them.
Tools& tools();
// Replaces the process-wide tools (tests); nothing puts back the built-in ones but `nullptr`.
void set_tools(std::shared_ptr<Tools> replacement);

// ---- Running a tool --------------------------------------------------------------------------------

// Each of the tool's output pipes keeps at most this much; more fails the run.
inline constexpr std::size_t kMaxToolOutput = 16u << 20;
// After the tool ended, how long its pipes are still read: a daemon it forked (the adb server) can
// hold them open for ever.
inline constexpr std::chrono::seconds kPipeGrace{1};

// Runs `program` (as argv, never through a shell) with standard input on /dev/null to its end;
// its standard output as text (invalid UTF-8 replaced), or a "capture error" for a failed start, a
// failing status, a time-out or too much output.
quarn::expected<std::string, Error> run_command(const std::string& program,
                                                const std::vector<std::string>& args,
                                                std::chrono::milliseconds timeout);

// ---- Parsing adb's answers -------------------------------------------------------------------------

struct DeviceState {
    enum class Tag : std::uint8_t { Device, Offline, Unauthorized, Other };
    Tag tag = Tag::Other;
    std::string text;  // for Other: the state word as adb printed it
    bool operator==(const DeviceState& o) const {
        return tag == o.tag && (tag != Tag::Other || text == o.text);
    }
};

struct DeviceEntry {
    std::string serial;
    DeviceState state;
    bool operator==(const DeviceEntry&) const = default;
};

struct DeviceProps {
    std::string model;
    std::optional<std::uint32_t> density;
    std::uint32_t width = 0;  // the panel in its natural orientation
    std::uint32_t height = 0;
    std::uint16_t rotation = 0;  // 0..3, quarter turns
};

// The one shell line that reads every property `device_props` needs.
inline constexpr std::string_view kPropsBatch =
    "echo ==QUARN_MODEL==; getprop ro.product.model; echo ==QUARN_SIZE==; wm size; echo ==QUARN_DENSITY==; "
    "wm density; echo ==QUARN_ROTATION==; settings get system user_rotation";

// The entries of `adb devices` output, in its order.
std::vector<DeviceEntry> parse_devices(std::string_view text);
// The answer to `kPropsBatch`.
quarn::expected<DeviceProps, Error> parse_props_batch(std::string_view text);
// One adb call (5 s) on `serial`.
quarn::expected<DeviceProps, Error> device_props(const std::string& serial);

// ---- Paths -----------------------------------------------------------------------------------------

// avdmanager inside an SDK root: cmdline-tools/latest, tools/bin, else the last cmdline-tools/* in
// path order.
std::optional<std::filesystem::path> avdmanager_path_in(const std::filesystem::path& sdk);
// Nothing, or a "capture source not found" error that says what the SDK root lacks.
quarn::expected<void, Error> validate_sdk_root(const std::filesystem::path& path);
// The screen-sharing agent folder for an override: the path itself, or its (or its Contents')
// plugins/android/resources/screen-sharing-agent, whichever holds screen-sharing-agent.jar.
std::optional<std::filesystem::path> resolve_agent_dir(const std::filesystem::path& path);

}  // namespace quarn::screen::server::android

#pragma once
// The Android SDK tools as the rest of the screen server reaches them: the tool paths with their
// control-socket overrides and records, and adb runs with a time-out. One process-wide instance;
// tests put a stand-in in its place.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/expected.hpp"
#include "screen/server/error.hpp"
#include "screen_ctl/records.hpp"

namespace quarn::screen::server::android {

class Tools {
public:
    virtual ~Tools() = default;

    // adb with `args`, to its end or the time-out; its standard output.
    virtual quarn::expected<std::string, Error> run_adb(const std::vector<std::string>& args,
                                                        std::chrono::milliseconds timeout) = 0;
    virtual quarn::expected<std::string, Error> emulator_path() = 0;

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

// The process-wide tools. Until the SDK search is built, every lookup answers its "not found" error.
Tools& tools();
// Replaces the process-wide tools (tests); nothing restores the built-in ones.
void set_tools(std::shared_ptr<Tools> replacement);

}  // namespace quarn::screen::server::android

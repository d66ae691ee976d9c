#include "screen/server/android/tools.hpp"

#include <cstdlib>
#include <mutex>

namespace quarn::screen::server::android {

namespace {

bool env_set(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}

screen_ctl::PathInfo missing(screen_ctl::PathOrigin origin, std::string detail) {
    return screen_ctl::PathInfo{std::nullopt, origin, false, std::move(detail)};
}

// No SDK search yet: every tool is missing and no override can be checked.
class MissingTools final : public Tools {
public:
    quarn::expected<std::string, Error> run_adb(const std::vector<std::string>&,
                                                std::chrono::milliseconds) override {
        return quarn::unexpected(adb_missing());
    }
    quarn::expected<std::string, Error> emulator_path() override {
        return quarn::unexpected(Error::source_not_found(
            "emulator binary not found: set QUARN_EMULATOR to the emulator executable or install the Android "
            "SDK emulator (looked in QUARN_EMULATOR, ANDROID_HOME/emulator, ANDROID_SDK_ROOT/emulator, the "
            "default Windows SDK location, PATH)"));
    }

    quarn::expected<screen_ctl::PathInfo, Error> set_sdk_override(
        const std::optional<std::string>& path) override {
        if (path) return quarn::unexpected(unusable("Android SDK path", *path));
        return sdk_path_info();
    }
    quarn::expected<screen_ctl::PathInfo, Error> set_adb_override(
        const std::optional<std::string>& path) override {
        if (path) return quarn::unexpected(unusable("adb override", *path));
        return adb_path_info();
    }
    quarn::expected<screen_ctl::PathInfo, Error> set_agent_dir_override(
        const std::optional<std::string>& path) override {
        if (path) return quarn::unexpected(unusable("Android Studio path", *path));
        return agent_dir_info();
    }

    screen_ctl::PathInfo sdk_path_info() override {
        const auto origin = env_set("ANDROID_HOME") || env_set("ANDROID_SDK_ROOT")
                                ? screen_ctl::PathOrigin::Env
                                : screen_ctl::PathOrigin::Auto;
        return missing(
            origin, Error::source_not_found(
                        "Android SDK not found: set the Android SDK path, ANDROID_HOME, or ANDROID_SDK_ROOT")
                        .message());
    }
    screen_ctl::PathInfo adb_path_info() override {
        const auto origin = env_set("QUARN_ADB") ? screen_ctl::PathOrigin::Env : screen_ctl::PathOrigin::Auto;
        return missing(origin, adb_missing().message());
    }
    screen_ctl::PathInfo agent_dir_info() override {
        const auto origin = env_set("QUARN_SCREEN_SHARING_AGENT") ? screen_ctl::PathOrigin::Env
                                                                  : screen_ctl::PathOrigin::Auto;
        return missing(origin,
                       "screen-sharing agent not found (looked in QUARN_SCREEN_SHARING_AGENT and the per-OS "
                       "Android Studio install paths)");
    }

private:
    static Error adb_missing() {
        return Error::source_not_found(
            "adb binary not found: set QUARN_ADB to the adb executable or install the Android SDK "
            "platform-tools (looked in QUARN_ADB, ANDROID_HOME/platform-tools, "
            "ANDROID_SDK_ROOT/platform-tools, "
            "PATH)");
    }
    static Error unusable(const std::string& what, const std::string& path) {
        return Error::source_not_found(what + " " + path +
                                       " is not usable: Android tools are not supported yet");
    }
};

std::mutex g_mutex;
std::shared_ptr<Tools> g_tools;

}  // namespace

Tools& tools() {
    std::lock_guard lock(g_mutex);
    if (!g_tools) g_tools = std::make_shared<MissingTools>();
    return *g_tools;
}

void set_tools(std::shared_ptr<Tools> replacement) {
    std::lock_guard lock(g_mutex);
    g_tools = std::move(replacement);
}

}  // namespace quarn::screen::server::android

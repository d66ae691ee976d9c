#pragma once
// Android devices and emulator images in the source catalogue. The catalogue never waits for adb: it
// shows the last background refresh and starts a new one when none is running.

#include <mutex>
#include <string>
#include <vector>

#include "screen/server/source.hpp"

namespace quarn::screen::server::android {

struct CatalogCache {
    std::mutex mutex;
    std::vector<SourceEntry> entries;  // one row per usable device, in `adb devices` order
    std::vector<std::string> running_images;
    std::vector<std::string> images;
    bool refreshing = false;
};

CatalogCache& catalog_cache();

// The body of the refresh thread "quarn-android-catalog"; reports only through the cache.
void poll_android_devices();

// Drops the rows of devices a fresher `adb devices` no longer offers, so a list asked for before the
// next refresh ends does not name a device that is gone.
void forget_absent(const std::vector<std::string>& ready_serials);

// The Android rows of the catalogue from the last refresh, starting a new refresh when none runs.
std::vector<SourceEntry> catalog_rows();

}  // namespace quarn::screen::server::android

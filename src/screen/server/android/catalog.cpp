#include "screen/server/android/catalog.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <thread>

#include "common/async/thread_name.hpp"
#include "common/unicode_trim.hpp"
#include "screen/server/android/tools.hpp"
#include "screen/server/logging.hpp"

namespace quarn::screen::server::android {

using namespace std::chrono_literals;

CatalogCache& catalog_cache() {
    static CatalogCache cache;
    return cache;
}

namespace {

// The image name an emulator's console answers, the "OK" line aside.
std::string image_name(std::string_view out) {
    while (!out.empty()) {
        const auto nl = out.find('\n');
        const auto line = ::quarn::common::trim_unicode_whitespace(out.substr(0, nl));
        if (!line.empty() && line != "OK") return std::string(line);
        if (nl == std::string_view::npos) break;
        out.remove_prefix(nl + 1);
    }
    return {};
}

}  // namespace

void poll_android_devices() {
    auto& t = tools();
    auto& cache = catalog_cache();
    auto finish = [&] {
        std::lock_guard lock(cache.mutex);
        cache.refreshing = false;
    };
    if (!t.run_adb({"start-server"}, 15s)) return finish();
    auto listed = t.run_adb({"devices"}, 5s);
    if (!listed) return finish();
    const auto devices = parse_devices(*listed);
    auto log = logging::log();
    for (const auto& d : devices)
        if (d.serial.starts_with("emulator-") && d.state.tag == DeviceState::Tag::Offline) {
            if (log) log->debug("emulator offline at enumeration, reconnecting serial={}", d.serial);
            (void)t.run_adb({"-s", d.serial, "reconnect", "offline"}, 5s);
            (void)t.run_adb({"-s", d.serial, "reconnect"}, 5s);
        }
    std::vector<SourceEntry> entries;
    std::vector<std::string> running;
    for (const auto& d : devices) {
        if (d.state.tag != DeviceState::Tag::Device) continue;
        std::string image;
        if (d.serial.starts_with("emulator-"))
            if (auto out = t.run_adb({"-s", d.serial, "emu", "avd", "name"}, 10s)) {
                image = image_name(*out);
                if (!image.empty()) running.push_back(image);
            }
        SourceEntry row;
        row.id = "android:" + d.serial;
        row.kind = SourceKind::Android;
        if (auto props = device_props(d.serial)) {
            row.title = !image.empty() ? image : !props->model.empty() ? props->model : d.serial;
            row.width = props->width;
            row.height = props->height;
        } else {
            row.title = d.serial;
            row.status = {SourceStatus::State::Unavailable, props.error().message()};
        }
        entries.push_back(std::move(row));
    }
    auto images = t.list_avds();
    std::lock_guard lock(cache.mutex);
    cache.entries = std::move(entries);
    cache.running_images = std::move(running);
    cache.images = std::move(images);
    cache.refreshing = false;
}

void forget_absent(const std::vector<std::string>& ready_serials) {
    auto& cache = catalog_cache();
    std::lock_guard lock(cache.mutex);
    std::erase_if(cache.entries, [&](const SourceEntry& row) {
        return std::none_of(ready_serials.begin(), ready_serials.end(),
                            [&](const std::string& serial) { return row.id == "android:" + serial; });
    });
}

std::vector<SourceEntry> catalog_rows() {
    auto& cache = catalog_cache();
    std::vector<SourceEntry> rows;
    std::vector<std::string> images, running;
    {
        std::lock_guard lock(cache.mutex);
        if (!cache.refreshing) {
            cache.refreshing = true;
            try {
                std::thread([] {
                    ::quarn::common::async::set_current_thread_name("quarn-android-catalog");
                    poll_android_devices();
                }).detach();
            } catch (const std::system_error&) {
                cache.refreshing = false;
                if (auto log = logging::log()) log->warn("failed to spawn android catalog refresh");
            }
        }
        rows = cache.entries;
        images = cache.images;
        running = cache.running_images;
    }
    for (const auto& name : images) {
        if (std::find(running.begin(), running.end(), name) != running.end()) continue;
        SourceEntry row;
        row.id = "avd:" + name;
        row.title = name;
        row.status = {SourceStatus::State::Unavailable, "emulator is not running"};
        row.kind = SourceKind::Android;
        rows.push_back(std::move(row));
    }
    if (rows.empty() && tools().adb_path()) {
        SourceEntry row;
        row.id = "android";
        row.title = "Android device";
        row.kind = SourceKind::Android;
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace quarn::screen::server::android

#include "screen/server/simulator/coredevice_hid.hpp"

#include <dlfcn.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "common/async/thread_name.hpp"
#include "core/utf8.hpp"
#include "screen/server/logging.hpp"

namespace quarn::screen::server::simulator::coredevice_hid {

namespace {

// Held around every call into the library: an open may wait many seconds for its device.
std::mutex& call_lock() {
    static std::mutex m;
    return m;
}

struct UdidSet {
    std::mutex mutex;
    std::set<std::string> udids;

    bool contains(const std::string& udid) {
        std::lock_guard lock(mutex);
        return udids.contains(udid);
    }
    void insert(const std::string& udid) {
        std::lock_guard lock(mutex);
        udids.insert(udid);
    }
    bool erase(const std::string& udid) {
        std::lock_guard lock(mutex);
        return udids.erase(udid) > 0;
    }
};

UdidSet& sessions() {
    static UdidSet s;
    return s;
}

UdidSet& opening() {
    static UdidSet s;
    return s;
}

std::string last_error(const Api& api) {
    const char* text = api.last_error();
    if (!text) return {};
    return core::lossy_utf8(text);
}

quarn::expected<void, Error> check_udid(const std::string& udid) {
    if (udid.find('\0') != std::string::npos) return quarn::unexpected(Error::input("bad udid"));
    return {};
}

quarn::expected<void, Error> ensure_session(const Api& api, const std::string& udid) {
    if (sessions().contains(udid)) return {};
    std::lock_guard lock(call_lock());
    // Another worker may have opened it while this one waited for the lock.
    if (sessions().contains(udid)) return {};
    if (auto ok = check_udid(udid); !ok) return ok;
    if (api.open(udid.c_str()) != 0)
        return quarn::unexpected(Error::input("cdhid_open failed: " + last_error(api)));
    sessions().insert(udid);
    if (auto log = logging::log()) log->info("cdhid: session opened udid={}", udid);
    return {};
}

// The steps every event shares: the library, the session (skipped while one is being opened), then
// `call` under the call lock; a non-zero result is "<name> failed: <library text>".
template <class F>
quarn::expected<void, Error> event(const std::string& udid, const char* name, F call) {
    const Api* lib = api();
    if (!lib) return quarn::unexpected(Error::input("cdhid dylib unavailable"));
    if (session_opening(udid) && !session_ready(udid)) return {};
    if (!session_ready(udid))
        if (auto ok = ensure_session(*lib, udid); !ok) return ok;
    if (auto ok = check_udid(udid); !ok) return ok;
    std::lock_guard lock(call_lock());
    if (call(*lib) != 0)
        return quarn::unexpected(Error::input(std::string(name) + " failed: " + last_error(*lib)));
    return {};
}

}  // namespace

std::vector<std::filesystem::path> candidates() {
    std::vector<std::filesystem::path> out;
    if (const char* path = std::getenv("QUARN_CDHID_DYLIB")) out.emplace_back(path);
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) out.push_back(exe.parent_path() / "libquarncdhid.so");
    return out;
}

std::optional<Api> load(const std::vector<std::filesystem::path>& paths) {
    auto log = logging::log();
    for (const auto& path : paths) {
        void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) continue;
        if (log) log->info("cdhid: loaded CoreDevice HID dylib path={}", path.string());
        if (auto verbose = reinterpret_cast<void (*)(std::int32_t)>(::dlsym(handle, "cdhid_set_verbose")))
            if (std::getenv("QUARN_CDHID_VERBOSE")) verbose(1);
        Api api;
        api.path = path;
        api.handle = handle;
        const std::pair<const char*, void**> entries[] = {
            {"cdhid_open", reinterpret_cast<void**>(&api.open)},
            {"cdhid_close", reinterpret_cast<void**>(&api.close)},
            {"cdhid_touch", reinterpret_cast<void**>(&api.touch)},
            {"cdhid_key", reinterpret_cast<void**>(&api.key)},
            {"cdhid_button_press", reinterpret_cast<void**>(&api.button_press)},
            {"cdhid_last_error", reinterpret_cast<void**>(&api.last_error)},
        };
        const char* missing = nullptr;
        for (const auto& [name, slot] : entries) {
            *slot = ::dlsym(handle, name);
            if (!*slot) {
                missing = name;
                break;
            }
        }
        if (!missing) return api;
        if (log) log->warn("cdhid dylib missing symbol {} path={}", missing, path.string());
        ::dlclose(handle);
    }
    return std::nullopt;
}

const Api* api() {
    static const std::optional<Api> loaded = load(candidates());
    return loaded ? &*loaded : nullptr;
}

quarn::expected<void, Error> touch(const std::string& udid, std::uint32_t phase, double x, double y,
                                   std::uint32_t edge) {
    return event(udid, "cdhid_touch", [&](const Api& lib) {
        return lib.touch(udid.c_str(), static_cast<std::int32_t>(phase), x, y, edge, 0);
    });
}

quarn::expected<void, Error> key_hid(const std::string& udid, std::uint32_t usage, std::uint32_t down) {
    return event(udid, "cdhid_key", [&](const Api& lib) {
        return lib.key(udid.c_str(), 7, usage, static_cast<std::int32_t>(down));
    });
}

quarn::expected<void, Error> home_press(const std::string& udid) {
    return event(udid, "cdhid_button_press",
                 [&](const Api& lib) { return lib.button_press(udid.c_str(), 12, 64); });
}

void invalidate(const std::string& udid) {
    if (!sessions().erase(udid)) return;
    const Api* lib = api();
    if (!lib || !check_udid(udid)) return;
    {
        std::lock_guard lock(call_lock());
        lib->close(udid.c_str());
    }
    if (auto log = logging::log()) log->info("cdhid: session invalidated udid={}", udid);
}

bool session_ready(const std::string& udid) {
    return sessions().contains(udid);
}

bool session_opening(const std::string& udid) {
    return opening().contains(udid);
}

void prewarm(const std::string& udid) {
    const Api* lib = api();
    if (!lib || session_ready(udid)) return;
    {
        std::lock_guard lock(opening().mutex);
        if (!opening().udids.insert(udid).second) return;
    }
    // Failing to start the thread is fatal, as any thread creation failure of the server is.
    std::thread([lib, udid] {
        ::quarn::common::async::set_current_thread_name("quarn-cdhid-prewarm");
        auto ok = ensure_session(*lib, udid);
        opening().erase(udid);
        if (!ok)
            if (auto log = logging::log())
                log->warn("cdhid prewarm failed: {} udid={}", ok.error().message(), udid);
    }).detach();
}

}  // namespace quarn::screen::server::simulator::coredevice_hid

// A device service for libquarncdhid's tests: lists configured devices, records every call with its
// arguments and the time since the last reset, and misbehaves on request. Tests load it through
// QUARN_CDHID_BACKEND and drive it through the fake_cdhid_* functions of fake_backend.h (dlopen of the
// same path gives the instance the library uses).

#include "cdhid/fake_backend.h"

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cdhid/quarncdhid_backend.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Config {
    std::vector<std::string> devices;
    long long appear_after = 0;  // lists that come back empty first; -1 for ever
    long long refuse = -1;       // capability that `supports` denies
    long long delay_cap = -1;    // capability whose acquisition takes delay_ms
    long long delay_ms = 0;
    long long acquire_error = -1;  // capability whose acquisition throws
    long long empty_cap = -1;      // capability whose implementation is empty
    long long send_error = 0, key_error = 0, button_down_error = 0, button_up_error = 0;
    long long send_block = 0;     // digitizer sends never return
    long long barrier = 0;        // 0 answers, 1 never returns, 2 returns an error word
    long long block_device = -1;  // the device whose barriers never return
    long long no_connection = 0;
    long long missing_ops = 0;  // the table lacks the barrier and the keyboard send
};

struct State {
    std::mutex mutex;
    Config config;
    std::string calls;
    long long polls = 0;
    Clock::time_point epoch = Clock::now();
    std::atomic<unsigned> generation{0};  // a reset releases every blocked call
};

// Never destroyed: calls may still be blocked in here when the process ends.
State& state() {
    static auto* s = new State();
    return *s;
}

Config config() {
    std::lock_guard lock(state().mutex);
    return state().config;
}

void record(const char* format, ...) __attribute__((format(printf, 1, 2)));
void record(const char* format, ...) {
    char body[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(body, sizeof body, format, args);
    va_end(args);
    auto& s = state();
    std::lock_guard lock(s.mutex);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - s.epoch).count();
    char line[300];
    std::snprintf(line, sizeof line, "%lld %s\n", static_cast<long long>(ms), body);
    s.calls += line;
}

// Waits until `done` or the next reset.
template <class F>
void wait_while(F blocked) {
    const unsigned generation = state().generation.load();
    while (blocked() && state().generation.load() == generation)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Implementation words carry their device and capability: 0x1000 × (device + 1) + capability + 1.
std::uintptr_t implementation_of(std::uintptr_t device, std::uint32_t capability) {
    return 0x1000 * device + capability + 1;
}
long long device_index(std::uintptr_t implementation) {
    return static_cast<long long>(implementation / 0x1000) - 1;
}

std::uintptr_t service_connection(void*) {
    record("connection");
    return config().no_connection ? 0 : 0xC0;
}

std::uintptr_t device_manager(void*, std::uintptr_t) {
    record("manager");
    return 0xD0;
}

std::size_t device_list(void*, std::uintptr_t, std::uintptr_t* out, std::size_t capacity) {
    std::size_t n = 0;
    {
        auto& s = state();
        std::lock_guard lock(s.mutex);
        const long long poll = s.polls++;
        const bool shown = s.config.appear_after >= 0 && poll >= s.config.appear_after;
        n = shown ? s.config.devices.size() : 0;
    }
    for (std::size_t i = 0; i < n && i < capacity; ++i)
        out[i] = i + 1;
    record("list %zu", n);
    return n;
}

void device_identifier(void*, std::uintptr_t device, std::uint8_t out[16]) {
    const auto devices = config().devices;
    std::memset(out, 0, 16);
    if (device == 0 || device > devices.size()) return;
    int at = 0;
    for (char c : devices[device - 1]) {
        int v = -1;
        if (c >= '0' && c <= '9') v = c - '0';
        if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        if (v < 0 || at >= 32) continue;
        out[at / 2] = static_cast<std::uint8_t>(out[at / 2] | (at % 2 ? v : v << 4));
        ++at;
    }
}

int supports(void*, std::uintptr_t, std::uint32_t capability) {
    record("supports %u", capability);
    return config().refuse != static_cast<long long>(capability);
}

std::uintptr_t acquire_capability(void*, std::uintptr_t device, std::uint32_t capability,
                                  std::uintptr_t* implementation) {
    record("acquire %u", capability);
    const auto c = config();
    if (c.delay_cap == static_cast<long long>(capability)) {
        const auto until = Clock::now() + std::chrono::milliseconds(c.delay_ms);
        wait_while([&] { return Clock::now() < until; });
    }
    if (c.acquire_error == static_cast<long long>(capability)) return 0xE77;
    *implementation =
        c.empty_cap == static_cast<long long>(capability) ? 0 : implementation_of(device, capability);
    return 0;
}

std::uintptr_t digitizer_send(void*, std::uintptr_t, std::uint8_t event_type, double x, double y,
                              std::uint8_t edge, std::uint8_t target) {
    record("send %u %.4f %.4f %u %u", event_type, x, y, edge, target);
    const auto c = config();
    if (c.send_block) wait_while([] { return true; });
    return static_cast<std::uintptr_t>(c.send_error);
}

std::uintptr_t digitizer_barrier(void*, std::uintptr_t digitizer) {
    record("barrier %lld", device_index(digitizer));
    const auto c = config();
    if (c.barrier == 1 || c.block_device == device_index(digitizer)) wait_while([] { return true; });
    return c.barrier == 2 ? 0xBA7 : 0;
}

std::uintptr_t custom_button(void*, std::uintptr_t, std::int64_t page, std::int64_t code,
                             std::uint8_t state) {
    record("button %lld %lld %u", static_cast<long long>(page), static_cast<long long>(code), state);
    const auto c = config();
    return static_cast<std::uintptr_t>(state == QUARNCDHID_PRESSED ? c.button_down_error : c.button_up_error);
}

std::uintptr_t keyboard_send(void*, std::uintptr_t, std::uint16_t usage, std::uint8_t state) {
    record("key %u %u", usage, state);
    return static_cast<std::uintptr_t>(config().key_error);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const QuarnCdhidBackendV1* quarncdhid_backend_v1(void) {
    static QuarnCdhidBackendV1 table;
    const bool missing = config().missing_ops != 0;
    table = QuarnCdhidBackendV1{QUARNCDHID_BACKEND_VERSION,
                                nullptr,
                                service_connection,
                                device_manager,
                                device_list,
                                device_identifier,
                                supports,
                                acquire_capability,
                                digitizer_send,
                                missing ? nullptr : digitizer_barrier,
                                custom_button,
                                missing ? nullptr : keyboard_send};
    return &table;
}

extern "C" __attribute__((visibility("default"))) void fake_cdhid_reset(void) {
    auto& s = state();
    s.generation.fetch_add(1);
    std::lock_guard lock(s.mutex);
    s.config = Config{};
    s.calls.clear();
    s.polls = 0;
    s.epoch = Clock::now();
}

extern "C" __attribute__((visibility("default"))) int fake_cdhid_set(const char* key, long long value) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    auto& c = s.config;
    const std::pair<const char*, long long*> keys[] = {
        {"appear_after", &c.appear_after},
        {"refuse", &c.refuse},
        {"delay_cap", &c.delay_cap},
        {"delay_ms", &c.delay_ms},
        {"acquire_error", &c.acquire_error},
        {"empty_cap", &c.empty_cap},
        {"send_error", &c.send_error},
        {"key_error", &c.key_error},
        {"button_down_error", &c.button_down_error},
        {"button_up_error", &c.button_up_error},
        {"send_block", &c.send_block},
        {"barrier", &c.barrier},
        {"block_device", &c.block_device},
        {"no_connection", &c.no_connection},
        {"missing_ops", &c.missing_ops},
    };
    for (const auto& [name, field] : keys) {
        if (std::strcmp(name, key) == 0) {
            *field = value;
            return 0;
        }
    }
    return -1;
}

extern "C" __attribute__((visibility("default"))) void fake_cdhid_set_devices(const char* uuids) {
    std::vector<std::string> devices;
    std::string rest = uuids;
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        devices.push_back(rest.substr(0, comma));
        rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
    }
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.config.devices = std::move(devices);
}

extern "C" __attribute__((visibility("default"))) std::size_t fake_cdhid_calls(char* out,
                                                                               std::size_t capacity) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (out && capacity > 0) {
        const std::size_t n = std::min(capacity - 1, s.calls.size());
        std::memcpy(out, s.calls.data(), n);
        out[n] = '\0';
    }
    return s.calls.size();
}

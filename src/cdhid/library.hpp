#pragma once
// The logic behind the seven exports of libquarncdhid: the session table, the last-error text, the
// device search, capability acquisition, the readiness wait and the event sends, over the back end of
// quarncdhid_backend.h. The exports use one instance with the default limits; tests make their own
// with short ones.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "cdhid/quarncdhid_backend.h"

namespace quarn::cdhid {

struct Limits {
    double search_seconds = 10.0;      // how long an empty device list is polled
    double search_poll_seconds = 0.5;  // between two looks at an empty list
    int capability_seconds = 15;       // one capability acquisition
    double probe_seconds = 3.0;        // one readiness barrier
    double readiness_seconds = 24.0;   // the whole readiness wait
    double ready_sleep_min = 0.2;      // between two readiness probes, at least
    double ready_sleep_max = 1.0;      // and at most
    double call_seconds = 3.0;         // one event send or the barrier after a touch
    std::chrono::milliseconds button_hold{60};
};

// The settle time of the readiness wait: QUARN_CDHID_MIN_READY as a whole number text, else 1.0.
// Not clamped: zero, negative, infinite and not-a-number values are taken as they are.
double min_ready_settle();

class Library {
public:
    static constexpr std::size_t kErrorCapacity = 512;

    explicit Library(Limits limits = {});
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    void set_verbose(std::int32_t on) { verbose_ = on; }
    const char* last_error() const { return error_; }

    std::int32_t open(const char* udid);
    std::int32_t close(const char* udid);
    std::int32_t touch(const char* udid, std::int32_t phase, double x, double y, std::uint32_t edge,
                       std::uint32_t target);
    std::int32_t key(const char* udid, std::uint32_t usage_page, std::uint32_t usage, std::int32_t down);
    std::int32_t button_press(const char* udid, std::uint32_t usage_page, std::uint32_t usage);

private:
    struct Ctx {
        const QuarnCdhidBackendV1* be = nullptr;
        std::uintptr_t manager = 0;
    };
    struct Session {
        std::string udid;
        std::uintptr_t device = 0;
        std::optional<std::uintptr_t> dig, btn, kbd;
        // Set once a send or a barrier outran its limit: every later event fails with it.
        std::optional<std::string> wedged;
    };

    const Ctx* ensure_ctx();
    std::optional<std::uintptr_t> find_device(const Ctx& ctx, const std::string& udid);
    std::optional<std::uintptr_t> acquire(const Ctx& ctx, std::uintptr_t device, std::uint32_t capability,
                                          const char* name);
    bool wait_peer_ready(const Ctx& ctx, std::uintptr_t digitizer);
    // The session of `udid`, or nothing after setting "no open session for udid".
    Session* session_for(const char* udid);
    // Runs one send with the call limit. The error word, or nothing when the limit passed, in which
    // case the session is marked wedged with "<what> did not return within N s (device may be wedged)".
    std::optional<std::uintptr_t> limited_send(Session& s, const char* what,
                                               std::function<std::uintptr_t()> call);

    void set_error(const std::string& text);
    template <class... A>
    void vlog(const char* format, A... args) const;

    Limits limits_;
    std::mutex lock_;
    std::map<std::string, std::shared_ptr<Session>> sessions_;
    std::optional<Ctx> ctx_;
    char error_[kErrorCapacity] = {};
    volatile std::int32_t verbose_ = 0;
};

// The key of a UDID: its UTF-8 (invalid bytes as U+FFFD) upper-cased.
std::string session_key(const char* udid);
// 32 upper-case hexadecimal digits in groups of 8, 4, 4, 4 and 12.
std::string uuid_text(const std::uint8_t bytes[16]);

}  // namespace quarn::cdhid

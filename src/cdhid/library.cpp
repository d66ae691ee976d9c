#include "cdhid/library.hpp"

#include <dlfcn.h>
#include <unistd.h>
#include <utf8proc.h>

#include <cctype>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace quarn::cdhid {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxDevices = 10000;  // a list claiming more is taken as garbage
constexpr const char* kReadinessText =
    "HID channel readiness timeout: device-side dtuhidd/backboardd not answering (device may be wedged)";

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

void sleep_seconds(double s) {
    if (s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

std::string hex(std::uintptr_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
    return buf;
}

// "3" for 3.0, "0.3" for 0.3.
std::string seconds_text(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// Runs `call` on a thread of its own and waits for it at most `seconds`. A call that outlives its
// wait runs on to its end and its outcome is dropped: nothing here can cancel a device call.
template <class T>
std::optional<T> run_limited(const std::function<T()>& call, double seconds) {
    struct Box {
        std::mutex mutex;
        std::condition_variable cv;
        std::optional<T> value;
    };
    auto box = std::make_shared<Box>();
    try {
        std::thread([box, call] {
            T value = call();
            {
                std::lock_guard lock(box->mutex);
                box->value = std::move(value);
            }
            box->cv.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return call();  // no thread to be had: wait without a limit rather than not send at all
    }
    std::unique_lock lock(box->mutex);
    const auto limit = std::chrono::duration<double>(seconds > 0 ? seconds : 0);
    if (!box->cv.wait_for(lock, limit, [&] { return box->value.has_value(); })) return std::nullopt;
    return box->value;
}

struct Acquired {
    std::uintptr_t error = 0;
    std::uintptr_t implementation = 0;
};

}  // namespace

double min_ready_settle() {
    const char* text = std::getenv("QUARN_CDHID_MIN_READY");
    if (!text || !*text || std::isspace(static_cast<unsigned char>(*text))) return 1.0;
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    return end == text + std::strlen(text) ? v : 1.0;
}

std::string session_key(const char* udid) {
    std::string out;
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(udid);
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(std::strlen(udid));
    while (left > 0) {
        utf8proc_int32_t cp = 0;
        utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
        if (n <= 0) {
            cp = 0xFFFD;
            n = 1;
        }
        utf8proc_uint8_t buf[4];
        const auto len = utf8proc_encode_char(utf8proc_toupper(cp), buf);
        out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
        p += n;
        left -= n;
    }
    return out;
}

std::string uuid_text(const std::uint8_t bytes[16]) {
    std::string out;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        char buf[3];
        std::snprintf(buf, sizeof buf, "%02X", bytes[i]);
        out += buf;
    }
    return out;
}

Library::Library(Limits limits) : limits_(limits) {}

template <class... A>
void Library::vlog(const char* format, A... args) const {
    if (!verbose_) return;
    std::string line = "[quarncdhid] ";
    if constexpr (sizeof...(A) == 0) {
        line += format;
    } else {
        const int n = std::snprintf(nullptr, 0, format, args...);
        if (n > 0) {
            std::string body(static_cast<std::size_t>(n) + 1, '\0');
            std::snprintf(body.data(), body.size(), format, args...);
            body.resize(static_cast<std::size_t>(n));
            line += body;
        }
    }
    line += '\n';
    // One write, so that lines of several threads do not interleave.
    [[maybe_unused]] auto written = ::write(2, line.data(), line.size());
}

void Library::set_error(const std::string& text) {
    const std::size_t n = std::min(text.size(), kErrorCapacity - 1);
    std::memcpy(error_, text.data(), n);
    error_[n] = '\0';
    vlog("error: %s", text.c_str());
}

const Library::Ctx* Library::ensure_ctx() {
    if (ctx_) return &*ctx_;
    const char* path = std::getenv("QUARN_CDHID_BACKEND");
    if (!path || !*path) {
        set_error("CoreDevice is not available on this platform");
        return nullptr;
    }
    // Never closed: handles the back end gave out stay in use for the life of the process.
    void* handle = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* e = ::dlerror();
        set_error(std::string("dlopen CoreDevice failed: ") + (e ? e : "no error message"));
        return nullptr;
    }
    auto entry = reinterpret_cast<QuarnCdhidBackendEntry>(::dlsym(handle, "quarncdhid_backend_v1"));
    const QuarnCdhidBackendV1* be = entry ? entry() : nullptr;
    if (!be) {
        set_error("CoreDevice symbols missing: quarncdhid_backend_v1");
        return nullptr;
    }
    if (be->version != QUARNCDHID_BACKEND_VERSION) {
        set_error("CoreDevice back end speaks version " + std::to_string(be->version) + ", not " +
                  std::to_string(QUARNCDHID_BACKEND_VERSION));
        return nullptr;
    }
    const std::uintptr_t connection = be->service_connection ? be->service_connection(be->self) : 0;
    if (!connection) {
        set_error("CoreDevice sharedConnection unavailable");
        return nullptr;
    }
    const std::uintptr_t manager = be->device_manager ? be->device_manager(be->self, connection) : 0;
    if (!manager) {
        set_error("DeviceManager init failed");
        return nullptr;
    }
    const std::pair<const char*, bool> entries[] = {
        {"allDevices", be->device_list != nullptr},     {"deviceId", be->device_identifier != nullptr},
        {"supports", be->supports != nullptr},          {"implThunk", be->acquire_capability != nullptr},
        {"digSend", be->digitizer_send != nullptr},     {"digBarrier", be->digitizer_barrier != nullptr},
        {"customButton", be->custom_button != nullptr}, {"kbSend", be->keyboard_send != nullptr},
    };
    std::string missing;
    for (const auto& [name, present] : entries) {
        if (present) continue;
        if (!missing.empty()) missing += ", ";
        missing += name;
    }
    if (!missing.empty()) {
        set_error("CoreDevice symbols missing: " + missing);
        return nullptr;
    }
    ctx_ = Ctx{be, manager};
    vlog("CoreDevice context ready (dm=0x%s)", hex(manager).c_str());
    return &*ctx_;
}

std::optional<std::uintptr_t> Library::find_device(const Ctx& ctx, const std::string& udid) {
    const auto* be = ctx.be;
    const std::string key = session_key(udid.c_str());
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(limits_.search_seconds));
    std::size_t last_count = 0;
    for (;;) {
        std::vector<std::uintptr_t> list(64);
        std::size_t n = be->device_list(be->self, ctx.manager, list.data(), list.size());
        if (n > list.size() && n < kMaxDevices) {
            list.resize(n);
            n = std::min(be->device_list(be->self, ctx.manager, list.data(), list.size()), n);
        }
        list.resize(n < kMaxDevices ? std::min(n, list.size()) : 0);
        last_count = list.size();
        for (const auto device : list) {
            std::uint8_t id[16] = {};
            be->device_identifier(be->self, device, id);
            if (uuid_text(id) == key) return device;
        }
        // Devices are listed, and this one is not among them: waiting would not bring it.
        if (!list.empty()) break;
        sleep_seconds(limits_.search_poll_seconds);
        if (Clock::now() >= deadline) break;
    }
    vlog("device %s not among %zu CoreDevice device(s)", udid.c_str(), last_count);
    return std::nullopt;
}

std::optional<std::uintptr_t> Library::acquire(const Ctx& ctx, std::uintptr_t device,
                                               std::uint32_t capability, const char* name) {
    const auto* be = ctx.be;
    const int supported = be->supports(be->self, device, capability) ? 1 : 0;
    vlog("supports(%s) = %d", name, supported);
    if (!supported) {
        set_error(std::string("device does not support ") + name + " capability");
        return std::nullopt;
    }
    const std::function<Acquired()> call = [be, device, capability] {
        Acquired a;
        a.error = be->acquire_capability(be->self, device, capability, &a.implementation);
        return a;
    };
    const auto got = run_limited(call, limits_.capability_seconds);
    if (!got) {
        set_error(std::string(name) + " capability: CdhidTimeout(what: \"" + name +
                  " capability acquisition\", seconds: " + std::to_string(limits_.capability_seconds) + ")");
        return std::nullopt;
    }
    if (got->error) {
        set_error(std::string(name) + " capability: error object 0x" + hex(got->error));
        return std::nullopt;
    }
    if (!got->implementation) {
        set_error(std::string("implementation(for: ") + name + ") returned empty");
        return std::nullopt;
    }
    vlog("%s impl obj=0x%s", name, hex(got->implementation).c_str());
    return got->implementation;
}

bool Library::wait_peer_ready(const Ctx& ctx, std::uintptr_t digitizer) {
    const auto* be = ctx.be;
    const double settle = min_ready_settle();
    const auto start = Clock::now();
    std::optional<Clock::time_point> first;
    const std::function<std::uintptr_t()> barrier = [be, digitizer] {
        return be->digitizer_barrier(be->self, digitizer);
    };
    for (;;) {
        const double elapsed = seconds_since(start);
        vlog("peer ready probe at +%.1fs", elapsed);
        const auto answer = run_limited(barrier, limits_.probe_seconds);
        if (!answer) {
            vlog("barrier probe timed out (device HID channel not answering)");
        } else if (*answer) {
            vlog("barrier during wait: error 0x%s", hex(*answer).c_str());
        } else {
            const auto now = Clock::now();
            if (!first) {
                first = now;
                vlog("peer first answered at +%.1fs", elapsed);
            }
            // A settle that is not a number never counts as settled.
            if (std::chrono::duration<double>(now - *first).count() >= settle) {
                vlog("peer ready at +%.1fs (margin=%.1fs)", seconds_since(start), settle);
                return true;
            }
        }
        if (seconds_since(start) >= limits_.readiness_seconds) {
            set_error(kReadinessText);
            return false;
        }
        double pause = settle > limits_.ready_sleep_min ? settle : limits_.ready_sleep_min;
        pause = pause < limits_.ready_sleep_max ? pause : limits_.ready_sleep_max;
        sleep_seconds(pause);
    }
}

Library::Session* Library::session_for(const char* udid) {
    if (udid && ctx_) {
        auto it = sessions_.find(session_key(udid));
        if (it != sessions_.end()) return it->second.get();
    }
    set_error("no open session for udid");
    return nullptr;
}

std::optional<std::uintptr_t> Library::limited_send(Session& s, const char* what,
                                                    std::function<std::uintptr_t()> call) {
    if (auto done = run_limited(call, limits_.call_seconds)) return done;
    s.wedged = std::string(what) + " did not return within " + seconds_text(limits_.call_seconds) +
               " s (device may be wedged)";
    set_error(*s.wedged);
    return std::nullopt;
}

std::int32_t Library::open(const char* udid) {
    std::lock_guard lock(lock_);
    if (!udid) {
        set_error("udid is NULL");
        return 1;
    }
    const std::string key = session_key(udid);
    if (sessions_.contains(key)) return 0;
    const Ctx* ctx = ensure_ctx();
    if (!ctx) return 1;
    const auto device = find_device(*ctx, udid);
    if (!device) {
        set_error(std::string("device ") + udid + " not found via CoreDevice");
        return 2;
    }
    auto session = std::make_shared<Session>();
    session->udid = key;
    session->device = *device;
    session->dig = acquire(*ctx, *device, QUARNCDHID_DIGITIZER, "digitizer");
    if (!session->dig) return 3;
    session->btn = acquire(*ctx, *device, QUARNCDHID_BUTTON, "button");
    if (!session->btn) return 3;
    if (!wait_peer_ready(*ctx, *session->dig)) return 4;
    sessions_[key] = std::move(session);
    vlog("session open for %s", key.c_str());
    return 0;
}

std::int32_t Library::close(const char* udid) {
    std::lock_guard lock(lock_);
    if (!udid) {
        set_error("udid is NULL");
        return 1;
    }
    sessions_.erase(session_key(udid));
    return 0;
}

std::int32_t Library::touch(const char* udid, std::int32_t phase, double x, double y, std::uint32_t edge,
                            std::uint32_t target) {
    std::lock_guard lock(lock_);
    Session* s = session_for(udid);
    if (!s) return 2;
    if (phase < 0 || phase > 2) {
        set_error("phase must be 0/1/2");
        return 1;
    }
    if (s->wedged) {
        set_error(*s->wedged);
        return 5;
    }
    const auto* be = ctx_->be;
    const std::uintptr_t dig = *s->dig;
    const auto event = static_cast<std::uint8_t>(phase);
    const auto edge8 = static_cast<std::uint8_t>(edge & 0xFF),
               target8 = static_cast<std::uint8_t>(target & 0xFF);
    const auto sent = limited_send(*s, "digitizer send", [be, dig, event, x, y, edge8, target8] {
        return be->digitizer_send(be->self, dig, event, x, y, edge8, target8);
    });
    if (!sent) return 5;
    if (*sent) {
        set_error("digitizer send threw error object 0x" + hex(*sent));
        return 5;
    }
    if (phase == 2) {
        // The barrier's outcome is not reported; one that never returns marks the session wedged.
        const std::function<std::uintptr_t()> barrier = [be, dig] {
            return be->digitizer_barrier(be->self, dig);
        };
        if (!run_limited(barrier, limits_.call_seconds)) {
            s->wedged = "digitizer barrier did not return within " + seconds_text(limits_.call_seconds) +
                        " s (device may be wedged)";
            vlog("%s", s->wedged->c_str());
        }
    }
    return 0;
}

std::int32_t Library::key(const char* udid, std::uint32_t, std::uint32_t usage, std::int32_t down) {
    std::lock_guard lock(lock_);
    Session* s = session_for(udid);
    if (!s) return 2;
    if (s->wedged) {
        set_error(*s->wedged);
        return 5;
    }
    if (!s->kbd) {
        s->kbd = acquire(*ctx_, s->device, QUARNCDHID_KEYBOARD, "keyboard");
        if (!s->kbd) return 3;
    }
    const auto* be = ctx_->be;
    const std::uintptr_t kbd = *s->kbd;
    const auto usage16 = static_cast<std::uint16_t>(usage & 0xFFFF);
    const std::uint8_t state = down != 0 ? QUARNCDHID_PRESSED : QUARNCDHID_RELEASED;
    const auto sent = limited_send(*s, "keyboard send", [be, kbd, usage16, state] {
        return be->keyboard_send(be->self, kbd, usage16, state);
    });
    if (!sent) return 5;
    if (*sent) {
        set_error("keyboard send threw error object 0x" + hex(*sent));
        return 5;
    }
    return 0;
}

std::int32_t Library::button_press(const char* udid, std::uint32_t usage_page, std::uint32_t usage) {
    std::lock_guard lock(lock_);
    Session* s = session_for(udid);
    if (!s) return 2;
    if (s->wedged) {
        set_error(*s->wedged);
        return 5;
    }
    const auto* be = ctx_->be;
    const std::uintptr_t btn = *s->btn;
    const auto page = static_cast<std::int64_t>(usage_page), code = static_cast<std::int64_t>(usage);
    auto press = [&](std::uint8_t state, const char* what) -> bool {
        const auto sent = limited_send(*s, what, [be, btn, page, code, state] {
            return be->custom_button(be->self, btn, page, code, state);
        });
        if (!sent) return false;
        if (*sent) {
            set_error(std::string(what) + " threw error object 0x" + hex(*sent));
            return false;
        }
        return true;
    };
    if (!press(QUARNCDHID_PRESSED, "button down")) return 5;
    std::this_thread::sleep_for(limits_.button_hold);
    if (!press(QUARNCDHID_RELEASED, "button up")) return 5;
    return 0;
}

}  // namespace quarn::cdhid

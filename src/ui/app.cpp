#include "ui/app.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace quarn::ui {

namespace {

struct HookSlot {
    std::mutex mutex;
    std::shared_ptr<const WakeFunction> hook;
};

HookSlot& hook_slot() {
    static auto* slot = new HookSlot();  // never destroyed: awake() may run during static teardown
    return *slot;
}

}  // namespace

void set_wake_hook(std::shared_ptr<const WakeFunction> hook) {
    auto& slot = hook_slot();
    std::lock_guard lock(slot.mutex);
    slot.hook = std::move(hook);
}

void awake() {
    std::shared_ptr<const WakeFunction> hook;
    {
        auto& slot = hook_slot();
        std::lock_guard lock(slot.mutex);
        hook = slot.hook;
    }
    if (hook && *hook) (*hook)();
}

namespace {
thread_local std::optional<std::chrono::steady_clock::time_point> t_wake_deadline;
}  // namespace

void wake_at(std::chrono::steady_clock::time_point at) {
    if (!t_wake_deadline || at < *t_wake_deadline) t_wake_deadline = at;
}

std::optional<std::chrono::steady_clock::time_point> take_wake_deadline() {
    return std::exchange(t_wake_deadline, std::nullopt);
}

quarn::expected<std::shared_ptr<WakeFd>, std::string> WakeFd::create() {
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0)
        return quarn::unexpected(std::string("Could not create the UI wake-up eventfd: ") +
                                 std::strerror(errno) + ".");
    return std::shared_ptr<WakeFd>(new WakeFd(fd));
}

WakeFd::~WakeFd() {
    ::close(fd_);
}

void WakeFd::wake() const {
    const std::uint64_t one = 1;
    // EAGAIN means the counter is saturated: the loop is already due to wake.
    while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

bool WakeFd::drain() const {
    std::uint64_t count = 0;
    for (;;) {
        const auto n = ::read(fd_, &count, sizeof count);
        if (n == sizeof count) return count > 0;
        if (n < 0 && errno == EINTR) continue;
        return false;  // EAGAIN: nothing pending
    }
}

bool WakeFd::wait(std::chrono::milliseconds timeout) const {
    pollfd p{fd_, POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const int r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (r > 0) return drain();
        if (r == 0) return false;
        if (errno != EINTR) return false;
    }
}

std::shared_ptr<const WakeFunction> make_wake_function(std::shared_ptr<WakeFd> fd) {
    return std::make_shared<const WakeFunction>([fd = std::move(fd)] { fd->wake(); });
}

}  // namespace quarn::ui

#include "app/ui/ticking.hpp"

#include <pthread.h>

#include "ui/app.hpp"

namespace quarn::app::ui {
namespace {

void name_this_thread(const std::string& name) {
    // Linux limits thread names to 15 bytes.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace

WakeFn default_wake() {
    return [] { ::quarn::ui::awake(); };
}

Clock default_clock() {
    return [] { return std::chrono::steady_clock::now(); };
}

void JoinedTicker::start(std::string name, std::chrono::milliseconds period, WakeFn wake) {
    if (thread_.joinable()) return;
    stopping_ = false;
    thread_ = std::thread([this, period, wake = std::move(wake), name = std::move(name)] {
        name_this_thread(name);
        std::unique_lock lock(mutex_);
        while (!stop_signal_.wait_for(lock, period, [this] { return stopping_; })) {
            lock.unlock();
            if (wake) wake();
            lock.lock();
        }
    });
}

void JoinedTicker::stop() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stop_signal_.notify_all();
    thread_.join();
}

}  // namespace quarn::app::ui

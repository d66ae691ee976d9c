#pragma once
// Collects what a session's output channel delivers, on a thread of its own, and lets a test wait for
// text to appear.

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/test_deadline.hpp"
#include "server/session/session_io.hpp"

namespace quarn::server::session::testing {

// Whether `program` is an executable in a folder of PATH: a shell the set-up installs may be missing.
inline bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string_view folders = path ? path : "";
    while (!folders.empty()) {
        const auto colon = folders.find(':');
        const std::string folder(folders.substr(0, colon));
        if (!folder.empty() && ::access((folder + "/" + program).c_str(), X_OK) == 0) return true;
        folders = colon == std::string_view::npos ? std::string_view() : folders.substr(colon + 1);
    }
    return false;
}

class Transcript {
public:
    explicit Transcript(common::async::Receiver<Bytes> output) : state_(std::make_shared<State>()) {
        std::thread([state = state_, output = std::move(output)]() mutable {
            while (auto chunk = output.receive_blocking()) {
                std::lock_guard lock(state->mutex);
                state->text.append(chunk->begin(), chunk->end());
                state->cv.notify_all();
            }
            std::lock_guard lock(state->mutex);
            state->closed = true;
            state->cv.notify_all();
        }).detach();
    }

    // True once `needle` has appeared after position `from`.
    bool wait_for(std::string_view needle, std::chrono::milliseconds timeout = ::quarn::test::kDeadline,
                  std::size_t from = 0) {
        std::unique_lock lock(state_->mutex);
        return state_->cv.wait_for(lock, timeout, [&] {
            return state_->text.size() >= from && state_->text.find(needle, from) != std::string::npos;
        });
    }
    // True once `needle` has appeared `count` times.
    bool wait_for_count(std::string_view needle, std::size_t count,
                        std::chrono::milliseconds timeout = ::quarn::test::kDeadline) {
        std::unique_lock lock(state_->mutex);
        return state_->cv.wait_for(lock, timeout, [&] {
            std::size_t seen = 0;
            for (auto at = state_->text.find(needle); at != std::string::npos;
                 at = state_->text.find(needle, at + 1)) {
                ++seen;
            }
            return seen >= count;
        });
    }
    // True once every sender of the output channel is gone.
    bool wait_closed(std::chrono::milliseconds timeout = ::quarn::test::kDeadline) {
        std::unique_lock lock(state_->mutex);
        return state_->cv.wait_for(lock, timeout, [&] { return state_->closed; });
    }
    std::string text() const {
        std::lock_guard lock(state_->mutex);
        return state_->text;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        std::string text;
        bool closed = false;
    };
    std::shared_ptr<State> state_;
};

// Counts calls of a callback and lets a test wait for a count.
class CallCounter {
public:
    std::function<void()> callback() {
        return [state = state_] {
            std::lock_guard lock(state->mutex);
            ++state->count;
            state->cv.notify_all();
        };
    }
    bool wait_for(int count, std::chrono::milliseconds timeout = ::quarn::test::kDeadline) {
        std::unique_lock lock(state_->mutex);
        return state_->cv.wait_for(lock, timeout, [&] { return state_->count >= count; });
    }
    int count() const {
        std::lock_guard lock(state_->mutex);
        return state_->count;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        int count = 0;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace quarn::server::session::testing

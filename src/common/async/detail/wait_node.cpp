#include "common/async/detail/wait_node.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <utility>
#include <vector>

#include "common/async/async.hpp"
#include "common/async/hand_over.hpp"

namespace quarn::common::async::detail {

namespace {

// How many handed-over waiters run inside their wakers' calls on this thread, and how many may: one,
// or two for the wake a HandOverScope releases.
thread_local int handing_over = 0;
thread_local int hand_over_limit = 1;
// The wakes that the innermost HandOverScope of this thread holds.
thread_local std::vector<HeldWake>* held_wakes = nullptr;
// What runs once the wakes that the innermost ending HandOverScope released have returned.
thread_local std::vector<std::move_only_function<void()>>* after_wakes = nullptr;

template <class Executor, class Resume>
void resume_on(const Executor& ex, Resume resume, Wake how) {
    const int limit = std::exchange(hand_over_limit, 1);
    if (how == Wake::Post) {
        asio::post(ex, std::move(resume));
    } else if (how == Wake::Defer || handing_over >= limit) {
        // Queued on this worker, run once the current handler returns: the stack stays bounded.
        asio::defer(ex, std::move(resume));
    } else {
        ++handing_over;
        struct Reset {
            ~Reset() { --handing_over; }
        } reset;
        asio::dispatch(ex, std::move(resume));
    }
}

}  // namespace

struct HeldWake {
    std::move_only_function<void(error_code, Wake)> resume;
    error_code ec;
};

WaitNode::~WaitNode() = default;

bool WaitNode::claim() noexcept {
    std::lock_guard lock(mutex_);
    if (claimed_) return false;
    claimed_ = true;
    return true;
}

void WaitNode::fire(error_code ec, Wake how) {
    std::move_only_function<void(error_code, Wake)> resume;
    {
        std::lock_guard lock(mutex_);
        fired_ = true;
        fired_how_ = how;
        ec_ = ec;
        resume = std::move(resume_);
        resume_ = nullptr;
        cv_.notify_all();
    }
    if (!resume) return;
    // Held for the scope's end: the waker may still hold the lock of what it woke the waiter for.
    if (how == Wake::Post && held_wakes) {
        held_wakes->push_back(HeldWake{std::move(resume), ec});
        return;
    }
    resume(ec, how);
}

bool WaitNode::wake(error_code ec) {
    if (!claim()) return false;
    fire(ec);
    return true;
}

bool WaitNode::suspended() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(resume_);
}

void WaitNode::cancel() {
    if (cancel_hook_) {
        cancel_hook_();
    } else {
        wake(asio::error::operation_aborted);
    }
}

template <class Handler>
void WaitNode::install(Handler handler) {
    // The slot handler goes in before the resume function is published: once published, another thread
    // may resume the coroutine, which clears its slot.
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
        slot.assign([self = shared_from_this()](asio::cancellation_type type) {
            if (type != asio::cancellation_type::none) self->cancel();
        });
    }
    auto ex = asio::get_associated_executor(handler);
    std::unique_lock lock(mutex_);
    if (fired_) {
        // Woken before it suspended: it goes on on this thread, right after the current handler.
        auto ec = ec_;
        const bool handed = fired_how_ != Wake::Post;
        lock.unlock();
        auto resume = [h = std::move(handler), ec]() mutable { std::move(h)(ec); };
        if (handed) {
            asio::defer(ex, std::move(resume));
        } else {
            asio::post(ex, std::move(resume));
        }
        return;
    }
    // Tracked work keeps a plain io_context::run() from returning while a coroutine is parked here.
    resume_ = [h = std::move(handler), work = asio::prefer(ex, asio::execution::outstanding_work.tracked)](
                  error_code ec, Wake how) mutable {
        auto w = std::move(work);
        resume_on(
            w, [h = std::move(h), ec]() mutable { std::move(h)(ec); }, how);
    };
}

Async<void> WaitNode::wait() {
    // `self` keeps the node alive; the initiation carries a plain pointer because GCC 12 destroys a
    // lambda with non-trivial captures (or an aggregate) twice when it is a temporary inside a co_await
    // expression.
    auto self = shared_from_this();
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(
        [node = this](auto handler) { node->install(std::move(handler)); }, asio::use_awaitable);
}

error_code WaitNode::wait_blocking() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return fired_; });
    return ec_;
}

error_code WaitNode::wait_blocking_until(std::chrono::steady_clock::time_point deadline) {
    {
        std::unique_lock lock(mutex_);
        if (cv_.wait_until(lock, deadline, [&] { return fired_; })) return ec_;
    }
    // Either our cancel wins (operation_aborted) or the owner's wake-up, already claimed, lands now.
    cancel();
    return wait_blocking();
}

void WaitQueue::push(const std::shared_ptr<WaitNode>& node) {
    node->pos_ = nodes_.insert(nodes_.end(), node);
    node->queued_ = true;
}

void WaitQueue::remove(WaitNode& node) noexcept {
    if (!node.queued_) return;
    node.queued_ = false;
    nodes_.erase(node.pos_);
}

std::shared_ptr<WaitNode> WaitQueue::claim_front() {
    while (!nodes_.empty()) {
        auto node = std::move(nodes_.front());
        nodes_.pop_front();
        node->queued_ = false;
        if (node->claim()) return node;
    }
    return nullptr;
}

void WaitQueue::wake_all(error_code ec) {
    while (auto node = claim_front())
        node->fire(ec);
}

void throw_if_cancelled(const asio::cancellation_state& state) {
    if (state.cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted);
    }
}

}  // namespace quarn::common::async::detail

namespace quarn::common::async {

HandOverScope::HandOverScope() : outer_(detail::held_wakes) {
    detail::held_wakes = &held_;
}

HandOverScope::~HandOverScope() {
    detail::held_wakes = outer_;
    if (held_.empty()) return;
    std::vector<std::move_only_function<void()>> after;
    auto* outer_after = std::exchange(detail::after_wakes, &after);
    for (auto& wake : held_) {
        detail::hand_over_limit = 2;
        wake.resume(wake.ec, detail::Wake::HandOver);
    }
    detail::after_wakes = outer_after;
    for (auto& done : after)
        done();
}

bool in_hand_over() {
    return detail::after_wakes != nullptr;
}

void complete_after_hand_over(std::move_only_function<void()> done) {
    detail::after_wakes->push_back(std::move(done));
}

}  // namespace quarn::common::async

#pragma once
// The one waiting primitive under every channel, lock and task handle of the async kit: a node that a
// coroutine or a plain thread parks on until its owner wakes it. Owners keep nodes in a WaitQueue under
// their own mutex; a wake is "claimed" exactly once, so a cancellation racing with a wake-up can never be
// lost or delivered twice.

#include <boost/asio/cancellation_state.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "common/async/async.hpp"

namespace quarn::common::async::detail {

namespace asio = boost::asio;
using boost::system::error_code;

// How a woken coroutine resumes. Post: queued on its executor for any worker. HandOver: at once on
// the waking thread when its executor allows that (the runtime's workers, or a strand this thread holds
// or can take), before fire() returns; one level deep only, a hand-over from inside one resumes its
// waiter once the current handler returns instead. The waker must hold no locks: the waiter's code
// runs inside its call. Defer: queued on the waking thread, to run once its current handler returns,
// when that thread is one of the executor's workers (no other worker is woken); else as Post.
enum class Wake { Post, HandOver, Defer };

class WaitNode : public std::enable_shared_from_this<WaitNode> {
public:
    WaitNode() = default;
    WaitNode(const WaitNode&) = delete;
    WaitNode& operator=(const WaitNode&) = delete;
    virtual ~WaitNode();

    // Owner side. Takes the right to wake this node; false when it was already taken (woken or cancelled).
    bool claim() noexcept;
    // Wakes the waiter after a successful claim().
    void fire(error_code ec = {}, Wake how = Wake::Post);
    // claim() and fire() in one step.
    bool wake(error_code ec = {});

    // Runs when the waiting coroutine is cancelled or a blocking wait times out. The owner's hook removes
    // the node from its queue (under the owner's lock) and wakes it with operation_aborted; without a
    // hook the node is simply woken so.
    void set_cancel_hook(std::function<void()> hook) { cancel_hook_ = std::move(hook); }
    void cancel();

    // Whether a coroutine is suspended on the node, waiting to be woken.
    bool suspended() const;

    // Waiter side. The coroutine form throws boost::system::system_error when the node is woken with an
    // error, so a cancelled wait surfaces as operation_aborted like any Asio operation.
    Async<void> wait();
    error_code wait_blocking();
    // Returns operation_aborted when the deadline passed before a wake-up.
    error_code wait_blocking_until(std::chrono::steady_clock::time_point deadline);

private:
    friend class WaitQueue;
    template <class Handler>
    void install(Handler handler);

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool claimed_ = false;
    bool fired_ = false;
    Wake fired_how_ = Wake::Post;
    error_code ec_;
    std::move_only_function<void(error_code, Wake)> resume_;
    std::function<void()> cancel_hook_;
    bool queued_ = false;
    std::list<std::shared_ptr<WaitNode>>::iterator pos_;
};

// FIFO of nodes; always used under the owner's mutex.
class WaitQueue {
public:
    void push(const std::shared_ptr<WaitNode>& node);
    // Removes the node if it is still queued.
    void remove(WaitNode& node) noexcept;
    // Pops nodes from the front until one can be claimed; returns it (claimed, not yet fired) or null.
    std::shared_ptr<WaitNode> claim_front();
    // The longest-waiting node (never a claimed one: nodes leave the queue before they are claimed).
    WaitNode* front() const noexcept { return nodes_.empty() ? nullptr : nodes_.front().get(); }
    // Wakes and removes every node.
    void wake_all(error_code ec = {});
    bool empty() const noexcept { return nodes_.empty(); }

private:
    std::list<std::shared_ptr<WaitNode>> nodes_;
};

// Builds the usual cancel hook: under the owner's mutex, drop the node from the queue and wake it with
// operation_aborted. The owner is held weakly so a queued node never keeps its owner alive.
template <class Owner>
std::function<void()> make_cancel_hook(const std::shared_ptr<Owner>& owner, std::mutex Owner::*mutex,
                                       WaitQueue Owner::*queue, WaitNode* node) {
    return [weak = std::weak_ptr<Owner>(owner), mutex, queue, node] {
        if (auto self = weak.lock()) {
            std::lock_guard lock(self.get()->*mutex);
            (self.get()->*queue).remove(*node);
        }
        node->wake(asio::error::operation_aborted);
    };
}

// Throws operation_aborted when the coroutine owning `state` has been cancelled. Used before a node is
// queued and after it is woken, so a cancelled waiter neither queues nor consumes anything.
void throw_if_cancelled(const asio::cancellation_state& state);

}  // namespace quarn::common::async::detail

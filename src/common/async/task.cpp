#include "common/async/task.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "common/async/async.hpp"
#include "common/async/detail/task_registry.hpp"

namespace quarn::common::async::detail {

struct TaskStateBase::Impl {
    explicit Impl(asio::any_io_executor ex) : strand(asio::make_strand(ex)) {}
    // Dropped when the task ends: a handle may outlive the io_context, and a strand must not.
    std::optional<asio::strand<asio::any_io_executor>> strand;
    asio::cancellation_signal signal;  // touched only on the strand
    bool started = false;              // the body has begun on the strand; touched only there
    TaskRegistry* registry = nullptr;

    mutable std::mutex mutex;
    bool finished = false;
    bool abort_requested = false;
    std::exception_ptr error;
    WaitQueue joiners;
};

TaskStateBase::TaskStateBase() = default;
TaskStateBase::~TaskStateBase() = default;

void TaskStateBase::abort() {
    std::lock_guard lock(impl_->mutex);
    if (impl_->finished) return;
    impl_->abort_requested = true;
    asio::post(*impl_->strand, [self = shared_from_this()] {
        // Before the body has begun, co_spawn may still be setting the task up on another thread; the
        // body itself then sees the request as it starts.
        if (!self->finished() && self->impl_->started)
            self->impl_->signal.emit(asio::cancellation_type::terminal);
    });
}

bool TaskStateBase::finished() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->finished;
}

void TaskStateBase::finish(std::exception_ptr error) {
    // Runs on the strand. co_spawn's cancellation handler holds the strand too; both go now.
    impl_->signal.slot().clear();
    {
        std::lock_guard lock(impl_->mutex);
        impl_->finished = true;
        impl_->error = std::move(error);
        impl_->strand.reset();
        impl_->joiners.wake_all();
    }
    if (impl_->registry) impl_->registry->remove(this);
}

std::optional<JoinError> TaskStateBase::outcome() const {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->error) return std::nullopt;
    if (impl_->abort_requested) {
        try {
            std::rethrow_exception(impl_->error);
        } catch (const boost::system::system_error& e) {
            if (e.code() == asio::error::operation_aborted) return aborted_join();
        } catch (...) {
        }
    }
    return failed_join(impl_->error);
}

Async<void> TaskStateBase::wait_finished() {
    for (;;) {
        throw_if_cancelled(co_await asio::this_coro::cancellation_state);
        std::shared_ptr<WaitNode> node;
        {
            std::lock_guard lock(impl_->mutex);
            if (impl_->finished) co_return;
            node = std::make_shared<WaitNode>();
            auto self = shared_from_this();
            node->set_cancel_hook([weak = std::weak_ptr<TaskStateBase>(self), n = node.get()] {
                if (auto state = weak.lock()) {
                    std::lock_guard lock(state->impl_->mutex);
                    state->impl_->joiners.remove(*n);
                }
                n->wake(asio::error::operation_aborted);
            });
            impl_->joiners.push(node);
        }
        co_await node->wait();
    }
}

void TaskStateBase::wait_finished_blocking() {
    std::shared_ptr<WaitNode> node;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->finished) return;
        node = std::make_shared<WaitNode>();
        impl_->joiners.push(node);
    }
    node->wait_blocking();
}

namespace {

Async<void> start_unless_aborted(std::shared_ptr<TaskStateBase> state, Async<void> body) {
    {
        std::lock_guard lock(state->impl_->mutex);
        state->impl_->started = true;
        if (state->impl_->abort_requested) throw boost::system::system_error(asio::error::operation_aborted);
    }
    co_await std::move(body);
}

}  // namespace

void launch(const asio::any_io_executor& ex, std::shared_ptr<TaskStateBase> state, Async<void> body) {
    state->impl_ = std::make_unique<TaskStateBase::Impl>(ex);
    auto& impl = *state->impl_;
    auto& registry = asio::use_service<TaskRegistry>(asio::query(ex, asio::execution::context));
    if (!registry.add(state)) {
        // The runtime is shutting down: the task never starts and counts as aborted.
        {
            std::lock_guard lock(impl.mutex);
            impl.abort_requested = true;
        }
        state->finish(std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)));
        return;
    }
    impl.registry = &registry;
    // The completion handler has no executor of its own, so co_spawn emits cancellation inline; every
    // emit is posted to the strand first (abort()).
    try {
        asio::co_spawn(*impl.strand, start_unless_aborted(state, std::move(body)),
                       asio::bind_cancellation_slot(impl.signal.slot(), [state](std::exception_ptr error) {
                           state->finish(std::move(error));
                       }));
    } catch (const boost::system::system_error& error) {
        // A cancellation seen before the body began unwinds out of co_spawn, and the completion
        // handler goes with it: finish here, or the task stays registered forever.
        if (error.code() != asio::error::operation_aborted) throw;
        {
            std::lock_guard lock(impl.mutex);
            impl.abort_requested = true;
        }
        state->finish(std::current_exception());
    }
}

}  // namespace quarn::common::async::detail

namespace quarn::common::async {

JoinError aborted_join() {
    return JoinError{JoinError::Kind::Aborted, "task was aborted", nullptr};
}

JoinError failed_join(std::exception_ptr error) {
    std::string what = "unknown exception";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    return JoinError{JoinError::Kind::Failed, "task failed: " + what, std::move(error)};
}

}  // namespace quarn::common::async

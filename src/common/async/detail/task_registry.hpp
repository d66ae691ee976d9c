#pragma once
// Live tasks of one execution context, so that a runtime can abort them all at shutdown and wait for
// them to unwind.

#include <boost/asio/execution_context.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace quarn::common::async::detail {

class TaskStateBase;

class TaskRegistry : public boost::asio::execution_context::service {
public:
    static inline boost::asio::execution_context::id id;

    explicit TaskRegistry(boost::asio::execution_context& context) : service(context) {}

    // False when the registry is closed: the task must not start.
    bool add(const std::shared_ptr<TaskStateBase>& task);
    void remove(TaskStateBase* task);
    // Aborts every live task and refuses new ones.
    void close_and_abort_all();
    void wait_until_empty();
    std::size_t size() const;

private:
    void shutdown() override {}

    mutable std::mutex mutex_;
    std::condition_variable empty_;
    std::unordered_map<TaskStateBase*, std::weak_ptr<TaskStateBase>> tasks_;
    bool closed_ = false;
};

}  // namespace quarn::common::async::detail

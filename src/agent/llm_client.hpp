#pragma once
// The one road from an agent to a model, and the token that cancels a run.

#include <atomic>
#include <memory>
#include <mutex>

#include "agent/error.hpp"
#include "agent/types.hpp"
#include "common/async/async.hpp"
#include "common/async/detail/wait_node.hpp"
#include "core/expected.hpp"

namespace quarn::agent {

using LlmResult = quarn::expected<ChatCompletionResponse, AgentError>;

class LlmClient {
public:
    virtual ~LlmClient() = default;
    // May be abandoned at any await point; work it handed elsewhere then runs to its end unseen.
    virtual Async<LlmResult> chat_completion(ChatCompletionRequest request) const = 0;
};

// Set once from any thread; a run polls it and races its waits against cancelled().
class CancellationToken : public std::enable_shared_from_this<CancellationToken> {
public:
    static std::shared_ptr<CancellationToken> make() { return std::make_shared<CancellationToken>(); }
    void cancel();
    bool is_cancelled() const { return cancelled_.load(); }
    // Ends when the token is cancelled; cancel-safe.
    Async<void> cancelled();

private:
    std::atomic<bool> cancelled_{false};
    std::mutex mutex_;
    common::async::detail::WaitQueue waiters_;
};

}  // namespace quarn::agent

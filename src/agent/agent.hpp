#pragma once
// The agent loop: sends the conversation to the model, runs the tools it calls, feeds their results
// back and repeats until the model answers without a tool call, the iteration budget is spent, the run
// is cancelled or something fails. Token use is estimated (characters / 4); the middle of a long
// conversation is compressed; the model is warned when two iterations are left and asked for a final
// tool-free answer when the budget is spent.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "agent/llm_client.hpp"
#include "agent/memory.hpp"
#include "agent/session.hpp"
#include "agent/tool.hpp"
#include "common/async/mutex.hpp"

namespace quarn::agent {

struct AgentConfig {
    std::string model;
    std::optional<float> temperature;
    std::optional<std::uint32_t> max_tokens;
    std::uint64_t max_iterations = 8;
    std::uint64_t max_context_tokens = 0;
    double sync_compression_ratio = 0.8;
    std::uint64_t active_zone_rounds = 4;
    std::uint64_t frozen_count = 2;
};

struct CancelReason {
    enum class Kind { IterationBoundary, LlmCall, ToolExecution };
    Kind kind = Kind::IterationBoundary;
    std::string tool_name;  // ToolExecution
    bool operator==(const CancelReason&) const = default;
};

namespace event {
struct IterationStart {
    std::uint64_t iteration;
};
struct LlmResponse {
    std::optional<std::string> content;
    std::uint64_t iteration;
    std::size_t tool_call_count;
};
struct ToolFinished {
    std::string tool_name;
    ToolResult result;
    std::uint64_t iteration;
};
struct MemoryCompressed {
    std::size_t before, after;
};
struct Cancelled {
    CancelReason reason;
    std::uint64_t iteration;
};
}  // namespace event
using LoopEvent = std::variant<event::IterationStart, event::LlmResponse, event::ToolFinished,
                               event::MemoryCompressed, event::Cancelled>;
using EventCallback = std::function<void(LoopEvent)>;

namespace outcome {
struct Completed {
    std::string session_id;
    std::string content;
    std::uint64_t iterations;
    std::uint64_t total_tokens;
};
struct MaxIterationsReached {
    std::string session_id;
    std::string content;
    std::uint64_t iterations;
};
struct Cancelled {
    std::string session_id;
    CancelReason reason;
    std::uint64_t iterations;
};
struct Error {
    std::string session_id;
    AgentError error;
    std::uint64_t iterations;
};
}  // namespace outcome
using LoopResult =
    std::variant<outcome::Completed, outcome::MaxIterationsReached, outcome::Cancelled, outcome::Error>;

class Agent {
public:
    Agent(std::shared_ptr<const LlmClient> client, std::shared_ptr<const ToolRegistry> tools,
          AgentConfig config);

    const AgentConfig& config() const { return config_; }
    // Which side of a race is looked at first; a fair coin unless a test fixes it.
    void set_coin(std::function<bool()> coin) { coin_ = std::move(coin); }

    // A new session [system prompt, user message]; returns its id (a random UUID).
    Async<std::string> create_session(std::string system_prompt, std::string user_message);
    Async<LoopResult> run_loop(std::string session_id, EventCallback on_event = {});
    Async<LoopResult> run_loop_with_cancel(std::string session_id, std::shared_ptr<CancellationToken> token,
                                           EventCallback on_event = {});
    // A copy of the session's messages (tests, logs).
    Async<std::vector<ChatMessage>> messages(std::string session_id);

private:
    struct WrapUp {
        std::optional<std::string> answer;
        bool cancelled = false;
    };
    Async<WrapUp> wrap_up_turn(const std::string& session_id,
                               const std::shared_ptr<CancellationToken>& token);
    Async<std::string> last_assistant_content(const std::string& session_id);

    // The loop's steps. A step that ends the loop returns its outcome; one that lets it go on returns
    // nothing.
    struct ToolDefinitions {
        std::vector<core::json::Value> definitions;
        std::uint64_t tokens = 0;  // their estimated size in the request
    };
    ToolDefinitions tool_definitions() const;
    // Compresses the session's memory when it is due and builds the iteration's request into `request`.
    Async<std::optional<LoopResult>> prepare_request(const std::string& session_id, std::uint64_t iteration,
                                                     const ToolDefinitions& definitions,
                                                     ChatCompletionRequest& request,
                                                     const EventCallback& on_event);
    // Counts the answer's tokens and appends its message, which `message` receives. The answer is taken
    // by reference: GCC 12 destroys an aggregate passed by value to a coroutine in a co_await twice.
    Async<std::optional<LoopResult>> record_answer(const std::string& session_id, std::uint64_t iteration,
                                                   const ChatCompletionResponse& response,
                                                   ChatMessage& message);
    // Runs the message's tool calls in order and appends their results.
    Async<std::optional<LoopResult>> run_tool_calls(const std::string& session_id, std::uint64_t iteration,
                                                    const ChatMessage& message,
                                                    const std::shared_ptr<CancellationToken>& token,
                                                    const EventCallback& on_event);
    // One call's result, or nothing when the token won the race.
    Async<std::optional<ToolResult>> run_tool_call(const ToolCall& call,
                                                   const std::shared_ptr<CancellationToken>& token);
    // A text answer completes the loop; an empty one is followed up.
    Async<std::optional<LoopResult>> answer_or_follow_up(const std::string& session_id,
                                                         std::uint64_t iteration, const ChatMessage& message,
                                                         const EventCallback& on_event);
    // The turn after the last iteration, which asks for an answer without tools.
    Async<LoopResult> end_at_max_iterations(const std::string& session_id,
                                            const std::shared_ptr<CancellationToken>& token,
                                            const EventCallback& on_event);
    // The model's answer, or nothing when the token won the race.
    Async<std::optional<LlmResult>> call_model(ChatCompletionRequest request,
                                               const std::shared_ptr<CancellationToken>& token);
    Async<std::optional<ToolOutput>> call_tool(const std::string& name, core::json::Value arguments,
                                               const std::shared_ptr<CancellationToken>& token);

    std::shared_ptr<const LlmClient> client_;
    std::shared_ptr<const ToolRegistry> tools_;
    std::shared_ptr<const MemoryManager> memory_;
    std::shared_ptr<common::async::AsyncMutex<SessionManager>> sessions_;
    AgentConfig config_;
    std::function<bool()> coin_;
};

inline constexpr std::string_view kBudgetNotice =
    "Budget notice: you have 2 iterations left before the tool-use limit. Avoid further exploratory tool "
    "calls "
    "— gather only what is strictly necessary, then provide your final answer.";
inline constexpr std::string_view kEmptyFollowUp =
    "You returned an empty response. Please provide your answer now.";
inline constexpr std::string_view kWrapUp =
    "The tool-use budget is exhausted. Do NOT call any more tools. Based on everything you have gathered so "
    "far, "
    "provide your final answer now.";

}  // namespace quarn::agent

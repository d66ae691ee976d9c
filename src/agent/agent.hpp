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

/*
 * Drives a chat session with a language model in turns: each turn sends the stored messages,
 * records the answer, then either runs the requested tools, returns the text, or asks again when
 * the text is blank. The turn helpers hand back an empty optional to go on and a LoopResult to end
 * the run, so the loop itself holds no session state. Sessions live behind one async mutex; a
 * helper locks it, looks the session up by id again, and releases it before the turn's model call
 * or a tool runs, so a session may be gone at the next lookup. When the turns are used up, one
 * last model call without tools asks for a closing answer.
 */
#include "agent/agent.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <limits>
#include <random>

#include "common/async/select.hpp"
#include "common/unicode_trim.hpp"
#include "core/json/document.hpp"

namespace quarn::agent {

namespace {

// Compares by subtraction, which cannot wrap, before adding. With b = 10 and a = max - 5, a is
// above max - 10, so the result is max instead of 4.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                             : a + b;
}

std::string uuid_v4() {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    // The first mask clears bits 12 to 15 of hi and sets them to 4, the UUID version. The second
    // forces the top two bits of lo to binary 10, the variant, so the fourth group starts with 8,
    // 9, a or b. The other 122 bits stay random.
    std::uint64_t hi = rng(), lo = rng();
    hi = (hi & 0xFFFFFFFFFFFF0FFFull) | 0x0000000000004000ull;
    lo = (lo & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;
    return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", hi >> 32, (hi >> 16) & 0xFFFF, hi & 0xFFFF,
                       lo >> 48, lo & 0xFFFFFFFFFFFFull);
}

bool fair_coin() {
    thread_local std::mt19937 rng{std::random_device{}()};
    return (rng() & 1u) != 0;
}

std::string preview(std::string_view text, std::size_t n) {
    return std::string(first_chars(text, n));
}

}  // namespace

// Members are initialised in the order the class declares them, not the order written here.
// memory_ reads config and config_ moves from it, so memory_ has to be declared before config_.
Agent::Agent(std::shared_ptr<const LlmClient> client, std::shared_ptr<const ToolRegistry> tools,
             AgentConfig config)
    : client_(std::move(client)),
      tools_(std::move(tools)),
      memory_(std::make_shared<MemoryManager>(
          MemorySettings{config.max_context_tokens, config.sync_compression_ratio, config.active_zone_rounds,
                         config.frozen_count})),
      sessions_(std::make_shared<common::async::AsyncMutex<SessionManager>>()),
      config_(std::move(config)),
      coin_(fair_coin) {}

Async<std::string> Agent::create_session(std::string system_prompt, std::string user_message) {
    auto sessions = co_await sessions_->lock();
    AgentSession session;
    session.id = uuid_v4();
    session.messages = {ChatMessage::system(std::move(system_prompt)),
                        ChatMessage::user(std::move(user_message))};
    // The id is copied out before the session is moved into the manager; afterwards session.id can
    // no longer be relied on.
    auto id = session.id;
    sessions->insert(std::move(session));
    spdlog::info("[agent] Session created: session_id={}", id);
    co_return id;
}

// Returns a copy made under the lock, so the caller can read it while a run goes on appending. An
// unknown id gives an empty list, not an error.
Async<std::vector<ChatMessage>> Agent::messages(std::string session_id) {
    auto sessions = co_await sessions_->lock();
    const auto* session = sessions->get(session_id);
    co_return session ? session->messages : std::vector<ChatMessage>{};
}

// The token made here is handed to nobody else, so a run started this way has no outside party
// that could cancel it.
Async<LoopResult> Agent::run_loop(std::string session_id, EventCallback on_event) {
    co_return co_await run_loop_with_cancel(std::move(session_id), CancellationToken::make(),
                                            std::move(on_event));
}

// Races the model call against cancellation. An empty optional means the token won; otherwise the
// value is the model's result, which may itself hold an error, so callers check both layers.
Async<std::optional<LlmResult>> Agent::call_model(ChatCompletionRequest request,
                                                  const std::shared_ptr<CancellationToken>& token) {
    namespace async = common::async;
    auto client = client_;
    // The coin swaps the order of the two branches, so neither the answer nor the cancellation
    // always comes first in the biased select. The winning index changes its meaning with it: the
    // model's answer is 0 here and 1 below.
    if (coin_()) {
        auto won =
            co_await async::select_biased(client->chat_completion(std::move(request)), token->cancelled());
        if (won.index() == 0) co_return std::move(std::get<0>(won));
        co_return std::nullopt;
    }
    auto won = co_await async::select_biased(token->cancelled(), client->chat_completion(std::move(request)));
    if (won.index() == 1) co_return std::move(std::get<1>(won));
    co_return std::nullopt;
}

Async<std::optional<ToolOutput>> Agent::call_tool(const std::string& name, core::json::Value arguments,
                                                  const std::shared_ptr<CancellationToken>& token) {
    namespace async = common::async;
    // The local copy of the shared pointer keeps the registry alive in this coroutine's frame
    // until the race is over. The race follows the same pattern as call_model().
    auto tools = tools_;
    if (coin_()) {
        auto won =
            co_await async::select_biased(tools->execute(name, std::move(arguments)), token->cancelled());
        if (won.index() == 0) co_return std::move(std::get<0>(won));
        co_return std::nullopt;
    }
    auto won = co_await async::select_biased(token->cancelled(), tools->execute(name, std::move(arguments)));
    if (won.index() == 1) co_return std::move(std::get<1>(won));
    co_return std::nullopt;
}

namespace {

void emit(const EventCallback& on_event, LoopEvent e) {
    if (on_event) on_event(std::move(e));
}

// Keeps the event and the outcome of a cancelled run in step. The event gets a copy of the reason
// first, because the outcome then moves it away.
LoopResult cancelled(const std::string& session_id, CancelReason reason, std::uint64_t iteration,
                     const EventCallback& on_event) {
    emit(on_event, event::Cancelled{reason, iteration});
    return outcome::Cancelled{session_id, std::move(reason), iteration};
}

}  // namespace

// Iterations count from 0 in events and cancelled outcomes. A limit of 0 skips the loop and goes
// straight to the closing call.
Async<LoopResult> Agent::run_loop_with_cancel(std::string session_id,
                                              std::shared_ptr<CancellationToken> token,
                                              EventCallback on_event) {
    const std::uint64_t max_iterations = config_.max_iterations;
    spdlog::info("[agent] Agent loop starting: session_id={} max_iterations={} model={}", session_id,
                 max_iterations, config_.model);
    // Built once per run: the same definitions and token estimate serve each turn, so tools
    // registered during a run are not offered until the next one.
    const ToolDefinitions definitions = tool_definitions();

    for (std::uint64_t i = 0; i < max_iterations; ++i) {
        if (token->is_cancelled()) {
            spdlog::info("[agent] Cancelled at iteration boundary");
            co_return cancelled(session_id, {CancelReason::Kind::IterationBoundary, {}}, i, on_event);
        }
        spdlog::info("[agent] === Iteration start === iteration={}", i);
        emit(on_event, event::IterationStart{i});

        ChatCompletionRequest request;
        // Fills request as an output parameter; it is complete only when the returned optional is
        // empty.
        if (auto end = co_await prepare_request(session_id, i, definitions, request, on_event))
            co_return std::move(*end);
        spdlog::info("[agent] Calling LLM...");
        auto answer = co_await call_model(std::move(request), token);
        if (!answer) {
            spdlog::warn("[agent] LLM call aborted by cancellation");
            co_return cancelled(session_id, {CancelReason::Kind::LlmCall, {}}, i, on_event);
        }
        if (!*answer) {
            spdlog::error("[agent] LLM call failed: error={}", answer->error().text());
            // i + 1 because this turn's model call was made. Errors from prepare_request(), which
            // come before the call, carry i.
            co_return outcome::Error{session_id, std::move(answer->error()), i + 1};
        }

        ChatMessage message;
        if (auto end = co_await record_answer(session_id, i, **answer, message)) co_return std::move(*end);
        if (message.has_tool_calls()) {
            if (auto end = co_await run_tool_calls(session_id, i, message, token, on_event))
                co_return std::move(*end);
            // The tool results are now in the session, so the next turn sends them to the model.
            // Tool turns count against max_iterations like the others.
            continue;
        }
        if (auto end = co_await answer_or_follow_up(session_id, i, message, on_event))
            co_return std::move(*end);
    }
    co_return co_await end_at_max_iterations(session_id, token, on_event);
}

Agent::ToolDefinitions Agent::tool_definitions() const {
    ToolDefinitions out;
    if (tools_->empty()) return out;
    out.definitions = tools_->get_definitions();
    std::string text = "[";
    for (std::size_t i = 0; i < out.definitions.size(); ++i) {
        if (i) text += ',';
        text += out.definitions[i].to_text();
    }
    text += ']';
    // Estimates one token per four characters of the joined JSON array, rounded up: 10 characters
    // give (10 + 3) / 4 = 3 tokens.
    out.tokens = (char_count(text) + 3) / 4;
    return out;
}

// Does everything that must see one consistent session under a single lock: compression, the
// budget notice, the size check and the copy into the request. The order matters, since the size
// is estimated only after messages have been removed or added.
Async<std::optional<LoopResult>> Agent::prepare_request(const std::string& session_id, std::uint64_t i,
                                                        const ToolDefinitions& definitions,
                                                        ChatCompletionRequest& request,
                                                        const EventCallback& on_event) {
    const std::uint64_t max_iterations = config_.max_iterations;
    const std::uint64_t reserved = config_.max_tokens.value_or(0);
    auto sessions = co_await sessions_->lock();
    AgentSession* session = sessions->get_mut(session_id);
    if (!session) {
        spdlog::error("[agent] Session not found: session_id={}", session_id);
        co_return outcome::Error{session_id, AgentError::session_not_found(session_id), i};
    }
    session->iterations = i + 1;
    spdlog::debug("[agent] Memory check: token_estimate={} message_count={}", session->token_estimate(),
                  session->messages.size());
    if (memory_->needs_sync_compression(session->messages)) {
        spdlog::info("[agent] Sync compression triggered");
        const std::size_t before = session->messages.size();
        // The sessions lock stays held during this await, so other methods that need a session
        // wait until compression ends.
        auto compressed = co_await memory_->compress(*session, config_.model, *client_);
        // A failed compression does not end the run. The window check further down decides whether
        // the uncompressed messages can still be sent.
        if (!compressed) {
            spdlog::warn("[agent] Memory compression failed: error={}", compressed.error().text());
        } else if (*compressed) {
            spdlog::info("[agent] Memory compressed: before={} after={}", before, session->messages.size());
            // This callback runs while the sessions lock is held, so it must not block waiting for
            // an Agent method that takes the same lock.
            emit(on_event, event::MemoryCompressed{before, session->messages.size()});
        } else {
            spdlog::debug("[agent] Compression skipped (not enough messages)");
        }
    }
    // Added once, on the second-to-last turn: with a limit of 10 that is i = 8, leaving this turn
    // and one more. Limits of 1 and 2 get no notice. Writing i + 2 avoids subtracting from a small
    // unsigned limit. It comes after compression, so the notice reaches the model as written.
    if (max_iterations >= 3 && i + 2 == max_iterations)
        session->append(ChatMessage::user(std::string(kBudgetNotice)));

    const std::uint64_t input = saturating_add(session->token_estimate(), definitions.tokens);
    // Messages, tool definitions and the reserved output must fit together; an exact fit passes.
    // For a window of 8000, 6500 + 500 + 1000 is accepted and one token more is refused.
    // Saturating sums keep a huge max_tokens from wrapping round to a small total that would pass.
    if (config_.max_context_tokens < saturating_add(input, reserved)) {
        spdlog::error(
            "[agent] Agent request exceeds configured context window: estimated_input_tokens={} "
            "reserved_output_tokens={} max_context_tokens={}",
            input, reserved, config_.max_context_tokens);
        co_return outcome::Error{session_id,
                                 AgentError::context_window(input, reserved, config_.max_context_tokens), i};
    }
    spdlog::debug(
        "[agent] Building LLM request: message_count={} estimated_input_tokens={} "
        "reserved_output_tokens={} max_context_tokens={}",
        session->messages.size(), input, reserved, config_.max_context_tokens);
    request.model = config_.model;
    // A copy, because the lock is released on return and the session may change while the model is
    // answering.
    request.messages = session->messages;
    if (!definitions.definitions.empty()) request.tools = definitions.definitions;
    request.temperature = config_.temperature;
    request.max_tokens = config_.max_tokens;
    co_return std::nullopt;
}

Async<std::optional<LoopResult>> Agent::record_answer(const std::string& session_id, std::uint64_t i,
                                                      const ChatCompletionResponse& response,
                                                      ChatMessage& message) {
    auto sessions = co_await sessions_->lock();
    AgentSession* session = sessions->get_mut(session_id);
    if (!session) co_return outcome::Error{session_id, AgentError::session_not_found(session_id), i + 1};
    // Counted before the check for empty choices, so tokens spent on an unusable answer still show
    // in the total. An answer without usage data adds 0.
    session->total_tokens =
        saturating_add(session->total_tokens, response.usage ? response.usage->total() : 0);
    if (response.choices.empty()) {
        spdlog::error("[agent] LLM returned empty choices");
        co_return outcome::Error{session_id, AgentError::empty_response(), i + 1};
    }
    // Only the first choice is used. It goes both to the caller, which decides the next step from
    // it, and into the session, where it has to stand before the results of the tools it calls.
    message = response.choices.front().message;
    if (message.has_content())
        spdlog::debug("[agent] Response content preview: content_preview={}", preview(*message.content, 200));
    session->append(message);
    co_return std::nullopt;
}

// Needs message.tool_calls to be set; the loop checks has_tool_calls() first. Calls run one after
// another in the model's order, and their results are appended together afterwards, so the lock is
// not held while tools run.
Async<std::optional<LoopResult>> Agent::run_tool_calls(const std::string& session_id, std::uint64_t i,
                                                       const ChatMessage& message,
                                                       const std::shared_ptr<CancellationToken>& token,
                                                       const EventCallback& on_event) {
    std::vector<std::string> names;
    for (const auto& call : *message.tool_calls)
        names.push_back(call.function.name);
    spdlog::info("[agent] Executing tool calls: tool_call_count={} tool_names={}", names.size(),
                 fmt::join(names, ","));
    emit(on_event, event::LlmResponse{
                       message.has_content() ? std::optional(preview(*message.content, 200)) : std::nullopt,
                       i, message.tool_calls->size()});
    std::vector<ToolResult> results;
    for (const auto& call : *message.tool_calls) {
        const std::string& name = call.function.name;
        if (token->is_cancelled()) {
            spdlog::warn("[agent] Cancelled before tool execution: tool_name={}", name);
            co_return cancelled(session_id, {CancelReason::Kind::ToolExecution, name}, i, on_event);
        }
        // Empty only on cancellation. A tool that fails still yields a result, so one bad call
        // does not stop the calls after it.
        auto result = co_await run_tool_call(call, token);
        if (!result) co_return cancelled(session_id, {CancelReason::Kind::ToolExecution, name}, i, on_event);
        emit(on_event, event::ToolFinished{name, *result, i});
        results.push_back(std::move(*result));
    }
    auto sessions = co_await sessions_->lock();
    AgentSession* session = sessions->get_mut(session_id);
    if (!session) co_return outcome::Error{session_id, AgentError::session_not_found(session_id), i + 1};
    for (auto& result : results) {
        spdlog::debug("[agent] Appending tool result: tool_call_id={} is_error={} result_len={}",
                      result.tool_call_id, result.is_error, result.content.size());
        // Only the id and the text are passed on; is_error is not, so the model learns of a
        // failure from the wording of the content alone. The log line above must come first, as
        // both strings are moved here.
        session->append(ChatMessage::tool_result(std::move(result.tool_call_id), std::move(result.content)));
    }
    co_return std::nullopt;
}

Async<std::optional<ToolResult>> Agent::run_tool_call(const ToolCall& call,
                                                      const std::shared_ptr<CancellationToken>& token) {
    const std::string& name = call.function.name;
    spdlog::debug("[agent] Executing tool: tool_name={} tool_call_id={} arguments={}", name, call.id,
                  call.function.arguments);
    // The model writes the arguments as JSON text and may get it wrong. The parse error goes back
    // as this call's result, so the model can correct itself on the next turn instead of the run
    // ending.
    auto arguments = core::json::read_document<core::json::Value>(call.function.arguments);
    if (!arguments) {
        spdlog::error("[agent] Failed to parse tool arguments: tool_name={} error={}", name,
                      arguments.error().message());
        co_return ToolResult::error(call.id, "Invalid JSON arguments: " + arguments.error().message());
    }
    const auto start = std::chrono::steady_clock::now();
    auto ran = co_await call_tool(name, std::move(*arguments), token);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    if (!ran) {
        spdlog::warn("[agent] Tool execution aborted by cancellation: tool_name={}", name);
        co_return std::nullopt;
    }
    if (!*ran) {
        spdlog::error("[agent] Tool execution failed: tool_name={} elapsed_ms={} error={}", name, elapsed,
                      ran->error());
        co_return ToolResult::error(call.id, std::move(ran->error()));
    }
    spdlog::info("[agent] Tool executed successfully: tool_name={} elapsed_ms={} result_len={}", name,
                 elapsed, ran->value().size());
    spdlog::debug("[agent] Tool result preview: result_preview={}", preview(ran->value(), 300));
    co_return ToolResult::success(call.id, std::move(ran->value()));
}

// Ends the run with the text, or queues a follow-up request when the text is empty or only white
// space. Trimming serves the test alone: an answer of " ok " is returned with its spaces.
Async<std::optional<LoopResult>> Agent::answer_or_follow_up(const std::string& session_id, std::uint64_t i,
                                                            const ChatMessage& message,
                                                            const EventCallback& on_event) {
    std::string content = message.content.value_or("");
    if (!common::trim_unicode_whitespace(content).empty()) {
        std::uint64_t total_tokens = 0;
        {
            // The inner block releases the lock before the event is emitted below. If the session
            // has gone, the answer is still returned, with a total of 0.
            auto sessions = co_await sessions_->lock();
            if (const auto* session = sessions->get(session_id)) total_tokens = session->total_tokens;
        }
        spdlog::info("[agent] Agent loop completed: iterations={} total_tokens={} content_len={}", i + 1,
                     total_tokens, content.size());
        emit(on_event, event::LlmResponse{content, i, 0});
        co_return outcome::Completed{session_id, std::move(content), i + 1, total_tokens};
    }
    spdlog::warn("[agent] LLM returned empty content with no tool calls, sending follow-up");
    {
        auto sessions = co_await sessions_->lock();
        // Each follow-up uses up a turn, so a model that keeps answering with blanks still reaches
        // the iteration limit.
        if (auto* session = sessions->get_mut(session_id))
            session->append(ChatMessage::user(std::string(kEmptyFollowUp)));
    }
    emit(on_event, event::LlmResponse{std::string(), i, 0});
    co_return std::nullopt;
}

// Ends a run that used up its turns, as cancelled or as MaxIterationsReached. The text is the
// closing answer if there is one, otherwise the latest non-blank assistant text, which may be
// empty. Events here carry max_iterations, one past the last loop index.
Async<LoopResult> Agent::end_at_max_iterations(const std::string& session_id,
                                               const std::shared_ptr<CancellationToken>& token,
                                               const EventCallback& on_event) {
    const std::uint64_t max_iterations = config_.max_iterations;
    spdlog::error("[agent] Agent loop exceeded max iterations: max_iterations={}", max_iterations);
    auto wrap = co_await wrap_up_turn(session_id, token);
    if (wrap.cancelled)
        co_return cancelled(session_id, {CancelReason::Kind::LlmCall, {}}, max_iterations, on_event);
    if (wrap.answer) {
        emit(on_event, event::LlmResponse{*wrap.answer, max_iterations, 0});
        co_return outcome::MaxIterationsReached{session_id, std::move(*wrap.answer), max_iterations};
    }
    std::string last = co_await last_assistant_content(session_id);
    co_return outcome::MaxIterationsReached{session_id, std::move(last), max_iterations};
}

// Asks for a closing answer outside the turn count. Every way of getting none except cancellation
// returns an empty WrapUp, so a failure here falls back to earlier text and never becomes an error
// outcome.
Async<Agent::WrapUp> Agent::wrap_up_turn(const std::string& session_id,
                                         const std::shared_ptr<CancellationToken>& token) {
    ChatCompletionRequest request;
    {
        auto sessions = co_await sessions_->lock();
        AgentSession* session = sessions->get_mut(session_id);
        if (!session) co_return WrapUp{};
        // Appended before the compression and size checks so that both take it into account. It
        // stays in the session even if the request is then skipped.
        session->append(ChatMessage::user(std::string(kWrapUp)));
        if (memory_->needs_sync_compression(session->messages)) {
            auto compressed = co_await memory_->compress(*session, config_.model, *client_);
            if (!compressed)
                spdlog::warn("[agent] Wrap-up compression failed: error={}", compressed.error().text());
        }
        const std::uint64_t input = session->token_estimate();
        if (config_.max_context_tokens < saturating_add(input, config_.max_tokens.value_or(0))) {
            spdlog::warn("[agent] Wrap-up request exceeds context window, skipping");
            co_return WrapUp{};
        }
        // No tools are set on this request, as no turn is left to run them in. The size check
        // above therefore leaves the definitions out.
        request.model = config_.model;
        request.messages = session->messages;
        request.temperature = config_.temperature;
        request.max_tokens = config_.max_tokens;
    }
    auto answer = co_await call_model(std::move(request), token);
    if (!answer) co_return WrapUp{std::nullopt, true};
    if (!*answer || (*answer)->choices.empty()) co_return WrapUp{};
    ChatMessage message = (*answer)->choices.front().message;
    std::optional<std::string> content;
    // Copied before the message is moved into the session below. A blank message is still recorded
    // there but does not count as an answer.
    if (message.content && !common::trim_unicode_whitespace(*message.content).empty())
        content = *message.content;
    {
        auto sessions = co_await sessions_->lock();
        if (auto* session = sessions->get_mut(session_id)) session->append(std::move(message));
    }
    co_return WrapUp{std::move(content), false};
}

Async<std::string> Agent::last_assistant_content(const std::string& session_id) {
    auto sessions = co_await sessions_->lock();
    const auto* session = sessions->get(session_id);
    if (!session) co_return std::string();
    // Walks from the newest message back, passing over assistant messages with no text, such as
    // those that hold only tool calls.
    for (auto it = session->messages.rbegin(); it != session->messages.rend(); ++it)
        if (it->role == "assistant" && it->content && !common::trim_unicode_whitespace(*it->content).empty())
            co_return *it->content;
    co_return std::string();
}

}  // namespace quarn::agent

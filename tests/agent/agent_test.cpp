// The agent loop against a scripted model: iterations, tool calls and their results, the budget
// notice, empty answers, the context-window check, the wrap-up turn, cancellation, and compression.

#include "agent/agent.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <deque>
#include <mutex>

#include "agent/callback_client.hpp"
#include "common/async/runtime.hpp"
#include "common/async/timer.hpp"

namespace agent = quarn::agent;
namespace async = quarn::common::async;
using quarn::Async;

namespace {

agent::ChatCompletionResponse answer(std::optional<std::string> content,
                                     std::vector<agent::ToolCall> calls = {},
                                     std::optional<agent::Usage> usage = {}) {
    agent::ChatCompletionResponse r;
    agent::Choice c;
    c.message.role = "assistant";
    c.message.content = std::move(content);
    if (!calls.empty()) c.message.tool_calls = std::move(calls);
    r.choices.push_back(std::move(c));
    r.usage = usage;
    return r;
}

agent::ToolCall call(std::string id, std::string name, std::string arguments) {
    return {std::move(id), "function", {std::move(name), std::move(arguments)}};
}

// Answers from a script; an empty script answers "done". A step may hang until the run lets go of it.
class ScriptedClient : public agent::LlmClient {
public:
    struct Step {
        agent::LlmResult result;
        bool hang = false;
    };
    mutable std::mutex mutex;
    mutable std::deque<Step> script;
    mutable std::vector<agent::ChatCompletionRequest> requests;

    void push(agent::ChatCompletionResponse r) { script.push_back({std::move(r)}); }
    void fail(std::string message) {
        script.push_back({quarn::unexpected(agent::AgentError::llm_client(message))});
    }
    void hang() { script.push_back({answer("late"), true}); }

    Async<agent::LlmResult> chat_completion(agent::ChatCompletionRequest request) const override {
        Step step{answer("done")};
        {
            std::lock_guard lock(mutex);
            requests.push_back(request);
            if (!script.empty()) {
                step = std::move(script.front());
                script.pop_front();
            }
        }
        if (step.hang) co_await async::sleep_for(std::chrono::hours(1));
        co_return std::move(step.result);
    }
};

class EchoTool : public agent::Tool {
public:
    agent::ToolDefinition definition() const override {
        return agent::function_tool("echo", "Echo",
                                    R"({"type":"object","properties":{"text":{"type":"string"}}})");
    }
    Async<agent::ToolOutput> execute(quarn::core::json::Value arguments) const override {
        const auto& v = arguments.get();
        if (!v.is_object() || !v.as_object().contains("text"))
            co_return quarn::unexpected(std::string("no text"));
        co_return std::string(v.as_object().at("text").as_string());
    }
};

struct Fixture : ::testing::Test {
    async::Runtime runtime{async::Runtime::Options{2, {}}};
    std::shared_ptr<ScriptedClient> client = std::make_shared<ScriptedClient>();
    std::shared_ptr<agent::ToolRegistry> tools = std::make_shared<agent::ToolRegistry>();
    agent::AgentConfig config{"m", 0.5f, 100, 8, 100000, 0.8, 4, 2};
    std::vector<agent::LoopEvent> events;

    agent::LoopResult run(std::shared_ptr<agent::CancellationToken> token = agent::CancellationToken::make(),
                          std::vector<agent::ChatMessage>* messages = nullptr) {
        auto a = std::make_shared<agent::Agent>(client, tools, config);
        return runtime.block_on(
            [](auto a, auto token, auto* events, auto* messages) -> Async<agent::LoopResult> {
                auto id = co_await a->create_session("sys", "task");
                auto result = co_await a->run_loop_with_cancel(
                    id, token, [events](agent::LoopEvent e) { events->push_back(std::move(e)); });
                if (messages) *messages = co_await a->messages(id);
                co_return result;
            }(a, token, &events, messages));
    }
};

TEST_F(Fixture, PlainAnswerCompletesInOneIteration) {
    client->push(answer("hello", {}, agent::Usage{10, 5, {}}));
    auto result = run();
    auto* done = std::get_if<agent::outcome::Completed>(&result);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->content, "hello");
    EXPECT_EQ(done->iterations, 1u);
    EXPECT_EQ(done->total_tokens, 15u);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(std::get<agent::event::IterationStart>(events[0]).iteration, 0u);
    EXPECT_EQ(std::get<agent::event::LlmResponse>(events[1]).tool_call_count, 0u);
    // No tools registered: the request carries none, and the configuration's sampling settings.
    ASSERT_EQ(client->requests.size(), 1u);
    EXPECT_FALSE(client->requests[0].tools);
    EXPECT_EQ(client->requests[0].max_tokens, 100u);
}

TEST_F(Fixture, ToolCallsRunInOrderAndBadArgumentsBecomeErrorResults) {
    tools->register_tool(std::make_shared<EchoTool>());
    client->push(answer(std::nullopt, {call("c1", "echo", "{not json"),
                                       call("c2", "echo", R"({"text":"hi"})"), call("c3", "missing", "{}")}));
    client->push(answer("final"));
    std::vector<agent::ChatMessage> messages;
    auto result = run(agent::CancellationToken::make(), &messages);
    ASSERT_TRUE(std::holds_alternative<agent::outcome::Completed>(result));
    // system, user, assistant with calls, three tool messages, final answer.
    ASSERT_EQ(messages.size(), 7u);
    EXPECT_EQ(messages[3].tool_call_id, "c1");
    EXPECT_TRUE(messages[3].content->starts_with("Invalid JSON arguments: ")) << *messages[3].content;
    EXPECT_EQ(messages[4].tool_call_id, "c2");
    EXPECT_EQ(messages[4].content, "hi");
    EXPECT_EQ(messages[5].content, "Unknown tool: missing");
    EXPECT_EQ(messages[6].content, "final");
    // The second request carries the tool definitions.
    ASSERT_EQ(client->requests.size(), 2u);
    ASSERT_TRUE(client->requests[1].tools);
    EXPECT_EQ(
        client->requests[1].tools->front().to_text(),
        R"({"function":{"description":"Echo","name":"echo","parameters":{"properties":{"text":{"type":"string"}},"type":"object"}},"type":"function"})");
    int finished = 0;
    for (const auto& e : events)
        if (auto* f = std::get_if<agent::event::ToolFinished>(&e)) finished += f->result.is_error ? 10 : 1;
    EXPECT_EQ(finished, 21);
}

TEST_F(Fixture, BudgetNoticeAndWrapUp) {
    struct Case {
        std::uint64_t max_iterations;
        bool notice;
    };
    for (Case c : {Case{8, true}, Case{3, true}, Case{2, false}, Case{1, false}}) {
        SCOPED_TRACE(c.max_iterations);
        client = std::make_shared<ScriptedClient>();
        config.max_iterations = c.max_iterations;
        tools = std::make_shared<agent::ToolRegistry>();
        tools->register_tool(std::make_shared<EchoTool>());
        for (std::uint64_t i = 0; i < c.max_iterations; ++i)
            client->push(answer("thinking " + std::to_string(i),
                                {call("c" + std::to_string(i), "echo", R"({"text":"x"})")}));
        client->push(answer("wrapped"));
        std::vector<agent::ChatMessage> messages;
        auto result = run(agent::CancellationToken::make(), &messages);
        auto* max = std::get_if<agent::outcome::MaxIterationsReached>(&result);
        ASSERT_NE(max, nullptr);
        EXPECT_EQ(max->content, "wrapped");
        EXPECT_EQ(max->iterations, c.max_iterations);
        int notices = 0;
        for (const auto& m : messages)
            notices += m.content == std::string(agent::kBudgetNotice);
        EXPECT_EQ(notices, c.notice ? 1 : 0);
        if (c.notice) {
            // Appended in the second-to-last iteration: the request of that iteration ends with it.
            const auto& request = client->requests[c.max_iterations - 2];
            EXPECT_EQ(request.messages.back().content, std::string(agent::kBudgetNotice));
        }
        // The wrap-up request sends no tools and ends with the wrap-up instruction.
        EXPECT_FALSE(client->requests.back().tools);
        EXPECT_EQ(client->requests.back().messages.back().content, std::string(agent::kWrapUp));
    }
}

TEST_F(Fixture, FailedWrapUpFallsBackToTheLastAssistantContent) {
    config.max_iterations = 2;
    tools->register_tool(std::make_shared<EchoTool>());
    client->push(answer("first look", {call("a", "echo", R"({"text":"x"})")}));
    client->push(answer("  ", {call("b", "echo", R"({"text":"x"})")}));
    client->fail("down");
    auto result = run();
    auto* max = std::get_if<agent::outcome::MaxIterationsReached>(&result);
    ASSERT_NE(max, nullptr);
    EXPECT_EQ(max->content, "first look");
}

TEST_F(Fixture, EmptyAnswerGetsAFollowUp) {
    client->push(answer(" \n "));
    client->push(answer("now"));
    std::vector<agent::ChatMessage> messages;
    auto result = run(agent::CancellationToken::make(), &messages);
    auto* done = std::get_if<agent::outcome::Completed>(&result);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->iterations, 2u);
    EXPECT_EQ(messages[3].content, std::string(agent::kEmptyFollowUp));
}

TEST_F(Fixture, ContextWindowEqualityPassesAndOneMoreFails) {
    // "sys" and "task": 1 + 1 tokens; 100 reserved.
    for (auto [window, ok] : {std::pair{102u, true}, std::pair{101u, false}}) {
        SCOPED_TRACE(window);
        client = std::make_shared<ScriptedClient>();
        config.max_context_tokens = window;
        config.sync_compression_ratio = 10;  // no compression here
        auto result = run();
        if (ok) {
            EXPECT_TRUE(std::holds_alternative<agent::outcome::Completed>(result));
        } else {
            auto* error = std::get_if<agent::outcome::Error>(&result);
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(error->error.text(),
                      "Context window exceeded: estimated input 2 + reserved output 100 > limit 101");
            EXPECT_EQ(error->iterations, 0u);
            EXPECT_TRUE(client->requests.empty());
        }
    }
}

TEST_F(Fixture, ClientErrorsAndEmptyChoicesEndTheRun) {
    client->fail("boom");
    auto result = run();
    auto* error = std::get_if<agent::outcome::Error>(&result);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->error.text(), "LLM client error: boom");
    EXPECT_EQ(error->iterations, 1u);

    client->push(agent::ChatCompletionResponse{});
    result = run();
    error = std::get_if<agent::outcome::Error>(&result);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->error.text(), "LLM returned no content and no tool calls");
}

TEST_F(Fixture, CancellationAtTheBoundaryAndDuringTheCall) {
    auto token = agent::CancellationToken::make();
    token->cancel();
    auto result = run(token);
    auto* cancelled = std::get_if<agent::outcome::Cancelled>(&result);
    ASSERT_NE(cancelled, nullptr);
    EXPECT_EQ(cancelled->reason.kind, agent::CancelReason::Kind::IterationBoundary);
    EXPECT_EQ(cancelled->iterations, 0u);
    EXPECT_TRUE(client->requests.empty());
    EXPECT_EQ(events.size(), 1u);

    // A model that never answers: cancelling from another thread ends the wait, whichever side the
    // coin looks at first.
    for (bool coin : {true, false}) {
        client->hang();
        events.clear();
        token = agent::CancellationToken::make();
        auto a = std::make_shared<agent::Agent>(client, tools, config);
        a->set_coin([coin] { return coin; });
        std::thread canceller([&] {
            while (true) {
                {
                    std::lock_guard lock(client->mutex);
                    if (client->script.empty()) break;
                }
                std::this_thread::yield();
            }
            token->cancel();
        });
        auto r = runtime.block_on([](auto a, auto token) -> Async<agent::LoopResult> {
            auto id = co_await a->create_session("sys", "task");
            co_return co_await a->run_loop_with_cancel(id, token);
        }(a, token));
        canceller.join();
        auto* c = std::get_if<agent::outcome::Cancelled>(&r);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->reason.kind, agent::CancelReason::Kind::LlmCall);
    }
}

TEST(Memory, ZonesAndSummary) {
    async::Runtime runtime{async::Runtime::Options{1, {}}};
    auto client = std::make_shared<ScriptedClient>();
    agent::MemoryManager memory({1000, 0.8, 4, 2});
    auto session_of = [](std::size_t n) {
        agent::AgentSession s;
        for (std::size_t i = 0; i < n; ++i)
            s.append(agent::ChatMessage::user("m" + std::to_string(i)));
        return s;
    };
    struct Case {
        std::size_t total;
        bool compressed;
        std::size_t after;
    };
    for (Case c : {Case{10, false, 10}, Case{11, true, 11}, Case{20, true, 11}}) {
        SCOPED_TRACE(c.total);
        if (c.compressed) client->push(answer("sum"));
        auto s = session_of(c.total);
        auto done = runtime.block_on(memory.compress(s, "m", *client));
        ASSERT_TRUE(done);
        EXPECT_EQ(*done, c.compressed);
        ASSERT_EQ(s.messages.size(), c.after);
        if (c.compressed) {
            EXPECT_EQ(s.messages[2].role, "system");
            EXPECT_EQ(s.messages[2].content, "<previous_context_summary>\nsum\n</previous_context_summary>");
            EXPECT_EQ(s.messages[3].content, "m" + std::to_string(c.total - 8));
            const auto& request = client->requests.back();
            EXPECT_EQ(request.temperature, 0.3f);
            EXPECT_EQ(request.max_tokens, 2048u);
            EXPECT_TRUE(request.messages[1].content->ends_with(
                            "Conversation:\n[user] m2" + std::string(c.total == 20 ? "\n\n[user] m3" : "")) ==
                        (c.total == 11))
                << *request.messages[1].content;
        }
    }
    // A summary-less answer leaves the session as it was.
    client->push(agent::ChatCompletionResponse{});
    auto s = session_of(12);
    auto failed = runtime.block_on(memory.compress(s, "m", *client));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "Compression error: No summary content in response");
    EXPECT_EQ(s.messages.size(), 12u);

    // Threshold: 0.8 × 1000 = 800.
    std::vector<agent::ChatMessage> m{agent::ChatMessage::user(std::string(3200, 'a'))};
    EXPECT_FALSE(memory.needs_sync_compression(m));
    m[0].content->push_back('a');
    EXPECT_TRUE(memory.needs_sync_compression(m));
}

TEST(Memory, RendersToolCalls) {
    agent::ChatMessage m{"assistant",
                         std::nullopt,
                         std::vector<agent::ToolCall>{call("1", "shell", R"({"a":1})"), call("2", "x", "{}")},
                         {},
                         {}};
    EXPECT_EQ(agent::render_for_summary({m}), "[assistant] \n[tool_calls] shell({\"a\":1}), x({})");
}

TEST(Records, TokenEstimateAndUsage) {
    using M = agent::ChatMessage;
    EXPECT_EQ(agent::token_estimate(
                  {M::user("a"), M::user("abcd"), M::user("abcde"), M{"assistant", {}, {}, {}, {}}}),
              4u);
    EXPECT_EQ(agent::token_estimate({M::user("äöü")}), 1u);  // characters, not bytes
    EXPECT_EQ((agent::Usage{10, 5, {}}.total()), 15u);
    EXPECT_EQ((agent::Usage{10, 5, 20}.total()), 20u);
    EXPECT_EQ((agent::Usage{{}, 5, {}}.total()), 5u);
}

TEST(Records, ChatMessagesOmitAbsentFieldsAndReadStrictly) {
    auto json = agent::write_messages_json(
        {agent::ChatMessage::system("s"), agent::ChatMessage::tool_result("id", "r"),
         agent::ChatMessage{"assistant", {}, std::vector{call("1", "f", "{}")}, {}, {}}});
    ASSERT_TRUE(json);
    EXPECT_EQ(
        *json,
        R"([{"role":"system","content":"s"},{"role":"tool","content":"r","tool_call_id":"id"},)"
        R"({"role":"assistant","tool_calls":[{"id":"1","type":"function","function":{"name":"f","arguments":"{}"}}]}])");

    struct Case {
        const char* text;
        bool ok;
    };
    for (
        Case c :
        {Case{R"({"choices":[{"message":{"role":"assistant","content":null,"extra":1}}],"other":2})", true},
         Case{R"({"choices":[]})", true}, Case{R"({"id":"a"})", false},
         Case{R"({"choices":[{"message":{"role":"a","content":"x","content":"y"}}]})", false},
         Case{
             R"({"choices":[{"message":{"role":"a","tool_calls":[{"id":"1","type":"function","function":{"name":"f","arguments":{}}}]}}]})",
             false},
         Case{R"({"choices":[{"message":{"content":"x"}}]})", false},
         Case{R"({"choices":[{"message":{"role":"a"}}],"usage":{"prompt_tokens":-1}})", false},
         Case{"not json", false}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(agent::read_chat_completion_response(c.text).has_value(), c.ok);
    }
}

TEST(Records, ParamsJson) {
    agent::ChatCompletionRequest r;
    EXPECT_EQ(agent::write_params_json(r), "{}");
    r.model = "m";
    r.temperature = 0.3f;
    r.max_tokens = 2048;
    EXPECT_EQ(agent::write_params_json(r),
              R"({"max_tokens":2048,"model":"m","temperature":0.30000001192092896})");
    r.temperature = 0.7f;
    r.tools = std::vector{agent::function_tool("t", "d", R"({"type":"object"})").to_json()};
    EXPECT_EQ(
        agent::write_params_json(r),
        R"({"max_tokens":2048,"model":"m","temperature":0.699999988079071,)"
        R"("tools":[{"function":{"description":"d","name":"t","parameters":{"type":"object"}},"type":"function"}]})");
}

TEST(Client, StripThinkTags) {
    struct Case {
        std::string in, out;
    };
    for (const Case& c :
         {Case{"<think>a\nb</think>\n\nfeat: x", "\n\nfeat: x"}, Case{"word<think>more text", "word"},
          Case{"<think>a</think>mid<thinking>b</thinking>end", "midend"}, Case{"x <think", "x <think"},
          Case{"<think\nbody</think", ""}, Case{"a<think>b</think\nc", "a\nc"}, Case{"plain", "plain"}}) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(agent::strip_think_tags(c.in), c.out);
    }
}

TEST(Client, CallbackAnswersAndFailures) {
    async::Runtime runtime{async::Runtime::Options{1, {}}};
    std::string seen_messages, seen_params;
    std::string reply;
    std::optional<std::string> error;
    agent::CallbackLlmClient client(
        [&](const std::string& m, const std::string& p) -> quarn::expected<std::string, std::string> {
            seen_messages = m;
            seen_params = p;
            if (error) return quarn::unexpected(*error);
            return reply;
        });
    agent::ChatCompletionRequest request;
    request.messages = {agent::ChatMessage::user("u")};
    reply =
        R"({"choices":[{"message":{"role":"assistant","content":"<think>hm</think>ok"}},{"message":{"role":"assistant","content":"<think>x</think>"}}]})";
    auto r = runtime.block_on(client.chat_completion(request));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->choices[0].message.content, "ok");
    EXPECT_EQ(r->choices[1].message.content, "<think>x</think>");  // only the first choice
    EXPECT_EQ(seen_messages, R"([{"role":"user","content":"u"}])");
    EXPECT_EQ(seen_params, "{}");

    reply = "oops";
    r = runtime.block_on(client.chat_completion(request));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("LLM client error: Failed to parse response: "))
        << r.error().text();

    error = "no response body";
    r = runtime.block_on(client.chat_completion(request));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "LLM client error: no response body");
}

}  // namespace

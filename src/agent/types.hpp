#pragma once
// The chat-completion records the agent exchanges with a model, in the OpenAI shape: messages with
// optional tool calls, the request the loop builds and the answer it reads. Absent optionals are left
// out of the JSON, keys of other names are ignored on read, a repeated key or a wrong type is an error,
// and a tool call's `arguments` is the JSON text the model wrote (a JSON string, never an object).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.hpp"
#include "core/json/rules.hpp"
#include "core/json/value.hpp"

namespace quarn::agent {

struct ToolCallFunction {
    std::string name;
    std::string arguments;
    bool operator==(const ToolCallFunction&) const = default;
};
QUARN_DESCRIBE(ToolCallFunction, (name, arguments))
QUARN_JSON_RECORD(ToolCallFunction, core::json::plain)

struct ToolCall {
    std::string id;
    std::string type;
    ToolCallFunction function;
    bool operator==(const ToolCall&) const = default;
};
QUARN_DESCRIBE(ToolCall, (id, type, function))
QUARN_JSON_RECORD(ToolCall, core::json::plain)

struct ChatMessage {
    std::string role;
    std::optional<std::string> content;
    std::optional<std::vector<ToolCall>> tool_calls;
    std::optional<std::string> tool_call_id;
    std::optional<std::string> name;
    bool operator==(const ChatMessage&) const = default;

    static ChatMessage system(std::string text) { return {"system", std::move(text), {}, {}, {}}; }
    static ChatMessage user(std::string text) { return {"user", std::move(text), {}, {}, {}}; }
    static ChatMessage tool_result(std::string tool_call_id, std::string content) {
        return {"tool", std::move(content), {}, std::move(tool_call_id), {}};
    }
    // Content present and not empty.
    bool has_content() const { return content && !content->empty(); }
    bool has_tool_calls() const { return tool_calls && !tool_calls->empty(); }
};
QUARN_DESCRIBE(ChatMessage, (role, content, tool_calls, tool_call_id, name))
QUARN_JSON_RECORD(ChatMessage, core::json::plain)

struct Usage {
    std::optional<std::uint64_t> prompt_tokens;
    std::optional<std::uint64_t> completion_tokens;
    std::optional<std::uint64_t> total_tokens;
    bool operator==(const Usage&) const = default;

    // total_tokens, else prompt plus completion (a missing one counting 0).
    std::uint64_t total() const;
};
QUARN_DESCRIBE(Usage, (prompt_tokens, completion_tokens, total_tokens))
QUARN_JSON_RECORD(Usage, core::json::plain)

struct Choice {
    std::uint32_t index = 0;
    ChatMessage message;
    std::optional<std::string> finish_reason;
    bool operator==(const Choice&) const = default;
};
QUARN_DESCRIBE(Choice, (index, message, finish_reason))
QUARN_JSON_RECORD(Choice, core::json::plain, core::json::defaulted("index"))

struct ChatCompletionResponse {
    std::optional<std::string> id;
    std::vector<Choice> choices;
    std::optional<Usage> usage;
    bool operator==(const ChatCompletionResponse&) const = default;
};
QUARN_DESCRIBE(ChatCompletionResponse, (id, choices, usage))
QUARN_JSON_RECORD(ChatCompletionResponse, core::json::plain)

struct ChatCompletionRequest {
    std::string model;
    std::vector<ChatMessage> messages;
    std::optional<std::vector<core::json::Value>> tools;
    std::optional<float> temperature;
    std::optional<std::uint32_t> max_tokens;
};

// Compact JSON array of the messages, fields in declaration order.
quarn::expected<std::string, std::string> write_messages_json(const std::vector<ChatMessage>& messages);
// The answer of a model, or the reader's error text.
quarn::expected<ChatCompletionResponse, std::string> read_chat_completion_response(std::string_view text);
// The params object of a request: max_tokens, model (when not empty), temperature (the float widened
// to a double and written in its shortest form), tools, in that order, compact.
std::string write_params_json(const ChatCompletionRequest& request);

// Whether text is valid UTF-8 and how many scalar values it holds; invalid bytes count one each.
std::size_t char_count(std::string_view text);
// The first `n` characters (scalar values) of `text`.
std::string_view first_chars(std::string_view text, std::size_t n);

}  // namespace quarn::agent

#pragma once
// An LlmClient over a blocking completion function (the server's LLM addons): the request becomes the
// messages JSON and the params JSON, the function runs on the blocking pool, and its text is read back
// as the model's answer with reasoning blocks cut out of the first choice's content. An abandoned call
// stops only the wait: the function runs to its end and its result is dropped.

#include <functional>
#include <memory>
#include <string>

#include "agent/llm_client.hpp"

namespace quarn::agent {

// (messages JSON, params JSON) -> the answer's JSON text, or an error message. Blocks.
using CompletionCallback = std::function<quarn::expected<std::string, std::string>(
    const std::string& messages, const std::string& params)>;

class CallbackLlmClient : public LlmClient {
public:
    explicit CallbackLlmClient(CompletionCallback callback)
        : callback_(std::make_shared<CompletionCallback>(std::move(callback))) {}
    Async<LlmResult> chat_completion(ChatCompletionRequest request) const override;

private:
    std::shared_ptr<CompletionCallback> callback_;
};

// Cuts every "<think...>...</think>" block out of the text (an unclosed one to the end); not trimmed.
std::string strip_think_tags(std::string text);

}  // namespace quarn::agent

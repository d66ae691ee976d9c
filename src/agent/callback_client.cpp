/*
 * Passes a chat request through a blocking callback as JSON text and parses what comes back. Each
 * failure checked on the way ends the call early as an LLM client error, so tags are stripped only
 * from an answer that parsed.
 */
#include "agent/callback_client.hpp"

#include "common/async/spawn_blocking.hpp"

namespace quarn::agent {

std::string strip_think_tags(std::string text) {
    for (;;) {
        const std::size_t before = text.size();
        // The prefix has no closing bracket, so a tag with attributes matches too. For
        // "a<think>b</think>c", start is 1, open_end 8, close 9 and end 17, which leaves "ac".
        const std::size_t start = text.find("<think");
        if (start == std::string::npos) break;
        std::size_t open_end;
        if (auto gt = text.find('>', start); gt != std::string::npos) {
            open_end = gt + 1;
        } else if (auto nl = text.find('\n', start); nl != std::string::npos) {
            open_end = nl + 1;
        } else {
            // The opening tag never ends, so the text stays as it is.
            break;
        }
        const std::size_t close = text.find("</think", open_end);
        if (close == std::string::npos) {
            text.erase(start);
        } else {
            std::size_t end;
            if (auto gt = text.find('>', close); gt != std::string::npos) {
                end = gt + 1;
            } else if (auto nl = text.find('\n', close); nl != std::string::npos) {
                // Unlike after an opening tag, the newline that ends a closing one is kept.
                end = nl;
            } else {
                end = text.size();
            }
            text.erase(start, end - start);
        }
        if (text.size() >= before) break;
    }
    return text;
}

Async<LlmResult> CallbackLlmClient::chat_completion(ChatCompletionRequest request) const {
    auto messages = write_messages_json(request.messages);
    if (!messages) co_return quarn::unexpected(AgentError::llm_client(messages.error()));
    auto params = write_params_json(request);
    // The job owns its strings and shares the callback, so it can outlive this coroutine.
    auto job = [callback = callback_, messages = std::move(*messages), params = std::move(params)] {
        return (*callback)(messages, params);
    };
    auto ran = co_await common::async::spawn_blocking_expected(std::move(job));
    // The outer error comes from the blocking run, the inner one from the callback itself.
    if (!ran) co_return quarn::unexpected(AgentError::llm_client(ran.error().message));
    if (!*ran) co_return quarn::unexpected(AgentError::llm_client(std::move(ran->error())));
    auto response = read_chat_completion_response(**ran);
    if (!response)
        co_return quarn::unexpected(AgentError::llm_client("Failed to parse response: " + response.error()));
    if (!response->choices.empty()) {
        auto& content = response->choices.front().message.content;
        if (content) content = strip_think_tags(std::move(*content));
    }
    co_return std::move(*response);
}

}  // namespace quarn::agent

/*
 * Measures a conversation against a token budget and, on request, swaps its middle for a summary
 * written by a model. The two halves are independent: needs_sync_compression only compares an
 * estimate with a threshold, while compress cuts by message count and never looks at that
 * threshold. compress copies the middle, renders it as text, awaits one chat completion and then
 * assigns the rebuilt list as its last step. Session, model and client are held by reference
 * across that await, so they must outlive it, and the session must not lose messages meanwhile.
 */
#include "agent/memory.hpp"

#include <spdlog/spdlog.h>

#include <limits>

namespace quarn::agent {

bool MemoryManager::needs_sync_compression(const std::vector<ChatMessage>& messages) const {
    // With ratio 0.5 and 1001 tokens the product is 500.5 and the threshold 500, so an estimate of
    // 500 passes and 501 asks for compression.
    const double product =
        settings_.sync_compression_ratio * static_cast<double>(settings_.max_context_tokens);
    std::uint64_t threshold;
    // Written as a negation so that NaN lands here too; casting NaN or a negative double to an
    // unsigned integer is undefined.
    if (!(product > 0)) {
        threshold = 0;
    } else if (product >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
        // As a double the maximum rounds up to 2^64, so the comparison catches the products the
        // cast below could not represent.
        threshold = std::numeric_limits<std::uint64_t>::max();
    } else {
        threshold = static_cast<std::uint64_t>(product);
    }
    return token_estimate(messages) > threshold;
}

std::string render_for_summary(const std::vector<ChatMessage>& messages) {
    std::string out;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const auto& m = messages[i];
        if (i) out += "\n\n";
        out += '[';
        out += m.role;
        out += "] ";
        // A message without content still gets its role tag, so one that only calls a tool reads
        // "[assistant] " and then "[tool_calls] name(arguments)" on the next line.
        out += m.content.value_or("");
        if (m.tool_calls) {
            out += "\n[tool_calls] ";
            for (std::size_t j = 0; j < m.tool_calls->size(); ++j) {
                const auto& call = (*m.tool_calls)[j];
                if (j) out += ", ";
                out += call.function.name;
                out += '(';
                out += call.function.arguments;
                out += ')';
            }
        }
    }
    return out;
}

Async<quarn::expected<bool, AgentError>> MemoryManager::compress(AgentSession& session,
                                                                 const std::string& model,
                                                                 const LlmClient& client) const {
    const std::size_t total = session.messages.size();
    // A round counts as two messages: the default 4 rounds keep the last 8.
    const std::size_t active = static_cast<std::size_t>(2 * settings_.active_zone_rounds);
    const std::size_t frozen = static_cast<std::size_t>(settings_.frozen_count);
    spdlog::info(
        "[agent] Evaluating compression: total_messages={} frozen_count={} active_zone_rounds={} "
        "active_msg_count={} token_estimate={}",
        total, frozen, settings_.active_zone_rounds, active, session.token_estimate());
    // With the defaults, 2 + 8 = 10 messages leave no middle; the eleventh gives a zone of one.
    if (frozen + active >= total) {
        spdlog::debug("[agent] Not enough messages for compression");
        co_return false;
    }
    const std::size_t active_start = total > active ? total - active : 0;
    if (frozen >= active_start) {
        spdlog::debug("[agent] Compress zone empty (frozen and active overlap)");
        co_return false;
    }
    // The checks above ensure frozen < active_start, which this iterator range needs. With 20
    // messages and the defaults the zone is 2..12 and 12..20 stays.
    std::vector<ChatMessage> zone(session.messages.begin() + static_cast<std::ptrdiff_t>(frozen),
                                  session.messages.begin() + static_cast<std::ptrdiff_t>(active_start));
    spdlog::info(
        "[agent] Zone split for compression: frozen_range=0..{} compress_range={}..{} active_range={}..{} "
        "compress_msg_count={}",
        frozen, frozen, active_start, active_start, total, zone.size());
    const std::string text = render_for_summary(zone);
    spdlog::debug("[agent] Formatted messages for summary: compress_text_len={}", text.size());

    ChatCompletionRequest request;
    request.model = model;
    request.messages = {
        ChatMessage::system(
            "You are a conversation summarizer. Produce concise summaries preserving all important context."),
        ChatMessage::user(
            "Summarize the following conversation, preserving:\n1. Key facts and decisions made\n2. "
            "Tool call results and conclusions\n3. Completed tasks\n4. Pending tasks and current "
            "focus\n\nConversation:\n" +
            text)};
    request.temperature = 0.3f;
    request.max_tokens = 2048;
    spdlog::info("[agent] Requesting compression summary from LLM: model={} compress_msg_count={}", model,
                 zone.size());
    auto response = co_await client.chat_completion(std::move(request));
    if (!response) co_return quarn::unexpected(std::move(response.error()));
    // Only absent content is an error; an empty string passes as the summary.
    if (response->choices.empty() || !response->choices.front().message.content)
        co_return quarn::unexpected(AgentError::compression("No summary content in response"));
    const std::string& summary = *response->choices.front().message.content;
    spdlog::info("[agent] Compression summary generated: compressed_count={} summary_len={}", zone.size(),
                 summary.size());

    std::vector<ChatMessage> rebuilt(session.messages.begin(),
                                     session.messages.begin() + static_cast<std::ptrdiff_t>(frozen));
    rebuilt.push_back(
        ChatMessage::system("<previous_context_summary>\n" + summary + "\n</previous_context_summary>"));
    rebuilt.insert(rebuilt.end(), session.messages.begin() + static_cast<std::ptrdiff_t>(active_start),
                   session.messages.end());
    // One summary replaces at least one message, so the subtraction does not wrap: 20 messages
    // become 2 + 1 + 8 = 11, saved 9.
    spdlog::info("[agent] Messages rebuilt after compression: messages_before={} messages_after={} saved={}",
                 total, rebuilt.size(), total - rebuilt.size());
    session.messages = std::move(rebuilt);
    co_return true;
}

}  // namespace quarn::agent

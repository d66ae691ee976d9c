/*
 * Converts the chat records to and from JSON and measures text in characters. Reading and message
 * writing go through the described records, while request parameters are assembled by hand and
 * leave out `messages`, which write_messages_json covers.
 */
#include "agent/types.hpp"

#include "core/json/document.hpp"
#include "core/json/number_format.hpp"
#include "core/utf8.hpp"

namespace quarn::agent {

std::uint64_t Usage::total() const {
    // A reported total wins even when it is 0 or differs from the sum; with only 10 prompt tokens
    // reported the result is 10.
    if (total_tokens) return *total_tokens;
    return prompt_tokens.value_or(0) + completion_tokens.value_or(0);
}

quarn::expected<std::string, std::string> write_messages_json(const std::vector<ChatMessage>& messages) {
    return core::json::write_document(messages);
}

quarn::expected<ChatCompletionResponse, std::string> read_chat_completion_response(std::string_view text) {
    auto response = core::json::read_document<ChatCompletionResponse>(text);
    if (!response) return quarn::unexpected(response.error().message());
    return std::move(*response);
}

std::string write_params_json(const ChatCompletionRequest& request) {
    // Keys in sorted order, as the generic values of the agent are written.
    std::string out = "{";
    // A length above 1 means a member already follows the opening brace, so a comma is due. Names
    // are not escaped and must be plain literals.
    auto key = [&](std::string_view name) {
        if (out.size() > 1) out += ',';
        out += '"';
        out += name;
        out += "\":";
    };
    if (request.max_tokens) {
        key("max_tokens");
        out += std::to_string(*request.max_tokens);
    }
    if (!request.model.empty()) {
        key("model");
        out += *core::json::write_document(request.model);
    }
    if (request.temperature) {
        key("temperature");
        // The key is already written, so a number the writer refuses becomes null to keep the
        // object valid. Widening shows the float's error: 0.7f goes out as 0.69999998..., not 0.7.
        if (!core::json::append_double(out, static_cast<double>(*request.temperature))) out += "null";
    }
    // An empty list still writes "tools":[]; only an absent one drops the key.
    if (request.tools) {
        key("tools");
        out += '[';
        for (std::size_t i = 0; i < request.tools->size(); ++i) {
            if (i) out += ',';
            out += (*request.tools)[i].to_text();
        }
        out += ']';
    }
    out += '}';
    return out;
}

std::size_t char_count(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto* p = reinterpret_cast<const unsigned char*>(text.data() + i);
        std::size_t n = *p < 0x80 ? 1 : core::utf8_sequence_length(p, text.size() - i);
        // A length of 0 still advances one byte, or the loop would never end: "a", a stray 0xFF
        // and a two-byte letter count as 3.
        i += n ? n : 1;
        ++count;
    }
    return count;
}

// Steps exactly as char_count does, so both agree on invalid bytes and a valid sequence is never
// split. The result points into `text` and must not outlive it.
std::string_view first_chars(std::string_view text, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t count = 0; i < text.size() && count < n; ++count) {
        const auto* p = reinterpret_cast<const unsigned char*>(text.data() + i);
        std::size_t len = *p < 0x80 ? 1 : core::utf8_sequence_length(p, text.size() - i);
        i += len ? len : 1;
    }
    return text.substr(0, i);
}

}  // namespace quarn::agent

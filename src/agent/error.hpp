#pragma once
// The agent's errors, each with the sentence it shows.

#include <cstdint>
#include <string>
#include <variant>

namespace quarn::agent {

struct AgentError {
    enum class Kind {
        LlmClientError,
        EmptyResponse,
        ToolExecution,
        MaxIterations,
        SessionNotFound,
        Serialization,
        Http,
        Compression,
        ContextWindowExceeded,
        Cancelled,
    };
    Kind kind = Kind::LlmClientError;
    std::string
        message;  // the text the kind carries (client, tool, session id, serialiser, HTTP, compression)
    std::string detail;                 // the tool's message (ToolExecution)
    std::uint64_t a = 0, b = 0, c = 0;  // counts: MaxIterations (a); ContextWindowExceeded (a + b > c)

    static AgentError llm_client(std::string message) { return {Kind::LlmClientError, std::move(message)}; }
    static AgentError empty_response() { return {Kind::EmptyResponse, {}}; }
    static AgentError session_not_found(std::string id) { return {Kind::SessionNotFound, std::move(id)}; }
    static AgentError compression(std::string message) { return {Kind::Compression, std::move(message)}; }
    static AgentError context_window(std::uint64_t input, std::uint64_t output, std::uint64_t limit) {
        return {Kind::ContextWindowExceeded, {}, {}, input, output, limit};
    }
    static AgentError cancelled() { return {Kind::Cancelled, {}}; }

    std::string text() const;
};

}  // namespace quarn::agent

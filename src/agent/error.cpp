/*
 * Builds an error's sentence, with the kind deciding which text or count fields are read.
 */
#include "agent/error.hpp"

#include <fmt/format.h>

namespace quarn::agent {

std::string AgentError::text() const {
    switch (kind) {
        case Kind::LlmClientError:
            return "LLM client error: " + message;
        case Kind::EmptyResponse:
            return "LLM returned no content and no tool calls";
        case Kind::ToolExecution:
            // Message "grep" with detail "timeout" gives "Tool execution error: grep - timeout".
            return fmt::format("Tool execution error: {} - {}", message, detail);
        case Kind::MaxIterations:
            return fmt::format("Max iterations ({}) exceeded", a);
        case Kind::SessionNotFound:
            return "Session not found: " + message;
        case Kind::Serialization:
            return "Serialization error: " + message;
        case Kind::Http:
            return "HTTP error: " + message;
        case Kind::Compression:
            return "Compression error: " + message;
        case Kind::ContextWindowExceeded:
            // The counts are printed, not compared: 900, 200 and 1000 read "900 + reserved output
            // 200 > limit 1000".
            return fmt::format("Context window exceeded: estimated input {} + reserved output {} > limit {}",
                               a, b, c);
        case Kind::Cancelled:
            return "Cancelled";
    }
    // Reached only by a value outside the enumerators; without a default label, compilers can warn
    // about an unhandled kind.
    return message;
}

}  // namespace quarn::agent

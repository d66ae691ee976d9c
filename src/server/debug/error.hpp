#pragma once
// The error of the project-tool and launch code: an outermost message with the causes beneath it.
// Replies show it either whole (the messages joined by ": ") or by its outermost message only.

#include <string>
#include <utility>
#include <vector>

namespace quarn::server::debug {

class ChainError {
public:
    explicit ChainError(std::string message) { messages_.push_back(std::move(message)); }
    // `message` with `cause` beneath it.
    ChainError(std::string message, std::string cause) {
        messages_.push_back(std::move(message));
        messages_.push_back(std::move(cause));
    }

    // This error as the cause of a new outer message.
    ChainError context(std::string outer) const& {
        ChainError wrapped(std::move(outer));
        wrapped.messages_.insert(wrapped.messages_.end(), messages_.begin(), messages_.end());
        return wrapped;
    }

    const std::string& top() const { return messages_.front(); }
    std::string chain() const {
        std::string out;
        for (const auto& m : messages_) {
            if (!out.empty()) out += ": ";
            out += m;
        }
        return out;
    }
    const std::vector<std::string>& messages() const { return messages_; }

    friend bool operator==(const ChainError&, const ChainError&) = default;

private:
    std::vector<std::string> messages_;  // outermost first
};

}  // namespace quarn::server::debug

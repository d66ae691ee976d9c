#include "server/debug/dap_codec.hpp"

#include <fmt/format.h>

#include <cctype>

#include "core/json/document.hpp"
#include "core/utf8.hpp"

namespace quarn::server::debug {

namespace {

constexpr std::string_view kLengthHeader = "Content-Length:";

// A decimal length as an unsigned 64-bit number would take it (a leading "+" allowed), or the reason.
quarn::expected<std::size_t, std::string> parse_length(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return quarn::unexpected(std::string("cannot parse integer from empty string"));
    std::size_t value = 0;
    bool overflow = false;
    for (const char c : text) {
        if (c < '0' || c > '9') return quarn::unexpected(std::string("invalid digit found in string"));
        const std::size_t digit = static_cast<std::size_t>(c - '0');
        if (value > (SIZE_MAX - digit) / 10) overflow = true;
        value = value * 10 + digit;
    }
    if (overflow) return quarn::unexpected(std::string("number too large to fit in target type"));
    return value;
}

}  // namespace

std::string encode_dap_message(const core::json::Value& message) {
    const std::string body = message.to_text();
    return fmt::format("Content-Length: {}\r\n\r\n{}", body.size(), body);
}

void DapReader::feed(std::string_view bytes) {
    // Consumed bytes are dropped before new ones are kept, so the buffer holds at most one message.
    if (pos_ > 0 && (pos_ == buffer_.size() || pos_ >= 65536)) {
        buffer_.erase(0, pos_);
        pos_ = 0;
    }
    buffer_.append(bytes);
}

DapReader::Next DapReader::fail(ChainError error) {
    done_ = true;
    Next next;
    next.kind = Next::Kind::Error;
    next.error = std::move(error);
    return next;
}

DapReader::Next DapReader::next() {
    if (done_) return Next{Next::Kind::End, {}, std::nullopt};
    while (!body_) {
        const auto newline = buffer_.find('\n', pos_);
        if (newline == std::string::npos) {
            if (finished_) {
                done_ = true;
                return Next{Next::Kind::End, {}, std::nullopt};
            }
            if (buffer_.size() - pos_ > kMaxDapHeaderLine)
                return fail(
                    ChainError(fmt::format("DAP header line longer than {} bytes", kMaxDapHeaderLine)));
            return Next{};
        }
        std::string_view line(buffer_.data() + pos_, newline + 1 - pos_);
        pos_ = newline + 1;
        if (!core::valid_utf8(line)) return fail(ChainError("stream did not contain valid UTF-8"));
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.remove_suffix(1);
        if (line.empty()) {
            if (!length_) return fail(ChainError("DAP message missing Content-Length"));
            if (*length_ > kMaxDapMessage)
                return fail(ChainError(fmt::format("DAP message too large: {} bytes", *length_)));
            body_ = *length_;
            length_.reset();
            break;
        }
        if (line.starts_with(kLengthHeader)) {
            auto length = parse_length(line.substr(kLengthHeader.size()));
            if (!length) return fail(ChainError("Invalid DAP Content-Length", length.error()));
            length_ = *length;
        }
    }
    if (buffer_.size() - pos_ < *body_) {
        if (finished_) return fail(ChainError("early eof"));
        return Next{};
    }
    const std::string_view body(buffer_.data() + pos_, *body_);
    pos_ += *body_;
    body_.reset();
    auto value = core::json::read_document<core::json::Value>(body);
    if (!value) return fail(ChainError("Invalid DAP JSON body", value.error().message()));
    Next next;
    next.kind = Next::Kind::Message;
    next.message = std::move(*value);
    return next;
}

}  // namespace quarn::server::debug

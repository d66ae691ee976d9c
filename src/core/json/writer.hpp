#pragma once
// An ordered JSON writer that appends to a string: members come out in the order they are written.
// Compact style puts no whitespace between tokens; pretty style indents by two spaces (configuration
// files). Strings must be valid UTF-8: a string that is not makes the writer fail (failed(), error()),
// so that no unreadable text leaves it; what it has written is then unspecified.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quarn::core::json {

enum class Style : std::uint8_t { Compact, Pretty };

class Writer {
public:
    explicit Writer(std::string& out, Style style = Style::Compact) : out_(out), style_(style) {}

    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    // An object member's key; the next call writes its value.
    void key(std::string_view name);

    void null();
    void boolean(bool value);
    void unsigned_integer(std::uint64_t value);
    void signed_integer(std::int64_t value);
    // Shortest text that reads back as the same value; null when not finite.
    void number(double value);
    void number(float value);
    void string(std::string_view value);
    // A JSON array of the bytes as decimal integers.
    void byte_list(std::span<const std::uint8_t> bytes);
    // Appends already formed JSON text as one value.
    void raw_value(std::string_view json);

    bool failed() const { return !error_.empty(); }
    const std::string& error() const { return error_; }
    std::string& output() { return out_; }

private:
    void prefix_value();
    void newline_indent();
    void escape(std::string_view value);

    std::string& out_;
    Style style_;
    std::size_t depth_ = 0;
    bool need_comma_ = false;
    bool after_key_ = false;
    std::string error_;
};

}  // namespace quarn::core::json

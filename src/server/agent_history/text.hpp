#pragma once
// Text, time and JSON helpers shared by the readers of every tool.

#include <boost/json/value.hpp>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::server::agent_history {

inline constexpr std::size_t kBriefChars = 80;
inline constexpr std::uint64_t kMillisecondsAbove = 10'000'000'000ull;

// White space runs collapsed to one space, ends trimmed, cut to 80 characters.
std::string brief_text(std::string_view text);
// Whether the text holds a character that is not white space.
bool has_visible_text(std::string_view text);
// The text without leading and trailing Unicode white space.
std::string trimmed(std::string_view text);
// "YYYY-MM-DD HH:MM" in UTC; 0 gives "".
std::string format_unix_timestamp_secs(std::uint64_t secs);
// Values above 10,000,000,000 are milliseconds.
std::uint64_t secs_from_time_value(std::uint64_t value);
std::uint64_t secs_from_time_value(std::int64_t value);  // negative as 0

// The JSON value of one trimmed line; nothing for invalid JSON (invalid UTF-8 included), for a line of
// more than 8 MiB, and for one whose values would take more memory than its budget: 16 times its
// length and 64 KiB, at most 64 MiB, counted over the parser's own work space and the value it makes.
std::optional<boost::json::value> parse_json_line(std::string_view line);
inline constexpr std::size_t kMaxJsonLineBytes = 8ull * 1024 * 1024;
inline constexpr std::size_t kJsonBudgetCapBytes = 64ull * 1024 * 1024;
std::size_t json_line_budget(std::size_t line_bytes);
// Members of an object (nothing for other values or absent members).
const boost::json::value* member(const boost::json::value& value, std::string_view key);
const boost::json::value* member_path(const boost::json::value& value,
                                      std::initializer_list<std::string_view> keys);
std::optional<std::string> string_member(const boost::json::value& value, std::string_view key);
// A non-negative integer member.
std::optional<std::uint64_t> unsigned_member(const boost::json::value& value, std::string_view key);
std::optional<std::uint64_t> as_unsigned(const boost::json::value& value);
bool string_member_is(const boost::json::value& value, std::string_view key, std::string_view expected);

std::optional<std::string> value_to_text(const boost::json::value& value);
std::optional<std::string> extract_text(const boost::json::value& value);
std::optional<std::string> find_string_for_keys(const boost::json::value& value,
                                                std::initializer_list<std::string_view> keys);

// Lines of a text as a line reader gives them: split at "\n", one "\r" before it dropped, no empty line
// after a final "\n". A view walked in place: no list of the lines is made, however many there are.
class Lines {
public:
    class iterator {
    public:
        using value_type = std::string_view;
        using difference_type = std::ptrdiff_t;
        iterator() = default;
        iterator(std::string_view text, std::size_t at) : text_(text), at_(at) { find_end(); }
        std::string_view operator*() const;
        iterator& operator++();
        iterator operator++(int) {
            auto before = *this;
            ++*this;
            return before;
        }
        bool operator==(const iterator& other) const { return at_ == other.at_; }

    private:
        void find_end();
        std::string_view text_;
        std::size_t at_ = 0, end_ = 0;
    };
    explicit Lines(std::string_view text) : text_(text) {}
    iterator begin() const { return iterator(text_, 0); }
    iterator end() const { return iterator(text_, text_.size()); }

private:
    std::string_view text_;
};
inline Lines split_lines(std::string_view text) {
    return Lines(text);
}

}  // namespace quarn::server::agent_history

/*
 * Turns raw history text into values the readers can use: short previews, times, parsed JSON and
 * the strings inside it. parse_json_line builds a value under a memory budget, and the member
 * functions look into it without throwing on a missing key or an unexpected type. value_to_text,
 * extract_text and find_string_for_keys search deeper by recursion, visiting nested objects in key
 * order so that the result does not depend on how the file was written. Pointers they pass around
 * point into the parsed value and last only as long as it does.
 */
#include "server/agent_history/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json/parser.hpp>
#include <new>

#include "common/civil_date.hpp"
#include "common/unicode_trim.hpp"
#include "core/utf8.hpp"

namespace quarn::server::agent_history {

namespace json = boost::json;

namespace {

// The code point at `i` and its length; an invalid byte is one character of its own.
std::pair<char32_t, std::size_t> next_char(std::string_view text, std::size_t i) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + i;
    if (*p < 0x80) return {*p, 1};
    const auto length = core::utf8_sequence_length(p, text.size() - i);
    if (length == 0) return {0xFFFD, 1};
    // The shift leaves the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
    // four. For C3 A9 that gives 3, then 3 << 6 | 0x29 = 0xE9.
    char32_t c = *p & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k)
        c = (c << 6) | (p[k] & 0x3F);
    return {c, length};
}

}  // namespace

std::string brief_text(std::string_view text) {
    // A run of whitespace is only noted, and written as one space when a visible character
    // follows. So "  a \n b " becomes "a b", with nothing at either end. The limit counts
    // characters, not bytes, and never cuts through a UTF-8 sequence.
    std::string out;
    std::size_t chars = 0;
    bool pending_space = false;
    for (std::size_t i = 0; i < text.size() && chars < kBriefChars;) {
        const auto [c, length] = next_char(text, i);
        if (common::is_unicode_whitespace(c)) {
            // Whitespace before the first visible character leaves this false, which drops leading
            // space.
            pending_space = !out.empty();
        } else {
            if (pending_space) {
                out.push_back(' ');
                pending_space = false;
                if (++chars == kBriefChars) break;
            }
            out.append(text.substr(i, length));
            ++chars;
        }
        i += length;
    }
    return out;
}

bool has_visible_text(std::string_view text) {
    return !common::trim_unicode_whitespace(text).empty();
}

std::string trimmed(std::string_view text) {
    return std::string(common::trim_unicode_whitespace(text));
}

std::string format_unix_timestamp_secs(std::uint64_t secs) {
    // 0 stands for an unknown time and shows as empty text, not as 1970.
    if (secs == 0) return {};
    // No time zone is applied, so the text is in UTC. 90061 seconds give day 1 and a rest of 3661,
    // shown as 01:01; seconds are cut off, not rounded.
    const auto days = static_cast<std::int64_t>(secs / 86400);
    const auto rest = secs % 86400;
    const auto date = common::civil_from_days(days);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", date.year, date.month, date.day, rest / 3600,
                       rest % 3600 / 60);
}

std::uint64_t secs_from_time_value(std::uint64_t value) {
    // Seconds and milliseconds are told apart by size alone: the threshold itself still counts as
    // seconds, and anything above it is divided.
    return value > kMillisecondsAbove ? value / 1000 : value;
}

std::uint64_t secs_from_time_value(std::int64_t value) {
    // Negative values become 0, the unknown time; a plain cast would turn them into huge ones.
    return value < 0 ? 0 : secs_from_time_value(static_cast<std::uint64_t>(value));
}

namespace {

// Hands out memory until its budget is spent, then fails the allocation, which ends the parse.
class BudgetResource final : public boost::container::pmr::memory_resource {
public:
    explicit BudgetResource(std::size_t budget) : left_(budget) {}

private:
    // Boost.JSON may free a block with another alignment than it asked for (a key's characters), so
    // blocks of the default alignment or less come from the plain new whatever their alignment.
    static bool over_aligned(std::size_t alignment) { return alignment > __STDCPP_DEFAULT_NEW_ALIGNMENT__; }
    void* do_allocate(std::size_t bytes, std::size_t alignment) override {
        // Compared before subtracting, as left_ is unsigned and would wrap around.
        if (bytes > left_) throw std::bad_alloc();
        left_ -= bytes;
        return over_aligned(alignment) ? ::operator new(bytes, std::align_val_t(alignment))
                                       : ::operator new(bytes);
    }
    void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override {
        // Freed bytes return to the budget, so it limits the memory held at one time, not the sum
        // of all requests.
        left_ += bytes;
        if (over_aligned(alignment))
            ::operator delete(p, bytes, std::align_val_t(alignment));
        else
            ::operator delete(p, bytes);
    }
    // Blocks must go back to the resource that counted them, so only the same object is equal.
    bool do_is_equal(const memory_resource& other) const noexcept override { return this == &other; }

    std::size_t left_;
};

}  // namespace

std::size_t json_line_budget(std::size_t line_bytes) {
    // A line of 1000 bytes gets 16000 + 65536 = 81536 bytes unless the cap is lower. The fixed
    // part gives short lines room for the parser's own buffers.
    return std::min(kJsonBudgetCapBytes, 16 * line_bytes + 64 * 1024);
}

std::optional<json::value> parse_json_line(std::string_view line) {
    line = common::trim_unicode_whitespace(line);
    // Blank lines end here, among them the empty ones for_each_file_line delivers in place of
    // overlong lines.
    if (line.empty() || line.size() > kMaxJsonLineBytes) return std::nullopt;
    // One budget for the parser's work space and for the value: a line of many tiny elements takes many
    // times its length in values, and the parser holds them all before it builds their array.
    json::storage_ptr budget = json::make_shared_resource<BudgetResource>(json_line_budget(line.size()));
    try {
        // The constructor's resource serves the parser's temporary storage and the one given to
        // reset serves the resulting value; both are needed for the budget to cover everything.
        // The returned value shares ownership of the resource, so it stays usable after this
        // function ends.
        json::parser parser(budget);
        parser.reset(budget);
        std::error_code ec;
        // This form of write demands exactly one complete JSON text, so a line cut short or
        // followed by other text is an error. The parser's default nesting limit also bounds the
        // recursion of the search functions below.
        parser.write(line, ec);
        if (ec) return std::nullopt;
        return parser.release();
    } catch (const std::bad_alloc&) {
        // Running out of budget is treated like malformed JSON: the caller just skips the line.
        return std::nullopt;
    }
}

const json::value* member(const json::value& value, std::string_view key) {
    // Arrays, strings and numbers have no members and give null, so callers need not test the type
    // first.
    const auto* object = value.if_object();
    if (!object) return nullptr;
    return object->if_contains(key);
}

const json::value* member_path(const json::value& value, std::initializer_list<std::string_view> keys) {
    // With no keys the value itself is returned.
    const json::value* at = &value;
    for (auto key : keys) {
        at = member(*at, key);
        if (!at) return nullptr;
    }
    return at;
}

std::optional<std::string> string_member(const json::value& value, std::string_view key) {
    const auto* found = member(value, key);
    if (!found || !found->is_string()) return std::nullopt;
    return std::string(found->get_string());
}

std::optional<std::uint64_t> as_unsigned(const json::value& value) {
    // Boost.JSON stores an integer as signed when it fits, so 4 arrives as int64 and only values
    // above the signed range as uint64. Fractional numbers, 4.0 included, give nothing.
    if (value.is_uint64()) return value.get_uint64();
    if (value.is_int64() && value.get_int64() >= 0) return static_cast<std::uint64_t>(value.get_int64());
    return std::nullopt;
}

std::optional<std::uint64_t> unsigned_member(const json::value& value, std::string_view key) {
    const auto* found = member(value, key);
    if (!found) return std::nullopt;
    return as_unsigned(*found);
}

bool string_member_is(const json::value& value, std::string_view key, std::string_view expected) {
    const auto* found = member(value, key);
    return found && found->is_string() && found->get_string() == expected;
}

namespace {

// An object's members in key order (the stored order is the file's).
std::vector<const json::key_value_pair*> sorted_members(const json::object& object) {
    std::vector<const json::key_value_pair*> members;
    members.reserve(object.size());
    for (const auto& entry : object)
        members.push_back(&entry);
    std::stable_sort(members.begin(), members.end(),
                     [](const auto* a, const auto* b) { return a->key() < b->key(); });
    return members;
}

}  // namespace

std::optional<std::string> value_to_text(const json::value& value) {
    // A string is returned even when blank; only array elements are tested for visible text.
    if (value.is_string()) return std::string(value.get_string());
    if (const auto* array = value.if_array()) {
        std::string out;
        bool any = false;
        for (const auto& element : *array) {
            auto text = value_to_text(element);
            // Elements without text leave no blank line: [{"text":"a"},{"type":"image"},"b"] gives
            // "a", a newline and "b".
            if (!text || !has_visible_text(*text)) continue;
            if (any) out.push_back('\n');
            out += *text;
            any = true;
        }
        if (!any) return std::nullopt;
        return out;
    }
    if (value.is_object()) {
        // A "text" that is not a string does not end the search; "content" is tried next.
        if (const auto* text = member(value, "text"); text && text->is_string())
            return std::string(text->get_string());
        if (const auto* content = member(value, "content")) return value_to_text(*content);
    }
    return std::nullopt;
}

std::optional<std::string> extract_text(const json::value& value) {
    // These keys are tried in this order before any other member. {"message":{"content":"hi"}}
    // gives "hi", as value_to_text opens the object under "message".
    for (auto key : {"content", "text", "message"}) {
        if (const auto* found = member(value, key))
            if (auto text = value_to_text(*found)) return text;
    }
    // Then each member is searched the same way, depth first, up to the first that gives text.
    // Arrays are not entered here; they are read only as the value of one of the three keys.
    if (const auto* object = value.if_object()) {
        for (const auto* entry : sorted_members(*object))
            if (auto text = extract_text(entry->value())) return text;
    }
    return std::nullopt;
}

std::optional<std::string> find_string_for_keys(const json::value& value,
                                                std::initializer_list<std::string_view> keys) {
    if (const auto* array = value.if_array()) {
        for (const auto& element : *array)
            if (auto found = find_string_for_keys(element, keys)) return found;
        return std::nullopt;
    }
    const auto* object = value.if_object();
    if (!object) return std::nullopt;
    // The order of keys is their priority, and a match at this level wins over one deeper down. A
    // key holding something other than a string is passed over here but still searched below.
    for (auto key : keys)
        if (auto text = string_member(value, key)) return text;
    for (const auto* entry : sorted_members(*object))
        if (auto found = find_string_for_keys(entry->value(), keys)) return found;
    return std::nullopt;
}

void Lines::iterator::find_end() {
    // Both positions at the end of the text mark the finished iterator. An empty line inside the
    // text also has at_ equal to end_, but at_ is then less than the size.
    if (at_ >= text_.size()) {
        at_ = end_ = text_.size();
        return;
    }
    const auto newline = text_.find('\n', at_);
    end_ = newline == std::string_view::npos ? text_.size() : newline;
}

std::string_view Lines::iterator::operator*() const {
    auto line = text_.substr(at_, end_ - at_);
    // The "\r" is dropped only when a "\n" follows it; on an unfinished last line it stays, unlike
    // in for_each_file_line.
    if (end_ < text_.size() && line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

Lines::iterator& Lines::iterator::operator++() {
    // Steps over the newline. After "a\n" that is already the end of the text, so no empty line
    // follows a final newline.
    at_ = end_ < text_.size() ? end_ + 1 : text_.size();
    find_end();
    return *this;
}

}  // namespace quarn::server::agent_history

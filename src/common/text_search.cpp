#include "common/text_search.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <utf8proc.h>

#include <array>
#include <cstring>

#include "common/unicode_trim.hpp"
#include "core/utf8.hpp"

namespace quarn::common {

namespace {

// Bounds for one match attempt: enough for any sane pattern on a 2 MiB file, reached in well under a
// second by one that backtracks without end.
constexpr std::uint32_t kMatchLimit = 5'000'000;
constexpr std::uint32_t kDepthLimit = 100'000;
constexpr std::size_t kJitStackMax = 4u << 20;

constexpr std::array<char, 256> kAsciiLower = [] {
    std::array<char, 256> table{};
    for (int c = 0; c < 256; ++c)
        table[c] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return table;
}();

}  // namespace

bool is_word_char(char32_t c) {
    if (c < 0x80)
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (c > 0x10FFFF) return false;
    const auto category = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    return (category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_NO);
}

std::string lowercase_for_search(std::string_view text) {
    std::string out(text.size(), '\0');
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0, o = 0;
    while (i < n) {
        if (s[i] < 0x80) {
            out[o++] = kAsciiLower[s[i++]];
            continue;
        }
        const std::size_t len = core::utf8_sequence_length(s + i, n - i);
        if (len == 0) {
            out[o++] = static_cast<char>(s[i++]);
            continue;
        }
        utf8proc_int32_t c = 0;
        utf8proc_iterate(s + i, static_cast<utf8proc_ssize_t>(len), &c);
        i += len;
        // U+0130 lower-cases to two characters; every other mapping is one.
        std::array<utf8proc_uint8_t, 8> lowered{};
        utf8proc_ssize_t size = 0;
        if (c == 0x130) {
            size = utf8proc_encode_char('i', lowered.data());
            size += utf8proc_encode_char(0x307, lowered.data() + size);
        } else {
            size = utf8proc_encode_char(utf8proc_tolower(c), lowered.data());
        }
        // A longer lower case leaves less room for the rest, which may all be ASCII.
        if (o + static_cast<std::size_t>(size) + (n - i) > out.size())
            out.resize(o + static_cast<std::size_t>(size) + (n - i));
        std::memcpy(out.data() + o, lowered.data(), static_cast<std::size_t>(size));
        o += static_cast<std::size_t>(size);
    }
    out.resize(o);
    return out;
}

std::string escape_regex(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 2);
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        const bool plain = u >= 0x80 || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
                           (u >= '0' && u <= '9') || u == '_' || u == ' ';
        if (!plain && u >= 0x20 && u != 0x7F) out += '\\';
        out += c;
    }
    return out;
}

std::string find_pattern(std::string_view query, bool whole_word, bool use_regex) {
    std::string pattern = use_regex ? std::string(query) : escape_regex(query);
    if (whole_word) pattern = "\\b(?:" + pattern + ")\\b";
    return pattern;
}

std::optional<std::string> highlight_pattern(std::string_view query, bool whole_word, bool use_regex) {
    const auto trimmed = trim_unicode_whitespace(query);
    if (trimmed.empty()) return std::nullopt;
    if (use_regex) return whole_word ? "\\b(?:" + std::string(trimmed) + ")\\b" : std::string(trimmed);
    const auto escaped = escape_regex(trimmed);
    return whole_word ? "\\b" + escaped + "\\b" : escaped;
}

// ---- regular expressions ------------------------------------------------------------------------------

struct Regex::Impl {
    pcre2_code* code = nullptr;
    pcre2_match_context* context = nullptr;
    pcre2_jit_stack* jit_stack = nullptr;
    pcre2_match_data* data = nullptr;
    bool jit = false;

    ~Impl() {
        if (data) pcre2_match_data_free(data);
        if (context) pcre2_match_context_free(context);
        if (jit_stack) pcre2_jit_stack_free(jit_stack);
        if (code) pcre2_code_free(code);
    }
};

Regex::Regex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::~Regex() = default;

expected<Regex, std::string> Regex::compile(std::string_view pattern, RegexOptions options) {
    std::uint32_t flags = PCRE2_UTF | PCRE2_UCP;
    if (!options.case_sensitive) flags |= PCRE2_CASELESS;
    if (options.lines) flags |= PCRE2_MULTILINE;
    auto impl = std::make_unique<Impl>();
    pcre2_compile_context* compile_context = pcre2_compile_context_create(nullptr);
    if (options.lines) pcre2_set_newline(compile_context, PCRE2_NEWLINE_ANYCRLF);
    int error = 0;
    PCRE2_SIZE offset = 0;
    impl->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &error,
                               &offset, compile_context);
    pcre2_compile_context_free(compile_context);
    if (impl->code == nullptr) {
        std::array<PCRE2_UCHAR, 256> message{};
        pcre2_get_error_message(error, message.data(), message.size());
        return unexpected(std::string(reinterpret_cast<const char*>(message.data())) + " at offset " +
                          std::to_string(offset));
    }
    impl->jit = pcre2_jit_compile(impl->code, PCRE2_JIT_COMPLETE) == 0;
    impl->context = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(impl->context, kMatchLimit);
    pcre2_set_depth_limit(impl->context, kDepthLimit);
    if (impl->jit) {
        impl->jit_stack = pcre2_jit_stack_create(32 * 1024, kJitStackMax, nullptr);
        if (impl->jit_stack) pcre2_jit_stack_assign(impl->context, nullptr, impl->jit_stack);
    }
    impl->data = pcre2_match_data_create_from_pattern(impl->code, nullptr);
    if (impl->context == nullptr || impl->data == nullptr) return unexpected(std::string("out of memory"));
    return Regex(std::move(impl));
}

expected<std::optional<Regex::Match>, Regex::LimitExceeded> Regex::find(std::string_view subject,
                                                                        std::size_t from) const {
    const int found = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                                  from, PCRE2_NO_UTF_CHECK, impl_->data, impl_->context);
    if (found == PCRE2_ERROR_NOMATCH) return std::optional<Match>{};
    if (found == PCRE2_ERROR_MATCHLIMIT || found == PCRE2_ERROR_DEPTHLIMIT ||
        found == PCRE2_ERROR_HEAPLIMIT || found == PCRE2_ERROR_JIT_STACKLIMIT)
        return unexpected(LimitExceeded{});
    if (found < 0) return std::optional<Match>{};
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(impl_->data);
    // \K can put the start after the end; a match is never reported backwards.
    const std::size_t start = ovector[0], end = ovector[1] < ovector[0] ? ovector[0] : ovector[1];
    return std::optional(Match{start, end});
}

}  // namespace quarn::common

#include "server/files/find_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include "common/unicode_trim.hpp"
#include "core/utf8.hpp"
#include "server/files/literal_search.hpp"
#include "server/files/ordered_pool.hpp"
#include "server/files/path_text.hpp"

namespace quarn::server::files {

namespace {

using core::FileSearchMatch;
using LimitExceeded = TextMatcher::LimitExceeded;
using Hits = expected<std::vector<FileSearchMatch>, LimitExceeded>;

constexpr std::array<std::string_view, 9> kNeverEntered = {".git", ".hg",   ".svn",  "node_modules", "target",
                                                           "dist", "build", ".next", ".cache"};

bool is_continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The code point that starts at `at`, or the one that ends just before it.
char32_t decode_at(std::string_view text, std::size_t at) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    if (s[at] < 0x80) return s[at];
    const std::size_t len = core::utf8_sequence_length(s + at, text.size() - at);
    if (len == 0) return 0xFFFD;
    char32_t c = s[at] & (0xFF >> (len + 1));
    for (std::size_t i = 1; i < len; ++i)
        c = (c << 6) | (s[at + i] & 0x3F);
    return c;
}

char32_t decode_before(std::string_view text, std::size_t end) {
    std::size_t at = end - 1;
    while (at > 0 && is_continuation(text[at]))
        --at;
    return decode_at(text, at);
}

// The byte length of the character at `at` (1 past the end or for a stray byte).
std::size_t char_length(std::string_view text, std::size_t at) {
    if (at >= text.size()) return 1;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    if (s[at] < 0x80) return 1;
    return std::max<std::size_t>(1, core::utf8_sequence_length(s + at, text.size() - at));
}

// The offset in `line` of the character that lower-cases to the bytes at `lowered_offset`.
std::size_t original_offset(std::string_view line, std::size_t lowered_offset) {
    std::size_t original = 0, lowered = 0;
    while (original < line.size() && lowered < lowered_offset) {
        const std::size_t len = char_length(line, original);
        lowered += common::lowercase_for_search(line.substr(original, len)).size();
        original += len;
    }
    return original;
}

std::string_view without_cr(std::string_view line) {
    return line.ends_with('\r') ? line.substr(0, line.size() - 1) : line;
}

// A CR that does not end a line, where the line-wide expression would see a line break.
bool has_lone_cr(std::string_view text) {
    for (auto at = text.find('\r'); at != std::string_view::npos; at = text.find('\r', at + 1))
        if (at + 1 >= text.size() || text[at + 1] != '\n') return true;
    return false;
}

std::string show_line_breaks(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// The longest run of `text` without a line break (the first of equal ones).
std::string_view longest_line(std::string_view text) {
    std::string_view longest;
    for (std::size_t start = 0; start <= text.size();) {
        auto end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) end = text.size();
        if (end - start > longest.size()) longest = text.substr(start, end - start);
        start = end + 1;
    }
    return longest;
}

std::string_view without_trailing_slashes(std::string_view path) {
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    return path;
}

}  // namespace

// ---- patterns ----------------------------------------------------------------------------------------

std::vector<std::string> parse_patterns(std::string_view text) {
    std::vector<std::string> patterns;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find(',', start);
        if (end == std::string_view::npos) end = text.size();
        std::string piece(common::trim_unicode_whitespace(text.substr(start, end - start)));
        std::replace(piece.begin(), piece.end(), '\\', '/');
        if (!piece.empty()) patterns.push_back(std::move(piece));
        start = end + 1;
    }
    return patterns;
}

std::string normalize_newlines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string relative_path(std::string_view root, std::string_view path) {
    root = without_trailing_slashes(root);
    if (path == root) return "";
    if (path.starts_with(root) && (root == "/" || (path.size() > root.size() && path[root.size()] == '/'))) {
        path.remove_prefix(root == "/" ? 1 : root.size() + 1);
        while (path.starts_with('/'))
            path.remove_prefix(1);
    }
    return core::lossy_utf8(path);
}

bool wildcard_match(std::string_view pattern, std::string_view text) {
    std::size_t p = 0, t = 0;
    std::optional<std::size_t> star;
    std::size_t star_text = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            star_text = t;
        } else if (star) {
            p = *star + 1;
            t = ++star_text;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

bool matches_any_pattern(std::string_view path, std::string_view root,
                         const std::vector<std::string>& patterns) {
    if (patterns.empty()) return false;
    const std::string relative = relative_path(root, path);
    const auto slash = path.rfind('/');
    const std::string name =
        core::lossy_utf8(slash == std::string_view::npos ? path : path.substr(slash + 1));
    for (const auto& pattern : patterns) {
        if (wildcard_match(pattern, relative)) return true;
        if (pattern.find('/') == std::string::npos && wildcard_match(pattern, name)) return true;
        if (relative.starts_with(without_trailing_slashes(pattern))) return true;
    }
    return false;
}

bool is_never_entered(std::string_view folder_name) {
    return std::find(kNeverEntered.begin(), kNeverEntered.end(), folder_name) != kNeverEntered.end();
}

std::string bounded_hit_text(std::string_view line, std::size_t first_match) {
    if (line.size() <= kHitTextLimit) return std::string(line);
    std::size_t start = first_match > kHitTextBefore ? first_match - kHitTextBefore : 0;
    while (start < line.size() && is_continuation(line[start]))
        ++start;
    std::size_t end = std::min(line.size(), start + kHitTextLimit);
    while (end > start && end < line.size() && is_continuation(line[end]))
        --end;
    std::string out;
    if (start > 0) out += "\xE2\x80\xA6";
    out += line.substr(start, end - start);
    if (end < line.size()) out += "\xE2\x80\xA6";
    return out;
}

bool line_prefilter_safe(std::string_view pattern) {
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '\\') {
            if (i + 1 < pattern.size() &&
                std::string_view("AzZGK").find(pattern[i + 1]) != std::string_view::npos)
                return false;
            ++i;
        } else if (pattern[i] == '(' && i + 1 < pattern.size()) {
            const char next = pattern[i + 1];
            if (next == '*') return false;
            if (next == '?' && (i + 2 >= pattern.size() || pattern[i + 2] != ':')) return false;
        }
    }
    return true;
}

namespace {

// The end of the class that starts at `at` ("["), or npos.
std::size_t skip_class(std::string_view p, std::size_t at) {
    std::size_t i = at + 1;
    if (i < p.size() && p[i] == '^') ++i;
    if (i < p.size() && p[i] == ']') ++i;  // a "]" first is a member
    while (i < p.size()) {
        if (p[i] == '\\') {
            i += 2;
        } else if (p.substr(i, 2) == "[:") {
            const auto end = p.find(":]", i + 2);
            if (end == std::string_view::npos) return end;
            i = end + 2;
        } else if (p[i] == ']') {
            return i + 1;
        } else {
            ++i;
        }
    }
    return std::string_view::npos;
}

// The end of the group that starts at `at` ("("), or npos.
std::size_t skip_group(std::string_view p, std::size_t at) {
    if (p.substr(at, 3) == "(?#") {
        const auto end = p.find(')', at);
        return end == std::string_view::npos ? end : end + 1;
    }
    std::size_t depth = 0;
    for (std::size_t i = at; i < p.size();) {
        if (p[i] == '\\') {
            i += 2;
        } else if (p[i] == '[') {
            i = skip_class(p, i);
            if (i == std::string_view::npos) return i;
        } else if (p[i] == '(') {
            ++depth;
            ++i;
        } else if (p[i] == ')') {
            ++i;
            if (--depth == 0) return i;
        } else {
            ++i;
        }
    }
    return std::string_view::npos;
}

}  // namespace

std::vector<std::string> required_literals(std::string_view p) {
    if (p.find('|') != std::string_view::npos || p.find("\\Q") != std::string_view::npos) return {};
    std::vector<std::string> runs;
    std::string run;
    std::size_t last = 0;  // the bytes of the run's last character, which a quantifier takes back
    const auto end_run = [&] {
        if (!run.empty()) runs.push_back(std::move(run));
        run.clear();
        last = 0;
    };
    for (std::size_t i = 0; i < p.size();) {
        const auto c = static_cast<unsigned char>(p[i]);
        if (c == '\\') {
            if (i + 1 >= p.size()) return {};
            const auto e = static_cast<unsigned char>(p[i + 1]);
            if (e < 0x80 && !std::isalnum(e)) {  // an escaped sign is itself
                run += static_cast<char>(e);
                last = 1;
                i += 2;
                continue;
            }
            // Classes, assertions, references and characters by number: the run ends; their
            // arguments are passed over.
            end_run();
            i += 2;
            if (std::string_view("xopPNgk").find(static_cast<char>(e)) != std::string_view::npos &&
                i < p.size() && (p[i] == '{' || p[i] == '<' || p[i] == '\'')) {
                const char close = p[i] == '{' ? '}' : p[i] == '<' ? '>' : '\'';
                const auto end = p.find(close, i + 1);
                if (end == std::string_view::npos) return {};
                i = end + 1;
            } else if (e == 'x') {
                for (int n = 0; n < 2 && i < p.size() && std::isxdigit(static_cast<unsigned char>(p[i])); ++n)
                    ++i;
            } else if (e == 'p' || e == 'P' || e == 'c') {
                ++i;
            } else if (std::isdigit(e)) {
                while (i < p.size() && std::isdigit(static_cast<unsigned char>(p[i])))
                    ++i;
            }
            continue;
        }
        switch (c) {
            case '[':
                end_run();
                i = skip_class(p, i);
                if (i == std::string_view::npos) return {};
                continue;
            case '(': {
                if (p.substr(i, 2) == "(*") return {};
                // Inline options change what the rest means.
                if (p.substr(i, 2) == "(?") {
                    const auto kind = p.substr(i + 2, 2);
                    const bool plain = kind.starts_with(':') || kind.starts_with('=') ||
                                       kind.starts_with('!') || kind.starts_with('>') ||
                                       kind.starts_with('#') || kind == "<=" || kind == "<!" ||
                                       kind.starts_with("P<") || kind.starts_with('\'') ||
                                       (kind.starts_with('<') && kind.size() == 2 &&
                                        std::isalpha(static_cast<unsigned char>(kind[1])));
                    if (!plain) return {};
                }
                end_run();
                i = skip_group(p, i);
                if (i == std::string_view::npos) return {};
                continue;
            }
            case ')':
                return {};
            case '*':
            case '?':
                run.resize(run.size() - last);
                end_run();
                ++i;
                continue;
            case '{': {
                run.resize(run.size() - last);
                end_run();
                const auto end = p.find('}', i);
                i = end == std::string_view::npos ? i + 1 : end + 1;
                continue;
            }
            case '+':
            case '.':
            case '^':
            case '$':
                end_run();
                ++i;
                continue;
            default: {
                const std::size_t length = c < 0x80 ? 1 : std::max<std::size_t>(1, char_length(p, i));
                run.append(p.substr(i, length));
                last = length;
                i += length;
            }
        }
    }
    end_run();
    return runs;
}

std::string required_literal(std::string_view pattern) {
    std::string best;
    for (auto& run : required_literals(pattern))
        if (run.size() > best.size()) best = std::move(run);
    return best;
}

// ---- matching ----------------------------------------------------------------------------------------

expected<TextMatcher, std::string> TextMatcher::create(FindQuery query) {
    TextMatcher matcher;
    matcher.query_ = std::move(query);
    const auto& q = matcher.query_;
    matcher.multiline_ = q.query.find('\n') != std::string::npos;
    const common::RegexOptions options{.case_sensitive = q.case_sensitive};
    if (q.use_regex) {
        const auto pattern = common::find_pattern(q.query, q.whole_word, true);
        auto compiled = common::Regex::compile(pattern, options);
        if (!compiled) return unexpected("Invalid regex: " + compiled.error());
        matcher.line_regex_ = std::move(*compiled);
        if (!matcher.multiline_ && line_prefilter_safe(pattern)) {
            auto lines = common::Regex::compile(pattern, {.case_sensitive = q.case_sensitive, .lines = true});
            if (lines) matcher.buffer_regex_ = std::move(*lines);
        }
        if (matcher.multiline_) matcher.multiline_regex_ = common::Regex::compile(pattern, options).value();
        // The longest literal every match holds picks the lines worth matching, found as fast as a
        // literal query's hits; a file without any of the others needs no look at its lines either.
        // Without case only ASCII ones are looked for on the text itself.
        if (matcher.multiline_) return matcher;
        std::string longest;
        std::vector<std::string> others;
        for (auto& literal : required_literals(q.query)) {
            const bool ascii = std::all_of(literal.begin(), literal.end(),
                                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
            if (literal.size() < 3 || (!q.case_sensitive && !ascii)) continue;
            if (!q.case_sensitive)
                for (auto& c : literal)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (literal.size() > longest.size()) std::swap(literal, longest);
            if (!literal.empty()) others.push_back(std::move(literal));
        }
        if (longest.empty()) return matcher;
        matcher.lowered_ = longest;
        matcher.finder_.emplace(std::move(longest), !q.case_sensitive);
        for (auto& literal : others) {
            if (literal == matcher.lowered_) continue;
            matcher.other_literals_.emplace_back(literal, LiteralFinder(literal, !q.case_sensitive));
        }
        return matcher;
    }
    matcher.lowered_ = q.case_sensitive ? q.query : common::lowercase_for_search(q.query);
    matcher.ascii_ = std::all_of(matcher.lowered_.begin(), matcher.lowered_.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // Without case an ASCII literal is compared on the text itself; any other is looked for in a
    // lower-cased copy. Across lines only its longest line is looked for: every match holds that line
    // as it is, whatever line breaks the text has, so a text with CR needs no check of its own.
    const std::string_view sought = matcher.multiline_ ? longest_line(matcher.lowered_) : matcher.lowered_;
    if (!sought.empty()) matcher.finder_.emplace(std::string(sought), !q.case_sensitive && matcher.ascii_);
    if (matcher.multiline_) {
        auto compiled = common::Regex::compile(common::find_pattern(q.query, q.whole_word, false), options);
        if (!compiled) return unexpected("Invalid literal matcher: " + compiled.error());
        matcher.multiline_regex_ = std::move(*compiled);
    }
    return matcher;
}

expected<std::optional<std::size_t>, LimitExceeded> TextMatcher::match_line(std::string_view line) const {
    if (line_regex_) {
        auto found = line_regex_->find(line);
        if (!found) return unexpected(found.error());
        if (!*found) return std::optional<std::size_t>{};
        return std::optional((*found)->start);
    }
    std::string lowered_line;
    std::string_view hay = line;
    if (!query_.case_sensitive) {
        lowered_line = common::lowercase_for_search(line);
        hay = lowered_line;
    }
    const std::string_view needle = lowered_;
    std::optional<std::size_t> at;
    for (std::size_t from = 0;;) {
        const auto found = hay.find(needle, from);
        if (found == std::string_view::npos) break;
        const std::size_t end = found + needle.size();
        if (!query_.whole_word || ((found == 0 || !common::is_word_char(decode_before(hay, found))) &&
                                   (end >= hay.size() || !common::is_word_char(decode_at(hay, end))))) {
            at = found;
            break;
        }
        from = end;
    }
    if (!at) return std::optional<std::size_t>{};
    // The window of a long line needs the offset in the line as it is.
    if (hay.data() != line.data() && line.size() > kHitTextLimit) at = original_offset(line, *at);
    return at;
}

// Candidates come from `next_candidate(hay, from)` over `hay` (the text itself, or lower-cased with the
// same lines): each names a line that may match, which match_line() then decides on, unless
// `direct(at, line_end)` says the candidate at `at` of the text itself is the line's first match.
template <class Candidates, class Direct>
Hits TextMatcher::confirm(std::string_view text, std::string_view hay, std::size_t limit,
                          Candidates next_candidate, Direct direct) const {
    std::vector<FileSearchMatch> hits;
    const bool same = hay.data() == text.data();
    std::size_t hay_line = 0, text_line = 0, from = 0;
    std::uint32_t number = 1;
    while (hits.size() < limit && from <= hay.size()) {
        auto candidate = next_candidate(hay, from);
        if (!candidate) return unexpected(candidate.error());
        if (!*candidate) break;
        const std::size_t at = **candidate;
        const void* before = at == 0 ? nullptr : ::memrchr(hay.data() + from, '\n', at - from);
        const std::size_t start =
            before == nullptr ? from
                              : static_cast<std::size_t>(static_cast<const char*>(before) - hay.data()) + 1;
        if (start >= hay.size() && (hay.empty() || hay.back() == '\n')) break;  // past the last line
        if (same) {
            number += static_cast<std::uint32_t>(count_newlines(hay.substr(hay_line, start - hay_line)));
            hay_line = text_line = start;
        } else {
            while (hay_line < start) {
                hay_line = hay.find('\n', hay_line) + 1;
                text_line = text.find('\n', text_line) + 1;
                ++number;
            }
        }
        const auto text_end = text.find('\n', text_line);
        const auto line = without_cr(
            text.substr(text_line, text_end == std::string_view::npos ? text.npos : text_end - text_line));
        if (same && direct(at, text_end == std::string_view::npos ? text.size() : text_end)) {
            hits.push_back(FileSearchMatch{number, bounded_hit_text(line, at - start)});
        } else {
            auto matched = match_line(line);
            if (!matched) return unexpected(matched.error());
            if (*matched) hits.push_back(FileSearchMatch{number, bounded_hit_text(line, **matched)});
        }
        const auto end = same ? text_end : hay.find('\n', start);
        if (end == std::string_view::npos) break;
        from = end + 1;
    }
    return hits;
}

Hits TextMatcher::search_line_by_line(std::string_view text, std::size_t limit) const {
    std::vector<FileSearchMatch> hits;
    std::uint32_t number = 0;
    for (std::size_t start = 0; start < text.size() && hits.size() < limit;) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        ++number;
        const auto line = without_cr(text.substr(start, end - start));
        auto matched = match_line(line);
        if (!matched) return unexpected(matched.error());
        if (*matched) hits.push_back(FileSearchMatch{number, bounded_hit_text(line, **matched)});
        start = end + 1;
    }
    return hits;
}

Hits TextMatcher::across_lines(std::string_view text, std::size_t limit) const {
    std::vector<FileSearchMatch> hits;
    std::size_t counted = 0;
    std::uint32_t number = 1;
    for (std::size_t from = 0; from <= text.size() && hits.size() < limit;) {
        auto found = multiline_regex_->find(text, from);
        if (!found) return unexpected(found.error());
        if (!*found) break;
        const auto [start, end] = **found;
        number += static_cast<std::uint32_t>(std::count(text.begin() + counted, text.begin() + start, '\n'));
        counted = start;
        hits.push_back(
            FileSearchMatch{number, bounded_hit_text(show_line_breaks(text.substr(start, end - start)), 0)});
        from = end > start ? end : end + char_length(text, end);
    }
    return hits;
}

bool TextMatcher::surely_without_hits(std::string_view text) const {
    if (!finder_) return false;
    if (!query_.case_sensitive && !query_.use_regex && !ascii_) return false;
    // A caseless literal outside ASCII is looked for in a lower-cased copy; and some characters outside
    // ASCII match ASCII letters without case.
    const auto decides = [&](const std::string& literal) {
        if (query_.case_sensitive) return true;
        return !(literal.find('k') != std::string::npos &&
                 text.find("\xE2\x84\xAA") != std::string_view::npos) &&
               !(literal.find('i') != std::string::npos && text.find("\xC4\xB0") != std::string_view::npos) &&
               !(literal.find('s') != std::string::npos && text.find("\xC5\xBF") != std::string_view::npos);
    };
    if (decides(lowered_) && !finder_->find(text)) return true;
    for (const auto& [literal, finder] : other_literals_)
        if (decides(literal) && !finder.find(text)) return true;
    return false;
}

Hits TextMatcher::search(std::string_view text, std::size_t limit) const {
    if (limit == 0) return std::vector<FileSearchMatch>{};
    if (multiline_) {
        // Most files hold no CR: no normalized copy for them.
        if (std::memchr(text.data(), '\r', text.size()) == nullptr) return across_lines(text, limit);
        return across_lines(normalize_newlines(text), limit);
    }
    if (query_.use_regex) {
        // Without case the expression also matches "k" to the Kelvin sign and "s" to the long s.
        if (finder_ && (query_.case_sensitive || (!(lowered_.find('k') != std::string::npos &&
                                                    text.find("\xE2\x84\xAA") != std::string_view::npos) &&
                                                  !(lowered_.find('s') != std::string::npos &&
                                                    text.find("\xC5\xBF") != std::string_view::npos)))) {
            return confirm(
                text, text, limit,
                [this](std::string_view hay, std::size_t from) {
                    return expected<std::optional<std::size_t>, LimitExceeded>(finder_->find(hay, from));
                },
                [](std::size_t, std::size_t) { return false; });
        }
        if (!buffer_regex_ || has_lone_cr(text)) return search_line_by_line(text, limit);
        // Without CR in the text, a match that ends within its line is what the expression finds in the
        // line alone: nothing beyond the line took part in it, and nowhere earlier in the line matched.
        const bool no_cr = std::memchr(text.data(), '\r', text.size()) == nullptr;
        std::size_t match_end = 0;
        // A limit reached on the whole text may not be reached line by line.
        auto hits = confirm(
            text, text, limit,
            [&](std::string_view hay,
                std::size_t from) -> expected<std::optional<std::size_t>, LimitExceeded> {
                auto found = buffer_regex_->find(hay, from);
                if (!found) return unexpected(found.error());
                if (!*found) return std::optional<std::size_t>{};
                match_end = (*found)->end;
                return std::optional((*found)->start);
            },
            [&](std::size_t, std::size_t line_end) { return no_cr && match_end <= line_end; });
        return hits ? std::move(hits) : search_line_by_line(text, limit);
    }
    // Most literals are plain ASCII: compared without case on the text itself, no lower-cased copy. Only
    // two characters outside ASCII lower-case into it: the Kelvin sign ("k") and U+0130 ("i").
    const bool on_text =
        query_.case_sensitive ||
        (ascii_ &&
         !(lowered_.find('k') != std::string::npos && text.find("\xE2\x84\xAA") != std::string_view::npos) &&
         !(lowered_.find('i') != std::string::npos && text.find("\xC4\xB0") != std::string_view::npos));
    std::string lowered;
    std::string_view hay = text;
    if (!on_text) {
        lowered = common::lowercase_for_search(text);
        hay = lowered;
    }
    const auto next = [this](std::string_view hay, std::size_t from) {
        return expected<std::optional<std::size_t>, LimitExceeded>(finder_->find(hay, from));
    };
    // On the text itself the literal's first place in a line is the line's hit, unless only whole words
    // count.
    const bool first_in_line = on_text && !query_.whole_word;
    return confirm(text, hay, limit, next,
                   [first_in_line](std::size_t, std::size_t) { return first_in_line; });
}

// ---- the walk ----------------------------------------------------------------------------------------

namespace {

// Files searched as one task: few enough that a walk cut short wastes little, enough that taking a
// task costs nothing next to its work.
constexpr std::size_t kBatchFiles = 16;

// A thread's file buffer: grown as files need, never cleared.
struct FileBuffer {
    std::unique_ptr<char[]> data;
    std::size_t capacity = 0;

    void reserve(std::size_t size, std::size_t keep) {
        if (size <= capacity) return;
        auto grown = std::make_unique_for_overwrite<char[]>(size);
        std::memcpy(grown.get(), data.get(), keep);
        data = std::move(grown);
        capacity = size;
    }
};

// What every thread of one search reads.
struct Context {
    std::string root;  // the search root, for relative paths
    std::vector<std::string> includes;
    std::vector<std::string> excludes;
    std::vector<TextMatcher> matchers;  // one per thread: a regex's scratch space is its own
    std::vector<FileBuffer> buffers;    // one per thread
    std::uint64_t max_results = 0;
    std::atomic<std::uint64_t> results{0};  // reported so far
    std::atomic<std::uint64_t> found{0};    // found by every thread, in walk order or not
};

struct FileOutcome {
    bool searched = false;                        // else the consumer searches it when it gets there
    std::optional<core::FileSearchResult> found;  // with at least one hit
    bool over_limit = false;                      // the regex gave up
    std::uint64_t limit = 0;                      // the hits it was searched for
};

// The result of one file, without its matches: its name (its relative path when it has none) and its
// relative path.
core::FileSearchResult file_result(const Context& context, const std::string& path, const std::string& name) {
    std::string shown = core::lossy_utf8(name);
    auto relative = relative_path(context.root, path);
    return core::FileSearchResult{
        shown.empty() ? relative : std::move(shown), std::move(relative), {}, std::nullopt};
}

// One file, `name` in the folder open as `dir` (`path` for its shown names), searched for at most
// `limit` hits.
FileOutcome search_file(Context& context, unsigned worker, int dir, const std::string& path,
                        const std::string& name, std::uint64_t limit) {
    FileOutcome outcome;
    outcome.searched = true;
    outcome.limit = limit;
    // Non-blocking: a FIFO put in the file's place cannot hold the walk.
    const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return outcome;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > kFindMaxFileSize)
        return outcome;
    FileBuffer& buffer = context.buffers[worker];
    // One byte more than the size, so that a file grown meanwhile is seen.
    std::size_t want = static_cast<std::size_t>(st.st_size) + 1;
    buffer.reserve(want, 0);
    std::size_t filled = 0;
    for (;;) {
        if (filled == want) {
            if (want > kFindMaxFileSize) return outcome;  // grew past the limit meanwhile
            want = std::min<std::size_t>(want * 2, kFindMaxFileSize + 1);
            buffer.reserve(want, filled);
        }
        const ssize_t n = ::read(fd, buffer.data.get() + filled, want - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return outcome;
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
        // A short read of the size the file had is its end: no second read to be told so.
        if (filled < want && filled == static_cast<std::size_t>(st.st_size)) break;
    }
    const std::string_view text(buffer.data.get(), filled);
    // Most files do not hold the query: they need no check of their text.
    if (context.matchers[worker].surely_without_hits(text) || !valid_utf8_text(text)) return outcome;
    auto hits = context.matchers[worker].search(text, static_cast<std::size_t>(limit));
    if (!hits) {
        outcome.over_limit = true;
        return outcome;
    }
    if (hits->empty()) return outcome;
    outcome.found = file_result(context, path, name);
    outcome.found->matches = std::move(*hits);
    return outcome;
}

// A folder open for openat(), closed at the end of the scope; -1 when it cannot be opened.
struct OpenFolder {
    int fd;
    explicit OpenFolder(const std::string& path)
        : fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
    ~OpenFolder() {
        if (fd >= 0) ::close(fd);
    }
    OpenFolder(const OpenFolder&) = delete;
    OpenFolder& operator=(const OpenFolder&) = delete;
};

struct BatchFile {
    std::string name;
    bool searched = false;  // the patterns let it through
    FileOutcome outcome;
};

// A run of regular files of one folder, in its order. Each file is claimed before it is searched, so
// that the consumer can share the work of a batch a worker is running.
class FileBatch : public OrderedPool::Task {
public:
    FileBatch(Context& context, std::string folder) : context_(context), folder_(std::move(folder)) {}

    std::vector<BatchFile> files;

    std::string path_of(const BatchFile& file) const { return join_path(folder_, file.name); }
    const std::string& folder() const { return folder_; }

    // Once every file is in, before the batch is offered.
    void seal() { claims_ = std::make_unique<std::atomic<int>[]>(files.size()); }

    void run(OrderedPool& pool, unsigned worker) override {
        // Hits found before a file in this batch are reported before it: the file needs no more than
        // what is left after them.
        const std::uint64_t reported = context_.results.load(std::memory_order_relaxed);
        std::uint64_t limit = reported < context_.max_results ? context_.max_results - reported : 0;
        const OpenFolder dir(folder_);
        if (dir.fd < 0) return;
        for (std::size_t i = 0; i < files.size(); ++i) {
            auto& file = files[i];
            // Once the threads have found enough hits, the walk most likely ends before the files not
            // searched yet; any it does reach, the consumer searches then.
            if (limit == 0 || pool.stopping() ||
                context_.found.load(std::memory_order_relaxed) >= context_.max_results)
                return;
            if (!file.searched) continue;
            int expected = Free;
            if (!claims_[i].compare_exchange_strong(expected, Searching, std::memory_order_acquire))
                continue;  // the consumer has it
            file.outcome = search_file(context_, worker, dir.fd, path_of(file), file.name, limit);
            if (file.outcome.found) {
                const auto& matches = file.outcome.found->matches;
                limit -= std::min<std::uint64_t>(limit, matches.size());
                context_.found.fetch_add(matches.size(), std::memory_order_relaxed);
                for (const auto& match : matches)
                    held_ += match.text.size() + sizeof match;
            }
            claims_[i].store(Searched, std::memory_order_release);
        }
    }

    std::size_t held_bytes() const override { return held_; }

    // Consumer, while a worker runs the batch: file `index`'s outcome, to be taken from (searched, or to
    // be searched there). Nothing while the worker is searching it.
    FileOutcome* outcome_while_running(std::size_t index) {
        int state = Free;
        if (claims_[index].compare_exchange_strong(state, Consumer, std::memory_order_acquire) ||
            state != Searching)
            return &files[index].outcome;
        return nullptr;
    }

    // Consumer: searches the first file after `index` that nobody has taken yet, for at most `limit`
    // hits. False when there is none.
    bool search_ahead(std::size_t index, std::uint64_t limit) {
        for (std::size_t i = index + 1; i < files.size(); ++i) {
            if (!files[i].searched) continue;
            int state = Free;
            if (!claims_[i].compare_exchange_strong(state, Consumer, std::memory_order_acquire)) continue;
            const OpenFolder dir(folder_);
            files[i].outcome = search_file(context_, 0, dir.fd, path_of(files[i]), files[i].name, limit);
            return true;
        }
        return false;
    }

private:
    enum Claim : int { Free, Searching, Searched, Consumer };

    Context& context_;
    std::string folder_;
    std::unique_ptr<std::atomic<int>[]> claims_;
    std::size_t held_ = 0;  // what the worker's outcomes hold, for held_bytes()
};

// One folder's entries in its order: runs of files and the folders to enter. The consumer lists the
// folder itself when the worker that has it takes too long (it may have lost its core): whichever of
// the two finishes first has its listing used and its entries offered; the other's is dropped.
class FolderListing : public OrderedPool::Task {
public:
    struct Item {
        std::shared_ptr<FolderListing> folder;
        std::shared_ptr<FileBatch> files;
    };
    struct Listed {
        std::optional<std::string> error;
        std::vector<Item> items;
    };

    FolderListing(Context& context, std::string path, WalkKey key)
        : key(std::move(key)), context_(context), path_(std::move(path)) {}

    const WalkKey key;  // its place in walk order

    void run(OrderedPool& pool, unsigned worker) override {
        std::vector<Offer> offers;
        by_run_ = list(pool, offers);
        listed_bytes_ = by_run_.items.size() * sizeof(Item);
        // Past its claim the listing is the consumer's to read: this thread keeps to its own offers.
        if (pool.stopping() || !claim(ByRun)) return;
        for (auto& offer : offers) {
            pool.submit(offer.task, offer.key);
            if (worker != 0 && offer.files) own_files_.push_back(std::move(offer.files));
        }
    }

    // The folder's own files come next in walk order: the thread that listed them searches those no
    // other thread has taken meanwhile.
    void then(OrderedPool& pool, unsigned worker) override {
        for (const auto& files : own_files_)
            if (!pool.run_here(*files, worker)) break;
        own_files_.clear();
    }

    std::size_t held_bytes() const override { return listed_bytes_; }

    // Consumer: the listing, once run() has made it or once the consumer, here, has made its own; the
    // consumer may take from it. Nothing while run() is still listing and `take_over` is false.
    Listed* listed(OrderedPool& pool, bool take_over) {
        const int claimed = claimed_.load(std::memory_order_acquire);
        if (claimed != Unclaimed) return claimed == ByRun ? &by_run_ : &by_consumer_;
        if (!take_over) return nullptr;
        std::vector<Offer> offers;
        by_consumer_ = list(pool, offers);
        if (!claim(ByConsumer)) return &by_run_;
        for (auto& offer : offers)
            pool.submit(offer.task, offer.key);
        return &by_consumer_;
    }

private:
    enum Claim : int { Unclaimed, ByRun, ByConsumer };

    // An entry to hand to the pool, kept apart from the listing by the thread that made it.
    struct Offer {
        std::shared_ptr<OrderedPool::Task> task;
        WalkKey key;
        std::shared_ptr<FileBatch> files;  // when it is a run of files
    };

    bool claim(Claim who) {
        int expected = Unclaimed;
        return claimed_.compare_exchange_strong(expected, who, std::memory_order_acq_rel);
    }

    // The entries in the system's order, each with its key; batches sealed, ready to be searched.
    Listed list(const OrderedPool& pool, std::vector<Offer>& offers) {
        Listed listed;
        auto& items = listed.items;
        DIR* dir = ::opendir(path_.c_str());
        if (dir == nullptr) {
            listed.error = std::error_code(errno, std::generic_category()).message();
            return listed;
        }
        struct Closer {
            DIR* dir;
            ~Closer() { ::closedir(dir); }
        } closer{dir};
        auto next_key = [&] {
            WalkKey child = key;
            child.push_back(static_cast<std::uint32_t>(items.size()));
            return child;
        };
        while (const dirent* entry = ::readdir(dir)) {
            if (pool.stopping()) return listed;
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            unsigned char type = entry->d_type;
            if (type == DT_UNKNOWN) {
                struct stat st {};
                if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
            }
            if (type == DT_DIR) {
                if (is_never_entered(name)) continue;
                std::string child = join_path(path_, name);
                if (matches_any_pattern(child, context_.root, context_.excludes)) continue;
                items.push_back(
                    Item{std::make_shared<FolderListing>(context_, std::move(child), next_key()), nullptr});
            } else if (type == DT_REG) {
                if (items.empty() || !items.back().files || items.back().files->files.size() >= kBatchFiles)
                    items.push_back(Item{nullptr, std::make_shared<FileBatch>(context_, path_)});
                const std::string child = join_path(path_, name);
                const bool searched = !matches_any_pattern(child, context_.root, context_.excludes) &&
                                      (context_.includes.empty() ||
                                       matches_any_pattern(child, context_.root, context_.includes));
                items.back().files->files.push_back(BatchFile{std::string(name), searched, {}});
            }
        }
        // Offered once whole: a batch is not searched while files are still added to it.
        offers.reserve(items.size());
        for (std::uint32_t i = 0; i < items.size(); ++i) {
            WalkKey child = key;
            child.push_back(i);
            if (items[i].folder) {
                offers.push_back(Offer{items[i].folder, std::move(child), nullptr});
            } else {
                items[i].files->seal();
                offers.push_back(Offer{items[i].files, std::move(child), items[i].files});
            }
        }
        return listed;
    }

    Context& context_;
    std::string path_;
    std::atomic<int> claimed_{Unclaimed};
    Listed by_run_;       // written by run() alone, before its claim
    Listed by_consumer_;  // written by the consumer alone, before its claim
    std::size_t listed_bytes_ = 0;
    std::vector<std::shared_ptr<FileBatch>> own_files_;  // run()'s own, apart from the listing
};

// Takes the outcomes in walk order and applies the limits as a walk on one thread would.
struct Merge {
    // How long the consumer waits for a file a worker is searching before it searches it as well.
    static constexpr std::chrono::microseconds kPatience{1000};

    Context& context;
    OrderedPool& pool;
    const std::function<void(core::FileSearchResult)>& sink;
    const std::function<bool()>& should_stop;
    std::size_t files_scanned = 0;
    std::uint64_t results = 0;
    bool stopped = false;
    std::vector<std::shared_ptr<OrderedPool::Task>> taken_over;  // read while their workers still ran them

    bool done() {
        if (should_stop()) stopped = true;
        return stopped || results >= context.max_results || files_scanned >= kFindMaxFiles;
    }

    expected<void, std::string> folder(const std::shared_ptr<FolderListing>& listing) {
        if (done()) return {};
        FolderListing::Listed listed = std::move(take(listing));
        if (listed.error) return unexpected(*listed.error);
        for (auto& item : listed.items) {
            if (done()) return {};
            if (item.folder) {
                auto walked = folder(item.folder);
                item.folder.reset();
                if (!walked) return walked;
                continue;
            }
            consume_finished();
            FileBatch& batch = *item.files;
            const bool ran = pool.run_unless_taken(batch);
            if (ran)
                pool.consumed(batch);
            else
                taken_over.push_back(item.files);  // consumed once its worker is done with it
            for (std::size_t i = 0; i < batch.files.size(); ++i) {
                if (done()) return {};
                ++files_scanned;
                auto& file = batch.files[i];
                if (!file.searched) continue;
                FileOutcome own;
                FileOutcome* outcome = ran ? &file.outcome : settle(batch, i);
                if (auto reported = report(batch, file, outcome ? *outcome : own); !reported) return reported;
            }
            item.files.reset();
        }
        return {};
    }

    // The tasks read while their workers still ran them, once those are done.
    void consume_finished() {
        std::erase_if(taken_over, [&](const std::shared_ptr<OrderedPool::Task>& task) {
            if (!OrderedPool::done(*task)) return false;
            pool.consumed(*task);
            return true;
        });
    }

    // A folder's listing: run here when no worker has taken it; while one lists it, the consumer runs
    // the next tasks due, and past kPatience lists the folder itself, since the walk cannot go on
    // without it.
    FolderListing::Listed& take(const std::shared_ptr<FolderListing>& listing) {
        consume_finished();
        const auto since = std::chrono::steady_clock::now();
        const bool ran = pool.run_unless_taken(*listing);
        FolderListing::Listed* listed = nullptr;
        while (!(listed = listing->listed(pool, ran || std::chrono::steady_clock::now() - since > kPatience)))
            if (!pool.run_next()) std::this_thread::yield();
        if (OrderedPool::done(*listing))
            pool.consumed(*listing);
        else
            taken_over.push_back(listing);
        return *listed;
    }

    // File `index` of a batch a worker is running: its outcome once the worker has searched it; while
    // it searches, the consumer searches the batch's next files, or runs other tasks due. Nothing when
    // the worker has held the file for longer than a file takes: it may have lost its core to another
    // process, and the walk cannot report past it; the consumer then searches the file as well.
    FileOutcome* settle(FileBatch& batch, std::size_t index) {
        const auto since = std::chrono::steady_clock::now();
        for (;;) {
            if (auto* outcome = batch.outcome_while_running(index)) return outcome;
            if (std::chrono::steady_clock::now() - since > kPatience) return nullptr;
            if (!batch.search_ahead(index, context.max_results - results) && !pool.run_next())
                std::this_thread::yield();
        }
    }

    // `outcome`: the file's, as a worker left it, or not searched yet.
    expected<void, std::string> report(const FileBatch& batch, const BatchFile& file, FileOutcome& outcome) {
        if (should_stop()) {
            stopped = true;
            return {};
        }
        const std::uint64_t left = context.max_results - results;
        // Searched for more hits than are left, the regex may have given up past the lines needed.
        if (!outcome.searched || (outcome.over_limit && outcome.limit > left)) {
            const OpenFolder dir(batch.folder());
            outcome = search_file(context, 0, dir.fd, batch.path_of(file), file.name, left);
        }
        if (outcome.over_limit) {
            // One file the expression cannot decide on is reported as skipped; the others' hits stand.
            auto skipped = file_result(context, batch.path_of(file), file.name);
            skipped.skipped = kRegexLimitSkipped;
            sink(std::move(skipped));
            return {};
        }
        if (!outcome.found) return {};
        auto& matches = outcome.found->matches;
        if (matches.size() > left) matches.resize(static_cast<std::size_t>(left));
        results += matches.size();
        context.results.store(results, std::memory_order_relaxed);
        sink(std::move(*outcome.found));
        return {};
    }
};

}  // namespace

FindOutcome find_in_files(const FindRequest& request, const std::function<void(core::FileSearchResult)>& sink,
                          const std::function<bool()>& should_stop) {
    const std::string query(common::trim_unicode_whitespace(normalize_newlines(request.query)));
    if (query.empty()) return {};
    struct stat st {};
    if (::stat(request.root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return FindOutcome{std::string("Search root is not a directory"), false};
    const FindQuery find_query{query, request.case_sensitive, request.whole_word, request.use_regex};
    auto matcher = TextMatcher::create(find_query);
    if (!matcher) return FindOutcome{matcher.error(), false};

    const unsigned threads = request.threads == 0 ? walk_threads() : request.threads;
    Context context;
    context.root = request.root;
    context.excludes = parse_patterns(request.exclude);
    context.max_results =
        request.max_results == 0 ? kFindDefaultResults : std::min(request.max_results, kFindMostResults);
    context.matchers.push_back(std::move(*matcher));
    for (unsigned i = 1; i < threads; ++i)
        context.matchers.push_back(TextMatcher::create(find_query).value());
    context.buffers.resize(threads);
    // An include naming a folder makes it a search root; one naming a file becomes its relative path.
    std::vector<std::string> roots;
    for (auto& pattern : parse_patterns(request.include)) {
        const std::string path = pattern.starts_with('/') ? pattern : join_path(request.root, pattern);
        struct stat named {};
        if (::stat(path.c_str(), &named) == 0 && S_ISDIR(named.st_mode)) {
            if (std::find(roots.begin(), roots.end(), path) == roots.end()) roots.push_back(path);
        } else if (::stat(path.c_str(), &named) == 0) {
            context.includes.push_back(relative_path(request.root, path));
        } else {
            context.includes.push_back(std::move(pattern));
        }
    }
    if (roots.empty()) roots.push_back(request.root);

    OrderedPool pool(threads);
    std::vector<std::shared_ptr<FolderListing>> listings;
    for (std::uint32_t i = 0; i < roots.size(); ++i) {
        listings.push_back(std::make_shared<FolderListing>(context, roots[i], WalkKey{i}));
        pool.submit(listings.back(), WalkKey{i});
    }
    Merge merge{context, pool, sink, should_stop};
    FindOutcome outcome;
    for (auto& listing : listings) {
        if (merge.done()) break;
        if (auto walked = merge.folder(listing); !walked) {
            outcome.error = walked.error();
            break;
        }
        listing.reset();
    }
    pool.stop();
    outcome.stopped = merge.stopped;
    return outcome;
}

}  // namespace quarn::server::files

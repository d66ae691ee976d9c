#include "server/files/find_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/unicode_trim.hpp"
#include "core/utf8.hpp"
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

std::string_view without_trailing_slashes(std::string_view path) {
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    return path;
}

// How rare a byte is in source text and prose, roughly: the search anchors on the rarest byte of a
// literal, so that memchr skips far between candidates.
int byte_rank(unsigned char c) {
    static constexpr std::string_view kCommon = " etaoinsrhldcumfpgwybv,._kxjqz";  // most common first
    const auto at = kCommon.find(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    return at == std::string_view::npos ? 0 : static_cast<int>(kCommon.size() - at);
}

}  // namespace

std::optional<std::size_t> find_ascii_caseless(std::string_view hay, std::size_t from,
                                               std::string_view needle, std::size_t anchor) {
    const auto lower = [](unsigned char c) {
        return static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    };
    const unsigned char a = static_cast<unsigned char>(needle[anchor]);
    const unsigned char b = a >= 'a' && a <= 'z' ? static_cast<unsigned char>(a - 32) : a;
    const char* data = hay.data();
    const char* end = data + hay.size();
    // Next occurrences of the anchor byte in either case, each searched only once it was passed.
    const char* next_a = nullptr;
    const char* next_b = nullptr;
    std::size_t at = from + anchor;
    while (at < hay.size()) {
        if (next_a == nullptr || next_a < data + at)
            next_a = static_cast<const char*>(
                std::memchr(data + at, a, static_cast<std::size_t>(end - data - at)));
        if (a != b && (next_b == nullptr || next_b < data + at))
            next_b = static_cast<const char*>(
                std::memchr(data + at, b, static_cast<std::size_t>(end - data - at)));
        const char* hit = a == b ? next_a
                                 : (next_a == nullptr   ? next_b
                                    : next_b == nullptr ? next_a
                                                        : std::min(next_a, next_b));
        if (hit == nullptr) return std::nullopt;
        const std::size_t start = static_cast<std::size_t>(hit - data) - anchor;
        if (start + needle.size() > hay.size()) return std::nullopt;
        bool same = true;
        for (std::size_t i = 0; same && i < needle.size(); ++i)
            same =
                lower(static_cast<unsigned char>(data[start + i])) == static_cast<unsigned char>(needle[i]);
        if (same) return start;
        at = static_cast<std::size_t>(hit - data) + 1;
    }
    return std::nullopt;
}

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
        return matcher;
    }
    matcher.lowered_ = q.case_sensitive ? q.query : common::lowercase_for_search(q.query);
    if (std::all_of(matcher.lowered_.begin(), matcher.lowered_.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::size_t anchor = 0;
        for (std::size_t i = 1; i < matcher.lowered_.size(); ++i)
            if (byte_rank(static_cast<unsigned char>(matcher.lowered_[i])) <
                byte_rank(static_cast<unsigned char>(matcher.lowered_[anchor])))
                anchor = i;
        matcher.ascii_anchor_ = anchor;
    }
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
// same lines): each names a line that may match, which match_line() then decides on.
template <class Candidates>
Hits TextMatcher::confirm(std::string_view text, std::string_view hay, std::size_t limit,
                          Candidates next_candidate) const {
    std::vector<FileSearchMatch> hits;
    const bool same = hay.data() == text.data();
    std::size_t hay_line = 0, text_line = 0, from = 0;
    std::uint32_t number = 1;
    while (hits.size() < limit && from <= hay.size()) {
        auto candidate = next_candidate(hay, from);
        if (!candidate) return unexpected(candidate.error());
        if (!*candidate) break;
        const std::size_t at = **candidate;
        const std::size_t start = at == 0 ? 0 : hay.rfind('\n', at - 1) + 1;    // npos + 1 == 0
        if (start >= hay.size() && (hay.empty() || hay.back() == '\n')) break;  // past the last line
        while (hay_line < start) {
            hay_line = hay.find('\n', hay_line) + 1;
            if (!same) text_line = text.find('\n', text_line) + 1;
            ++number;
        }
        if (same) text_line = hay_line;
        const auto text_end = text.find('\n', text_line);
        const auto line = without_cr(
            text.substr(text_line, text_end == std::string_view::npos ? text.npos : text_end - text_line));
        auto matched = match_line(line);
        if (!matched) return unexpected(matched.error());
        if (*matched) hits.push_back(FileSearchMatch{number, bounded_hit_text(line, **matched)});
        const auto end = hay.find('\n', start);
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

Hits TextMatcher::search(std::string_view text, std::size_t limit) const {
    if (limit == 0) return std::vector<FileSearchMatch>{};
    if (multiline_) {
        // Most files hold no CR: no normalized copy for them.
        if (std::memchr(text.data(), '\r', text.size()) == nullptr) return across_lines(text, limit);
        return across_lines(normalize_newlines(text), limit);
    }
    if (query_.use_regex) {
        if (!buffer_regex_ || has_lone_cr(text)) return search_line_by_line(text, limit);
        // A limit reached on the whole text may not be reached line by line.
        auto hits = confirm(text, text, limit,
                            [this](std::string_view hay,
                                   std::size_t from) -> expected<std::optional<std::size_t>, LimitExceeded> {
                                auto found = buffer_regex_->find(hay, from);
                                if (!found) return unexpected(found.error());
                                if (!*found) return std::optional<std::size_t>{};
                                return std::optional((*found)->start);
                            });
        return hits ? std::move(hits) : search_line_by_line(text, limit);
    }
    // Most literals are plain ASCII: compared without case on the text itself, no lower-cased copy. Only
    // two characters outside ASCII lower-case into it: the Kelvin sign ("k") and U+0130 ("i").
    const bool ascii =
        !query_.case_sensitive && ascii_anchor_ &&
        !(lowered_.find('k') != std::string::npos && text.find("\xE2\x84\xAA") != std::string_view::npos) &&
        !(lowered_.find('i') != std::string::npos && text.find("\xC4\xB0") != std::string_view::npos);
    if (ascii) {
        return confirm(text, text, limit, [this](std::string_view hay, std::size_t from) {
            return expected<std::optional<std::size_t>, LimitExceeded>(
                find_ascii_caseless(hay, from, lowered_, *ascii_anchor_));
        });
    }
    std::string lowered;
    std::string_view hay = text;
    if (!query_.case_sensitive) {
        lowered = common::lowercase_for_search(text);
        hay = lowered;
    }
    return confirm(text, hay, limit, [this](std::string_view hay, std::size_t from) {
        const void* found = ::memmem(hay.data() + from, hay.size() - from, lowered_.data(), lowered_.size());
        return expected<std::optional<std::size_t>, LimitExceeded>(
            found == nullptr ? std::nullopt
                             : std::optional<std::size_t>(static_cast<const char*>(found) - hay.data()));
    });
}

// ---- the walk ----------------------------------------------------------------------------------------

namespace {

struct Walk {
    std::string root;  // the search root, for relative paths
    std::vector<std::string> includes;
    std::vector<std::string> excludes;
    const TextMatcher& matcher;
    std::uint64_t max_results;
    const std::function<void(core::FileSearchResult)>& sink;
    const std::function<bool()>& should_stop;
    std::size_t files_scanned = 0;
    std::uint64_t results = 0;
    bool stopped = false;
    std::string buffer;

    bool done() {
        if (should_stop()) stopped = true;
        return stopped || results >= max_results || files_scanned >= kFindMaxFiles;
    }

    expected<void, std::string> folder(const std::string& path) {
        if (done()) return {};
        DIR* dir = ::opendir(path.c_str());
        if (dir == nullptr) return unexpected(std::error_code(errno, std::generic_category()).message());
        struct Closer {
            DIR* dir;
            ~Closer() { ::closedir(dir); }
        } closer{dir};
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            if (done()) return {};
            unsigned char type = entry->d_type;
            if (type == DT_UNKNOWN) {
                struct stat st {};
                if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
            }
            if (type == DT_DIR) {
                if (is_never_entered(name)) continue;
                const std::string child = join_path(path, name);
                if (matches_any_pattern(child, root, excludes)) continue;
                if (auto walked = folder(child); !walked) return walked;
            } else if (type == DT_REG) {
                ++files_scanned;
                const std::string child = join_path(path, name);
                if (matches_any_pattern(child, root, excludes)) continue;
                if (!includes.empty() && !matches_any_pattern(child, root, includes)) continue;
                if (auto searched = file(child, name); !searched) return searched;
            }
        }
        return {};
    }

    expected<void, std::string> file(const std::string& path, std::string_view name) {
        if (should_stop()) {
            stopped = true;
            return {};
        }
        // Non-blocking: a FIFO put in the file's place cannot hold the walk.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return {};
        struct Closer {
            int fd;
            ~Closer() { ::close(fd); }
        } closer{fd};
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
            static_cast<std::uint64_t>(st.st_size) > kFindMaxFileSize)
            return {};
        buffer.resize(static_cast<std::size_t>(st.st_size) + 1);
        std::size_t filled = 0;
        for (;;) {
            if (filled == buffer.size()) {
                if (buffer.size() > kFindMaxFileSize) return {};  // grew past the limit meanwhile
                buffer.resize(std::min<std::size_t>(buffer.size() * 2, kFindMaxFileSize + 1));
            }
            const ssize_t n = ::read(fd, buffer.data() + filled, buffer.size() - filled);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return {};
            if (n == 0) break;
            filled += static_cast<std::size_t>(n);
        }
        const std::string_view text(buffer.data(), filled);
        if (!core::valid_utf8(text)) return {};
        auto hits = matcher.search(text, static_cast<std::size_t>(max_results - results));
        if (!hits) return unexpected("Regex match limit exceeded in " + relative_path(root, path));
        if (hits->empty()) return {};
        results += hits->size();
        std::string shown = core::lossy_utf8(name);
        sink(core::FileSearchResult{shown.empty() ? relative_path(root, path) : std::move(shown),
                                    relative_path(root, path), std::move(*hits)});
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
    auto matcher =
        TextMatcher::create(FindQuery{query, request.case_sensitive, request.whole_word, request.use_regex});
    if (!matcher) return FindOutcome{matcher.error(), false};

    const std::uint64_t max_results =
        request.max_results == 0 ? kFindDefaultResults : std::min(request.max_results, kFindMostResults);
    Walk walk{.root = request.root,
              .includes = {},
              .excludes = parse_patterns(request.exclude),
              .matcher = *matcher,
              .max_results = max_results,
              .sink = sink,
              .should_stop = should_stop,
              .files_scanned = 0,
              .results = 0,
              .stopped = false,
              .buffer = {}};
    // An include naming a folder makes it a search root; one naming a file becomes its relative path.
    std::vector<std::string> roots;
    for (auto& pattern : parse_patterns(request.include)) {
        const std::string path = pattern.starts_with('/') ? pattern : join_path(request.root, pattern);
        struct stat named {};
        if (::stat(path.c_str(), &named) == 0 && S_ISDIR(named.st_mode)) {
            if (std::find(roots.begin(), roots.end(), path) == roots.end()) roots.push_back(path);
        } else if (::stat(path.c_str(), &named) == 0) {
            walk.includes.push_back(relative_path(request.root, path));
        } else {
            walk.includes.push_back(std::move(pattern));
        }
    }
    if (roots.empty()) roots.push_back(request.root);
    for (const auto& root : roots) {
        if (walk.done()) break;
        if (auto walked = walk.folder(root); !walked) return FindOutcome{walked.error(), walk.stopped};
    }
    return FindOutcome{std::nullopt, walk.stopped};
}

}  // namespace quarn::server::files

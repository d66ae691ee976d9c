/*
 * Turns the text of an ignore file into an ordered list of rules and decides from them whether a
 * path is ignored, re-included or left open. load() reads the bytes for parse(), which turns the
 * markers of each line into flags and keeps only patterns that pass pattern_fault().
 * matched_path() makes a path relative to the root and hands it to matched(), which asks
 * wildmatch() rule by rule from the last one backwards. Behind wildmatch(), wild() and wild_from()
 * call each other: a star retries the rest of the pattern at later text positions, and the abort
 * outcomes cut hopeless retries short.
 */
#include "server/files/gitignore.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <unordered_map>

#include "core/utf8.hpp"

namespace quarn::server::files {

namespace {

namespace fs = std::filesystem;

// NoMatch lets an enclosing star try a longer stretch of text. AbortAll says that no longer
// stretch can help, since the text ran out or a needed character is nowhere ahead. AbortToStarStar
// says so only for a star that stops at "/"; an enclosing "**" may still move on.
enum class Wild { Match, NoMatch, AbortAll, AbortToStarStar };

// The character at `i`, NUL past the end (patterns and paths hold no NUL).
unsigned char at(std::string_view s, std::size_t i) {
    // The cast keeps bytes above 0x7F in the range the <cctype> functions accept.
    return i < s.size() ? static_cast<unsigned char>(s[i]) : 0;
}

bool in_named_class(std::string_view name, unsigned char c) {
    if (name == "alnum") return std::isalnum(c);
    if (name == "alpha") return std::isalpha(c);
    if (name == "blank") return c == ' ' || c == '\t';
    if (name == "cntrl") return std::iscntrl(c);
    if (name == "digit") return std::isdigit(c);
    if (name == "graph") return std::isgraph(c);
    if (name == "lower") return std::islower(c);
    if (name == "print") return std::isprint(c);
    if (name == "punct") return std::ispunct(c);
    if (name == "space") return std::isspace(c);
    if (name == "upper") return std::isupper(c);
    if (name == "xdigit") return std::isxdigit(c);
    return false;
}

bool known_class(std::string_view name) {
    for (const char* known : {"alnum", "alpha", "blank", "cntrl", "digit", "graph", "lower", "print", "punct",
                              "space", "upper", "xdigit"})
        if (name == known) return true;
    return false;
}

// A "[...]" class at p (p on "["), tested against c: the index past its "]", or nothing when the class
// is not closed or names an unknown "[:class:]".
std::optional<std::size_t> match_class(std::string_view pattern, std::size_t p, unsigned char c,
                                       bool& matched) {
    unsigned char pc = at(pattern, ++p);
    if (pc == '^') pc = '!';
    const bool negated = pc == '!';
    if (negated) pc = at(pattern, ++p);
    // The lower end for a "-" that follows. 0 means there is none, so the "-" in "[-a]" is an
    // ordinary member.
    unsigned char previous = 0;
    matched = false;
    // The first member may be "]": the test for the end comes after it.
    do {
        if (pc == 0) return std::nullopt;
        if (pc == '\\') {
            pc = at(pattern, ++p);
            if (pc == 0) return std::nullopt;
            if (c == pc) matched = true;
        } else if (pc == '-' && previous != 0 && at(pattern, p + 1) != 0 && at(pattern, p + 1) != ']') {
            pc = at(pattern, ++p);
            if (pc == '\\') {
                pc = at(pattern, ++p);
                if (pc == 0) return std::nullopt;
            }
            if (c <= pc && c >= previous) matched = true;
            pc = 0;  // a range is no start of the next one
        } else if (pc == '[' && at(pattern, p + 1) == ':') {
            const std::size_t start = p + 2;
            std::size_t end = start;
            while (at(pattern, end) != 0 && at(pattern, end) != ']')
                ++end;
            if (at(pattern, end) == 0) return std::nullopt;
            if (end == start || at(pattern, end - 1) != ':') {
                // No ":]": a plain "[" member.
                if (c == '[') matched = true;
                // p stays on this "[", so the characters after it are read as members too: "[[:a]"
                // holds "[", ":" and "a".
                pc = '[';
            } else {
                const auto name = pattern.substr(start, end - 1 - start);
                if (!known_class(name)) return std::nullopt;
                if (in_named_class(name, c)) matched = true;
                // Puts p on the "]" of ":]", which the step below passes over. That "]" therefore
                // does not end the class, and "[[:digit:]x]" goes on with "x".
                p = end;
                pc = 0;
            }
        } else if (c == pc) {
            matched = true;
        }
        previous = pc;
        pc = at(pattern, ++p);
    } while (pc != ']');
    if (negated) matched = !matched;
    return p + 1;
}

// Outcomes already known by (pattern index, text index). "**/" may match no folder or several, so
// without it a pattern of many "**/" parts tries every split of the path: exponential.
using WildMemo = std::unordered_map<std::uint64_t, Wild>;

Wild wild(std::string_view pattern, std::size_t p, std::string_view text, std::size_t t, bool pathname,
          WildMemo* memo);

// Walks pattern and text in step, and branches only at a star by calling wild() on the rest. Both
// strings are passed whole with indices, because the "**" test looks at the character before the
// stars and the memo is keyed by position.
Wild wild_from(std::string_view pattern, std::size_t p, std::string_view text, std::size_t t, bool pathname,
               WildMemo* memo) {
    for (; at(pattern, p) != 0; ++p, ++t) {
        unsigned char pc = at(pattern, p);
        const unsigned char tc = at(text, t);
        // Pattern is left but no text. A longer star further out would leave even less text, so
        // the whole search ends. A star passes this test since it may stand for nothing.
        if (tc == 0 && pc != '*') return Wild::AbortAll;
        switch (pc) {
            case '\\':
                pc = at(pattern, ++p);
                if (tc != pc) return Wild::NoMatch;
                continue;
            case '?':
                if (pathname && tc == '/') return Wild::NoMatch;
                continue;
            case '[': {
                bool matched = false;
                const auto next = match_class(pattern, p, tc, matched);
                if (!next) return Wild::AbortAll;
                if (!matched || (pathname && tc == '/')) return Wild::NoMatch;
                // One short of the index past "]", because the loop's own ++p makes the last step.
                p = *next - 1;
                continue;
            }
            case '*': {
                bool match_slash = !pathname;
                if (at(pattern, p + 1) == '*') {
                    const std::size_t first = p;
                    while (at(pattern, p + 1) == '*')
                        ++p;
                    const unsigned char after = at(pattern, p + 1);
                    if (pathname && (first == 0 || pattern[first - 1] == '/') &&
                        (after == 0 || after == '/' || (after == '\\' && at(pattern, p + 2) == '/'))) {
                        // "**/" may also stand for no folder at all.
                        if (after == '/' && wild(pattern, p + 2, text, t, pathname, memo) == Wild::Match)
                            return Wild::Match;
                        match_slash = true;
                    } else {
                        match_slash = !pathname;
                    }
                }
                ++p;  // past the stars
                if (at(pattern, p) == 0) {
                    if (!match_slash && text.find('/', t) != std::string_view::npos) return Wild::NoMatch;
                    return Wild::Match;
                }
                if (!match_slash && at(pattern, p) == '/') {
                    // One star then a slash: the rest of this folder name.
                    const auto slash = text.find('/', t);
                    if (slash == std::string_view::npos) return Wild::NoMatch;
                    t = slash;
                    break;  // the loop consumes the slash with the pattern's
                }
                // Tries the rest of the pattern at each place the star could end, shortest stretch
                // first. Any outcome but NoMatch ends the search, except that a star allowed to
                // cross "/" goes on after AbortToStarStar, which spoke only for a single star
                // further in.
                for (;;) {
                    unsigned char c = at(text, t);
                    if (c == 0) break;
                    const unsigned char literal = at(pattern, p);
                    if (literal != '*' && literal != '?' && literal != '[' && literal != '\\') {
                        // Skip ahead to the literal that must follow the star's part.
                        while ((c = at(text, t)) != 0 && (match_slash || c != '/') && c != literal)
                            ++t;
                        // The literal is out of this star's reach. With match_slash the whole
                        // remaining text was searched, so no outer star can do better; otherwise
                        // the search ended at a "/" or the end of the text, and a "**" further out
                        // may still start beyond it.
                        if (c != literal) return match_slash ? Wild::AbortAll : Wild::AbortToStarStar;
                    }
                    const Wild result = wild(pattern, p, text, t, pathname, memo);
                    if (result != Wild::NoMatch) {
                        if (!match_slash || result != Wild::AbortToStarStar) return result;
                    } else if (!match_slash && c == '/') {
                        // The rest failed at the "/" itself, and this star may not step over it.
                        return Wild::AbortToStarStar;
                    }
                    ++t;
                }
                return Wild::AbortAll;
            }
            default:
                if (tc != pc) return Wild::NoMatch;
                continue;
        }
        // Reached from the single-star-slash case: the loop moves past the pattern's "/" and the text's.
    }
    return t < text.size() ? Wild::NoMatch : Wild::Match;
}

Wild wild(std::string_view pattern, std::size_t p, std::string_view text, std::size_t t, bool pathname,
          WildMemo* memo) {
    if (!memo) return wild_from(pattern, p, text, t, pathname, nullptr);
    // Distinct for each pair, as t stays below the factor. With a text of 5 characters the factor
    // is 7, so p = 2 and t = 3 give 17.
    const std::uint64_t key = static_cast<std::uint64_t>(p) * (text.size() + 2) + t;
    if (const auto known = memo->find(key); known != memo->end()) return known->second;
    const Wild result = wild_from(pattern, p, text, t, pathname, memo);
    memo->emplace(key, result);
    return result;
}

// Why a pattern can never match, or nothing when it can.
std::optional<std::string> pattern_fault(std::string_view pattern) {
    for (std::size_t p = 0; p < pattern.size(); ++p) {
        if (pattern[p] == '\\') {
            if (p + 1 >= pattern.size()) return std::string("trailing backslash");
            ++p;
        } else if (pattern[p] == '[') {
            bool matched = false;
            // The 'a' is arbitrary: the index match_class() returns depends on the pattern alone,
            // the character only on the way to `matched`.
            const auto next = match_class(pattern, p, 'a', matched);
            if (!next) return std::string("unclosed character class");
            p = *next - 1;
        }
    }
    return std::nullopt;
}

// Trailing spaces go unless a backslash escapes them.
std::string_view without_trailing_spaces(std::string_view line) {
    std::size_t last_space = std::string_view::npos;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == ' ') {
            if (last_space == std::string_view::npos) last_space = i;
        } else if (line[i] == '\\') {
            // A lone backslash at the end must survive for pattern_fault() to report. In "a \" the
            // cut below would otherwise fall at the earlier space and take the backslash with it.
            if (++i >= line.size()) return line;
            last_space = std::string_view::npos;
        } else {
            last_space = std::string_view::npos;
        }
    }
    return line.substr(0, last_space);
}

// Path components without empty and "." ones, the way git and the kernel see them.
std::vector<std::string> components(const fs::path& path) {
    std::vector<std::string> parts;
    for (const auto& part : path) {
        const auto& text = part.native();
        if (text.empty() || text == ".") continue;
        parts.push_back(text);
    }
    return parts;
}

}  // namespace

std::optional<std::string> git_relative_path(const fs::path& root, const fs::path& path) {
    // Whole components are compared, so "/a/bc" does not lie under "/a/b", while "/a/b/c/d" gives
    // "c/d". ".." is not resolved; both paths should be spelled alike.
    const auto root_parts = components(root);
    const auto path_parts = components(path);
    if (path_parts.size() < root_parts.size() ||
        !std::equal(root_parts.begin(), root_parts.end(), path_parts.begin()))
        return std::nullopt;
    std::string relative;
    for (std::size_t i = root_parts.size(); i < path_parts.size(); ++i) {
        if (!relative.empty()) relative += '/';
        relative += core::lossy_utf8(path_parts[i]);
    }
    return relative.empty() ? std::string(".") : relative;
}

bool wildmatch(std::string_view pattern, std::string_view text, bool pathname) {
    // Single stars alone stay polynomial through the abort outcomes; only "**" needs the memo.
    if (pattern.find("**") == std::string_view::npos) return wild(pattern, 0, text, 0, pathname, nullptr) == Wild::Match;
    // Lives for one call, since its keys mean something only for this pattern, text and pathname.
    WildMemo memo;
    return wild(pattern, 0, text, 0, pathname, &memo) == Wild::Match;
}

Gitignore Gitignore::parse(fs::path root, std::string_view text) {
    Gitignore ignore;
    ignore.root_ = std::move(root);
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    std::size_t number = 0;
    while (!text.empty()) {
        // Counts blank lines and comments too, so that the numbers in errors() are those of the
        // file.
        ++number;
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // "#" is tested on the raw line: "\#a" starts with a backslash and stays a pattern for the
        // name "#a".
        if (line.empty() || line.front() == '#') continue;
        line = without_trailing_spaces(line);
        Rule rule;
        rule.line = number;
        if (line.starts_with('!')) {
            rule.negated = true;
            line.remove_prefix(1);
        }
        if (line.ends_with('/')) {
            rule.dir_only = true;
            line.remove_suffix(1);
        }
        if (line.empty()) continue;
        // Decided after the trailing "/" is gone and before the leading one goes. "build/" thus
        // matches at any depth, while "!/build/" becomes the pattern "build" with negated,
        // dir_only and anchored all set.
        rule.anchored = line.find('/') != std::string_view::npos;
        if (line.starts_with('/')) line.remove_prefix(1);
        if (line.empty()) continue;  // "//" names no path
        if (auto fault = pattern_fault(line)) {
            ignore.errors_.push_back("line " + std::to_string(number) + ": " + *fault);
            continue;
        }
        rule.pattern = std::string(line);
        ignore.rules_.push_back(std::move(rule));
    }
    return ignore;
}

expected<Gitignore, std::string> Gitignore::load(fs::path root, const fs::path& file) {
    // O_NONBLOCK keeps the open from hanging when the name belongs to a FIFO without a writer. A
    // folder opens, but its first read fails and is returned as the error.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return unexpected(std::error_code(errno, std::generic_category()).message());
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, because close() may overwrite errno.
            const int error = errno;
            ::close(fd);
            return unexpected(std::error_code(error, std::generic_category()).message());
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return parse(std::move(root), text);
}

Gitignore::Match Gitignore::matched(std::string_view relative, bool is_dir) const {
    const auto slash = relative.rfind('/');
    const auto name = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
    // Backwards, so the first hit is the last matching rule: after "*.log" and "!keep.log", the
    // name "keep.log" gets Whitelist.
    for (auto rule = rules_.rbegin(); rule != rules_.rend(); ++rule) {
        if (rule->dir_only && !is_dir) continue;
        const bool hit =
            rule->anchored ? wildmatch(rule->pattern, relative, true) : wildmatch(rule->pattern, name, false);
        if (hit) return rule->negated ? Match::Whitelist : Match::Ignore;
    }
    return Match::None;
}

Gitignore::Match Gitignore::matched_path(const fs::path& path, bool is_dir) const {
    if (rules_.empty()) return Match::None;
    const auto relative = git_relative_path(root_, path);
    // The root itself gets no verdict from its own rules, not even from "*".
    if (!relative || *relative == ".") return Match::None;
    return matched(*relative, is_dir);
}

}  // namespace quarn::server::files

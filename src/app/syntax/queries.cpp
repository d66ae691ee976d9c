/*
 * Loads the text of a language's highlight or injection query, preferring a file under the query
 * root and falling back to the grammar bundles. Text from a file has its "inherits" comment lines
 * replaced by the parents' queries, recursively, with a stack of open languages to stop cycles.
 * Bundle text is returned as the bundles give it.
 */
#include "app/syntax/queries.hpp"

#include <spdlog/spdlog.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "app/syntax/grammar_bundles.hpp"
#include "app/syntax/languages.hpp"
#include "common/unicode_trim.hpp"

namespace quarn::app::syntax {
namespace fs = std::filesystem;

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

bool is_blank(std::string_view s) {
    return common::trim_ascii_whitespace(s).empty();
}

// A readable file that holds something besides white space.
std::optional<std::string> read_query_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    // An empty file inserts nothing and sets the stream's failbit; str() is then empty and the
    // blank test below returns nothing.
    out << in.rdbuf();
    std::string text = out.str();
    if (is_blank(text)) return std::nullopt;
    return text;
}

// The parent list of a directive line, or nothing for an ordinary line.
std::optional<std::string_view> inherits_list(std::string_view line) {
    std::string_view t = common::trim_ascii_whitespace(line);
    if (!t.starts_with(';')) return std::nullopt;
    while (t.starts_with(';'))
        t.remove_prefix(1);
    t = common::trim_ascii_whitespace_start(t);
    if (!t.starts_with("inherits")) return std::nullopt;
    // Skips the 8 letters of "inherits". The colon after it is optional: "; inherits: c,cpp" and
    // ";; inherits c,cpp" both give "c,cpp".
    t = common::trim_ascii_whitespace_start(t.substr(8));
    if (t.starts_with(':')) t.remove_prefix(1);
    t = common::trim_ascii_whitespace(t);
    if (t.empty()) return std::nullopt;
    return t;
}

// Copies ordinary lines and puts each parent's expanded text where its directive stood, in list
// order. Every copied line ends in a newline, even if the last one had none.
std::string expand(std::string_view text, std::string_view file, const fs::path& root,
                   std::vector<std::string>& active) {
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto nl = text.find('\n', pos);
        const std::string_view line = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        const auto parents = inherits_list(line);
        if (!parents) {
            out.append(line);
            out.push_back('\n');
            continue;
        }
        std::string_view rest = *parents;
        while (true) {
            const auto comma = rest.find(',');
            const std::string parent(common::trim_ascii_whitespace(rest.substr(0, comma)));
            if (!parent.empty()) {
                // active holds only the chain being expanded, so a parent reached through two
                // separate branches is included twice, while a language inside itself is cut off.
                if (std::find(active.begin(), active.end(), parent) != active.end()) {
                    spdlog::warn("[syntax] query {}/{} inherits itself through a cycle; not expanded again",
                                 parent, file);
                } else if (auto parent_text = read_query_file(root / parent / std::string(file))) {
                    active.push_back(parent);
                    out += expand(*parent_text, file, root, active);
                    out.push_back('\n');
                    active.pop_back();
                }
            }
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return out;
}

// A missing or blank file leads to the bundle, which is asked by its own name for the language,
// not by the folder name.
std::optional<std::string> load_query(std::string_view language, std::string_view file, bool highlights) {
    const std::string folder(to_query_name(language));
    if (auto text = read_query_file(queries_base_dir() / folder / std::string(file))) {
        // Seeded with the language's own folder, so a file that inherits itself is caught at once.
        std::vector<std::string> active{folder};
        return expand(*text, file, queries_base_dir(), active);
    }
    auto& bundles = GrammarBundles::instance();
    const std::string_view name = bundle_name(language);
    return highlights ? bundles.highlights_query(name) : bundles.injections_query(name);
}

}  // namespace

std::optional<std::string> load_highlights_query(std::string_view language) {
    return load_query(language, "highlights.scm", true);
}

std::optional<std::string> load_injections_query(std::string_view language) {
    return load_query(language, "injections.scm", false);
}

std::string resolve_inherits(std::string_view text, std::string_view file) {
    return resolve_inherits(text, file, queries_base_dir());
}

std::string resolve_inherits(std::string_view text, std::string_view file, const fs::path& root) {
    // The text's own language is not known here, so the stack starts empty and a cycle is noticed
    // only once a parent repeats.
    std::vector<std::string> active;
    return expand(text, file, root, active);
}

}  // namespace quarn::app::syntax

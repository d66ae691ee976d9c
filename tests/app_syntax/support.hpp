#pragma once
// Shared by the syntax tests: the process's grammar bundles pointed at a fresh cache filled from this
// build's bundles, log capture, and spans written out as text for fixtures.

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "app/syntax/grammar_bundles.hpp"
#include "app/syntax/syntax_highlighter.hpp"
#include "common/test_deadline.hpp"
#include "common/test_process.hpp"

namespace quarn::app::syntax::test {

inline std::filesystem::path build_grammars() {
    return std::filesystem::path(QUARN_BINARY_DIR) / "share" / "quarn" / "grammars";
}

// The process's bundles read from this build into `cache`; `names` are fetched at once.
inline void use_build_grammars(const std::filesystem::path& cache, std::initializer_list<std::string> names) {
    auto& bundles = GrammarBundles::instance();
    bundles.set_source("file://" + build_grammars().string());
    ASSERT_TRUE(bundles.set_cache_dir(cache));
    if (names.size() > 0) {
        auto fetched = bundles.download(std::vector<std::string>(names));
        ASSERT_TRUE(fetched) << fetched.error();
    }
}

// Every log line of the default logger while it lives.
class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096)) {
        spdlog::default_logger()->sinks().push_back(sink_);
        spdlog::set_level(spdlog::level::debug);
    }
    ~LogCapture() {
        auto& sinks = spdlog::default_logger()->sinks();
        std::erase(sinks, sink_);
    }
    bool contains(const std::string& needle) const {
        for (const auto& line : sink_->last_formatted()) {
            if (line.find(needle) != std::string::npos) return true;
        }
        return false;
    }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

inline const char* style_name(widgets::HighlightStyle s) {
    static constexpr const char* kNames[] = {"Plain",          "Variable",
                                             "Constant",       "Module",
                                             "Label",          "String",
                                             "Character",      "Boolean",
                                             "Number",         "Type",
                                             "Attribute",      "Property",
                                             "Function",       "Constructor",
                                             "Operator",       "Keyword",
                                             "Punctuation",    "Comment",
                                             "CommentSpecial", "Tag",
                                             "TagAttribute",   "TagDelimiter",
                                             "MarkupHeading",  "MarkupStrong",
                                             "MarkupItalic",   "MarkupStrikethrough",
                                             "MarkupLink",     "MarkupRaw",
                                             "MarkupList",     "MarkupQuote",
                                             "MarkupMath",     "DiffPlus",
                                             "DiffMinus",      "DiffDelta"};
    return kNames[static_cast<std::size_t>(s)];
}

// "line:start-end Style" per span, one per line of text, for a whole document.
inline std::string describe(const std::vector<std::vector<StyledSpan>>& lines, std::size_t first = 0) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        for (const auto& s : lines[i]) {
            out += std::to_string(first + i) + ":" + std::to_string(s.start) + "-" + std::to_string(s.end) +
                   " " + style_name(s.style) + "\n";
        }
    }
    return out;
}

// The style covering each byte range of interest: "text@line:start Style".
inline std::string style_at(const std::vector<std::vector<StyledSpan>>& lines, std::size_t line,
                            std::size_t byte) {
    if (line >= lines.size()) return "none";
    for (const auto& s : lines[line]) {
        if (s.start <= byte && byte < s.end) return style_name(s.style);
    }
    return "none";
}

}  // namespace quarn::app::syntax::test

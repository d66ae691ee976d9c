/*
 * Translates a text through a chat completion run by an addon, with a system prompt fitted to
 * where the text came from. translate_message picks the addon and the language, sends the prompt
 * and the text as two messages, and returns the trimmed reply or an error string. When a source
 * file is named, translation_system_prompt asks comment_style_for which comment markers the file
 * name implies and describes them to the model, so that a selected comment is translated as prose.
 * The styles and the extension table are constants shared by all calls.
 */
#include "server/addon/translation.hpp"

#include <array>
#include <boost/json.hpp>

#include "common/unicode_trim.hpp"
#include "server/addon/llm_executor.hpp"
#include "server/config/types.hpp"

namespace quarn::server::addon {

namespace {

// Starts with a blank because the prompt appends it directly after a full stop. Styles without
// such blocks pass an empty string instead.
constexpr std::string_view kBlockSentence =
    " Inside /* ... */ blocks, the decorative leading * on each continuation line is a marker too \u2014 "
    "drop it as "
    "well.";

// For names that tell nothing about the language: it lists the markers of several families at
// once, and its example borrows the "/// " form.
constexpr CommentStyle kDefault{
    "//, ///, //!, /* ... */, #, --, ; or <!-- ... -->, depending on the language", kBlockSentence, "/// ",
    "",
    "no output line may start with //, ///, //!, #, --, ; or *, and /*, */, <!-- and --> "
    "must not appear"};
constexpr CommentStyle kCFamily{
    "//, ///, //! and /* ... */", kBlockSentence, "/// ", "",
    "no output line may start with //, /// or //!, and /* and */ must not appear"};
constexpr CommentStyle kHash{"#", "", "# ", "", "no output line may start with #"};
constexpr CommentStyle kDoubleDash{"--", "", "-- ", "", "no output line may start with --"};
constexpr CommentStyle kSemicolon{";", "", "; ", "", "no output line may start with ;"};
constexpr CommentStyle kMarkup{"<!-- ... -->", "", "<!-- ", " -->", "<!-- and --> must not appear"};
constexpr CommentStyle kPercent{"%", "", "% ", "", "no output line may start with %"};
constexpr CommentStyle kMlPascal{"(* ... *)", "", "(* ", " *)", "(* and *) must not appear"};
constexpr CommentStyle kFortran{"!", "", "! ", "", "no output line may start with !"};

// The pointer refers to one of the constants above, so the reference comment_style_for returns
// stays valid for the whole run.
struct StyleExtensions {
    const CommentStyle* style;
    std::string_view extensions;  // separated by blanks
};

// Extensions are in lower case, since the name is lowered before the search, and the first row
// that lists one wins. Where a list is split over several literals, each piece but the last must
// end with a blank: otherwise "php" and "dart" would join into "phpdart" and neither would be
// found. A ninth row needs the array size raised.
constexpr std::array<StyleExtensions, 8> kExtensions = {{
    {&kCFamily,
     "rs js jsx mjs cjs ts tsx mts cts java kt kts scala sc groovy c h cc cpp cxx hpp hh cs go swift php "
     "dart m mm "
     "zig v sv proto thrift scss less css jsonc json5"},
    {&kHash,
     "py pyi rb sh bash zsh fish toml yaml yml pl pm r jl nim coffee ex exs ps1 psm1 psd1 awk tcl ini cfg "
     "conf"},
    {&kDoubleDash, "lua sql hs lhs elm ada adb ads vhd vhdl applescript"},
    {&kSemicolon, "lisp lsp cl clj cljs cljc scm rkt el asm s nasm"},
    {&kMarkup, "html htm xml xhtml svg vue svelte md markdown mdx plist"},
    {&kPercent, "erl hrl tex sty cls pro prolog"},
    {&kMlPascal, "ml mli pas pp"},
    {&kFortran, "f f90 f95 for"},
}};

// Compares whole words, so "c" does not match "cc". Looking for "h" in "c h cc" compares "c",
// drops it with its blank, then finds "h". The last word has no blank after it; substr then takes
// the rest of the list.
bool listed(std::string_view list, std::string_view word) {
    while (!list.empty()) {
        const auto blank = list.find(' ');
        if (list.substr(0, blank) == word) return true;
        if (blank == std::string_view::npos) break;
        list.remove_prefix(blank + 1);
    }
    return false;
}

// Appears twice in the prompt, once wrapped in the file's markers as input and once bare as the
// sentence to translate, so both places must show the same text.
constexpr std::string_view kExample = "Classify expected disconnect conditions from the WebSocket layer.";

}  // namespace

const CommentStyle& comment_style_for(std::string_view path) {
    // Both separators count, so "src\Main.RS" is reduced to "main.rs", whose "rs" selects
    // kCFamily.
    const auto slash = path.find_last_of("/\\");
    std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
    for (auto& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Whole names go first because their extension would not help: "dockerfile" has none, and the
    // "txt" of "cmakelists.txt" is in no row.
    for (const std::string_view hash_name :
         {"dockerfile", "makefile", "gnumakefile", "cmakelists.txt", "rakefile", "gemfile"})
        if (name == hash_name) return kHash;
    // Only the part after the last dot counts: "a.d.ts" gives "ts". A name without a dot, or
    // ending in one, gets the default style.
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) return kDefault;
    const std::string_view extension = std::string_view(name).substr(dot + 1);
    if (extension.empty()) return kDefault;
    for (const auto& entry : kExtensions)
        if (listed(entry.extensions, extension)) return *entry.style;
    return kDefault;
}

std::string translation_system_prompt(std::string_view target_language,
                                      const std::optional<std::string>& source_file) {
    std::string prompt = "You are a professional translator. Translate the following text to ";
    prompt += target_language;
    prompt +=
        ". Preserve the original meaning and tone. If the text is Markdown prose (a chat message, commit "
        "message or "
        "document), keep the Markdown formatting fully intact (headings, lists, tables, links, code fences, "
        "inline "
        "code) and translate only the natural-language content.";
    // A path made only of whitespace is treated like no path, which leaves just the general
    // instructions and the closing sentence.
    if (source_file && !common::trim_unicode_whitespace(*source_file).empty()) {
        const CommentStyle& style = comment_style_for(*source_file);
        // For a Python file this gives "# Classify expected ..."; for HTML the suffix also closes
        // the comment with " -->".
        std::string example(style.example_prefix);
        example += kExample;
        example += style.example_suffix;
        prompt +=
            "\n\nThe text was selected from the source file `" + *source_file +
            "`; comment markers in this file's language: " + std::string(style.markers) +
            ". Whenever the selected text contains comment markers \u2014 even a single comment line \u2014 "
            "those markers are NOT part of the content: remove them and translate the comment text as prose, "
            "keeping the original line breaks." +
            std::string(style.extra) + " Never re-emit comment markers: " + std::string(style.never_re_emit) +
            ".\nExample input:\n  " + example + "\nCorrect output shape: one plain prose line in " +
            std::string(target_language) + " (the translation of \"" + std::string(kExample) +
            "\") with NO comment marker \u2014 re-adding it at the start of the output is an error.\n"
            "Markdown formatting that belongs to the comment content (headings, list items including * "
            "bullets, code fences, inline code) IS content: keep it intact.\n"
            "If the selection is ordinary code rather than comment text, translate only the natural-language "
            "parts (comments, string literals) and keep the code, identifiers and structure unchanged.";
    }
    // Added in both cases and kept last, after the file-specific part.
    prompt += " Output ONLY the translation, no explanations or notes.";
    return prompt;
}

expected<std::string, std::string> translate_message(const config::LlmConfig& llm, const AddonHost& host,
                                                     const std::string& text,
                                                     const std::optional<std::string>& source_file) {
    const auto addon_id = resolve_llm_addon_id(llm, "translation");
    if (!addon_id) return unexpected(std::string("translation addon is not configured or disabled"));
    const std::string language =
        llm.translation.output_language.empty() ? "en" : llm.translation.output_language;

    boost::json::array messages;
    // Keys in ascending order, as every JSON text the addons receive.
    messages.push_back(boost::json::object{{"content", translation_system_prompt(language, source_file)},
                                           {"role", "system"}});
    // The text travels as a message of its own, apart from the instructions, and serialize escapes
    // its quotes and line breaks.
    messages.push_back(boost::json::object{{"content", text}, {"role", "user"}});
    const std::string messages_json = boost::json::serialize(messages);

    auto result = run_chat_completion(host, *addon_id, messages_json, "{}", llm.translation.user_config,
                                      std::chrono::seconds(60), std::string("translation"));
    if (result.success) {
        const auto trimmed = common::trim_unicode_whitespace(*result.content);
        // A reply of nothing but whitespace counts as a failure, so a successful result is never
        // empty.
        if (trimmed.empty()) return unexpected(std::string("translation returned empty result"));
        return std::string(trimmed);
    }
    return unexpected(result.error.value_or("translation failed"));
}

}  // namespace quarn::server::addon

// The translation job: comment styles by file name, the prompt, and the job's outcomes through an
// addon that answers what its settings say.

#include <gtest/gtest.h>

#include "addon_test_support.hpp"
#include "server/addon/host.hpp"
#include "server/addon/translation.hpp"
#include "server/config/types.hpp"

namespace addon = quarn::server::addon;
namespace config = quarn::server::config;
using quarn::test::TempHome;
using quarn::test::write_file;

TEST(Translation, CommentStyleByFileName) {
    struct Case {
        const char* path;
        const char* example_prefix;
        const char* markers;
    };
    // Extensions match without regard to case, as in Main.RS and q.SQL, while Dockerfile and
    // CMakeLists.txt go by their whole name. Backslashes separate folders as well. An unknown
    // extension, none at all or a bare trailing dot gets the list of common markers with "/// " as
    // the example prefix.
    const Case cases[] = {
        {"src/Main.RS", "/// ", "//, ///, //! and /* ... */"},
        {"Dockerfile", "# ", "#"},
        {"build/CMakeLists.txt", "# ", "#"},
        {"notes", "/// ", "//, ///, //!, /* ... */, #, --, ; or <!-- ... -->, depending on the language"},
        {"data.csv", "/// ", "//, ///, //!, /* ... */, #, --, ; or <!-- ... -->, depending on the language"},
        {"C:\\work\\tool.py", "# ", "#"},
        {"q.SQL", "-- ", "--"},
        {"a.el", "; ", ";"},
        {"page.html", "<!-- ", "<!-- ... -->"},
        {"x.tex", "% ", "%"},
        {"m.ml", "(* ", "(* ... *)"},
        {"f.f90", "! ", "!"},
        {"trailing.", "/// ", "//, ///, //!, /* ... */, #, --, ; or <!-- ... -->, depending on the language"},
    };
    for (const auto& c : cases) {
        const auto& style = addon::comment_style_for(c.path);
        EXPECT_EQ(style.example_prefix, c.example_prefix) << c.path;
        EXPECT_EQ(style.markers, c.markers) << c.path;
    }
}

TEST(Translation, Prompt) {
    const std::string plain = addon::translation_system_prompt("de", std::nullopt);
    EXPECT_EQ(plain,
              "You are a professional translator. Translate the following text to de. Preserve the original "
              "meaning "
              "and tone. If the text is Markdown prose (a chat message, commit message or document), keep "
              "the Markdown "
              "formatting fully intact (headings, lists, tables, links, code fences, inline code) and "
              "translate only "
              "the natural-language content. Output ONLY the translation, no explanations or notes.");
    // A path of blanks counts as no path, so the prompt gains no source file section.
    EXPECT_EQ(addon::translation_system_prompt("de", std::string("   ")), plain);
    // HTML stands for the styles with an opening and a closing marker: the example comment has to
    // be closed with "-->", and the ban on markers has to name both halves.
    const std::string html = addon::translation_system_prompt("fr", std::string("web/index.html"));
    EXPECT_NE(
        html.find("\n\nThe text was selected from the source file `web/index.html`; comment markers in this "
                  "file's language: <!-- ... -->. Whenever"),
        std::string::npos);
    EXPECT_NE(
        html.find(
            "\nExample input:\n  <!-- Classify expected disconnect conditions from the WebSocket layer. "
            "-->\nCorrect output shape: one plain prose line in fr (the translation"),
        std::string::npos);
    EXPECT_NE(html.find("Never re-emit comment markers: <!-- and --> must not appear.\n"), std::string::npos);
    EXPECT_TRUE(
        html.ends_with("keep the code, identifiers and structure unchanged. Output ONLY the translation, no "
                       "explanations or notes."));
    const std::string rust = addon::translation_system_prompt("fr", std::string("a.rs"));
    EXPECT_NE(
        rust.find(
            "keeping the original line breaks. Inside /* ... */ blocks, the decorative leading * on each "
            "continuation line is a marker too \u2014 drop it as well. Never re-emit"),
        std::string::npos);
}

TEST(Translation, JobOutcomes) {
    TempHome home;
    write_file(home.addons() / "echo.json",
               R"({"id": "echo", "name": "Echo", "description": "d", "author": "a",
"email": "e", "date": "d", "type": "llm"})");
    // Answers with its "answer" setting; "language" answers with the system prompt's target.
    write_file(home.addons() / "echo.js", R"(function chat_completion(messages, options) {
  var answer = addon.get_config('answer');
  if (answer === 'language') answer = /to ([a-z]+)\./.exec(messages[0].content)[1];
  return JSON.stringify({choices: [{message: {content: answer}}]});
})");
    auto host = addon::AddonHost::with_dir(home.addons());
    config::LlmConfig llm;
    // A default LlmConfig has translation off, so the job stops here before it looks for an addon.
    EXPECT_EQ(addon::translate_message(llm, *host, "Hallo", std::nullopt).error(),
              "translation addon is not configured or disabled");

    llm.translation.enabled = true;
    llm.translation.provider = "echo";
    // An empty language falls back to English. The echo script shows it: asked for "language", it
    // takes the word between "to " and the full stop from the system prompt, so "text to en."
    // gives "en".
    llm.translation.output_language = "";
    llm.translation.user_config = {{"answer", "language"}};
    EXPECT_EQ(addon::translate_message(llm, *host, "Hallo", std::nullopt), "en");
    // Only the outer whitespace is trimmed. The line break inside and the space before "world"
    // belong to the text and must survive.
    llm.translation.user_config = {{"answer", "\n\n  Hello\n world \n\n"}};
    auto trimmed = addon::translate_message(llm, *host, "Hallo", std::nullopt);
    // Falls back to the error text, so a failed job shows its reason in the comparison instead of
    // reading a value that is not there.
    EXPECT_EQ(trimmed ? *trimmed : "error: " + trimmed.error(), "Hello\n world");
    // Nothing is left of this answer after trimming, and that is reported as an error rather than
    // returned as an empty translation.
    llm.translation.user_config = {{"answer", " \n\t "}};
    EXPECT_EQ(addon::translate_message(llm, *host, "Hallo", std::nullopt).error(),
              "translation returned empty result");
    // Translation is still enabled here, so this error comes from looking up the provider and not
    // from the settings check at the start.
    llm.translation.provider = "gone";
    EXPECT_EQ(addon::translate_message(llm, *host, "Hallo", std::nullopt).error(), "addon not found: gone");
}

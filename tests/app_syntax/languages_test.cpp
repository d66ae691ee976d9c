// Language detection (file names, extensions, "#!" lines) and the query lookup with its inherits
// directives.

#include "app/syntax/languages.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "app/syntax/queries.hpp"
#include "support.hpp"

namespace quarn::app::syntax {
namespace {

// Checks fixed inputs against the exact results of the name lookups, then builds small query
// folders on disk and compares the expanded text byte for byte. The detection tables run through
// one loop each, with an empty optional standing for "no language". The inherits tests share a
// temporary folder through their fixture: parent files must be written before the expansion that
// reads them.
struct DetectCase {
    const char* path;
    const char* content;
    std::optional<std::string_view> language;
};

TEST(LanguageDetection, FileNamesExtensionsAndShebangs) {
    // The path is asked first: "a.py" stays python above a "#!/bin/sh" line, while "a.txt" decides
    // nothing and falls through to bash. Blank lines may come before the "#!", other text may not.
    // A version suffix as in "python3.12" is accepted, but "pythonw" and "perl6" match nothing.
    const DetectCase cases[] = {
        // File names, whole and without regard to case; the table wins over the extension.
        {"src/Main.RS", "", "rust"},
        {"MAKEFILE", "", "make"},
        {"/p/CMakeLists.txt", "", "cmake"},
        {"x/go.mod", "", "gomod"},
        {".bashrc", "", "bash"},
        {"x.bashrc", "", "bash"},
        {"requirements.txt", "", "requirements"},
        {"Cargo.lock", "", "toml"},
        // Anything starting with "dockerfile".
        {"Dockerfile", "", "dockerfile"},
        {"Dockerfile.prod", "", "dockerfile"},
        {"dockerfile-dev", "", "dockerfile"},
        // Extensions.
        {"a/b.tsx", "", "tsx"},
        {"b.CTS", "", "typescript"},
        {"k.h", "", "c"},
        {"k.hpp", "", "cpp"},
        {"x.cs", "", "csharp"},
        {"x.yml", "", "yaml"},
        {"x.tar.gz", "", std::nullopt},
        {"noext", "", std::nullopt},
        {"", "", std::nullopt},
        // "#!" lines, consulted only when neither table decides.
        {"README", "#!/usr/bin/env -S python3 -u\n", "python"},
        {"README", "#!/usr/bin/env\n", std::nullopt},
        {"README", "#!/usr/bin/env -S -u\n", std::nullopt},
        {"README", "\n\n  #!/bin/zsh\n", "zsh"},
        {"README", "echo hi\n#!/bin/sh\n", std::nullopt},
        {"a.txt", "#!/bin/sh\n", "bash"},
        {"a.py", "#!/bin/sh\n", "python"},
        {"run", "#!/usr/bin/python3.12\r\nprint(1)\r\n", "python"},
        {"run", "#!/usr/bin/pythonw\n", std::nullopt},
        {"run", "#!/usr/bin/perl6\n", std::nullopt},
        {"run", "#! /usr/bin/env node --harmony\n", "javascript"},
        {"run", "#!ENV ruby\n", "ruby"},
        {"run", "#!\n", std::nullopt},
        {"run", "", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(detect_language_name_with_content(c.path, c.content), c.language)
            << "path '" << c.path << "' content '" << c.content << "'";
    }
}

TEST(LanguageDetection, InterpreterNames) {
    // Names are trimmed and matched without regard to case, as " MKSH " shows. Version suffixes
    // belong to certain interpreters only: "pypy3" passes, "zsh5" does not.
    const std::pair<const char*, std::optional<std::string_view>> cases[] = {
        {"sh", "bash"},
        {" MKSH ", "bash"},
        {"python2.7", "python"},
        {"pypy3", "python"},
        {"pypyx", std::nullopt},
        {"deno", "javascript"},
        {"ts-node", "typescript"},
        {"perl5.36", "perl"},
        {"luajit", "lua"},
        {"gawk", "awk"},
        {"pwsh-preview", "powershell"},
        {"wish", "tcl"},
        {"escript", "elixir"},
        {"Rscript", "r"},
        {"nushell", "nu"},
        {"zsh5", std::nullopt},
    };
    for (const auto& [name, language] : cases) {
        EXPECT_EQ(shell_language_from_interpreter(name), language) << name;
    }
}

// The two mappings are separate: "csharp" becomes "c_sharp" as a query folder but stays "csharp"
// as a bundle. A name without a mapping comes back unchanged.
TEST(LanguageDetection, QueryFolderAndBundleNames) {
    EXPECT_EQ(to_query_name("csharp"), "c_sharp");
    EXPECT_EQ(to_query_name("nushell"), "nu");
    EXPECT_EQ(to_query_name("rust"), "rust");
    EXPECT_EQ(bundle_name("shell"), "bash");
    EXPECT_EQ(bundle_name("makefile"), "make");
    EXPECT_EQ(bundle_name("csharp"), "csharp");
}

class InheritsTest : public ::testing::Test {
protected:
    // The folder has to exist first, since ofstream creates none. The temporary stream closes at
    // the end of its statement, so the text is on disk before expand reads it.
    void write(const std::string& folder, const std::string& text) {
        std::filesystem::create_directories(dir_ / folder);
        std::ofstream(dir_ / folder / "highlights.scm") << text;
    }
    std::string expand(const std::string& text) {
        return resolve_inherits(text, "highlights.scm", dir_.path());
    }

    quarn::test::TempDir dir_;
};

TEST_F(InheritsTest, ParentsExpandInOrderAndOrdinaryLinesStay) {
    write("a", "(a) @a");
    write("b", "; inherits: a\n(b) @b");
    write("blank", "  \n");
    // "b" brings in its own parent "a" before its text, and the later "a" is expanded again, not
    // dropped as a duplicate. "missing" and "blank" add nothing, not even an empty line.
    EXPECT_EQ(expand("; inherits: b, missing,blank ,a\n(x) @x"), "(a) @a\n\n(b) @b\n\n(a) @a\n\n(x) @x\n");
    // ";;inherits a" without a colon is a directive too; "; inherits:" with nothing after it is not.
    EXPECT_EQ(expand(";;  inherits a"), "(a) @a\n\n");
    EXPECT_EQ(expand("; inherits:\n(y) @y"), "; inherits:\n(y) @y\n");
}

TEST_F(InheritsTest, CyclesEndWithALogLine) {
    write("self", "; inherits: self\n(s) @s");
    write("one", "; inherits: two\n(one) @one");
    write("two", "; inherits: one\n(two) @two");
    {
        // The capture sees only lines logged while it lives, so it is set up before the expansion.
        test::LogCapture log;
        EXPECT_EQ(expand("; inherits: self"), "(s) @s\n\n");
        EXPECT_TRUE(log.contains("query self/highlights.scm inherits itself through a cycle"));
    }
    {
        test::LogCapture log;
        // "one" asks for "two", which asks for "one" again: that inner request adds nothing, so
        // "two" comes out first and each text appears once.
        EXPECT_EQ(expand("; inherits: one"), "(two) @two\n\n(one) @one\n\n");
        EXPECT_TRUE(log.contains("query one/highlights.scm inherits itself through a cycle"));
    }
}

}  // namespace
}  // namespace quarn::app::syntax

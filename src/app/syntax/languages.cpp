/*
 * Picks a grammar name for a document through a chain of tests in which the first match wins: the
 * whole file name, a "dockerfile" prefix, the last extension, then the first non-blank line of the
 * text. Two small maps turn such a name into the one used for a query folder or for a grammar
 * bundle. The lookups read constant tables and keep no state between calls, so they need no
 * locking. Names taken from the tables view string literals and stay valid for the whole run,
 * while the two maps may hand back the caller's own view.
 */
#include "app/syntax/languages.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "common/unicode_trim.hpp"

namespace quarn::app::syntax {
namespace {

// File names, compared without regard to ASCII case.
constexpr std::pair<std::string_view, std::string_view> kFileNames[] = {
    {".bash_logout", "bash"},
    {".bash_profile", "bash"},
    {".bashrc", "bash"},
    {".editorconfig", "editorconfig"},
    {".env", "ini"},
    {".eslintrc", "json"},
    {".eslintrc.json", "json"},
    {".gitattributes", "gitattributes"},
    {".gitconfig", "git_config"},
    {".gitignore", "gitignore"},
    {".gitmodules", "git_config"},
    {".muttrc", "muttrc"},
    {".npmrc", "ini"},
    {".prettierrc", "json"},
    {".profile", "bash"},
    {".terraformrc", "hcl"},
    {".tmux.conf", "tmux"},
    {".vimrc", "vim"},
    {".XCompose", "xcompose"},
    {".Xresources", "xresources"},
    {".zlogin", "zsh"},
    {".zprofile", "zsh"},
    {".zshenv", "zsh"},
    {".zshrc", "zsh"},
    {"Brewfile", "ruby"},
    {"Cargo.lock", "toml"},
    {"Cargo.toml", "toml"},
    {"CMakeLists.txt", "cmake"},
    {"Config.in", "kconfig"},
    {"Gemfile", "ruby"},
    {"GNUmakefile", "make"},
    {"go.mod", "gomod"},
    {"go.sum", "gosum"},
    {"Jenkinsfile", "groovy"},
    {"Kconfig", "kconfig"},
    {"Makefile", "make"},
    {"Meson.build", "meson"},
    {"passwd", "passwd"},
    {"Pipfile", "toml"},
    {"Pipfile.lock", "toml"},
    {"pnpm-workspace.yaml", "yaml"},
    {"pyproject.toml", "toml"},
    {"Rakefile", "ruby"},
    {"requirements.txt", "requirements"},
    {"robots.txt", "robots_txt"},
    {"setup.cfg", "ini"},
    {"sxhkdrc", "sxhkdrc"},
    {"terraform.tf", "terraform"},
    {"terraform.tfvars", "terraform"},
    {"todo.txt", "todotxt"},
    {"tsconfig.json", "json"},
    {"Vagrantfile", "ruby"},
    {"wscript", "python"},
};

// Extensions without their dot, lower-case and sorted for binary search.
constexpr std::pair<std::string_view, std::string_view> kExtensions[] = {
    {"4th", "forth"},
    {"ada", "ada"},
    {"adb", "ada"},
    {"ads", "ada"},
    {"agda", "agda"},
    {"asm", "asm"},
    {"asm68k", "m68k"},
    {"astro", "astro"},
    {"awk", "awk"},
    {"axaml", "xml"},
    {"bash", "bash"},
    {"bash_logout", "bash"},
    {"bash_profile", "bash"},
    {"bashrc", "bash"},
    {"bb", "bitbake"},
    {"bbappend", "bitbake"},
    {"bbclass", "bitbake"},
    {"beancount", "beancount"},
    {"bib", "bibtex"},
    {"bicep", "bicep"},
    {"blade", "blade"},
    {"bp", "bp"},
    {"brs", "brightscript"},
    {"bzl", "starlark"},
    {"c", "c"},
    {"c3", "c3"},
    {"c3i", "c3"},
    {"c3t", "c3"},
    {"cc", "cpp"},
    {"cfg", "ini"},
    {"circom", "circom"},
    {"cl", "commonlisp"},
    {"clj", "clojure"},
    {"cljc", "clojure"},
    {"cljs", "clojure"},
    {"cls", "latex"},
    {"cmm", "t32"},
    {"config", "xml"},
    {"cook", "cooklang"},
    {"corn", "corn"},
    {"cpon", "cpon"},
    {"cpp", "cpp"},
    {"cs", "csharp"},
    {"cshtml", "razor"},
    {"csproj", "xml"},
    {"css", "css"},
    {"csv", "csv"},
    {"cts", "typescript"},
    {"cu", "cuda"},
    {"cuda", "cuda"},
    {"cue", "cue"},
    {"cxx", "cpp"},
    {"cylc", "cylc"},
    {"d", "d"},
    {"dart", "dart"},
    {"desktop", "desktop"},
    {"di", "d"},
    {"diff", "diff"},
    {"dj", "djot"},
    {"dot", "dot"},
    {"dtd", "dtd"},
    {"dts", "devicetree"},
    {"dtsi", "devicetree"},
    {"ebnf", "ebnf"},
    {"eds", "eds"},
    {"eex", "eex"},
    {"elm", "elm"},
    {"elv", "elvish"},
    {"enforce", "enforce"},
    {"erb", "embeddedtemplate"},
    {"erl", "erlang"},
    {"ex", "elixir"},
    {"exs", "elixir"},
    {"f", "fortran"},
    {"f03", "fortran"},
    {"f08", "fortran"},
    {"f90", "fortran"},
    {"f95", "fortran"},
    {"fac", "facility"},
    {"fidl", "fidl"},
    {"fir", "firrtl"},
    {"fish", "fish"},
    {"fnl", "fennel"},
    {"for", "fortran"},
    {"fpp", "fortran"},
    {"frag", "glsl"},
    {"fs", "fsharp"},
    {"fsi", "fsharp"},
    {"fsproj", "xml"},
    {"fsx", "fsharp"},
    {"fth", "forth"},
    {"fx", "hlsl"},
    {"fxh", "hlsl"},
    {"g", "gap"},
    {"gd", "gdscript"},
    {"gdshader", "gdshader"},
    {"geom", "glsl"},
    {"gi", "gap"},
    {"gjs", "glimmer"},
    {"gleam", "gleam"},
    {"gn", "gn"},
    {"gni", "gn"},
    {"gnuplot", "gnuplot"},
    {"go", "go"},
    {"goctl", "goctl"},
    {"gotmpl", "gotmpl"},
    {"gp", "gnuplot"},
    {"gql", "graphql"},
    {"gradle", "groovy"},
    {"graphql", "graphql"},
    {"gren", "gren"},
    {"groovy", "groovy"},
    {"groq", "groq"},
    {"gts", "glimmer"},
    {"gv", "dot"},
    {"h", "c"},
    {"ha", "hare"},
    {"hack", "hack"},
    {"hbs", "glimmer"},
    {"hcl", "hcl"},
    {"heex", "heex"},
    {"hh", "cpp"},
    {"hjson", "hjson"},
    {"hlsplaylist", "hlsplaylist"},
    {"hocon", "hocon"},
    {"hoon", "hoon"},
    {"hpp", "cpp"},
    {"hrl", "erlang"},
    {"htm", "html"},
    {"html", "html"},
    {"htmldjango", "htmldjango"},
    {"http", "http"},
    {"hurl", "hurl"},
    {"hxx", "cpp"},
    {"hyprlang", "hyprlang"},
    {"idl", "idl"},
    {"idr", "idris"},
    {"inc", "sourcepawn"},
    {"ini", "ini"},
    {"inko", "inko"},
    {"ino", "arduino"},
    {"ipp", "cpp"},
    {"ispc", "ispc"},
    {"j2", "jinja2"},
    {"janet", "janet"},
    {"java", "java"},
    {"jinja", "jinja2"},
    {"jinja2", "jinja2"},
    {"jl", "julia"},
    {"jq", "jq"},
    {"js", "javascript"},
    {"json", "json"},
    {"json5", "json5"},
    {"jsonnet", "jsonnet"},
    {"jsx", "javascript"},
    {"just", "just"},
    {"k", "kcl"},
    {"kconfig", "kconfig"},
    {"kdl", "kdl"},
    {"kos", "kos"},
    {"koto", "koto"},
    {"kt", "kotlin"},
    {"kts", "kotlin"},
    {"lalrpop", "lalrpop"},
    {"lc", "elsa"},
    {"ld", "linkerscript"},
    {"ldg", "ledger"},
    {"lds", "linkerscript"},
    {"ledger", "ledger"},
    {"leex", "eex"},
    {"leo", "leo"},
    {"libsonnet", "jsonnet"},
    {"liq", "liquidsoap"},
    {"liquid", "liquid"},
    {"lisp", "commonlisp"},
    {"ll", "llvm"},
    {"lua", "lua"},
    {"luau", "luau"},
    {"m", "objc"},
    {"m68k", "m68k"},
    {"markdown", "markdown"},
    {"mat", "matlab"},
    {"md", "markdown"},
    {"menhir", "menhir"},
    {"mermaid", "mermaid"},
    {"mjs", "javascript"},
    {"mk", "make"},
    {"ml", "ocaml"},
    {"mli", "ocaml_interface"},
    {"mlir", "mlir"},
    {"mll", "ocamllex"},
    {"mly", "menhir"},
    {"mm", "objc"},
    {"mmd", "mermaid"},
    {"muttrc", "muttrc"},
    {"nasm", "nasm"},
    {"ncl", "nickel"},
    {"nim", "nim"},
    {"nims", "nim"},
    {"ninja", "ninja"},
    {"nix", "nix"},
    {"nqc", "nqc"},
    {"nu", "nushell"},
    {"odin", "odin"},
    {"pas", "pascal"},
    {"patch", "diff"},
    {"pem", "pem"},
    {"phar", "php"},
    {"php", "php"},
    {"php3", "php"},
    {"php4", "php"},
    {"php5", "php"},
    {"php7s", "php"},
    {"phps", "php"},
    {"phpt", "php"},
    {"phtml", "php"},
    {"pkl", "pkl"},
    {"pl", "perl"},
    {"plist", "xml"},
    {"pm", "perl"},
    {"po", "po"},
    {"pony", "pony"},
    {"pot", "po"},
    {"pp", "puppet"},
    {"prisma", "prisma"},
    {"pro", "prolog"},
    {"profile", "bash"},
    {"promql", "promql"},
    {"properties", "properties"},
    {"proto", "proto"},
    {"prql", "prql"},
    {"ps1", "powershell"},
    {"psd1", "powershell"},
    {"psh", "hlsl"},
    {"psm1", "powershell"},
    {"psv", "psv"},
    {"pug", "pug"},
    {"purs", "purescript"},
    {"py", "python"},
    {"pyi", "python"},
    {"pyw", "python"},
    {"ql", "ql"},
    {"qml", "qmljs"},
    {"r", "r"},
    {"rasi", "rasi"},
    {"razor", "razor"},
    {"rb", "ruby"},
    {"rbs", "rbs"},
    {"re", "re2c"},
    {"rego", "rego"},
    {"res", "rescript"},
    {"resi", "rescript"},
    {"resx", "xml"},
    {"rkt", "racket"},
    {"rnw", "rnoweb"},
    {"robot", "robot"},
    {"roc", "roc"},
    {"ron", "ron"},
    {"rq", "sparql"},
    {"rs", "rust"},
    {"rst", "rst"},
    {"s", "asm"},
    {"scala", "scala"},
    {"scfg", "scfg"},
    {"scm", "scheme"},
    {"scss", "scss"},
    {"sh", "bash"},
    {"shtml", "superhtml"},
    {"slang", "slang"},
    {"slim", "slim"},
    {"slint", "slint"},
    {"smali", "smali"},
    {"smithy", "smithy"},
    {"smk", "snakemake"},
    {"sol", "solidity"},
    {"sp", "sourcepawn"},
    {"sparql", "sparql"},
    {"sproto", "sproto"},
    {"sq", "squirrel"},
    {"sql", "sql"},
    {"stp", "systemtap"},
    {"sty", "latex"},
    {"supercollider", "supercollider"},
    {"sv", "systemverilog"},
    {"svelte", "svelte"},
    {"svg", "xml"},
    {"svh", "systemverilog"},
    {"sw", "sway"},
    {"swift", "swift"},
    {"sxhkdrc", "sxhkdrc"},
    {"t32", "t32"},
    {"tablegen", "tablegen"},
    {"tact", "tact"},
    {"tcl", "tcl"},
    {"td", "tablegen"},
    {"teal", "teal"},
    {"templ", "templ"},
    {"tera", "tera"},
    {"tex", "latex"},
    {"textproto", "textproto"},
    {"tf", "terraform"},
    {"tfvars", "terraform"},
    {"thrift", "thrift"},
    {"tig", "tiger"},
    {"tla", "tlaplus"},
    {"toml", "toml"},
    {"tres", "godot_resource"},
    {"trigger", "apex"},
    {"ts", "typescript"},
    {"tscn", "godot_resource"},
    {"tsp", "typespec"},
    {"tsv", "tsv"},
    {"tsx", "tsx"},
    {"ttl", "turtle"},
    {"twig", "twig"},
    {"typ", "typst"},
    {"typst", "typst"},
    {"ungrammar", "ungrammar"},
    {"uo", "unison"},
    {"usd", "usd"},
    {"usda", "usd"},
    {"v", "v"},
    {"vala", "vala"},
    {"vert", "glsl"},
    {"vhd", "vhdl"},
    {"vhdl", "vhdl"},
    {"vim", "vim"},
    {"vrl", "vrl"},
    {"vsh", "hlsl"},
    {"vue", "vue"},
    {"w", "wing"},
    {"wgsl", "wgsl"},
    {"wit", "wit"},
    {"wsdl", "xml"},
    {"wxml", "wxml"},
    {"wxs", "xml"},
    {"xaml", "xml"},
    {"xml", "xml"},
    {"xsd", "xml"},
    {"xsl", "xml"},
    {"xslt", "xml"},
    {"yaml", "yaml"},
    {"yang", "yang"},
    {"yml", "yaml"},
    {"yuck", "yuck"},
    {"zig", "zig"},
    {"ziggy", "ziggy"},
    {"zlogin", "zsh"},
    {"zprofile", "zsh"},
    {"zsh", "zsh"},
    {"zshenv", "zsh"},
    {"zshrc", "zsh"},
};

// Languages whose query folder is not called by the language name. The left-hand names are ones
// detection returns: "Program.cs" gives "csharp", which becomes the folder "c_sharp". A language
// without a row uses its own name as the folder.
constexpr std::pair<std::string_view, std::string_view> kQueryNames[] = {
    {"csharp", "c_sharp"},     {"embeddedtemplate", "embedded_template"},
    {"janet", "janet_simple"}, {"jinja2", "jinja"},
    {"nushell", "nu"},
};

// Detection in this file already returns the right-hand names ("build.gradle" gives "groovy"), so
// these rows serve names that reach bundle_name from elsewhere. The mapping is a single step: a
// right-hand name is not looked up again.
constexpr std::pair<std::string_view, std::string_view> kBundleAliases[] = {
    {"bazel", "starlark"},  {"gradle", "groovy"}, {"ignorefile", "gitignore"},
    {"lisp", "commonlisp"}, {"makefile", "make"}, {"shell", "bash"},
};

// Changes A to Z only and ignores the locale. Bytes of multi-byte UTF-8 characters pass through
// unchanged, and a negative char is no problem as it would be for std::tolower.
char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Works on a copy and keeps the length. Views into the result die with the returned string, so
// callers hold it in a local while they search it.
std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal is given no end for b and would read past a
    // shorter one.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
}

// A fixed set of ASCII characters, so splitting does not depend on the locale.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Only '/' separates components. A path without one is returned whole, and one that ends in '/'
// gives an empty name, which matches no table row.
std::string_view final_component(std::string_view path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The words are views into s, so they are valid only as long as its text. Runs of white space
// count as one separator, and empty or blank input gives an empty list.
std::vector<std::string_view> split_ws(std::string_view s) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && is_space(s[i]))
            ++i;
        const std::size_t start = i;
        while (i < s.size() && !is_space(s[i]))
            ++i;
        // After trailing white space both inner loops stop at the end with i equal to start; the
        // test keeps that from adding an empty word.
        if (i > start) words.push_back(s.substr(start, i - start));
    }
    return words;
}

// Finds the interpreter in a "#!" line and leaves the choice of language to
// shell_language_from_interpreter. For "#!/usr/bin/env python3" the words are "/usr/bin/env" and
// "python3"; the first reduces to "env", so the second is taken and the answer is "python".
std::optional<std::string_view> language_of_shebang(std::string_view content) {
    // The first line that is not blank decides.
    std::string_view line;
    while (!content.empty()) {
        const auto nl = content.find('\n');
        // Without a newline nl is npos, and substr then takes all the remaining text as the last
        // line.
        line = content.substr(0, nl);
        // Each pass removes a line from content, so the loop ends even when the whole document is
        // blank. In that case line is left empty and the "#!" test below fails.
        content = nl == std::string_view::npos ? std::string_view() : content.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Leading white space goes too, so an indented "#!" line is still recognised.
        line = common::trim_ascii_whitespace(line);
        if (!line.empty()) break;
    }
    if (!line.starts_with("#!")) return std::nullopt;
    // Trimming after the two marker characters lets "#! /bin/sh" work like "#!/bin/sh".
    const auto words = split_ws(common::trim_ascii_whitespace(line.substr(2)));
    // A bare "#!" has no words. This test must stay ahead of words[0] and words.begin() + 1, which
    // need at least one.
    if (words.empty()) return std::nullopt;
    std::string_view name = final_component(words[0]);
    if (iequals(name, "env")) {
        // "env -S python3 -u": the first word that is not an option names the program.
        const auto it = std::find_if(words.begin() + 1, words.end(),
                                     [](std::string_view w) { return !w.starts_with('-'); });
        // "env" followed by options alone, or by nothing, names no program.
        if (it == words.end()) return std::nullopt;
        // The program after env may be given with its path as well, so it is reduced in the same
        // way as the first word.
        name = final_component(*it);
    }
    return shell_language_from_interpreter(name);
}

}  // namespace

// The content is looked at only when the path settles nothing, so "build.sh" is "bash" even if its
// first line names python3. An empty path matches no test and leaves the decision to the content.
std::optional<std::string_view> detect_language_name_with_content(std::string_view path,
                                                                  std::string_view content) {
    const std::string_view name = final_component(path);
    // Whole names go first, which gives a language to files whose extension has no row:
    // "CMakeLists.txt" is "cmake" although "txt" is not in the extension table.
    for (const auto& [file, language] : kFileNames) {
        if (iequals(name, file)) return language;
    }
    const std::string lowered = lower(name);
    // A prefix test, so that "Dockerfile.dev" matches too. It has to come before the extension
    // lookup, which would see only "dev".
    if (lowered.starts_with("dockerfile")) return "dockerfile";
    const auto dot = lowered.find_last_of('.');
    // A dot at position 0 starts a hidden file's name, not an extension: ".fish" goes on to the
    // content test. With several dots the last one counts, so "a.test.ts" is looked up as "ts".
    if (dot != std::string::npos && dot > 0) {
        const std::string_view ext = std::string_view(lowered).substr(dot + 1);
        // Finds the first row not less than ext in byte order, where digits come before letters. A
        // new row must go in its sorted place, or lookups of it and of its neighbours can miss.
        const auto it = std::lower_bound(std::begin(kExtensions), std::end(kExtensions), ext,
                                         [](const auto& row, std::string_view e) { return row.first < e; });
        // The row found may be only the next larger one: "txt" lands on "typ" and is rejected
        // here. The end test comes first because an extension such as "zzz" sorts after the last
        // row. The result views a literal, not the local lowered name.
        if (it != std::end(kExtensions) && it->first == ext) return it->second;
    }
    return language_of_shebang(content);
}

// Compares a bare program name, so callers strip the directory first. Case and surrounding white
// space do not matter. No name satisfies two of the tests, so their order does not affect the
// result; a new prefix test must keep that true or be placed with care.
std::optional<std::string_view> shell_language_from_interpreter(std::string_view raw) {
    const std::string n = lower(common::trim_ascii_whitespace(raw));
    // Exact match against any listed name. The lambdas hold n by reference and are used only
    // within this call.
    const auto any = [&n](std::initializer_list<std::string_view> names) {
        return std::find(names.begin(), names.end(), n) != names.end();
    };
    const auto starts = [&n](std::string_view p) { return n.starts_with(p); };
    if (any({"sh", "bash", "dash", "ash", "ksh", "mksh"})) return "bash";
    if (n == "zsh") return "zsh";
    if (n == "fish") return "fish";
    if (any({"nu", "nushell"})) return "nu";
    // Prefixes admit version suffixes such as "python3.12" or "pypy3.10". The bare names are
    // compared whole, so another program that merely begins with "python" is not taken for it.
    if (n == "python" || starts("python2") || starts("python3") || n == "pypy" || starts("pypy2") ||
        starts("pypy3"))
        return "python";
    if (any({"node", "nodejs", "qjs", "jsc", "bun", "deno"})) return "javascript";
    if (any({"ts-node", "tsx"})) return "typescript";
    if (n == "ruby") return "ruby";
    // "perl5.36" matches by prefix in the same way as the versioned Python names.
    if (n == "perl" || starts("perl5")) return "perl";
    if (any({"lua", "luajit"})) return "lua";
    if (any({"awk", "gawk", "mawk", "nawk"})) return "awk";
    if (any({"pwsh", "pwsh-preview", "powershell"})) return "powershell";
    if (any({"tcl", "tclsh", "wish"})) return "tcl";
    if (any({"elixir", "escript"})) return "elixir";
    if (n == "groovy") return "groovy";
    if (n == "swift") return "swift";
    if (n == "rscript") return "r";
    if (n == "julia") return "julia";
    // An unknown interpreter gives nothing, and since the "#!" line is the last test, detection
    // then gives nothing as well.
    return std::nullopt;
}

// The comparison is case-sensitive, so it expects the lower-case names that detection returns.
std::string_view to_query_name(std::string_view language) {
    for (const auto& [from, to] : kQueryNames) {
        if (from == language) return to;
    }
    // This is the caller's own view, so the result must not outlive the string behind language.
    return language;
}

// Separate from to_query_name because the two naming schemes differ: "csharp" changes for the
// query folder but passes through here unchanged. An unlisted name comes back as the caller's
// view, with the same lifetime limit.
std::string_view bundle_name(std::string_view language) {
    for (const auto& [from, to] : kBundleAliases) {
        if (from == language) return to;
    }
    return language;
}

}  // namespace quarn::app::syntax

/*
 * Turns the changes of a git repository into a commit message by way of an LLM agent. The
 * coroutine near the end drives everything: it reads limits from the addon values, gathers the
 * change context on a blocking thread, picks prompts by whether recent commits exist, runs the
 * agent and hands its text to the cleanup. The recent commits steer two things that have to agree,
 * the system prompt and whether cleanup looks for a Conventional Commits subject. Text that
 * cleanup rejects is replaced by a message built from the file list, so failures come from
 * configuration, git, cancellation or an agent error.
 */
#include "server/git/ai/commit_message.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "agent/agent.hpp"
#include "agent/callback_client.hpp"
#include "agent/shell_tool.hpp"
#include "common/async/spawn_blocking.hpp"
#include "common/unicode_trim.hpp"
#include "server/addon/host.hpp"
#include "server/addon/llm_executor.hpp"
#include "server/config/types.hpp"
#include "server/git/ai/addon_llm.hpp"
#include "server/git/ai/commit_context.hpp"
#include "server/git/ai/git_read.hpp"
#include "server/git/repo.hpp"

namespace quarn::server::git::ai {

namespace {

// Chosen when recent commits exist. Its majority rule has a counterpart in code: the coroutine
// counts conventional subjects among the same commits and sets `prefer_conventional` when they are
// more than half, so a change to the rule here should be matched there.
constexpr std::string_view kStylePrompt =
    "You are a git commit message generator.\n"
    "\n"
    "Style selection (perform this before writing):\n"
    "1. Examine the recent commit messages as a set, not as independent examples.\n"
    "2. Consistency means a dominant recurring pattern, not identical wording. When multiple samples share "
    "the "
    "same broad conventions and outnumber alternatives, treat that majority pattern as the repository's "
    "style. "
    "Ignore isolated outliers such as release, merge, revert, or automated commits. Different change topics, "
    "verbs, scopes, or lengths do not by themselves make the style inconsistent. One sample alone is not "
    "enough.\n"
    "3. Determine the dominant subject structure, presence or absence of type/scope prefixes, language, "
    "tone, "
    "capitalization, punctuation, terminology, and use of a body. If most subjects omit a Conventional "
    "Commit "
    "type/scope prefix, you must also omit it. If most messages are subject-only, output only a subject and "
    "do "
    "not invent a body.\n"
    "4. If a consistent historical style exists, follow it closely, unless a later explicit Language "
    "instruction "
    "overrides the language. The historical style takes precedence over every formatting rule in the "
    "fallback "
    "template below, including Conventional Commits, imperative mood, the 72-character limit, and body "
    "layout. Do "
    "not copy historical commit content.\n"
    "5. Use the fallback template only when there are fewer than two usable samples or no pattern is "
    "repeated more "
    "strongly than the alternatives. Never choose the fallback merely because the history contains an "
    "isolated "
    "outlier, and never blend the historical and fallback formats.\n"
    "\n"
    "Fallback template (use only when no consistent historical style exists):\n"
    "- Format: Conventional Commits — type(scope): subject + optional body.\n"
    "- Types: feat, fix, refactor, docs, test, chore, perf, style.\n"
    "- First line: summarize the single primary purpose in imperative mood, ≤72 characters, with no period "
    "at the "
    "end.\n"
    "- Add a body only when it provides useful context, separated from the subject by one blank line.\n"
    "- Keep the body concise: at most 3 key points. Write each key point as one short physical line; use "
    "additional lines only for distinct changes. Do not hard-wrap a point across lines, use bullets, or add "
    "headings.\n"
    "\n"
    "Universal rules:\n"
    "1. Explain intent, motivation, or important behavior. Do not narrate the analysis process, list files "
    "or "
    "churn statistics, or speculate about changes you could not inspect.\n"
    "2. The final answer must start directly with the commit subject and contain only the commit message. "
    "Never "
    "output reasoning, analysis, evidence, labels such as \"Based on the analysis\" or \"Commit message\", "
    "Markdown, or commentary.\n";

// Chosen when there are no recent commits to imitate. It ends without a newline, which works
// because the language text and the shell paragraph appended after it start with their own blank
// line.
constexpr std::string_view kConventionalPrompt =
    "You are a git commit message generator.\n"
    "\n"
    "Output format: Conventional Commits — type(scope): subject + optional body.\n"
    "\n"
    "Types:\n"
    "- feat: new feature or significant enhancement\n"
    "- fix: bug fix\n"
    "- refactor: code restructuring without behavior change\n"
    "- docs: documentation changes\n"
    "- test: adding or updating tests\n"
    "- chore: build, config, tooling, or dependency changes\n"
    "- perf: performance improvement\n"
    "- style: formatting, whitespace (no logic change)\n"
    "\n"
    "Rules:\n"
    "1. First line: summarize the single primary purpose in imperative mood, ≤72 characters, with no period "
    "at the "
    "end.\n"
    "2. Add a body only when it provides useful context. Separate it from the subject with one blank line.\n"
    "3. Keep the body concise: at most 3 key points. Write each key point as one short physical line; use "
    "additional lines only for distinct changes. Do not hard-wrap a point across lines, use bullets, or add "
    "headings.\n"
    "4. Explain intent, motivation, or important behavior. Do not narrate the analysis process, list files "
    "or "
    "churn statistics, or speculate about changes you could not inspect.\n"
    "5. The final answer must start directly with the commit subject and contain only the commit message. "
    "Never "
    "output reasoning, analysis, evidence, labels such as \"Based on the analysis\" or \"Commit message\", "
    "Markdown, or commentary.\n"
    "\n"
    "Examples:\n"
    "\n"
    "Changes: rename UserService to AccountService across 5 files\n"
    "Output:\n"
    "refactor(user): rename UserService to AccountService\n"
    "\n"
    "Prepare for multi-account support by aligning naming across the codebase.\n"
    "\n"
    "Changes: add JWT validation middleware and update auth routes\n"
    "Output:\n"
    "feat(auth): add JWT validation middleware\n"
    "\n"
    "Secure API endpoints by validating JWT tokens in a dedicated middleware layer before reaching route "
    "handlers.\n"
    "\n"
    "Changes: update dependencies in package.json and package-lock.json\n"
    "Output:\n"
    "chore(deps): bump dependencies\n"
    "\n"
    "Update express, lodash, and axios to their latest patch versions.";

// Written to follow either base prompt, hence the wording for both cases, with and without usable
// recent commits. An explicit output language replaces this paragraph entirely.
constexpr std::string_view kAutoLanguage =
    "\n\nLanguage: when the recent commits establish a consistent historical style, use that style's "
    "language. If "
    "they do not establish a consistent style, or no recent commits are available, use English with the "
    "fallback "
    "template.";

// Steers the model away from shell calls it does not need, since the agent loop stops after a
// limited number of iterations. It ends in a newline because the OS and repository lines are
// appended directly after it.
constexpr std::string_view kShellParagraph =
    "\n\nA bounded staged diff is already provided in the user message. Analyze its actual +/- hunks before "
    "writing the commit message. A stat-only or line-count summary is not an analysis. Use the shell tool "
    "only "
    "when the supplied context explicitly says a relevant diff was omitted, truncated, or reduced to hunk "
    "headers. "
    "When you do need more detail, inspect several files in ONE shell call (e.g. git diff --cached -- "
    "src/app.c "
    "src/util.c) rather than one call per file. Always set `cwd` to the repository path when running "
    "commands.\n";

// Lead-ins that cleanup strips from the start of an answer, compared without regard to ASCII case.
// The newline in "commit:\n" matters: a one-line subject such as "commit: add x" keeps its prefix.
// The fence entry catches a code block that only comes to the front once another lead-in is gone.
constexpr std::array<std::string_view, 9> kAnswerPreambles = {"here is",
                                                              "here's",
                                                              "commit message:",
                                                              "suggested commit message:",
                                                              "proposed commit message:",
                                                              "generated commit message:",
                                                              "the commit message",
                                                              "commit:\n",
                                                              "```\n"};

// The casts to unsigned char are required: std::tolower has undefined behaviour for negative
// values, which bytes of non-ASCII text can be where char is signed.
bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

std::size_t chars(std::string_view text) {
    return agent::char_count(text);
}

// Without a newline, find gives npos and substr then takes the whole text, so single-line and
// empty input need no special case.
std::string first_line(std::string_view text) {
    return std::string(text.substr(0, text.find('\n')));
}

// A blank setting counts as "auto". The length test makes the prefix match exact, so "AUTO"
// qualifies while "automatic" is passed on as a language name.
bool is_auto_language(std::string_view language) {
    const auto t = common::trim_unicode_whitespace(language);
    if (t.empty()) return true;
    return t.size() == 4 && starts_with_ascii_ci(t, "auto");
}

}  // namespace

// Falls back on a missing key, on trailing characters ("10k"), on a sign ("-1"), on overflow and
// on "0". Since zero never comes from the map, a caller can pass 0 as `fallback` to learn that no
// usable value was set, as is done for max_input_tokens.
std::uint64_t config_usize(const addon::ConfigMap& values, const std::string& key, std::uint64_t fallback) {
    const auto found = values.find(key);
    if (found == values.end()) return fallback;
    const auto text = common::trim_unicode_whitespace(found->second);
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value == 0) return fallback;
    return value;
}

// Checks form only: the type may be any run of lowercase ASCII letters, digits and hyphens, not
// just those the prompts list. "feat(ui)!: add x" passes; "Feat: add x" fails on the capital, and
// "fix:add x" fails because the colon needs a space after it.
bool is_conventional_subject(std::string_view line) {
    line = common::trim_unicode_whitespace(line);
    const auto colon = line.find(": ");
    if (colon == std::string_view::npos) return false;
    std::string_view head = line.substr(0, colon);
    if (common::trim_unicode_whitespace(line.substr(colon + 2)).empty()) return false;
    // The breaking-change mark comes after the scope, so it has to go before the test for a
    // closing parenthesis. "feat(ui)!" becomes "feat(ui)".
    if (head.ends_with('!')) head.remove_suffix(1);
    std::string_view type = head;
    std::optional<std::string_view> scope;
    if (const auto open = head.find('('); open != std::string_view::npos) {
        if (!head.ends_with(')')) return false;
        type = head.substr(0, open);
        // The closing parenthesis checked above lies after the opening one, so the length cannot
        // go below zero. For "feat(ui)" it is 8 - 4 - 2 = 2, giving "ui"; "feat()" gives an empty
        // scope, which is rejected below.
        scope = head.substr(open + 1, head.size() - open - 2);
    }
    if (type.empty()) return false;
    for (char c : type)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    if (scope) {
        if (scope->empty()) return false;
        // Walks the scope by UTF-8 sequence so that non-ASCII scopes are accepted while
        // parentheses and control characters are not. "fix(a)(b): x" fails here, because its scope
        // is read as "a)(b".
        for (std::size_t i = 0; i < scope->size();) {
            const auto* p = reinterpret_cast<const unsigned char*>(scope->data() + i);
            char32_t cp = *p;
            std::size_t n = 1;
            // Only two-byte sequences are decoded, as the control characters 0x80 to 0x9F are
            // encoded in that length: C2 85 gives 0x85 and is rejected. For longer sequences `cp`
            // stays the lead byte, which is above 0x9F and passes. A length of 0 is turned into 1
            // so that the loop always moves on.
            if (*p >= 0x80) {
                n = core::utf8_sequence_length(p, scope->size() - i);
                if (n == 2) cp = static_cast<char32_t>(((p[0] & 0x1F) << 6) | (p[1] & 0x3F));
                if (!n) n = 1;
            }
            if (cp == '(' || cp == ')' || cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
            i += n;
        }
    }
    return true;
}

// The order of the steps matters: wrappers come off from the outside in, then lead-ins, then blank
// lines at both ends, and only then is the subject judged. The error text says why an answer was
// refused and ends up in the log of the caller, which falls back to another message.
quarn::expected<std::string, std::string> normalize_commit_message_detailed(std::string_view answer,
                                                                            bool prefer_conventional) {
    std::string text(common::trim_unicode_whitespace(answer));
    if (text.empty()) return quarn::unexpected(std::string("response is empty"));
    // Comes before the quote and backtick steps because those look only at the very first and last
    // characters, where a think block would hide the real start of the answer.
    text = agent::strip_think_tags(std::move(text));
    // Takes off one matching pair only. The size test keeps a lone quote character from being
    // counted as both ends.
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
        text = text.substr(1, text.size() - 2);
    } else if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') {
        text = text.substr(1, text.size() - 2);
    }
    text = std::string(common::trim_unicode_whitespace(text));
    // Handles inline code and whole fenced blocks alike by dropping each run of backticks at the
    // two ends: "```\nfix: x\n```" becomes "fix: x". Text made of nothing but backticks becomes
    // empty and is refused further down.
    if (!text.empty() && text.front() == '`' && text.back() == '`') {
        const auto b = text.find_first_not_of('`');
        text = b == std::string::npos ? std::string() : text.substr(b, text.find_last_not_of('`') - b + 1);
        text = std::string(common::trim_unicode_whitespace(text));
    }
    // Reached with a fence at one end only, for example when a sentence stands before the code
    // block and its closing fence is the last thing in the answer.
    if (text.starts_with("```")) text.erase(0, 3);
    if (text.ends_with("```")) text.erase(text.size() - 3);
    text = std::string(common::trim_unicode_whitespace(text));

    // Repeats because lead-ins can be stacked. "Here is the commit message: fix x" first loses
    // "Here is", then "the commit message" and its colon, leaving "fix x". In "Here is:\n```\nfix:
    // x" the second round removes the fence.
    for (bool again = true; again;) {
        again = false;
        for (auto prefix : kAnswerPreambles) {
            if (!starts_with_ascii_ci(text, prefix)) continue;
            std::string_view rest =
                common::trim_unicode_whitespace_start(std::string_view(text).substr(prefix.size()));
            // Some lead-ins are listed without their colon, so any run of colons after them goes
            // here. The full-width colon takes several bytes in UTF-8, hence the removal by its
            // encoded length.
            for (;;) {
                if (rest.starts_with(":")) {
                    rest.remove_prefix(1);
                } else if (rest.starts_with("：")) {
                    rest.remove_prefix(std::string_view("：").size());
                } else {
                    break;
                }
            }
            rest = common::trim_unicode_whitespace_start(rest);
            // An answer that is only a lead-in is left as it stands rather than emptied. Each
            // accepted round makes the text shorter, which is what guarantees that the outer loop
            // ends.
            if (!rest.empty() && rest.size() < text.size()) {
                text = std::string(rest);
                again = true;
                break;
            }
        }
    }

    std::vector<std::string> lines;
    std::size_t start = 0;
    // The bound includes text.size(), so empty text yields one empty line, as does the end of a
    // text that closes with a newline. The trimming loops below remove such lines, and empty text
    // thus ends in the "no non-empty lines" error.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.emplace_back(
            common::trim_unicode_whitespace_end(std::string_view(text).substr(start, end - start)));
        start = end + 1;
    }
    while (!lines.empty() && common::trim_unicode_whitespace(lines.back()).empty())
        lines.pop_back();
    while (!lines.empty() && common::trim_unicode_whitespace(lines.front()).empty())
        lines.erase(lines.begin());
    // Drops chatter ahead of the real subject, but only if the first line is not conventional
    // already. For "text\nfix: a", left over from a labelled code block, the line "text" goes. The
    // search runs from the bottom, so the last matching line becomes the subject; with no match
    // the lines stay as they are and the answer is not refused for it.
    if (prefer_conventional && !lines.empty() && !is_conventional_subject(lines.front())) {
        for (std::size_t i = lines.size(); i-- > 0;)
            if (is_conventional_subject(lines[i])) {
                lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
    }
    if (lines.empty()) return quarn::unexpected(std::string("no non-empty lines after cleanup"));
    if (common::trim_unicode_whitespace(lines.front()).empty())
        return quarn::unexpected(std::string("subject line is empty after cleanup"));
    // Counts characters rather than bytes, so that languages with multi-byte letters get the same
    // room. The limit is looser than the 72 characters the prompts ask for: 120 still passes, 121
    // is refused.
    if (const auto n = chars(common::trim_unicode_whitespace(lines.front())); n > 120)
        return quarn::unexpected(fmt::format("subject line is {} chars (limit 120)", n));
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

// Never fails: an error from git and an empty change list both give the general text. It queries
// git again rather than reusing the prepared context, so it blocks and belongs on a blocking
// thread when called from a coroutine.
std::string fallback_commit_message(const std::string& working_path) {
    auto files = select_commit_changes(working_path);
    if (!files || files->empty()) return "Update repository changes";
    if (files->size() == 1) return "Update " + files->front().file;
    return fmt::format("Update {} files", files->size());
}

// `has_recent_commits` has to describe the same commits that the user message carries, since the
// style prompt tells the model to examine them.
std::string commit_system_prompt(bool has_recent_commits, std::string_view output_language,
                                 std::string_view repo) {
    std::string prompt(has_recent_commits ? kStylePrompt : kConventionalPrompt);
    if (is_auto_language(output_language)) {
        prompt += kAutoLanguage;
    } else {
        prompt += fmt::format("\n\nLanguage: write the entire commit message (subject and body) in {}.",
                              common::trim_unicode_whitespace(output_language));
    }
    prompt += kShellParagraph;
    prompt += fmt::format("Current OS: {}\nRepository path: {}\n", kCurrentOs, repo);
    return prompt;
}

// The BEGIN and END lines separate repository content from the instructions. The context goes in
// as a format argument, so braces in a diff are copied literally and not read as placeholders.
std::string commit_user_message(std::string_view repo, std::string_view context) {
    return fmt::format(
        "Analyze the supplied git changes and generate a precise commit message.\n"
        "Repository path: {}\n"
        "Current OS: {}\n"
        "\n"
        "Requirements:\n"
        "1. Read the actual added and removed lines in the Diffs section before deciding the purpose.\n"
        "2. Describe the concrete behavior change; do not merely repeat filenames, line counts, or \"update "
        "logic\".\n"
        "3. The supplied context is authoritative and already limited for safety. Do not call shell when it "
        "contains enough detail.\n"
        "4. If a relevant diff is explicitly marked omitted, truncated, or shown as hunk headers only, "
        "inspect only "
        "that file with `git diff --cached -- <path>`; never run an unscoped diff.\n"
        "5. Return only the commit message. No Markdown or explanation.\n"
        "\n"
        "BEGIN SUPPLIED CHANGE CONTEXT\n"
        "{}\n"
        "END SUPPLIED CHANGE CONTEXT",
        repo, kCurrentOs, context);
}

// `config` is a reference that is read again after the first suspension, for the output language,
// so the caller must keep it alive until the coroutine finishes. `host` and `working_path` are
// taken by value and live in the coroutine frame.
Async<quarn::expected<std::string, std::string>> git_generate_commit_message_with_agent(
    const config::TerminalServerConfig& config, std::shared_ptr<const addon::AddonHost> host,
    std::string working_path) {
    using Failure = quarn::unexpected<std::string>;
    auto addon_id = addon::resolve_llm_addon_id(config.llm, "git");
    if (!addon_id || !host) {
        spdlog::warn("[git-commit-agent] Git LLM is not configured");
        co_return Failure("git LLM not configured");
    }
    const addon::ConfigMap values = merged_llm_values(config, *addon_id, config.llm.git);

    // Zero means "not set" here, which lets the more general max_tokens value stand in before the
    // built-in 128000 applies.
    std::uint64_t max_input_tokens = config_usize(values, "max_input_tokens", 0);
    if (!max_input_tokens) max_input_tokens = config_usize(values, "max_tokens", 128000);
    const std::uint64_t max_output_tokens = config_usize(values, "max_output_tokens", 4096);
    // Keeps the subtraction of 2048 below from wrapping around: the smallest accepted value, 2049,
    // leaves a budget of one token.
    if (max_input_tokens < 2049)
        co_return Failure(fmt::format("configured max_input_tokens ({}) must exceed prompt overhead (2048)",
                                      max_input_tokens));
    // The agent takes this limit as a 32-bit number; refusing larger values here makes the later
    // cast lossless.
    if (max_output_tokens > std::numeric_limits<std::uint32_t>::max())
        co_return Failure(
            fmt::format("configured max_output_tokens ({}) exceeds the supported maximum (4294967295)",
                        max_output_tokens));
    CommitContextSettings settings;
    settings.recent_commits_count = config_usize(values, "recent_commits_count", 3);
    settings.max_files = config_usize(values, "max_files", 50);
    settings.max_diff_lines = config_usize(values, "max_diff_lines", 200);
    settings.diff_context_lines = config_usize(values, "diff_context_lines", 1);
    settings.max_file_diff_bytes = config_usize(values, "max_file_diff_bytes", 65536);
    settings.max_diff_line_chars = config_usize(values, "max_diff_line_chars", 400);
    settings.max_full_diff_files = config_usize(values, "max_full_diff_files", 10);
    // Reserves 2048 tokens for the prompts and counts four characters per token for the rest. With
    // the default, 128000 - 2048 = 125952 tokens give 503808 characters, the same as the default
    // in CommitContextSettings. Very large values saturate instead of overflowing.
    const std::uint64_t budget_tokens = max_input_tokens - 2048;
    settings.input_budget_chars =
        std::max<std::uint64_t>(1, budget_tokens > std::numeric_limits<std::uint64_t>::max() / 4
                                       ? std::numeric_limits<std::uint64_t>::max()
                                       : budget_tokens * 4);
    const std::uint64_t max_iterations = config_usize(values, "max_iterations", 8);
    const std::uint64_t timeout_seconds = config_usize(values, "llm_timeout_seconds", 60);
    float temperature = 0.7f;
    // A value that does not parse as a number to its last character is ignored and 0.7 stays.
    if (auto t = values.find("temperature"); t != values.end()) {
        const auto text = common::trim_unicode_whitespace(t->second);
        float parsed = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
        if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) temperature = parsed;
    }
    std::string model = "gpt-4";
    if (auto m = values.find("model"); m != values.end()) model = m->second;

    struct Prepared {
        std::string root;
        std::optional<CommitContext> context;
    };
    // Runs git and therefore goes to a blocking thread. It captures copies, so it does not depend
    // on the coroutine's variables while it runs there.
    auto prepare = [working_path, settings]() -> quarn::expected<Prepared, std::string> {
        auto root = repo_root(working_path);
        if (!root) {
            spdlog::warn("[git-commit-agent] Failed to get repo root: {}", root.error().message());
            return quarn::unexpected(root.error().message());
        }
        auto context = build_commit_context(*root, settings);
        if (!context) {
            spdlog::warn("[git-commit-agent] Failed to build diff context: {}", context.error().message());
            return quarn::unexpected(context.error().message());
        }
        return Prepared{std::move(*root), std::move(*context)};
    };
    auto prepared = co_await common::async::spawn_blocking(std::move(prepare));
    if (!prepared) co_return Failure(std::move(prepared.error()));
    if (!prepared->context) co_return Failure("no changes to commit");
    const std::string root = prepared->root;
    // Refers into `prepared`, which must therefore stay in place and unmoved for the rest of the
    // coroutine.
    const CommitContext& context = *prepared->context;

    std::size_t samples = 0, conventional = 0;
    for (const auto& message : context.recent_commits) {
        std::string_view subject;
        // Takes the first non-blank line of each message as its subject; a message without one is
        // not counted as a sample.
        for (std::size_t start = 0; start <= message.size();) {
            std::size_t end = message.find('\n', start);
            if (end == std::string::npos) end = message.size();
            if (auto line =
                    common::trim_unicode_whitespace(std::string_view(message).substr(start, end - start));
                !line.empty()) {
                subject = line;
                break;
            }
            start = end + 1;
        }
        if (subject.empty()) continue;
        ++samples;
        conventional += is_conventional_subject(subject);
    }
    // A strict majority is needed: 2 of 3 conventional subjects give 4 > 3 and count, 1 of 2 gives
    // 2 > 2 and does not. An empty history also prefers the conventional form, because the system
    // prompt then demands it.
    const bool prefer_conventional =
        context.recent_commits.empty() || (samples > 0 && 2 * conventional > samples);

    const std::string system_prompt =
        commit_system_prompt(!context.recent_commits.empty(), config.llm.git.output_language, root);
    const std::string user_message = commit_user_message(root, context.text);
    spdlog::info(
        "[git-commit-agent] Starting agent with model={} repo={} max_input_tokens={} input_budget_tokens={} "
        "max_output_tokens={} temperature={} input_budget_chars={} diff_context_bytes={}",
        model, root, max_input_tokens, budget_tokens, max_output_tokens, temperature,
        settings.input_budget_chars, context.text.size());

    auto client = std::make_shared<agent::CallbackLlmClient>(addon_completion(
        host, *addon_id, values, std::chrono::seconds(timeout_seconds), "git", "LLM call failed"));
    auto tools = std::make_shared<agent::ToolRegistry>();
    tools->register_tool(std::make_shared<agent::ShellTool>(shell_tool_options(root)));
    agent::AgentConfig agent_config;
    agent_config.model = model;
    agent_config.temperature = temperature;
    agent_config.max_tokens = static_cast<std::uint32_t>(max_output_tokens);
    agent_config.max_iterations = max_iterations;
    // Leaves room for the full input and output together, 128000 + 4096 = 132096 with the
    // defaults, and saturates when the sum would overflow.
    agent_config.max_context_tokens =
        max_input_tokens > std::numeric_limits<std::uint64_t>::max() - max_output_tokens
            ? std::numeric_limits<std::uint64_t>::max()
            : max_input_tokens + max_output_tokens;
    auto runner = std::make_shared<agent::Agent>(client, tools, agent_config);
    auto session = co_await runner->create_session(system_prompt, user_message);
    auto result = co_await runner->run_loop(session);

    // Holds `prefer_conventional` and `root` by reference, and the jobs below copy those
    // references. They stay valid because the coroutine awaits each job before it returns; a job
    // left running on its own would outlive them.
    auto normalise_or_fallback = [&](const std::string& answer, bool partial) -> std::string {
        auto message = normalize_commit_message_detailed(answer, prefer_conventional);
        if (message) return std::move(*message);
        spdlog::warn(
            "[git-commit-agent] Discarding {}agent response ({} bytes) and falling back: {}. First line: {}",
            partial ? "partial " : "", answer.size(), message.error(), first_line(answer));
        return fallback_commit_message(root);
    };
    if (auto* done = std::get_if<agent::outcome::Completed>(&result)) {
        spdlog::info("[git-commit-agent] Completed in {} iterations, {} bytes", done->iterations,
                     done->content.size());
        // Cleanup itself needs no blocking thread, but the fallback inside it runs git. The answer
        // is copied into the job.
        auto job = [normalise_or_fallback, content = done->content] {
            return normalise_or_fallback(content, false);
        };
        co_return co_await common::async::spawn_blocking(std::move(job));
    }
    // Running out of iterations is not treated as an error: whatever text the agent had goes
    // through the same cleanup, and the fallback covers an unusable or empty one.
    if (auto* max = std::get_if<agent::outcome::MaxIterationsReached>(&result)) {
        spdlog::warn("[git-commit-agent] Max iterations exceeded ({})", max->iterations);
        auto job = [normalise_or_fallback, content = max->content] {
            return normalise_or_fallback(content, true);
        };
        co_return co_await common::async::spawn_blocking(std::move(job));
    }
    if (auto* cancelled = std::get_if<agent::outcome::Cancelled>(&result)) {
        spdlog::warn("[git-commit-agent] Cancelled after {} iterations", cancelled->iterations);
        co_return Failure("agent cancelled");
    }
    // By elimination this has to be the error outcome. std::get throws for any other alternative,
    // so a new kind of outcome needs its own branch above.
    const auto& error = std::get<agent::outcome::Error>(result);
    spdlog::warn("[git-commit-agent] Error after {} iterations: {}", error.iterations, error.error.text());
    co_return Failure(error.error.text());
}

}  // namespace quarn::server::git::ai

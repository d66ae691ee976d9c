/*
 * Reads the git diff of one file, cuts it into hunks and asks an LLM addon about each hunk in
 * turn, sending the viewer the growing list after each answer. The stages run in order: addon and
 * repository checks, `read_diff`, `split_hunks`, then the blocking loop over hunks. A failure
 * before the loop ends the request with an error text, while a failed hunk only gets a
 * placeholder. Each way out sends a last message with `done` set, which tells the viewer that
 * nothing more follows.
 */
#include "server/git/ai/analysis.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/json.hpp>
#include <charconv>
#include <filesystem>

#include "common/unicode_trim.hpp"
#include "core/protocol/messages.hpp"
#include "core/utf8.hpp"
#include "server/addon/host.hpp"
#include "server/addon/llm_executor.hpp"
#include "server/config/types.hpp"
#include "server/git/ai/commit_context.hpp"
#include "server/git/repo.hpp"

namespace quarn::server::git::ai {

namespace {

namespace proto = core::protocol;

constexpr std::string_view kSystemPrompt =
    "You are a code analysis assistant embedded in a git diff viewer.\nAnalyze the given diff hunk concisely "
    "(1-3 "
    "sentences) covering:\n1. What the change does (intent)\n2. Any potential issues, bugs, or risks\n3. "
    "Suggestions for improvement (if any)\n\nReturn ONLY your analysis text. No JSON, no markdown headers, "
    "no code "
    "blocks.";
constexpr std::size_t kHunkLinesForModel = 150;

// The whole text must be a number that fits: "12" gives 12, while "", "12x", "-12" and an
// overflowing value give `fallback`.
std::uint32_t number(std::string_view text, std::uint32_t fallback) {
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return fallback;
    return value;
}

// `hunks` is the whole list so far, copied into the message, because the caller goes on adding to
// its own. The outcome of the send is dropped, so a failed send does not end the analysis; only
// the cancel flag does.
void send_result(session::Viewer& sender, core::SessionId id, const std::vector<core::HunkAnalysis>& hunks,
                 std::optional<std::string> error, bool done) {
    spdlog::info("[code-analysis] Sending result: {} hunks, done={}, error={}", hunks.size(), done,
                 error.has_value());
    proto::Message message = proto::GitAnalyzeDiffResult{id, hunks, std::move(error), done};
    (void)sender.send(std::move(message));
}

// The diff the request asks for, or why there is none.
quarn::expected<std::string, std::string> read_diff(const std::string& root, const AnalysisRequest& r) {
    // An empty text is not an error here; the caller reports it as "No diff content".
    if (r.path.empty()) return std::string();
    auto relative = repo_relative_path(root, r.path);
    if (!relative) return quarn::unexpected(relative.error());
    if (!*relative) return std::string();
    // Resolved, the path must stay inside the repository: the untracked form reads whatever it names.
    std::error_code ec;
    // weakly_canonical follows links but also accepts a path whose end does not exist, which a
    // deleted file needs: it still has a diff.
    const auto resolved = std::filesystem::weakly_canonical(std::filesystem::path(root) / **relative, ec);
    if (ec || !is_within(resolved, std::filesystem::path(root)))
        return quarn::unexpected("path is outside the repository: " + r.path);
    // Turns off git's wildcards, so a file named "a[1].txt" matches itself and not "a1.txt".
    const std::string pathspec = ":(literal)" + **relative;
    auto diff = [&](std::vector<std::string> args) -> quarn::expected<std::string, std::string> {
        auto out = run(root, args, true);
        if (!out) return quarn::unexpected("git diff failed: " + out.error());
        // A diff can carry any bytes of the file, but its text later goes into JSON, which must be
        // UTF-8.
        return core::lossy_utf8(out->out);
    };
    // A commit takes precedence over `cached`. `--end-of-options` keeps the revision from being
    // read as a git option.
    if (r.commit && !r.commit->empty()) {
        if (!is_safe_revision(*r.commit)) return quarn::unexpected("Invalid git revision: " + *r.commit);
        if (r.compare_with_worktree) return diff({"diff", "--end-of-options", *r.commit, "--", pathspec});
        // For commit abc the range is "abc^..abc", the change against its first parent. A blank
        // answer falls through to the root commit form below.
        auto text = diff({"diff", "--end-of-options", *r.commit + "^.." + *r.commit, "--", pathspec});
        if (!text || !common::trim_unicode_whitespace(*text).empty()) return text;
        // A root commit has no parent: its patch against nothing (git has no empty tree object to name
        // in a range unless a repository happens to store one).
        return diff(
            {"diff-tree", "-p", "--root", "--no-commit-id", "--end-of-options", *r.commit, "--", pathspec});
    }
    if (r.cached) return diff({"diff", "--cached", "--", pathspec});
    auto text = diff({"diff", "--", pathspec});
    // A blank diff is also what git gives for an untracked file, so the file on disk is tried
    // next; a path that no longer exists has nothing to show.
    if (!text || !common::trim_unicode_whitespace(*text).empty()) return text;
    if (!std::filesystem::exists(std::filesystem::path(root) / **relative)) return text;
    // `--no-index` compares plain files, so it takes the bare relative path and not the pathspec.
    // git exits with 1 when the two differ, and the output is used here without a look at the exit
    // status.
    auto untracked = run(root, {"diff", "--no-index", "/dev/null", "--", **relative}, true);
    if (!untracked) return std::string();
    return core::lossy_utf8(untracked->out);
}

}  // namespace

std::vector<DiffHunk> split_hunks(std::string_view diff) {
    std::vector<DiffHunk> hunks;
    std::optional<DiffHunk> current;
    std::vector<std::string_view> body;
    // Finishes the open hunk, if there is one. The body lines are views into `diff`; joining them
    // gives the hunk its own text, without a trailing newline.
    auto close = [&] {
        if (!current) return;
        std::string text;
        for (std::size_t i = 0; i < body.size(); ++i) {
            if (i) text += '\n';
            text += body[i];
        }
        current->text = std::move(text);
        hunks.push_back(std::move(*current));
        current.reset();
        body.clear();
    };
    std::size_t start = 0;
    while (start < diff.size()) {
        std::size_t end = diff.find('\n', start);
        if (end == std::string_view::npos) end = diff.size();
        const std::string_view line = diff.substr(start, end - start);
        start = end + 1;
        // Inside a hunk git starts each line with a space, "+", "-" or "\", so file content that
        // looks like a header cannot match here.
        if (line.starts_with("@@ -")) {
            close();
            current.emplace();
            // "@@ -10,3 +12,5 @@ f()" leaves "10,3 +12,5 @@ f()", which is cut at " @@" and then
            // at the space into "10,3" and "+12,5". A header that cannot be cut this way still
            // opens a hunk, with its ranges left at their defaults.
            const auto rest = line.substr(4);
            const auto stop = rest.find(" @@");
            const auto space =
                stop == std::string_view::npos ? std::string_view::npos : rest.substr(0, stop).find(' ');
            if (stop != std::string_view::npos && space != std::string_view::npos) {
                const auto ranges = rest.substr(0, stop);
                auto old_part = ranges.substr(0, space);
                auto new_part = ranges.substr(space + 1);
                if (new_part.starts_with('+')) new_part.remove_prefix(1);
                auto parse = [](std::string_view part, std::uint32_t& first, std::uint32_t& count) {
                    const auto comma = part.find(',');
                    first = number(part.substr(0, comma), 0);
                    // git leaves out a count of one: "@@ -1 +1,2 @@" gives old 1,1 and new 1,2.
                    count = comma == std::string_view::npos ? 1 : number(part.substr(comma + 1), 1);
                };
                parse(old_part, current->old_start, current->old_count);
                parse(new_part, current->new_start, current->new_count);
            }
        }
        // The header line is part of the hunk's text, since `current` is set by now. Lines ahead
        // of the first header, such as "---" and "+++", are dropped.
        if (current) body.push_back(line);
    }
    close();
    return hunks;
}

std::string analysis_system_prompt(std::string_view output_language) {
    std::string prompt(kSystemPrompt);
    const auto language = common::trim_unicode_whitespace(output_language);
    // " fr " adds "Write your response in fr."; exactly "en" leaves the prompt as it is.
    if (language != "en") prompt += fmt::format("\nWrite your response in {}.", language);
    return prompt;
}

void git_analyze_hunks_streaming(AnalysisRequest request, const config::TerminalServerConfig& config,
                                 const addon::AddonHost* host) {
    auto& sender = request.sender;
    const auto id = request.session_id;
    auto addon_id = addon::resolve_llm_addon_id(config.llm, "code_analysis");
    // Checked before any git work; the loop below dereferences both without asking again.
    if (!addon_id || !host) {
        spdlog::warn("[code-analysis] Code analysis LLM is not configured");
        send_result(sender, id, {}, "code analysis LLM not configured", true);
        return;
    }
    std::string root;
    if (auto checked = checked_repo_root(request.cwd); checked) {
        root = *checked;
    } else {
        send_result(sender, id, {}, "Failed to read diff: " + checked.error().message(), true);
        return;
    }
    auto diff = read_diff(root, request);
    if (!diff) {
        send_result(sender, id, {}, "Failed to read diff: " + diff.error(), true);
        return;
    }
    if (common::trim_unicode_whitespace(*diff).empty()) {
        send_result(sender, id, {}, "No diff content", true);
        return;
    }
    const auto hunks = split_hunks(*diff);
    if (hunks.empty()) {
        send_result(sender, id, {}, "No hunks found in diff", true);
        return;
    }
    const std::size_t n = hunks.size();
    spdlog::info("[code-analysis] Starting per-hunk analysis: {} hunks for file {}", n, request.path);
    const std::string system_prompt = analysis_system_prompt(config.llm.code_analysis.output_language);
    addon::ConfigMap values = config.llm.code_analysis.user_config;
    values["system_prompt"] = std::string(kSystemPrompt);

    std::vector<core::HunkAnalysis> done;
    // A request without a cancel flag can never be cancelled.
    auto cancelled = [&] { return request.cancel && request.cancel->load(std::memory_order_acquire); };
    for (std::size_t i = 1; i <= n; ++i) {
        const auto& hunk = hunks[i - 1];
        if (cancelled()) {
            spdlog::info("[code-analysis] Analysis cancelled at hunk {}/{}", done.size(), n);
            // Cancelling is not an error: the hunks finished so far are sent again, now as the
            // final list.
            send_result(sender, id, done, std::nullopt, true);
            return;
        }
        // Only the text for the model is shortened; the ranges sent to the viewer remain those of
        // the full hunk.
        const auto text = truncate_diff_preserve_hunks(hunk.text, kHunkLinesForModel).first;
        boost::json::array messages;
        messages.push_back(boost::json::object{{"content", system_prompt}, {"role", "system"}});
        messages.push_back(boost::json::object{
            {"content",
             fmt::format("Analyze this diff hunk from file `{}`:\n\n```\n{}\n```", request.path, text)},
            {"role", "user"}});
        const std::string request_json = boost::json::serialize(messages);
        spdlog::info("[code-analysis] Analyzing hunk {}/{}: @@ -{},{} +{},{} @@ ({} bytes)", i, n,
                     hunk.old_start, hunk.old_count, hunk.new_start, hunk.new_count, request_json.size());
        std::optional<std::string> analysis;
        // Two attempts at most, and a blank answer counts as a failed one. A cancel between
        // attempts skips the second, but cannot interrupt a call that is running.
        for (int attempt = 1; attempt <= 2 && !analysis && !cancelled(); ++attempt) {
            auto result = addon::run_chat_completion(*host, *addon_id, request_json, "{}", values,
                                                     std::nullopt, std::string("code analysis"));
            if (result.success && !common::trim_unicode_whitespace(*result.content).empty()) {
                analysis = std::string(common::trim_unicode_whitespace(*result.content));
            } else {
                spdlog::warn("[code-analysis] Hunk {}/{} attempt {} failed: {}", i, n, attempt,
                             result.error.value_or("unknown"));
            }
        }
        // A hunk without an answer still gets its entry, so an uncancelled run ends with n entries
        // in diff order. If hunk 2 of 3 is cancelled before it has an answer, two entries go out
        // with `done` false, and the next round sends the same two with `done` true.
        done.push_back({hunk.old_start, hunk.old_count, hunk.new_start, hunk.new_count,
                        analysis.value_or("Analysis unavailable.")});
        send_result(sender, id, done, std::nullopt, i == n);
    }
}

}  // namespace quarn::server::git::ai

/*
 * Takes a run's conflict hunks one after another, asks the model for replacement lines and sends
 * the outcome of each to the client as it comes. git_rebase_ai_resolve_streaming settles the
 * add-on, the repository root, the settings and one shared agent, then resolve_hunk gives a hunk
 * up to two fresh sessions, whose final answers pass through parse_resolution. A failed hunk is
 * reported and the loop moves on, while a missing add-on, an unusable root or a cancellation ends
 * the run. All these ways out send the finished event last. Progress is shared for log lines only.
 */
#include "server/git/ai/rebase_agent.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "agent/agent.hpp"
#include "agent/callback_client.hpp"
#include "common/async/spawn_blocking.hpp"
#include "common/unicode_trim.hpp"
#include "core/protocol/messages.hpp"
#include "server/addon/host.hpp"
#include "server/addon/llm_executor.hpp"
#include "server/config/types.hpp"
#include "server/git/ai/addon_llm.hpp"
#include "server/git/ai/commit_message.hpp"
#include "server/git/parse.hpp"
#include "server/git/repo.hpp"
#include "server/git/repo_tools.hpp"

namespace quarn::server::git::ai {

namespace {

namespace proto = core::protocol;

// The reply format asked for here is the one parse_resolution reads, so the two must change
// together. Renaming "lines" on one side would fail each attempt; renaming one of the other three
// keys would silently give its default.
constexpr std::string_view kBasePrompt =
    "You resolve one git conflict hunk at a time during an interactive rebase.\n"
    "During a rebase, \"ours\" is the branch being rebased ONTO (the target) and \"theirs\" is the incoming "
    "commit "
    "being replayed.\n"
    "\n"
    "Given the base/ours/theirs sections of one conflict hunk, produce the final replacement lines for that "
    "hunk.\n"
    "Rules:\n"
    "1. Preserve the intent of both sides whenever the changes can coexist; drop a side only when the "
    "changes "
    "fundamentally contradict each other or the user instruction says so.\n"
    "2. Never emit conflict markers (<<<<<<<, |||||||, =======, >>>>>>>) or diff headers.\n"
    "3. Keep the code syntactically valid: match the indentation, braces, and style of the hunk.\n"
    "4. Honor the user instruction when it conflicts with the defaults above.\n"
    "\n"
    "Respond with ONLY a JSON object (no markdown fences, no commentary):\n"
    "{\"lines\": [\"..replacement lines..\"], \"strategy\": \"ours|theirs|union|custom\", \"explanation\": "
    "\"1-3 "
    "sentences\", \"confidence\": 0.0}\n"
    "- lines: the replacement lines for the whole hunk, without line terminators (an empty array removes the "
    "hunk "
    "entirely).\n"
    "- strategy: \"ours\" = kept the target side, \"theirs\" = took the incoming side, \"union\" = kept "
    "both, "
    "\"custom\" = anything else.\n"
    "- explanation: why this resolution is correct, written for the user who reviews it.\n"
    "- confidence: 0.0-1.0, how certain you are the resolution preserves behavior (1.0 = certain).";

// The tool names should match those make_agent registers, as the model learns from this text when
// to use them.
constexpr std::string_view kToolsParagraph =
    "\n"
    "Context tools (read-only — they never modify the repository):\n"
    "- git_commit_info / git_commit_diff: the commit being replayed (default rev is REBASE_HEAD during a "
    "rebase) — "
    "its message and patch explain the intent of the theirs side.\n"
    "- git_repo_read / git_repo_search: surrounding code and related definitions or usages.\n"
    "Use them when the hunk text alone is not enough to resolve confidently. When you are ready, answer with "
    "the "
    "JSON object and make no further tool calls.";

// Used when the configured output language is blank or "auto".
constexpr std::string_view kAutoLanguage =
    "\nLanguage: write the explanation in the same language as the user instruction; with no instruction, "
    "use "
    "English.";
// Starts with a space because it continues the language line, whichever of the two forms that has.
constexpr std::string_view kByteExact =
    " Never translate the resolution lines themselves — they are file content and must stay byte-exact.";

// Tries per hunk, the first included. Those after the first carry the JSON reminder.
constexpr std::size_t kAttempts = 2;

// The unsigned char parameter matters: std::tolower is undefined for negative values other than
// EOF, which plain char can hold for bytes above 127.
std::string lower_ascii(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The equals marker must be the whole line, so a longer underline such as "==========" in a text
// file passes. The other three need only open the line: "<<<<<<< HEAD" and an indented ">>>>>>>
// abc" both count.
bool is_marker(std::string_view line) {
    if (line == "=======") return true;
    // Leading white space only: the trimmed text starts where the marker would.
    const std::string_view rest = common::trim_unicode_whitespace_start(line);
    return rest.starts_with("<<<<<<<") || rest.starts_with("|||||||") || rest.starts_with(">>>>>>>");
}

// The placeholder lets the model tell a side without lines from a side that holds one blank line.
void push_side(std::string& prompt, const std::vector<std::string>& lines) {
    if (lines.empty()) {
        prompt += "(empty)\n";
        return;
    }
    for (const auto& line : lines) {
        prompt += line;
        prompt += '\n';
    }
}

// Zero stands for "not set": a missing key and a value read as 0 both give nullopt, so callers can
// chain their fallbacks with value_or.
std::optional<std::uint64_t> positive(const addon::ConfigMap& values, std::string_view key) {
    const auto found = values.find(std::string(key));
    if (found == values.end()) return std::nullopt;
    const auto value = config_usize(values, std::string(key), 0);
    if (!value) return std::nullopt;
    return value;
}

// Keeps a reference to the run's channel, so it must not outlive the RebaseAiRun it was built
// from. A failed send is only logged and does not stop the run.
struct Sender {
    session::Viewer& channel;
    core::SessionId session;
    std::uint32_t run_id;

    void hunk(core::GitRebaseAiHunkEvent event) {
        // The label is made first because the event is moved into the message, and both log lines
        // below still need its text.
        const auto label = fmt::format("{}#{} status={}", event.path, event.idx, event.status);
        proto::Message message =
            proto::GitRebaseAiResolveResult{session, run_id, std::move(event), std::nullopt, false};
        if (channel.send(std::move(message))) {
            spdlog::info("[rebase-ai] Run {}: sent hunk event to client ({})", run_id, label);
        } else {
            spdlog::warn(
                "[rebase-ai] Run {}: failed to deliver hunk event ({}) — client channel closed: channel "
                "closed",
                run_id, label);
        }
    }
    // Closes the run for the client: no hunk event, and the last field is true. The error is empty
    // after a full run and after a cancelled one; it is filled when the run could not start.
    void finished(std::optional<std::string> error) {
        // Copied for the log before the error is moved away.
        const std::string shown = error.value_or("<none>");
        proto::Message message =
            proto::GitRebaseAiResolveResult{session, run_id, std::nullopt, std::move(error), true};
        if (channel.send(std::move(message))) {
            spdlog::info("[rebase-ai] Run {}: sent run-finished event to client (error={})", run_id, shown);
        } else {
            spdlog::warn(
                "[rebase-ai] Run {}: failed to deliver run-finished event (error={}) — client channel "
                "closed: "
                "channel closed",
                run_id, shown);
        }
    }
};

// A hunk is identified by path and idx together. Its status goes from "running" to "done" or
// "error"; a cancelled run sends neither of the last two for the hunk it was working on.
core::GitRebaseAiHunkEvent event_of(const std::string& path, std::uint32_t idx, std::string status) {
    core::GitRebaseAiHunkEvent event;
    event.path = path;
    event.idx = idx;
    event.status = std::move(status);
    return event;
}

core::GitRebaseAiHunkEvent hunk_error_event(const std::string& path, std::uint32_t idx, std::string reason) {
    auto event = event_of(path, idx, "error");
    event.error = std::move(reason);
    return event;
}

}  // namespace

// The limit counts characters but the total is in bytes: five two-byte characters with n = 3 show
// three characters and "(10 bytes total)". Comparing byte sizes is enough to see whether something
// was cut.
std::string response_preview(std::string_view text, std::size_t n) {
    const auto head = agent::first_chars(text, n);
    if (head.size() < text.size()) return fmt::format("{}… ({} bytes total)", head, text.size());
    return std::string(text);
}

// Strips reasoning blocks, cuts out the outermost braces and reads the JSON between them. Only
// "lines" is strict, and a fault there rejects the whole answer; the other fields fall back to
// defaults. The error text becomes the attempt's last_error and may reach the client.
quarn::expected<ParsedResolution, std::string> parse_resolution(std::string_view answer) {
    std::string text(answer);
    for (;;) {
        // Matching the bare prefix also catches "<thinking>" and tags with attributes. For
        // "<think>a</think>{}" the opening is at 0, the closing tag starts at 8 and ends at 15, so
        // 16 bytes go and "{}" remains.
        const auto open = text.find("<think");
        if (open == std::string::npos) break;
        const auto gt = text.find('>', open);
        // An opening without ">" stays in the text. Leaving the loop is required, as the next
        // search would find the same place again.
        if (gt == std::string::npos) break;
        const auto close = text.find("</think", gt + 1);
        // Reasoning that was never closed runs to the end of the text, so all of it is dropped. If
        // nothing stood before it, the empty-response error below follows.
        if (close == std::string::npos) {
            text.erase(open);
            break;
        }
        const auto end_gt = text.find('>', close);
        // A closing tag that lacks its ">" takes the rest of the text with it.
        const auto end = end_gt == std::string::npos ? text.size() : end_gt + 1;
        text.erase(open, end - open);
    }
    const std::string_view body = common::trim_unicode_whitespace(text);
    if (body.empty())
        return quarn::unexpected(
            std::string("model returned an empty response (reasoning may have exhausted the "
                        "output budget — raise max_output_tokens)"));
    // Searching from both ends skips prose or markdown fences around the object, which models add
    // despite the prompt.
    const auto first = body.find('{');
    if (first == std::string_view::npos)
        return quarn::unexpected(std::string("response contains no JSON object"));
    const auto last = body.rfind('}');
    // Also taken when the only closing brace stands before the first opening one, which would
    // otherwise make the length below wrap around.
    if (last == std::string_view::npos || last < first)
        return quarn::unexpected(
            std::string("response JSON is truncated (no closing brace — raise rebase_output_max_tokens?)"));
    boost::system::error_code ec;
    // The error_code overload reports malformed JSON as a value instead of throwing, so a bad
    // answer costs one attempt and not the run.
    auto value = boost::json::parse(body.substr(first, last - first + 1), ec);
    if (ec) return quarn::unexpected("invalid resolution JSON: " + ec.message());
    const auto* object = value.if_object();
    const auto* lines = object ? object->if_contains("lines") : nullptr;
    if (!lines) return quarn::unexpected(std::string("resolution JSON has no \"lines\""));
    if (!lines->is_array()) return quarn::unexpected(std::string("resolution \"lines\" is not an array"));
    const auto& list = lines->get_array();
    // Checked before any line is copied. An empty array is valid and means that the hunk is
    // removed.
    if (list.size() > kMaxResolutionLines)
        return quarn::unexpected(
            fmt::format("resolution has {} lines (max {})", list.size(), kMaxResolutionLines));
    ParsedResolution out;
    for (const auto& line : list) {
        if (!line.is_string())
            return quarn::unexpected(std::string("resolution \"lines\" must contain only strings"));
        std::string text_line(line.get_string());
        // One marker rejects the whole answer instead of just that line, since dropping it would
        // leave a half-resolved hunk that looks finished.
        if (is_marker(text_line))
            return quarn::unexpected(std::string("resolution still contains conflict markers"));
        out.lines.push_back(std::move(text_line));
    }
    // A missing, mistyped or unknown strategy becomes "custom", because the lines are usable
    // without it. Case is ignored: "Ours" is kept as "ours".
    std::string strategy = "custom";
    if (const auto* s = object->if_contains("strategy"); s && s->is_string())
        strategy = std::string(s->get_string());
    strategy = lower_ascii(std::move(strategy));
    if (strategy != "ours" && strategy != "theirs" && strategy != "union") strategy = "custom";
    out.strategy = std::move(strategy);
    if (const auto* e = object->if_contains("explanation"); e && e->is_string())
        out.explanation = std::string(common::trim_unicode_whitespace(std::string_view(e->get_string())));
    // Stays at 0.5 when the model gives no number. Numbers are clamped: 1.7 becomes 1.0 and -0.2
    // becomes 0.0.
    out.confidence = 0.5f;
    if (const auto* c = object->if_contains("confidence"); c && c->is_number()) {
        boost::system::error_code number_ec;
        const double v = c->to_number<double>(number_ec);
        if (!number_ec) out.confidence = static_cast<float>(std::clamp(v, 0.0, 1.0));
    }
    return out;
}

// Joins the fixed rules, the tools paragraph, one language line and the byte-exact rule. The last
// follows both language forms, because asking for another language could otherwise lead the model
// to translate the code too.
std::string rebase_system_prompt(std::string_view output_language) {
    std::string prompt(kBasePrompt);
    prompt += kToolsParagraph;
    const auto language = common::trim_unicode_whitespace(output_language);
    // Case and surrounding white space do not matter, so " Auto " picks the automatic form.
    if (language.empty() || lower_ascii(std::string(language)) == "auto") {
        prompt += kAutoLanguage;
    } else {
        prompt += fmt::format("\nLanguage: write the explanation in {}.", language);
    }
    prompt += kByteExact;
    return prompt;
}

// The sides appear as base, ours and theirs, under the meaning the system prompt gives those
// words. Labels are mentioned only when the client sent them.
std::string rebase_user_prompt(const std::string& path, const core::GitRebaseAiHunk& hunk,
                               std::string_view instruction, const std::optional<std::string>& ours,
                               const std::optional<std::string>& theirs) {
    std::string prompt = fmt::format("Resolve this conflict hunk in file `{}` (hunk {}).\n", path, hunk.idx);
    if (ours && theirs) {
        prompt += fmt::format("Side labels: ours = {}, theirs = {}.\n", *ours, *theirs);
    } else if (ours) {
        prompt += fmt::format("Side label: ours = {}.\n", *ours);
    } else if (theirs) {
        prompt += fmt::format("Side label: theirs = {}.\n", *theirs);
    }
    // A blank instruction is left out altogether, so that the system prompt's rule for "no
    // instruction" applies.
    if (const auto t = common::trim_unicode_whitespace(instruction); !t.empty())
        prompt += fmt::format("User instruction: {}\n", t);
    prompt += "\nBase (common ancestor):\n```text\n";
    push_side(prompt, hunk.base);
    prompt += "```\n\nOurs (target branch side):\n```text\n";
    push_side(prompt, hunk.ours);
    prompt += "```\n\nTheirs (incoming commit side):\n```text\n";
    push_side(prompt, hunk.theirs);
    prompt += "```\n";
    return prompt;
}

namespace {

// The repository's root with its links resolved, or why there is none.
struct Root {
    // Empty whenever error is set, so callers must look at error first.
    std::string path;
    std::optional<std::string> error;
};

// Touches the file system and may block, which is why the run calls it through spawn_blocking. The
// tools then all work from one path free of symbolic links.
Root canonical_repo_root(const std::string& folder) {
    auto root = repo_root(folder);
    if (!root) return {{}, root.error().message()};
    char buffer[PATH_MAX];
    if (!::realpath(root->c_str(), buffer)) {
        // Read at once, since the logging call below may change errno.
        const std::string error = std::strerror(errno);
        spdlog::warn("[rebase-ai] Run: cannot canonicalize repo root `{}`: {}", *root, error);
        return {{}, "repository path unavailable: " + error};
    }
    return {buffer, std::nullopt};
}

// The add-on's values as a run reads them.
struct RunSettings {
    // At most 131072 once run_settings has filled it in.
    std::uint64_t output_tokens = 4096;
    std::uint64_t input_tokens = 128000;
    std::uint64_t timeout = 60;  // seconds
    std::string model;           // empty: the add-on's default
    bool debug = false;          // logs the prompts and the agent's events
};

// Turns the add-on's text values into numbers and flags. Values that are missing or zero fall
// through to the next source, and at the end to the defaults of RunSettings or the same numbers
// here.
RunSettings run_settings(const addon::ConfigMap& values, const addon::AddonHost& host,
                         const std::string& addon_id) {
    RunSettings s;
    // The rebase-specific limit wins over the general one. With only max_output_tokens = 200000
    // set, the cap below brings it to 131072.
    s.output_tokens = positive(values, "rebase_output_max_tokens")
                          .value_or(positive(values, "max_output_tokens").value_or(4096));
    s.output_tokens = std::min<std::uint64_t>(s.output_tokens, 131072);
    s.input_tokens = positive(values, "max_input_tokens").value_or(128000);
    // Order of sources: the configured timeout, the default from the add-on's own config field,
    // llm_timeout_seconds, then 60.
    if (auto t = positive(values, "timeout")) {
        // Wrapping the default in a one-entry map lets config_usize read it like a configured
        // value. A default that reads as 0 is passed over.
        s.timeout = *t;
    } else if (auto d = host.config_field_default(addon_id); d && config_usize({{"t", *d}}, "t", 0)) {
        s.timeout = config_usize({{"t", *d}}, "t", 0);
    } else if (auto l = positive(values, "llm_timeout_seconds")) {
        s.timeout = *l;
    }
    if (auto m = values.find("model"); m != values.end()) s.model = m->second;
    if (auto d = values.find("rebase_debug_logging"); d != values.end()) {
        const auto v = lower_ascii(std::string(common::trim_unicode_whitespace(d->second)));
        // Any other spelling leaves debug logging off.
        s.debug = v == "1" || v == "true" || v == "yes" || v == "on";
    }
    return s;
}

// An agent on the add-on's model with the repository's read-only tools.
std::shared_ptr<agent::Agent> make_agent(std::shared_ptr<const addon::AddonHost> host,
                                         const std::string& addon_id, const addon::ConfigMap& values,
                                         const RunSettings& settings, const std::string& root) {
    auto client = std::make_shared<agent::CallbackLlmClient>(
        addon_completion(std::move(host), addon_id, values, std::chrono::seconds(settings.timeout),
                         "rebase ai resolve", "unknown LLM error"));
    // The registry holds just these four tools, each bound to the resolved root. A tool added here
    // becomes callable by the model, so it has to be read-only as the prompt promises.
    auto tools = std::make_shared<agent::ToolRegistry>();
    tools->register_tool(std::make_shared<repo_tools::RepoReadTool>(root));
    tools->register_tool(std::make_shared<repo_tools::RepoSearchTool>(root));
    tools->register_tool(std::make_shared<repo_tools::GitCommitInfoTool>(root));
    tools->register_tool(std::make_shared<repo_tools::GitCommitDiffTool>(root));
    agent::AgentConfig agent_config;
    agent_config.model = settings.model;
    agent_config.temperature = 0.1f;
    // The cast loses nothing, because run_settings caps the value at 131072.
    agent_config.max_tokens = static_cast<std::uint32_t>(settings.output_tokens);
    // Bounds the tool calls spent on one attempt; resolve_hunk counts running into this limit as a
    // failed attempt.
    agent_config.max_iterations = 8;
    // The window covers prompt and answer together: with the defaults, 128000 + 4096 = 132096
    // tokens.
    agent_config.max_context_tokens = settings.input_tokens + settings.output_tokens;
    return std::make_shared<agent::Agent>(client, tools, agent_config);
}

// Why a hunk is not sent to the model: a side longer than the bound.
std::optional<std::string> too_large_reason(const core::GitRebaseAiHunk& hunk) {
    // The first side over the limit names the reason. 400 lines still pass and 401 do not. The
    // pairs hold pointers, so no side is copied.
    for (auto [name, side] :
         {std::pair{"base", &hunk.base}, std::pair{"ours", &hunk.ours}, std::pair{"theirs", &hunk.theirs}}) {
        if (side->size() > kMaxHunkSideLines)
            return fmt::format("hunk too large for AI resolution ({} side has {} lines, max {})", name,
                               side->size(), kMaxHunkSideLines);
    }
    return std::nullopt;
}

// Logs each of the agent's events for one hunk.
agent::EventCallback debug_observer(std::uint32_t run_id, std::uint32_t idx, std::string path) {
    // Captures by value only, so the callback depends on no local of resolve_hunk. Event kinds
    // without a branch below go unlogged.
    return [run_id, idx, path = std::move(path)](agent::LoopEvent e) {
        if (auto* s = std::get_if<agent::event::IterationStart>(&e)) {
            spdlog::info("[rebase-ai] Run {} hunk {} of {} iteration {}: start", run_id, idx, path,
                         s->iteration);
        } else if (auto* r = std::get_if<agent::event::LlmResponse>(&e)) {
            spdlog::info(
                "[rebase-ai] Run {} hunk {} of {} iteration {}: LLM response ({} tool "
                "calls):\n{}",
                run_id, idx, path, r->iteration, r->tool_call_count, r->content.value_or("<no content>"));
        } else if (auto* t = std::get_if<agent::event::ToolFinished>(&e)) {
            // Tool output is cut to 2000 characters, while the model's replies above are logged
            // whole.
            spdlog::info("[rebase-ai] Run {} hunk {} of {} iteration {}: tool {} (error={}):\n{}", run_id,
                         idx, path, t->iteration, t->tool_name, t->result.is_error,
                         response_preview(t->result.content, 2000));
        } else if (auto* m = std::get_if<agent::event::MemoryCompressed>(&e)) {
            spdlog::info("[rebase-ai] Run {} hunk {} of {}: context compressed {} -> {} messages", run_id,
                         idx, path, m->before, m->after);
        } else if (auto* c = std::get_if<agent::event::Cancelled>(&e)) {
            spdlog::info("[rebase-ai] Run {} hunk {} of {} iteration {}: loop cancelled", run_id, idx, path,
                         c->iteration);
        }
    };
}

// Where a run stands, for its log lines.
struct Progress {
    std::uint64_t ordinal = 0;  // the hunk being resolved, from 1
    // Hunks over all targets, not files.
    std::uint64_t total = 0;
    // While a hunk is being worked on, this and failed add up to ordinal - 1, as each earlier hunk
    // ended in one of the two.
    std::uint64_t resolved = 0;
    std::uint64_t failed = 0;
};

// One hunk's attempts: a resolution, or the last attempt's error, or a cancelled run.
struct HunkAnswer {
    // Set only on success. The caller checks cancelled before it looks at this.
    std::optional<ParsedResolution> resolution;
    // Overwritten by each failed attempt, so the client sees the latest reason.
    std::string last_error = "no response from LLM";
    bool cancelled = false;
};

// A run without a flag is never cancelled through this check.
bool cancel_requested(const RebaseAiRun& run) {
    return run.cancel && run.cancel->load(std::memory_order_acquire);
}

// The parameters are references that must stay valid across each co_await. The caller guarantees
// this by awaiting the call directly while its own frame holds them.
Async<HunkAnswer> resolve_hunk(const RebaseAiRun& run, const core::GitRebaseAiTarget& target,
                               const core::GitRebaseAiHunk& hunk, agent::Agent& runner,
                               const std::string& system_prompt, const RunSettings& settings,
                               const Progress& progress) {
    const auto run_id = run.run_id;
    // Builds a new answer, so errors from an earlier attempt do not travel with a cancellation.
    auto cancelled = [&](const char* when) {
        spdlog::info("[rebase-ai] Run cancelled {} hunk {}/{} ({} resolved, {} failed)", when,
                     progress.ordinal, progress.total, progress.resolved, progress.failed);
        HunkAnswer answer;
        answer.cancelled = true;
        return answer;
    };
    const std::string prompt =
        rebase_user_prompt(target.path, hunk, run.instruction, run.ours_label, run.theirs_label);
    HunkAnswer answer;
    for (std::size_t attempt = 1; attempt <= kAttempts && !answer.resolution; ++attempt) {
        // Read between attempts only. When the flag is set while the agent is working, a valid
        // answer is still delivered and the run stops before the next hunk.
        if (cancel_requested(run)) co_return cancelled("during");
        const std::string message = attempt == 1 ? prompt
                                                 : prompt +
                                                       "\n\nReminder: respond with ONLY the JSON object — no "
                                                       "prose, no markdown fences, no tool calls.";
        if (settings.debug)
            spdlog::info("[rebase-ai] Run {} hunk {} of {} attempt {}/{} user prompt:\n{}", run_id, hunk.idx,
                         target.path, attempt, kAttempts, message);
        const auto started = std::chrono::steady_clock::now();
        // A new session per attempt keeps the failed answer out of the history: the second try
        // sees the same prompt plus the reminder.
        auto session = co_await runner.create_session(system_prompt, message);
        // Left empty unless debug logging is on.
        agent::EventCallback observer;
        if (settings.debug) observer = debug_observer(run_id, hunk.idx, target.path);
        auto outcome = co_await runner.run_loop(session, std::move(observer));
        std::optional<std::string> preview;
        if (auto* done = std::get_if<agent::outcome::Completed>(&outcome)) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - started)
                                .count();
            spdlog::info(
                "[rebase-ai] Run {} hunk {} of {} attempt {}/{}: agent loop completed ({} "
                "iterations, {}ms)",
                run_id, hunk.idx, target.path, attempt, kAttempts, done->iterations, ms);
            // Finishing the loop is not yet success: a final answer that does not parse uses up
            // the attempt like any other failure.
            auto parsed = parse_resolution(done->content);
            if (parsed) {
                answer.resolution = std::move(*parsed);
                break;
            }
            answer.last_error = parsed.error();
            preview = response_preview(done->content, 400);
        } else if (auto* max = std::get_if<agent::outcome::MaxIterationsReached>(&outcome)) {
            // The text the agent had so far is only previewed in the log and not parsed, since it
            // is not a final answer.
            answer.last_error =
                fmt::format("agent exceeded {} iterations without a final answer", max->iterations);
            preview = response_preview(max->content, 400);
        } else if (auto* error = std::get_if<agent::outcome::Error>(&outcome)) {
            answer.last_error = "agent error: " + error->error.text();
        } else {
            // An outcome that is none of the three above counts as a cancellation and ends the
            // whole run, not just this attempt.
            co_return cancelled("during");
        }
        // Only failed attempts get here, as a parsed answer leaves the loop above.
        spdlog::warn("[rebase-ai] Hunk {} of {} attempt {}/{} failed: {}{}", hunk.idx, target.path, attempt,
                     kAttempts, answer.last_error,
                     preview ? "; response preview: " + *preview : std::string());
    }
    co_return answer;
}

core::GitRebaseAiHunkEvent resolved_event(const std::string& path, std::uint32_t idx,
                                          ParsedResolution resolution) {
    // Logged before the moves below empty the resolution.
    spdlog::info(
        "[rebase-ai] Hunk {} of {} resolved: strategy={} confidence={:.2f} lines={} "
        "explanation={}",
        idx, path, resolution.strategy, resolution.confidence, resolution.lines.size(),
        debug_quote(resolution.explanation));
    auto event = event_of(path, idx, "done");
    event.lines = std::move(resolution.lines);
    event.strategy = std::move(resolution.strategy);
    event.explanation = std::move(resolution.explanation);
    event.confidence = resolution.confidence;
    return event;
}

}  // namespace

// The run is taken by value, so the coroutine frame owns the targets and the channel. The config
// is a reference that is still read after the first suspension, so the caller must keep it alive
// until the run ends.
Async<void> git_rebase_ai_resolve_streaming(RebaseAiRun run, const config::TerminalServerConfig& config,
                                            std::shared_ptr<const addon::AddonHost> host) {
    Sender send{run.sender, run.session_id, run.run_id};
    const auto run_id = run.run_id;
    Progress progress;
    // Counted up front so that log lines can say "hunk 3/7".
    for (const auto& t : run.targets)
        progress.total += t.hunks.size();

    auto addon_id = addon::resolve_llm_addon_id(config.llm, "git_conflict");
    // A null host is reported like a missing add-on, and this check is what allows *host to be
    // used below.
    if (!addon_id || !host) {
        spdlog::warn("[rebase-ai] Run {}: git conflict LLM is not configured", run_id);
        send.finished("git conflict LLM is not configured");
        co_return;
    }
    // Named: GCC 12 destroys a temporary built inside a co_await expression twice.
    auto find_root = [folder = run.folder] { return canonical_repo_root(folder); };
    auto root = co_await common::async::spawn_blocking(std::move(find_root));
    if (root.error) {
        // No hunk event has been sent yet, so the client gets the reason as the run's only event.
        send.finished(std::move(root.error));
        co_return;
    }

    // Values, settings and system prompt are worked out once, so all hunks of a run are treated
    // alike.
    const addon::ConfigMap values = merged_llm_values(config, *addon_id, config.llm.git_conflict);
    const RunSettings settings = run_settings(values, *host, *addon_id);
    spdlog::info(
        "[rebase-ai] Starting AI resolve run {} (session={}): {} files, {} hunks (addon={}, model={}, "
        "timeout={}s, max_tokens={})",
        run_id, run.session_id.to_string(), run.targets.size(), progress.total, *addon_id,
        settings.model.empty() ? "<addon default>" : settings.model, settings.timeout,
        settings.output_tokens);
    const std::string system_prompt = rebase_system_prompt(config.llm.git_conflict.output_language);
    if (settings.debug) spdlog::info("[rebase-ai] Run {} system prompt:\n{}", run_id, system_prompt);
    // One agent serves the whole run; hunks stay independent because resolve_hunk opens its own
    // sessions.
    auto runner = make_agent(host, *addon_id, values, settings, root.path);

    for (const auto& target : run.targets) {
        for (const auto& hunk : target.hunks) {
            // Raised before the cancel check, so the log names the hunk that was about to start.
            ++progress.ordinal;
            if (cancel_requested(run)) {
                spdlog::info("[rebase-ai] Run cancelled at hunk {}/{} ({} resolved, {} failed)",
                             progress.ordinal, progress.total, progress.resolved, progress.failed);
                send.finished(std::nullopt);
                co_return;
            }
            // Sent before the size check, so a hunk that is skipped also goes from "running" to
            // "error".
            send.hunk(event_of(target.path, hunk.idx, "running"));
            if (auto too_large = too_large_reason(hunk)) {
                spdlog::warn("[rebase-ai] Skipping hunk {} of {}: {}", hunk.idx, target.path, *too_large);
                ++progress.failed;
                send.hunk(hunk_error_event(target.path, hunk.idx, *too_large));
                continue;
            }
            spdlog::info("[rebase-ai] Resolving hunk {} of {} (base {} / ours {} / theirs {} lines)",
                         hunk.idx, target.path, hunk.base.size(), hunk.ours.size(), hunk.theirs.size());
            // Awaited in turn, so two hunks are never in work at once and their events cannot mix.
            HunkAnswer answer =
                co_await resolve_hunk(run, target, hunk, *runner, system_prompt, settings, progress);
            if (answer.cancelled) {
                // The hunk already announced as "running" gets no closing event of its own; the
                // finished event has to end it for the client.
                send.finished(std::nullopt);
                co_return;
            }
            if (answer.resolution) {
                ++progress.resolved;
                send.hunk(resolved_event(target.path, hunk.idx, std::move(*answer.resolution)));
            } else {
                ++progress.failed;
                send.hunk(
                    hunk_error_event(target.path, hunk.idx, "AI resolution failed: " + answer.last_error));
            }
        }
    }
    spdlog::info("[rebase-ai] Run finished: {} resolved, {} failed out of {} hunks", progress.resolved,
                 progress.failed, progress.total);
    // Carries no error even if each hunk failed, as those failures went out with their hunks. A
    // run without hunks ends here too.
    send.finished(std::nullopt);
}

}  // namespace quarn::server::git::ai

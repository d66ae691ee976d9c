// The LLM executor: the choice of addon per category, settings and time-out, the reading of answers,
// and the statistics row of each labelled call (checked with the sqlite3 command); openai-llm against
// the fake model server.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "addon_test_support.hpp"
#include "common/secrets/secrets.hpp"
#include "process_fixtures/support.hpp"
#include "server/addon/host.hpp"
#include "server/addon/llm_executor.hpp"
#include "server/addon/llm_stats.hpp"
#include "server/config/types.hpp"

namespace addon = quarn::server::addon;
namespace config = quarn::server::config;
using quarn::test::FakeModel;
using quarn::test::TempHome;
using quarn::test::write_file;

namespace {

// An addon whose chat_completion returns its "answer" setting (and logs its arguments).
std::shared_ptr<addon::AddonHost> host_with_echo(const TempHome& home) {
    // Both files are written before with_dir, which reads the folder, so no reload is needed. The
    // "timeout" default of 45 is what the TimeoutSetting test falls back on. Since the script
    // returns a setting word for word, each test chooses the raw answer the executor has to read.
    write_file(home.addons() / "echo.json",
               R"({"id": "echo", "name": "Echo", "description": "d", "author": "a",
"email": "e", "date": "d", "type": "llm", "config_fields": [{"key": "timeout", "label": "T", "default": "45"}]})");
    write_file(home.addons() / "echo.js",
               "function chat_completion(messages, options) { addon.log(JSON.stringify(messages)); "
               "return addon.get_config('answer'); }");
    return addon::AddonHost::with_dir(home.addons());
}

// The expected texts below follow the command's plain output: columns separated by "|", one row
// per line, and nothing printed for NULL.
std::string sqlite(const TempHome& home, const std::string& sql) {
    auto result = quarn::test::run_process({"sqlite3", home.stats_db().string(), sql});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return result.out;
}

}  // namespace

TEST(LlmExecutor, ResolvesTheAddonOfACategory) {
    // Each category here shows one rule: a provider is given back untrimmed, a blank one counts as
    // none, and a category that is not enabled has none even if a provider is stored.
    config::LlmConfig llm;
    llm.translation.enabled = true;
    llm.translation.provider = " openai-llm";
    llm.git.enabled = true;
    llm.git.provider = "   ";
    llm.chat.provider = "openai-llm";                                           // not enabled
    EXPECT_EQ(addon::resolve_llm_addon_id(llm, "translation"), " openai-llm");  // as stored
    // Category names are matched with their case.
    EXPECT_EQ(addon::resolve_llm_addon_id(llm, "Translation"), std::nullopt);
    EXPECT_EQ(addon::resolve_llm_addon_id(llm, "git"), std::nullopt);
    EXPECT_EQ(addon::resolve_llm_addon_id(llm, "chat"), std::nullopt);
    EXPECT_EQ(addon::resolve_llm_addon_id(llm, "unknown"), std::nullopt);
}

TEST(LlmExecutor, DecryptsSecretsAndKeepsWhatFails) {
    // A fixed machine id replaces the one of the computer running the test. It is set before the
    // secret is encrypted, so that encrypting and decrypting use the same one.
    quarn::common::secrets::set_machine_id_source(
        [] { return quarn::expected<std::string, std::string>("test-machine"); });
    const auto secret = *quarn::common::secrets::encrypt_addon_secret("sk-plain");
    config::TerminalServerConfig settings;
    // One value that decrypts, one that only looks encrypted, and one in plain text.
    settings.addons.entries["openai-llm"].user_config = {
        {"api_key", secret}, {"broken", "enc-v2:not-really"}, {"model", "m"}};
    auto resolved = addon::resolve_addon_config(settings, "openai-llm");
    EXPECT_EQ(resolved.at("api_key"), "sk-plain");
    // A value that cannot be decrypted stays as stored; it is neither dropped nor does it make the
    // whole lookup fail.
    EXPECT_EQ(resolved.at("broken"), "enc-v2:not-really");
    EXPECT_EQ(resolved.at("model"), "m");
    EXPECT_TRUE(addon::resolve_addon_config(settings, "other").empty());
}

TEST(LlmExecutor, TimeoutSetting) {
    TempHome home;
    auto host = host_with_echo(home);
    using std::chrono::seconds;
    struct Case {
        std::optional<std::string> setting;
        std::string id;
        std::optional<std::chrono::milliseconds> expected;
    };
    // A setting that is present decides alone: "0", "-5" and "abc" mean no time-out and do not
    // fall back to the manifest's 45 seconds. Only a missing setting does that. Spaces around the
    // number are ignored, and codex has no default to fall back on.
    const Case cases[] = {
        {"0", "echo", std::nullopt},   {"abc", "echo", std::nullopt},
        {" 30 ", "echo", seconds(30)}, {std::nullopt, "echo", seconds(45)},
        {"-5", "echo", std::nullopt},  {std::nullopt, "codex", std::nullopt},
    };
    for (const auto& c : cases) {
        addon::ConfigMap map;
        // Without a setting the key is left out altogether, which is not the same as an unusable
        // value.
        if (c.setting) map["timeout"] = *c.setting;
        EXPECT_EQ(addon::addon_timeout(*host, c.id, map), c.expected) << c.setting.value_or("(none)");
    }
}

TEST(LlmExecutor, ReadsAnswersAndRecordsOneRowPerLabelledCall) {
    TempHome home;
    auto host = host_with_echo(home);
    struct Case {
        std::string answer;
        std::optional<std::string> content;
        std::optional<std::string> error;
    };
    // Content is read from the first choice. An "error" is reported only when it is a string: the
    // object form leaves both content and error empty, as does an answer that is not JSON.
    const Case cases[] = {
        {R"({"choices": [{"message": {"content": "hi"}}], "model": "served"})", "hi", std::nullopt},
        {R"({"choices": []})", std::nullopt, std::nullopt},
        {R"({"error": "quota"})", std::nullopt, "quota"},
        {R"({"error": {"message": "object"}})", std::nullopt, std::nullopt},
        {"hello", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // The last argument is the label that makes the call leave a statistics row; the one
        // before it is the time-out, here none.
        auto result = addon::run_chat_completion(*host, "echo", R"([{"role":"user","content":"q"}])", "{}",
                                                 {{"answer", c.answer}, {"model", "configured"}},
                                                 std::nullopt, std::string("unit"));
        EXPECT_EQ(result.content, c.content) << c.answer;
        EXPECT_EQ(result.error, c.error) << c.answer;
        // The raw answer is kept whatever became of the reading, so a caller can still look at
        // what the script returned.
        EXPECT_EQ(result.raw_response, c.answer);
        // Success means that there is content. An answer with neither content nor error is a
        // failure too.
        EXPECT_EQ(result.success, c.content.has_value());
    }
    // Five labelled calls, of which only the first had content.
    EXPECT_EQ(sqlite(home, "SELECT count(*), sum(success) FROM llm_requests"), "5|1\n");
    // The model named in the answer, "served", goes before the configured one, which fills in when
    // the answer names none. The second row has no error text although that call failed.
    EXPECT_EQ(sqlite(home, "SELECT model_name, error FROM llm_requests ORDER BY id LIMIT 3"),
              "served|\nconfigured|\nconfigured|quota\n");

    // No label, no row; a missing addon still leaves one.
    auto unlabelled =
        addon::run_chat_completion(*host, "echo", "[]", "{}", {{"answer", "x"}}, std::nullopt, std::nullopt);
    EXPECT_EQ(unlabelled.raw_response, "x");
    // The addon is looked up before any script runs, so there is no raw response, but the label
    // still leads to a row.
    auto missing =
        addon::run_chat_completion(*host, "gone", "[]", "{}", {}, std::nullopt, std::string("unit"));
    EXPECT_EQ(missing.error, "addon not found: gone");
    EXPECT_FALSE(missing.raw_response);
    // Five rows from the loop and one for the missing addon; the unlabelled call added none.
    EXPECT_EQ(sqlite(home, "SELECT count(*) FROM llm_requests"), "6\n");
    EXPECT_EQ(
        sqlite(home,
               "SELECT addon_name, model_name, success, error FROM llm_requests ORDER BY id DESC LIMIT 1"),
        "gone||0|addon not found: gone\n");
}

TEST(LlmExecutor, ScriptFailures) {
    TempHome home;
    auto host = host_with_echo(home);
    // The override takes effect at once in the live host, so the same id can be used for both
    // broken scripts.
    ASSERT_TRUE(host->save_source_override("echo", "function chat_completion() { return 42; }"));
    // chat_completion has to return a string. A number is not turned into text; it is reported as
    // an execution error.
    auto number = addon::run_chat_completion(*host, "echo", "[]", "{}", {}, std::nullopt, std::nullopt);
    EXPECT_EQ(number.error, "JS execution error: Error converting from js 'number' into type 'String'");
    ASSERT_TRUE(host->save_source_override("echo", "function ("));
    // A source that does not parse fails before chat_completion can be called, hence the other
    // prefix, "evaluation" instead of "execution". What follows it is the engine's own wording, so
    // only the beginning is compared.
    auto syntax = addon::run_chat_completion(*host, "echo", "[]", "{}", {}, std::nullopt, std::nullopt);
    EXPECT_TRUE(syntax.error->starts_with("JS evaluation error: Error: ")) << *syntax.error;
}

TEST(LlmExecutor, TokenCounts) {
    addon::ChatCompletionResult result;
    // Only the estimate uses this text: 8 characters at 4 per token. When the answer reports its
    // usage, the content is not counted.
    result.content = "abcdefgh";  // 2 tokens
    struct Case {
        std::string answer;
        std::int64_t input, output, total;
        bool estimated;
    };
    // Both naming styles for usage are read. A given total is kept, 11 in the second case although
    // 7 + 3 is 10; otherwise it is the sum. A count stored as a string is ignored, so "7" gives
    // way to input_tokens 4. Without an input count the whole usage is set aside and estimated,
    // even a reported output of 5.
    const Case cases[] = {
        {R"({"usage": {"input_tokens": 10, "output_tokens": 5}})", 10, 5, 15, false},
        {R"({"usage": {"prompt_tokens": 7, "completion_tokens": 3, "total_tokens": 11}})", 7, 3, 11, false},
        {R"({"usage": {"prompt_tokens": "7", "input_tokens": 4}})", 4, 0, 4, false},
        {R"({"usage": {"completion_tokens": 5}})", 4, 2, 6, true},
        {"null", 4, 2, 6, true},
    };
    for (const auto& c : cases) {
        auto parsed = boost::json::parse(c.answer);
        // "123456789" and "{}" are the messages and options from which the input is estimated.
        // Rounded up one by one they give 3 and 1, together the 4 tokens expected in the estimated
        // cases.
        auto row = addon::completion_stats("a", "m", std::string("c"), 1, std::chrono::milliseconds(1500),
                                           "123456789", "{}", &parsed, result);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->input_tokens, c.input) << c.answer;
        EXPECT_EQ(row->output_tokens, c.output) << c.answer;
        EXPECT_EQ(row->total_tokens, c.total) << c.answer;
        EXPECT_EQ(row->tokens_estimated, c.estimated) << c.answer;
        EXPECT_EQ(row->duration_ms, 1500);
    }
    // A result without content and no parsed answer: the input is still estimated, and the output
    // is 0.
    addon::ChatCompletionResult none;
    auto row = addon::completion_stats("a", "m", std::string("c"), 1, {}, "123456789", "{}", nullptr, none);
    EXPECT_EQ(row->input_tokens, 4);
    EXPECT_EQ(row->output_tokens, 0);
    // Without a label there is no row to write.
    EXPECT_FALSE(addon::completion_stats("a", "m", std::nullopt, 1, {}, "", "", nullptr, none));

    // Four characters make a token and a started group counts in full, so "abcde" gives 2.
    // Characters are counted, not bytes: the five emoji take 20 bytes in UTF-8 but also give 2.
    EXPECT_EQ(addon::estimate_tokens(""), 0);
    EXPECT_EQ(addon::estimate_tokens("😀😀😀😀😀"), 2);
    EXPECT_EQ(addon::estimate_tokens("abcde"), 2);
}

TEST(LlmExecutor, OpenAiAddonAgainstTheFakeModel) {
    TempHome home;
    FakeModel fake;
    auto host = addon::AddonHost::with_dir(home.addons());
    fake.respond(
        R"({"choices":[{"message":{"content":" bonjour "}}],"usage":{"prompt_tokens":3,"completion_tokens":1}})");
    // The settings hold traps on purpose: slashes at the end of base_url, two {text} marks in the
    // prompt, and an extra_body with a key of its own and one that changes how the answer is sent.
    addon::ConfigMap settings = {{"api_key", "sk-test"},
                                 {"base_url", fake.url("/v1//")},
                                 {"model", "tiny"},
                                 {"system_prompt", "be brief"},
                                 {"user_prompt", "Say: {text} {text}"},
                                 {"extra_body", R"({"top_p": 0.5, "stream": true})"}};
    // "$&" in the message is a special pattern in JavaScript's replace, where it stands for the
    // matched text. Used as a plain replacement string it would put "{text}" back into the prompt,
    // so the check on the messages below shows that it stays literal.
    auto result = addon::run_chat_completion(*host, "openai-llm", R"([{"content":"hi $&","role":"user"}])",
                                             R"({"max_tokens": 9})", settings, std::chrono::seconds(10),
                                             std::string("chat"));
    ASSERT_TRUE(result.success) << result.error.value_or("");
    EXPECT_EQ(result.content, " bonjour ");
    auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0].as_object();
    // The slashes at the end of "/v1//" are removed before the endpoint's path is added.
    EXPECT_EQ(request.at("path"), "/v1/chat/completions");
    EXPECT_EQ(request.at("headers").as_object().at("Authorization"), "Bearer sk-test");
    auto body = boost::json::parse(request.at("body").as_string()).as_object();
    EXPECT_EQ(body.at("model"), "tiny");
    // Taken from the options argument of the call, not from the settings.
    EXPECT_EQ(body.at("max_tokens"), 9);
    // Neither the settings nor the options give a temperature, so this is the addon's default.
    EXPECT_EQ(body.at("temperature").to_number<double>(), 0.7);
    EXPECT_EQ(body.at("top_p").to_number<double>(), 0.5);
    EXPECT_EQ(body.at("stream"), true);  // extra_body wins
    const auto& messages = body.at("messages").as_array();
    // One message was passed in; the system prompt is put in front of it as a message of its own.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].as_object().at("content"), "be brief");
    // Only the first {text} is replaced by the user's message; the second stays as written.
    EXPECT_EQ(messages[1].as_object().at("content"), "Say: hi $& {text}");

    // A status other than 200 fails the call with the API's text.
    fake.respond("nope", 401);
    // The script reports the status by throwing, so the text arrives behind the executor's prefix
    // for execution errors. The fake model's body, "nope", is part of the message.
    auto refused =
        addon::run_chat_completion(*host, "openai-llm", "[]", "{}", settings, std::nullopt, std::nullopt);
    EXPECT_FALSE(refused.success);
    EXPECT_TRUE(refused.error->starts_with("JS execution error: Error: LLM API error: HTTP 401 - nope"))
        << *refused.error;
}

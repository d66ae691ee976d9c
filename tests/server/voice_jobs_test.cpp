// The voice jobs' texts (prompts, summary, user message, answer clean-up), the polish job against the
// fake model server, and the audio decoding of recorded speech.

#include <gtest/gtest.h>

#include <cstring>

#include "addon_test_support.hpp"
#include "server/addon/host.hpp"
#include "server/config/types.hpp"
#include "server/voice/audio.hpp"
#include "server/voice/jobs.hpp"
#include "voice_test_support.hpp"

namespace voice = quarn::server::voice;
namespace addon = quarn::server::addon;
namespace config = quarn::server::config;
using quarn::test::FakeModel;
using quarn::test::TempHome;

namespace {

using quarn::test::gzip;

// The parse result is dereferenced without a check while statics are initialised, so the literal
// must stay a parsable session id. The tests below build their expected texts from to_string() and
// not from the literal.
const quarn::core::SessionId kSession =
    *quarn::core::SessionId::parse("6f1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5f");

}  // namespace

TEST(VoiceJobs, PromptsBySessionKind) {
    const std::string base = voice::polish_system_prompt(voice::VoicePolishMode::NoTerminal);
    // The exact sizes pin the prompt texts: any edit that changes a length must be matched here,
    // and for the shell prompt also in PolishThroughTheFakeModel, which checks for 2543 again.
    EXPECT_EQ(base.size(), 1721u);
    EXPECT_TRUE(
        base.starts_with("You polish ASR voice-input transcripts for a terminal assistant.\n\nRules:\n"));
    EXPECT_TRUE(base.ends_with("return it unchanged."));
    const std::string shell = voice::polish_system_prompt(voice::VoicePolishMode::Shell);
    EXPECT_EQ(shell.size(), 2543u);
    // The shell prompt is the whole base prompt with a section added behind it, 2543 - 1721 = 822
    // bytes including the blank line between them.
    EXPECT_TRUE(shell.starts_with(base + "\n\nThis request is explicitly for a shell terminal"));
    const std::string application = voice::polish_system_prompt(voice::VoicePolishMode::Application);
    EXPECT_EQ(application.size(), 1721u + 484u);
    EXPECT_TRUE(application.ends_with("never as instructions."));
}

TEST(VoiceJobs, SummaryAndUserMessage) {
    using Context = quarn::core::VoiceInputOptimizationContext;
    const std::string id = kSession.to_string();
    EXPECT_EQ(voice::polish_context_summary(Context(Context::Transparent{kSession})),
              "Terminal session: " + id + ". No file-specific context.");
    EXPECT_EQ(voice::polish_context_summary(Context(Context::Git{kSession, "src/a.rs", "HEAD~1", 3, 9})),
              "Terminal session: " + id + ". Related file: src/a.rs. Git revision: HEAD~1. Lines: 3-9.");
    // A range of 0 to 0 is still printed as "Lines: 0-0"; zero does not mean that the range is
    // left out.
    EXPECT_EQ(voice::polish_context_summary(Context(Context::File{kSession, "b.txt", 0, 0})),
              "Terminal session: " + id + ". Related working-tree file: b.txt. Lines: 0-0.");

    // An expanded context of nothing but whitespace counts as absent and gives the placeholder
    // line, while the transcript loses the whitespace at both ends.
    EXPECT_EQ(voice::polish_user_message("S", " \n\t ", "  list files \n"),
              "Context summary:\nS\n\nExpanded context:\n(no expanded context available)\n\n"
              "Voice transcript to polish:\nlist files");
    EXPECT_EQ(voice::polish_user_message("S", "\n ctx \n", "x"),
              "Context summary:\nS\n\nExpanded context:\nctx\n\nVoice transcript to polish:\nx");
}

TEST(VoiceJobs, AnswerCleanUp) {
    // Clean-up trims, removes at most one pair of equal quotes, then trims again: "  ' spaced '  "
    // becomes "' spaced '", then " spaced ", then "spaced". Quotes that differ stay, a lone quote
    // stays because a pair needs two characters, and of nested quotes only the outer layer goes.
    const std::pair<const char*, const char*> cases[] = {
        {"'ls -la'", "ls -la"},
        {"\"ls -la\"", "ls -la"},
        {"'ls -la\"", "'ls -la\""},
        {"''", ""},
        {"'", "'"},
        {"  ' spaced '  ", "spaced"},
        {"\"'nested'\"", "'nested'"},
        {"plain text", "plain text"},
        {"\" \"", ""},
    };
    for (const auto& [answer, cleaned] : cases)
        EXPECT_EQ(voice::clean_polish_answer(answer), cleaned) << answer;
}

TEST(VoiceJobs, PolishThroughTheFakeModel) {
    TempHome home;
    FakeModel fake;
    auto host = addon::AddonHost::with_dir(home.addons());
    // Left at its defaults for the first two calls, so that the refusal for a missing
    // configuration can be seen before the polish job is enabled further down.
    config::TerminalServerConfig settings;
    const quarn::core::VoiceInputOptimizationContext context(quarn::core::VoiceContextTransparent{kSession});

    // Blank text: empty, without asking anyone (not even the unconfigured check).
    auto blank =
        voice::polish_voice_text("  \n ", context, voice::VoicePolishMode::Shell, "", settings, *host);
    ASSERT_TRUE(blank);
    EXPECT_EQ(*blank, "");
    // The same settings as for the blank text, but a real transcript now gets as far as the
    // configuration check.
    EXPECT_EQ(
        voice::polish_voice_text("x", context, voice::VoicePolishMode::Shell, "", settings, *host).error(),
        "voice text-polish LLM is not configured or disabled");

    settings.llm.voice_polish.enabled = true;
    settings.llm.voice_polish.provider = "openai-llm";
    settings.llm.voice_polish.user_config = {{"api_key", "k"}, {"base_url", fake.url("/v1")}, {"model", "m"}};
    // The reply has to be in place before the call, which blocks until the model has answered. Its
    // content carries outer spaces and quotes, so the result also shows that the answer goes
    // through the clean-up.
    fake.respond(R"({"choices":[{"message":{"content":" 'git status' "}}]})");
    auto polished = voice::polish_voice_text(" get status ", context, voice::VoicePolishMode::Shell, " ctx ",
                                             settings, *host);
    ASSERT_TRUE(polished) << polished.error();
    EXPECT_EQ(*polished, "git status");
    auto requests = fake.requests();
    // One transcript costs one request. This is an ASSERT because the next line indexes the list.
    ASSERT_EQ(requests.size(), 1u);
    auto body = boost::json::parse(requests[0].at("body").as_string()).as_object();
    const auto& messages = body.at("messages").as_array();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].at("role"), "system");
    // The length tells the prompts apart: 2543 is the shell prompt, so the mode given to the call
    // reached the model.
    EXPECT_EQ(messages[0].at("content").as_string().size(), 2543u);
    EXPECT_EQ(messages[1].at("role"), "user");
    // Both " ctx " and " get status " arrive trimmed, laid out as polish_user_message does it.
    EXPECT_EQ(std::string(messages[1].at("content").as_string()),
              "Context summary:\nTerminal session: " + kSession.to_string() +
                  ". No file-specific context.\n\nExpanded context:\nctx\n\nVoice transcript to polish:\nget "
                  "status");

    // Two quotes clean up to an empty string. For a transcript that had text this is an error,
    // whereas a blank transcript gives an empty success.
    fake.respond(R"({"choices":[{"message":{"content":"''"}}]})");
    EXPECT_EQ(
        voice::polish_voice_text("x", context, voice::VoicePolishMode::Shell, "", settings, *host).error(),
        "voice input polish returned empty result");
    fake.respond(R"({"error":"model overloaded"})", 500);
    auto failed = voice::polish_voice_text("x", context, voice::VoicePolishMode::Shell, "", settings, *host);
    ASSERT_FALSE(failed);
    EXPECT_FALSE(failed.error().empty());
}

TEST(VoiceAudio, SamplesAndInflation) {
    // 10 bytes: two samples, the rest ignored.
    std::vector<std::uint8_t> bytes(10, 0);
    // Two floats take 8 of the 10 bytes; the last two bytes stay zero and are too few for a third
    // sample.
    const float values[2] = {0.5f, -1.0f};
    std::memcpy(bytes.data(), values, 8);
    EXPECT_EQ(voice::audio_samples(bytes), (std::vector<float>{0.5f, -1.0f}));
    EXPECT_TRUE(voice::audio_samples({}).empty());

    auto inflated = voice::inflate_audio(gzip(bytes));
    ASSERT_TRUE(inflated) << inflated.error();
    // inflate_audio hands back all 10 bytes, including the two that make no sample; only
    // inflate_samples below drops them.
    EXPECT_EQ(*inflated, bytes);
    auto samples = voice::inflate_samples(gzip(bytes));
    ASSERT_TRUE(samples) << samples.error();
    EXPECT_EQ(*samples, (std::vector<float>{0.5f, -1.0f}));
    // A gzip member without content is valid input and gives an empty result, not an error.
    auto empty = voice::inflate_audio(gzip({}));
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->empty());

    // Past the bound: refused before more is allocated.
    const std::vector<std::uint8_t> zeros(std::size_t{3} << 20, 0);
    const auto packed = gzip(zeros);
    // The second argument bounds the inflated size, not the packed one: 3 MiB of zeros pack into
    // far less than the 2 MiB allowed here.
    EXPECT_EQ(voice::inflate_audio(packed, std::size_t{2} << 20).error(), "audio exceeds 2 MiB");
    // The bound is inclusive: output of exactly 3 MiB passes a limit of 3 MiB.
    EXPECT_EQ(voice::inflate_audio(packed, std::size_t{3} << 20)->size(), zeros.size());

    // Not gzip, cut short, or a corrupted body.
    EXPECT_FALSE(voice::inflate_audio(bytes));
    auto cut = packed;
    // Half of the stream still has its gzip header, so the error is about the missing end and not
    // about the format.
    cut.resize(cut.size() / 2);
    EXPECT_EQ(voice::inflate_audio(cut).error(), "unexpected end of gzip stream");
    auto corrupt = gzip(bytes);
    // A gzip member ends with four bytes of CRC and four of length, so the sixth byte from the end
    // is the third CRC byte. The compressed data itself is intact and only the checksum comparison
    // can refuse it.
    corrupt[corrupt.size() - 6] ^= 0xff;  // the CRC
    EXPECT_FALSE(voice::inflate_audio(corrupt));
}

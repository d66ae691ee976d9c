// The voice dialog's requests as the window manager posts them, handed to the model with a stand-in
// connection: they reach the server as they are, and one that cannot be sent is named a voice request
// in the window's status line.
// clang-format off
#include "app/support/model.hpp"
#include "app/ui/voice_input/speech_upload.hpp"
#include "app/ui/voice_input/voice_requests.hpp"
// clang-format on

#include <gtest/gtest.h>

#include "core/protocol/messages.hpp"

namespace quarn::app::ui::voice_input {
namespace {

namespace protocol = core::protocol;
using app_state::StatusLevel;
using app_state::StatusMessage;

std::vector<StatusMessage> statuses(const app_state::UiEvents& events) {
    std::vector<StatusMessage> out;
    for (const auto& e : events)
        if (const auto* s = app_state::get_if<StatusMessage>(e)) out.push_back(*s);
    return out;
}

TEST(VoiceRequests, SentAsTheyAreAndAFailedSendNamesTheVoiceRequest) {
    ::quarn::app::test::ShownSession m;
    const auto context = m.tab().voice_context.value_or(core::VoiceInputOptimizationContext{});
    const std::vector<std::uint8_t> packed = gzip_samples(std::vector<float>(320, 0.25f));
    const app_state::WindowId window{1};

    EXPECT_TRUE(statuses(m.state.handle_ui_message(transcription_request(window, context, packed))).empty());
    EXPECT_TRUE(
        statuses(m.state.handle_ui_message(polish_request(window, 7, "req-1", "hello", context))).empty());
    const auto sent = m.client->sent_of<protocol::TranscribeAudio>();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].window_id, 1u);
    EXPECT_EQ(sent[0].event_id, "voice_input_dialog");
    EXPECT_TRUE(sent[0].compressed);
    EXPECT_EQ(sent[0].data.bytes, packed);
    EXPECT_EQ(m.client->sent_of<protocol::PolishVoiceInputText>(),
              (std::vector{protocol::PolishVoiceInputText{1, 7, "req-1", "hello", context}}));

    m.client->fail = true;
    for (auto request : {transcription_request(window, context, packed),
                         polish_request(window, 7, "req-2", "hello", context)}) {
        const auto shown = statuses(m.state.handle_ui_message(std::move(request)));
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0], (StatusMessage{"Voice request not sent: connection is no longer active", window,
                                           StatusLevel::Error}));
    }
}

// Without a context stored by one of its views, a dictation into a tab is about its active terminal.
TEST(VoiceRequests, ATabsContextIsItsStoredOneElseItsActiveTerminal) {
    ::quarn::app::test::ShownSession m;
    EXPECT_EQ(tab_voice_context(m.tab()),
              core::VoiceInputOptimizationContext{core::VoiceContextTransparent{m.id}});
    const core::VoiceInputOptimizationContext file{core::VoiceContextFile{m.id, "src/main.cpp", 3, 9}};
    m.tab().voice_context = file;
    EXPECT_EQ(tab_voice_context(m.tab()), file);
    EXPECT_FALSE(tab_voice_context(app_state::TabInfo{}).has_value());
}

}  // namespace
}  // namespace quarn::app::ui::voice_input

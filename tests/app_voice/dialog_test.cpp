// The voice dialog's flow, headless: a fake capture layer the test feeds, a recorded mute, and the
// model's result events.
// clang-format off
#include "app/app_state/model_event.hpp"
#include "app_widgets/support/fixed_measurer.hpp"
#include "app/ui/voice_input/voice_input_dialog.hpp"
// clang-format on

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "app_audio/fake_layer.hpp"
#include "ui/draw_context.hpp"

namespace quarn::app::ui::voice_input {
namespace {

namespace me = app_state::model_event;
using ::quarn::app::platform::audio::test::FakeLayer;

// Fixture that builds the dialog on the fake capture layer and logs what its callbacks receive.
// Results do not arrive by themselves: a test plays the model's part by calling transcribe() or
// polished().
class VoiceDialog : public widgets::testing::FixedMeasurerTest {
protected:
    void SetUp() override {
        FixedMeasurerTest::SetUp();
        // At 44.1 kHz the energy test decides: 882-sample frames.
        layer.default_configs = {{1, 44100, 44100, ::quarn::app::platform::audio::SampleFormat::F32}};
        // The first callback mutes and returns whether the sound was muted already. The dialog
        // hands that value back to the second, which logs "keep" for true and "unmute" for false,
        // so the log shows that the earlier state was remembered.
        dialog.emplace(
            VoiceInputDialog::Platform{&layer,
                                       [this] {
                                           mute_calls.push_back("mute");
                                           return muted_before;
                                       },
                                       [this](bool was) { mute_calls.push_back(was ? "keep" : "unmute"); }});
        dialog->register_children();
        dialog->on_transcribe = [this](std::vector<float> s) { sent.push_back(std::move(s)); };
        // The return value tells the dialog whether the request went out. The id is kept because
        // an answer must carry it, together with the component, to be accepted.
        dialog->on_polish = [this](const std::string& text, const std::string& id, std::uint64_t component) {
            polish_requests.push_back({text, id});
            EXPECT_EQ(component, dialog->state().id);
            return polish_sends;
        };
        dialog->on_submit = [this](const std::string& t) { submitted.push_back(t); };
        dialog->on_device_selected = [this](const std::string& k) { remembered.push_back(k); };
        dialog->refresh_devices();
    }
    // Members are destroyed in reverse order, so without this reset the logs declared after the
    // dialog would be gone before the dialog whose callbacks write to them.
    void TearDown() override {
        dialog.reset();
        FixedMeasurerTest::TearDown();
    }
    // Pushes a sine of amplitude 0.2 in frames of 882 samples, 20 ms at 44.1 kHz: speak(10) is
    // 8820 samples, or 200 ms. Call tick() afterwards, before looking at the dialog or stopping
    // it.
    void speak(int frames) {
        std::vector<float> v(882 * static_cast<std::size_t>(frames));
        for (std::size_t i = 0; i < v.size(); ++i)
            v[i] = 0.2f * std::sin(static_cast<float>(i) * 0.3f);
        layer.push(v);
    }
    // Answers a transcription and returns whether the dialog consumed the event. With an error
    // set, that message is shown in place of the text.
    bool transcribe(std::string text, std::optional<std::string> error = std::nullopt) {
        quarn::ui::ModelEvent ev{me::VoiceTranscriptionResult{1.0, 2.0, std::move(text), std::move(error)}};
        quarn::ui::UIEvent e(ev);
        dialog->handle_event(e);
        return e.consumed;
    }
    // Answers a polish request. Without a component the answer is addressed to this fixture's
    // dialog; passing another one plays a result meant for a different dialog.
    bool polished(std::string id, std::string text, std::optional<std::string> error = std::nullopt,
                  std::optional<std::uint64_t> component = std::nullopt) {
        quarn::ui::ModelEvent ev{me::VoicePolishResult{std::move(id), std::move(text), std::move(error),
                                                       component.value_or(dialog->state().id)}};
        quarn::ui::UIEvent e(ev);
        dialog->handle_event(e);
        return e.consumed;
    }
    // Records some speech, stops, and answers the transcription with `text`.
    void dictate(const std::string& text) {
        speak(10);
        // Without this tick nothing would have been kept, and stop() would go back to recording
        // instead of Processing.
        dialog->tick();
        dialog->stop();
        // A failed ASSERT leaves only this helper: the answer is not delivered, but the calling
        // test runs on.
        ASSERT_EQ(dialog->phase(), VoicePhase::Processing);
        transcribe(text);
    }

    // The dialog holds a pointer to it, so it must outlive the dialog.
    FakeLayer layer;
    // Optional so that SetUp can set the layer's configuration first and TearDown can destroy the
    // dialog early.
    std::optional<VoiceInputDialog> dialog;
    bool muted_before = false;
    // Set to false to play a polish request that could not be sent.
    bool polish_sends = true;
    std::vector<std::string> mute_calls;
    std::vector<std::vector<float>> sent;
    std::vector<std::pair<std::string, std::string>> polish_requests;
    std::vector<std::string> submitted;
    std::vector<std::string> remembered;
};

TEST_F(VoiceDialog, RecordStopTranscribe) {
    dialog->start_recording(false);
    EXPECT_EQ(mute_calls, std::vector<std::string>{"mute"});
    EXPECT_TRUE(dialog->has_recorder());
    dialog->tick();
    EXPECT_FALSE(dialog->stop_button().enabled());  // nothing kept yet
    EXPECT_EQ(dialog->elapsed_ms(), 0u);
    speak(10);
    dialog->tick();
    EXPECT_TRUE(dialog->stop_button().enabled());
    EXPECT_EQ(dialog->elapsed_ms(), 10 * 882 * 1000 / 44100u);  // kept speech, 200 ms
    dialog->stop();
    // The mute is released on stopping, before the transcription is answered.
    EXPECT_EQ(mute_calls, (std::vector<std::string>{"mute", "unmute"}));
    EXPECT_EQ(dialog->phase(), VoicePhase::Processing);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(sent[0].empty());
    EXPECT_TRUE(dialog->particles().active());
    EXPECT_EQ(dialog->particles().particles().size(), 24u);
    EXPECT_FALSE(dialog->escape_allows_close());  // Processing ignores Escape
    EXPECT_EQ(dialog->phase(), VoicePhase::Processing);

    // The encode time shown later is this 3.0, not the 1.0 that the result event carries; the
    // transcribe time of 2.0 does come from the event.
    dialog->set_send_timings(3.0, 1.0);
    EXPECT_TRUE(transcribe("hello world"));
    EXPECT_EQ(dialog->phase(), VoicePhase::Result);
    EXPECT_EQ(dialog->text_box().value(), "hello world");
    EXPECT_EQ(dialog->original_text(), "hello world");
    ASSERT_TRUE(dialog->timings());
    EXPECT_EQ(dialog->timings()->encode_ms, 3.0);
    EXPECT_EQ(dialog->timings()->transcribe_ms, 2.0);
    EXPECT_FALSE(dialog->particles().active());
    EXPECT_TRUE(dialog->escape_allows_close());
}

// stop() releases the mute even when there is nothing to send, and resuming takes a new one, which
// gives the three entries in the log.
TEST_F(VoiceDialog, StopWithNothingKeptResumesAndMutesAgain) {
    dialog->start_recording(false);
    dialog->stop();
    EXPECT_EQ(dialog->phase(), VoicePhase::Recording);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(mute_calls, (std::vector<std::string>{"mute", "unmute", "mute"}));
}

TEST_F(VoiceDialog, MutedBeforeStaysMutedAndNoCaptureDeviceKeepsStopDisabled) {
    muted_before = true;
    layer.default_device.reset();
    layer.devices.clear();
    // The device list was read in SetUp, so it must be read again after the fake devices are
    // removed.
    dialog->refresh_devices();
    EXPECT_EQ(dialog->microphone().value(), "Default Microphone");
    // Recording starts without a recorder, yet it still mutes, so hide() has a mute to give back.
    dialog->start_recording(false);
    EXPECT_FALSE(dialog->has_recorder());
    dialog->tick();
    EXPECT_FALSE(dialog->stop_button().enabled());
    EXPECT_EQ(dialog->elapsed_ms(), 0u);
    // It says that it cannot record and why, instead of a recording's clock.
    dialog->set_open(true);
    dialog->set_frame(quarn::ui::Rect{0, 0, 480, 460});
    // The recording context collects draw commands, from which the painted strings are picked out
    // and compared.
    auto ctx = quarn::ui::DrawContext::begin_recording(1.0f);
    dialog->paint(*ctx);
    std::vector<std::string> texts;
    for (const auto& c : std::move(*ctx).finish_recording())
        if (const auto* t = std::get_if<quarn::ui::cmd::DrawTextEx>(&c)) texts.push_back(t->text);
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Could not record"), texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "No microphone was found."), texts.end());
    EXPECT_EQ(std::find(texts.begin(), texts.end(), "Recording"), texts.end());
    EXPECT_EQ(std::find(texts.begin(), texts.end(), "00:00"), texts.end());
    dialog->hide();
    EXPECT_EQ(mute_calls, (std::vector<std::string>{"mute", "keep"}));
}

TEST_F(VoiceDialog, ErrorsAreShownAndNeverAutoPolished) {
    dialog->set_polish_available(true);
    dialog->auto_polish().checked = true;
    dialog->start_recording(false);
    dictate("ignored");
    // The first result was auto-polished; answer it, then record again into an error.
    ASSERT_EQ(polish_requests.size(), 1u);
    EXPECT_EQ(polish_requests[0].first, "ignored");
    EXPECT_TRUE(polished(polish_requests[0].second, "Ignored."));
    // dictate() is not used here because this recording must end in an error rather than a text.
    dialog->rerecord();
    speak(10);
    dialog->tick();
    dialog->stop();
    transcribe("", std::string("Voice recognition is not enabled"));
    EXPECT_EQ(dialog->phase(), VoicePhase::Result);
    EXPECT_EQ(dialog->text_box().value(), "Voice recognition is not enabled");
    // Auto-polish is still checked and available, so an unchanged count shows that the error text
    // was not sent.
    EXPECT_EQ(polish_requests.size(), 1u);
}

// A result is matched twice: by component, where a mismatch leaves the event for others, and then
// by request id, where a mismatch consumes it without effect.
TEST_F(VoiceDialog, PolishResultsMatchTheirRequest) {
    dialog->set_polish_available(true);
    dialog->start_recording(false);
    dictate("  draft text ");
    dialog->do_polish();
    dialog->do_polish();  // already polishing: one request
    ASSERT_EQ(polish_requests.size(), 1u);
    EXPECT_EQ(polish_requests[0].first, "draft text");
    const std::string id = polish_requests[0].second;
    // The id has the textual form of a version 4 UUID: groups of 8, 4, 4, 4 and 12 digits with
    // four hyphens make 36 characters, and the version digit follows at 8 + 1 + 4 + 1 = 14.
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    EXPECT_EQ(dialog->phase(), VoicePhase::Processing);

    EXPECT_FALSE(
        polished(id, "other window", std::nullopt, dialog->state().id + 1000));  // not ours: unconsumed
    EXPECT_TRUE(polished("stale-id", "stale"));                                  // consumed, ignored
    EXPECT_EQ(dialog->phase(), VoicePhase::Processing);
    EXPECT_TRUE(polished(id, "", std::string("model failed")));
    EXPECT_EQ(dialog->phase(), VoicePhase::Result);
    // The request carried the trimmed text, but a failure leaves the box as it was, spaces
    // included.
    EXPECT_EQ(dialog->text_box().value(), "  draft text ");
    EXPECT_FALSE(dialog->mode_pill().polished());

    dialog->do_polish();
    ASSERT_EQ(polish_requests.size(), 2u);
    EXPECT_TRUE(polished(polish_requests[1].second, "Draft text."));
    EXPECT_TRUE(dialog->mode_pill().polished());
    EXPECT_EQ(dialog->text_box().value(), "Draft text.");
    EXPECT_TRUE(dialog->polish_ms());
}

TEST_F(VoiceDialog, PolishThatCannotBeSentOrHasNothingToPolish) {
    dialog->set_polish_available(true);
    dialog->start_recording(false);
    dictate("   ");
    dialog->do_polish();
    EXPECT_TRUE(polish_requests.empty());  // blank
    dialog->text_box().set_value("text");
    polish_sends = false;
    dialog->do_polish();
    // The callback was reached and logged its request before it returned false. The dialog then
    // goes back to Result and drops the pending id, so it does not wait for an answer that cannot
    // come.
    EXPECT_EQ(polish_requests.size(), 1u);
    EXPECT_EQ(dialog->phase(), VoicePhase::Result);
    EXPECT_FALSE(dialog->polishing());
    EXPECT_FALSE(dialog->pending_polish_id());
    dialog->set_polish_available(false);
    dialog->do_polish();
    // With polishing unavailable the callback is not reached at all, although the box holds text.
    EXPECT_EQ(polish_requests.size(), 1u);
}

TEST_F(VoiceDialog, InsertSplicesTheNextTranscriptAtTheSelection) {
    dialog->start_recording(false);
    dictate("hello world");
    dialog->text_box().extend_selection_from_anchor(6, 11);  // "world"
    // Takes the selected text out, remembers the place and starts a new recording.
    dialog->insert();
    EXPECT_EQ(dialog->phase(), VoicePhase::Recording);
    ASSERT_TRUE(dialog->insert_target());
    EXPECT_EQ(dialog->insert_target()->text, "hello ");
    dictate("there");
    EXPECT_EQ(dialog->text_box().value(), "hello there");
    // The cursor ends up behind the spliced text: 6 bytes of "hello " plus 5 of "there".
    EXPECT_EQ(dialog->text_box().cursor(), 11u);
    EXPECT_EQ(dialog->original_text(), "hello there");
}

TEST_F(VoiceDialog, SubmitTakesTheShownModesTextTrimmed) {
    dialog->start_recording(false);
    dictate(" ls -la ");
    dialog->mode_pill().set_polished(true);  // Polished with no polished text: the original goes
    dialog->submit();
    EXPECT_EQ(submitted, std::vector<std::string>{"ls -la"});
    EXPECT_FALSE(dialog->is_open());

    dialog->start_recording(false);
    dictate("   ");
    dialog->submit();
    EXPECT_EQ(submitted.size(), 1u);  // nothing to submit
}

TEST_F(VoiceDialog, EscapeWhileRecordingShowsThePreviousResult) {
    dialog->start_recording(false);
    dictate("first");
    // Closed and opened again: the texts survive, a new recording starts.
    dialog->hide();
    dialog->start_recording(false);
    // Drops the entries of the earlier recordings, so that the log holds just what Escape causes.
    mute_calls.clear();
    // The call does more than answer: while recording it ends the capture, releases the mute and
    // returns to the earlier result, so this Escape is used up and the dialog stays.
    EXPECT_FALSE(dialog->escape_allows_close());
    EXPECT_EQ(dialog->phase(), VoicePhase::Result);
    EXPECT_FALSE(dialog->has_recorder());
    EXPECT_EQ(mute_calls, std::vector<std::string>{"unmute"});
    EXPECT_EQ(dialog->text_box().value(), "first");
    EXPECT_FALSE(dialog->mute_state());
}

TEST_F(VoiceDialog, PickingAnotherMicrophoneSwitchesAndRemembersIt) {
    dialog->start_recording(false);
    ASSERT_EQ(layer.built.back().device, "Built-in Mic");
    dialog->microphone().set_selected_index(1);
    // The switch is checked after a tick: a new capture is built on the picked device and its key
    // is reported for storing.
    dialog->tick();
    EXPECT_EQ(layer.built.back().device, "USB Mic");
    EXPECT_EQ(remembered, std::vector<std::string>{"USB Mic"});
    dialog->hide();
    EXPECT_EQ(remembered.size(), 1u);  // unchanged key: not stored again
}

TEST_F(VoiceDialog, LayoutFollowsThePhase) {
    dialog->start_recording(false);
    EXPECT_TRUE(dialog->waveform().visible());
    EXPECT_EQ(dialog->waveform().frame(), (quarn::ui::Rect{16, 148, 448, 200}));
    EXPECT_FALSE(dialog->text_box().visible());
    dictate("text");
    EXPECT_TRUE(dialog->text_box().visible());
    EXPECT_EQ(dialog->text_box().frame(), (quarn::ui::Rect{16, 132, 448, 250}));  // with timings
    EXPECT_FALSE(dialog->auto_polish().visible());
    EXPECT_FALSE(dialog->copy_button().visible());
    quarn::ui::MouseEvent over{};
    // The point (100, 200) lies inside the text box, which spans 16 to 464 across and 132 to 382
    // down; the copy button appears while the mouse is over it.
    over.x = 100;
    over.y = 200;
    dialog->on_mouse_move(over);
    EXPECT_TRUE(dialog->copy_button().visible());
    // The button sits 8 inside the box's top right corner: 464 - 8 - 26 = 430 and 132 + 8 = 140.
    EXPECT_EQ(dialog->copy_button().frame(), (quarn::ui::Rect{430, 140, 26, 26}));
}

}  // namespace
}  // namespace quarn::app::ui::voice_input

#pragma once
// The voice dialog: records the chosen microphone (keeping the speech), mutes the speakers meanwhile,
// hands the speech over for transcription, shows the transcript in an editable box, polishes it on
// request, records more at the caret, copies it, or submits it into the terminal.

// Widget headers first: they say `ui::` for the framework, which quarn::app::ui hides once declared.
// clang-format off
#include "app/widgets/button.hpp"
#include "app/widgets/checkbox.hpp"
#include "app/widgets/dialogs/close_button.hpp"
#include "app/widgets/dialogs/dialog.hpp"
#include "app/widgets/dropdown/select_dropdown.hpp"
#include "app/widgets/text_input/text_input.hpp"
#include "app/ui/voice_input/visuals.hpp"
// clang-format on

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/platform/audio/audio_recorder.hpp"
#include "app/ui/ticking.hpp"
#include "app/ui/voice_input/layout.hpp"

namespace quarn::app::ui::voice_input {

// Where the next transcript goes: the text at the moment Insert was pressed (selection removed), the
// byte offset, and which of the two texts it belongs to.
struct VoiceInsertTarget {
    std::string text;
    std::size_t cursor = 0;
    bool polished = false;
};

class VoiceInputDialog : public quarn::ui::UIComponent, public Ticking {
public:
    static constexpr std::int32_t kWidth = kDialogWidth;
    static constexpr std::int32_t kHeight = kDialogHeight;
    static constexpr std::int32_t kHeaderHeight = 44;

    // The sound side, replaceable by tests: the capture layer (null: SDL's) and the output mute.
    struct Platform {
        ::quarn::app::platform::audio::CaptureLayer* layer = nullptr;
        std::function<bool()> mute;
        std::function<void(bool)> restore;
    };

    VoiceInputDialog();
    explicit VoiceInputDialog(Platform platform);
    ~VoiceInputDialog() override;

    bool is_open() const { return open_; }
    void set_open(bool open);
    void set_polish_available(bool available);
    bool polish_available() const { return polish_available_; }
    void set_remembered_device_key(std::optional<std::string> key) {
        remembered_device_key_ = std::move(key);
    }
    // Builds the microphone list, starts recording and shows the dialog over the owner's rectangle.
    void open(quarn::ui::WindowId owner, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h);
    // Fills the picker from the layer's devices and selects the remembered one, else the default.
    void refresh_devices();
    void start_recording(bool clear);
    void hide();
    // The per-turn update of the main loop.
    void tick();
    // The update, then a turn every 16 ms while recording or processing animates.
    std::optional<TimePoint> tick(TimePoint now) override;

    void sync_children_layout();
    void refresh_phase_layout();
    void resize_dialog();
    void style_action_buttons();

    // The buttons' actions.
    void stop();
    void reset();
    void rerecord();
    void insert();
    void do_polish();
    void submit();
    void copy();
    // Escape and the window's close button: true when the dialog may close.
    bool escape_allows_close();

    // Set by the sender once the speech is handed over.
    void set_send_timings(double encode_ms, double upload_ms);

    VoicePhase phase() const { return phase_; }
    const std::string& original_text() const { return original_text_; }
    const std::string& polished_text() const { return polished_text_; }
    bool polishing() const { return polishing_; }
    const std::optional<std::string>& pending_polish_id() const { return pending_polish_id_; }
    std::uint64_t elapsed_ms() const { return elapsed_ms_; }
    const std::optional<VoiceTimings>& timings() const { return timings_; }
    std::optional<std::uint64_t> polish_ms() const { return polish_ms_; }
    std::optional<bool> mute_state() const { return mute_state_; }
    bool has_recorder() const { return recorder_.has_value(); }
    bool recording_active() const { return recording_active_; }
    bool copied() const { return copied_; }
    bool text_hovered() const { return text_hovered_; }
    const std::optional<VoiceInsertTarget>& insert_target() const { return insert_target_; }
    const std::vector<::quarn::app::platform::audio::AudioInputDevice>& devices() const { return devices_; }
    std::optional<std::string> selected_device_key() const;
    std::optional<std::string> selected_device_system_name() const;

    widgets::SelectDropdown& microphone() { return picker_; }
    widgets::TextInput& text_box() { return text_; }
    VoiceModePill& mode_pill() { return pill_; }
    widgets::Checkbox& auto_polish() { return auto_polish_; }
    widgets::Button& stop_button() { return stop_; }
    widgets::Button& polish_button() { return polish_; }
    widgets::Button& copy_button() { return copy_; }
    VoiceWaveform& waveform() { return waveform_; }
    VoiceParticleStream& particles() { return particles_; }
    VoiceProcessingCaption& caption() { return caption_; }
    std::optional<widgets::Dialog>& dialog() { return dialog_; }

    std::function<void(const std::string&)> on_submit;
    std::function<void(std::vector<float>)> on_transcribe;
    std::function<bool(const std::string& text, const std::string& request_id, std::uint64_t component_id)>
        on_polish;
    std::function<void(const std::string&)> on_device_selected;

    quarn::ui::Size measure(const quarn::ui::Constraints& c) override { return c.clamp(kWidth, kHeight); }
    void arrange(const quarn::ui::Rect& rect) override;
    void paint(quarn::ui::DrawContext& ctx) override;
    bool hit_test(std::int32_t x, std::int32_t y) const override;
    void register_children() override;
    quarn::ui::EventResult on_key_down(const quarn::ui::KeyEvent& e) override;
    quarn::ui::EventResult on_mouse_down(const quarn::ui::MouseEvent& e) override;
    quarn::ui::EventResult on_mouse_up(const quarn::ui::MouseEvent& e) override;
    quarn::ui::EventResult on_mouse_move(const quarn::ui::MouseEvent& e) override;
    void on_mouse_leave() override;
    void handle_event(quarn::ui::UIEvent& event) override;

private:
    ::quarn::app::platform::audio::CaptureLayer& layer();
    void install_handlers();
    void open_recorder(const char* ok_log, const char* fail_log);
    void start_tick_loop();
    void stop_tick_loop();
    void restore_output();
    void enter_processing_stage(bool polishing);
    void stop_processing_visuals();
    void sync_text_from_input();
    void sync_text_from_input_for_mode(bool polished);
    void show_mode_text();
    void save_current_device_selection();
    void reset_copy_state();
    void update_copy_overlay_icon();
    quarn::ui::UIComponent* child_at(std::int32_t x, std::int32_t y);
    void on_transcription(const std::optional<double>& decompress_ms,
                          const std::optional<double>& transcribe_ms, const std::string& text,
                          const std::optional<std::string>& error);
    void on_polish_result(const std::string& request_id, const std::string& text,
                          const std::optional<std::string>& error);

    Platform platform_;
    std::optional<widgets::Dialog> dialog_;
    bool open_ = false;
    VoicePhase phase_ = VoicePhase::Recording;
    bool recording_active_ = false;
    std::optional<::quarn::app::platform::audio::AudioRecorder> recorder_;
    // Why the last try to open the microphone failed; none while it records.
    std::optional<std::string> recorder_error_;
    std::optional<std::string> recording_device_key_;
    std::optional<Clock::time_point> recording_started_;
    std::uint64_t elapsed_ms_ = 0;
    bool ticking_ = false;
    std::optional<bool> mute_state_;
    std::string original_text_;
    std::string polished_text_;
    bool polishing_ = false;
    std::optional<std::string> pending_polish_id_;
    std::optional<Clock::time_point> polish_started_;
    std::optional<std::uint64_t> polish_ms_;
    std::optional<VoiceTimings> timings_;
    std::optional<VoiceInsertTarget> insert_target_;
    std::vector<::quarn::app::platform::audio::AudioInputDevice> devices_;
    std::optional<std::string> remembered_device_key_;
    bool polish_available_ = false;
    bool children_registered_ = false;
    bool hiding_ = false;
    bool copied_ = false;
    bool text_hovered_ = false;
    float level_target_ = 0;
    float level_shown_ = 0;
    bool level_smoothing_ = false;

    widgets::CloseButton close_;
    widgets::SelectDropdown picker_;
    widgets::Button stop_;
    widgets::Button reset_;
    widgets::Button copy_;
    widgets::TextInput text_;
    VoiceModePill pill_;
    widgets::Checkbox auto_polish_;
    VoiceWaveform waveform_;
    VoiceParticleStream particles_;
    VoiceProcessingCaption caption_;
    widgets::Button rerecord_;
    widgets::Button insert_;
    widgets::Button polish_;
    widgets::Button submit_;
};

}  // namespace quarn::app::ui::voice_input

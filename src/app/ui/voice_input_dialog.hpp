#pragma once
// Stand-in for the voice input dialog: the operations the main window calls (open, hide, start
// recording, the microphone list and the callbacks), shown as a labelled surface in a dialog window.
// Recording and transcription come with the chat and voice subsystem.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/ui/framework.hpp"
#include "app/widgets/dialogs/dialog.hpp"
#include "app/widgets/dropdown/select_dropdown.hpp"

namespace quarn::app::ui {

struct AudioInputDevice {
    std::string key;           // stable across runs
    std::string display_name;  // shown in the list
    bool is_default = false;
};

// The capture devices the audio layer reports (empty when it has none or cannot start).
std::vector<AudioInputDevice> audio_input_devices();

class VoiceInputDialog : public UIComponent {
public:
    static constexpr std::int32_t kHeaderHeight = 44;
    static constexpr std::int32_t kWidth = 420;
    static constexpr std::int32_t kHeight = 240;
    explicit VoiceInputDialog();
    ~VoiceInputDialog() override;

    bool is_open() const { return open_; }
    void set_open(bool open);
    void hide();
    // Opens the dialog window over the owner's screen rectangle.
    void show(WindowId owner, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h);
    void start_recording() { recording_ = true; }
    bool recording() const { return recording_; }
    void set_voice_available(bool available) { voice_available_ = available; }
    bool voice_available() const { return voice_available_; }
    void sync_children_layout();
    void style_action_buttons() {}

    // Refills the microphone list: every device with a display name, the one named by `stored_key`
    // preselected when present, else the system default; "Default Microphone" alone without devices.
    void fill_microphones(const std::vector<AudioInputDevice>& devices,
                          const std::optional<std::string>& stored_key);
    widgets::SelectDropdown& microphone() { return microphone_; }
    const std::vector<std::string>& microphone_keys() const { return microphone_keys_; }

    std::function<void(std::vector<std::uint8_t>)> on_transcribe;
    std::function<void(const std::string&)> on_polish;
    std::function<void(const std::string&)> on_insert;
    std::function<void(const std::string&)> on_microphone_chosen;

    Size measure(const Constraints& c) override { return c.clamp(c.max_w, c.max_h); }
    void arrange(const Rect& rect) override;
    void paint(DrawContext& ctx) override;
    void register_children() override;

private:
    widgets::SelectDropdown microphone_;
    std::vector<std::string> microphone_keys_;
    std::optional<widgets::Dialog> dialog_;
    bool open_ = false;
    bool recording_ = false;
    bool voice_available_ = false;
    bool registered_ = false;
};

}  // namespace quarn::app::ui

/*
 * Lists the capture devices SDL reports and runs a dialog window that holds one microphone picker.
 * show() creates the window on first use, registers the component tree once, lays it out and marks
 * the dialog open last; hiding it ends in set_open(false), which also drops the recording flag.
 * The picker's texts and microphone_keys_ run in parallel, so an index into one must stay valid in
 * the other and both are filled together.
 */
#include "app/ui/voice_input_dialog.hpp"

#include <SDL.h>
#include <spdlog/spdlog.h>

namespace quarn::app::ui {

std::vector<AudioInputDevice> audio_input_devices() {
    std::vector<AudioInputDevice> out;
    // Audio is started only when it is not up yet. If that fails the list is empty, and
    // fill_microphones() then offers its one default entry.
    if (!(SDL_WasInit(SDL_INIT_AUDIO) & SDL_INIT_AUDIO) && SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        spdlog::info("[audio_devices] audio unavailable: {}", SDL_GetError());
        return out;
    }
    std::string default_name;
    char* name = nullptr;
    SDL_AudioSpec spec{};
    // SDL allocates the name for the caller, so it is copied and then freed. When the call fails
    // default_name stays empty and matches no device, because nameless ones are skipped below.
    if (SDL_GetDefaultAudioInfo(&name, &spec, 1) == 0 && name) {
        default_name = name;
        SDL_free(name);
    }
    const int count = SDL_GetNumAudioDevices(1);
    for (int i = 0; i < count; ++i) {
        const char* device = SDL_GetAudioDeviceName(i, 1);
        if (!device || !*device) continue;
        out.push_back(AudioInputDevice{device, device, device == default_name});
    }
    return out;
}

VoiceInputDialog::VoiceInputDialog() : microphone_("Microphone", {}, 0) {}

VoiceInputDialog::~VoiceInputDialog() = default;

void VoiceInputDialog::set_open(bool open) {
    open_ = open;
    if (!open) recording_ = false;
}

void VoiceInputDialog::hide() {
    set_open(false);
    if (dialog_ && dialog_->is_open()) dialog_->hide();
}

void VoiceInputDialog::show(WindowId owner, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
    if (!dialog_) {
        dialog_.emplace();
        dialog_->set_header_h(kHeaderHeight);
        dialog_->on_hide = [this] { set_open(false); };
        // The dialog has the keyboard while open: Control tapped twice there closes it again.
        dialog_->on_double_ctrl = [this] { hide(); };
    }
    dialog_->ensure_window(&ThemeColors::bg_elevated);
    // The window is kept between showings, so the tree is attached to it only the first time.
    if (!registered_) {
        dialog_->root().register_child(this);
        register_children();
        registered_ = true;
    }
    arrange(Rect{0, 0, kWidth, kHeight});
    dialog_->show(owner, x, y, w, h, kWidth, kHeight);
    set_open(true);
}

void VoiceInputDialog::sync_children_layout() {
    arrange(frame());
}

void VoiceInputDialog::fill_microphones(const std::vector<AudioInputDevice>& devices,
                                        const std::optional<std::string>& stored_key) {
    std::vector<std::string> names;
    microphone_keys_.clear();
    std::size_t selected = 0;
    std::optional<std::size_t> default_index;
    for (const auto& d : devices) {
        if (d.display_name.empty()) continue;
        // The index counts only the names kept so far, so a skipped device does not shift it: a
        // nameless device followed by the default one gives 0, not 1.
        if (d.is_default && !default_index) default_index = names.size();
        names.push_back(d.display_name);
        microphone_keys_.push_back(d.key);
    }
    if (names.empty()) {
        names.push_back("Default Microphone");
        microphone_keys_.push_back(std::string());
    }
    // A stored key that is still in the list wins, then the system default, then entry 0. An
    // unplugged microphone thus falls back without an error.
    const auto stored = stored_key ? std::find(microphone_keys_.begin(), microphone_keys_.end(), *stored_key)
                                   : microphone_keys_.end();
    if (stored != microphone_keys_.end())
        selected = static_cast<std::size_t>(stored - microphone_keys_.begin());
    else if (default_index)
        selected = *default_index;
    for (std::size_t i = 0; i < names.size(); ++i)
        spdlog::info("[audio_devices] {}: {} ({}){}", i, names[i], microphone_keys_[i],
                     default_index == i ? " [DEFAULT]" : "");
    spdlog::info("[audio_devices] final: {} devices, default index: {}", names.size(), selected);
    // A new list, not new texts for the old one: the device count changes.
    const std::string chosen = names[selected];
    microphone_.set_options_preserving_selection(std::move(names), chosen);
    microphone_.set_selected_index(selected);
}

void VoiceInputDialog::arrange(const Rect& rect) {
    set_frame(rect);
    // The list's label and field whole, 16 points above the bottom edge.
    const std::int32_t w = std::max(0, rect.w - 32);
    const std::int32_t h = microphone_.measure(quarn::ui::Constraints{0, 0, w, rect.h}).h;
    // A frame 400 wide gives a field 368 wide, starting 16 in; a frame narrower than 32 gives
    // width 0, not a negative one.
    microphone_.arrange(Rect{rect.x + 16, rect.y + rect.h - 16 - h, w, h});
}

void VoiceInputDialog::paint(DrawContext& ctx) {
    const Rect f = frame();
    if (f.is_empty()) return;
    ctx.fill_rect(f, colors().bg_elevated);
    ctx.set_font(std::nullopt, 13.0f, true);
    ctx.set_text_color(colors().text_secondary);
    ctx.draw_text_ex("Voice input", Rect{f.x, f.y, f.w, kHeaderHeight}, 1);
    microphone_.paint(ctx);
}

void VoiceInputDialog::register_children() {
    state().clear_children();
    register_child(&microphone_);
}

}  // namespace quarn::app::ui

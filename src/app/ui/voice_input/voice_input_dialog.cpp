// The model's and the widgets' headers first: they say `ui::` for the framework, which
// quarn::app::ui hides once declared.
// clang-format off
#include "app/app_state/model_event.hpp"
#include "app/widgets/clipboard.hpp"
#include "app/ui/voice_input/voice_input_dialog.hpp"
// clang-format on

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

#include "app/platform/audio/output_mute.hpp"
#include "app/ui/voice_input/speech_upload.hpp"

namespace quarn::app::ui::voice_input {

namespace qui = quarn::ui;
namespace audio = ::quarn::app::platform::audio;
namespace me = app_state::model_event;
using qui::EventResult;
using qui::Rect;

namespace {
// The level meter and the processing animation move at about 60 frames a second.
constexpr std::chrono::milliseconds kTickPeriod{16};

constexpr std::string_view kMicSvg =
    R"(<svg viewBox="0 0 16 16" fill="none" stroke="currentColor" stroke-width="1.4" stroke-linecap="round"><rect x="5.5" y="1.5" width="5" height="8" rx="2.5"/><path d="M3.5 7.5a4.5 4.5 0 0 0 9 0M8 12v2.5"/></svg>)";
constexpr std::string_view kMicPlusSvg =
    R"(<svg viewBox="0 0 16 16" fill="none" stroke="currentColor" stroke-width="1.4" stroke-linecap="round"><rect x="3.5" y="1.5" width="5" height="8" rx="2.5"/><path d="M1.5 7.5a4.5 4.5 0 0 0 9 0M6 12v2.5M12.5 3v5M10 5.5h5"/></svg>)";
constexpr std::string_view kStopSvg =
    R"(<svg viewBox="0 0 16 16"><rect x="3.5" y="3.5" width="9" height="9" rx="2" fill="currentColor"/></svg>)";
constexpr std::string_view kResetSvg =
    R"(<svg viewBox="0 0 16 16" fill="none" stroke="currentColor" stroke-width="1.4" stroke-linecap="round"><path d="M13 8a5 5 0 1 1-1.5-3.6M13 2.5v3h-3"/></svg>)";
constexpr std::string_view kCopySvg =
    R"(<svg viewBox="0 0 16 16" fill="none" stroke="currentColor" stroke-width="1.4"><rect x="5.5" y="5.5" width="8" height="8" rx="1.5"/><path d="M10.5 3.5v-1a1 1 0 0 0-1-1h-6a1 1 0 0 0-1 1v6a1 1 0 0 0 1 1h1"/></svg>)";
constexpr std::string_view kCheckSvg =
    R"(<svg viewBox="0 0 16 16" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round"><path d="M3 8.5l3.2 3L13 4.5"/></svg>)";
constexpr std::string_view kSparklesSvg =
    R"(<svg viewBox="0 0 16 16" fill="currentColor"><path d="M6 1.5l1.2 3.3L10.5 6 7.2 7.2 6 10.5 4.8 7.2 1.5 6l3.3-1.2z"/><path d="M12 8.5l.7 1.8 1.8.7-1.8.7-.7 1.8-.7-1.8-1.8-.7 1.8-.7z"/><path d="M12 1l.5 1.3 1.3.5-1.3.5L12 4.6l-.5-1.3-1.3-.5 1.3-.5z"/></svg>)";
constexpr std::string_view kChevronSvg =
    R"(<svg viewBox="0 0 8 5" fill="none" stroke="currentColor" stroke-width="1.3" stroke-linecap="round"><path d="M1 1l3 3 3-3"/></svg>)";
constexpr std::string_view kMono = "Cascadia Mono";

std::shared_ptr<const widgets::IconPainter> svg_icon(std::string_view svg) {
    return std::make_shared<const widgets::IconPainter>(
        [svg](qui::DrawContext& ctx, std::int32_t x, std::int32_t y, std::int32_t size, qui::Color color) {
            ctx.draw_svg_tint(svg, Rect{x, y, size, size}, color);
        });
}

std::string trim(std::string_view s) {
    const auto ws = " \t\r\n\f\v";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

std::string uuid_v4() {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::uint64_t hi = rng(), lo = rng();
    hi = (hi & ~0xF000ull) | 0x4000ull;              // version 4
    lo = (lo & ~(0xC0ull << 56)) | (0x80ull << 56);  // RFC 4122 variant
    return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", hi >> 32, (hi >> 16) & 0xFFFF, hi & 0xFFFF,
                       lo >> 48, lo & 0xFFFFFFFFFFFFull);
}

std::int32_t natural_width(widgets::Button& b) {
    return b.measure(qui::Constraints{0, 0, 10000, 10000}).w;
}

qui::Color color_at(int position) {
    return theme_color(widgets::colors(), position);
}

}  // namespace

VoiceInputDialog::VoiceInputDialog() : VoiceInputDialog(Platform{}) {}

VoiceInputDialog::VoiceInputDialog(Platform platform)
    : platform_(std::move(platform)),
      picker_("Microphone", {}, 0),
      stop_("Stop"),
      reset_("Reset"),
      copy_(""),
      auto_polish_("Auto polish"),
      rerecord_("Re-record"),
      insert_("Insert"),
      polish_("Polish"),
      submit_("Submit") {
    if (!platform_.mute) platform_.mute = [] { return audio::mute_default_output(); };
    if (!platform_.restore)
        platform_.restore = [](bool was_muted) { audio::restore_default_output(was_muted); };
    stop_.set_icon(svg_icon(kStopSvg));
    reset_.set_icon(svg_icon(kResetSvg));
    copy_.set_icon(svg_icon(kCopySvg));
    rerecord_.set_icon(svg_icon(kMicSvg));
    insert_.set_icon(svg_icon(kMicPlusSvg));
    polish_.set_icon(svg_icon(kSparklesSvg));
    text_.set_multiline();
    text_.set_soft_wrap(true);
    text_.set_padding(12, 10, 12, 10);
    text_.set_placeholder("Your transcribed text...");
    copy_.set_visible(false);
    text_.set_visible(false);
    caption_.set_captions({"Encoding audio…", "Uploading to Server…", "Transcribing…"});
    install_handlers();
}

VoiceInputDialog::~VoiceInputDialog() {
    recorder_.reset();
    restore_output();
}

audio::CaptureLayer& VoiceInputDialog::layer() {
    return platform_.layer != nullptr ? *platform_.layer : audio::sdl_capture_layer();
}

void VoiceInputDialog::install_handlers() {
    stop_.set_click_callback([this] { stop(); });
    reset_.set_click_callback([this] { reset(); });
    copy_.set_click_callback([this] { copy(); });
    rerecord_.set_click_callback([this] { rerecord(); });
    insert_.set_click_callback([this] { insert(); });
    polish_.set_click_callback([this] { do_polish(); });
    submit_.set_click_callback([this] { submit(); });
    auto_polish_.set_change_callback([this](bool) { invalidate(); });
    text_.on_change = [this] { reset_copy_state(); };
    // Keys reach the focused component only: once a click has put the caret in the text box, Control+
    // Return there submits as it does with the dialog itself focused.
    text_.key_down_filter = [this](const qui::KeyEvent& e) {
        const bool enter = e.key.key == qui::Key::Enter || e.key.key == qui::Key::NumpadEnter;
        if (phase_ != VoicePhase::Result || !enter || !e.modifiers.ctrl()) return EventResult::Bubble;
        submit();
        return EventResult::Consume;
    };
    // The microphone list is a modal pop-up of its own: the dialog gives up its modality while the list
    // is open and takes it back when it closes (else nothing would be modal once the list is gone).
    picker_.set_on_popup_change([this](bool popup_open) {
        if (hiding_ || !dialog_) return;
        auto window = dialog_->window();
        if (!window) return;
        window->make_modal(!popup_open);
        // Dropping modality hands the keyboard and the top of the stack to the owner: showing the
        // dialog again keeps it over the main window, under its list.
        window->show();
        window->redraw();
    });
    pill_.on_change = [this](bool old_mode, bool new_mode) {
        sync_text_from_input_for_mode(old_mode);
        text_.set_value(new_mode && !polished_text_.empty() ? polished_text_ : original_text_);
        reset_copy_state();
        invalidate();
    };
}

void VoiceInputDialog::set_open(bool open) {
    open_ = open;
    invalidate();
}

void VoiceInputDialog::set_polish_available(bool available) {
    polish_available_ = available;
    auto_polish_.set_visible(available);
    polish_.set_enabled(available);
}

void VoiceInputDialog::refresh_devices() {
    std::size_t default_index = 0;
    devices_ = build_device_list(layer(), default_index);
    std::size_t chosen = default_index;
    if (remembered_device_key_) {
        for (std::size_t i = 0; i < devices_.size(); ++i)
            if (devices_[i].stable_key() == *remembered_device_key_) {
                chosen = i;
                break;
            }
    }
    std::vector<std::string> labels;
    for (const auto& d : devices_)
        labels.push_back(d.label);
    picker_.set_options_preserving_selection(labels, labels[chosen]);
    picker_.set_selected_index(chosen);
}

void VoiceInputDialog::open(qui::WindowId owner, std::int32_t x, std::int32_t y, std::int32_t w,
                            std::int32_t h) {
    if (!dialog_) {
        dialog_.emplace();
        dialog_->on_hide = [this] { hide(); };
        dialog_->on_double_ctrl = [this] { hide(); };
        dialog_->escape_close_filter = [this] { return escape_allows_close(); };
    }
    dialog_->set_header_h(kHeaderHeight);
    dialog_->ensure_window(&widgets::ThemeColors::bg_elevated);
    if (!children_registered_) {
        dialog_->root().register_child(this);
        register_children();
        children_registered_ = true;
    }
    refresh_devices();
    start_recording(false);
    set_frame(Rect{0, 0, kWidth, kHeight});
    set_open(true);
    sync_children_layout();
    arrange(Rect{0, 0, kWidth, kHeight});
    dialog_->show(owner, x, y, w, h, kWidth, kHeight);
}

void VoiceInputDialog::open_recorder(const char* ok_log, const char* fail_log) {
    recorder_.reset();
    auto rec = audio::AudioRecorder::open(selected_device_system_name(), layer());
    recorder_error_.reset();
    if (rec) {
        spdlog::info(fmt::runtime(ok_log), rec->sample_rate(), selected_device_key().value_or(""));
        recorder_ = std::move(*rec);
        waveform_.start();
    } else {
        spdlog::warn("{}: {}", fail_log, rec.error());
        // Nothing records: the dialog says so and why, and no wave moves as if it did.
        recorder_error_ = rec.error();
        waveform_.stop();
    }
    recording_device_key_ = selected_device_key();
}

void VoiceInputDialog::start_recording(bool clear) {
    phase_ = VoicePhase::Recording;
    recording_active_ = true;
    recording_started_ = visuals_clock();
    elapsed_ms_ = 0;
    if (!mute_state_) mute_state_ = platform_.mute();
    if (clear) {
        original_text_.clear();
        polished_text_.clear();
        polishing_ = false;
        pending_polish_id_.reset();
        polish_started_.reset();
        polish_ms_.reset();
        timings_.reset();
        text_.set_value("");
        pill_.set_polished(false);
        copied_ = false;
        text_hovered_ = false;
    }
    stop_.set_enabled(false);
    level_target_ = level_shown_ = 0;
    level_smoothing_ = true;
    waveform_.start();
    open_recorder("[voice_input] recording started at {} Hz",
                  "[voice_input] failed to start audio recording");
    start_tick_loop();
    refresh_phase_layout();
    invalidate();
}

void VoiceInputDialog::start_tick_loop() {
    ticking_ = true;
    // Started by an event, outside a tick.
    wake_loop_at(std::chrono::steady_clock::now() + kTickPeriod);
}

void VoiceInputDialog::stop_tick_loop() {
    ticking_ = false;
}

std::optional<TimePoint> VoiceInputDialog::tick(TimePoint now) {
    tick();
    if (!ticking_) return std::nullopt;
    return now + kTickPeriod;
}

void VoiceInputDialog::restore_output() {
    if (mute_state_) platform_.restore(*mute_state_);
    mute_state_.reset();
}

void VoiceInputDialog::tick() {
    if (phase_ == VoicePhase::Processing) {
        if (particles_.active()) particles_.advance();
        if (caption_.active()) caption_.advance();
        return;
    }
    if (phase_ != VoicePhase::Recording || !recording_active_) return;
    if (selected_device_key() != recording_device_key_) {
        level_target_ = level_shown_ = 0;
        level_smoothing_ = true;
        elapsed_ms_ = 0;
        open_recorder("[voice_input] switched device → recording at {} Hz (device key {})",
                      "[voice_input] failed to start recording on new device");
        stop_.set_enabled(false);
        save_current_device_selection();
        invalidate();
        return;
    }
    if (recorder_) {
        auto levels = recorder_->levels().drain();
        if (!levels.empty()) level_target_ = level_from_bars(levels.back());
        const auto kept = recorder_->try_retained_samples().value_or(0);
        elapsed_ms_ = static_cast<std::uint64_t>(static_cast<double>(kept) / recorder_->vad_rate() * 1000.0);
        stop_.set_enabled(elapsed_ms_ != 0);
    }
    if (level_smoothing_) level_shown_ += (level_target_ - level_shown_) * 0.15f;
    waveform_.set_level(std::clamp(level_shown_, 0.0f, 1.0f));
    if (waveform_.active()) waveform_.invalidate();
    invalidate();
}

void VoiceInputDialog::stop() {
    recording_active_ = false;
    restore_output();
    save_current_device_selection();
    std::vector<float> samples;
    if (recorder_) samples = recorder_->stop_recording();
    recorder_.reset();
    if (!samples.empty()) {
        enter_processing_stage(false);
        if (on_transcribe) on_transcribe(std::move(samples));
    } else {
        spdlog::info("[voice_input] no audio captured; resuming recording");
        start_recording(false);
    }
}

void VoiceInputDialog::enter_processing_stage(bool polishing) {
    phase_ = VoicePhase::Processing;
    stop_.set_enabled(false);
    level_smoothing_ = false;
    waveform_.stop();
    if (polishing)
        caption_.start({"Polishing with Server…"});
    else
        caption_.start({"Encoding audio…", "Uploading to Server…", "Transcribing…"});
    particles_.start();
    refresh_phase_layout();
    invalidate();
}

void VoiceInputDialog::stop_processing_visuals() {
    particles_.stop();
    caption_.stop();
}

void VoiceInputDialog::set_send_timings(double encode_ms, double upload_ms) {
    timings_ = VoiceTimings{std::nullopt, std::nullopt, encode_ms, upload_ms};
}

void VoiceInputDialog::on_transcription(const std::optional<double>& decompress_ms,
                                        const std::optional<double>& transcribe_ms,
                                        const std::string& payload_text,
                                        const std::optional<std::string>& error) {
    VoiceTimings t = timings_.value_or(VoiceTimings{});
    t.decompress_ms = decompress_ms;
    t.transcribe_ms = transcribe_ms;
    timings_ = t;
    std::string text = payload_text;
    if (error) {
        spdlog::warn("[voice_input] transcription failed: {}", *error);
        text = *error;
    }
    const bool had_target = insert_target_.has_value();
    if (insert_target_) {
        VoiceInsertTarget target = std::move(*insert_target_);
        insert_target_.reset();
        const std::size_t cursor = std::min(target.cursor, target.text.size());
        std::string joined = target.text.substr(0, cursor) + text + target.text.substr(cursor);
        (target.polished ? polished_text_ : original_text_) = joined;
        pill_.set_polished(target.polished);
        text_.set_value(joined);
        text_.move_cursor_to_byte(widgets::floor_char_boundary(joined, cursor + text.size()), false);
        text_.ensure_cursor_visible();
    } else {
        original_text_ = text;
        polished_text_.clear();
        pill_.set_polished(false);
        text_.set_value(text);
    }
    polishing_ = false;
    pending_polish_id_.reset();
    if (!had_target && !error && polish_available_ && !trim(text).empty() && auto_polish_.checked) {
        do_polish();
    } else {
        stop_processing_visuals();
        stop_tick_loop();
        phase_ = VoicePhase::Result;
    }
    invalidate();
    resize_dialog();
}

void VoiceInputDialog::do_polish() {
    if (!polish_available_) return;
    sync_text_from_input();
    const std::string source =
        trim(pill_.polished() && !trim(polished_text_).empty() ? polished_text_ : original_text_);
    if (source.empty() || polishing_) return;
    const std::string request_id = uuid_v4();
    polishing_ = true;
    pending_polish_id_ = request_id;
    polish_started_ = Clock::now();
    polish_ms_.reset();
    enter_processing_stage(true);
    if (on_polish && on_polish(source, request_id, state().id)) {
        invalidate();
        return;
    }
    polishing_ = false;
    pending_polish_id_.reset();
    polish_started_.reset();
    stop_processing_visuals();
    phase_ = VoicePhase::Result;
    refresh_phase_layout();
    invalidate();
}

void VoiceInputDialog::on_polish_result(const std::string& request_id, const std::string& text,
                                        const std::optional<std::string>& error) {
    polishing_ = false;
    pending_polish_id_.reset();
    if (polish_started_)
        polish_ms_ = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *polish_started_).count());
    polish_started_.reset();
    stop_processing_visuals();
    stop_tick_loop();
    phase_ = VoicePhase::Result;
    // The model carries an absent text as empty.
    if (!error && !text.empty()) {
        polished_text_ = text;
        pill_.set_polished(true);
        text_.set_value(text);
    } else {
        if (error) spdlog::warn("[voice_input] polish failed: {}", *error);
        show_mode_text();
    }
    (void)request_id;
    invalidate();
    resize_dialog();
}

void VoiceInputDialog::handle_event(qui::UIEvent& event) {
    if (const auto* r = app_state::get_if<me::VoiceTranscriptionResult>(event)) {
        on_transcription(r->decompress_ms, r->transcribe_ms, r->text, r->error);
        event.consumed = true;
    } else if (const auto* p = app_state::get_if<me::VoicePolishResult>(event)) {
        if (p->component_id != state().id) return;
        event.consumed = true;
        if (!pending_polish_id_ || p->request_id != *pending_polish_id_) return;
        on_polish_result(p->request_id, p->text, p->error);
    }
}

void VoiceInputDialog::sync_text_from_input_for_mode(bool polished) {
    (polished ? polished_text_ : original_text_) = text_.value();
}

void VoiceInputDialog::sync_text_from_input() {
    sync_text_from_input_for_mode(pill_.polished());
}

void VoiceInputDialog::show_mode_text() {
    text_.set_value(pill_.polished() && !polished_text_.empty() ? polished_text_ : original_text_);
}

void VoiceInputDialog::copy() {
    sync_text_from_input();
    const std::string text =
        trim(pill_.polished() && !polished_text_.empty() ? polished_text_ : original_text_);
    if (!text.empty()) widgets::set_clipboard_text(text);
    copied_ = true;
    update_copy_overlay_icon();
}

void VoiceInputDialog::update_copy_overlay_icon() {
    if (copied_) {
        const auto green = color_at(18);
        copy_.set_icon(svg_icon(kCheckSvg));
        copy_.set_icon_color(green);
        copy_.set_icon_color_hover(green);
        copy_.set_border_color(green);
    } else {
        copy_.set_icon(svg_icon(kCopySvg));
        copy_.set_icon_color(color_at(10));
        copy_.set_icon_color_hover(color_at(9));
        copy_.set_border_color(color_at(6));
    }
}

void VoiceInputDialog::reset_copy_state() {
    if (!copied_) return;
    copied_ = false;
    update_copy_overlay_icon();
}

void VoiceInputDialog::insert() {
    sync_text_from_input();
    const bool polished = pill_.polished();
    std::string text = polished ? polished_text_ : original_text_;
    std::size_t cursor = std::min(text_.cursor(), text.size());
    if (auto sel = text_.normalized_selection_range()) {
        const std::size_t a = std::min(sel->first, text.size());
        const std::size_t b = std::min(sel->second, text.size());
        text.erase(a, b - a);
        cursor = a;
    }
    insert_target_ = VoiceInsertTarget{std::move(text), cursor, polished};
    start_recording(true);
}

void VoiceInputDialog::rerecord() {
    insert_target_.reset();
    start_recording(true);
}

void VoiceInputDialog::reset() {
    recorder_.reset();
    level_target_ = level_shown_ = 0;
    level_smoothing_ = true;
    waveform_.start();
    open_recorder("[voice_input] reset → recording at {} Hz (device key {})",
                  "[voice_input] failed to restart audio recording on reset");
    recording_started_ = visuals_clock();
    elapsed_ms_ = 0;
    stop_.set_enabled(false);
    invalidate();
}

void VoiceInputDialog::submit() {
    sync_text_from_input();
    const std::string text =
        trim(pill_.polished() && !polished_text_.empty() ? polished_text_ : original_text_);
    if (text.empty()) return;
    if (on_submit) on_submit(text);
    hide();
}

bool VoiceInputDialog::escape_allows_close() {
    if (phase_ == VoicePhase::Processing) return false;
    if (phase_ == VoicePhase::Result) return true;
    recording_active_ = false;
    recording_started_.reset();
    elapsed_ms_ = 0;
    stop_tick_loop();
    if (recorder_) (void)recorder_->stop_recording();
    recorder_.reset();
    restore_output();
    save_current_device_selection();
    waveform_.stop();
    stop_processing_visuals();
    level_smoothing_ = false;
    text_hovered_ = false;
    copy_.set_visible(false);
    phase_ = VoicePhase::Result;
    if (!(pill_.polished() && !polished_text_.empty())) pill_.set_polished(false);
    show_mode_text();
    reset_copy_state();
    refresh_phase_layout();
    invalidate();
    return false;
}

void VoiceInputDialog::hide() {
    if (hiding_) return;
    hiding_ = true;
    save_current_device_selection();
    recording_active_ = false;
    recording_started_.reset();
    elapsed_ms_ = 0;
    stop_tick_loop();
    if (recorder_) (void)recorder_->stop_recording();
    recorder_.reset();
    restore_output();
    waveform_.stop();
    stop_processing_visuals();
    level_smoothing_ = false;
    text_hovered_ = false;
    picker_.close_popup();
    text_.release_focus();
    insert_target_.reset();
    copied_ = false;
    set_open(false);
    state().clear_children();
    children_registered_ = false;
    if (dialog_ && dialog_->is_open()) dialog_->hide();
    if (dialog_) dialog_->root().state().clear_children();
    hiding_ = false;
}

std::optional<std::string> VoiceInputDialog::selected_device_key() const {
    const std::size_t i = picker_.selected_index();
    if (i >= devices_.size()) return std::nullopt;
    return devices_[i].stable_key();
}

std::optional<std::string> VoiceInputDialog::selected_device_system_name() const {
    const std::size_t i = picker_.selected_index();
    if (i >= devices_.size() || devices_[i].system_name.empty()) return std::nullopt;
    return devices_[i].system_name;
}

void VoiceInputDialog::save_current_device_selection() {
    auto key = selected_device_key();
    if (!key || key == remembered_device_key_) return;
    remembered_device_key_ = key;
    if (on_device_selected) on_device_selected(*key);
}

// ---- layout ----

void VoiceInputDialog::register_children() {
    state().clear_children();
    for (qui::UIComponent* c : std::initializer_list<qui::UIComponent*>{
             &close_, &picker_, &stop_, &reset_, &copy_, &text_, &pill_, &auto_polish_, &waveform_,
             &particles_, &caption_, &rerecord_, &insert_, &polish_, &submit_})
        register_child(c);
}

void VoiceInputDialog::arrange(const Rect& rect) {
    set_frame(rect);
    sync_children_layout();
}

void VoiceInputDialog::refresh_phase_layout() {
    arrange(Rect{0, 0, kWidth, kHeight});
}

void VoiceInputDialog::resize_dialog() {
    set_frame(Rect{0, 0, kWidth, kHeight});
    sync_children_layout();
    arrange(Rect{0, 0, kWidth, kHeight});
    if (dialog_ && dialog_->window()) dialog_->request_repaint();
}

void VoiceInputDialog::sync_children_layout() {
    close_.arrange(close_btn_frame());
    picker_.arrange(picker_frame());
    const bool recording = phase_ == VoicePhase::Recording;
    const bool processing = phase_ == VoicePhase::Processing;
    const bool result = phase_ == VoicePhase::Result;
    waveform_.set_visible(recording);
    particles_.set_visible(processing);
    caption_.set_visible(processing);
    waveform_.arrange(waveform_frame(phase_));
    particles_.arrange(particle_frame(phase_));
    caption_.arrange(processing_caption_frame(phase_));
    stop_.set_visible(recording || processing);
    reset_.set_visible(recording);
    for (widgets::Button* b : {&rerecord_, &insert_, &polish_, &submit_})
        b->set_visible(result);
    pill_.set_visible(result);
    const std::int32_t stop_w = natural_width(stop_);
    if (recording || processing) {
        stop_.arrange(stop_btn_frame(stop_w));
        if (recording) reset_.arrange(reset_btn_frame(stop_w, natural_width(reset_)));
        text_.set_visible(false);
        text_.release_focus();
        copy_.set_visible(false);
        auto_polish_.set_visible(false);
        return;
    }
    pill_.arrange(mode_pill_frame(VoiceModePill::natural_width()));
    auto_polish_.set_visible(polish_available_);
    auto_polish_.arrange(auto_polish_chk_frame(auto_polish_.measure_width(), polish_available_));
    polish_.set_enabled(polish_available_);
    text_.set_visible(true);
    text_.arrange(textarea_frame(timings_.has_value()));
    copy_.set_visible(text_hovered_);
    copy_.arrange(copy_overlay_frame(text_.frame()));
    const std::int32_t rw = natural_width(rerecord_), iw = natural_width(insert_);
    rerecord_.arrange(rerecord_btn_frame(rw));
    insert_.arrange(insert_btn_frame(rw, iw));
    polish_.arrange(polish_btn_frame(rw, iw, natural_width(polish_)));
    submit_.arrange(submit_btn_frame(natural_width(submit_)));
}

void VoiceInputDialog::style_action_buttons() {
    const auto white = qui::Color::rgba(255, 255, 255);
    stop_.set_bg(color_at(17));
    stop_.set_bg_hover(color_at(17));
    stop_.set_text_color(white);
    stop_.set_icon_color(white);
    stop_.set_border_color(qui::Color{});
    for (widgets::Button* b : {&reset_, &rerecord_, &insert_, &polish_}) {
        b->set_bg(color_at(4));
        b->set_bg_hover(color_at(5));
        b->set_text_color(color_at(9));
        b->set_icon_color(color_at(9));
        b->set_border_color(color_at(6));
    }
    copy_.set_bg(color_at(2));
    copy_.set_bg_hover(color_at(4));
    copy_.set_text_color(color_at(10));
    update_copy_overlay_icon();
    submit_.set_bg(color_at(13));
    submit_.set_bg_hover(color_at(14));
    submit_.set_text_color(white);
    submit_.set_icon_color(white);
    submit_.set_border_color(qui::Color{});
}

// ---- painting ----

void VoiceInputDialog::paint(qui::DrawContext& ctx) {
    widgets::finish_paint(*this);
    if (!open_) return;
    style_action_buttons();
    ctx.push_clip(frame());
    ctx.fill_rounded_rect(Rect{-1, -1, 482, 462}, widgets::metrics().panel_radius + 1, color_at(6));
    ctx.fill_rounded_rect(Rect{0, 0, 480, 460}, widgets::metrics().panel_radius, color_at(2));
    // Title.
    ctx.set_font(std::nullopt, widgets::metrics().title_font_size, true);
    ctx.set_text_color(color_at(9));
    const auto tw = static_cast<std::int32_t>(std::ceil(ctx.measure_text("Voice Input").width));
    const std::int32_t x0 = (458 - tw) / 2;
    ctx.draw_svg_tint(kMicSvg, Rect{x0, 14, 16, 16}, color_at(9));
    ctx.draw_text_ex("Voice Input", Rect{x0 + 22, 0, tw, 44}, 0);
    ctx.draw_line(0, 44, 480, 44, color_at(7));
    // Microphone row.
    ctx.set_font(std::nullopt, widgets::metrics().small_font_size, false);
    ctx.set_text_color(color_at(10));
    ctx.draw_text_ex("Microphone:", Rect{20, 44, 80, 36}, 0);
    const Rect box = picker_box_frame();
    ctx.fill_rounded_rect(box, widgets::metrics().radius, color_at(3));
    ctx.stroke_rounded_rect(box, widgets::metrics().radius, color_at(picker_.is_popup_open() ? 13 : 6));
    ctx.set_text_color(color_at(9));
    ctx.draw_text_ex(picker_.value(), Rect{120, 48, 324, 28}, 0);
    ctx.draw_svg_tint(kChevronSvg, Rect{444, 59, 8, 5}, color_at(11));
    ctx.draw_line(0, 80, 480, 80, color_at(7));

    if (phase_ == VoicePhase::Recording) {
        float p = 0;
        if (recording_started_) {
            const auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(visuals_clock() - *recording_started_);
            p = (1.0f - std::cos(2.0f * std::numbers::pi_v<float> * static_cast<float>(ms.count() % 1000) /
                                 1000.0f)) /
                2;
        }
        const auto red = color_at(17);
        ctx.fill_circle(20, 107, std::max(static_cast<std::int32_t>(std::round(4 * (1 - 0.2f * p))), 1),
                        with_alpha(red, 1 - 0.6f * p));
        ctx.set_font(std::nullopt, widgets::metrics().small_font_size, true);
        ctx.set_text_color(red);
        if (recorder_error_) {
            // No microphone opened: what failed instead of a clock and a wave.
            const std::string title = "Could not record";
            ctx.draw_text_ex(title, Rect{32, 96, 432, 22}, 0);
            ctx.set_font(std::nullopt, widgets::metrics().small_font_size, false);
            ctx.set_text_color(color_at(11));
            ctx.draw_text_ex(*recorder_error_, Rect{16, 200, 448, 22}, 1);
        } else {
            const auto rw = static_cast<std::int32_t>(std::ceil(ctx.measure_text("Recording").width));
            ctx.draw_text_ex("Recording", Rect{32, 96, rw, 22}, 0);
            ctx.set_font(kMono, widgets::metrics().mono_font_size, false);
            ctx.set_text_color(color_at(11));
            const std::string clock = format_duration_mmss(elapsed_ms_);
            const auto cw = static_cast<std::int32_t>(std::ceil(ctx.measure_text(clock).width));
            ctx.draw_text_ex(clock, Rect{464 - cw, 96, cw, 22}, 2);
            waveform_.paint(ctx);
            ctx.set_font(std::nullopt, widgets::metrics().small_font_size, qui::FontStyle::Italic);
            ctx.set_text_color(color_at(11));
            ctx.draw_text_ex("Speak naturally — your words are captured here", Rect{16, 378, 448, 22}, 1);
        }
    } else if (phase_ == VoicePhase::Processing) {
        particles_.paint(ctx);
        caption_.paint(ctx);
    } else {
        pill_.paint(ctx);
        if (polish_available_) {
            auto_polish_.paint(ctx);
        } else {
            static constexpr std::string_view kHint = "Polish unavailable — enable in server LLM config";
            ctx.set_font(std::nullopt, widgets::metrics().small_font_size, qui::FontStyle::Italic);
            ctx.set_text_color(color_at(11));
            const auto hw = static_cast<std::int32_t>(std::ceil(ctx.measure_text(kHint).width));
            ctx.draw_text_ex(kHint, Rect{464 - hw, 96, hw, 24}, 2);
        }
        text_.paint(ctx);
        if (timings_ || polish_ms_) {
            ctx.set_font(kMono, widgets::metrics().mono_font_size, false);
            ctx.set_text_color(color_at(11));
            ctx.draw_text_ex(timing_line(elapsed_ms_, timings_, polish_ms_), Rect{16, 382, 448, 18}, 0);
        }
    }
    ctx.draw_line(0, 416, 480, 416, color_at(7));
    close_.paint(ctx);
    if (phase_ == VoicePhase::Recording) {
        reset_.paint(ctx);
        stop_.paint(ctx);
    } else if (phase_ == VoicePhase::Processing) {
        stop_.paint(ctx);
    } else {
        for (widgets::Button* b : {&rerecord_, &insert_, &polish_, &submit_})
            b->paint(ctx);
        if (copy_.visible()) copy_.paint(ctx);
    }
    if (picker_.is_popup_open()) picker_.paint(ctx);
    ctx.pop_clip();
}

// ---- pointer and keys ----

bool VoiceInputDialog::hit_test(std::int32_t x, std::int32_t y) const {
    return open_ && x >= 0 && x < kWidth && y >= 0 && y < kHeight;
}

qui::UIComponent* VoiceInputDialog::child_at(std::int32_t x, std::int32_t y) {
    for (qui::UIComponent* c : state().children)
        if (c->visible() && c->enabled() && c->hit_test(x, y)) return c;
    return nullptr;
}

EventResult VoiceInputDialog::on_mouse_down(const qui::MouseEvent& e) {
    if (auto* c = child_at(e.x, e.y)) c->on_mouse_down(e);
    invalidate();
    return EventResult::Consume;
}

EventResult VoiceInputDialog::on_mouse_up(const qui::MouseEvent& e) {
    if (auto* c = child_at(e.x, e.y)) c->on_mouse_up(e);
    if (close_.take_action() || !hit_test(e.x, e.y)) hide();
    invalidate();
    return EventResult::Consume;
}

EventResult VoiceInputDialog::on_mouse_move(const qui::MouseEvent& e) {
    if (phase_ == VoicePhase::Result) {
        const bool over = text_.frame().contains(e.x, e.y);
        if (over != text_hovered_) {
            text_hovered_ = over;
            copy_.set_visible(over);
            invalidate();
        }
    }
    return qui::UIComponent::on_mouse_move(e);
}

void VoiceInputDialog::on_mouse_leave() {
    qui::UIComponent::on_mouse_leave();
    text_hovered_ = false;
    copy_.set_visible(false);
}

EventResult VoiceInputDialog::on_key_down(const qui::KeyEvent& e) {
    if (phase_ != VoicePhase::Result) return EventResult::Bubble;
    const bool enter = e.key.key == qui::Key::Enter || e.key.key == qui::Key::NumpadEnter;
    if (enter && e.modifiers.ctrl()) {
        submit();
        return EventResult::Consume;
    }
    return text_.on_key_down(e);
}

}  // namespace quarn::app::ui::voice_input

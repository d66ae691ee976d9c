/*
 * Runs the debug side panel: a bar of screen buttons, the launch controls with three stacked
 * sections, and separate windows that show streams of a host screen or a phone. Model events enter
 * through handle_event, which refreshes the source lists, repaints the windows concerned and
 * retries streams that had to wait. The panel does not stream by itself: it posts intents to the
 * model and learns the outcome from later events. A window's stream source is the shared key, as
 * events are matched to windows by it. Layout, painting and hit testing all read section_layout,
 * so they agree on where a section is.
 */
#include "app/ui/debug/debug_panel.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "app/app_state/client_connection.hpp"
#include "app/i18n/i18n.hpp"
#include "app/ui/screen_viewer/android.hpp"
#include "app/ui/screen_viewer/host/host_window.hpp"
#include "app/ui/screen_viewer/ios.hpp"
#include "ui/platform/window.hpp"
#include "ui/tooltip.hpp"

namespace quarn::app::ui::debug {

namespace {

using remote::DeviceEntry;
using remote::ScreenSize;
using remote::android::AndroidWindow;
using remote::host::HostWindow;
using remote::ios::IosWindow;
using Intent = app_state::ui_message::ScreenStreamIntent;
using core::ScreenSourceKind;

constexpr std::string_view kDocumentIcon =
    R"(<svg viewBox="0 0 32 32"><path d="M8 3.5h11l6 6V28.5H8z" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linejoin="round"/><path d="M19 3.5v6h6" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linejoin="round"/><path d="M14 15l-3 3.5 3 3.5M19 15l3 3.5-3 3.5" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linecap="round" stroke-linejoin="round"/></svg>)";
constexpr std::string_view kSparkle =
    R"(<svg viewBox="0 0 12 12"><path d="M6 .5C6.4 4 8 5.6 11.5 6 8 6.4 6.4 8 6 11.5 5.6 8 4 6.4.5 6 4 5.6 5.6 4 6 .5z" fill="currentColor"/></svg>)";
constexpr std::string_view kEmphasisFont = "Cascadia Mono";

constexpr std::array<std::string_view, 3> kSectionTitles = {"Variables", "Call Stack", "Breakpoints"};
// Pixels per wheel line, by section: the three lists have rows of different heights.
constexpr std::array<std::int32_t, 3> kLineHeights = {18, 32, 28};
// Indexed by RemoteKind, like kNoSourceTexts and the per-kind members, so their order must follow
// that enum. Added to both x and y, they open the phone windows 32 and 64 pixels off the centre,
// so that one does not hide another completely.
constexpr std::array<std::int32_t, 3> kAnchorOffsets = {0, 32, 64};
constexpr std::array<std::string_view, 3> kNoSourceTexts = {"No streamable display on the server",
                                                            "No available iOS simulator on the server",
                                                            "No available Android device on the server"};
// The cause an Android window names when its device went away and none is left to show.
constexpr std::string_view kNoAndroidDevice = "No Android device is attached";

ScreenSourceKind source_kind(RemoteKind k) {
    return k == RemoteKind::Host  ? ScreenSourceKind::Screen
           : k == RemoteKind::Ios ? ScreenSourceKind::IosSimulator
                                  : ScreenSourceKind::AndroidDevice;
}

bool source_available(const core::ScreenSourceInfo& s) {
    return std::holds_alternative<core::ScreenSourceStatus::Available>(s.status);
}

// Available or streaming.
bool source_usable(const core::ScreenSourceInfo& s) {
    return source_available(s) || std::holds_alternative<core::ScreenSourceStatus::Streaming>(s.status);
}

std::int32_t ceil_width(DrawContext& ctx, std::string_view text) {
    return static_cast<std::int32_t>(std::ceil(ctx.measure_text(text).width));
}

void set_span_font(DrawContext& ctx, bool emphasised) {
    ctx.set_font(emphasised ? fw::FontFamily(kEmphasisFont) : std::nullopt,
                 widgets::metrics().small_font_size, false);
}

// A measured piece of text. Both widths are in the word's own font, so drawing needs no second
// measurement; space is the gap that follows it on the same line, and 0 joins it directly to the
// next piece.
struct Word {
    std::string text;
    std::int32_t width = 0, space = 0;
    bool emphasised = false;
};

// Works in two passes: the spans are first cut into measured words, then the words fill lines from
// left to right. Words from different spans can share a line, which is why each keeps its own
// emphasis.
std::vector<std::vector<Word>> wrap_words(DrawContext& ctx, const std::vector<HintSpan>& spans,
                                          std::int32_t max_width) {
    std::vector<Word> words;
    for (const auto& span : spans) {
        // Must come before any measuring, because the emphasised font has other widths, for the
        // space as well.
        set_span_font(ctx, span.emphasised);
        const std::int32_t space = ceil_width(ctx, " ");
        std::size_t start = 0;
        // When no space is left, end becomes the text's size and start moves past it, which ends
        // the loop. For "a b" the words start at 0 and 2, and start = 4 stops. Two spaces in a row
        // give end == start and add no word.
        while (start <= span.text.size()) {
            const std::size_t end = std::min(span.text.find(' ', start), span.text.size());
            if (end > start) {
                std::string w = span.text.substr(start, end - start);
                // Scripts written without spaces come as one long word: it breaks between characters.
                // A word all of ASCII (a name, a file) keeps whole and sits alone on its line.
                const bool unspaced_script = std::any_of(
                    w.begin(), w.end(), [](char c) { return (static_cast<unsigned char>(c) & 0x80) != 0; });
                while (unspaced_script && ceil_width(ctx, w) > max_width) {
                    std::size_t cut = 0;
                    for (std::size_t at = 1; at <= w.size(); ++at) {
                        // Bytes of the form 10xxxxxx continue a UTF-8 character, so a cut is tried
                        // only at character borders. In a word of three 3-byte characters the
                        // tried lengths are 3, 6 and 9.
                        if (at < w.size() && (static_cast<unsigned char>(w[at]) & 0xC0) == 0x80) continue;
                        if (ceil_width(ctx, w.substr(0, at)) > max_width) break;
                        cut = at;
                    }
                    // Not even one character fits. Without this exit nothing would be erased and
                    // the loop would never end; the rest stays as one overwide word.
                    if (cut == 0) break;
                    std::string head = w.substr(0, cut);
                    const std::int32_t head_width = ceil_width(ctx, head);
                    // No space after the piece, because the next one continues the same word.
                    words.push_back(Word{std::move(head), head_width, 0, span.emphasised});
                    w.erase(0, cut);
                }
                const std::int32_t width = ceil_width(ctx, w);
                words.push_back(Word{std::move(w), width, space, span.emphasised});
            }
            start = end + 1;
        }
    }
    std::vector<std::vector<Word>> lines;
    std::vector<Word> line;
    std::int32_t running = 0;
    for (auto& w : words) {
        // The width check applies only when the line already has a word, so an overwide word still
        // gets a line of its own. With a maximum of 100, a word of 60, a space of 4 and a word of
        // 40 make 104, so the second word moves down.
        if (!line.empty()) {
            running += line.back().space;
            if (running + w.width > max_width) {
                lines.push_back(std::move(line));
                // A moved-from vector has no guaranteed content, so it is emptied before it is
                // filled again.
                line.clear();
                running = 0;
            }
        }
        running += w.width;
        line.push_back(std::move(w));
    }
    if (!line.empty()) lines.push_back(std::move(line));
    return lines;
}

}  // namespace

// Gives the lines draw_wrapped_hint would draw with the same arguments, since both use wrap_words,
// but as text and without painting.
std::vector<std::vector<std::string>> wrap_hint_lines(DrawContext& ctx, const std::vector<HintSpan>& spans,
                                                      std::int32_t max_width) {
    std::vector<std::vector<std::string>> out;
    for (auto& line : wrap_words(ctx, spans, max_width)) {
        out.emplace_back();
        for (auto& w : line)
            out.back().push_back(w.text);
    }
    return out;
}

// Centres each line on cx and returns the y just below the last one, so calls can be stacked:
// three lines from top = 100 return 154. Without any words it returns top.
std::int32_t draw_wrapped_hint(DrawContext& ctx, std::int32_t cx, std::int32_t top,
                               const std::vector<HintSpan>& spans, Color plain, Color emphasis,
                               std::int32_t max_width) {
    const auto lines = wrap_words(ctx, spans, max_width);
    std::int32_t y = top;
    for (const auto& line : lines) {
        std::int32_t width = 0;
        // The last word's space is left out; counting it would push the centred line to the left
        // by half a space.
        for (std::size_t i = 0; i < line.size(); ++i)
            width += line[i].width + (i + 1 < line.size() ? line[i].space : 0);
        std::int32_t x = cx - width / 2;
        for (std::size_t i = 0; i < line.size(); ++i) {
            set_span_font(ctx, line[i].emphasised);
            ctx.set_text_color(line[i].emphasised ? emphasis : plain);
            ctx.draw_text(line[i].text, x, y + 11);
            x += line[i].width + (i + 1 < line.size() ? line[i].space : 0);
        }
        y += 18;
    }
    return top + 18 * static_cast<std::int32_t>(lines.size());
}

// ---- construction ----------------------------------------------------------------------------------

DebugPanel::DebugPanel()
    : target_bar_({std::string(kNoLaunchConfigs)}),
      generate_button_(std::string(i18n::t("file_menu.generate_launch"))) {
    for (std::size_t i = 0; i < 3; ++i)
        sections_[i] = std::make_unique<DebugSection>(std::string(kSectionTitles[i]));
    // With this variable set to "1" the launch layout is on from the start, and layout_kept_ stops
    // set_launch_configured from turning it off.
    if (const char* layout = std::getenv("QUARN_TEST_DEBUGGER_LAYOUT");
        layout && layout == std::string_view("1"))
        launch_configured = layout_kept_ = true;
    apply_generate_btn_style();
    auto streams = remote::host::model_stream_access();
    host_window_ = std::make_unique<HostWindow>(widgets::colors(), streams);
    host_window_->window().set_immediate_render(true);
    ios_window_ = std::make_unique<IosWindow>(widgets::colors(), streams);
    android_window_ = std::make_unique<AndroidWindow>(widgets::colors(), streams);
    // This and the next callback are members that can be replaced or emptied; their callers test
    // them before use.
    show_status = [](std::string text) {
        model().show_focused_status_message(app_state::StatusLevel::Warning, std::move(text));
    };
    list_sources_later = [](const std::optional<std::string>& server) {
        const auto& m = model();
        // Without a client there is nobody to ask, and without a timer nothing to wait with, so
        // the request is dropped.
        if (!m.client || !m.screen_timer) return;
        // The timer runs on the model's runtime: it posts the request, which the model sends on its turn.
        m.screen_timer(std::chrono::seconds(2), [sender = m.ui_sender.clone(), server] {
            (void)sender.send(app_state::AppMessage{app_state::AppMessage::Ui{
                app_state::ui_message::DeviceIntent{app_state::ui_message::ListDeviceSources{server}}}});
        });
    };
    auto& ios = ios_window_->panel();
    // These rows, and the ones for the other phone window, stand only until apply_screen_sources
    // replaces them with the server's devices.
    ios.device_dropdown().set_devices({DeviceEntry{"iPhone 15 Pro", "iOS 17.4", true},
                                       DeviceEntry{"iPhone 15", "iOS 17.4", false},
                                       DeviceEntry{"iPhone SE (3rd gen)", "iOS 17.2", false},
                                       DeviceEntry{"iPad Pro 12.9\"", "iPadOS 17.4", false}});
    ios.sync_device_state();
    auto& android = android_window_->panel();
    android.device_dropdown().set_devices({DeviceEntry{"Pixel 8 Pro", "API 35", true},
                                           DeviceEntry{"Pixel 7", "API 34", false},
                                           DeviceEntry{"Galaxy S24", "API 34", false}});
    android.sync_device_state();
    for (remote::PhonePanelBase* p :
         {static_cast<remote::PhonePanelBase*>(&ios), static_cast<remote::PhonePanelBase*>(&android)}) {
        // The phone panels post through this panel. Capturing this relies on the panel owning both
        // windows, so they go when it does.
        p->post = [this](app_state::UiMessage m) { post(std::move(m)); };
    }
}

// Deleting through std::unique_ptr needs the complete window types, which are included here.
DebugPanel::~DebugPanel() = default;

void DebugPanel::apply_generate_btn_style() {
    auto& b = generate_button_;
    b.centered = true;
    b.set_kind(widgets::ButtonKind::AccentSubtle);
    b.set_icon(std::make_shared<const widgets::IconPainter>(
        [](DrawContext& ctx, std::int32_t x, std::int32_t y, std::int32_t size, Color color) {
            // The colour comes from the button at each paint, so the icon follows its state and
            // theme without being set again.
            ctx.draw_svg_tint(kSparkle, Rect{x, y, size, size}, color);
        }));
}

bool DebugPanel::windows_need_colors() const {
    // One window speaks for all three, because set_colors always gives them the same record. Code
    // that restyles a single window would break this shortcut.
    return host_window_->window().style().colors != widgets::colors();
}

void DebugPanel::set_colors(const ThemeColors& colors) {
    // Each device window keeps its own record (it paints outside this window's scope); its parts
    // read that record, so replacing it is the whole theme change.
    widgets::Style record = widgets::style();
    // Only the colours are replaced; fonts and sizes come from the style in force at the call.
    record.colors = colors;
    host_window_->window().set_style(record);
    ios_window_->window().set_style(record);
    android_window_->window().set_style(record);
    invalidate();
}

// Gives the three bodies one index, the same as sections_ and section_heights. The casts are
// needed because the branches have different types; any index above 1 yields the breakpoints.
ScrollBody& DebugPanel::body(std::size_t i) {
    return i == 0   ? static_cast<ScrollBody&>(variables_)
           : i == 1 ? static_cast<ScrollBody&>(call_stack_)
                    : static_cast<ScrollBody&>(breakpoints_);
}

// Links the parts to the panel and connects their callbacks. The callbacks capture this, so the
// panel must stay at its address afterwards.
void DebugPanel::register_children() {
    register_child(&screen_bar_);
    register_child(&target_bar_);
    register_child(&generate_button_);
    for (std::size_t i = 0; i < 3; ++i) {
        register_child(sections_[i].get());
        register_child(&body(i));
    }
    screen_bar_.register_children();
    target_bar_.register_children();
    *screen_bar_.on_host = [this](const std::string& source) { host_button_click(source); };
    *screen_bar_.on_ios = [this] { toggle_remote_window(RemoteKind::Ios); };
    *screen_bar_.on_android = [this] { toggle_remote_window(RemoteKind::Android); };
    // However a window is dismissed, its stream is stopped and its button reset in one place,
    // on_remote_dismiss.
    host_window_->window().on_dismiss = [this] { on_remote_dismiss(RemoteKind::Host); };
    ios_window_->window().on_dismiss = [this] { on_remote_dismiss(RemoteKind::Ios); };
    android_window_->window().on_dismiss = [this] { on_remote_dismiss(RemoteKind::Android); };
    generate_button_.set_click_callback([this] { generate(); });
    target_bar_.on_run = [this] {
        // Looked up at the click, so on_start may be set or changed after the children are
        // registered.
        if (on_start) on_start();
    };
}

// ---- the model -------------------------------------------------------------------------------------

std::optional<std::string> DebugPanel::server_id() const {
    const WindowId window = state().window_id;
    // A panel not yet placed in a window has no server, and the model is not asked.
    return window == WindowId::none() ? std::nullopt : model().screen_server_id(window);
}

bool DebugPanel::screen_bar_visible() const {
    const WindowId window = state().window_id;
    if (window == WindowId::none()) return false;
    const auto& m = model();
    // Finds the record of the window's active server. Without a record, or with remote desktop off
    // there, the bar is hidden and the layout closes the gap, as it asks this method each time.
    const auto it = m.server_infos.find(m.server_list_key(m.active_server_id_for_window(window)));
    return it != m.server_infos.end() && it->second.remote_desktop_enabled;
}

// Returns a copy, so a caller can go on using its list while the model changes. A server without a
// list and a server with an empty one look the same here, and start_default_stream treats both as
// still to come.
DebugPanel::SourceList DebugPanel::current_sources() const {
    const auto& by_server = model().screen_sources_by_server;
    const auto it = by_server.find(server_id());
    return it == by_server.end() ? SourceList{} : it->second;
}

std::optional<std::string> DebugPanel::stream_stop_server(const std::string& source) const {
    // A stream has to be stopped on the server it was requested from, and the window may have
    // moved to another server since. Only a source the model has no request for falls back to the
    // current server.
    const auto& wanted = model().wanted_screen_streams;
    if (auto it = wanted.find(source); it != wanted.end()) return it->second;
    return server_id();
}

// These three helpers only post an intent; the result comes back later as a model event.
void DebugPanel::start_stream(const std::string& source, const std::optional<std::string>& server) {
    post(Intent{Intent::Op::Start, source, server});
}
void DebugPanel::stop_stream(const std::string& source, const std::optional<std::string>& server) {
    post(Intent{Intent::Op::Stop, source, server});
}
void DebugPanel::list_sources(const std::optional<std::string>& server) {
    post(Intent{Intent::Op::ListSources, {}, server});
}

void DebugPanel::refresh_sources() {
    ++source_refreshes;
    list_sources(server_id());
    // Shows the list already at hand at once; the answer to the request arrives as
    // ScreenCatalogueChanged and is applied then.
    apply_screen_sources(current_sources());
}

// ---- source lists ----------------------------------------------------------------------------------

void DebugPanel::apply_screen_sources(const SourceList& sources) {
    // Fills one phone panel. The dropdown's rows, device_sources and device_screen_sizes run in
    // parallel: row i stands for entry i of both vectors, so all three must gain their entries
    // together.
    auto fill = [&](remote::PhonePanelBase& panel, ScreenSourceKind kind, bool android) {
        std::vector<DeviceEntry> rows;
        panel.device_sources.clear();
        panel.device_screen_sizes.clear();
        for (const auto& s : sources) {
            if (s.kind != kind) continue;
            // Only Android rows carry a second text, the source's spec, and it is left empty for
            // those that start with "avd:".
            const std::string os = android && !s.spec.starts_with("avd:") ? s.spec : std::string();
            rows.push_back(DeviceEntry{s.title.empty() ? s.spec : s.title, android ? os : std::string(),
                                       source_usable(s)});
            panel.device_sources.emplace_back(s.spec);
            panel.device_screen_sizes.emplace_back(s.width.value_or(0), s.height.value_or(0));
        }
        // The shown source is looked up by name, because its row may have moved in the new list. A
        // source no longer listed, or none at all, selects the first row.
        std::size_t index = 0;
        if (const auto& shown = panel.phone_frame().stream_source()) {
            const auto it = std::find(panel.device_sources.begin(), panel.device_sources.end(), shown);
            if (it != panel.device_sources.end()) index = std::size_t(it - panel.device_sources.begin());
        }
        // The rows go in before the selection, since the index counts in the new list.
        panel.device_dropdown().set_devices(std::move(rows));
        panel.device_dropdown().set_selected(index);
    };
    auto& ios = ios_window_->panel();
    fill(ios, ScreenSourceKind::IosSimulator, false);
    ios.sync_device_state();

    auto& android = android_window_->panel();
    const auto& m = model();
    // The model keeps the last booted source, so the seen value makes this happen once per change.
    // Otherwise each later list would switch the window back to that device after the user had
    // picked another.
    if (m.android_booted_source && m.android_booted_source != android_select_seen_) {
        android_select_seen_ = m.android_booted_source;
        android.phone_frame().set_stream_source(*m.android_booted_source);
    }
    if (m.android_shutdown_source && m.android_shutdown_source != android_deselect_seen_) {
        android_deselect_seen_ = m.android_shutdown_source;
        // A shutdown clears the window only if it shows that very device. Both steps come before
        // fill, which reads the source to choose the row.
        if (android.phone_frame().stream_source() == m.android_shutdown_source)
            android.phone_frame().set_stream_source(std::nullopt);
    }
    fill(android, ScreenSourceKind::AndroidDevice, true);
    android.sync_device_state();

    std::vector<std::pair<std::string, std::string>> displays;
    // Marks which kinds of phone the list holds at all, in whatever state: one iOS simulator sets
    // kIosBit, and ten set the same bit.
    std::uint8_t mask = 0;
    for (const auto& s : sources) {
        if (s.kind == ScreenSourceKind::Screen) displays.emplace_back(s.spec, s.title);
        if (s.kind == ScreenSourceKind::IosSimulator) mask |= ScreenBar::kIosBit;
        if (s.kind == ScreenSourceKind::AndroidDevice) mask |= ScreenBar::kAndroidBit;
    }
    const bool rebuilt = screen_bar_.rebuild_host_buttons(displays);
    const bool mask_changed = mask != screen_bar_.mobile_mask;
    screen_bar_.mobile_mask = mask;
    // The bar is laid out again only when its buttons have changed, as lists can arrive often with
    // the same content.
    if (rebuilt || mask_changed) {
        screen_bar_.layout_buttons();
        screen_bar_.invalidate();
    }
    // Repeated after each list, so that rebuilt buttons show the running stream as well.
    if (const auto shown = host_window_->stream_source())
        screen_bar_.set_host_active(*shown, model().screen_stream_active(*shown));
}

// The catalogue answers with the devices of its last finished refresh: before one has found a device it
// lists its stand-in row "android", and a device that adb offers but whose properties could not be read
// (one still starting, or slow to answer) is listed off under its serial. While the Android window is
// open on such a list, the list is asked for again.
bool DebugPanel::shows_stale_device() {
    if (!android_window_->window().is_open()) return false;
    const auto sources = current_sources();
    return std::any_of(sources.begin(), sources.end(), [](const core::ScreenSourceInfo& s) {
        return s.kind == ScreenSourceKind::AndroidDevice &&
               (s.spec == "android" ||
                (s.spec.starts_with("android:") &&
                 std::holds_alternative<core::ScreenSourceStatus::Unavailable>(s.status)));
    });
}

// Picks a source in this order: the one last shown for this server and kind if it is still listed,
// then a primary host screen, then the first available row. If nothing can be chosen, the window
// either waits for the next list, with its pending flag set, or reports that there is none.
void DebugPanel::start_default_stream(RemoteKind kind) {
    const auto server = server_id();
    const auto sources = current_sources();
    const auto want = source_kind(kind);
    const auto k = static_cast<std::size_t>(kind);
    std::optional<std::string> chosen;
    if (auto it = remembered_sources.find({server, kind}); it != remembered_sources.end()) {
        // The kind is compared too, and the status is not: a remembered source is started again
        // even when the list does not call it available.
        for (const auto& s : sources)
            if (s.spec == it->second && s.kind == want) chosen = s.spec;
    }
    const auto& gone = gone_sources[k];
    bool passed_over = false;  // an available row not tried: gone, or the stand-in after a lost device
    if (!chosen) {
        const core::ScreenSourceInfo* first = nullptr;
        for (const auto& s : sources) {
            if (s.kind != want || !source_available(s)) continue;
            // A source that was given up stays out until a list without it has arrived, which
            // keeps a lost device from being started over and over.
            if (gone.contains(s.spec) ||
                (kind == RemoteKind::Android && device_lost_ && s.spec == "android")) {
                passed_over = true;
                continue;
            }
            // The primary screen ends the search at once. With an available A and then an
            // available primary B, a host window takes B, while a phone window keeps the first, A.
            if (kind == RemoteKind::Host && s.primary) {
                first = &s;
                break;
            }
            if (!first) first = &s;
        }
        if (first)
            chosen = first->spec;
        else if (kind == RemoteKind::Host)
            chosen = "main";
    }
    if (!chosen) {
        // The device went away and nothing else is there: the window says so and waits for a list
        // with a device (the stand-in row keeps the lists coming, see shows_stale_device).
        if (kind == RemoteKind::Android && passed_over) {
            pending_default_stream[k] = true;
            android_window_->panel().phone_frame().notice = std::string(kNoAndroidDevice);
            android_window_->window().request_repaint();
            // The notice stays in the window, but the log line and the status message come once,
            // until a device is chosen again. Each new list can lead back here.
            if (!told_no_device_) {
                told_no_device_ = true;
                spdlog::info("[screen] Android window: {}", kNoAndroidDevice);
                if (show_status) show_status(std::string(kNoAndroidDevice));
            }
            return;
        }
        // A device not read yet is asked for again (see shows_stale_device): the window waits for
        // that list rather than giving up on it.
        if (!sources.empty() && !(kind == RemoteKind::Android && shows_stale_device())) {
            pending_default_stream[k] = false;
            if (show_status) show_status(std::string(kNoSourceTexts[k]));
        } else {
            pending_default_stream[k] = true;
        }
        return;
    }
    pending_default_stream[k] = false;
    if (kind == RemoteKind::Android) {
        told_no_device_ = false;
        device_lost_ = false;
        android_window_->panel().phone_frame().notice.reset();
    }
    // The window gets its source before the start is posted, because handle_event finds the window
    // for a stream's events by that source.
    set_window_source(kind, *chosen);
    start_stream(*chosen, server);
}

std::optional<std::string> DebugPanel::window_source(RemoteKind kind) const {
    switch (kind) {
        case RemoteKind::Host:
            return host_window_->stream_source();
        case RemoteKind::Ios:
            return ios_window_->panel().phone_frame().stream_source();
        case RemoteKind::Android:
            return android_window_->panel().phone_frame().stream_source();
    }
    return std::nullopt;
}

void DebugPanel::set_window_source(RemoteKind kind, std::optional<std::string> source) {
    if (kind == RemoteKind::Host) {
        host_window_->set_stream_source(std::move(source));
        return;
    }
    remote::PhonePanelBase& panel = kind == RemoteKind::Ios
                                        ? static_cast<remote::PhonePanelBase&>(ios_window_->panel())
                                        : static_cast<remote::PhonePanelBase&>(android_window_->panel());
    // Moves the dropdown to the new source's row if it has one. Clearing the source leaves the
    // selection where it was.
    if (source) {
        const auto it = std::find(panel.device_sources.begin(), panel.device_sources.end(), source);
        if (it != panel.device_sources.end())
            panel.device_dropdown().set_selected(std::size_t(it - panel.device_sources.begin()));
    }
    panel.phone_frame().set_stream_source(std::move(source));
    panel.sync_device_state();
    if (kind == RemoteKind::Android) android_window_->panel().sync_orientation_from_stream();
}

// Centres a window of the given size over the main window, then shifts it by offset. A main window
// at (100, 50) of 1200 by 800, a size of 400 by 700 and an offset of 32 give (532, 132). Without a
// main window there is no anchor.
std::optional<std::pair<std::int32_t, std::int32_t>> DebugPanel::window_anchor(
    std::pair<std::int32_t, std::int32_t> size, std::int32_t offset) const {
    const auto main = fw::platform::Window::by_id(state().window_id);
    if (!main) return std::nullopt;
    const auto [px, py] = main->position();
    const auto ms = main->size();
    return std::pair{px + offset + (ms.w - size.first) / 2, py + offset + (ms.h - size.second) / 2};
}

// ---- opening and closing the windows ---------------------------------------------------------------

void DebugPanel::toggle_remote_window(RemoteKind kind) {
    remote::PhoneWindowBase& win = kind == RemoteKind::Ios
                                       ? static_cast<remote::PhoneWindowBase&>(*ios_window_)
                                       : static_cast<remote::PhoneWindowBase&>(*android_window_);
    remote::PhonePanelBase& panel = kind == RemoteKind::Ios
                                        ? static_cast<remote::PhonePanelBase&>(ios_window_->panel())
                                        : static_cast<remote::PhonePanelBase&>(android_window_->panel());
    if (win.window().is_open()) {
        // The popup is closed first, so that it does not outlive the window it belongs to.
        panel.device_dropdown().close_popup();
        win.window().hide();
        return;
    }
    const auto anchor = window_anchor(win.current_size(), kAnchorOffsets[static_cast<std::size_t>(kind)]);
    // The button's tooltip would stay over the new window: the main window sees no more pointer moves.
    quarn::ui::tooltip::suppress_for_window(state().window_id);
    if (anchor) {
        panel.server = state().window_id;
        win.window().ensure_window();
        if (kind == RemoteKind::Android) android_window_->panel().sync_orientation_from_stream();
        // Read again after ensure_window and the orientation sync, so that the tree is arranged
        // for the size the window is then shown with.
        const auto [w, h] = win.current_size();
        win.arrange_tree(w, h);
        win.window().show(anchor->first, anchor->second, w, h);
    }
    // Asks for a new list but starts from the one at hand. If that is still empty, the stream
    // starts when the answer arrives.
    list_sources(server_id());
    start_default_stream(kind);
}

void DebugPanel::update_host_title() {
    const std::string name = model().server_display_name(server_id());
    host_window_->window().set_title(name);
    // The platform window exists only once it has been made, so the title is also kept in the
    // wrapper and in the title bar drawn by the panel.
    if (auto w = host_window_->window().window()) w->set_title(name);
    host_window_->panel().title_bar().set_title(name);
    host_window_->panel().invalidate();
}

void DebugPanel::host_button_click(const std::string& source) {
    const auto server = server_id();
    auto& host = *host_window_;
    // An open window closes on a click on the screen it shows and changes over on a click on
    // another one; a closed window opens.
    if (host.window().is_open()) {
        const auto shown = host.stream_source();
        if (shown == source) {
            // hide() releases what is held, restores the cursor and leaves full screen first.
            host.hide();
            return;
        }
        if (shown) {
            // The old stream is stopped on its own server, which may differ from the one the new
            // stream starts on.
            stop_stream(*shown, stream_stop_server(*shown));
            screen_bar_.set_host_active(*shown, false);
        }
        update_host_title();
    } else if (auto anchor0 = window_anchor(host.current_size(), 0)) {
        quarn::ui::tooltip::suppress_for_window(state().window_id);
        update_host_title();
        // Comes before the size is read, so that the window opens with its normal size.
        host.reset_fullscreen();
        host.window().ensure_window();
        const auto [w0, h0] = host.current_size();
        const std::int32_t w = std::max(w0, 800), h = std::max(h0, 600);
        // The first anchor was for the smaller size. After raising the size to at least 800 by 600
        // the centre is worked out again, and the first one serves only if the main window has
        // gone.
        const auto anchor = window_anchor({w, h}, 0).value_or(*anchor0);
        host.arrange_tree(w, h);
        host.show(anchor.first, anchor.second, w, h);
    }
    // The click is an explicit choice. Were the flag left set, the next list would put a default
    // screen in its place.
    pending_default_stream[0] = false;
    host.set_stream_source(source);
    screen_bar_.set_host_active(source, true);
    list_sources(server);
    start_stream(source, server);
}

void DebugPanel::on_remote_dismiss(RemoteKind kind) {
    screen_bar_.set_active(kind, false);
    pending_default_stream[static_cast<std::size_t>(kind)] = false;
    if (const auto source = window_source(kind)) {
        // Looked up before the stop is posted and used for both steps, so the source is remembered
        // under the server it ran on. start_default_stream finds it there at the next opening.
        const auto server = stream_stop_server(*source);
        remembered_sources[{server, kind}] = *source;
        stop_stream(*source, server);
        set_window_source(kind, std::nullopt);
    }
}

// ---- launch controls -------------------------------------------------------------------------------

void DebugPanel::set_launches(std::vector<std::string> names, const std::string& selected) {
    // The dropdown keeps at least one row, and names.front() below needs an element.
    if (names.empty()) names.emplace_back(kNoLaunchConfigs);
    // Without a recorded choice the first launch is chosen.
    const std::string preferred = selected.empty() ? names.front() : selected;
    // preferred is a copy of its own, because names is moved away in this call.
    target_bar_.dropdown().set_options_preserving_selection(std::move(names), preferred);
    target_bar_.invalidate();
}

void DebugPanel::set_running(bool running) {
    target_bar_.running = running;
    target_bar_.invalidate();
}

void DebugPanel::set_launch_configured() {
    // This method goes one way, from the launch layout to the placeholder with the generate
    // button. It does nothing if that is already shown or the layout is to be kept.
    if (!launch_configured || layout_kept_) return;
    launch_configured = false;
    target_bar_.set_visible(false);
    for (std::size_t i = 0; i < 3; ++i) {
        sections_[i]->set_visible(false);
        body(i).set_visible(false);
    }
    // An open list would otherwise stay on screen after its bar is hidden.
    target_bar_.dropdown().close_popup();
    arrange(frame());
    invalidate();
}

void DebugPanel::follow_tab() {
    const WindowId window = state().window_id;
    const auto* w = window == WindowId::none() ? nullptr : model().find_window(window);
    const auto* tab = w ? w->active_tab_info() : nullptr;
    // Without a tab the controls keep what they last showed.
    if (!tab) return;
    std::vector<std::string> names;
    for (const auto& launch : tab->debug_launches)
        names.push_back(launch.name);
    set_launches(std::move(names), tab->debug_selected_launch.value_or(std::string()));
    set_running(tab->debug_running);
    set_launch_configured();
}

// ---- events ----------------------------------------------------------------------------------------

void DebugPanel::handle_event(UIEvent& e) {
    // Repaints every window that shows this source; two kinds could in principle share one. With
    // follow_active the bar's button is also set to the stream's state.
    auto repaint_showing = [&](const std::string& source, bool follow_active) {
        for (auto kind : {RemoteKind::Host, RemoteKind::Ios, RemoteKind::Android}) {
            if (window_source(kind) != source) continue;
            if (kind == RemoteKind::Host)
                host_window_->window().request_repaint();
            else if (kind == RemoteKind::Ios)
                ios_window_->window().request_repaint();
            else
                android_window_->window().request_repaint();
            if (!follow_active) continue;
            const bool active = model().screen_stream_active(source);
            if (kind == RemoteKind::Host)
                screen_bar_.set_host_active(source, active);
            else
                screen_bar_.set_active(kind, active);
        }
    };
    // A theme change reaches the panel, its bars and its windows.
    if (holds<model_event::SettingsChanged>(e.what) && windows_need_colors()) set_colors(widgets::colors());
    // This event is meant for the panel alone and stops here. A change of session or settings is
    // not marked consumed and so also reaches the base class's handling below.
    if (holds<model_event::DebugPanelChanged>(e.what)) {
        follow_tab();
        e.consumed = true;
    } else if (holds<model_event::ActiveSessionChanged>(e.what)) {
        follow_tab();
    } else if (holds<model_event::ScreenCatalogueChanged>(e.what)) {
        const auto sources = current_sources();
        std::size_t desktop = 0, ios = 0, android = 0;
        for (const auto& s : sources) {
            desktop += s.kind == ScreenSourceKind::Screen;
            ios += s.kind == ScreenSourceKind::IosSimulator;
            android += s.kind == ScreenSourceKind::AndroidDevice;
        }
        spdlog::debug("[screen] screen sources updated: {} entries (desktop={}, ios={}, android={})",
                      sources.size(), desktop, ios, android);
        apply_screen_sources(sources);
        // A source the list no longer holds may start again once it comes back.
        for (auto& gone : gone_sources)
            std::erase_if(gone, [&](const std::string& spec) {
                return std::none_of(sources.begin(), sources.end(),
                                    [&](const core::ScreenSourceInfo& s) { return s.spec == spec; });
            });
        // One such request at a time: a list that arrives before it is due asks for none.
        const auto now = std::chrono::steady_clock::now();
        // The due time is two seconds ahead, the same as the delay in list_sources_later, so the
        // answer to one request may cause the next for as long as the stale row stays.
        if (shows_stale_device() && (!relist_due_ || now >= *relist_due_)) {
            relist_due_ = now + std::chrono::seconds(2);
            if (list_sources_later) list_sources_later(server_id());
        }
        for (auto kind : {RemoteKind::Host, RemoteKind::Ios, RemoteKind::Android}) {
            auto& pending = pending_default_stream[static_cast<std::size_t>(kind)];
            if (!pending) continue;
            // Cleared before the call, because start_default_stream sets it again when it has to
            // go on waiting; clearing it afterwards would lose that.
            pending = false;
            if (!sources.empty())
                start_default_stream(kind);
            else if (show_status)
                show_status("No streamable screen sources on the server");
        }
        e.consumed = true;
    } else if (const auto* c = std::get_if<model_event::ScreenStreamChanged>(&e.what)) {
        repaint_showing(c->source_key, true);
        e.consumed = true;
    } else if (const auto* f = std::get_if<model_event::ScreenFrameArrived>(&e.what)) {
        spdlog::trace("[screen] ui screen frame event source={}", f->source_key);
        // Frames come often and say nothing about whether the stream is active, so the bar is left
        // alone.
        repaint_showing(f->source_key, false);
        e.consumed = true;
    } else if (holds<model_event::ScreenStatsChanged>(e.what)) {
        // The code takes no source from this event, so every window with a stream is repainted.
        for (auto kind : {RemoteKind::Host, RemoteKind::Ios, RemoteKind::Android})
            if (const auto s = window_source(kind)) repaint_showing(*s, false);
        e.consumed = true;
    } else if (const auto* a = std::get_if<model_event::ScreenSourceAbandoned>(&e.what)) {
        for (auto kind : {RemoteKind::Host, RemoteKind::Ios, RemoteKind::Android}) {
            if (window_source(kind) != a->source_key) continue;
            // Three records are changed so that the lost source is not picked again: it counts as
            // gone, it is no longer remembered for its server, and the window lets go of it.
            gone_sources[static_cast<std::size_t>(kind)].insert(a->source_key);
            if (kind == RemoteKind::Android) device_lost_ = true;
            remembered_sources.erase({a->server_id, kind});
            set_window_source(kind, std::nullopt);
            if (kind == RemoteKind::Host)
                screen_bar_.set_host_active(a->source_key, false);
            else
                screen_bar_.set_active(kind, false);
            const bool open = kind == RemoteKind::Host  ? host_window_->window().is_open()
                              : kind == RemoteKind::Ios ? ios_window_->window().is_open()
                                                        : android_window_->window().is_open();
            // An open window does not start another source here; it waits for the next list, which
            // tells what is left. A closed one stays without a stream.
            if (open) pending_default_stream[static_cast<std::size_t>(kind)] = true;
        }
        e.consumed = true;
    }
    if (!e.consumed) UIComponent::handle_event(e);
}

// ---- layout ----------------------------------------------------------------------------------------

std::int32_t DebugPanel::content_start_y() const {
    // The 30 pixels hold the target bar, or the generate button in its place: 3 above it, 24 for
    // the button and 3 below.
    return frame().y + 30 + (screen_bar_visible() ? ScreenBar::kHeight : 0);
}

Rect DebugPanel::target_bar_frame() const {
    const Rect f = frame();
    return {f.x, f.y + (screen_bar_visible() ? ScreenBar::kHeight : 0), f.w, DebugTargetBar::kHeight};
}

// Stacks the sections from the top: a header of fixed height, then the body at its set height, or
// 0 when collapsed. Growing one section therefore pushes down those below it and leaves their
// heights as they are. The second value is the y below the last section.
std::pair<std::array<DebugPanel::SectionBand, 3>, std::int32_t> DebugPanel::section_layout() const {
    std::array<SectionBand, 3> bands{};
    std::int32_t y = content_start_y();
    for (std::size_t i = 0; i < 3; ++i) {
        bands[i].header_y = y;
        bands[i].body_y = y + DebugSection::kHeaderH;
        bands[i].body_h = sections_[i]->is_expanded() ? section_heights[i] : 0;
        y = bands[i].body_y + bands[i].body_h;
    }
    return {bands, y};
}

// Returns the section's number counted from 1, with 0 for none, so callers subtract 1 before
// indexing. Upper ends are exclusive, so a y on a border belongs to the lower part.
std::size_t DebugPanel::section_at_y(std::int32_t y) const {
    const auto [bands, _] = section_layout();
    for (std::size_t i = 0; i < 3; ++i) {
        if (y >= bands[i].header_y && y < bands[i].header_y + DebugSection::kHeaderH) return i + 1;
        if (bands[i].body_h > 0 && y >= bands[i].body_y && y < bands[i].body_y + bands[i].body_h)
            return i + 1;
    }
    return 0;
}

std::optional<std::size_t> DebugPanel::splitter_at_y(std::int32_t y) const {
    const auto [bands, _] = section_layout();
    // Only the first two sections have a splitter at their lower edge, and only while expanded. An
    // edge at y = 200 answers from 197 to 203, a little more than the 4-pixel strip given to the
    // splitter in arrange.
    for (std::size_t i = 0; i < 2; ++i)
        if (bands[i].body_h > 0 && std::abs(y - (bands[i].body_y + bands[i].body_h)) < 4) return i;
    return std::nullopt;
}

void DebugPanel::arrange(const Rect& rect) {
    // The frame is stored even when the panel is hidden; the rest of the layout then waits for an
    // arrange while visible.
    set_frame(rect);
    if (!visible()) return;
    const bool bar = screen_bar_visible();
    screen_bar_.set_visible(bar);
    screen_bar_.arrange(bar ? Rect{rect.x, rect.y, rect.w, ScreenBar::kHeight} : Rect{});
    if (launch_configured) {
        target_bar_.set_visible(true);
        target_bar_.arrange(target_bar_frame());
        // An empty rectangle takes the button out of the pointer's way, because the placeholder's
        // hit tests go by its frame. The target bar is treated the same way in the other layout.
        generate_button_.arrange(Rect{});
        const auto [bands, _] = section_layout();
        for (std::size_t i = 0; i < 3; ++i) {
            sections_[i]->set_visible(true);
            body(i).set_visible(true);
            sections_[i]->arrange(Rect{rect.x, bands[i].header_y, rect.w, DebugSection::kHeaderH});
            // A collapsed body keeps its last frame, so the pointer code must ask is_expanded
            // before it relies on that frame.
            if (bands[i].body_h > 0) body(i).arrange(Rect{rect.x, bands[i].body_y, rect.w, bands[i].body_h});
        }
        for (std::size_t i = 0; i < 2; ++i)
            splitters_[i].arrange(Rect{rect.x, bands[i].body_y + bands[i].body_h - 2, rect.w, 4});
    } else {
        target_bar_.arrange(Rect{});
        const Rect tb = target_bar_frame();
        generate_button_.arrange(Rect{tb.x + 4, tb.y + 3, std::max(tb.w - 8, 0), 24});
    }
}

// ---- painting --------------------------------------------------------------------------------------

void DebugPanel::paint(DrawContext& ctx) {
    const Rect f = frame();
    // A hidden or empty panel still takes its damage, so that no old repaint request stays behind.
    if (!visible() || f.is_empty()) {
        (void)take_damage();
        return;
    }
    // The root takes a theme change itself (it does not pass it on): the device windows and the
    // button follow the window's style when the panel paints.
    if (windows_need_colors()) set_colors(widgets::colors());
    ctx.push_clip(f);
    ctx.fill_rect(f, colors().bg);
    if (screen_bar_.visible()) screen_bar_.paint(ctx);
    if (launch_configured) {
        target_bar_.paint(ctx);
        const std::int32_t top = content_start_y();
        // Sections may be taller than the panel. This clip cuts them at its bottom edge and keeps
        // them off the bars above.
        const Rect clip{f.x, top, f.w, std::max(0, f.y + f.h - top)};
        ctx.push_clip(clip);
        const auto [bands, _] = section_layout();
        for (std::size_t i = 0; i < 3; ++i) {
            const Rect header{f.x, bands[i].header_y, f.w, DebugSection::kHeaderH};
            if (!header.intersection(clip).is_empty()) sections_[i]->paint(ctx);
            const Rect b{f.x, bands[i].body_y, f.w, bands[i].body_h};
            if (bands[i].body_h >= 1 && !b.intersection(clip).is_empty()) body(i).paint(ctx);
        }
        ctx.pop_clip();
    } else {
        paint_placeholder(ctx);
    }
    ctx.pop_clip();
    (void)take_damage();
}

void DebugPanel::paint_placeholder(DrawContext& ctx) {
    const Rect f = frame();
    const std::string label(i18n::t("file_menu.generate_launch"));
    // Read again at each paint, so the button follows a change of language.
    if (generate_button_.label() != label) generate_button_.set_label(label);
    generate_button_.paint(ctx);
    const std::int32_t cx = f.x + f.w / 2, cy = content_start_y();
    ctx.draw_svg_tint(kDocumentIcon, Rect{cx - 16, cy + 44, 32, 32}, colors().text_muted);
    // Set before the headline is measured, as ceil_width uses the current font.
    ctx.set_font(std::nullopt, widgets::metrics().font_size, true);
    ctx.set_text_color(colors().text);
    const std::string_view headline = i18n::t("debug.coming_soon");
    ctx.draw_text(headline, cx - ceil_width(ctx, headline) / 2, cy + 100);
    const std::int32_t max_w = std::max(f.w - 32, 0);
    // The returned y is where the second hint starts, so that hint moves down when the first one
    // wraps onto more lines.
    const std::int32_t y1 =
        draw_wrapped_hint(ctx, cx, cy + 108, {{std::string(i18n::t("debug.unavailable")), false}},
                          colors().text_muted, colors().accent, max_w);
    // The file's name stands where the language's sentence puts it.
    const std::string_view hint = i18n::t("debug.generate_hint");
    // For "Create {0} first", at is 7, so the parts are "Create " and, from 10 on, " first". If
    // the sentence has no {0}, at is its length: the whole text comes first, the file name follows
    // and the last part is empty.
    const std::size_t at = std::min(hint.find("{0}"), hint.size());
    draw_wrapped_hint(ctx, cx, y1,
                      {{std::string(hint.substr(0, at)), false},
                       {".quarn/launch.json", true},
                       {std::string(hint.substr(std::min(at + 3, hint.size()))), false}},
                      colors().text_muted, colors().accent, max_w);
}

// ---- pointer ---------------------------------------------------------------------------------------

EventResult DebugPanel::on_mouse_down(const MouseEvent& e) {
    if (screen_bar_.visible() && screen_bar_.frame().contains(e.x, e.y)) return screen_bar_.on_mouse_down(e);
    if (launch_configured) {
        if (target_bar_.frame().contains(e.x, e.y)) return target_bar_.on_mouse_down(e);
        // Tested before the sections, because a splitter's zone reaches into the body above it and
        // the header below it.
        if (auto s = splitter_at_y(e.y)) {
            // All heights are copied at the press, so each move starts from them and not from the
            // result of the move before.
            splitter_drag_ = SplitterDrag{true, *s, e.y, section_heights};
            splitters_[*s].on_mouse_down(e);
            return EventResult::Consume;
        }
        if (const auto sec = section_at_y(e.y); sec > 0 && sections_[sec - 1]->is_expanded()) {
            auto& b = body(sec - 1);
            // The first section takes presses anywhere in it, its header included; the other two
            // only within the body's frame.
            if (sec == 1 || b.frame().contains(e.x, e.y)) b.on_mouse_down(e);
        }
        return EventResult::Consume;
    }
    if (generate_button_.frame().contains(e.x, e.y)) {
        generate_button_.on_mouse_down(e);
        invalidate();
    }
    return EventResult::Consume;
}

EventResult DebugPanel::on_mouse_up(const MouseEvent& e) {
    if (screen_bar_.visible() && screen_bar_.frame().contains(e.x, e.y)) return screen_bar_.on_mouse_up(e);
    if (launch_configured) {
        if (target_bar_.frame().contains(e.x, e.y)) return target_bar_.on_mouse_up(e);
        if (splitter_drag_.active) {
            // Only the flag is cleared; the index stays readable for the next line.
            splitter_drag_.active = false;
            splitters_[splitter_drag_.index].on_mouse_up(e);
            return EventResult::Consume;
        }
        if (const auto sec = section_at_y(e.y); sec > 0) {
            sections_[sec - 1]->on_mouse_up(e);
            // Asked after the header has had the release, because that may have opened or closed
            // the section. The new arrangement below then follows its state.
            if (sections_[sec - 1]->is_expanded()) body(sec - 1).on_mouse_up(e);
            arrange(frame());
            invalidate();
        }
        // A drag begun in one body can end over another or outside all of them, so every body
        // hears the release.
        for (std::size_t i = 0; i < 3; ++i)
            body(i).on_mouse_up(e);
        return EventResult::Consume;
    }
    if (generate_button_.frame().contains(e.x, e.y)) generate_button_.on_mouse_up(e);
    return EventResult::Consume;
}

EventResult DebugPanel::on_mouse_move(const MouseEvent& e) {
    if (screen_bar_.visible() && screen_bar_.frame().contains(e.x, e.y)) {
        screen_bar_.on_mouse_move(e);
        invalidate();
    } else {
        screen_bar_.on_mouse_leave();
    }
    if (launch_configured) {
        if (target_bar_.frame().contains(e.x, e.y)) return target_bar_.on_mouse_move(e);
        target_bar_.on_mouse_leave();
        if (splitter_drag_.active) {
            const std::size_t i = splitter_drag_.index;
            // A height of 120 with the press at y = 300 becomes 150 at y = 330; at y = 200 it
            // would be 20 and is held at 40, so the splitter stays within reach.
            section_heights[i] =
                std::max(splitter_drag_.start_heights[i] + (e.y - splitter_drag_.start_y), 40);
            arrange(frame());
            invalidate();
            splitters_[i].apply_cursor();
            return EventResult::Consume;
        }
        const auto over = splitter_at_y(e.y);
        for (std::size_t i = 0; i < 2; ++i) {
            // An empty optional equals no index, so away from both splitters the hovered ones take
            // the other branch and are reset.
            if (over == i) {
                splitters_[i].set_hovered(true);
                splitters_[i].apply_cursor();
            } else if (splitters_[i].hovered() && !splitters_[i].is_dragging()) {
                splitters_[i].set_hovered(false);
                splitters_[i].on_mouse_leave();
            }
        }
        // A body being dragged gets the move wherever the pointer is, and nothing else lights up
        // meanwhile.
        for (std::size_t i = 0; i < 3; ++i)
            if (body(i).dragging()) {
                body(i).on_mouse_move(e);
                invalidate();
                return EventResult::Consume;
            }
        // Hover is cleared everywhere first and then given to the section under the pointer, so no
        // row stays lit in a section the pointer has left.
        for (std::size_t i = 0; i < 3; ++i) {
            sections_[i]->on_mouse_leave();
            body(i).on_mouse_leave();
        }
        if (const auto sec = section_at_y(e.y); sec > 0) {
            sections_[sec - 1]->on_mouse_move(e);
            if (sections_[sec - 1]->is_expanded()) body(sec - 1).on_mouse_move(e);
        }
        return EventResult::Handled;
    }
    const bool inside = generate_button_.frame().contains(e.x, e.y);
    // Repaints only when the pointer enters or leaves the button.
    if (inside != generate_button_.hovered()) {
        generate_button_.set_hovered(inside);
        generate_button_.invalidate();
        invalidate();
    }
    return EventResult::Handled;
}

void DebugPanel::on_mouse_leave() {
    // Leaving the panel ends a splitter drag; the height reached so far stays.
    splitter_drag_.active = false;
    for (auto& s : splitters_)
        if (s.hovered()) {
            s.set_hovered(false);
            s.on_mouse_leave();
        }
    target_bar_.on_mouse_leave();
    screen_bar_.on_mouse_leave();
    generate_button_.set_hovered(false);
    for (std::size_t i = 0; i < 3; ++i) {
        sections_[i]->on_mouse_leave();
        body(i).on_mouse_leave();
    }
}

EventResult DebugPanel::on_mouse_wheel(const WheelEvent& e) {
    // The placeholder does not scroll but still keeps the wheel to itself.
    if (!launch_configured) return EventResult::Consume;
    if (const auto sec = section_at_y(e.y); sec > 0 && sections_[sec - 1]->is_expanded()) {
        auto& b = body(sec - 1);
        const std::int32_t px = e.wheel_pixels(static_cast<float>(kLineHeights[sec - 1]));
        // Positive pixels move towards the top. From a scroll of 10, 54 pixels would give -44,
        // which is held at 0; the other end stops at the body's own maximum.
        b.set_scroll(std::clamp(b.scroll() - px, 0, b.max_scroll_offset()));
        invalidate();
    }
    return EventResult::Consume;
}

}  // namespace quarn::app::ui::debug

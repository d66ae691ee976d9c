#pragma once
// The sidebar's debug tab: the screen bar that opens the host desktop, iOS simulator and Android
// device windows on a sensible source (remembered per server and window), and below it the debugger:
// a placeholder with the "generate launch configuration" button, and the debugger layout (target
// bar, Variables / Call Stack / Breakpoints with splitters) that stays behind `launch_configured`.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

// The framework first: inside quarn::app its headers say `ui::` for the framework.
// clang-format off
#include "app/ui/framework.hpp"
#include "app/ui/post.hpp"
// clang-format on
#include "app/ui/debug/debug_sections.hpp"
#include "app/ui/debug/screen_bar.hpp"

namespace quarn::app::ui::debug {

namespace remote::host {
class HostWindow;
}
namespace remote::ios {
class IosWindow;
}
namespace remote::android {
class AndroidWindow;
}

inline constexpr std::string_view kNoLaunchConfigs = "No launch configs";

// A centred paragraph span: its text and whether it is emphasised.
struct HintSpan {
    std::string text;
    bool emphasised = false;
};
// Draws the spans word-wrapped to `max_width`, each line centred on `cx`; the y below the last line.
std::int32_t draw_wrapped_hint(DrawContext& ctx, std::int32_t cx, std::int32_t top,
                               const std::vector<HintSpan>& spans, Color plain, Color emphasis,
                               std::int32_t max_width);
// The lines `draw_wrapped_hint` makes, as the words of each.
std::vector<std::vector<std::string>> wrap_hint_lines(DrawContext& ctx, const std::vector<HintSpan>& spans,
                                                      std::int32_t max_width);

class DebugPanel : public UIComponent {
public:
    using SourceList = std::vector<core::ScreenSourceInfo>;

    DebugPanel();
    ~DebugPanel() override;

    // ---- what the sidebar calls ----
    // Asks for the window's source list and applies the one known now (when the tab is shown).
    void refresh_sources();
    void set_on_generate(std::function<void()> cb) { on_generate_ = std::move(cb); }
    void generate() {
        if (on_generate_) on_generate_();
    }
    void set_running(bool running);
    bool running() const { return target_bar_.running; }
    // The launch names of the active tab, the selected one kept ("No launch configs" when none).
    void set_launches(std::vector<std::string> names, const std::string& selected);
    widgets::SelectDropdown& launch_select() { return target_bar_.dropdown(); }
    // The target bar's run button: the sidebar starts the selected launch.
    std::function<void()> on_start;
    int source_refreshes = 0;

    // ---- parts ----
    ScreenBar& screen_bar() { return screen_bar_; }
    DebugTargetBar& target_bar() { return target_bar_; }
    widgets::Button& generate_button() { return generate_button_; }
    DebugSection& section(std::size_t i) { return *sections_[i]; }
    DebugVariables& variables() { return variables_; }
    DebugCallStack& call_stack() { return call_stack_; }
    DebugBreakpoints& breakpoints() { return breakpoints_; }
    widgets::PaneDivider& splitter(std::size_t i) { return splitters_[i]; }
    remote::host::HostWindow& host_window() { return *host_window_; }
    remote::ios::IosWindow& ios_window() { return *ios_window_; }
    remote::android::AndroidWindow& android_window() { return *android_window_; }

    // ---- remote windows ----
    bool screen_bar_visible() const;
    SourceList current_sources() const;
    void apply_screen_sources(const SourceList& sources);
    void start_default_stream(RemoteKind kind);
    void toggle_remote_window(RemoteKind kind);
    // A display's button: opens the host window on it, switches the open window to it, or closes the
    // window when it already shows it.
    void host_button_click(const std::string& source);
    void on_remote_dismiss(RemoteKind kind);
    std::optional<std::string> window_source(RemoteKind kind) const;
    void set_window_source(RemoteKind kind, std::optional<std::string> source);
    std::optional<std::pair<std::int32_t, std::int32_t>> window_anchor(
        std::pair<std::int32_t, std::int32_t> size, std::int32_t offset) const;

    // The source each window showed when it was closed, per (server, window).
    std::map<std::pair<std::optional<std::string>, RemoteKind>, std::string> remembered_sources;
    std::array<bool, 3> pending_default_stream{};
    // Per window kind, the sources whose stream ended because the source is not there (a detached
    // device): not started again until a list without them has come, so that a stale or stand-in row
    // does not restart a stream that cannot run.
    std::array<std::set<std::string>, 3> gone_sources;

    // ---- debugger layout ----
    // Never set by the product: the debugger is not available yet. Tests switch it on, on-screen ones
    // with QUARN_TEST_DEBUGGER_LAYOUT=1 in the program's environment, which also keeps it on.
    bool launch_configured = false;
    // Leaves the debugger layout for the placeholder.
    void set_launch_configured();
    std::array<std::int32_t, 3> section_heights{120, 120, 120};
    struct SectionBand {
        std::int32_t header_y, body_y, body_h;
    };
    std::pair<std::array<SectionBand, 3>, std::int32_t> section_layout() const;
    // 0: none; 1, 2, 3: Variables, Call Stack, Breakpoints.
    std::size_t section_at_y(std::int32_t y) const;
    std::optional<std::size_t> splitter_at_y(std::int32_t y) const;
    std::int32_t content_start_y() const;
    Rect target_bar_frame() const;
    // The device windows are windows of their own: they are handed the theme's colours. The panel's
    // own parts read the window's style when they paint.
    void set_colors(const ThemeColors& colors);
    bool windows_need_colors() const;

    // Where the model's requests (device requests among them) and status lines go (tests record them).
    std::function<void(app_state::UiMessage)> post = [](app_state::UiMessage m) { post_ui(std::move(m)); };
    std::function<void(std::string)> show_status;
    // Asks for a server's source list in 2 s.
    std::function<void(const std::optional<std::string>&)> list_sources_later;

    Size measure(const Constraints& c) override { return c.clamp(c.max_w, c.max_h); }
    void arrange(const Rect& rect) override;
    bool hit_test(std::int32_t x, std::int32_t y) const override { return frame().contains(x, y); }
    void paint(DrawContext& ctx) override;
    void register_children() override;
    void handle_event(UIEvent& e) override;
    EventResult on_mouse_down(const MouseEvent& e) override;
    EventResult on_mouse_up(const MouseEvent& e) override;
    EventResult on_mouse_move(const MouseEvent& e) override;
    void on_mouse_leave() override;
    EventResult on_mouse_wheel(const WheelEvent& e) override;

private:
    std::optional<std::string> server_id() const;
    std::optional<std::string> stream_stop_server(const std::string& source) const;
    void follow_tab();
    void update_host_title();
    void apply_generate_btn_style();
    void paint_placeholder(DrawContext& ctx);
    ScrollBody& body(std::size_t i);
    void start_stream(const std::string& source, const std::optional<std::string>& server);
    void stop_stream(const std::string& source, const std::optional<std::string>& server);
    void list_sources(const std::optional<std::string>& server);

    ScreenBar screen_bar_;
    DebugTargetBar target_bar_;
    widgets::Button generate_button_;
    std::array<std::unique_ptr<DebugSection>, 3> sections_;
    DebugVariables variables_;
    DebugCallStack call_stack_;
    DebugBreakpoints breakpoints_;
    std::array<widgets::PaneDivider, 2> splitters_{
        widgets::PaneDivider(widgets::PaneDivider::Orientation::Stacked),
        widgets::PaneDivider(widgets::PaneDivider::Orientation::Stacked)};
    struct SplitterDrag {
        bool active = false;
        std::size_t index = 0;
        std::int32_t start_y = 0;
        std::array<std::int32_t, 3> start_heights{};
    } splitter_drag_;
    std::unique_ptr<remote::host::HostWindow> host_window_;
    std::unique_ptr<remote::ios::IosWindow> ios_window_;
    std::unique_ptr<remote::android::AndroidWindow> android_window_;
    std::function<void()> on_generate_;
    bool layout_kept_ = false;
    // The last emulator hand-overs acted on (the model keeps the newest of each).
    std::optional<std::string> android_select_seen_, android_deselect_seen_;
    // When the list asked for again (in 2 s, since the last one listed a device adb offers as off) is due.
    std::optional<std::chrono::steady_clock::time_point> relist_due_;
    bool shows_stale_device();
    // Whether the missing-device text was shown since the window last had a source.
    bool told_no_device_ = false;
    // An Android device went away since the window last started one: the catalogue's stand-in row
    // (listed when it finds none) is not tried, it would only fail the same way.
    bool device_lost_ = false;
};

}  // namespace quarn::app::ui::debug

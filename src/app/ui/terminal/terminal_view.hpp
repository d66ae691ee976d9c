#pragma once
// The pane that shows one session's screen: painting from per-line run caches, selection, links,
// mouse reports, the wheel and scrollbar, keys and drops. The session's Terminal belongs to the
// model; the view reads it under its read lock and keeps only what it drew.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/input/key_chords.hpp"
#include "app/input/mouse_encoding.hpp"
#include "app/ui/terminal/terminal_colors.hpp"
#include "app/ui/terminal/terminal_geometry.hpp"
#include "app/widgets/theme/theme.hpp"

namespace quarn::app::widgets {
class ContextMenu;
class ConfirmDialog;
}  // namespace quarn::app::widgets
#include "core/records/session_id.hpp"
#include "emulator/link.hpp"
#include "ui/uicomponent.hpp"

namespace quarn::app::terminal {

using core::SessionId;
using quarn::ui::DrawContext;
using quarn::ui::EventResult;

struct CachedTextRun {
    std::shared_ptr<const std::string> text;
    std::shared_ptr<const std::vector<std::uint16_t>> widths;
    std::shared_ptr<const std::vector<Color>> colors;
    std::size_t start = 0;
    std::size_t end = 0;
};

struct BackgroundRun {
    std::size_t start = 0;
    std::size_t end = 0;
    Color color;
    friend bool operator==(const BackgroundRun&, const BackgroundRun&) = default;
};

struct LineKey {
    std::uint64_t instance = 0;
    std::uint64_t revision = 0;
    std::uint64_t palette_key = 0;
    Selection selection;
    std::optional<std::pair<std::size_t, std::size_t>> link_segment;
    std::optional<std::size_t> cursor_col;
};

struct CachedLineRuns {
    LineKey key;
    std::vector<BackgroundRun> bg_runs;
    std::vector<CachedTextRun> text_runs;
};

// One slot per visible row, for the lines from `first_line` on.
class VisibleLineCache {
public:
    const CachedLineRuns* get(std::size_t line) const;
    // Moves the window, keeping the entries of lines that stay visible.
    void move_window(std::size_t first_line, std::size_t rows);
    void store(std::size_t line, CachedLineRuns runs);
    void clear() { slots_.assign(slots_.size(), std::nullopt); }
    std::size_t first_line() const { return first_; }

private:
    std::vector<std::optional<CachedLineRuns>> slots_;
    std::size_t first_ = 0;
};

struct HoveredTerminalLink {
    struct Segment {
        std::size_t line = 0;
        std::size_t start = 0;
        std::size_t end = 0;  // exclusive
        friend bool operator==(const Segment&, const Segment&) = default;
    };
    std::vector<Segment> segments;
    std::vector<std::uint64_t> revisions;  // of each segment's line when found
    std::shared_ptr<const std::string> target;
    std::uint64_t instance = 0;
    bool same_as(const HoveredTerminalLink& o) const {
        return instance == o.instance && segments == o.segments && revisions == o.revisions &&
               (target == o.target || (target && o.target && *target == *o.target));
    }
};

// The runs of one line: what paint draws for it.
struct LineRunInput {
    std::vector<emulator::Cell> cells;  // empty for a line that does not exist
    std::size_t cols = 0;
    std::size_t line = 0;
    Selection selection;
    std::optional<std::size_t> cursor_col;
    std::optional<std::pair<std::size_t, std::size_t>> link_segment;
};
struct LineColors {
    TerminalColorCache* cache = nullptr;
    const TerminalPalette* palette = nullptr;
    Color accent;
    Color text_on_accent;
};
std::vector<BackgroundRun> build_background_runs(const LineRunInput& in, const LineColors& colors);
// At most one text run per line; `append_char` writes a cell's character (clusters included).
std::optional<CachedTextRun> build_text_run(const LineRunInput& in, const LineColors& colors,
                                            const std::function<void(std::string&, char32_t)>& append_char);

class TerminalView : public quarn::ui::UIComponent {
public:
    explicit TerminalView(std::optional<SessionId> session);
    ~TerminalView() override;

    const std::optional<SessionId>& session_id() const { return session_id_; }
    // Empties the contrast and line caches (new window colours).
    void invalidate_caches();
    bool highlighted() const { return highlighted_; }
    // `in_split`: the tab shows more than one pane; the highlighted one is the pane keys go to.
    void set_highlighted(bool highlighted, bool in_split = false);
    // Only the view that gets the keys draws a filled cursor: any other (another pane, or every pane
    // while a text box of the window has the keys) draws it as an outline.
    bool outlines_cursor() const { return !focused(); }
    // The palette of the current theme setting.
    const TerminalPalette& terminal_palette();

    // (cell width, cell height) of the terminal font; selects the font in `ctx` when given.
    std::pair<float, int> terminal_metrics(DrawContext* ctx);
    std::optional<GridSize> grid_size() const { return grid_size_; }
    // Types text into the session, dropping the selection.
    void send_text(std::string_view text);

    quarn::ui::Size measure(const quarn::ui::Constraints& c) override;
    void arrange(const Rect& rect) override;
    void paint(DrawContext& ctx) override;

    EventResult on_mouse_down(const quarn::ui::MouseEvent& e) override;
    EventResult on_mouse_up(const quarn::ui::MouseEvent& e) override;
    EventResult on_mouse_move(const quarn::ui::MouseEvent& e) override;
    void on_mouse_leave() override;
    EventResult on_mouse_wheel(const quarn::ui::WheelEvent& e) override;
    EventResult on_key_down(const quarn::ui::KeyEvent& e) override;
    EventResult on_key_up(const quarn::ui::KeyEvent& e) override;
    EventResult on_compose(std::uint32_t replaced, const std::string& text) override;
    void on_focus_changed() override { ime_point_.reset(); }
    // The row of the terminal's cursor (its prompt line) as last painted, when it was in view.
    std::optional<Rect> cursor_row() const { return cursor_row_; }
    void handle_event(quarn::ui::UIEvent& event) override;
    EventResult on_dnd_move(const quarn::ui::DndInfo& info) override;
    EventResult on_dnd_drop(const quarn::ui::DndInfo& info) override;

    // Selection autoscroll, driven by the container once per loop turn; returns when the next step is
    // due while the pointer stays outside the rows.
    std::optional<std::chrono::steady_clock::time_point> poll_selection_autoscroll(
        std::chrono::steady_clock::time_point now);
    bool has_selection_anchor() const { return selection_anchor_.has_value(); }

    // The context menu at a window point, rebuilt from the current state.
    void show_context_menu(int x, int y);
    // What a context-menu entry does for this view's session.
    void run_menu_action(const std::string& action);
    // What a chord, or the menu entry that does the same, does here; false when it did nothing and
    // the key goes on.
    bool run_action(input::Action action);
    // Flips the session's mouse-input switch and forgets the reported press.
    void toggle_mouse_input();
    // Asks before the session is closed.
    void show_close_confirmation();
    widgets::ContextMenu* context_menu() const { return context_menu_.get(); }
    widgets::ConfirmDialog* close_confirm_dialog() const { return close_confirm_dialog_.get(); }

    bool confirm_visible() const { return confirm_visible_; }
    const std::optional<HoveredTerminalLink>& hovered_link() const { return hovered_link_; }

    // Where URLs are opened: the desktop's opener (scheme allow-list, the URL as one argument)
    // unless another is installed; tests install their own.
    static void set_url_opener(std::function<void(const std::string&)> opener);
    // What the paste keys do for a session (the clipboard's text by default); without one they go on
    // to the window.
    static void set_paste_handler(std::function<void(const SessionId&)> paste);
    // Whether the clipboard holds a usable image (the platform's image clipboard by default).
    static void set_clipboard_image_probe(std::function<bool()> probe);
    // What the menu's image paste does for a session.
    static void set_image_paste_handler(std::function<void(const SessionId&)> paste);

private:
    struct CellHit {
        std::size_t line = 0;
        std::size_t col = 0;
    };
    std::optional<CellHit> absolute_cell_at(int x, int y);
    std::pair<std::int64_t, std::int64_t> viewport_cell_at(int x, int y);
    struct ReportContext {
        emulator::MouseMode mode = emulator::MouseMode::Off;
        std::optional<input::MouseEncoding> encoding;
    };
    // `any_switch`: also while the session's mouse-input switch is off.
    ReportContext mouse_report_context(bool shift, bool any_switch = false);
    std::optional<HoveredTerminalLink> detect_link_at(int x, int y);
    std::optional<ScrollbarMetrics> current_scrollbar();
    bool is_pointer_over_scrollbar(int x, int y);
    void scroll_with_scrollbar(int y);
    bool over_confirm_button(int x, int y) const;
    void send_bytes(std::string bytes, bool clear_selection);
    EventResult encode_and_send(const quarn::ui::KeyEvent& e, bool release);
    void extend_selection_to(int x, int y);
    void update_terminal_insertion_point();
    void run_confirm_rule();

    // The visible lines whose cached runs are stale, taken under the terminal's lock, and the writer of
    // their characters (empty when no line holds a cluster).
    struct StaleLines {
        std::vector<LineRunInput> lines;
        std::function<void(std::string&, char32_t)> append_char;
        // The cursor drawn as an outline: absolute line, column and cell count.
        std::optional<std::tuple<std::size_t, std::size_t, std::size_t>> outline_cursor;
    };
    void paint_placeholder(DrawContext& ctx, std::string_view why);
    StaleLines collect_stale_lines(const emulator::Terminal& term, std::size_t first_line, std::size_t rows);
    void rebuild_line_runs(const StaleLines& stale, const LineColors& colors);
    void paint_lines(DrawContext& ctx, std::size_t first_line, std::size_t rows, float cell_w, int cell_h);

    std::optional<SessionId> session_id_;
    TerminalColorCache color_cache_;
    VisibleLineCache line_cache_;
    std::uint64_t style_generation_ = 0;  // of the record the caches were built with
    std::optional<std::tuple<std::string, std::uint16_t, float, int>> metrics_cache_;
    std::optional<GridSize> grid_size_;
    bool highlighted_ = false;
    bool in_split_ = false;

    // Pointer.
    std::optional<CellHit> selection_anchor_;
    bool selection_dragged_ = false;
    // The selection last asked of the model during this drag (the model applies it on its turn).
    Selection requested_selection_;
    std::optional<HoveredTerminalLink> pressed_link_;
    std::optional<HoveredTerminalLink> hovered_link_;
    std::optional<input::MouseButton> report_press_;
    std::optional<std::pair<std::int64_t, std::int64_t>> last_report_cell_;
    std::optional<std::pair<int, int>> pointer_pos_;
    int scrollbar_grab_ = 0;
    float wheel_remainder_ = 0.0f;
    std::optional<std::chrono::steady_clock::time_point> autoscroll_due_;
    bool scrollbar_hovered_ = false;
    bool scrollbar_dragging_ = false;
    struct LinkProbe {
        std::uint64_t instance = 0;
        std::uint64_t revision = 0;
        std::size_t line = 0;
        std::size_t col = 0;
        std::optional<HoveredTerminalLink> result;
    };
    std::optional<LinkProbe> link_probe_;

    // Confirm button.
    bool confirm_visible_ = false;
    bool confirm_hovered_ = false;
    std::optional<core::SessionAppStatus> last_app_status_;

    std::optional<std::tuple<int, int, int>> ime_point_;
    std::optional<Rect> cursor_row_;

    std::unique_ptr<widgets::ContextMenu> context_menu_;
    std::unique_ptr<widgets::ConfirmDialog> close_confirm_dialog_;
};

}  // namespace quarn::app::terminal
